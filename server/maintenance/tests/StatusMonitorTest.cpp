// The status monitor in process over a register window of the test's own: the lines one poll
// writes (polls run on the test thread, the monitor switched off), and the switch and the poll
// period on the monitor's own thread under the manual clock.
#include "maintenance/StatusMonitor.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "csf/COpS.h"
#include "csf/CTxnS.h"
#include "server/maintenance/tests/MaintenanceTestUnit.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "testing/system/LockedMemAdapter.h"
#include "xp/CClock.h"

class StatusMonitorTestPeer
{
public:
    static void Poll(StatusMonitor& monitor) { monitor.UpdateStatus(); }
};

namespace
{

const MaintenanceTestUnit::Options_t RECEIVER{};
const MaintenanceTestUnit::Options_t TRANSMITTER{"2", "lite_transmit.bit"};
const MaintenanceTestUnit::Options_t INVALID_MODE{"2", "lite_receive.bit"};

// The first register each kind of unit polls: its reads count the polls.
constexpr unsigned FIRST_RECEIVER_COUNTER = 0x91A20;

class StatusMonitorTest : public ::testing::Test
{
protected:
    void Build(const MaintenanceTestUnit::Options_t& options)
    {
        m_Unit = std::make_unique<MaintenanceTestUnit>(options);
        m_Monitor = std::make_unique<StatusMonitor>(m_Unit->Server(), m_Window);
        // The first commit, on the monitor's thread, before any line a test looks at.
        ASSERT_TRUE(Eventually([&] { return m_Log.Contains("CommitConfig(): state 0, not polling"); }));
    }
    void TearDown() override
    {
        m_Monitor.reset();
        m_Unit.reset();
    }

    // The lines of one poll on the test thread.
    std::vector<std::string> Poll()
    {
        m_Log.Clear();
        StatusMonitorTestPeer::Poll(*m_Monitor);
        return m_Log.Lines();
    }

