/*
 * Exercises the data engine through its public calls: reads and their fallbacks, client
 * transactions and the checks that refuse them, status writes, rows, threads, and what survives a
 * restart. A client transaction is validated and answered first; its owners, subscribers and event
 * handlers are then called on the engine thread. For that reason nearly every check waits for
 * Quiet before it takes a recorder's log, and handlers on the stack have to outlive their calls.
 * Reopen swaps the engine for one that knows just what the store holds, which is how persistence
 * is told apart from memory. A thread has to be attached before it may use the engine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "csf/CConcreteValidatorCreator.h"
#include "csf/CDBImage.h"
#include "csf/CDbThread.h"
#include "csf/CValidator.h"
#include "csf/tests/CsfTestEnv.h"

using namespace CSF;
using Log = std::vector<std::string>;

namespace
{
// Accepts even numbers only.
class EvenValidator : public CValidator
{
public:
    CRet ValidateOp(COpS& op, CTxnS&, const CParam&, const CDataEngine&) const override
    {
        // A default CRet counts as success, so an even value such as 4 passes untouched, while 3 %
        // 2 = 1 leads to the refusal.
        CRet ret;
        if (op.Value().ToUInt32(1) % 2 != 0)
        {
            ret.Fail(CParam(), 0, "Odd values are not allowed.");
        }
        return ret;
    }
};
// Ties the class to the name by which a variable asks for it. As a namespace-scope object it
// exists before the tests here run.
CConcreteValidatorCreator<EvenValidator> s_EvenCreator("test.even");

// Refuses a transaction whose future unitLevel is negative while unitFlag becomes true.
class LevelFlagValidator : public ICsfHandler
{
public:
    // The image shows values as they would be if the transaction were accepted, so the rule is
    // tested against the outcome and not the present state.
    CRet ValidateOpDependency(CDBImage& image, ValidateCondition_e, ActionOnInvalid_e) override
    {
        CParam touched;
        // The answer holds the matching instances that the transaction writes; ones that are
        // merely stored do not appear in it.
        EXPECT_TRUE(image.GetVarInstances(CDataEngine::DB_AUTH_USER, {"unitLevel.%", "unitFlag.0"}, touched)
                        .Success());
        // Kept before the early return, so a transaction that touches neither variable resets it
        // to null and a test can see that.
        m_Seen = touched;
        if (touched.IsNull())
        {
            return CRet(true);
        }
        // Read through the image and not from touched, since one half of the rule may already be
        // stored. With unitFlag stored as 1 and a transaction that writes just unitLevel = -1, the
        // flag is missing from touched but is found here, and the write is refused.
        int level = image.GetVar(CDataEngine::DB_AUTH_USER, "unitLevel", COid(".0")).Val().ToInt32(0);
        uint32_t flag = image.GetVar(CDataEngine::DB_AUTH_USER, "unitFlag", COid(".0")).Val().ToUInt32(0);
        CRet ret;
        if (level < 0 && flag == 1)
        {
            ret.Fail(CParam(), 0, "A negative level needs the flag off.");
        }
        return ret;
    }
    CParam m_Seen;
};

// Holds the engine thread inside its first delivery until released.
class BlockingSink : public IManagedEventSink
{
public:
    void HandleEvent(const std::string&, const COid&, const std::string&, const std::string&,
                     const CParam&) override
    {
        // Set before the wait, so WaitEntered returns while the delivery is still under way.
        m_Entered = true;
        while (!m_Release)
        {
            std::this_thread::yield();
        }
    }
    void WaitEntered() const
    {
        while (!m_Entered)
        {
            std::this_thread::yield();
        }
    }
    std::atomic<bool> m_Entered{false};
    // Not reset once set: after the release, later deliveries pass without waiting.
    std::atomic<bool> m_Release{false};
};

// The length is given because a constructor from a plain literal would stop at the NUL and keep
// just "a".
const std::string kNulAndBadUtf8("a\0b\xff\xfe\xc3(", 7);
}  // namespace

TEST_F(CsfEngineTest, ReadsGiveStoredThenDefaultThenEmpty)
{
    CRecorder owner("owner");
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".0", &owner).Success());
    EXPECT_EQ(Get("unitMode", ".0"), "1");
    EXPECT_EQ(Get("unitName", ".0"), "Quorvale unit");
    EXPECT_EQ(Get("unitCount", ".0"), "");
    ASSERT_TRUE(m_Engine->UpdateVar("unitCount", ".0", "5").Success());
    EXPECT_EQ(Get("unitCount", ".0"), "5");
    // An unknown name is an error, unlike unitCount above, which is known and merely has no value
    // yet.
    EXPECT_FALSE(m_Engine->GetVar(CDataEngine::DB_AUTH_USER, "noSuchVar", ".0").Success());
    EXPECT_FALSE(m_Engine->UpdateVar("noSuchVar", ".0", "1").Success());

    // Volatile variables come from the owner, on the reading thread.
    EXPECT_EQ(Get("unitVolatile", ".0"), "42");
    // A single line: the earlier reads of stored and default values did not call the owner.
    EXPECT_EQ(owner.Take(), (Log{"owner volatile unitVolatile.0"}));
}

TEST_F(CsfEngineTest, BytesPassUnchangedThroughWritesReadsAndTheStore)
{
    CRecorder owner("owner");
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".0", &owner).Success());
    ASSERT_TRUE(Txn({COp("unitBlob", ".0", CParam(kNulAndBadUtf8))}).Success());
    EXPECT_EQ(Get("unitBlob", ".0"), kNulAndBadUtf8);
    // The blob went in through a client transaction and this goes in as a status write, so both
    // ways into the store are covered.
    ASSERT_TRUE(m_Engine->UpdateVar("unitName", ".0", kNulAndBadUtf8).Success());
    ASSERT_TRUE(m_Engine->UpdateVar("unitBlob", ".1", "").Success());
    ASSERT_TRUE(Quiet());
    Reopen();
    EXPECT_EQ(Get("unitBlob", ".0"), kNulAndBadUtf8);
    EXPECT_EQ(Get("unitName", ".0"), kNulAndBadUtf8);
    // Compared as a CParam and not as text, because a missing value would also turn into an empty
    // string.
    EXPECT_EQ(
        m_Engine->GetVarInstances(CDataEngine::DB_AUTH_USER, {"unitBlob"}).Val().Get("unitBlob").Get(".1"),
        CParam(""))
        << "an empty persisted value is a value, not a missing one";
}

// The subscribers of a transaction's values hear them before its end reaches the handlers: a
// handler that gathers changes from both acts once, on all of them.
TEST_F(CsfEngineTest, AcceptedTransactionReachesOwnersThenSubscribersThenAllHandlers)
{
    CRecorder owner("owner");
    CRecorder bystander("bystander");
    CRecorder sink("sink");  // also a handler of the transaction's end
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".0", &owner).Success());
    ASSERT_TRUE(m_Engine->RegCsfEventHandler(&owner).Success());
    ASSERT_TRUE(m_Engine->RegCsfEventHandler(&bystander).Success());
    ASSERT_TRUE(m_Engine->SubscribeVar("unitMode", &sink, ".0").Success());
    ASSERT_TRUE(m_Engine->SubscribeVar("unitCount", &sink, ".%").Success());
    ASSERT_TRUE(m_Engine->RegCsfEventHandler(&sink).Success());

    // Each event is and-ed into the flag, so a single call on another thread leaves it false for
    // good.
    std::atomic<bool> onEngineThread{true};
    class ThreadProbe : public CRecorder
    {
    public:
        ThreadProbe(CServerDataEngine& e, std::atomic<bool>& flag) : CRecorder("probe"), m_E(e), m_Flag(flag)
        {
        }
        // Does not call the base class, so the probe keeps no log and reports through the flag
        // alone.
        void HandleCsfEvent(CsfEvent_e) override { m_Flag = m_Flag && m_E.IsEngineThread(); }
        CServerDataEngine& m_E;
        std::atomic<bool>& m_Flag;
    } probe(*m_Engine, onEngineThread);
    ASSERT_TRUE(m_Engine->RegCsfEventHandler(&probe).Success());

    ASSERT_TRUE(Txn({COp("unitMode", ".0", CParam("2")), COp("unitCount", ".0", CParam("7"))}).Success());
    ASSERT_TRUE(Quiet());
    Log all = owner.Take();
    for (const std::string& line : bystander.Take())
    {
        all.push_back(line);
    }
    EXPECT_EQ(all,
              (Log{"owner op unitMode.0=2", "owner op unitCount.0=7", "owner event 7", "bystander event 7"}));
    // The old value of unitMode is 1 although nothing was written before: the default counts as
    // the value held. The event line comes last, behind both changes.
    EXPECT_EQ(sink.Take(),
              (Log{"sink change unitMode.0 1->2", "sink change unitCount.0 ->7", "sink event 7"}));
    EXPECT_TRUE(onEngineThread);
    EXPECT_EQ(Get("unitMode", ".0"), "2");
}

TEST_F(CsfEngineTest, GroupWithoutHandlerStoresClientWritesAndHandlersStillGetTheEvent)
{
    CRecorder listener("listener");
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".0", nullptr).Success());
    ASSERT_TRUE(m_Engine->RegCsfEventHandler(&listener).Success());
    ASSERT_TRUE(Txn({COp("unitCount", ".0", CParam("3"))}).Success());
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(Get("unitCount", ".0"), "3");
    // The group has no owner to tell, yet the end of the transaction is still announced to
    // registered handlers.
    EXPECT_EQ(listener.Take(), (Log{"listener event 7"}));
}

TEST_F(CsfEngineTest, EveryRefusalLeavesStorageAndOwnersUntouched)
{
    CRecorder owner("owner");
    CRecorder sink("sink");
    LevelFlagValidator dependency;
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".0", &owner).Success());
    ASSERT_TRUE(m_Engine->CreateList("Fixed", ".0", &owner).Success());
    ASSERT_TRUE(m_Engine->InsertRow("Fixed", ".0", ".1").Success());
    ASSERT_TRUE(m_Engine->RegCsfEventHandler(&owner).Success());
    ASSERT_TRUE(m_Engine->RegOpDependencyValidator(&dependency).Success());
    ASSERT_TRUE(m_Engine->SubscribeVar("unit%", &sink, ".%").Success());
    // Needed by the case that writes unitLevel = -1: the dependency rule refuses it because this
    // flag is stored as 1.
    ASSERT_TRUE(m_Engine->UpdateVar("unitFlag", ".0", "1").Success());
    ASSERT_TRUE(Quiet());
    // Discards the event of the flag write, so that anything found in the log later comes from a
    // refused transaction.
    sink.Take();

    struct Case
    {
        std::vector<COp> ops;
        const char* message;
    };
    // Each case puts a good persisted write first, so a refusal that stored anything would show.
    auto good = COp("unitCount", ".0", CParam("99"));
    // The cases reach different checks. For unitLevel, -11 fails the range -10..10, while -1 lies
    // within it and gets as far as the dependency validator. A transaction without operations is
    // refused as well.
    const Case cases[] = {
        {{good, COp("unitNope", ".0", CParam("1"))}, "Unknown variable unitNope."},
        {{good, COp("unitMode", ".3", CParam("1"))}, "Unknown instance unitMode.3."},
        {{good, COp("unitMode", "bad", CParam("1"))}, "Invalid instance for unitMode."},
        {{good, COp("unitMode", ".0", CParam("x"))}, "Invalid value for unitMode.0"},
        {{good, COp("unitMode", ".0", CParam("3"))}, "outside 1..2"},
        {{good, COp("unitLevel", ".0", CParam("-11"))}, "outside -10..10"},
        {{good, COp("unitPick", ".0", CParam("3"))}, "not one of the allowed values"},
        {{good, COp("unitFlag", ".0", CParam("yes"))}, "not a boolean"},
        {{good, COp("unitCount", ".0", CParam("-1"))}, "not an unsigned integer"},
        {{good, COp("unitStatus", ".0", CParam("1"))}, "Variable unitStatus is read-only."},
        {{good, COp("unitAdminOnly", ".0", CParam("1"))}, "needs administrator rights"},
        {{good, COp("unitChecked", ".0", CParam("3"))}, "Odd values are not allowed."},
        {{good, COp("unitUnchecked", ".0", CParam("3"))}, "validator test.missing is not available"},
        {{good, COp("unitLevel", ".0", CParam("-1"))}, "A negative level needs the flag off."},
        {{good, COp("fixedRowStatus", ".9", CParam("4"))}, "cannot be created or removed by clients"},
        {{good, COp("cmdRowStatus", ".9", CParam("6"))}, "Unknown instance cmdRowStatus.9."},
        {{}, "no operation"},
    };
    for (const Case& c : cases)
    {
        CRet ret = Txn(c.ops);
        EXPECT_FALSE(ret.Success()) << c.message;
        // Searches for a part of the message, so a case need not repeat text that the engine puts
        // around it.
        EXPECT_NE(ret.Message().find(c.message), std::string::npos) << ret.Message();
    }
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(owner.Take(), Log{});
    EXPECT_EQ(sink.Take(), Log{});
    EXPECT_EQ(Get("unitCount", ".0"), "");
    // The read above could be answered from memory; after a reopen it shows what was written to
    // the store.
    Reopen();
    EXPECT_EQ(Get("unitCount", ".0"), "") << "nothing reached the store";

    // The same writes pass where they are allowed, so the refusals above were the checks at work.
    CRecorder owner2("owner");
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".0", &owner2).Success());
    // The last argument grants administrator rights; the same write without it was refused above.
    EXPECT_TRUE(Txn({COp("unitAdminOnly", ".0", CParam("1"))}, true).Success());
    EXPECT_TRUE(Txn({COp("unitChecked", ".0", CParam("4"))}).Success());
    // The lower bound belongs to the range: -10 passes where -11 was refused.
    EXPECT_TRUE(Txn({COp("unitLevel", ".0", CParam("-10"))}).Success());
    EXPECT_TRUE(Quiet());  // owner2 is called after the answer; it must outlive the call
}

TEST_F(CsfEngineTest, DependencyValidatorSeesOnlyTheTouchedInstancesWithFutureValues)
{
    LevelFlagValidator dependency;
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".0", nullptr).Success());
    ASSERT_TRUE(m_Engine->RegOpDependencyValidator(&dependency).Success());
    ASSERT_TRUE(Txn({COp("unitCount", ".0", CParam("1"))}).Success());
    EXPECT_TRUE(dependency.m_Seen.IsNull());
    // Two writes to one instance in a single transaction: the validator sees the later value, 5.
    ASSERT_TRUE(Txn({COp("unitLevel", ".0", CParam("4")), COp("unitLevel", ".0", CParam("5"))}).Success());
    EXPECT_EQ(dependency.m_Seen.Get("unitLevel").Get(".0").ToString(), "5");
    // The validator asked for unitFlag.0 too, but this transaction does not write it.
    EXPECT_FALSE(dependency.m_Seen.Has("unitFlag"));
    ASSERT_TRUE(m_Engine->UnregOpDependencyValidator(&dependency).Success());
    ASSERT_TRUE(m_Engine->UpdateVar("unitFlag", ".0", "1").Success());
    // With the flag at 1 this is the very combination the validator refuses, so acceptance shows
    // that it is no longer asked.
    EXPECT_TRUE(Txn({COp("unitLevel", ".0", CParam("-1"))}).Success());
}

TEST_F(CsfEngineTest, NotificationRulesOfClientAndStatusWrites)
{
    CRecorder owner("owner");
    CRecorder sink("sink");
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".0", &owner).Success());
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".1", &owner).Success());
    ASSERT_TRUE(m_Engine->SubscribeVar("unitMode", &sink, ".0").Success());
    ASSERT_TRUE(m_Engine->SubscribeVar("unitTemp", &sink, ".%").Success());
    ASSERT_TRUE(m_Engine->SubscribeVar("unitHpdFlag", &sink, ".1").Success());

    // A client that writes the same value again is still heard.
    ASSERT_TRUE(Txn({COp("unitMode", ".0", CParam("2"))}).Success());
    ASSERT_TRUE(Txn({COp("unitMode", ".0", CParam("2"))}).Success());
    // Status writes: only changes, unless the schema says every write.
    ASSERT_TRUE(m_Engine->UpdateVar("unitTemp", ".1", "40").Success());
    ASSERT_TRUE(m_Engine->UpdateVar("unitTemp", ".1", "40").Success());
    ASSERT_TRUE(m_Engine->UpdateVar("unitTemp", ".0", "41").Success());
    ASSERT_TRUE(m_Engine->UpdateVar("unitHpdFlag", ".1", "1").Success());
    ASSERT_TRUE(m_Engine->UpdateVar("unitHpdFlag", ".1", "1").Success());
    // The other instance: not subscribed.
    ASSERT_TRUE(m_Engine->UpdateVar("unitHpdFlag", ".0", "1").Success());
    // A default counts as the value held: writing it changes nothing.
    ASSERT_TRUE(m_Engine->UpdateVar("unitMode", ".1", "1").Success());
    ASSERT_TRUE(Quiet());
    // The second client write of 2 is reported as 2->2. The repeated 40 for unitTemp.1 is missing,
    // being an unchanged status write, while unitHpdFlag.1 is reported again as 1->1.
    EXPECT_EQ(sink.Take(), (Log{"sink change unitMode.0 1->2", "sink change unitMode.0 2->2",
                                "sink change unitTemp.1 ->40", "sink change unitTemp.0 ->41",
                                "sink change unitHpdFlag.1 ->1", "sink change unitHpdFlag.1 1->1"}));
    EXPECT_EQ(owner.Take(), (Log{"owner op unitMode.0=2", "owner op unitMode.0=2"}))
        << "status writes call no owner";

    // Name prefixes and patterns below an instance; unsubscribing stops the events.
    CRecorder wide("wide");
    ASSERT_TRUE(m_Engine->SubscribeVar("unitT%", &wide, ".1.%").Success());
    // The pattern .1.% takes in .1.2 but not .2.2, so one of these two writes is heard.
    ASSERT_TRUE(m_Engine->UpdateVar("unitTemp", ".1.2", "1").Success());
    ASSERT_TRUE(m_Engine->UpdateVar("unitTemp", ".2.2", "1").Success());
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(wide.Take(), (Log{"wide change unitTemp.1.2 ->1"}));
    EXPECT_TRUE(m_Engine->UnsubscribeVar("unitT%", &wide, ".1.%").Success());
    // Nothing is left to remove, which is reported as a failure and not passed over.
    EXPECT_FALSE(m_Engine->UnsubscribeVar("unitT%", &wide, ".1.%").Success());
    ASSERT_TRUE(m_Engine->UpdateVar("unitTemp", ".1.2", "2").Success());
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(wide.Take(), Log{});
}

TEST_F(CsfEngineTest, OwnerWritesFromInsideHandlersReachItsOwnSubscription)
{
    // The owner answers each client write with a status write and hears its own write: no deadlock.
    // Its answer to its own event is posted while that event is delivered, so only a quiet engine
    // has delivered everything.
    class Echo : public CRecorder
    {
    public:
        explicit Echo(CServerDataEngine& engine) : CRecorder("echo"), m_Engine(engine)
        {
            // The object registers itself on construction and takes itself out in its destructor,
            // so its lifetime and its registrations match.
            EXPECT_TRUE(m_Engine.CreateGroup("Unit", ".0", this).Success());
            EXPECT_TRUE(m_Engine.SubscribeVar("unitTemp", this, ".0").Success());
        }
        // Nothing reaches the echo once it is gone, whatever the test did before.
        ~Echo() override
        {
            // Done in this destructor, while the overrides still exist; by the time the base class
            // is torn down, a late call would no longer reach them.
            EXPECT_TRUE(m_Engine.UnsubscribeVar("unitTemp", this, ".0").Success());
            m_Engine.ForgetHandler(this);
        }
        void ExecuteOp(COpS& op, CTxnS&, CServerDataEngine& engine) override
        {
            // A write from inside a handler: the change is stored at once, but its event is queued
            // and delivered after this call.
            EXPECT_TRUE(engine.UpdateVar("unitTemp", op.Instance(), op.Value().ToString()).Success());
            CRet mode = engine.GetVar(CDataEngine::DB_AUTH_USER, "unitMode", ".0");
            Add("read " + mode.Val().ToString());
        }
        void HandleEvent(const std::string& label, const COid& instance, const std::string& oldVal,
                         const std::string& newVal, const CParam& param) override
        {
            CRecorder::HandleEvent(label, instance, oldVal, newVal, param);
            // Answers the value 1 alone. The 2 written here comes back as another event, and
            // without this condition the exchange would not end.
            if (label == "unitTemp" && newVal == "1")
            {
                EXPECT_TRUE(m_Engine.UpdateVar("unitTemp", instance, "2").Success());
            }
        }

    private:
        CServerDataEngine& m_Engine;
    } echo(*m_Engine);
    ASSERT_TRUE(Txn({COp("unitCount", ".0", CParam("1"))}).Success());
    ASSERT_TRUE(Quiet());
    // The client's 1 becomes unitTemp = 1, the handler reads the default mode 1, and the two
    // events follow. There is no "op" line, because ExecuteOp does not call the base class.
    EXPECT_EQ(echo.Take(), (Log{"read 1", "echo change unitTemp.0 ->1", "echo change unitTemp.0 1->2"}));
}

TEST_F(CsfEngineTest, QuietMeansNothingQueuedAndNothingBeingDelivered)
{
    // Each event of the chain is posted while the one before it is delivered: a barrier behind the
    // first write would return long before the last one.
    class Chain : public IManagedEventSink
    {
    public:
        explicit Chain(CServerDataEngine& engine) : m_Engine(engine) {}
        void HandleEvent(const std::string&, const COid& instance, const std::string&,
                         const std::string& newVal, const CParam&) override
        {
            ++m_Heard;
            const int next = std::stoi(newVal) + 1;
            // Every event writes the next number until 50, which writes nothing more; the values 1
            // to 50 make 50 events.
            if (next <= 50)
            {
                EXPECT_TRUE(m_Engine.UpdateVar("unitTemp", instance, std::to_string(next)).Success());
            }
            if (m_Heard == 1)
            {
                // Tried on the first event alone. This runs on the engine thread, which is itself
                // busy with the delivery, so the wait cannot succeed.
                m_QuietHere = m_Engine.WaitQuiet(std::chrono::seconds(1));
            }
        }
        CServerDataEngine& m_Engine;
        std::atomic<int> m_Heard{0};
        // Starts as true, so finding false afterwards shows that the wait was made and refused.
        std::atomic<bool> m_QuietHere{true};
    } chain(*m_Engine);
    ASSERT_TRUE(m_Engine->SubscribeVar("unitTemp", &chain, ".0").Success());
    ASSERT_TRUE(m_Engine->UpdateVar("unitTemp", ".0", "1").Success());
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(chain.m_Heard, 50);
    EXPECT_EQ(Get("unitTemp", ".0"), "50");
    EXPECT_FALSE(chain.m_QuietHere) << "on the engine thread the wait would wait for itself";
    ASSERT_TRUE(m_Engine->UnsubscribeVar("unitTemp", &chain, ".0").Success());

    // A delivery under way is not quiet, however empty the queue.
    BlockingSink blocking;
    ASSERT_TRUE(m_Engine->SubscribeVar("unitTemp", &blocking, ".1").Success());
    ASSERT_TRUE(m_Engine->UpdateVar("unitTemp", ".1", "1").Success());
    // From here on the event has left the queue but its delivery has not ended, which is the state
    // the next check needs.
    blocking.WaitEntered();
    EXPECT_FALSE(m_Engine->WaitQuiet(std::chrono::milliseconds(20)));
    // Without the release the engine thread would stay in the sink and Quiet could not succeed.
    blocking.m_Release = true;
    ASSERT_TRUE(Quiet());
    ASSERT_TRUE(m_Engine->UnsubscribeVar("unitTemp", &blocking, ".1").Success());
}

TEST_F(CsfEngineTest, UnattachedThreadsAreRefused)
{
    // Both start out as successes, so the failures found below must come from the calls on the
    // other thread.
    CRet write;
    CRet read;
    std::thread stranger(
        [&]
        {
            write = m_Engine->UpdateVar("unitTemp", ".0", "1");
            read = m_Engine->GetVar(CDataEngine::DB_AUTH_USER, "unitTemp", ".0");
        });
    stranger.join();
    EXPECT_FALSE(write.Success());
    EXPECT_FALSE(read.Success());
    // Shows that the refused write stored nothing and did not merely report an error.
    EXPECT_EQ(Get("unitTemp", ".0"), "");
    std::thread guest(
        [&]
        {
            // Attachment belongs to the thread, so a new thread needs its own before the call and
            // gives it back when done.
            CDataEngine::AttachThread();
            write = m_Engine->UpdateVar("unitTemp", ".0", "1");
            CDataEngine::DetachThread();
        });
    guest.join();
    EXPECT_TRUE(write.Success());
    EXPECT_EQ(Get("unitTemp", ".0"), "1");
}

TEST_F(CsfEngineTest, ReadCallsOverTablesAndInstances)
{
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".1", nullptr).Success());
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".2", nullptr).Success());
    ASSERT_TRUE(m_Engine->UpdateVar("unitTemp", ".1", "30").Success());
    ASSERT_TRUE(m_Engine->UpdateVar("unitTemp", ".2", "31").Success());
    // Another variable with the same value, so the search by value below has two names to find.
    ASSERT_TRUE(m_Engine->UpdateVar("unitCount", ".2", "31").Success());
    ASSERT_TRUE(m_Engine->CreateList("Cmd", ".0", nullptr).Success());
    ASSERT_TRUE(
        m_Engine->InsertRow("Cmd", ".0", ".4.1", CParam::FromJsonValue({{"cmdName", "a"}})).Success());

    CRet tables = m_Engine->GetTables(CDataEngine::DB_AUTH_USER, {"Unit", "Cmd"}, ".0");
    ASSERT_TRUE(tables.Success());
    EXPECT_EQ(tables.Val().Get("Unit").Get(".2").Get("unitTemp").ToString(), "31");
    EXPECT_EQ(tables.Val().Get("Unit").Get(".1").Get("unitMode").ToString(), "1");
    EXPECT_EQ(tables.Val().Get("Cmd").Keys(), (std::vector<std::string>{".4.1"}));
    EXPECT_EQ(tables.Val().Get("Cmd").Get(".4.1").Get("cmdName").ToString(), "a");
    EXPECT_FALSE(m_Engine->GetTables(CDataEngine::DB_AUTH_USER, {"Nope"}, ".0").Success());
    // Asking at .2 narrows the answer to that instance, whereas .0 above brought .1 and .2 alike.
    EXPECT_EQ(m_Engine->GetTables(CDataEngine::DB_AUTH_USER, {"Unit"}, ".2").Val().Get("Unit").Keys(),
              (std::vector<std::string>{".2"}));

    // One pattern names its instances and the other gives the name alone; both cover every
    // instance. unitTemp.1 holds 30 and is left out.
    CRet found = m_Engine->FindVarsByValue(CDataEngine::DB_AUTH_USER, {"unitTemp.%", "unitCount"}, "31");
    EXPECT_EQ(found.Val().ToJson(), R"({"unitCount":{".2":"31"},"unitTemp":{".2":"31"}})");
    // Finding nothing is an answer with a null value.
    EXPECT_TRUE(m_Engine->FindVarsByValue(CDataEngine::DB_AUTH_USER, {"unitTemp.%"}, "99").Val().IsNull());

    CRet all = m_Engine->GetVarInstances(CDataEngine::DB_AUTH_USER, {"unitTemp", "cmdName.4.%"});
    EXPECT_EQ(all.Val().ToJson(), R"({"cmdName":{".4.1":"a"},"unitTemp":{".1":"30",".2":"31"}})");
    // The wildcard may stand in the name while the instance is exact; the value found is again a
    // default.
    EXPECT_EQ(m_Engine->GetVarInstances(CDataEngine::DB_AUTH_USER, {"unitMo%.1"}).Val().ToJson(),
              R"({"unitMode":{".1":"1"}})");
}

TEST_F(CsfEngineTest, RowsInsertedUpdatedAndRemovedByOwners)
{
    ASSERT_TRUE(m_Engine->CreateList("Cmd", ".1", nullptr).Success());
    ASSERT_TRUE(
        m_Engine->InsertRow("Cmd", ".1", ".1.5", CParam::FromJsonValue({{"cmdName", "x"}})).Success());
    // Inserting a row that exists adds to it: cmdName keeps its "x", as the reads below show.
    ASSERT_TRUE(
        m_Engine->InsertRow("Cmd", ".1", ".1.5", CParam::FromJsonValue({{"cmdValue", "3"}})).Success());
    ASSERT_TRUE(m_Engine->InsertRow("Cmd", ".1", ".1.6").Success());
    // unitMode is no variable of this table, so the row is refused; .1.7 is missing from the
    // instances below.
    EXPECT_FALSE(
        m_Engine->InsertRow("Cmd", ".1", ".1.7", CParam::FromJsonValue({{"unitMode", "1"}})).Success());
    // Unit was made as a group and not as a list, so it takes no rows.
    EXPECT_FALSE(m_Engine->InsertRow("Unit", ".1", ".1.7").Success());
    EXPECT_EQ(Get("cmdName", ".1.5"), "x");
    EXPECT_EQ(Get("cmdValue", ".1.5"), "3");
    EXPECT_EQ(m_Engine->GetTableInstances("Cmd"), (std::vector<COid>{COid(".1.5"), COid(".1.6")}));

    ASSERT_TRUE(m_Engine->RemoveRow("Cmd", ".1", ".1.5").Success());
    // Removing a row that is already gone fails.
    EXPECT_FALSE(m_Engine->RemoveRow("Cmd", ".1", ".1.5").Success());
    EXPECT_EQ(Get("cmdName", ".1.5"), "");
    ASSERT_TRUE(
        m_Engine->InsertRow("Cmd", ".1", ".1.8", CParam::FromJsonValue({{"cmdName", "y"}})).Success());
    ASSERT_TRUE(m_Engine->CreateList("Cmd", ".2", nullptr).Success());
    ASSERT_TRUE(
        m_Engine->InsertRow("Cmd", ".2", ".2.1", CParam::FromJsonValue({{"cmdName", "z"}})).Success());
    ASSERT_TRUE(m_Engine->RemoveAllRows("Cmd", ".1").Success());
    // Rows .1.6 and .1.8 lay below .1 and are gone; .2.1 belongs to the other list and stays.
    EXPECT_EQ(m_Engine->GetTableInstances("Cmd"), (std::vector<COid>{COid(".2.1")}));
    Reopen();
    EXPECT_EQ(Get("cmdName", ".1.8"), "") << "removed rows leave the store too";
    EXPECT_EQ(Get("cmdName", ".2.1"), "z");
    EXPECT_EQ(m_Engine->GetTableInstances("Cmd"), (std::vector<COid>{COid(".2.1")}));
}

TEST_F(CsfEngineTest, ClientRowRequestsGoThroughRecordAndExecuteHandlers)
{
    CRecorder owner("owner");
    CRecorder second("second");
    CRecorder recorder("recorder");
    recorder.m_InsertInto = m_Engine.get();
    ASSERT_TRUE(m_Engine->CreateList("Cmd", ".0", &owner, &second).Success());
    ASSERT_TRUE(m_Engine->RegRecordRowHandler("Cmd", ".0", &recorder).Success());

    // The name is written ahead of the row's status, and the record handler still receives it
    // together with the request, as the log below shows.
    ASSERT_TRUE(Txn({COp("cmdName", ".3", CParam("n")), COp("cmdRowStatus", ".3", CParam("4"))}).Success());
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(recorder.Take(), (Log{R"(recorder record-create .3 {"cmdName":"n"})"}));
    // The owner hears the value first and then the creation. The status write is not passed on as
    // an operation of its own.
    EXPECT_EQ(owner.Take(), (Log{"owner op cmdName.3=n", "owner create .3"}));
    EXPECT_EQ(second.Take(), (Log{"second create .3"}));
    EXPECT_EQ(Get("cmdName", ".3"), "n");

    // A record handler that does not mark the row refuses the whole transaction.
    recorder.m_RecordRows = false;
    recorder.m_InsertInto = nullptr;
    // The status comes first this time, and 5 asks for a new row just as 4 did.
    CRet refused = Txn({COp("cmdRowStatus", ".4", CParam("5")), COp("cmdName", ".4", CParam("m"))});
    EXPECT_FALSE(refused.Success());
    EXPECT_NE(refused.Message().find("refused to create row .4"), std::string::npos);
    ASSERT_TRUE(Quiet());
    // The refusal also stops the write of cmdName, which would otherwise have given an "op" line.
    EXPECT_EQ(owner.Take(), Log{});
    EXPECT_EQ(m_Engine->GetTableInstances("Cmd"), (std::vector<COid>{COid(".3")}));

    // Destruction: recorded by the record handler, executed by the owner and the second handler.
    recorder.m_RecordRows = true;
    ASSERT_TRUE(Txn({COp("cmdRowStatus", ".3", CParam("6"))}).Success());
    ASSERT_TRUE(Quiet());
    // The first line is left from the refused transaction, whose log was not taken: the record
    // handler was asked even though the row was not made.
    EXPECT_EQ(recorder.Take(),
              (Log{"recorder record-create .4 {\"cmdName\":\"m\"}", "recorder record-destroy .3"}));
    EXPECT_EQ(owner.Take(), (Log{"owner destroy .3"}));
    EXPECT_EQ(second.Take(), (Log{"second destroy .3"}));
    EXPECT_TRUE(m_Engine->GetTableInstances("Cmd").empty());
}

TEST_F(CsfEngineTest, WithoutRecordHandlerTheEngineTakesClientRowsItself)
{
    CRecorder owner("owner");
    CRecorder creator("creator");
    ASSERT_TRUE(m_Engine->CreateList("Cmd", ".0", &owner).Success());
    ASSERT_TRUE(m_Engine->RegRowCreateHandler("Cmd", ".0", &creator).Success());
    ASSERT_TRUE(
        Txn({COp("cmdRowStatus", ".1.2", CParam("4")), COp("cmdValue", ".1.2", CParam("9"))}).Success());
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(creator.Take(), (Log{"creator create .1.2"}));
    // The owner still receives the operations on values; the creation goes to the registered row
    // handler in its place.
    EXPECT_EQ(owner.Take(), (Log{"owner op cmdValue.1.2=9"}));
    Reopen();
    EXPECT_EQ(m_Engine->GetTableInstances("Cmd"), (std::vector<COid>{COid(".1.2")}))
        << "the row is persisted";
    EXPECT_EQ(Get("cmdValue", ".1.2"), "9");
    EXPECT_EQ(Get("cmdRowStatus", ".1.2"), "4");
}

TEST_F(CsfEngineTest, DbThreadBuiltBeforeItsEngineRunsAttached)
{
    // Members are built in the order they are declared, so the thread's constructor gets a
    // reference to an engine that does not exist yet. It may be kept but not used until Run, which
    // the test calls after Open.
    struct Root
    {
        // The thread is declared (and built) before the engine it will use, as the server root does.
        std::atomic<int> calls{0};
        CSF::CDbThread thread;
        CServerDataEngine engine;
        Root()
            : thread(
                  engine,
                  XP::CThread::Body_t(
                      [this]
                      {
                          // The counter goes up before the write, so the values are 1, 2 and 3.
                          // The body then returns true, true and false, and the last one ends the
                          // loop.
                          EXPECT_TRUE(engine.UpdateVar("unitTemp", ".0", std::to_string(++calls)).Success());
                          return calls < 3;
                      }))
        {
        }
    };
    // The test thread gives up its attachment and takes it back just around its own calls, so the
    // body's writes are made while this thread is detached.
    CDataEngine::DetachThread();
    {
        Root root;
        std::string error;
        CDataEngine::AttachThread();
        ASSERT_TRUE(root.engine.Open(m_Env->Options(), error)) << error;
        CDataEngine::DetachThread();
        ASSERT_TRUE(root.thread.Run());
        // Waits up to 10000 steps of a millisecond, about ten seconds, and leaves as soon as the
        // third call has begun.
        for (int i = 0; i < 10000 && root.calls < 3; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Comes before the engine is read and before root ends: members are destroyed in reverse
        // order, the engine ahead of the thread.
        root.thread.Cancel();
        CDataEngine::AttachThread();
        EXPECT_EQ(root.calls, 3) << "the body stops when it returns false";
        EXPECT_EQ(root.engine.GetVar("", "unitTemp", ".0").Val().ToString(), "3")
            << "its writes were accepted";
        CDataEngine::DetachThread();
    }
    // Restores the attachment this thread had at the start, which the fixture's own engine calls
    // depend on.
    CDataEngine::AttachThread();
}

TEST_F(CsfEngineTest, ForgottenHandlersAndSinksAreNotCalledAgain)
{
    CRecorder owner("owner");
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".0", &owner).Success());
    ASSERT_TRUE(m_Engine->RegCsfEventHandler(&owner).Success());
    // One call ends both registrations, as owner of the group and as event handler. The group
    // itself stays, so the client's write below is still accepted.
    m_Engine->ForgetHandler(&owner);
    ASSERT_TRUE(Txn({COp("unitCount", ".0", CParam("1"))}).Success());
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(owner.Take(), Log{});
}

TEST_F(CsfEngineTest, SysEventsReachSubscribersAndHandlers)
{
    CRecorder sink("sink");
    ASSERT_TRUE(m_Engine->SubscribeVar("updateUpdateFailed", &sink, ".0").Success());
    ASSERT_TRUE(m_Engine->RaiseSysEvent("updateUpdateFailed", ".0", CParam()).Success());
    ASSERT_TRUE(Quiet());
    // The event carries no value, so it arrives as a change with nothing on either side of the
    // arrow.
    EXPECT_EQ(sink.Take(), (Log{"sink change updateUpdateFailed.0 ->"}));
}

TEST_F(CsfEngineTest, PersistenceKeepsOnlyPersistedVariables)
{
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".0", nullptr).Success());
    ASSERT_TRUE(Txn({COp("unitMode", ".0", CParam("2")), COp("unitLevel", ".0", CParam("3"))}).Success());
    // A status write, unlike the two above: whether a value is kept depends on the variable and
    // not on the way it was written.
    ASSERT_TRUE(m_Engine->UpdateVar("unitCount", ".0", "8").Success());
    Reopen();
    EXPECT_EQ(Get("unitMode", ".0"), "2");
    EXPECT_EQ(Get("unitCount", ".0"), "8");
    // This was accepted in the same transaction as unitMode, but the variable is not persisted and
    // has no default.
    EXPECT_EQ(Get("unitLevel", ".0"), "");
    EXPECT_TRUE(Txn({COp("unitMode", ".0", CParam("1"))}).Success())
        << "a restored instance is known to clients";
}

TEST_F(CsfEngineTest, DamagedDatabaseIsMovedAsideAndDefaultsUsed)
{
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".0", nullptr).Success());
    ASSERT_TRUE(Txn({COp("unitMode", ".0", CParam("2"))}).Success());
    // The engine has to let go of its file before the test overwrites it.
    m_Engine.reset();
    {
        // The inner scope closes the stream, so the bytes are in the file before the next engine
        // opens it.
        std::ofstream garbage(m_Env->DbPath(), std::ios::binary | std::ios::trunc);
        garbage << std::string(8192, '\x5a');
    }
    m_Engine = m_Env->OpenEngine();
    // The default, and not the 2 stored earlier: the engine still starts, but with nothing from
    // the damaged file.
    EXPECT_EQ(Get("unitMode", ".0"), "1");
    int aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(m_Env->Dir()))
    {
        // rfind with position 0 can match at the start alone, so this counts the names that begin
        // with the prefix.
        aside += entry.path().filename().string().rfind("settings.db.corrupt-", 0) == 0 ? 1 : 0;
    }
    EXPECT_GE(aside, 1);
    // The new database knows no instances, so the group must be made again before a client may
    // write to it.
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".0", nullptr).Success());
    ASSERT_TRUE(Txn({COp("unitMode", ".0", CParam("2"))}).Success());
    Reopen();
    EXPECT_EQ(Get("unitMode", ".0"), "2") << "the fresh database works";
}

TEST(CsfEngineOpen, SchemaErrorStopsStartWithFileAndLine)
{
    // A plain TEST with its own environment, because the broken schema has to be in place before
    // the engine is opened.
    CsfTestEnv env;
    {
        std::ofstream bad(env.SchemaDir() + "/zz.schema");
        bad << "table Zz group\n\nvar zzA type=wrong\n";
    }
    CServerDataEngine engine;
    std::string error;
    EXPECT_FALSE(engine.Open(env.Options(), error));
    EXPECT_NE(error.find("zz.schema:3:"), std::string::npos) << error;
}

TEST_F(CsfEngineTest, UnsubscribeWaitsForADeliveryUnderWay)
{
    BlockingSink sink;
    // The name given to a sink that does not set one.
    EXPECT_EQ(sink.SinkName(), "<CNotSet>");
    ASSERT_TRUE(m_Engine->SubscribeVar("unitTemp", &sink, ".0").Success());
    ASSERT_TRUE(m_Engine->UpdateVar("unitTemp", ".0", "1").Success());
    // The unsubscribe must start during the delivery; before it there would be nothing to wait
    // for.
    sink.WaitEntered();
    std::atomic<bool> returned{false};
    std::thread unsubscriber(
        [&]
        {
            CDataEngine::AttachThread();
            EXPECT_TRUE(m_Engine->UnsubscribeVar("unitTemp", &sink, ".0").Success());
            returned = true;
            CDataEngine::DetachThread();
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned) << "the sink is still in use";
    // Ends the delivery, which lets UnsubscribeVar return; joining first would block this thread
    // for good.
    sink.m_Release = true;
    unsubscriber.join();
    EXPECT_TRUE(returned);
}

TEST_F(CsfEngineTest, VolatileVariableOfAnOwnerWithoutAnswerReadsTheFrameworkText)
{
    // The handler class itself, with nothing overridden, so the base answers are what is tested
    // here.
    ICsfHandler plain;
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".0", &plain).Success());
    // The text is compared exactly, spacing included, so a change to it in the framework shows up
    // here.
    EXPECT_EQ(Get("unitVolatile", ".0"), "ERROR: Please overrideGetVolatileVal() in your class!");
    CTxnS txn;
    // An image over an empty transaction is enough, since the base validator is expected to accept
    // without a rule of its own.
    CDBImage image(*m_Engine, txn);
    EXPECT_TRUE(
        plain.ValidateOpDependency(image, ICsfHandler::VALIDATE_ON_COMMIT, ICsfHandler::REJECT_TRANSACTION)
            .Success());
}
