// The HDBaseT controller on the shipped board's expanders and FPGA under the manual clock: the
// start-up order in both unit modes, the status run's link state and speed figure (the cases
// that write nothing among them), the supply switch and mode at client writes and at start,
// and the status timer moved by a change of the watched connection.
#include "video/HdbtController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drivers/FpgaMemAdapter.h"
#include "drivers/Nca9555ControlHal.h"
#include "sim/SimBoard.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimNca9555.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"
#include "xp/CClock.h"

namespace
{

using Write_t = std::pair<unsigned, unsigned>;

// Expander pins: 0x20 port 0 bits 5-7 (HDBaseT mode), 0x21 port 0 bit 0 (mode), 2 (RS-232),
// 5 (supply switch), 6 (supply mode).
constexpr unsigned PIN_MODE_0 = 5;
constexpr unsigned PIN_MODE_1 = 6;
constexpr unsigned PIN_MODE_2 = 7;
constexpr unsigned PIN_MODE_3 = 0;
constexpr unsigned PIN_RS232 = 2;
constexpr unsigned PIN_PSE_SWITCH = 5;
constexpr unsigned PIN_PSE_MODE = 6;

class HdbtControllerTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        m_Hdbt.reset();
        m_Expanders.reset();
        if (m_Bench)
        {
            for (int id : m_Hooks)
            {
                m_Bench->Board().Fpga().Detach(id);
            }
        }
        m_Hooks.clear();
        m_Bench.reset();
    }

    // Builds the controller on a fresh bench; `stored` are values in the data model before.
    void Build(UnitMode_e mode, const std::vector<std::vector<std::string>>& stored = {})
    {
        ClearWrites();
        m_Bench = std::make_unique<ControllerTestBench>(ControllerTestBench::Options{mode, ""});
        SimRegisterSpace& fpga = m_Bench->Board().Fpga();
        const auto record = [this](uint64_t offset, uint32_t value)
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (m_Writes.empty())
            {
                // The expanders' state when the FPGA part of the start-up begins.
                m_Rs232AtFirstWrite = Expander21().DrivenLevel(PIN_RS232);
                m_ModeAtFirstWrite = Expander20().DrivenLevel(PIN_MODE_2);
            }
            m_Writes.emplace_back(static_cast<unsigned>(offset), value);
        };
        const auto countReads = [this](uint64_t offset) -> std::optional<uint32_t>
        {
            if (offset == HdbtController::REG_HDBT_LINK)
            {
                ++m_LinkReads;
            }
            return std::nullopt;
        };
        m_Hooks = {fpga.Attach(HdbtController::REG_HDBT_ENABLE, 16, countReads, record),
                   fpga.Attach(HdbtController::REG_HDBT_CLEAR, 4, nullptr, record)};
        for (int id : m_Hooks)
        {
            ASSERT_GT(id, 0) << "another model hooks the HDBaseT registers";
        }
        for (const std::vector<std::string>& value : stored)
        {
            m_Bench->Set(value.at(0), value.at(1), value.at(2));
        }
        BoardDrivers& drivers = BenchDrivers();
        // The expanders start from their power-on state, whatever a test before left there.
        for (SimNca9555* chip : {&Expander20(), &Expander21()})
        {
            for (uint16_t reg = 2; reg < 8; ++reg)
            {
                chip->WriteRegister(reg, reg >= 6 ? 0xFF : (reg >= 4 ? 0x00 : 0xFF));
            }
        }
        m_Bench->StartClock();
        m_Expanders =
            std::make_unique<Nca9555ControlHal>(drivers.I2cBus0(), drivers.I2cBus1(), drivers.Gpio());
        // The start-up sleeps on the clock (the chip's reset pulse, then 800 ms): keep it moving.
        std::atomic<bool> built{false};
        std::thread pump(
            [&]
            {
                while (!built.load())
                {
                    XP::CClock::Advance(10);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
        m_Hdbt = std::make_unique<HdbtController>(m_Bench->Engine(), m_Bench->Schedule(),
                                                  FpgaMemAdapter::Instance(), *m_Expanders);
        built.store(true);
        pump.join();
        ASSERT_TRUE(m_Bench->Settle());
    }

    SimNca9555& Expander20() { return *m_Bench->Board().ModelAs<SimNca9555>("expander-20"); }
    SimNca9555& Expander21() { return *m_Bench->Board().ModelAs<SimNca9555>("expander-21"); }
    std::vector<Write_t> Writes()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Writes;
    }
    void ClearWrites()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Writes.clear();
    }
    void SetLink(unsigned link, unsigned count)
    {
        m_Bench->Board().Fpga().Poke(HdbtController::REG_HDBT_LINK, link);
        m_Bench->Board().Fpga().Poke(HdbtController::REG_HDBT_COUNT, count);
    }

    std::unique_ptr<ControllerTestBench> m_Bench;
    std::vector<int> m_Hooks;
    std::unique_ptr<Nca9555ControlHal> m_Expanders;
    std::unique_ptr<HdbtController> m_Hdbt;
    std::mutex m_Mutex;  // guards the three below
    std::vector<Write_t> m_Writes;
    int m_Rs232AtFirstWrite = -2;
    int m_ModeAtFirstWrite = -2;
    std::atomic<unsigned> m_LinkReads{0};
};

