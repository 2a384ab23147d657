// The test-mode tables in process, on the manual clock: the main schedule is driven by the test
// thread (RunDueEvents), client writes go through the engine's transactions.
#include "maintenance/TestModeController.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "csf/COpS.h"
#include "csf/CTxnS.h"
#include "csf/IManagedEventSink.h"
#include "drivers/IpmxFpgaHal.h"
#include "server/CommonInterface.h"
#include "server/maintenance/tests/MaintenanceTestUnit.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "testing/system/RecordingMemAdapter.h"
#include "xp/CClock.h"
#include "xp/CSchedule.h"

namespace
{

// The order counts: Published() reads the names by position as format, chroma and depth, and
// RX_NAMES is also the delivery order the first test expects.
const char* const TX_NAMES[] = {"testmodeencodeVideoFormat", "testmodeencodeVideoChromaFormat",
                                "testmodeencodeVideoColorDepth"};
const char* const RX_NAMES[] = {"testmodedecodeVideoFormat", "testmodedecodeVideoChromaFormat",
                                "testmodedecodeVideoColorDepth"};

// Display types by their names, so an expectation never repeats the lookup under test.
DisplayType_e Named(const std::string& name)
{
    // A linear search by text through the type-to-name map; the first entry with that name wins.
    for (const auto& [type, text] : CommonInterface::m_DisplayTypeNameMap)
    {
        if (text == name)
        {
            return type;
        }
    }
    // A function that returns a value cannot use ASSERT_*, so an unknown name marks the test as
    // failed and the caller goes on with DISPLAY_TYPE_NONE.
    ADD_FAILURE() << "no display type " << name;
    return DISPLAY_TYPE_NONE;
}

// One group's three variables as the text the engine hands back, so a case compares them in one
// step and no number is parsed.
struct Published_t
{
    std::string format;
    std::string chroma;
    std::string depth;
    bool operator==(const Published_t&) const = default;
    // GoogleTest finds this by argument lookup and prints the fields with it when a comparison
    // fails.
    friend void PrintTo(const Published_t& p, std::ostream* os)
    {
        *os << "{format " << p.format << ", chroma " << p.chroma << ", depth " << p.depth << "}";
    }
};

// Turns a format's name and the two enum values into the decimal text that Published() reads back.
Published_t Expect(const std::string& name, int chroma, int depth)
{
    return {std::to_string(Named(name)), std::to_string(chroma), std::to_string(depth)};
}

// The status writes a group's variables get, in the order delivered.
class WriteOrder : public CSF::IManagedEventSink
{
public:
    // The array reference makes the compiler insist on exactly three names. The engine must
    // outlive this object, because the destructor unsubscribes through it; as a local of a test
    // body it is gone before TearDown() resets the unit.
    WriteOrder(CSF::CServerDataEngine& engine, const char* const (&names)[3]) : m_Engine(engine)
    {
        for (const char* name : names)
        {
            m_Names.push_back(name);
            EXPECT_TRUE(m_Engine.SubscribeVar(name, this, ".%").Success());
        }
    }
    ~WriteOrder() override
    {
        for (const std::string& name : m_Names)
        {
            static_cast<void>(m_Engine.UnsubscribeVar(name, this, ".%"));
        }
    }
    void HandleEvent(const std::string& label, const CSF::COid&, const std::string&, const std::string&,
                     const CSF::CParam&) override
    {
        // Events may arrive while the test thread reads the labels, so both sides take the lock.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Labels.push_back(label);
    }
    // Hands out a copy made under the lock, so the caller can compare it while events still
    // arrive.
    std::vector<std::string> Labels()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Labels;
    }

private:
    CSF::CServerDataEngine& m_Engine;
    std::vector<std::string> m_Names;
    std::mutex m_Mutex;  // guards m_Labels
    std::vector<std::string> m_Labels;
};

