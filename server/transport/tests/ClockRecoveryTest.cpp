// The receiver's output clock recovery in process on the simulated board's clock path model under
// the manual clock: when it reconfigures, the step machine up to the first servo step, the
// statistics and their clearing, and the settings.
#include "transport/ClockRecovery.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "csf/CParam.h"
#include "csf/CServerDataEngine.h"
#include "sim/SimBoard.h"
#include "sim/models/SimClockRecovery.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"

namespace
{
constexpr auto CTA = VIDEO_TIMING_STANDARD_CTA861;
const auto P5994 = static_cast<DisplayType_e>(41);  // 1920x1080p59.94
// The sender's clock, a little above the format's nominal 37087912 Hz.
constexpr unsigned SENDER_CLOCK = 37088912;
constexpr unsigned INPUT_PRESENT = 1000;

class ClockRecoveryTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        m_Recovery.reset();
        m_Bench.reset();
    }

    void Build(const std::vector<std::vector<std::string>>& stored = {})
    {
        m_Bench = std::make_unique<ControllerTestBench>();
        m_Bench->Set("outputVideoFormat", ".0", "42");
        m_Bench->Set("outputVideoTimingStandard", ".0", "1");
        m_Bench->Set("inputselectionSeamlessSwitchingState", ".0", "2");
        for (const std::vector<std::string>& value : stored)
        {
            m_Bench->Set(value.at(0), value.at(1), value.at(2));
        }
        m_Model = m_Bench->Board().ModelAs<SimClockRecovery>("clockrecovery");
        ASSERT_NE(m_Model, nullptr);
        m_Model->SetBufferLevel(0x100, 0x100);
        m_Model->SetInputActivity(0, 0);
        m_Model->SetInputActivity(3, 0);
        BoardDrivers& drivers = BenchDrivers();
        m_Bench->StartClock();
        m_Recovery = std::make_unique<ClockRecovery>(CSF::COid(".1"), m_Bench->Server(), m_Bench->Schedule(),
                                                     drivers.ClockRecovery());
        ASSERT_TRUE(m_Bench->Settle());
    }

    // One RTCP-status notice, on the schedule's thread as the RTCP poll gives it.
    void Notice(DisplayType_e format, unsigned clock, VideoTimingStandard_e standard = CTA)
    {
        m_Bench->Schedule().AddEvent(
            [this, format, standard, clock] { m_Recovery->AdjustClock(format, standard, clock); }, 0, false);
        ASSERT_TRUE(m_Bench->Settle());
    }

    // The nine status variables as the next status run publishes them.
    std::vector<std::string> Published()
    {
        EXPECT_TRUE(m_Bench->Advance(ClockRecovery::STATUS_MS));
        std::vector<std::string> values;
        for (const char* kind : {"Current", "Max", "Min"})
        {
            for (const char* what : {"RecoveryClock", "RtcpClock", "BufferLevel"})
            {
                values.push_back(m_Bench->Get(std::string("clockrecovery") + kind + what, ".1"));
            }
        }
        return values;
    }

    std::string CurrentRtcpClock() { return Published().at(1); }

    std::unique_ptr<ControllerTestBench> m_Bench;
    SimClockRecovery* m_Model = nullptr;
    std::unique_ptr<ClockRecovery> m_Recovery;
};

const std::vector<std::string> CLEARED = {"0", "0",          "0",          "0",         "0",
                                          "0", "4294967295", "4294967295", "4294967295"};

TEST_F(ClockRecoveryTest, PublishesTheInitialStatisticsBeforeAnyNotice)
{
    // A stale minimum from before: the status run replaces it.
    Build({{"clockrecoveryMinRtcpClock", ".1", "5"}});
    EXPECT_EQ(Published(), CLEARED);
}

TEST_F(ClockRecoveryTest, FirstNoticeReconfiguresAndTheFourthRunsTheServo)
{
    Build();
    m_Model->SetInputActivity(0, INPUT_PRESENT);
    const uint32_t resets = m_Model->GetResetPulses();
    Notice(P5994, SENDER_CLOCK);  // timing standard 0 stored: a reconfiguration
    EXPECT_EQ(m_Model->GetResetPulses(), resets + 1);

    Notice(P5994, SENDER_CLOCK);  // step 0: clear
    Notice(P5994, SENDER_CLOCK);  // step 1: input present
    Notice(P5994, SENDER_CLOCK);  // step 2
    EXPECT_EQ(CurrentRtcpClock(), "0");
    Notice(P5994, SENDER_CLOCK);  // step 3: the servo
    const std::vector<std::string> values = Published();
    EXPECT_EQ(values[1], std::to_string(SENDER_CLOCK));
    EXPECT_EQ(values[0], std::to_string(m_Model->GetOutputClock()));
    EXPECT_EQ(values[2], "256");
    EXPECT_EQ(values[4], values[1]);
    EXPECT_EQ(values[7], values[1]);
    EXPECT_EQ(m_Model->GetResetPulses(), resets + 1);

    // A new clock with the same format only feeds the servo; a new format reconfigures.
    Notice(P5994, SENDER_CLOCK + 100);
    EXPECT_EQ(CurrentRtcpClock(), std::to_string(SENDER_CLOCK + 100));
    Notice(static_cast<DisplayType_e>(42), 37125000);
    EXPECT_EQ(m_Model->GetResetPulses(), resets + 2);
}

