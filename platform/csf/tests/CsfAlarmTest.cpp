/*
 * Checks how an engine turns changed condition variables into alarms through a policy object that
 * it is given and then owns. A client of the engine writes a condition; after the subscribers have
 * heard the change, the engine thread hands it to the policy, which writes a message and an alarm
 * state back into the same engine. Those writes are queued behind the event being delivered, so
 * the tests wait for a quiet engine before they read anything. Recorders turn each call into a
 * line of text, and the tests compare whole logs, which checks order as well as content.
 */
#include "csf/IAlarmPolicy.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include "csf/tests/CsfTestEnv.h"

using namespace CSF;
using Log = std::vector<std::string>;

namespace
{
// Shaped like a system's policy: the conditions are named in a table with their two messages; a
// change to 1 (clear) or 2 (present) writes the message, then the alarm state, at the condition's
// alarm instance. Every call is recorded, with whether it came on the engine thread.
class TestPolicy : public IAlarmPolicy
{
public:
    explicit TestPolicy(std::shared_ptr<CRecorder> log) : m_Log(std::move(log)) {}

    bool IsCondition(const std::string& name) const override { return kMessages.count(name) != 0; }

    void ConditionChanged(CServerDataEngine& engine, const std::string& name, const COid& instance,
                          const std::string& oldVal, const std::string& newVal) override
    {
        // Recorded before the value is looked at, so that ignored values such as "7" show in the
        // log too. The suffix appears only on a wrong thread, which makes the exact log
        // comparisons fail there.
        m_Log->Add("policy " + name + instance.ToString() + " " + oldVal + "->" + newVal +
                   (engine.IsEngineThread() ? "" : " off the engine thread"));
        if (newVal != "1" && newVal != "2")
        {
            return;
        }
        // The alarm lives at an instance of its own, not at the condition's, so two conditions of
        // the same unit do not overwrite each other's state.
        const COid alarm = AlarmInstance(name, instance);
        // at() throws for a name outside the table, so this relies on the engine asking
        // IsCondition first.
        const auto& [clear, present] = kMessages.at(name);
        // The message is stored before the state. A reader woken by the new state, as AlarmWatcher
        // is, then finds the message that belongs to it.
        EXPECT_TRUE(engine.UpdateVar("syscondName", alarm, newVal == "2" ? present : clear).Success());
        EXPECT_TRUE(engine.UpdateVar("alarmState", alarm, newVal == "2" ? "3" : "1").Success());
    }

    static COid AlarmInstance(const std::string& name, const COid& instance)
    {
        // The name comes first and the condition's instance is appended, so one name at .1 and at
        // .2 gives two different alarms.
        COid alarm = COid::Format("v", name);
        alarm.Append(instance);
        return alarm;
    }

private:
    inline static const std::map<std::string, std::pair<std::string, std::string>> kMessages = {
        {"unitConnectionErrCond", {"Unit Connection OK", "Unit Connection Error"}},
        {"unitOtherCond", {"Other OK", "Other Error"}},
    };
    std::shared_ptr<CRecorder> m_Log;
};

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
            // Read at delivery time, at the instance of the event, so the log line shows what a
            // subscriber could see at that moment.
            Add("msg " +
                m_Engine.GetVar(CDataEngine::DB_AUTH_USER, "syscondName", instance).Val().ToString());
        }
    }
    CServerDataEngine& m_Engine;
};

class ThrowingPolicy : public IAlarmPolicy
{
public:
    bool IsCondition(const std::string& name) const override
    {
        // Makes both entry points fail: this name throws while the engine asks, and any other name
        // is accepted and throws in ConditionChanged.
        if (name == "unitOtherCond")
        {
            throw std::runtime_error("no answer");
        }
        return true;
    }
    void ConditionChanged(CServerDataEngine&, const std::string&, const COid&, const std::string&,
                          const std::string&) override
    {
        throw std::runtime_error("broken policy");
    }
};
}  // namespace

TEST_F(CsfEngineTest, ConditionWritesRaiseAndClearAlarms)
{
    m_Engine->SetAlarmPolicy(std::make_unique<TestPolicy>(std::make_shared<CRecorder>("policy")));
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".1", nullptr).Success());
    AlarmWatcher watcher(*m_Engine);
    ASSERT_TRUE(m_Engine->SubscribeVar("alarmState", &watcher, ".%").Success());
    // Built with the policy's own function, so the test follows if the layout of alarm instances
    // changes.
    const std::string at = TestPolicy::AlarmInstance("unitConnectionErrCond", ".1").ToString();

    struct Step
    {
        const char* value;
        Log events;  // what the watcher sees
        const char* state;
        const char* message;
    };
    // The steps share one engine, and each starts from the state the last one left: "2" gives 3,
    // the repeated "2" keeps it, "1" gives 1, "0" keeps that, and the final "2" is reported as
    // 1->3.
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
        ASSERT_TRUE(Quiet());  // the alarm's own writes are delivered behind the condition's event
        EXPECT_EQ(watcher.Take(), step.events) << step.value;
        EXPECT_EQ(Get("alarmState", at), step.state) << step.value;
        EXPECT_EQ(Get("syscondName", at), step.message) << step.value;
    }
    // The engine was given the address of a local, which ends before the fixture's engine does.
    ASSERT_TRUE(m_Engine->UnsubscribeVar("alarmState", &watcher, ".%").Success());
}