class TestModeControllerTest : public ::testing::Test
{
protected:
    // The unit comes first because the controller is built on its server. The schedule is not run
    // here: the controller's first commit stays pending, and each test counts it in its first
    // RunDueEvents().
    void Build(const MaintenanceTestUnit::Options_t& options)
    {
        m_Unit = std::make_unique<MaintenanceTestUnit>(options);
        m_Controller =
            std::make_unique<TestModeController>(CSF::COid(".1"), m_Unit->Server(), m_Schedule, m_Ipmx);
    }
    void BuildReceiver() { Build({}); }
    void BuildTransmitter(bool ipmx = true) { Build({"2", "lite_transmit.bit", ipmx}); }

    void TearDown() override
    {
        // The controller goes before the unit whose server it was given.
        m_Controller.reset();
        m_Unit.reset();
        // The driver it is built with is never called.
        EXPECT_TRUE(m_Window.Trace().empty());
    }

    // Runs what is due after ms on the main schedule; the number of jobs that ran.
    size_t RunAfter(uint64_t ms)
    {
        // Moving the clock makes jobs due, and they then run on this thread before the call
        // returns, so a test can read the published values straight away.
        XP::CClock::Advance(ms);
        return m_Schedule.RunDueEvents();
    }

    Published_t Published(const char* const (&names)[3])
    {
        return {m_Unit->Get(names[0], ".1"), m_Unit->Get(names[1], ".1"), m_Unit->Get(names[2], ".1")};
    }

    // Members are built in this order and destroyed in reverse: the manual clock is in force
    // before the schedule exists and until after it is gone, and m_Window outlives the driver that
    // refers to it.
    ManualClockScope m_Clock;
    RecordingMemAdapter m_Window;
    IpmxFpgaHal m_Ipmx{m_Window};
    XP::CSchedule m_Schedule;
    std::unique_ptr<MaintenanceTestUnit> m_Unit;
    std::unique_ptr<TestModeController> m_Controller;
};

TEST_F(TestModeControllerTest, ReceiverPublishesTheVideoWallFormatElseTheManualOne)
{
    BuildReceiver();
    EXPECT_EQ(m_Schedule.RunDueEvents(), 1u);  // the first commit: switched off, no run
    // Subscribed while the switch is still off, so the writes of the very first run are seen.
    WriteOrder order(m_Unit->Engine(), RX_NAMES);
    // Resolution 2 with frame rate 8 is the manual pair for 1920x1080P_6000, used while no video
    // wall format is set.
    m_Unit->Set("videodecodeManualResolution", ".1", "2");
    m_Unit->Set("videodecodeManualFrameRate", ".1", "8");
    ASSERT_TRUE(m_Unit->ClientSet("testmodedecodeEnable", ".1", "1"));
    EXPECT_EQ(m_Schedule.RunDueEvents(), 2u);  // the commit and the first run at once
    EXPECT_EQ(Published(RX_NAMES), Expect("1920x1080P_6000", VIDEO_CHROMA_FORMAT_422, VIDEO_COLOR_DEPTH_10));
    // Deliveries to the sink are waited for here; without this the labels could be compared before
    // all three have come.
    ASSERT_TRUE(m_Unit->Engine().WaitQuiet(std::chrono::seconds(30)));
    EXPECT_EQ(order.Labels(), std::vector<std::string>(std::begin(RX_NAMES), std::end(RX_NAMES)));

    // Each later case is read by the next run, 2000 ms on.
    const struct
    {
        const char* wall;
        const char* chroma;
        const char* depth;
        Published_t expected;
    } cases[] = {
        {"37", "0", "0", {"37", "3", "2"}},
        {"0", "4", "3", Expect("1920x1080P_6000", VIDEO_CHROMA_FORMAT_444, VIDEO_COLOR_DEPTH_12)},
        {"61", "1", "1", {"61", "1", "1"}},
    };
    // Wall format 37 wins over the manual pair, and chroma 0 and depth 0 are published as 3 and 2.
    // Wall format 0 falls back to the manual 1920x1080P_6000, while chroma 4 and depth 3 pass
    // through. The last case passes 61, 1 and 1 unchanged.
    for (const auto& c : cases)
    {
        m_Unit->Set("videowallVideoOutputFormat", ".1", c.wall);
        m_Unit->Set("videodecodeOutputChromaFormat", ".1", c.chroma);
        m_Unit->Set("videodecodeOutputColorDepth", ".1", c.depth);
        // One millisecond short of the period nothing is due, and the next millisecond brings
        // exactly one run; this pins the period to the millisecond.
        EXPECT_EQ(RunAfter(TestModeController::STATUS_PERIOD_MS - 1), 0u);
        EXPECT_EQ(RunAfter(1), 1u);
        EXPECT_EQ(Published(RX_NAMES), c.expected) << "wall " << c.wall;
    }
}

