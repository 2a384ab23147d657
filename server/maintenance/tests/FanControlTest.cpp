// The SoC temperature and the fan in process on a copy of the simulated board: readings from
// the board's IIO file, the fan's PWM register on a recording window, the main schedule run
// by the test under the manual clock, client writes as transactions.
#include "maintenance/FanControl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "csf/COp.h"
#include "maintenance/Temperature.h"
#include "maintenance/tests/MaintenanceTestServer.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "testing/system/RecordingMemAdapter.h"
#include "testing/system/SimBoardRoot.h"
#include "xp/CClock.h"
#include "xp/CSchedule.h"

class TemperatureTestPeer
{
public:
    // A reading delivered as the sensor's job delivers it.
    static void Deliver(Temperature& temperature, short reading) { temperature.Deliver(reading); }
};

namespace
{

constexpr unsigned FAN_PWM = 0x90140;

class FanControlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Server = std::make_unique<MaintenanceTestServer>(m_Board.Root());
        ASSERT_TRUE((*m_Server)->IsReady());
    }

    CSF::CServerDataEngine& Engine() { return m_Server->Engine(); }

    void TearDown() override
    {
        m_FanControl.reset();
        m_Temperature.reset();
        m_Server.reset();
    }

    void Build(bool withFan = true)
    {
        m_Temperature = std::make_unique<Temperature>(Engine(), m_Schedule);
        if (withFan)
        {
            m_FanControl = std::make_unique<FanControl>(**m_Server, m_Schedule, m_Fan, *m_Temperature);
        }
    }

    void Advance(uint64_t ms)
    {
        XP::CClock::Advance(ms);
        static_cast<void>(m_Schedule.RunDueEvents());
    }

    std::string Get(const std::string& name)
    {
        return Engine().GetVar(CSF::CDataEngine::DB_AUTH_USER, name, CSF::COid(".0")).Val().ToString();
    }

    // One client transaction, delivered, and the main schedule's work due now done.
    CSF::CRet Write(const std::vector<std::pair<std::string, std::string>>& writes)
    {
        std::vector<CSF::COp> ops;
        for (const auto& [name, value] : writes)
        {
            ops.emplace_back(name, CSF::COid(".0"), CSF::CParam(value));
        }
        CSF::CRet ret = Engine().ExecuteClientTxn("admin", ops, true);
        EXPECT_TRUE(Engine().WaitQuiet(std::chrono::seconds(30)));
        static_cast<void>(m_Schedule.RunDueEvents());
        return ret;
    }

    void Reading(short value) { TemperatureTestPeer::Deliver(*m_Temperature, value); }
    // Register writes since the last call.
    std::vector<unsigned> FanWrites()
    {
        std::vector<unsigned> writes = m_Fpga.WritesTo(FAN_PWM);
        m_Fpga.ClearTrace();
        return writes;
    }

    SimBoardRoot m_Board;
    ManualClockScope m_Clock;
    XP::CSchedule m_Schedule{"fan-test"};
    RecordingMemAdapter m_Fpga;
    FanControlHal m_Fan{m_Fpga};
    std::unique_ptr<MaintenanceTestServer> m_Server;
    std::unique_ptr<Temperature> m_Temperature;
    std::unique_ptr<FanControl> m_FanControl;
};

using Vec = std::vector<unsigned>;