TEST_F(CsfEngineTest, ThePolicyHearsChangedConditionsOnTheEngineThreadAfterTheirSubscribers)
{
    // The policy and the subscription write into the same recorder. That puts their lines in one
    // sequence, which is what shows the subscriber being served before the policy.
    auto log = std::make_shared<CRecorder>("log");
    m_Engine->SetAlarmPolicy(std::make_unique<TestPolicy>(log));
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".1", nullptr).Success());
    ASSERT_TRUE(m_Engine->SubscribeVar("unit%", log.get(), ".%").Success());

    ASSERT_TRUE(m_Engine->UpdateVar("unitConnectionErrCond", ".1", "2").Success());
    // Unchanged: the policy hears nothing.
    ASSERT_TRUE(m_Engine->UpdateVar("unitConnectionErrCond", ".1", "2").Success());
    ASSERT_TRUE(m_Engine->UpdateVar("unitTemp", ".1", "40").Success());  // not a condition
    // A value the policy ignores, still heard.
    ASSERT_TRUE(m_Engine->UpdateVar("unitOtherCond", ".1", "7").Success());
    ASSERT_TRUE(m_Engine->UpdateVar("unitConnectionErrCond", ".1", "1").Success());
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(
        log->Take(),
        (Log{"log change unitConnectionErrCond.1 ->2", "policy unitConnectionErrCond.1 ->2",
             "log change unitTemp.1 ->40", "log change unitOtherCond.1 ->7", "policy unitOtherCond.1 ->7",
             "log change unitConnectionErrCond.1 2->1", "policy unitConnectionErrCond.1 2->1"}));
    ASSERT_TRUE(m_Engine->UnsubscribeVar("unit%", log.get(), ".%").Success());
}

TEST_F(CsfEngineTest, WithoutAPolicyNoVariableIsACondition)
{
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".1", nullptr).Success());
    const std::string at = TestPolicy::AlarmInstance("unitConnectionErrCond", ".1").ToString();
    auto alarmAfter = [&](const char* value)
    {
        // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and cannot
        // be used in a lambda that returns one.
        EXPECT_TRUE(m_Engine->UpdateVar("unitConnectionErrCond", ".1", value).Success());
        EXPECT_TRUE(Quiet());
        return Get("alarmState", at);
    };
    EXPECT_EQ(alarmAfter("2"), "") << "no policy yet";
    m_Engine->SetAlarmPolicy(std::make_unique<TestPolicy>(std::make_shared<CRecorder>("policy")));
    // The condition already held "2" when the policy arrived, so "1" is a change and the first one
    // the policy hears.
    EXPECT_EQ(alarmAfter("1"), "1");
    m_Engine->SetAlarmPolicy(nullptr);
    EXPECT_EQ(alarmAfter("2"), "1") << "the policy is gone";
}

TEST_F(CsfEngineTest, APolicyThatThrowsStopsNoDelivery)
{
    m_Engine->SetAlarmPolicy(std::make_unique<ThrowingPolicy>());
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".1", nullptr).Success());
    CRecorder sink("sink");
    ASSERT_TRUE(m_Engine->SubscribeVar("unit%", &sink, ".1").Success());
    ASSERT_TRUE(m_Engine->UpdateVar("unitConnectionErrCond", ".1", "2").Success());
    ASSERT_TRUE(m_Engine->UpdateVar("unitOtherCond", ".1", "2").Success());
    ASSERT_TRUE(m_Engine->UpdateVar("unitTemp", ".1", "3").Success());
    ASSERT_TRUE(Quiet());
    // The first and third writes meet the throw in ConditionChanged, the second the one in
    // IsCondition; all three still reach the sink, in the order written.
    EXPECT_EQ(sink.Take(), (Log{"sink change unitConnectionErrCond.1 ->2", "sink change unitOtherCond.1 ->2",
                                "sink change unitTemp.1 ->3"}));
    ASSERT_TRUE(m_Engine->UnsubscribeVar("unit%", &sink, ".1").Success());
}