    LogCapture m_Log{"statusMonitor"};
    LockedMemAdapter m_Window;
    std::unique_ptr<MaintenanceTestUnit> m_Unit;
    std::unique_ptr<StatusMonitor> m_Monitor;
};

using Lines = std::vector<std::string>;

TEST_F(StatusMonitorTest, TransmitterCountersAreMaskedNotShifted)
{
    Build(TRANSMITTER);
    const struct
    {
        unsigned offset;
        unsigned value;
        Lines expected;
    } steps[] = {
        {0x9021C, 0x1234, {"RTP output copy overflow error from 0x0 to 0x34"}},
        {0x9021C, 0x1235, {"RTP output copy overflow error from 0x34 to 0x35"}},
        {0x9021C, 0xFF35, {}},  // only the low byte counts
        {0x91014, 0x80000001, {"JPEG XS rtp mux error from 0x0 to 0x80000001"}},
        {0x91020, 0xFFFFFFFF, {"VCU rtp mux error from 0x0 to 0xffffffff"}},
        {0x91A20, 0x5, {}},  // a receive counter
    };
    for (const auto& s : steps)
    {
        m_Window.Write(s.offset, s.value);
        EXPECT_EQ(Poll(), s.expected) << std::hex << s.offset << "=" << s.value;
    }
}

TEST_F(StatusMonitorTest, ReceiverCountersInTableOrder)
{
    Build(RECEIVER);
    // Every receive counter at once: one poll reports them in the table's order.
    const std::pair<unsigned, unsigned> words[] = {
        {0x91A20, 0x11}, {0x91A28, 0x12345}, {0x91A18, 0x13},  {0x91894, 0x14}, {0x91EB4, 0x305},
        {0x99224, 0x15}, {0x99228, 0x16},    {0x9915C, 0xFFF}, {0x9021C, 0x77},
    };
    for (const auto& [offset, value] : words)
    {
        m_Window.Write(offset, value);
    }
    EXPECT_EQ(Poll(), (Lines{
                          "JPEG XS rtp input have sequence error from 0x0 to 0x11",
                          "JPEG XS rtp input buffer have overflow error from 0x0 to 0x2300",
                          "JPEG XS codestream have error from 0x0 to 0x13",
                          "JPEG XS decoder output have error from 0x0 to 0x14",
                          "VCU rtp input have sequence error from 0x0 to 0x300",
                          "VCU rtp input have RTP overflow error from 0x0 to 0x5",
                          "VCU rtp input have Ring buffer overflow error from 0x0 to 0x15",
                          "VCU rtp input have Ring buffer underflow error from 0x0 to 0x16",
                          "VCU rtp input have Ring buffer sequence error from 0x0 to 0xf00",
                      }));
    // One field of a shared register changes alone; one read serves both.
    const unsigned reads = m_Window.ReadCount(0x91EB4);
    m_Window.Write(0x91EB4, 0x30A);
    EXPECT_EQ(Poll(), Lines{"VCU rtp input have RTP overflow error from 0x5 to 0xa"});
    EXPECT_EQ(m_Window.ReadCount(0x91EB4), reads + 1);
    EXPECT_EQ(Poll(), Lines{});
}

TEST_F(StatusMonitorTest, AnInvalidUnitModePollsTheReceiverCounters)
{
    Build(INVALID_MODE);
    m_Window.Write(0x91EB4, 0x100);
    m_Window.Write(0x9021C, 0x1);
    EXPECT_EQ(Poll(), Lines{"VCU rtp input have sequence error from 0x0 to 0x100"});
}

TEST_F(StatusMonitorTest, InputLinesNameTheActiveSource)
{
    Build(RECEIVER);
    EXPECT_EQ(Poll(), Lines{});
    const struct
    {
        const char* source;
        const char* ipGroup;
        const char* name;
    } cases[] = {
        {"3", "2", "VCU"},       {"3", "1", "JPEG-XS"}, {"3", "0", "VCU"},     {"1", "1", "HDMI"},
        {"2", "1", "USB-C"},     {"0", "1", "UNKNOWN"}, {"4", "1", "UNKNOWN"}, {"255", "1", "UNKNOWN"},
        {"256", "1", "UNKNOWN"}, {"5", "1", ""},
    };
    bool locked = false;
    for (const auto& c : cases)
    {
        m_Unit->Set("inputselectionActiveSrc", ".0", c.source);
        m_Unit->Set("inputselectionIpGroup", ".0", c.ipGroup);
        locked = !locked;
        m_Unit->Set("inputselectionActiveInputStatus", ".0", locked ? "1" : "2");
        EXPECT_EQ(Poll(), Lines{std::string(c.name) + " input lock status is from " +
                                (locked ? "Unlock to Lock" : "Lock to Unlock")})
            << "source " << c.source << ", IP group " << c.ipGroup;
    }
    m_Unit->Set("inputselectionActiveSrc", ".0", "1");
    m_Unit->Set("inputselectionActiveVideoFormat", ".0", "42");
    EXPECT_EQ(Poll(), Lines{"HDMI input video format is from display_type_unknown to 1920x1080P_6000"});
    m_Unit->Set("inputselectionActiveVideoFormat", ".0", "1000");
    EXPECT_EQ(Poll(), Lines{"HDMI input video format is from 1920x1080P_6000 to display_type_unknown"});
}

TEST_F(StatusMonitorTest, UnreadableInputVariablesCountAsZero)
{
    Build({"1", "lite_receive.bit", true, false});
    // Lock status 0 and format 0 are where the last values start: nothing to report.
    EXPECT_EQ(Poll(), Lines{});
    m_Window.Write(0x99228, 0x2);
    EXPECT_EQ(Poll(), Lines{"VCU rtp input have Ring buffer underflow error from 0x0 to 0x2"});
}

// The switch and the period, on the monitor's thread under the manual clock. A poll shows as a
// read of the first receive counter.
class StatusMonitorTimingTest : public StatusMonitorTest
{
protected:
    // Waits for the commit of a change of the switch, which logs what it decided.
    [[nodiscard]] bool Committed(size_t count)
    {
        return Eventually([&] { return m_Log.Count("CommitConfig(): state") == count; });
    }
    [[nodiscard]] bool Polls(unsigned count)
    {
        return Eventually([&] { return m_Window.ReadCount(FIRST_RECEIVER_COUNTER) == count; });
    }
    // The monitor's thread (the one that polled) waits for its next event. A poll re-arms
    // itself only once it returned, and a clock already past the next period then skips that
    // period: the clock moves on after this.
    [[nodiscard]] bool MonitorWaits()
    {
        return Eventually([&] { return XP::CClock::IsWaiting(m_Window.LastReader()); });
    }