TEST_F(TestModeControllerTest, ReceiverWithNothingSetPublishesTheManualFallback)
{
    BuildReceiver();
    ASSERT_TRUE(m_Unit->ClientSet("testmodedecodeEnable", ".1", "1"));
    EXPECT_EQ(m_Schedule.RunDueEvents(), 3u);  // the first commit, the switch's, the run
    // Frame rate 0 names no format of the model: the display type is none.
    EXPECT_EQ(Published(RX_NAMES), (Published_t{"0", "3", "2"}));
}

TEST_F(TestModeControllerTest, TransmitterFollowsTheInputElseTheEncoderSettings)
{
    BuildTransmitter();
    // Resolution 1 with frame rate 6 is the manual pair for 1280x720P_5000. Together with chroma 4
    // and depth 1 it is what the two cases without an input must publish, whatever the format
    // mode.
    m_Unit->Set("videoencodeManualResolution", ".1", "1");
    m_Unit->Set("videoencodeManualFrameRate", ".1", "6");
    m_Unit->Set("videoencodeChromaFormat", ".1", "4");
    m_Unit->Set("videoencodeColorDepth", ".1", "1");
    const struct
    {
        const char* what;
        const char* input;
        const char* chroma;
        const char* depth;
        const char* mode;
        Published_t expected;
    } cases[] = {
        // An input's 4:2:0 reads as 4:2:2 and then 10 bits at most.
        {"input 4:2:0 12 bits", "42", "2", "3", "2", {"42", "3", "2"}},
        {"input 4:2:2 8 bits", "22", "3", "1", "1", {"22", "3", "3"}},
        {"input with no colour", "55", "0", "0", "1", {"55", "4", "1"}},
        {"no input, automatic", "0", "0", "0", "1",
         Expect("1280x720P_5000", VIDEO_CHROMA_FORMAT_444, VIDEO_COLOR_DEPTH_8)},
        {"no input, manual", "0", "0", "0", "2",
         Expect("1280x720P_5000", VIDEO_CHROMA_FORMAT_444, VIDEO_COLOR_DEPTH_8)},
    };
    bool first = true;
    // With an input present its format is published as it is. 4:2:0 at depth 3 becomes chroma 3 at
    // depth 2, 4:2:2 at depth 1 is raised to depth 3, and an input with chroma 0 and depth 0 gives
    // 4 and 1.
    for (const auto& c : cases)
    {
        m_Unit->Set("hdmiinputVideoFormat", ".1", c.input);
        m_Unit->Set("hdmiinputVideoChromaFormat", ".1", c.chroma);
        m_Unit->Set("hdmiinputVideoBitDepth", ".1", c.depth);
        m_Unit->Set("videoencodeFormatMode", ".1", c.mode);
        // The switch goes on after the first case's values are set, because its commit brings a
        // run at once. Later cases are picked up by the periodic run, one for each period.
        if (first)
        {
            ASSERT_TRUE(m_Unit->ClientSet("testmodeencodeEnable", ".1", "1"));
            EXPECT_EQ(m_Schedule.RunDueEvents(), 3u);  // the first commit, the switch's, the run
            first = false;
        }
        else
        {
            EXPECT_EQ(RunAfter(TestModeController::STATUS_PERIOD_MS), 1u);
        }
        EXPECT_EQ(Published(TX_NAMES), c.expected) << c.what;
    }
}

