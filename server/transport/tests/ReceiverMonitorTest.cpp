// The receiver monitor's probe rules under the manual clock, with the ARP lookup replaced by a
// scripted answer: when it probes, what it reports, and how the period follows the answers.
#include "transport/ReceiverMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "testing/Eventually.h"
#include "testing/ManualClockScope.h"
#include "xp/CClock.h"

namespace
{

XP::CMacAddress Mac(uint64_t number)
{
    XP::CMacAddress mac;
    mac.SetMacInt(number);
    return mac;
}

class ReceiverMonitorTest : public ::testing::Test
{
protected:
    // The answer every probe gets, and what the monitor reported.
    std::mutex m_Mutex;
    XP::CMacAddress m_Answer;
    std::vector<XP::CMacAddress> m_Reports;
    std::vector<unsigned> m_Ids;
    std::atomic<unsigned> m_Probes{0};
    std::function<void()> m_OnReport;  // set before Start, called on the monitor's thread
    std::atomic<bool> m_Restarted{false};

    ManualClockScope m_Clock;
    ReceiverMonitor m_Monitor{ReceiverMonitor::Lookup_t(
        [this](const XP::CIpAddress&, const std::string&)
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            ++m_Probes;
            return m_Answer;
        })};

    void SetUp() override
    {
        m_Monitor.Subscribe(ReceiverMonitor::Report_t(
                                [this](const XP::CMacAddress& mac, unsigned id)
                                {
                                    {
                                        std::lock_guard<std::mutex> lock(m_Mutex);
                                        m_Reports.push_back(mac);
                                        m_Ids.push_back(id);
                                    }
                                    if (m_OnReport)
                                    {
                                        m_OnReport();
                                    }
                                }),
                            7);
        Configure(180000);
    }

    void Configure(uint64_t learntMs)
    {
        m_Monitor.Configure({XP::CIpAddress("10.0.0.2"), "eth0", learntMs, 2000});
    }

    void Answer(uint64_t mac)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Answer = Mac(mac);
    }

    // Waits until the monitor's thread is waiting (a probe under way has run to its end and the
    // timer it re-armed is taken), then moves the clock. A probe that falls due runs after this
    // returns: tests wait for what it does.
    void Advance(uint64_t ms)
    {
        ASSERT_TRUE(WaitersAtLeast(1));
        XP::CClock::Advance(ms);
    }

    std::vector<XP::CMacAddress> Reports()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Reports;
    }
};

TEST_F(ReceiverMonitorTest, ProbesOnlyWhileStartedAndAStartTwiceKeepsTheFirstPeriod)
{
    m_Monitor.Stop();  // idle: nothing to stop
    Advance(4000);
    EXPECT_EQ(m_Probes.load(), 0u);

    m_Monitor.Start();
    Advance(1000);
    m_Monitor.Start();  // a re-arm would move the first probe to 3000 ms
    Advance(1000);
    ASSERT_TRUE(Eventually([&] { return m_Probes.load() == 1; }));

    m_Monitor.Stop();
    Advance(4000);
    EXPECT_EQ(m_Probes.load(), 1u);
}

TEST_F(ReceiverMonitorTest, ReportsChangesOnceAndSwitchesPeriodOnValidity)
{
    Answer(0x0A0B0C0D0E0F);
    m_Monitor.Start();
    Advance(2000);
    ASSERT_TRUE(Eventually([&] { return Reports().size() == 1; }));
    EXPECT_EQ(Reports()[0], Mac(0x0A0B0C0D0E0F));
    EXPECT_EQ(m_Ids[0], 7u);

    // A learnt MAC is probed every 180000 ms, and the same answer is not reported again.
    Advance(2000);
    EXPECT_EQ(m_Probes.load(), 1u);
    Advance(178000);
    ASSERT_TRUE(Eventually([&] { return m_Probes.load() == 2; }));
    Advance(0);
    EXPECT_EQ(Reports().size(), 1u);

    // Losing it reports the invalid MAC once and goes back to 2000 ms.
    Answer(0);
    Advance(180000);
    ASSERT_TRUE(Eventually([&] { return Reports().size() == 2; }));
    EXPECT_FALSE(Reports()[1].IsValid());
    Advance(2000);
    ASSERT_TRUE(Eventually([&] { return m_Probes.load() == 4; }));
    EXPECT_EQ(Reports().size(), 2u);
}

TEST_F(ReceiverMonitorTest, ConfigureRestartsAndReportsEvenTheSameMac)
{
    Answer(0x020000000001);
    m_Monitor.Start();
    Advance(2000);
    ASSERT_TRUE(Eventually([&] { return Reports().size() == 1; }));
    // A configuration between probes: the one that reported has run to its end.
    ASSERT_TRUE(WaitersAtLeast(1));

    Configure(180000);
    Advance(2000);  // the learnt flag stays: the restart probes at the short period
    ASSERT_TRUE(Eventually([&] { return Reports().size() == 2; }));
    EXPECT_EQ(Reports()[1], Mac(0x020000000001));
}

TEST_F(ReceiverMonitorTest, ASubscriberRestartingTheMonitorStillLeavesTheReportedMacAsTheLast)
{
    // The report is recorded before the subscriber restarts the monitor: wait for the restart
    // itself, and restart only once, so the test never races the monitor's thread.
    m_OnReport = [this]
    {
        if (m_Restarted)
        {
            return;
        }
        m_Monitor.Stop();
        Configure(2000);
        m_Monitor.Start();
        m_Restarted = true;
    };
    Answer(0x020000000002);
    m_Monitor.Start();
    Advance(2000);
    ASSERT_TRUE(Eventually([&] { return m_Restarted.load(); }));
    ASSERT_EQ(Reports().size(), 1u);

    Advance(2000);
    ASSERT_TRUE(Eventually([&] { return m_Probes.load() == 2; }));
    Advance(0);
    EXPECT_EQ(Reports().size(), 1u);
}

}  // namespace