    ManualClockScope m_Clock;
};

TEST_F(StatusMonitorTimingTest, TheSameStateTwiceKeepsThePeriod)
{
    Build(RECEIVER);
    ASSERT_TRUE(m_Unit->ClientSet("statusmonitorState", ".0", "1"));
    ASSERT_TRUE(Committed(2));
    XP::CClock::Advance(2000);
    ASSERT_TRUE(m_Unit->ClientSet("statusmonitorState", ".0", "1"));
    // A commit of the second write would be due before the poll at 3000 ms and restart the
    // period: the poll comes at 3000 ms all the same, and no second commit has run.
    XP::CClock::Advance(StatusMonitor::POLL_PERIOD_MS - 2000);
    ASSERT_TRUE(Polls(1));
    EXPECT_EQ(m_Log.Count("CommitConfig(): state"), 2u);
    ASSERT_TRUE(MonitorWaits());
    XP::CClock::Advance(StatusMonitor::POLL_PERIOD_MS);
    ASSERT_TRUE(Polls(2));
}

TEST_F(StatusMonitorTimingTest, OffStopsThePollsAndAStoredOnStartsThem)
{
    auto unit = std::make_unique<MaintenanceTestUnit>(RECEIVER);
    unit->Set("statusmonitorState", ".0", "1");
    m_Unit = std::move(unit);
    m_Monitor = std::make_unique<StatusMonitor>(m_Unit->Server(), m_Window);
    ASSERT_TRUE(Committed(1));
    EXPECT_EQ(m_Log.Count("CommitConfig(): state 1, polling every 3000 ms"), 1u);
    XP::CClock::Advance(StatusMonitor::POLL_PERIOD_MS);
    ASSERT_TRUE(Polls(1));

    ASSERT_TRUE(m_Unit->ClientSet("statusmonitorState", ".0", "2"));
    ASSERT_TRUE(Committed(2));
    XP::CClock::Advance(2 * StatusMonitor::POLL_PERIOD_MS);
    // Text that is no number is off as well.
    CSF::CTxnS txn(CSF::CDataEngine::DB_AUTH_USER,
                   {CSF::COpS("statusmonitorState", CSF::COid(".0"), CSF::CParam("abc"))});
    m_Monitor->ExecuteOp(txn.Ops().front(), txn, m_Unit->Engine());
    m_Monitor->HandleCsfEvent(CSF::ICsfHandler::TransactionDone);
    ASSERT_TRUE(Committed(3));
    EXPECT_EQ(m_Log.Count("CommitConfig(): state 0, not polling"), 1u);
    XP::CClock::Advance(2 * StatusMonitor::POLL_PERIOD_MS);

    // On again: the first poll a whole period after the commit. Had a poll run while off, the
    // count would be ahead here.
    ASSERT_TRUE(m_Unit->ClientSet("statusmonitorState", ".0", "1"));
    ASSERT_TRUE(Committed(4));
    XP::CClock::Advance(StatusMonitor::POLL_PERIOD_MS);
    ASSERT_TRUE(Polls(2));
}

}  // namespace