// A transmitter receives over HDBaseT, a receiver transmits: the expanders are set up, the mode
// set and RS-232 enabled before the three FPGA writes, in their order; the group exists and
// nothing is published before the first status run.
TEST_F(HdbtControllerTest, StartUpInBothUnitModes)
{
    struct Case_t
    {
        UnitMode_e mode;
        int mode0, mode1, mode2, mode3;  // expander levels of the HDBaseT mode pins
    };
    for (const Case_t& c :
         {Case_t{UNIT_MODE_TRANSMITTER, 0, 0, 1, 0}, Case_t{UNIT_MODE_RECEIVER, 1, 1, 0, 1}})
    {
        SCOPED_TRACE("unit mode " + std::to_string(c.mode));
        Build(c.mode);
        EXPECT_EQ(Writes(), (std::vector<Write_t>{{0x900A0, 1}, {0x900A4, 3200}, {0x90044, 0}}));
        EXPECT_EQ(m_Rs232AtFirstWrite, 1) << "RS-232 enabled before the FPGA writes";
        EXPECT_EQ(m_ModeAtFirstWrite, c.mode2) << "the mode set before the FPGA writes";
        EXPECT_EQ(Expander20().DrivenLevel(PIN_MODE_0), c.mode0);
        EXPECT_EQ(Expander20().DrivenLevel(PIN_MODE_1), c.mode1);
        EXPECT_EQ(Expander20().DrivenLevel(PIN_MODE_2), c.mode2);
        EXPECT_EQ(Expander21().DrivenLevel(PIN_MODE_3), c.mode3);
        EXPECT_EQ(Expander21().DrivenLevel(PIN_RS232), 1);
        EXPECT_EQ(Expander21().DrivenLevel(PIN_PSE_SWITCH), 0) << "nothing stored: supply off";
        EXPECT_TRUE(m_Bench->ClientSet({{"hdbtPseModeSelect", ".0", "0"}}).Success()) << "the group exists";
        EXPECT_EQ(m_Bench->Get("hdbtConnectLinkStatus", ".0"), "");
        TearDown();
    }
}

// The status run: link state from 0x900A8, the speed figure while fully up, 0x900A4 following;
// no active input format, or one without a table entry, writes nothing at all.
TEST_F(HdbtControllerTest, StatusRunPublishesLinkStateAndSpeed)
{
    struct Case_t
    {
        const char* what;
        unsigned link;
        unsigned count;
        const char* chroma;
        const char* depth;
        std::vector<Write_t> writes;  // of the run
        const char* status;           // "" nothing written
        const char* speed;
    };
    const Case_t cases[] = {
        {"link up, not fully", 1, 100, "3", "2", {{0x900A4, 3200}}, "3", "0"},
        {"fully up 4:2:2 10 bit", 3, 100, "3", "2", {{0x900A4, 3202}}, "3", "16000"},
        {"fully up 4:2:0 12 bit", 3, 7, "2", "3", {{0x900A4, 3202}}, "3", "1008"},
        {"fully up RGB 8 bit", 7, 1000, "1", "1", {{0x900A4, 3202}}, "3", "192000"},
        {"fully up 4:4:4 8 bit", 3, 5, "4", "1", {{0x900A4, 3202}}, "3", "960"},
        {"no link", 0, 100, "3", "2", {{0x900A4, 3200}}, "1", "0"},
        {"only bit 1", 2, 100, "3", "2", {{0x900A4, 3200}}, "1", "0"},
        {"no active input", 3, 100, "0", "2", {}, "", ""},
        {"chroma 5", 3, 100, "5", "2", {}, "", ""},
        {"chroma 6", 3, 100, "6", "2", {}, "", ""},
        {"depth 0", 3, 100, "3", "0", {}, "", ""},
        {"depth 4", 3, 100, "3", "4", {}, "", ""},
        {"depth 5", 3, 100, "3", "5", {}, "", ""},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.what);
        Build(UNIT_MODE_RECEIVER, {{"inputselectionActiveVideoChromaFormat", ".0", c.chroma},
                                   {"inputselectionActiveVideoColorDepth", ".0", c.depth}});
        SetLink(c.link, c.count);
        ClearWrites();
        const unsigned reads = m_LinkReads.load();
        ASSERT_TRUE(m_Bench->Advance(1000));
        EXPECT_EQ(m_LinkReads.load(), reads + 1) << "one run";
        EXPECT_EQ(Writes(), c.writes);
        EXPECT_EQ(m_Bench->Get("hdbtConnectLinkStatus", ".0"), c.status);
        EXPECT_EQ(m_Bench->Get("hdbtConnectLinkSpeedStatus", ".0"), c.speed);
        TearDown();
    }
}

