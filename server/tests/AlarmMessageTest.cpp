/*
 * Checks how a condition variable becomes an alarm. A message builder, found by name in the
 * functor factory, turns the condition's value into a text and a transition; the alarm policy then
 * writes alarmState and syscondName at an instance formed from the condition's label and instance.
 * Some tests call the builders directly and expect no write, others write conditions through an
 * engine that has the policy installed. The alarm follows a condition write as queued events, so a
 * test waits for quiet before it reads. The last test runs the chain in a whole server, up to
 * unitStatus.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <log4cpp/Category.hh>
#include <log4cpp/StringQueueAppender.hh>

#include "csf/CCsfFunctorCreator.h"
#include "csf/CCsfFunctorFactory.h"
#include "csf/COid.h"
#include "csf/CServerDataEngine.h"
#include "csf/IManagedEventSink.h"
#include "csfserver/CCsfServer.h"
#include "csfserver/CServerOpts.h"
#include "server/AlarmPolicy.h"
#include "server/IpmxInputContinuityErrorCondMsgBuilder.h"
#include "server/QuorvaleServer.h"
#include "server/VideoEncodeNotEncodingMsgBuilder.h"
#include "testing/TempFolder.h"
#include "testing/TestBoardRoot.h"
#include "testing/TestPaths.h"
#include "testing/system/SimBoardRoot.h"

namespace
{

// An engine over the alarm and system-condition lists and a few components that raise alarms.
class AlarmEngine
{
public:
    AlarmEngine()
    {
        // The two schemas are copied into a temporary folder so that the engine opens these alone
        // and not the whole schema directory.
        std::filesystem::copy_file(std::filesystem::path(QVL_SCHEMA_DIR) / "alarm.schema",
                                   m_Dir / "alarm.schema");
        std::filesystem::copy_file(std::filesystem::path(QVL_SERVER_TEST_DIR) / "alarmtest.schema",
                                   m_Dir / "alarmtest.schema");
        // Attaching comes before the engine is opened and is paired with the detach in the
        // destructor, so both should run on the same thread.
        CSF::CDataEngine::AttachThread();
        std::string error;
        // A constructor cannot use the ASSERT macros, which return from the function. A failed
        // open is therefore reported here, but construction goes on.
        EXPECT_TRUE(m_Engine->Open({{m_Dir.string()}, ""}, error)) << error;
        // The engine takes ownership of the policy. It is this policy that turns condition writes
        // into alarm writes.
        m_Engine->SetAlarmPolicy(std::make_unique<AlarmPolicy>());
    }
    ~AlarmEngine()
    {
        // Released by hand because members are destroyed after the destructor body, which would
        // put the engine's end behind the detach.
        m_Engine.reset();
        CSF::CDataEngine::DetachThread();
    }
    AlarmEngine(const AlarmEngine&) = delete;
    AlarmEngine& operator=(const AlarmEngine&) = delete;

    // Waits (bounded) until the alarm policy's writes and their events have all been delivered.
    [[nodiscard]] bool Quiet() { return m_Engine->WaitQuiet(std::chrono::seconds(30)); }
    // With these two operators a test's *m_Engine and m_Engine-> reach the real engine, while
    // m_Engine.Get and m_Engine.Quiet are the helpers of this class.
    CSF::CServerDataEngine& operator*() { return *m_Engine; }
    CSF::CServerDataEngine* operator->() { return m_Engine.get(); }
    // The status of the read is dropped, so a variable that was not written comes back as an empty
    // string. The tests use that to show that no message was stored.
    std::string Get(const std::string& name, const std::string& instance)
    {
        return m_Engine->GetVar(CSF::CDataEngine::DB_AUTH_USER, name, CSF::COid(instance)).Val().ToString();
    }

private:
    // The order of the members matters: m_Dir is initialised from the folder, and the folder,
    // declared first, is destroyed last, after the engine that works in it.
    TempFolder m_Folder{"qvl-alarm"};
    const std::filesystem::path m_Dir = m_Folder.Path();
    std::unique_ptr<CSF::CServerDataEngine> m_Engine = std::make_unique<CSF::CServerDataEngine>();
};

// Builds the argument object a message builder receives. A null newVal leaves the key out
// altogether, which differs from passing an empty string.
CSF::CParam Args(const char* label, const char* inst, const char* newVal)
{
    CSF::CParam args(CSF::CParam::TYPE_OBJECT);
    if (newVal != nullptr)
    {
        args.Set("newVal", CSF::CParam(std::string(newVal)));
    }
    args.Set("label", CSF::CParam(label));
    args.Set("inst", CSF::CParam(inst));
    return args;
}

// Label and instance both go into the alarm's instance, so two conditions on one component
// instance do not overwrite each other.
std::string AlarmInstance(const std::string& label, const std::string& inst)
{
    return AlarmPolicy::AlarmInstance(label, CSF::COid(inst)).ToString();
}

// GoogleTest creates the fixture anew for each test, so no alarm or row is carried from one test
// to another.
class AlarmMessageTest : public ::testing::Test
{
protected:
    AlarmEngine m_Engine;
};

TEST_F(AlarmMessageTest, BuildersGiveTheMessageOfEachState)
{
    // Value 1 gives transition 2 and value 2 gives transition 3. For ipmxinput the instance
    // chooses the wording: the first number the codec, the third the kind of stream. So .2.1.3.1
    // reads VCU and Data, while .3.2.4.1 and an empty instance, which match no other entry, fall
    // back to JPEG XS Video.
    const struct
    {
        const char* label;
        const char* inst;
        const char* newVal;
        const char* msg;
        int transition;
    } cases[] = {
        {"hdmiinputConnectionErrCond", ".1", "1", "HDMI Input Connection OK", 2},
        {"hdmiinputConnectionErrCond", ".1", "2", "HDMI Input Connection Error", 3},
        {"hdmioutputConnectionErrCond", ".1", "1", "HDMI Output Connection OK", 2},
        {"hdmioutputConnectionErrCond", ".1", "2", "HDMI Output Connection Error", 3},
        {"ipmxoutputResourceContentionCond", ".2.1.1.1", "1", "H.26x stream is running normally", 2},
        {"ipmxoutputResourceContentionCond", ".2.1.1.1", "2",
         "H.26x may stutter due to share NIC with JPEG XS, please assign dedicated NIC", 3},
        {"videodecodeNotDecodingCond", ".1", "1", "Video Decoding", 2},
        {"videodecodeNotDecodingCond", ".1", "2", "Video Not Decoding", 3},
        {"ipmxinputContinuityErrorCond", ".1.1.1.1", "2", "JPEG XS Video Input RTP Continuity Bad", 3},
        {"ipmxinputContinuityErrorCond", ".1.1.2.1", "1", "JPEG XS Audio Input RTP Continuity Good", 2},
        {"ipmxinputContinuityErrorCond", ".2.1.1.1", "2", "VCU Video Input RTP Continuity Bad", 3},
        {"ipmxinputContinuityErrorCond", ".2.1.3.1", "1", "VCU Data Input RTP Continuity Good", 2},
        {"ipmxinputContinuityErrorCond", ".3.2.4.1", "2", "JPEG XS Video Input RTP Continuity Bad", 3},
        {"ipmxinputContinuityErrorCond", "", "2", "JPEG XS Video Input RTP Continuity Bad", 3},
        {"videoencodeNotEncodingCond", ".1", "2", "JPEG XS Video Not Encoding", 3},
        {"videoencodeNotEncodingCond", ".2", "1", "H.26x Video Encoding", 2},
        {"videoencodeNotEncodingCond", ".2.0", "2", "JPEG XS Video Not Encoding", 3},  // exactly ".2"
    };
    for (const auto& c : cases)
    {
        const std::string name = std::string(c.label) + c.inst + "=" + c.newVal;
        // The factory finds a builder by a fixed prefix and the condition's label. A null result
        // means that no builder is registered under that name, and it would be dereferenced below.
        std::unique_ptr<CSF::CCsfFunctor> builder =
            CSF::CCsfFunctorFactory::Create(std::string("quorvale.logmsg.") + c.label);
        ASSERT_NE(builder, nullptr) << name;
        // Uses the functor's call operator, while the other tests call Execute, so both ways in
        // are covered.
        const CSF::CRet ret = (*builder)(Args(c.label, c.inst, c.newVal), *m_Engine);
        ASSERT_TRUE(ret.Success()) << name;
        EXPECT_EQ(ret.Val().Get("msg").ToString(), c.msg) << name;
        EXPECT_EQ(ret.Val().Get("transition").ToInt32(), c.transition) << name;
        // Builders only build: the alarm policy is the one writer of syscondName.
        EXPECT_EQ(m_Engine.Get("syscondName", AlarmInstance(c.label, c.inst)), "") << name;
    }
}

TEST_F(AlarmMessageTest, OtherValuesGiveNoMessageAndWriteNothing)
{
    const char* const labels[] = {
        "hdmiinputConnectionErrCond",       "hdmioutputConnectionErrCond", "ipmxinputContinuityErrorCond",
        "ipmxoutputResourceContentionCond", "videodecodeNotDecodingCond",  "videoencodeNotEncodingCond",
    };
    // 0 and 3 lie just outside the two accepted values, abc is no number, and the null pointer
    // makes Args leave newVal out.
    const char* const values[] = {"0", "3", "-1", "abc", nullptr};
    for (const char* label : labels)
    {
        for (const char* value : values)
        {
            const std::string name = std::string(label) + "=" + (value ? value : "(missing)");
            std::unique_ptr<CSF::CCsfFunctor> builder =
                CSF::CCsfFunctorFactory::Create(std::string("quorvale.logmsg.") + label);
            ASSERT_NE(builder, nullptr) << name;
            const CSF::CRet ret = builder->Execute(Args(label, ".2", value), *m_Engine);
            // For such a value the builder reports failure and does not return an empty message,
            // so a caller can tell that there is nothing to announce.
            EXPECT_FALSE(ret.Success()) << name;
            EXPECT_FALSE(ret.Val().Has("msg")) << name;
            EXPECT_EQ(m_Engine.Get("syscondName", AlarmInstance(label, ".2")), "") << name;
        }
    }
}

TEST_F(AlarmMessageTest, RichBuildersGiveTheirMessageWithAnyEngine)
{
    // Since this engine fails every call, a correct message proves that the builder works from its
    // arguments alone.
    CSF::CDataEngine plain;  // answers every call with a failure
    IpmxInputContinuityErrorCondMsgBuilder ipmx;
    // The 2 in first place selects VCU and the 2 in third place selects Audio.
    CSF::CRet ret = ipmx.Execute(Args("ipmxinputContinuityErrorCond", ".2.1.2.1", "2"), plain);
    ASSERT_TRUE(ret.Success());
    EXPECT_EQ(ret.Val().Get("msg").ToString(), "VCU Audio Input RTP Continuity Bad");
    VideoEncodeNotEncodingMsgBuilder encode;
    ret = encode.Execute(Args("videoencodeNotEncodingCond", ".2", "2"), plain);
    ASSERT_TRUE(ret.Success());
    EXPECT_EQ(ret.Val().Get("msg").ToString(), "H.26x Video Not Encoding");
}

TEST_F(AlarmMessageTest, InstanceNamesOfTheComponents)
{
    const struct
    {
        const char* name;
        const char* display;
    } cases[] = {
        {"quorvale.hdmiinput", "Hdmi Input"},     {"quorvale.hdmioutput", "Hdmi Output"},
        {"quorvale.videodecode", "Video Decode"}, {"quorvale.videoencode", "Video Encode"},
        {"quorvale.ipmxinput", "Ipmx Input"},     {"quorvale.ipmxoutput", "Ipmx Output"},
    };
    for (const auto& c : cases)
    {
        std::unique_ptr<CSF::CCsfFunctor> functor = CSF::CCsfFunctorFactory::Create(c.name);
        ASSERT_NE(functor, nullptr) << c.name;
        // These functors need no arguments. The alarm log line takes its component name from one
        // of them, as ConditionWritesRaiseAndClearAlarms checks.
        const CSF::CRet ret = functor->Execute(CSF::CParam(), *m_Engine);
        EXPECT_TRUE(ret.Success()) << c.name;
        EXPECT_EQ(ret.Val().ToString(), c.display) << c.name;
    }
}

// Ignores its arguments and returns a fixed word, so a lookup that reached it by mistake would be
// noticed at once.
class Impostor : public CSF::CCsfFunctor
{
public:
    CSF::CRet Execute(const CSF::CParam&, CSF::CDataEngine&) override
    {
        CSF::CRet ret;
        ret.Val(CSF::CParam("impostor"));
        return ret;
    }
};

TEST_F(AlarmMessageTest, TheFirstRegistrationOfANameWins)
{
    {
        // The inner block limits the creator's lifetime. The name is looked up once while the
        // creator exists and once after its destruction, which must not remove the first
        // registration.
        CSF::CCsfFunctorCreator<Impostor> second("quorvale.hdmioutput");
        EXPECT_EQ(
            CSF::CCsfFunctorFactory::Create("quorvale.hdmioutput")->Execute(CSF::CParam(), *m_Engine).Val(),
            CSF::CParam("Hdmi Output"));
    }
    // Leaving, the second creator takes nothing with it.
    std::unique_ptr<CSF::CCsfFunctor> functor = CSF::CCsfFunctorFactory::Create("quorvale.hdmioutput");
    ASSERT_NE(functor, nullptr);
    EXPECT_EQ(functor->Execute(CSF::CParam(), *m_Engine).Val(), CSF::CParam("Hdmi Output"));
}

TEST_F(AlarmMessageTest, ConditionWritesRaiseAndClearAlarmsWithTheBuiltMessages)
{
    // Sets up the instances whose conditions are written below. IpmxInput and VideoEncode are
    // lists and need a row, whereas HdmiOutput is a group created directly at .1.
    ASSERT_TRUE(m_Engine->CreateList("IpmxInput", ".0", nullptr).Success());
    ASSERT_TRUE(m_Engine->InsertRow("IpmxInput", ".0", ".2.1.3.1").Success());
    ASSERT_TRUE(m_Engine->CreateGroup("HdmiOutput", ".1", nullptr).Success());
    ASSERT_TRUE(m_Engine->CreateList("VideoEncode", ".0", nullptr).Success());
    ASSERT_TRUE(m_Engine->InsertRow("VideoEncode", ".0", ".2").Success());
    // Here state is the stored alarmState and not the builder's transition: a raised alarm reads 3
    // in both, but a cleared one has transition 2 and state 1.
    const struct
    {
        const char* label;
        const char* inst;
        const char* value;
        const char* state;
        const char* msg;
    } steps[] = {
        {"ipmxinputContinuityErrorCond", ".2.1.3.1", "2", "3", "VCU Data Input RTP Continuity Bad"},
        {"ipmxinputContinuityErrorCond", ".2.1.3.1", "1", "1", "VCU Data Input RTP Continuity Good"},
        {"videoencodeNotEncodingCond", ".2", "2", "3", "H.26x Video Not Encoding"},
        {"videoencodeNotEncodingCond", ".2", "1", "1", "H.26x Video Encoding"},
        {"hdmioutputConnectionErrCond", ".1", "2", "3", "HDMI Output Connection Error"},
        {"hdmioutputConnectionErrCond", ".1", "1", "1", "HDMI Output Connection OK"},
    };
    for (const auto& s : steps)
    {
        const std::string name = std::string(s.label) + s.inst + "=" + s.value;
        // Success here speaks for the condition's own write. The alarm is written later, so its
        // result can be read after Quiet and not before.
        ASSERT_TRUE(m_Engine->UpdateVar(s.label, s.inst, s.value).Success()) << name;
        ASSERT_TRUE(m_Engine.Quiet()) << name;  // the alarm's own writes queue behind the condition's event
        const std::string at = AlarmInstance(s.label, s.inst);
        EXPECT_EQ(m_Engine.Get("alarmState", at), s.state) << name;
        EXPECT_EQ(m_Engine.Get("syscondName", at), s.msg) << name;
    }
}

// Watches alarmState and reads the message at the same instance when it changes.
class AlarmWatcher : public CSF::IManagedEventSink
{
public:
    // Keeps a reference to the engine without owning it, so the engine must outlive the watcher.
    explicit AlarmWatcher(CSF::CServerDataEngine& engine) : m_Engine(engine) {}
    // Reading the message inside the event shows that syscondName already holds the new text when
    // the change of alarmState is delivered. The engine is asked before the lock is taken, so
    // m_Mutex is not held during a call into it. Both entries are then added under one lock, so
    // Take cannot split the pair.
    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& /*param*/) override
    {
        const std::string message =
            m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, "syscondName", instance).Val().ToString();
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Events.push_back("change " + label + instance.ToString() + " " + oldVal + "->" + newVal);
        m_Events.push_back("msg " + message);
    }
    // Hands over the events and leaves the list empty in one step, so a caller sees just what
    // arrived since its last call.
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return std::exchange(m_Events, {});
    }