TEST_F(ClockRecoveryTest, WithoutInputTheMachineWaitsAtStepOne)
{
    Build();
    for (int notice = 0; notice < 10; ++notice)
    {
        Notice(P5994, SENDER_CLOCK);
    }
    EXPECT_EQ(Published(), CLEARED);
    m_Model->SetInputActivity(3, INPUT_PRESENT);  // IP group 2's video channel counts as well
    Notice(P5994, SENDER_CLOCK);                  // step 1 -> 2
    Notice(P5994, SENDER_CLOCK);                  // 2 -> 3
    Notice(P5994, SENDER_CLOCK);                  // the servo
    EXPECT_EQ(CurrentRtcpClock(), std::to_string(SENDER_CLOCK));
}

TEST_F(ClockRecoveryTest, AClearWaitsForTheNextServoStep)
{
    Build();
    m_Model->SetInputActivity(0, INPUT_PRESENT);
    for (int notice = 0; notice < 5; ++notice)
    {
        Notice(P5994, SENDER_CLOCK);
    }
    ASSERT_EQ(CurrentRtcpClock(), std::to_string(SENDER_CLOCK));

    ASSERT_TRUE(m_Bench->ClientSet({{"clockrecoveryClearStatusApply", ".1", "7"}}).Success());
    ASSERT_TRUE(m_Bench->Settle());
    EXPECT_EQ(CurrentRtcpClock(), std::to_string(SENDER_CLOCK));  // no notice yet
    Notice(P5994, SENDER_CLOCK);                                  // served, no sample
    EXPECT_EQ(Published(), CLEARED);
    Notice(P5994, SENDER_CLOCK);
    EXPECT_EQ(CurrentRtcpClock(), std::to_string(SENDER_CLOCK));
}

TEST_F(ClockRecoveryTest, ANewAdjustValueAppliesAtTheNextStep)
{
    Build({{"clockrecoveryAdjustValue", ".1", "0"}});
    m_Model->SetInputActivity(0, INPUT_PRESENT);
    for (int notice = 0; notice < 5; ++notice)
    {
        Notice(P5994, SENDER_CLOCK);
    }
    // The sender moves away; with no step allowed the output stays.
    const uint32_t before = m_Model->GetOutputClock();
    Notice(P5994, SENDER_CLOCK + 1000);
    EXPECT_EQ(m_Model->GetOutputClock(), before);

    // 400 is 200 Hz a step for a 1080p output; no reconfiguration in between.
    const uint32_t resets = m_Model->GetResetPulses();
    ASSERT_TRUE(m_Bench->ClientSet({{"clockrecoveryAdjustValue", ".1", "400"}}).Success());
    ASSERT_TRUE(m_Bench->Settle());
    Notice(P5994, SENDER_CLOCK + 1000);
    EXPECT_EQ(m_Model->GetOutputClock(), before + 200);
    EXPECT_EQ(m_Model->GetResetPulses(), resets);

    CSF::CServerDataEngine& engine = m_Bench->Engine();
    EXPECT_EQ(m_Recovery->GetVolatileVal("clockrecoveryAdjustValue", CSF::COid(".1"), engine).ToUInt32(),
              400U);
    EXPECT_EQ(m_Recovery->GetVolatileVal("clockrecoveryBufferStepValue", CSF::COid(".1"), engine).ToUInt32(),
              30U);
    EXPECT_EQ(m_Recovery->GetVolatileVal("clockrecoveryMaxDiff", CSF::COid(".1"), engine).ToUInt32(),
              6291456U);
    EXPECT_EQ(m_Recovery->GetVolatileVal("clockrecoveryMinRtcpClock", CSF::COid(".1"), engine).ToString(),
              "");
}

TEST_F(ClockRecoveryTest, OutputChangesReconfigureOnceAndZeroIsIgnored)
{
    Build();
    Notice(P5994, SENDER_CLOCK);
    const uint32_t resets = m_Model->GetResetPulses();
    m_Bench->Set("outputVideoFormat", ".0", "0");
    ASSERT_TRUE(m_Bench->Settle());
    EXPECT_EQ(m_Model->GetResetPulses(), resets);
    ASSERT_TRUE(m_Bench
                    ->ClientSet({{"outputVideoFormat", ".0", "41"},
                                 {"outputVideoTimingStandard", ".0", "1"},
                                 {"inputselectionSeamlessSwitchingState", ".0", "2"}})
                    .Success());
    ASSERT_TRUE(m_Bench->Settle());
    EXPECT_EQ(m_Model->GetResetPulses(), resets + 1);
}
}  // namespace