// The supply follows every client write at once (any value but 1 switches it off; any mode but
// 0 sets the mode line) and the stored values at start.
TEST_F(HdbtControllerTest, SupplySwitchAndModeFollowWritesAndStoredValues)
{
    Build(UNIT_MODE_TRANSMITTER, {{"hdbtPseEnable", ".0", "1"}, {"hdbtPseModeSelect", ".0", "1"}});
    EXPECT_EQ(Expander21().DrivenLevel(PIN_PSE_SWITCH), 1);
    EXPECT_EQ(Expander21().DrivenLevel(PIN_PSE_MODE), 1);
    struct Case_t
    {
        const char* name;
        const char* value;
        unsigned pin;
        int level;
    };
    const Case_t cases[] = {
        {"hdbtPseEnable", "2", PIN_PSE_SWITCH, 0},   {"hdbtPseEnable", "1", PIN_PSE_SWITCH, 1},
        {"hdbtPseEnable", "0", PIN_PSE_SWITCH, 0},   {"hdbtPseEnable", "1", PIN_PSE_SWITCH, 1},
        {"hdbtPseEnable", "7", PIN_PSE_SWITCH, 0},   {"hdbtPseModeSelect", "0", PIN_PSE_MODE, 0},
        {"hdbtPseModeSelect", "1", PIN_PSE_MODE, 1}, {"hdbtPseModeSelect", "0", PIN_PSE_MODE, 0},
        {"hdbtPseModeSelect", "5", PIN_PSE_MODE, 1},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + " " + c.value);
        ASSERT_TRUE(m_Bench->ClientSet({{c.name, ".0", c.value}}).Success());
        ASSERT_TRUE(m_Bench->Settle());
        EXPECT_EQ(Expander21().DrivenLevel(c.pin), c.level);
        EXPECT_EQ(Expander21().DrivenLevel(PIN_RS232), 1) << "the other pins of the port stay";
    }
}

// A change of the watched connection status (the HDMI input's on a transmitter, the HDMI
// output's on a receiver) moves the next run to 1000 ms after it; the other one does nothing.
TEST_F(HdbtControllerTest, ConnectionChangeRearmsTheStatusTimer)
{
    struct Case_t
    {
        UnitMode_e mode;
        const char* watched;
        const char* other;
    };
    for (const Case_t& c :
         {Case_t{UNIT_MODE_TRANSMITTER, "hdmiinputConnectionStatus", "hdmioutputConnectionStatus"},
          Case_t{UNIT_MODE_RECEIVER, "hdmioutputConnectionStatus", "hdmiinputConnectionStatus"}})
    {
        SCOPED_TRACE(c.watched);
        Build(c.mode);
        const unsigned reads = m_LinkReads.load();
        ASSERT_TRUE(m_Bench->Advance(600));
        m_Bench->Set(c.other, ".1", "1");
        ASSERT_TRUE(m_Bench->Settle());
        m_Bench->Set(c.watched, ".1", "1");
        ASSERT_TRUE(m_Bench->Settle());
        ASSERT_TRUE(m_Bench->Advance(900));
        EXPECT_EQ(m_LinkReads.load(), reads) << "the run due at 1000 ms was moved";
        ASSERT_TRUE(m_Bench->Advance(100));
        EXPECT_EQ(m_LinkReads.load(), reads + 1) << "1000 ms after the change";
        ASSERT_TRUE(m_Bench->Advance(1000));
        EXPECT_EQ(m_LinkReads.load(), reads + 2) << "and every 1000 ms from there";
        TearDown();
    }
}

}  // namespace