TEST_F(TestModeControllerTest, TransmitterWithoutFeatureOneReadsTheSecondEncoder)
{
    BuildTransmitter(false);
    const struct
    {
        const char* instance;
        const char* resolution;
        const char* chroma;
    } encoders[] = {{".1", "1", "1"}, {".2", "2", "3"}};
    // The encoders differ in resolution and chroma, so the result tells which one was read:
    // resolution 2 and chroma 3 of instance .2 give 1920x1080P_6000 in 4:2:2, still published
    // under .1.
    for (const auto& e : encoders)
    {
        m_Unit->Set("videoencodeFormatMode", e.instance, "2");
        m_Unit->Set("videoencodeManualResolution", e.instance, e.resolution);
        m_Unit->Set("videoencodeManualFrameRate", e.instance, "8");
        m_Unit->Set("videoencodeChromaFormat", e.instance, e.chroma);
        m_Unit->Set("videoencodeColorDepth", e.instance, "2");
    }
    ASSERT_TRUE(m_Unit->ClientSet("testmodeencodeEnable", ".1", "1"));
    m_Schedule.RunDueEvents();
    EXPECT_EQ(Published(TX_NAMES), Expect("1920x1080P_6000", VIDEO_CHROMA_FORMAT_422, VIDEO_COLOR_DEPTH_10));
}

TEST_F(TestModeControllerTest, TheSwitchStartsAndStopsTheRuns)
{
    BuildReceiver();
    m_Unit->Set("videodecodeManualResolution", ".1", "2");
    m_Unit->Set("videodecodeManualFrameRate", ".1", "8");
    EXPECT_EQ(m_Schedule.RunDueEvents(), 1u);
    EXPECT_EQ(RunAfter(TestModeController::STATUS_PERIOD_MS), 0u);  // off: no run

    ASSERT_TRUE(m_Unit->ClientSet("testmodedecodeEnable", ".1", "1"));
    EXPECT_EQ(m_Schedule.RunDueEvents(), 2u);
    EXPECT_EQ(RunAfter(1000), 0u);
    // The same value again is no change: the period goes on from the first run.
    ASSERT_TRUE(m_Unit->ClientSet("testmodedecodeEnable", ".1", "1"));
    EXPECT_EQ(m_Schedule.RunDueEvents(), 0u);
    // The two waits of 1000 ms add up to one period since the first run. Had the repeated write
    // restarted the period, nothing would be due here.
    EXPECT_EQ(RunAfter(1000), 1u);

    // Switched off with a run pending: it never writes, and none follows.
    m_Unit->Set("videowallVideoOutputFormat", ".1", "37");
    ASSERT_TRUE(m_Unit->ClientSet("testmodedecodeEnable", ".1", "2"));
    EXPECT_EQ(m_Schedule.RunDueEvents(), 1u);  // the commit only
    // Two whole periods are tried: the first would show the run that was pending at the
    // switch-off, the second one that re-armed itself.
    EXPECT_EQ(RunAfter(TestModeController::STATUS_PERIOD_MS), 0u);
    EXPECT_EQ(RunAfter(TestModeController::STATUS_PERIOD_MS), 0u);
    // Format 37 was set before the switch-off, so the old format still standing proves that no run
    // wrote in between.
    EXPECT_EQ(m_Unit->Get("testmodedecodeVideoFormat", ".1"), std::to_string(Named("1920x1080P_6000")));

    // On again: a run at once, with what is set now.
    ASSERT_TRUE(m_Unit->ClientSet("testmodedecodeEnable", ".1", "1"));
    EXPECT_EQ(m_Schedule.RunDueEvents(), 2u);
    EXPECT_EQ(m_Unit->Get("testmodedecodeVideoFormat", ".1"), "37");
}