// Every 5 s the raw code becomes hundredths of a degree, published and passed to the
// subscribers, the later one first. Text without a number is code 0; a file larger than 4096
// bytes is not read (0 °C).
TEST_F(FanControlTest, ReadingsFromTheRawCode)
{
    Build(false);
    std::vector<std::pair<int, short>> calls;
    const Temperature::Subscriber_t first = [&](short r) { calls.emplace_back(1, r); };
    const Temperature::Subscriber_t second = [&](short r) { calls.emplace_back(2, r); };
    EXPECT_EQ(m_Temperature->Subscribe(first), 1u);
    EXPECT_EQ(m_Temperature->Subscribe(second), 2u);
    const struct
    {
        std::string raw;
        short reading;
    } cases[] = {
        {"40000\n", 3063},   // 30.6306 °C
        {"36000\n", -45},    // -0.4555 °C, truncated toward zero
        {"65535\n", 22907},  // 229.076 °C: no 16-bit code overflows the reading
        {"0\n", -28023},     //
        {"41206", 4000},     //
        {"none\n", -28023},  // no number: code 0
        {std::string(4097, '1'), 0},
    };
    Advance(4999);
    EXPECT_TRUE(calls.empty()) << "the first reading is due 5 s after construction";
    Advance(1);
    calls.clear();
    for (const auto& c : cases)
    {
        m_Board.Write(Temperature::SENSOR_FILE, c.raw);
        Advance(5000);
        EXPECT_EQ(Get("tempReading"), std::to_string(c.reading)) << c.raw.substr(0, 8);
        EXPECT_EQ(calls, (std::vector<std::pair<int, short>>{{2, c.reading}, {1, c.reading}}))
            << c.raw.substr(0, 8);
        calls.clear();
    }
    EXPECT_EQ(m_Temperature->Unsubscribe(second), 1u);
    EXPECT_EQ(m_Temperature->Unsubscribe(second), 1u) << "unknown: ignored";
    Advance(5000);
    EXPECT_EQ(calls, (std::vector<std::pair<int, short>>{{1, 0}}));
}

// The conversion of the reading at its edges: the fused multiply-add and the truncation.
TEST_F(FanControlTest, ReadingConversion)
{
    EXPECT_DOUBLE_EQ(AmsControl::RawToCelsius(40000), 40000 * 509.314 / 65536 - 280.23);
    EXPECT_EQ(Temperature::ToReading(30.6306), 3063);
    EXPECT_EQ(Temperature::ToReading(-0.4555), -45);
    EXPECT_EQ(Temperature::ToReading(400.0), -25536) << "narrowed to 16 bits";
    EXPECT_EQ(Temperature::ToReading(1e300), 0) << "beyond 32 bits: no number";
    EXPECT_EQ(Temperature::ToReading(-1e300), 0);
}

// A missing sensor file: one error line, readings of 0 every 5 s, and the fan never moves.
TEST_F(FanControlTest, MissingSensorReadsZeroAndLeavesTheFan)
{
    std::filesystem::remove(m_Board.Host(Temperature::SENSOR_FILE));
    LogCapture errors("quorvale.amscontrol", log4cpp::Priority::ERROR);
    Build();
    EXPECT_EQ(errors.Count(std::string("AmsControl() open ") + Temperature::SENSOR_FILE + " failed"), 1u);
    EXPECT_EQ(FanWrites(), Vec{410}) << "work mode 2 at construction";
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_TRUE(Engine().UpdateVar("tempReading", CSF::COid(".0"), "1234").Success());
        Advance(5000);
        EXPECT_EQ(Get("tempReading"), "0");
    }
    EXPECT_EQ(FanWrites(), Vec{});
    EXPECT_EQ(errors.Lines().size(), 1u) << "logged once";
}

// The bands and their gaps, from work mode 2 at start: each entry is a reading and the duty
// it writes (0: none).
TEST_F(FanControlTest, AutomaticModeFollowsTheBands)
{
    Build();
    EXPECT_EQ(FanWrites(), Vec{410});
    const struct
    {
        short reading;
        unsigned duty;
    } steps[] = {
        {3400, 256}, {3600, 0},   {3800, 410},                // 1, gap, 2
        {4900, 0},   {5000, 512}, {4900, 0},   {4801, 0},     // the gap keeps 3
        {3700, 410}, {4800, 0},   {5800, 512}, {5801, 0},     //
        {6000, 768}, {6700, 0},   {6750, 0},   {6800, 1023},  //
        {32767, 0},  {0, 0},      {-45, 0},    {-28023, 0},   // readings of 0 and below change nothing
        {1, 256},    {3500, 0},   {3501, 0},   {3699, 0},
    };
    for (const auto& s : steps)
    {
        Reading(s.reading);
        EXPECT_EQ(FanWrites(), s.duty ? Vec{s.duty} : Vec{}) << s.reading;
    }
}

