// The board-periphery models through the control socket's requests, as qvlsim and the
// process tests reach them.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "sim/SimBoard.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimLt8668sx.h"
#include "sim/models/SimMipiBridge.h"
#include "sim/tests/SimBoardFixture.h"

namespace
{

// Starts small simulated boards whose descriptions name just the models under test, then works
// them from two sides: JSON requests through the control entry point, and 32-bit reads and writes
// in the FPGA register space. What is set on one side is mostly checked on the other, so a test
// shows that a model's requests, registers and state report agree. A board must be started before
// either side is used, since both are reached through m_board. Registers that act on a strobe are
// pulsed 0, 1, 0, and the state reports count the pulses.
class SimPeripheryModelsTest : public SimBoardFixture
{
protected:
    // A refused request still gives a reply, with ok false, so the tests can check refusals and
    // results the same way.
    nlohmann::json Control(nlohmann::json request) { return m_board->HandleControl(request); }
};

TEST_F(SimPeripheryModelsTest, MipiBridgeAndAudioInterface)
{
    ASSERT_TRUE(StartBoard({{{"name", "mipi"}, {"type", "mipibridge"}, {"port0", "0x10"}},
                            {{"name", "audio"}, {"type", "audiointerface"}, {"pcmRate", 48000}}}));
    SimRegisterSpace& fpga = m_board->Fpga();

    // Port 0 answers with the word from its description although this test never opens the receive
    // block at 0x901AC.
    EXPECT_EQ(fpga.Read32(0x90180), 0x10u);
    EXPECT_TRUE(Control({{"model", "mipi"}, {"op", "mipi.format"}, {"port", 1}, {"value", "0x20"}})["ok"]);
    EXPECT_EQ(fpga.Read32(0x90184), 0x20u);
    // The ports are numbered 0 and 1, so 2 is the first number refused.
    EXPECT_FALSE(Control({{"model", "mipi"}, {"op", "mipi.format"}, {"port", 2}, {"value", 1}})["ok"]);
    EXPECT_EQ(fpga.Read32(0x901C4), 0u);
    fpga.Write32(0x901B0, 3);
    // 0x5 carries two settings: bit 0 turns the bypass on, and the bits above it hold 5 >> 1 = 2,
    // which the state reports as blackFrame.
    fpga.Write32(0x90198, 0x5);
    EXPECT_EQ(fpga.Read32(0x901C8), 1u);
    // Going into reset with 3 and out again with 0 counts as one reset in the state below.
    fpga.Write32(0x90194, 3);
    EXPECT_EQ(fpga.Read32(0x901C4), 0u);
    fpga.Write32(0x90194, 0);
    const auto mipi = Control({{"model", "mipi"}, {"op", "mipi.state"}});
    EXPECT_EQ(mipi["txOpen"], true);
    EXPECT_EQ(mipi["rxOpen"], false);
    EXPECT_EQ(mipi["bypass"], true);
    EXPECT_EQ(mipi["blackFrame"], 2);
    EXPECT_EQ(mipi["resets"], 1);

    EXPECT_EQ(fpga.Read32(0x906B4), 48000u);
    EXPECT_TRUE(Control({{"model", "audio"}, {"op", "audio.pcmRate"}, {"value", 96000}})["ok"]);
    EXPECT_EQ(fpga.Read32(0x906B4), 96000u);
    fpga.Write32(0x90644, 9);
    fpga.Write32(0x90770, 44100 * 512);
    fpga.Write32(0x90774, 148500000);
    // The clock and its reference are written first; one full pulse then counts as a single load,
    // not one for each of the three writes.
    for (uint32_t strobe : {0u, 1u, 0u})
        fpga.Write32(0x90778, strobe);
    fpga.Write32(0x90754, 0);
    // The upper half is the offset and the lower half the length: 0x01000040 announces 0x40 bytes
    // at 0x100.
    fpga.Write32(0x90758, 0x01000040);
    for (uint32_t strobe : {0u, 1u, 0u})
        fpga.Write32(0x90750, strobe);
    const auto audio = Control({{"model", "audio"}, {"op", "audio.state"}});
    EXPECT_EQ(audio["analogOutputOpen"], true);
    EXPECT_EQ(audio["mclk"], 44100 * 512);
    EXPECT_EQ(audio["mclkReference"], 148500000);
    EXPECT_EQ(audio["mclkLoads"], 1);
    EXPECT_EQ(audio["blocks"], 1);
    EXPECT_EQ(audio["lastBlock"]["offset"], 0x100);
    EXPECT_EQ(audio["lastBlock"]["length"], 0x40);
    EXPECT_EQ(fpga.Read32(0x90678), 1u);
}

// Announced Dante blocks are captured from the window in order while a capture runs; a board
// without the window refuses one.
// The receive ports see the picture the HDMI receiver chip sends, only while the receive block
// is open and out of reset; a word given to a port stands in for it.
TEST_F(SimPeripheryModelsTest, MipiReceivePortsShowTheChipsPicture)
{
    // The input key names the chip model, which ties the ports to the picture that chip sends.
    ASSERT_TRUE(StartBoard({{{"name", "mipi"}, {"type", "mipibridge"}, {"input", "chip"}},
                            {{"name", "chip"}, {"type", "lt8668sx"}, {"bus", "/dev/i2c-1"}, {"address", "0x43"}}}));
    SimRegisterSpace& fpga = m_board->Fpga();
    auto* chip = m_board->ModelAs<SimLt8668sx>("chip");
    auto* mipi = m_board->ModelAs<SimMipiBridge>("mipi");
    ASSERT_NE(chip, nullptr);
    ASSERT_NE(mipi, nullptr);
    // A port word holds the width in the upper 16 bits and the height in the lower: 1920 by 1080
    // is 0x07800438.
    constexpr uint32_t FULL_HD = 1920u << 16 | 1080u;

    fpga.Write32(0x901AC, 3);  // receive block open
    EXPECT_EQ(fpga.Read32(0x90180), 0u) << "no picture";
    chip->SetTiming({1920, 1080, 2200, 1125, 148500});
    EXPECT_EQ(fpga.Read32(0x90180), FULL_HD);
    EXPECT_EQ(fpga.Read32(0x90184), FULL_HD);
    fpga.Write32(0x90194, 3);
    EXPECT_EQ(fpga.Read32(0x90180), 0u) << "in reset";
    fpga.Write32(0x90194, 0);
    EXPECT_EQ(fpga.Read32(0x90180), FULL_HD);
    fpga.Write32(0x901AC, 0);
    EXPECT_EQ(fpga.Read32(0x90184), 0u) << "receive block closed";
    fpga.Write32(0x901AC, 3);
    // A given word of 0 counts as given, so port 1 stops following the chip while port 0 still
    // does.
    mipi->SetPortFormat(1, 0);
    EXPECT_EQ(fpga.Read32(0x90180), FULL_HD);
    EXPECT_EQ(fpga.Read32(0x90184), 0u) << "a port made blind stays blind";
    chip->SetTiming({});
    EXPECT_EQ(fpga.Read32(0x90180), 0u) << "the picture is gone";
}

// Fills the window with known words, announces blocks while a capture runs, and compares the
// captured file with the words those blocks cover.
TEST_F(SimPeripheryModelsTest, AudioInterfaceCapturesAnnouncedDanteBlocks)
{
    ASSERT_TRUE(StartBoard({{{"name", "audio"}, {"type", "audiointerface"}}}));
    EXPECT_FALSE(
        Control({{"model", "audio"}, {"op", "audio.danteCapture"}, {"file", "/var/sim/c.bin"}})["ok"]);
    m_board.reset();

    // The same model again, now on a board whose memory list has the window, so the request
    // refused above is accepted.
    WriteDescription({{"fpga", {{"base", "0x80000000"}, {"size", "0x20000000"}}},
                      {"memory", {{{"name", "dante"}, {"base", "0xB0000000"}, {"size", "0x40000"}}}},
                      {"models", {{{"name", "audio"}, {"type", "audiointerface"}}}}});
    m_board = std::make_unique<SimBoard>(m_root);
    ASSERT_TRUE(m_board->Start());
    auto* window = reinterpret_cast<uint32_t*>(m_board->Memory(0xB0000000, 0x40000));
    ASSERT_NE(window, nullptr);
    // Each word holds its own index, so a captured value tells where it came from: byte offset
    // 0x100 is word 0x40. 0x10000 words fill the whole 0x40000 bytes.
    for (uint32_t i = 0; i < 0x10000; ++i)
        window[i] = i;
    ASSERT_TRUE(
        Control({{"model", "audio"}, {"op", "audio.danteCapture"}, {"file", "/var/sim/c.bin"}})["ok"]);
    SimRegisterSpace& fpga = m_board->Fpga();
    const auto announce = [&](uint32_t offset, uint32_t length)
    {
        fpga.Write32(0x90758, offset << 16 | length);
        for (uint32_t strobe : {0u, 1u, 0u})
            fpga.Write32(0x90750, strobe);
    };
    announce(0x100, 8);
    announce(0x0, 4);
    // The block runs on past 64 KiB, to words 0x3FFF and 0x4000, without wrapping to the start of
    // the window.
    announce(0xFFFC, 8);  // the highest offset the block register holds
    // A request without a file ends the capture, which must come before the file is read.
    ASSERT_TRUE(Control({{"model", "audio"}, {"op", "audio.danteCapture"}})["ok"]);
    announce(0x0, 4);  // not captured

    std::ifstream in(m_root + "/var/sim/c.bin", std::ios::binary);
    // One word more than expected: the blocks give 8 + 4 + 8 = 20 bytes, so the read stops short
    // of 24 and the sixth word keeps its 0.
    std::vector<uint32_t> words(6);
    in.read(reinterpret_cast<char*>(words.data()), 24);
    EXPECT_EQ(in.gcount(), 20);
    EXPECT_EQ(words, (std::vector<uint32_t>{0x40, 0x41, 0x0, 0x3FFF, 0x4000, 0}));
}

TEST_F(SimPeripheryModelsTest, LedChipAndExpander)
{
    ASSERT_TRUE(
        StartBoard({{{"name", "led"}, {"type", "ledchip"}, {"bus", "/dev/i2c-1"}, {"address", "0x35"}},
                    {{"name", "io"},
                     {"type", "nca9555"},
                     {"bus", "/dev/i2c-0"},
                     {"address", "0x21"},
                     {"inputs", {0x0F, 0xF0}}}}));
    auto write = [&](const char* model, unsigned reg, unsigned value) {
        return Control({{"model", model}, {"op", "i2c.write"}, {"register", reg}, {"value", value}});
    };
    // The control socket's register writes have no side effects; the bus's do (see the
    // driver tests). Here: the state reports.
    write("led", 0x00, 0x40);
    // The three registers lie 3 apart, and together they fill the one entry duty[2].
    write("led", 0x18, 10);
    write("led", 0x1B, 10);
    write("led", 0x1E, 10);
    const auto led = Control({{"model", "led"}, {"op", "led.state"}});
    EXPECT_EQ(led["enabled"], true);
    EXPECT_EQ(led["lit"], 2);
    EXPECT_EQ(led["duty"][2], nlohmann::json({10, 10, 10}));

    write("io", 6, 0xF0);  // port 0 pins 0-3 outputs
    write("io", 2, 0x05);
    EXPECT_TRUE(Control({{"model", "io"}, {"op", "nca9555.inputs"}, {"port", 0}, {"value", 0xA0}})["ok"]);
    const auto io = Control({{"model", "io"}, {"op", "nca9555.state"}});
    // Output pins read back the output register and input pins the outside level: 0x05 in the low
    // four bits and 0xA0 in the high four give 0xA5.
    EXPECT_EQ(io["read"][0], 0xA5);
    EXPECT_EQ(io["read"][1], 0xF0);
    // A port is 8 bits wide, so 255 is the highest value it takes.
    EXPECT_FALSE(Control({{"model", "io"}, {"op", "nca9555.inputs"}, {"port", 0}, {"value", 256}})["ok"]);
}

}  // namespace