TEST_F(TestModeControllerTest, AStoredSwitchStartsTheRunsAtStart)
{
    // Build() is not used here, because the switch has to be stored before the controller is
    // constructed.
    auto unit =
        std::make_unique<MaintenanceTestUnit>(MaintenanceTestUnit::Options_t{"2", "lite_transmit.bit"});
    unit->Set("testmodeencodeEnable", ".1", "1");
    m_Unit = std::move(unit);
    m_Unit->Set("hdmiinputVideoFormat", ".1", "42");
    m_Controller =
        std::make_unique<TestModeController>(CSF::COid(".1"), m_Unit->Server(), m_Schedule, m_Ipmx);
    // The first commit finds the switch on and brings the first run; there is no client write and
    // so no third job.
    EXPECT_EQ(m_Schedule.RunDueEvents(), 2u);
    EXPECT_EQ(m_Unit->Get("testmodeencodeVideoFormat", ".1"), "42");
    EXPECT_EQ(RunAfter(TestModeController::STATUS_PERIOD_MS), 1u);
}

TEST_F(TestModeControllerTest, AValueThatIsNoNumberSwitchesOff)
{
    BuildReceiver();
    EXPECT_EQ(m_Schedule.RunDueEvents(), 1u);
    ASSERT_TRUE(m_Unit->ClientSet("testmodedecodeEnable", ".1", "1"));
    EXPECT_EQ(m_Schedule.RunDueEvents(), 2u);
    // The schema refuses such a value from clients; the controller reads it as 0 itself.
    CSF::CTxnS txn(CSF::CDataEngine::DB_AUTH_USER,
                   {CSF::COpS("testmodedecodeEnable", CSF::COid(".1"), CSF::CParam("abc"))});
    // The operation is handed to the controller directly, followed by the end of the transaction,
    // which is what makes it schedule a commit.
    m_Controller->ExecuteOp(txn.Ops().front(), txn, m_Unit->Engine());
    m_Controller->HandleCsfEvent(CSF::ICsfHandler::TransactionDone);
    // The one job is the commit. It reads "abc" as off and drops the run left pending by the
    // earlier switch-on, so the next period stays empty.
    EXPECT_EQ(m_Schedule.RunDueEvents(), 1u);
    EXPECT_EQ(RunAfter(TestModeController::STATUS_PERIOD_MS), 0u);
}

TEST_F(TestModeControllerTest, TheOtherModesSwitchReachesNothing)
{
    BuildReceiver();
    EXPECT_EQ(m_Schedule.RunDueEvents(), 1u);
    // A receiver has no "TestModeEncode": whatever the engine makes of the write, no run starts.
    static_cast<void>(m_Unit->ClientSet("testmodeencodeEnable", ".1", "1"));
    EXPECT_EQ(m_Schedule.RunDueEvents(), 0u);
    EXPECT_EQ(RunAfter(TestModeController::STATUS_PERIOD_MS), 0u);
    // The receiver's own format still has its initial 0, so no run has published anything.
    EXPECT_EQ(m_Unit->Get("testmodedecodeVideoFormat", ".1"), "0");
}

TEST_F(TestModeControllerTest, AnInvalidUnitModeHasNoGroupAndNoRun)
{
    LogCapture log("qvl.testmodeController");
    // Unit type 2 with the receiver's bit file is the mismatch that makes the mode invalid.
    Build({"2", "lite_receive.bit"});
    EXPECT_TRUE(m_Unit->Engine().GetTableInstances("TestModeEncode").empty());
    EXPECT_TRUE(m_Unit->Engine().GetTableInstances("TestModeDecode").empty());
    // The first commit still runs, but it logs the mode and schedules nothing.
    EXPECT_EQ(m_Schedule.RunDueEvents(), 1u);
    // The text is matched literally, number and wording included, so a change to the log message
    // has to be made here too.
    EXPECT_EQ(log.Count("CommitConfig(125) Unit mode(0) is not invalid"), 1u);
    EXPECT_EQ(RunAfter(TestModeController::STATUS_PERIOD_MS), 0u);
    // Nothing is left on the schedule at all, not even a job due later than the period just tried.
    EXPECT_EQ(m_Schedule.GetPendingCount(), 0u);
}

}  // namespace