// Manual mode: the percentage at the commit, shown by the status within 2 s, readings ignored;
// back to automatic: the work mode of before, corrected by the next reading.
TEST_F(FanControlTest, ManualModeAndBack)
{
    Build();
    Reading(3400);
    ASSERT_EQ(FanWrites(), (Vec{410, 256}));
    Advance(2000);
    EXPECT_EQ(Get("fanspeedStatus"), "25");
    EXPECT_EQ(Get("fanspeedControlMode"), "1");
    EXPECT_EQ(Get("fanspeedPercentage"), "20");

    ASSERT_TRUE(Write({{"fanspeedControlMode", "2"}, {"fanspeedPercentage", "50"}}).Success());
    EXPECT_EQ(FanWrites(), Vec{512});
    EXPECT_EQ(Get("fanspeedControlMode"), "2");
    EXPECT_EQ(Get("fanspeedPercentage"), "50");
    Advance(2000);
    EXPECT_EQ(Get("fanspeedStatus"), "50");
    Reading(7000);
    EXPECT_EQ(FanWrites(), Vec{}) << "not following the readings";

    ASSERT_TRUE(Write({{"fanspeedPercentage", "75"}}).Success());
    EXPECT_EQ(FanWrites(), Vec{767});

    ASSERT_TRUE(Write({{"fanspeedControlMode", "1"}}).Success());
    EXPECT_EQ(FanWrites(), Vec{256}) << "the work mode of before the manual period";
    Reading(7000);
    EXPECT_EQ(FanWrites(), Vec{1023});
    EXPECT_EQ(Get("fanspeedPercentage"), "75") << "kept for the next manual period";

    ASSERT_TRUE(Write({{"fanspeedPercentage", "30"}}).Success());
    EXPECT_EQ(FanWrites(), Vec{1023}) << "a percentage in automatic mode sets the work mode";
}

// Writing what is stored posts no commit; a percentage above 100 is refused and stores
// nothing; a control mode that is no number or 0 counts as automatic.
TEST_F(FanControlTest, UnchangedAndRefusedWrites)
{
    Build();
    FanWrites();
    const size_t pending = m_Schedule.GetPendingCount();
    ASSERT_TRUE(Write({{"fanspeedControlMode", "1"}, {"fanspeedPercentage", "20"}}).Success());
    EXPECT_EQ(m_Schedule.GetPendingCount(), pending) << "no commit";
    EXPECT_EQ(FanWrites(), Vec{});

    const CSF::CRet refused = Write({{"fanspeedControlMode", "2"}, {"fanspeedPercentage", "250"}});
    EXPECT_FALSE(refused.Success());
    EXPECT_NE(refused.Message().find("250 is outside 0..100"), std::string::npos) << refused.Message();
    EXPECT_EQ(FanWrites(), Vec{});
    EXPECT_EQ(Get("fanspeedControlMode"), "1");
    EXPECT_EQ(Get("fanspeedPercentage"), "20");

    ASSERT_TRUE(Write({{"fanspeedControlMode", "2"}}).Success());
    EXPECT_EQ(FanWrites(), Vec{205}) << "20 %";
    for (const char* automatic : {"0", "auto"})
    {
        CSF::COpS op("fanspeedControlMode", CSF::COid(".0"), CSF::CParam(automatic));
        CSF::CTxnS txn;
        m_FanControl->ExecuteOp(op, txn, Engine());
        m_FanControl->HandleCsfEvent(CSF::ICsfHandler::TransactionDone);
        static_cast<void>(m_Schedule.RunDueEvents());
        EXPECT_EQ(FanWrites(), Vec{410}) << automatic << ": work mode 2";
        Reading(3400);
        EXPECT_EQ(FanWrites(), Vec{256}) << automatic << ": following the readings";
        Reading(3800);
        FanWrites();
        ASSERT_TRUE(Write({{"fanspeedControlMode", "2"}}).Success());
        FanWrites();
    }
}

}  // namespace
