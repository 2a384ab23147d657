/*
 * Checks that address windows declared in a description act as hooked registers, while undeclared
 * addresses become plain memory kept in a file. Start writes a description with the given windows
 * and models and starts a fresh board on it; a model finds its window by name, whereas a driver
 * maps it by physical address, and both reach the same words. The first test follows one board
 * from mapping to Stop, and the second goes through windows and models that must keep it from
 * starting.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"
#include "sim/tests/SimBoardFixture.h"

namespace
{

// A model on a declared window, as a MAC's PHY model is: a status word it answers and a
// command word whose writes it records.
class WindowModel : public SimModel
{
public:
    using SimModel::SimModel;
    bool Attach(SimBoard& board, const nlohmann::json& config) override
    {
        // A name the board does not declare gives null, which fails the model and with it Start,
        // as the "mac9" case shows.
        SimRegisterSpace* space = board.Window(config.value("window", std::string()));
        // Hook offsets count from the window's base: the 8 bytes cover the status word at 0x08 and
        // the command word at 0x0C.
        return space && space->Attach(
                            0x08, 8,
                            [](uint64_t at) -> std::optional<uint32_t>
                            { return at == 0x08 ? std::optional<uint32_t>(0x4) : std::nullopt; },
                            [this](uint64_t at, uint32_t value)
                            {
                                // The hook also sees writes to the status word, which must not be
                                // recorded.
                                if (at == 0x0C)
                                    written.push_back(value);
                            }) > 0;
    }
    std::vector<uint32_t> written;
};

const auto s_window = RegisterSimModel<WindowModel>("test.window");

// The windows lie apart: mac0 ends at 0xFF0B1000, well below mac1's base.
const nlohmann::json kWindows = {{{"name", "mac0"}, {"base", "0xFF0B0000"}, {"size", "0x1000"}},
                                 {{"name", "mac1"}, {"base", "0xFF0C0000"}, {"size", "0x1000"}}};

class SimBoardWindowsTest : public SimBoardFixture
{
protected:
    bool Start(const nlohmann::json& windows, const nlohmann::json& models)
    {
        WriteDescription({{"fpga", {{"base", "0x80000000"}, {"size", "0x20000000"}}},
                          {"windows", windows},
                          {"models", models}});
        // The assignment destroys any earlier board before Start runs, so two boards never compete
        // for the same control socket.
        m_board = std::make_unique<SimBoard>(m_root);
        return m_board->Start();
    }
};

TEST_F(SimBoardWindowsTest, DeclaredWindowsAreHookedRegistersOthersStayFiles)
{
    ASSERT_TRUE(Start(kWindows, {{{"name", "phy"}, {"type", "test.window"}, {"window", "mac0"}}}));
    // The board owns the model, so this pointer is used only before Stop.
    auto* model = m_board->ModelAs<WindowModel>("phy");
    ASSERT_NE(model, nullptr);

    auto mac0 = m_board->MapWindow("/dev/mem", 0xFF0B0000, 0x1000);
    ASSERT_NE(mac0, nullptr);
    EXPECT_EQ(mac0->Data(), nullptr) << "a register window has no plain memory behind it";
    EXPECT_EQ(mac0->Read32(0x08), 0x4u);
    mac0->Write32(0x0C, 0x60C60000);
    EXPECT_EQ(model->written, std::vector<uint32_t>{0x60C60000});
    // The hook does not swallow the write: the value is stored as well as recorded.
    EXPECT_EQ(m_board->Window("mac0")->Peek(0x0C), 0x60C60000u);

    // A part of the window reaches the same words at their own offsets.
    auto part = m_board->MapWindow("/dev/mem", 0xFF0B0008, 8);
    // It begins at mac0's 0x08, so its offsets 0 and 4 are the status and command words.
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->Read32(0), 0x4u);
    EXPECT_EQ(part->Read32(4), 0x60C60000u);

    // A window without a model is register memory of its own, not a file.
    auto mac1 = m_board->MapWindow("/dev/mem", 0xFF0C0000, 0x1000);
    ASSERT_NE(mac1, nullptr);
    // The same offset as mac0's status word, to show that the two windows share neither storage
    // nor hooks.
    mac1->Write32(0x08, 0x1234);
    EXPECT_EQ(mac1->Read32(0x08), 0x1234u);
    EXPECT_EQ(mac0->Read32(0x08), 0x4u);

    // An undeclared window keeps plain memory in a file.
    auto other = m_board->MapWindow("/dev/mem", 0xFF0E0000, 0x1000);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other->Data(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(m_root + "/var/sim/mem-ff0e0000.bin"));
    EXPECT_FALSE(std::filesystem::exists(m_root + "/var/sim/mem-ff0b0000.bin"));
    EXPECT_FALSE(std::filesystem::exists(m_root + "/var/sim/mem-ff0c0000.bin"));

    // Straddling a window's start or end is refused, not half-served.
    EXPECT_EQ(m_board->MapWindow("/dev/mem", 0xFF0AF000, 0x2000), nullptr);
    // Ends at 0xFF0B1004, 4 bytes past the window.
    EXPECT_EQ(m_board->MapWindow("/dev/mem", 0xFF0B0FFC, 8), nullptr);
    // Lies wholly inside mac0 but does not start on a 4-byte boundary.
    EXPECT_EQ(m_board->MapWindow("/dev/mem", 0xFF0B0002, 4), nullptr);

    // Calls the handler directly, without the control socket. Windows come back in declared order,
    // with bases and sizes as numbers although the description gave hex text.
    const nlohmann::json list = m_board->HandleControl({{"op", "list"}});
    ASSERT_EQ(list["windows"].size(), 2u);
    EXPECT_EQ(list["windows"][0],
              (nlohmann::json{{"name", "mac0"}, {"base", 0xFF0B0000u}, {"size", 0x1000u}}));

    // After Stop a driver still holding the window reads the stored word, not a gone model.
    m_board->Stop();
    // The model's 0x4 came from its read hook and was never stored, so the word underneath is
    // still 0.
    EXPECT_EQ(mac0->Read32(0x08), 0u);
    // The mapping outlives Stop as plain register memory, so a late write is kept and read back.
    mac0->Write32(0x0C, 1);
    EXPECT_EQ(mac0->Read32(0x0C), 1u);
}

TEST_F(SimBoardWindowsTest, StartRefusesBadWindows)
{
    // In order: no list at all, a missing name, base or size, a zero size, a size and a base that
    // are not multiples of 4, and a range that wraps past 64 bits (0xFFFFFFFFFFFFF000 + 0x2000
    // gives 0x1000). Then one that runs over the end of the FPGA block, a repeated name, and two
    // windows that overlap from 0xFF0B1000.
    const nlohmann::json bad[] = {
        "mac0",
        {{{"base", "0xFF0B0000"}, {"size", "0x1000"}}},
        {{{"name", "mac0"}, {"size", "0x1000"}}},
        {{{"name", "mac0"}, {"base", "0xFF0B0000"}}},
        {{{"name", "mac0"}, {"base", "0xFF0B0000"}, {"size", 0}}},
        {{{"name", "mac0"}, {"base", "0xFF0B0000"}, {"size", "0x1002"}}},
        {{{"name", "mac0"}, {"base", "0xFF0B0002"}, {"size", "0x1000"}}},
        {{{"name", "mac0"}, {"base", "0xFFFFFFFFFFFFF000"}, {"size", "0x2000"}}},
        {{{"name", "fpga"}, {"base", "0x9FFFF000"}, {"size", "0x2000"}}},
        {{{"name", "mac0"}, {"base", "0xFF0B0000"}, {"size", "0x1000"}},
         {{"name", "mac0"}, {"base", "0xFF0C0000"}, {"size", "0x1000"}}},
        {{{"name", "mac0"}, {"base", "0xFF0B0000"}, {"size", "0x2000"}},
         {{"name", "mac1"}, {"base", "0xFF0B1000"}, {"size", "0x1000"}}},
    };
    // The model list is empty, so a refusal can come only from the windows.
    for (const auto& windows : bad)
        EXPECT_FALSE(Start(windows, nlohmann::json::array())) << windows.dump();

    // A model must name a window the board declares.
    EXPECT_FALSE(Start(kWindows, {{{"name", "phy"}, {"type", "test.window"}, {"window", "mac9"}}}));
    EXPECT_FALSE(Start(kWindows, {{{"name", "phy"}, {"type", "yt8521s"}}}));
    // Offset 0x1000 equals the window's size, so the registers would start just past its end.
    EXPECT_FALSE(
        Start(kWindows, {{{"name", "phy"}, {"type", "yt8521s"}, {"window", "mac0"}, {"offset", "0x1000"}}}));
    // PHY addresses have five bits, 0 to 31, so 32 is the first one out of range.
    EXPECT_FALSE(Start(
        kWindows, {{{"name", "phy"}, {"type", "yt8521s"}, {"window", "mac0"}, {"phys", {{"eth0", 32}}}}}));
    // The same entry with address 3 starts, which pins the refusal above on the number alone.
    EXPECT_TRUE(Start(kWindows,
                      {{{"name", "phy"}, {"type", "yt8521s"}, {"window", "mac0"}, {"phys", {{"eth0", 3}}}}}));
}

}  // namespace
