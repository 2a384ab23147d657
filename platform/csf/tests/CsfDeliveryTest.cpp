// Who hears what: subscriptions that overlap, row handlers of a list, volatile answers, reads of
// several tables, and handlers forgotten while the engine is busy elsewhere.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "csf/tests/CsfTestEnv.h"

using namespace CSF;
using Log = std::vector<std::string>;

namespace
{

// A recorder that holds the calling thread inside its calls while closed.
class CGate : public CRecorder
{
public:
    explicit CGate(const std::string& name) : CRecorder(name) {}

    void HandleCsfEvent(CsfEvent_e event) override
    {
        CRecorder::HandleCsfEvent(event);
        // Held after the call is recorded, so the log already has its line when WaitEntered
        // returns.
        Hold();
    }
    void ExecuteRowCreate(CRowS& row, CTxnS& txn, CServerDataEngine& engine) override
    {
        CRecorder::ExecuteRowCreate(row, txn, engine);
        Hold();
    }
    CParam GetVolatileVal(const std::string& name, const COid& instance, CDataEngine& engine) override
    {
        // The answer is fetched before the hold, so a read that was held still returns the
        // recorder's value once the gate opens.
        CParam value = CRecorder::GetVolatileVal(name, instance, engine);
        Hold();
        return value;
    }

    // Must come before the call that is to be caught. Clearing m_Entered as well keeps WaitEntered
    // from returning on account of an earlier call.
    void Close()
    {
        m_Open = false;
        m_Entered = false;
    }
    void WaitEntered() const
    {
        while (!m_Entered)
        {
            std::this_thread::yield();
        }
    }
    void Open() { m_Open = true; }

private:
    // m_Entered is set even when the gate is open. The waiting is a spin on atomics, since the
    // caller and the test are on different threads.
    void Hold()
    {
        m_Entered = true;
        while (!m_Open)
        {
            std::this_thread::yield();
        }
    }

    // Starts open, so calls made before the first Close pass straight through.
    std::atomic<bool> m_Open{true};
    std::atomic<bool> m_Entered{false};
};

}  // namespace

TEST_F(CsfEngineTest, EachSinkHearsAChangeOnceHoweverManyOfItsSubscriptionsMatch)
{
    CRecorder sink("sink");
    ASSERT_TRUE(m_Engine->SubscribeVar("unitTemp", &sink, ".0").Success());
    ASSERT_TRUE(m_Engine->SubscribeVar("unitTemp", &sink, ".0").Success());
    ASSERT_TRUE(m_Engine->SubscribeVar("unitTemp", &sink, ".%").Success());
    ASSERT_TRUE(m_Engine->SubscribeVar("unit%", &sink, ".%").Success());
    ASSERT_TRUE(m_Engine->SubscribeVar("%", &sink, "").Success()) << "a watch of every variable";
    ASSERT_TRUE(m_Engine->UpdateVar("unitTemp", ".0", "1").Success());
    ASSERT_TRUE(m_Engine->UpdateVar("cmdValue", ".4", "2").Success());
    ASSERT_TRUE(Quiet());
    // The change of unitTemp.0 matches every subscription above and still gives one line;
    // cmdValue.4 is heard through "%" alone.
    EXPECT_EQ(sink.Take(), (Log{"sink change unitTemp.0 ->1", "sink change cmdValue.4 ->2"}));

    // The repeated subscription was kept once: one removal ends it.
    EXPECT_TRUE(m_Engine->UnsubscribeVar("unitTemp", &sink, ".0").Success());
    EXPECT_FALSE(m_Engine->UnsubscribeVar("unitTemp", &sink, ".0").Success());
    // A pattern removes the subscriptions it covers, and only those.
    ASSERT_TRUE(m_Engine->SubscribeVar("unitTemp", &sink, ".1.2").Success());
    // This takes away the three that are left for unitTemp and unit%, the one at .1.2 included.
    // The watch on "%" stays, since "unit%" does not cover that name.
    EXPECT_TRUE(m_Engine->UnsubscribeVar("unit%", &sink, ".%").Success());
    EXPECT_FALSE(m_Engine->UnsubscribeVar("unitTemp", &sink, ".%").Success()) << "already removed";
    ASSERT_TRUE(m_Engine->UpdateVar("unitTemp", ".1.2", "3").Success());
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(sink.Take(), (Log{"sink change unitTemp.1.2 ->3"})) << "heard through \"%\" alone";
    EXPECT_FALSE(m_Engine->UnsubscribeVar("%", &sink, ".1.%").Success()) << ".1.% does not cover .%";
    EXPECT_TRUE(m_Engine->UnsubscribeVar("%", &sink, ".%").Success());
    ASSERT_TRUE(m_Engine->UpdateVar("unitTemp", ".1.2", "4").Success());
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(sink.Take(), Log{});
}

