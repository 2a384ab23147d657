#include <gtest/gtest.h>

#include "csf/CCsfFunctorCreator.h"
#include "csf/tests/CsfTestEnv.h"
#include "testing/LogCapture.h"

using namespace CSF;
using Log = std::vector<std::string>;

namespace
{
// Shaped like the system's message builders: a message per state, and the condition's name written to
// syscondName when the engine is the server's.
class SampleMsgBuilder : public CCsfFunctor
{
public:
    CRet Execute(const CParam& args, CDataEngine& engine) override
    {
        CRet ret;
        uint32_t newVal = args.Get("newVal").ToUInt32(0);
        std::string msg;
        if (newVal == 1)
        {
            msg = "Unit Connection OK";
        }
        else if (newVal == 2)
        {
            msg = "Unit Connection Error";
        }
        else
        {
            ret.Success(false);
            return ret;
        }
        CParam value(CParam::TYPE_OBJECT);
        value.Set("msg", CParam(msg));
        value.Set("transition", CParam(newVal + 1));
        ret.Val(value);
        if (auto* server = dynamic_cast<CServerDataEngine*>(&engine))
        {
            COid instance = COid::Format("v", args.Get("label").ToString());
            instance.Append(COid(args.Get("inst").ToString()));
            server->UpdateVar("syscondName", instance, msg, false, CParam(CParam::TYPE_STRING), true);
        }
        return ret;
    }
};

class UnitInstFunctor : public CCsfFunctor
{
public:
    CRet Execute(const CParam&, CDataEngine&) override
    {
        CRet ret;
        ret.Val(CParam("Unit"));
        return ret;
    }
};

CCsfFunctorCreator<SampleMsgBuilder> s_Builder("quorvale.logmsg.unitConnectionErrCond");
CCsfFunctorCreator<UnitInstFunctor> s_Namer("quorvale.unit");

// Watches alarmState and reads the message at the same instance when it changes.
class AlarmWatcher : public CRecorder
{
public:
    explicit AlarmWatcher(CServerDataEngine& engine) : CRecorder("watch"), m_Engine(engine) {}
    void HandleEvent(const std::string& label, const COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CParam& param) override
    {
        CRecorder::HandleEvent(label, instance, oldVal, newVal, param);
        if (label == "alarmState")
        {
            Add("msg " +
                m_Engine.GetVar(CDataEngine::DB_AUTH_USER, "syscondName", instance).Val().ToString());
        }
    }
    CServerDataEngine& m_Engine;
};
}  // namespace

TEST_F(CsfEngineTest, ConditionWritesRaiseAndClearAlarms)
{
    m_Engine->CreateGroup("Unit", ".1", nullptr);
    AlarmWatcher watcher(*m_Engine);
    m_Engine->SubscribeVar("alarmState", &watcher, ".%");
    COid alarm = COid::Format("v", "unitConnectionErrCond");
    alarm.Append(COid(".1"));
    const std::string at = alarm.ToString();

    struct Step
    {
        const char* value;
        Log events;  // what the watcher sees
        const char* state;
        const char* message;
    };
    const Step steps[] = {
        {"2",
         {"watch change alarmState" + at + " ->3", "msg Unit Connection Error"},
         "3",
         "Unit Connection Error"},
        {"2", {}, "3", "Unit Connection Error"},  // unchanged: no new alarm
        {"1",
         {"watch change alarmState" + at + " 3->1", "msg Unit Connection OK"},
         "1",
         "Unit Connection OK"},
        {"0", {}, "1", "Unit Connection OK"},  // neither clear nor present: ignored
        {"2",
         {"watch change alarmState" + at + " 1->3", "msg Unit Connection Error"},
         "3",
         "Unit Connection Error"},
    };
    for (const Step& step : steps)
    {
        ASSERT_TRUE(m_Engine->UpdateVar("unitConnectionErrCond", ".1", step.value).Success());
        m_Engine->WaitIdle();
        m_Engine->WaitIdle();  // the alarm's own writes are queued behind the condition's event
        EXPECT_EQ(watcher.Take(), step.events) << step.value;
        EXPECT_EQ(Get("alarmState", at), step.state) << step.value;
        EXPECT_EQ(Get("syscondName", at), step.message) << step.value;
    }
    // The alarm log line names the component as its instance-name functor gives it.
    LogCapture log("qvl.csf.serverdataengine");
    m_Engine->UpdateVar("unitConnectionErrCond", ".1", "1");
    m_Engine->UpdateVar("unitConnectionErrCond", ".1", "2");
    m_Engine->WaitIdle();
    EXPECT_TRUE(log.Contains("Unit .1 raised by unitConnectionErrCond: Unit Connection Error"));

    // The unit status asks this way whether any alarm is raised.
    CRet raised = m_Engine->FindVarsByValue(CDataEngine::DB_AUTH_USER, {"alarmState.%"}, "3");
    EXPECT_EQ(raised.Val().Get("alarmState").Keys(), (std::vector<std::string>{at}));
    m_Engine->UpdateVar("unitConnectionErrCond", ".1", "1");
    m_Engine->WaitIdle();
    m_Engine->WaitIdle();
    EXPECT_TRUE(m_Engine->FindVarsByValue(CDataEngine::DB_AUTH_USER, {"alarmState.%"}, "3").Val().IsNull());
}

TEST_F(CsfEngineTest, ConditionsWithoutBuilderStillSetTheAlarmStateAndKeepInstancesApart)
{
    m_Engine->CreateGroup("Unit", ".1", nullptr);
    m_Engine->UpdateVar("unitOtherCond", ".1", "2");
    m_Engine->UpdateVar("unitConnectionErrCond", ".1", "1");
    m_Engine->WaitIdle();
    m_Engine->WaitIdle();
    COid other = COid::Format("v", "unitOtherCond");
    other.Append(COid(".1"));
    COid connection = COid::Format("v", "unitConnectionErrCond");
    connection.Append(COid(".1"));
    EXPECT_EQ(Get("alarmState", other.ToString()), "3");
    EXPECT_EQ(Get("syscondName", other.ToString()), "");
    EXPECT_EQ(Get("alarmState", connection.ToString()), "1")
        << "two conditions of one instance are two alarms";
}
