/*
 * Runs a simulated board from a JSON description under the fixture's root and checks it from the
 * driver's side. A description names its models by type, Start creates them from the registry, and
 * attaching a model hooks it to the board's registers, interrupt lines or buses. The tests then
 * use windows, lines and buses, taken from the board or through the hardware seam, to see that
 * driver and model meet at the same words. The rest give Start input it must refuse or replace by
 * defaults, and read back the network adapters.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "sim/SimI2cBus.h"
#include "sim/SimI2cDevice.h"
#include "sim/SimInterruptLine.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"
#include "sim/tests/SimBoardFixture.h"
#include "xp/CRootDir.h"

namespace
{

// A model that hooks a status register of the FPGA block and raises the UIO line on a
// "go" write, as the FPGA models do.
class StatusModel : public SimModel
{
public:
    using SimModel::SimModel;
    // Returning false makes the whole Start fail; the bad-description test relies on this with a
    // "test.status" entry that has no offset.
    bool Attach(SimBoard& board, const nlohmann::json& config) override
    {
        uint64_t offset = 0;
        // Numbers may come as hex text: "0x2000" puts the two hooked words at 0x2000 and 0x2004.
        if (!GetNumber(config, "offset", offset))
            return false;
        SimRegisterSpace& fpga = board.Fpga();
        SimInterruptLine* line = board.Interrupt("/dev/uio4");
        // A missing line refuses the model before any hook exists, so the write hook can use the
        // captured pointer unchecked. The hooks get offsets within the block, not within the
        // caller's window. The read hook answers just the second word; nullopt leaves the first to
        // its stored value.
        return line && fpga.Attach(
                           offset, 8,
                           [offset](uint64_t at) -> std::optional<uint32_t>
                           { return at == offset + 4 ? std::optional<uint32_t>(0xC0FFEE) : std::nullopt; },
                           [line](uint64_t, uint32_t value)
                           {
                               // Other values leave the line alone, so a single "go" write gives a
                               // count of exactly 1.
                               if (value == 1)
                                   line->Pulse();
                           }) > 0;
    }
};

// Runs during static initialisation, so the type is known before a test starts a board.
const auto s_status = RegisterSimModel<StatusModel>("test.status");

using SimBoardTest = SimBoardFixture;

TEST_F(SimBoardTest, DescriptionIsFoundUnderTheRoot)
{
    EXPECT_FALSE(SimBoard::HasDescription(m_root));
    // Needs a host without a board description at its own root.
    EXPECT_FALSE(SimBoard::HasDescription("/"));
    WriteDescription(nlohmann::json::object());
    EXPECT_TRUE(SimBoard::HasDescription(m_root));
    EXPECT_TRUE(SimBoard::HasDescription(m_root + "/"));
}

TEST_F(SimBoardTest, DriversReachTheModelsThroughTheSeam)
{
    // Only the models are given here; the register block, bus and line used below come with
    // StartBoard.
    ASSERT_TRUE(StartBoard(
        {{{"name", "status"}, {"type", "test.status"}, {"offset", "0x2000"}},
         {{"name", "lt9611uxc"}, {"type", "i2c.registers"}, {"bus", "/dev/i2c-0"}, {"address", 0x2B}}}));
    // The seam gets a raw pointer and the fixture keeps ownership, so the board must outlive the
    // calls made through the seam.
    HW::CHardwareSeam::Install(m_board.get());

    // The register block: a window anywhere inside it sees the same words and hooks.
    auto window = HW::CHardwareSeam::MapWindow("/dev/mem", 0x80000000, 0x20000000);
    // Starts 0x2000 into the block: offset 4 here is 0x2004 there, the word the model answers.
    auto part = HW::CHardwareSeam::MapWindow("/dev/mem", 0x80002000, 0x100);
    auto interrupt = HW::CHardwareSeam::OpenInterrupt("/dev/uio4");
    ASSERT_TRUE(window && part && interrupt);
    // Registers offer no plain pointer, as an access through one would bypass the hooks.
    EXPECT_EQ(window->Data(), nullptr);
    EXPECT_EQ(window->Size(), 0x20000000u);
    EXPECT_EQ(part->Read32(4), 0xC0FFEEu);
    // The write is both stored, so the smaller window reads 1 at its offset 0, and passed to the
    // hook, which pulses the line.
    window->Write32(0x2000, 1);
    EXPECT_EQ(part->Read32(0), 1u);
    uint32_t count = 0;
    // A zero timeout is enough: the hook has already run inside Write32, so the pulse is pending.
    EXPECT_EQ(interrupt->Wait(0, count), 1);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(part->Read32(0x100), 0u);  // past the window

    // I2C: the chip in the description answers, the one left out does not.
    auto bus = HW::CHardwareSeam::OpenI2cBus("/dev/i2c-0");
    ASSERT_NE(bus, nullptr);
    // The first byte selects register 0x10 and the second is the value stored there.
    std::vector<HW::I2cMessage> write{{0x2B, false, {0x10, 0x5A}}};
    EXPECT_TRUE(bus->Transfer(write));
    EXPECT_EQ(m_board->ModelAs<SimI2cDevice>("lt9611uxc")->Peek(0x10), 0x5A);
    std::vector<HW::I2cMessage> absent{{0x4D, false, {0x10}}};
    EXPECT_FALSE(bus->Transfer(absent));
    EXPECT_EQ(HW::CHardwareSeam::OpenI2cBus("/dev/i2c-7"), nullptr);
    EXPECT_EQ(HW::CHardwareSeam::OpenInterrupt("/dev/uio0"), nullptr);
}

TEST_F(SimBoardTest, OtherWindowsArePlainMemoryInAFilePerWindow)
{
    ASSERT_TRUE(StartBoard());
    auto ddr = m_board->MapWindow("/dev/mem", 0x10000000, 0x2000);
    ASSERT_NE(ddr, nullptr);
    ASSERT_NE(ddr->Data(), nullptr);
    // The last word of the window: 0x2000 - 4 = 0x1FFC.
    ddr->Write32(0x1FFC, 0x01020304);
    ddr->Data()[0] = 0x7E;

    // A second mapping of the same window shares the bytes, as two mappings of DDR do.
    auto again = m_board->MapWindow("/dev/mem", 0x10000000, 0x1000);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Data()[0], 0x7E);
    // The file is named after the window's base in hex and keeps the size of the first mapping;
    // the shorter second one must not shrink it.
    EXPECT_EQ(std::filesystem::file_size(m_root + "/var/sim/mem-10000000.bin"), 0x2000u);
    EXPECT_FALSE(std::filesystem::exists(m_root + "/var/sim/mem-80000000.bin"));

    // A window that straddles the register block is refused, not half-served.
    EXPECT_EQ(m_board->MapWindow("/dev/mem", 0x7FFFF000, 0x2000), nullptr);
    // The block ends at 0xA0000000 and this window at 0xA0000004, so it starts inside and runs 4
    // bytes over.
    EXPECT_EQ(m_board->MapWindow("/dev/mem", 0x9FFFFFFC, 8), nullptr);
    EXPECT_EQ(m_board->MapWindow("/dev/mem", 0x10000000, 0), nullptr);
}

TEST_F(SimBoardTest, StartRefusesABadDescription)
{
    // Each entry is a whole model list. The first ones cover an unknown or missing type, an
    // undeclared bus, an address above the 7-bit limit of 0x7F, a repeated name, two chips at one
    // address, and a model whose own Attach fails.
    const nlohmann::json bad[] = {
        {{{"type", "no.such.model"}}},
        {{{"name", "x"}}},
        {{{"type", "i2c.registers"}, {"bus", "/dev/i2c-9"}, {"address", 0x10}}},
        {{{"type", "i2c.registers"}, {"bus", "/dev/i2c-0"}, {"address", 0x80}}},
        {{{"name", "a"}, {"type", "i2c.registers"}, {"bus", "/dev/i2c-0"}, {"address", 0x10}},
         {{"name", "a"}, {"type", "i2c.registers"}, {"bus", "/dev/i2c-0"}, {"address", 0x11}}},
        {{{"name", "a"}, {"type", "i2c.registers"}, {"bus", "/dev/i2c-0"}, {"address", 0x10}},
         {{"name", "b"}, {"type", "i2c.registers"}, {"bus", "/dev/i2c-0"}, {"address", 0x10}}},
        {{{"type", "test.status"}}},
        // Texts that are not text: refused like missing ones, never an exception out of Start.
        {{{"type", 5}}},
        {{{"name", 5}, {"type", "i2c.registers"}, {"bus", "/dev/i2c-0"}, {"address", 0x10}}},
        {{{"type", "i2c.registers"}, {"bus", 0}, {"address", 0x10}}},
        {{{"type", "lt9611uxc"}, {"bus", "/dev/i2c-0"}, {"address", 0x2B}, {"edid", 1}}},
        {{{"type", "yt8521s"}, {"window", 3}}},
        {{{"type", "soundcards"}, {"cards", {{{"controls", {{{"name", 1}}}}}}}}},
    };
    for (const auto& models : bad)
    {
        EXPECT_FALSE(StartBoard(models)) << models.dump();
        // A refused Start must leave no control socket in the file system.
        EXPECT_FALSE(std::filesystem::exists(m_root + SimBoard::kControlSocketPath));
    }
    // From here the fault lies outside the model list, so the whole description is written: a
    // block with a size but no base, text in place of a bus list, a window name that is a number,
    // and a file that does not parse.
    WriteDescription({{"fpga", {{"size", 64}}}});
    EXPECT_FALSE(SimBoard(m_root).Start());
    WriteDescription({{"i2c", "/dev/i2c-0"}});
    EXPECT_FALSE(SimBoard(m_root).Start());
    WriteDescription({{"windows", {{{"name", 1}, {"base", 0x40000000}, {"size", 0x1000}}}}});
    EXPECT_FALSE(SimBoard(m_root).Start());
    // The temporary stream closes at the end of the statement, so the text is on disk before Start
    // reads it.
    std::ofstream(m_root + SimBoard::kDescriptionPath) << "{ not json";
    EXPECT_FALSE(SimBoard(m_root).Start());
}

// A yes/no or text setting of the wrong kind falls back to its default, as an absent one does;
// reading it as a boolean or string would throw out of Start and end the daemon.
TEST_F(SimBoardTest, SettingsOfTheWrongKindFallBackToTheirDefaults)
{
    const nlohmann::json models[] = {
        {{"type", "i2c.registers"}, {"bus", "/dev/i2c-0"}, {"address", 0x10}, {"banked", 5}},
        {{"type", "lt86121ex"}, {"bus", "/dev/i2c-0"}, {"address", 0x4D}, {"hotplug", "yes"}},
        {{"type", "soundcards"}, {"cards", {{{"mixer", 7}, {"id", false}}}}},
    };
    for (const auto& model : models)
    {
        // The entries are single objects, while StartBoard takes a list, hence the explicit array.
        EXPECT_TRUE(StartBoard(nlohmann::json::array({model}))) << model.dump();
        // Destroys the board before the next one starts on the same root and control socket path.
        m_board.reset();
    }
}

TEST_F(SimBoardTest, StartNeedsTheXpRootToBeTheBoard)
{
    // A first successful start shows that the description is good and leaves it on disk.
    ASSERT_TRUE(StartBoard());
    m_board.reset();
    // Now only the XP root differs from the board's root, so the refusal below can have no other
    // cause.
    ASSERT_TRUE(XP::CRootDir::Set("/"));
    EXPECT_FALSE(SimBoard(m_root).Start());
}

TEST_F(SimBoardTest, ShippedBoardDescriptionStarts)
{
    CopyShippedDescription();
    SimBoard board(m_root);
    // The devices and addresses checked below are those of the shipped description; a change there
    // must be matched here.
    ASSERT_TRUE(board.Start());
    EXPECT_NE(board.I2cBus("/dev/i2c-0"), nullptr);
    EXPECT_NE(board.I2cBus("/dev/i2c-1"), nullptr);
    EXPECT_NE(board.Interrupt("/dev/uio4"), nullptr);
    EXPECT_EQ(board.FpgaBase(), 0x80000000u);
    EXPECT_EQ(board.Fpga().Size(), 0x20000000u);
}

// The board answers the seam's network questions from its description, never from the host.
TEST_F(SimBoardTest, NetworkAdaptersComeFromTheDescription)
{
    // Flattens the list to "name=mac " items, so one comparison checks names, addresses, order and
    // count.
    auto names = [](const std::vector<HW::NetworkAdapter>& adapters)
    {
        std::string text;
        for (const auto& adapter : adapters)
            text += adapter.name + "=" + adapter.mac + " ";
        return text;
    };
    CopyShippedDescription();
    {
        // The inner scope ends this board before the description is rewritten and another one
        // starts on the same root.
        SimBoard board(m_root);
        ASSERT_TRUE(board.Start());
        EXPECT_EQ(names(board.NetworkAdapters()),
                  "eth0=02:51:56:00:00:01 eth1=02:51:56:00:00:02 eth2=02:51:56:00:00:03 ");
        EXPECT_EQ(board.HostName(), "quorvale");
    }
    WriteDescription({{"network", {{{"name", "eth5"}}, {{"mac", "02:00:00:00:00:09"}}}}});
    {
        SimBoard board(m_root);
        ASSERT_TRUE(board.Start());
        EXPECT_EQ(names(board.NetworkAdapters()), "eth5= ") << "an entry without a name is skipped";
    }
    // The host interface a port sends through: its "simInterface", else its own name.
    WriteDescription(
        {{"network", {{{"name", "eth0"}, {"simInterface", "lo"}}, {{"name", "eth1"}, {"mac", 7}}}}});
    {
        SimBoard board(m_root);
        ASSERT_TRUE(board.Start());
        EXPECT_EQ(names(board.NetworkAdapters()), "eth0= eth1= ") << "a MAC that is not text is none";
        EXPECT_EQ(board.SimInterface(0), "lo");
        EXPECT_EQ(board.SimInterface(1), "eth1");
        // Only ports 0 and 1 exist; an index past the end gives an empty name.
        EXPECT_EQ(board.SimInterface(2), "");
    }
    ASSERT_TRUE(StartBoard());
    EXPECT_EQ(names(m_board->NetworkAdapters()),
              "eth0=02:00:00:00:00:01 eth1=02:00:00:00:00:02 eth2=02:00:00:00:00:03 ");
}

}  // namespace