TEST_F(CsfEngineTest, EveryRowHandlerOfAListHearsOfItsRows)
{
    CRecorder owner("owner");
    CRecorder first("first");
    CRecorder second("second");
    ASSERT_TRUE(m_Engine->CreateList("Cmd", ".0", &owner).Success());
    // One handler is registered twice on purpose; the logs below still show a single call for each
    // row event.
    for (CRecorder* handler : {&first, &second, &first})
    {
        ASSERT_TRUE(m_Engine->RegRowCreateHandler("Cmd", ".0", handler).Success());
        ASSERT_TRUE(m_Engine->RegRowDestroyHandler("Cmd", ".0", handler).Success());
    }
    ASSERT_TRUE(Txn({COp("cmdRowStatus", ".5", CParam("4"))}).Success());
    ASSERT_TRUE(Txn({COp("cmdRowStatus", ".5", CParam("6"))}).Success());
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(first.Take(), (Log{"first create .5", "first destroy .5"}));
    EXPECT_EQ(second.Take(), (Log{"second create .5", "second destroy .5"}));
    EXPECT_EQ(owner.Take(), Log{}) << "the list's own row handlers stand in for its owner";
}

TEST_F(CsfEngineTest, ReadOfSeveralTablesAnswersTheDeclaredOnesAndNamesTheOthers)
{
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".0", nullptr).Success());
    ASSERT_TRUE(m_Engine->UpdateVar("unitTemp", ".0", "30").Success());
    // One known table is enough for success. The message then lists the unknown ones in the order
    // they were asked for, and the next call, with no known table, fails.
    CRet ret = m_Engine->GetTables(CDataEngine::DB_AUTH_USER, {"Nope", "Unit", "Gone"}, ".0");
    EXPECT_TRUE(ret.Success()) << ret.Message();
    EXPECT_EQ(ret.Val().Get("Unit").Get(".0").Get("unitTemp").ToString(), "30");
    EXPECT_EQ(ret.Message(), "Unknown tables Nope, Gone.");
    ret = m_Engine->GetTables(CDataEngine::DB_AUTH_USER, {"Nope"}, ".0");
    EXPECT_FALSE(ret.Success());
    EXPECT_EQ(ret.Message(), "Unknown table Nope.");
}

TEST_F(CsfEngineTest, VolatileValuesAreAnsweredWhereverAValueIs)
{
    CRecorder owner("owner");
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".0", &owner).Success());
    EXPECT_EQ(m_Engine->GetVarInstances(CDataEngine::DB_AUTH_USER, {"unitVol%"}).Val().ToJson(),
              R"({"unitVolatile":{".0":"42"}})");
    EXPECT_EQ(m_Engine->FindVarsByValue(CDataEngine::DB_AUTH_USER, {"unitVolatile.%"}, "42").Val().ToJson(),
              R"({"unitVolatile":{".0":"42"}})");
    CRet tables = m_Engine->GetTables(CDataEngine::DB_AUTH_USER, {"Unit"}, ".0", true);
    EXPECT_EQ(tables.Val().Get("Unit").Get(".0").Get("unitVolatile").ToString(), "42");
    // Drops the lines that the volatile reads above left in the log, so the next check sees the
    // write alone.
    owner.Take();

    // A variable both volatile and persisted: the write is stored and kept, reads come from the owner.
    ASSERT_TRUE(Txn({COp("unitLatency", ".0", CParam("7"))}).Success());
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(owner.Take(), (Log{"owner op unitLatency.0=7"}));
    EXPECT_EQ(Get("unitLatency", ".0"), "42");
    // With the last argument false the stored value is read: 7, where the plain read above got the
    // owner's 42.
    EXPECT_EQ(m_Engine->GetVar(CDataEngine::DB_AUTH_USER, "unitLatency", ".0", false).Val().ToString(), "7");
    m_Engine->ForgetHandler(&owner);
    // The reopened engine has no group for this instance, so there is no owner to ask.
    Reopen();
    EXPECT_EQ(Get("unitLatency", ".0"), "7") << "kept; without an owner the stored value is read";
}