private:
    CSF::CServerDataEngine& m_Engine;
    std::mutex m_Mutex;
    std::vector<std::string> m_Events;  // guarded by m_Mutex
};

TEST(AlarmPolicyTest, ConditionsAreTheVariablesWhoseNameEndsInCond)
{
    // The name check needs no engine, so a bare policy is enough.
    const AlarmPolicy policy;
    // The match is on the ending and is case-sensitive: unitCondition merely contains the word and
    // unitcond has a small c. The bare word Cond counts, and an empty name, shorter than the
    // suffix, must be handled too.
    const struct
    {
        const char* name;
        bool condition;
    } cases[] = {
        {"hdmioutputConnectionErrCond", true},
        {"unitOtherCond", true},
        {"Cond", true},
        {"alarmState", false},
        {"syscondName", false},
        {"unitCondition", false},
        {"unitcond", false},
        {"", false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(policy.IsCondition(c.name), c.condition) << c.name;
    }
}

TEST_F(AlarmMessageTest, ConditionWritesRaiseAndClearAlarms)
{
    ASSERT_TRUE(m_Engine->CreateGroup("HdmiOutput", ".1", nullptr).Success());
    AlarmWatcher watcher(*m_Engine);
    // Subscribed before the first write, so that the first change, from an empty value to 3, is
    // seen as well.
    ASSERT_TRUE(m_Engine->SubscribeVar("alarmState", &watcher, ".%").Success());
    const std::string at = AlarmInstance("hdmioutputConnectionErrCond", ".1");

    struct Step
    {
        const char* value;
        std::vector<std::string> events;  // what the watcher sees
        const char* state;
        const char* message;
    };
    // The steps build on each other, starting from an alarm that does not exist yet. Writing 2 a
    // second time and writing 0 give no event and leave state and message as they were. The last
    // step leaves the alarm raised, which the log check below builds on.
    const Step steps[] = {
        {"2",
         {"change alarmState" + at + " ->3", "msg HDMI Output Connection Error"},
         "3",
         "HDMI Output Connection Error"},
        {"2", {}, "3", "HDMI Output Connection Error"},  // unchanged: no new alarm
        {"1",
         {"change alarmState" + at + " 3->1", "msg HDMI Output Connection OK"},
         "1",
         "HDMI Output Connection OK"},
        {"0", {}, "1", "HDMI Output Connection OK"},  // neither clear nor present: ignored
        {"2",
         {"change alarmState" + at + " 1->3", "msg HDMI Output Connection Error"},
         "3",
         "HDMI Output Connection Error"},
    };
    for (const Step& step : steps)
    {
        ASSERT_TRUE(m_Engine->UpdateVar("hdmioutputConnectionErrCond", ".1", step.value).Success());
        ASSERT_TRUE(m_Engine.Quiet());  // the alarm's own writes are delivered behind the condition's event
        // Taken after Quiet, when the events of this step have arrived, so none of them can slip
        // into the next step's list.
        EXPECT_EQ(watcher.Take(), step.events) << step.value;
        EXPECT_EQ(m_Engine.Get("alarmState", at), step.state) << step.value;
        EXPECT_EQ(m_Engine.Get("syscondName", at), step.message) << step.value;
    }
    // The alarm log line names the component as its instance-name functor gives it.
    auto* appender = new log4cpp::StringQueueAppender("alarms");
    log4cpp::Category& category = log4cpp::Category::getInstance("qvl.server.AlarmPolicy");
    category.addAppender(appender);  // the category owns it
    // The alarm is still raised from the last step, and repeating 2 would change nothing. It is
    // cleared first so that the next write raises it anew and produces the log line.
    ASSERT_TRUE(m_Engine->UpdateVar("hdmioutputConnectionErrCond", ".1", "1").Success());
    ASSERT_TRUE(m_Engine->UpdateVar("hdmioutputConnectionErrCond", ".1", "2").Success());
    // Both alarms' writes must be finished before the queue is searched, or the wanted line might
    // still be missing.
    EXPECT_TRUE(m_Engine.Quiet());
    bool named = false;
    // Empties the queue message by message. Once the line is found named stays true, and the
    // remaining messages are still popped.
    for (; !appender->getQueue().empty(); appender->popMessage())
    {
        named = named || appender->getQueue().front().find(
                             "Hdmi Output .1 raised by hdmioutputConnectionErrCond: HDMI Output Connection "
                             "Error") != std::string::npos;
    }
    // Removing an appender the category owns also deletes it, so the pointer must not be used from
    // here on; the result was kept in named for that reason.
    category.removeAppender(appender);
    EXPECT_TRUE(named);

    // The unit status asks this way whether any alarm is raised.
    CSF::CRet raised = m_Engine->FindVarsByValue(CSF::CDataEngine::DB_AUTH_USER, {"alarmState.%"}, "3");
    // The search returns the matching instances as keys under the variable's name, so exactly this
    // one alarm is raised.
    EXPECT_EQ(raised.Val().Get("alarmState").Keys(), (std::vector<std::string>{at}));
    ASSERT_TRUE(m_Engine->UpdateVar("hdmioutputConnectionErrCond", ".1", "1").Success());
    EXPECT_TRUE(m_Engine.Quiet());
    // Without a match the value is null, not an object without entries. A caller can test for that
    // to learn that no alarm is raised.
    EXPECT_TRUE(
        m_Engine->FindVarsByValue(CSF::CDataEngine::DB_AUTH_USER, {"alarmState.%"}, "3").Val().IsNull());
    // The watcher is a local and is destroyed before the fixture's engine, which would otherwise
    // keep a pointer to it.
    ASSERT_TRUE(m_Engine->UnsubscribeVar("alarmState", &watcher, ".%").Success());
}

TEST_F(AlarmMessageTest, ConditionsWithoutBuilderStillSetTheAlarmStateAndKeepInstancesApart)
{
    ASSERT_TRUE(m_Engine->CreateGroup("HdmiOutput", ".1", nullptr).Success());
    // No message builder exists for this condition, so the policy has a state to write but no
    // text.
    ASSERT_TRUE(m_Engine->UpdateVar("hdmioutputUnbuiltCond", ".1", "2").Success());
    // Clears a condition that was not raised before. The alarm still gets its state, 1, and must
    // not pick up the 3 of its neighbour on the same instance.
    ASSERT_TRUE(m_Engine->UpdateVar("hdmioutputConnectionErrCond", ".1", "1").Success());
    ASSERT_TRUE(m_Engine.Quiet());
    const std::string unbuilt = AlarmInstance("hdmioutputUnbuiltCond", ".1");
    const std::string connection = AlarmInstance("hdmioutputConnectionErrCond", ".1");
    EXPECT_EQ(m_Engine.Get("alarmState", unbuilt), "3");
    // A missing builder costs the message alone: the alarm is raised, and syscondName stays empty.
    EXPECT_EQ(m_Engine.Get("syscondName", unbuilt), "");
    EXPECT_EQ(m_Engine.Get("alarmState", connection), "1") << "two conditions of one instance are two alarms";
}

// The whole chain in the running server: an owner's condition write raises the alarm with the
// built message, and the unit status follows the alarm.
TEST(AlarmMessageServerTest, ConditionRaisesAndClearsTheAlarmAndTheUnitStatus)
{
    // Declared before the server, which uses its root folder, and therefore destroyed after it.
    SimBoardRoot board;
    CSF::CServerOpts options = CSF::CServerOpts::FromArgs(
        {"--root", board.Root(), "--schema-dir", QVL_SCHEMA_DIR, "--database", "/var/config/save/test.db"});
    QuorvaleServer server(options);
    ASSERT_TRUE(server.IsRunning());
    // No policy is installed by the test here. That alarms appear at all shows that the server
    // equips its own engine with one.
    CSF::CServerDataEngine& engine = CSF::CCsfServer::Current()->GetDataEngine();
    // Does the same as AlarmEngine::Get, for an engine that belongs to the server.
    auto get = [&engine](const std::string& name, const std::string& instance)
    { return engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, CSF::COid(instance)).Val().ToString(); };
    // Adds the row whose condition the steps write. Its instance selects the VCU Data wording.
    ASSERT_TRUE(engine.InsertRow("IpmxInput", ".0", ".2.1.3.1").Success());

    const std::string at = AlarmInstance("ipmxinputContinuityErrorCond", ".2.1.3.1");
    // The unit status is 2 while the alarm is raised and returns to 1 once it is cleared, so the
    // second step also depends on no other alarm being raised in the server.
    const struct
    {
        const char* value;
        const char* state;
        const char* msg;
        const char* unitStatus;
    } steps[] = {
        {"2", "3", "VCU Data Input RTP Continuity Bad", "2"},
        {"1", "1", "VCU Data Input RTP Continuity Good", "1"},
    };
    for (const auto& s : steps)
    {
        EXPECT_TRUE(engine.UpdateVar("ipmxinputContinuityErrorCond", ".2.1.3.1", s.value).Success());
        // Condition event, then the alarm's writes, then the server's reaction to alarmState.
        ASSERT_TRUE(engine.WaitQuiet(std::chrono::seconds(30))) << s.value;
        EXPECT_EQ(get("alarmState", at), s.state) << s.value;
        EXPECT_EQ(get("syscondName", at), s.msg) << s.value;
        // The status is read at .0, the instance of the unit as a whole, and not at the alarm's
        // own instance.
        EXPECT_EQ(get("unitStatus", ".0"), s.unitStatus) << s.value;
    }
}

}  // namespace