TEST_F(CsfEngineTest, ForgottenHandlersAreNotCalledFromWorkTakenBeforehand)
{
    // The engine is held inside the gate's call while another handler, already on the same list
    // as the gate, is forgotten; it must not be called once ForgetHandler has returned.
    CGate gate("gate");
    auto forgetWhileHeld = [&](const COp& op, CRecorder& forgotten)
    {
        gate.Close();
        ASSERT_TRUE(Txn({op}).Success());
        gate.WaitEntered();
        // Returns although the engine thread is still held in the gate: it waits for calls to the
        // handler being forgotten, not for the engine to go idle. Otherwise Open below would not
        // be reached.
        m_Engine->ForgetHandler(&forgotten);
        gate.Open();
        ASSERT_TRUE(Quiet());
        EXPECT_EQ(forgotten.Take(), Log{}) << op.Label();
        // The gate leaves its old role here, so in the next round it is entered through the new
        // registration alone.
        m_Engine->ForgetHandler(&gate);
    };
    // Transaction events.
    CRecorder later("later");
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".0", nullptr).Success());
    // Registered ahead of the other handler so that it is called first; the other one is then
    // still waiting its turn while the gate holds the engine.
    ASSERT_TRUE(m_Engine->RegCsfEventHandler(&gate).Success());
    ASSERT_TRUE(m_Engine->RegCsfEventHandler(&later).Success());
    forgetWhileHeld(COp("unitCount", ".0", CParam("1")), later);
    // The row handlers of a list, taken with the list's owners.
    CRecorder rowsLater("later");
    ASSERT_TRUE(m_Engine->CreateList("Cmd", ".0", nullptr).Success());
    ASSERT_TRUE(m_Engine->RegRowCreateHandler("Cmd", ".0", &gate).Success());
    ASSERT_TRUE(m_Engine->RegRowCreateHandler("Cmd", ".0", &rowsLater).Success());
    forgetWhileHeld(COp("cmdRowStatus", ".5", CParam("4")), rowsLater);

    // A handler may forget itself inside its own call: it does not wait for itself.
    class SelfForgetting : public CRecorder
    {
    public:
        explicit SelfForgetting(CServerDataEngine& engine) : CRecorder("self"), m_Engine(engine) {}
        void HandleCsfEvent(CsfEvent_e event) override
        {
            CRecorder::HandleCsfEvent(event);
            m_Engine.ForgetHandler(this);
        }
        CServerDataEngine& m_Engine;
    } self(*m_Engine);
    ASSERT_TRUE(m_Engine->RegCsfEventHandler(&self).Success());
    ASSERT_TRUE(Txn({COp("unitCount", ".0", CParam("2"))}).Success());
    // The second transaction would add another line if the handler were still registered; one line
    // is expected.
    ASSERT_TRUE(Txn({COp("unitCount", ".0", CParam("3"))}).Success());
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(self.Take(), (Log{"self event 7"}));
}

TEST_F(CsfEngineTest, ForgetHandlerWaitsForAVolatileReadUnderWay)
{
    CGate owner("owner");
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".0", &owner).Success());
    owner.Close();
    std::string read;
    // A volatile value is fetched on the reading thread, so the read needs a thread of its own:
    // the gate holds this one and leaves the test free.
    std::thread reader(
        [&]
        {
            CDataEngine::AttachThread();
            read = Get("unitVolatile", ".0");
            CDataEngine::DetachThread();
        });
    // Makes sure the read is inside the owner before the other thread tries to forget it.
    owner.WaitEntered();
    std::atomic<bool> returned{false};
    std::thread forgetter(
        [&]
        {
            CDataEngine::AttachThread();
            m_Engine->ForgetHandler(&owner);
            returned = true;
            CDataEngine::DetachThread();
        });
    // Gives the forgetter time to get into ForgetHandler before the flag is looked at.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned) << "the owner is still answering";
    // Must come before the joins: the reader is held in the gate, and the forgetter waits for the
    // reader's call to end.
    owner.Open();
    reader.join();
    forgetter.join();
    EXPECT_TRUE(returned);
    // The read that was under way still gets its answer; forgetting affects the reads after it.
    EXPECT_EQ(read, "42");
    EXPECT_EQ(Get("unitVolatile", ".0"), "") << "a forgotten owner is not asked again";
}
