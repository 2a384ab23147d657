// The three bridge-chip models as the board description builds them, driven through the
// control ops a process test uses, and read back as a bus master reads them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "sim/SimI2cBus.h"
#include "sim/models/SimLt86121ex.h"
#include "sim/models/SimLt8668sx.h"
#include "sim/models/SimLt9611uxc.h"
#include "sim/tests/SimBoardFixture.h"

namespace
{

// The transmitter's built-in EDID, a file of the shipped board.
const char* const kEdidFile = "/etc/quorvale/simboard/lt9611uxc-edid.bin";

// Builds one board with three chips: the lt9611uxc and lt86121ex share /dev/i2c-0 at 0x2B and
// 0x4D, and the lt8668sx sits alone on /dev/i2c-1 at 0x43. The tests change chip state through
// Control and check it through Read, so a value has to travel from the JSON op to the register a
// bus master sees.
class SimLontiumModelsTest : public SimBoardFixture
{
protected:
    void SetUp() override
    {
        SimBoardFixture::SetUp();
        // Has to come before StartBoard: the lt9611uxc entry names this file, and a board whose
        // EDID file is missing does not start.
        CopyBoardFile(kEdidFile);
        ASSERT_TRUE(StartBoard(nlohmann::json::array({{{"name", "lt9611uxc"},
                                                       {"type", "lt9611uxc"},
                                                       {"bus", "/dev/i2c-0"},
                                                       {"address", "0x2B"},
                                                       {"edid", kEdidFile},
                                                       {"version", {3, 0x21}}},
                                                      {{"name", "lt86121ex"},
                                                       {"type", "lt86121ex"},
                                                       {"bus", "/dev/i2c-0"},
                                                       {"address", "0x4D"},
                                                       {"version", {1, 7}},
                                                       {"hotplug", true}},
                                                      {{"name", "lt8668sx"},
                                                       {"type", "lt8668sx"},
                                                       {"bus", "/dev/i2c-1"},
                                                       {"address", "0x43"},
                                                       {"version", {1, 5}},
                                                       {"osdVersion", {1, 2}},
                                                       {"hotplug", {{"usbc", true}}}}})));
    }

    // The request is taken by value, so adding the model name that picks the receiver leaves the
    // caller's JSON alone.
    nlohmann::json Control(const std::string& model, nlohmann::json request)
    {
        request["model"] = model;
        return m_board->HandleControl(request);
    }

    // Register writes and reads as the drivers do them, one transfer each.
    void Write(const char* bus, uint16_t address, uint8_t reg, uint8_t value)
    {
        // One message of two bytes, the register and then its value. Registers are 8 bits wide
        // here; the bank written to 0xFF supplies the upper half and stays selected for later
        // calls.
        std::vector<HW::I2cMessage> messages{{address, false, {reg, value}}};
        ASSERT_TRUE(m_board->I2cBus(bus)->Transfer(messages));
    }
    uint8_t Read(const char* bus, uint16_t address, uint8_t reg)
    {
        // The register number and the reply go in a single transfer. The second message is sized
        // to one byte beforehand, which sets how much is read.
        std::vector<HW::I2cMessage> messages{{address, false, {reg}},
                                             {address, true, std::vector<uint8_t>(1)}};
        EXPECT_TRUE(m_board->I2cBus(bus)->Transfer(messages));
        return messages[1].data[0];
    }
};

TEST_F(SimLontiumModelsTest, DescriptionSetsVersionsAndHotPlug)
{
    EXPECT_NE(m_board->ModelAs<SimLt8668sx>("lt8668sx"), nullptr);
    EXPECT_NE(m_board->ModelAs<SimLt9611uxc>("lt9611uxc"), nullptr);
    EXPECT_NE(m_board->ModelAs<SimLt86121ex>("lt86121ex"), nullptr);
    // The control op takes 16-bit registers, bank in the high byte, so 0xE082 is register 0x82 of
    // bank 0xE0 and no bank has to be selected first. The rows here and in the expected table pair
    // up by index.
    const std::pair<const char*, std::vector<uint16_t>> reads[] = {
        {"lt8668sx", {0xE082, 0xE083, 0xE0A6, 0xE0A7, 0xE095, 0xE0A5}},
        {"lt86121ex", {0xE083, 0xE084, 0xE0A7}},
        {"lt9611uxc", {0xB020, 0xB021}}};
    // The USB-C cable is in, the HDMI one is not.
    const std::vector<std::vector<unsigned>> expected = {{1, 5, 1, 2, 1, 0}, {1, 7, 1}, {3, 0x21}};
    for (size_t i = 0; i < std::size(reads); ++i)
    {
        std::vector<unsigned> values;
        for (uint16_t reg : reads[i].second)
            values.push_back(
                Control(reads[i].first, {{"op", "i2c.read"}, {"register", reg}})["value"].get<unsigned>());
        EXPECT_EQ(values, expected[i]) << reads[i].first;
    }
}

TEST_F(SimLontiumModelsTest, ReceiverViewsAndCaptures)
{
    EXPECT_TRUE(Control("lt8668sx", {{"op", "input"},
                                     {"width", 1920},
                                     {"height", 1080},
                                     {"hTotal", 2200},
                                     {"vTotal", 1125},
                                     {"pixelClock", 148500}})["ok"]);
    // 19 bytes is the longest AVI block this test sees accepted; the 20-byte one below is refused.
    // Marking the first and last byte shows that both ends arrive.
    std::vector<uint8_t> avi(19, 0);
    avi[0] = 0x82;
    avi[18] = 0x55;
    EXPECT_TRUE(Control("lt8668sx", {{"op", "avi"}, {"data", avi}})["ok"]);
    EXPECT_TRUE(Control("lt8668sx", {{"op", "hdr"}, {"data", {0x87, 0x01, 0x1A}}})["ok"]);
    EXPECT_TRUE(Control("lt8668sx", {{"op", "hotplug"}, {"hdmi", true}})["ok"]);

    // 1920 is 0x0780, so its high byte is 0x07. The pixel clock 148500 is 0x024414, so the top one
    // of its three bytes is 0x02.
    EXPECT_EQ(Read("/dev/i2c-1", 0x43, 0x8C), 0x07);  // width, high byte
    EXPECT_EQ(Read("/dev/i2c-1", 0x43, 0x85), 0x02);  // pixel clock, high byte
    // This register read 0 in the description test, where only USB-C was plugged; the hotplug op
    // above raised it.
    EXPECT_EQ(Read("/dev/i2c-1", 0x43, 0xA5), 1);
    // 0xB4 switches what the same registers show: with 1, 0x85 holds the first AVI byte instead of
    // the pixel clock. The last AVI byte is at 0xAF, not at 0x85 + 18 = 0x97, so the view is not
    // one continuous run.
    Write("/dev/i2c-1", 0x43, 0xB4, 1);
    EXPECT_EQ(Read("/dev/i2c-1", 0x43, 0x85), 0x82);
    EXPECT_EQ(Read("/dev/i2c-1", 0x43, 0xAF), 0x55);
    Write("/dev/i2c-1", 0x43, 0xB4, 0);
    EXPECT_EQ(Read("/dev/i2c-1", 0x43, 0x85), 0x02);

    // The capture needs the other banks opened, as on the chip.
    Write("/dev/i2c-1", 0x43, 0xFF, 0xF0);
    // 0x87 is also the first byte of the HDR data given above; with the banks still closed the
    // capture reads 0 all the same.
    Write("/dev/i2c-1", 0x43, 0x0E, 0x87);
    EXPECT_EQ(Read("/dev/i2c-1", 0x43, 0xC2), 0);
    // 0xEE belongs to bank 0xE0, so that bank is selected again before opening the others.
    // Afterwards both the bank and the 0x0E selection are written anew, as neither is relied on
    // from the closed state.
    Write("/dev/i2c-1", 0x43, 0xFF, 0xE0);
    Write("/dev/i2c-1", 0x43, 0xEE, 1);
    Write("/dev/i2c-1", 0x43, 0xFF, 0xF0);
    Write("/dev/i2c-1", 0x43, 0x0E, 0x87);
    EXPECT_EQ(Read("/dev/i2c-1", 0x43, 0xC2), 0x87);
    EXPECT_EQ(Read("/dev/i2c-1", 0x43, 0xC4), 0x1A);

    // One byte too many, and a timing with only its width: both ops must answer with ok false
    // rather than take part of the data.
    EXPECT_FALSE(Control("lt8668sx", {{"op", "avi"}, {"data", std::vector<int>(20, 1)}})["ok"]);
    EXPECT_FALSE(Control("lt8668sx", {{"op", "input"}, {"width", 1920}})["ok"]);
}

TEST_F(SimLontiumModelsTest, TransmitterEdidAndCec)
{
    std::vector<uint8_t> edid(256, 0x42);
    EXPECT_TRUE(Control("lt9611uxc", {{"op", "edid"}, {"data", edid}})["ok"]);
    Write("/dev/i2c-0", 0x2B, 0xFF, 0x80);
    // On this chip the opening register is reached through bank 0x80, not 0xE0 as on the receiver.
    Write("/dev/i2c-0", 0x2B, 0xEE, 1);
    Write("/dev/i2c-0", 0x2B, 0xFF, 0xB0);
    Write("/dev/i2c-0", 0x2B, 0x0B, 0x10);
    // 0x0A picks the EDID byte that 0xB0 shows. Every byte of the test EDID is 0x42, so index 7
    // reads 0x42 too.
    Write("/dev/i2c-0", 0x2B, 0x0A, 7);
    EXPECT_EQ(Read("/dev/i2c-0", 0x2B, 0xB0), 0x42);
    // An empty array brings the built-in EDID back. The index is still 7 and nothing is selected
    // again, so the next read proves that the change shows through at once.
    EXPECT_TRUE(Control("lt9611uxc", {{"op", "edid"}, {"data", nlohmann::json::array()}})["ok"]);
    EXPECT_EQ(Read("/dev/i2c-0", 0x2B, 0xB0), 0x00);  // the default EDID's header ends in 0x00
    Write("/dev/i2c-0", 0x2B, 0x0A, 1);
    EXPECT_EQ(Read("/dev/i2c-0", 0x2B, 0xB0), 0xFF);

    // Bank 0xB0 is still selected. The length 2 and the bytes 0x40 and 0x04 are in place before
    // 0x24 is written; the frame then reads back in decimal as [64, 4].
    Write("/dev/i2c-0", 0x2B, 0x41, 2);
    Write("/dev/i2c-0", 0x2B, 0x42, 0x40);
    Write("/dev/i2c-0", 0x2B, 0x43, 0x04);
    Write("/dev/i2c-0", 0x2B, 0x24, 0x40);
    EXPECT_EQ(Control("lt9611uxc", {{"op", "cec"}})["frames"], nlohmann::json::parse("[[64, 4]]"));
}

TEST_F(SimLontiumModelsTest, OutputChipMailboxEcho)
{
    // The acknowledgement shows on the third reading after a request, not at once.
    auto handshake = [&](uint8_t request)
    {
        // The first two readings still show the previous acknowledgement, so each expected list
        // below starts with the value the last handshake left.
        Write("/dev/i2c-0", 0x4D, 0xDE, request);
        std::vector<uint8_t> readings;
        for (int i = 0; i < 3; ++i)
            readings.push_back(Read("/dev/i2c-0", 0x4D, 0xAE));
        return readings;
    };
    EXPECT_EQ(handshake(1), (std::vector<uint8_t>{0, 0, 1}));
    // The third byte is the command code and the fifth the first payload byte, which is why '9'
    // and 2 come back from the commands op.
    const uint8_t mailbox[] = {'W', 'F', '9', ':', 2};
    for (uint8_t i = 0; i < sizeof(mailbox); ++i)
        Write("/dev/i2c-0", 0x4D, static_cast<uint8_t>(0xB0 + i), mailbox[i]);
    EXPECT_EQ(handshake(2), (std::vector<uint8_t>{1, 1, 2}));
    auto commands = Control("lt86121ex", {{"op", "commands"}})["commands"];
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]["code"], '9');
    EXPECT_EQ(commands[0]["payload"][0], 2);
    EXPECT_EQ(Read("/dev/i2c-0", 0x4D, 0x87), '9');  // the response repeats the header

    // Written before the chip let go of the mailbox, a command is lost: the mailbox keeps
    // the old header and the hand-back takes nothing.
    Write("/dev/i2c-0", 0x4D, 0xDE, 1);
    // No reading of 0xAE came after the request, so the acknowledgement still stands at 2 and this
    // write is dropped.
    Write("/dev/i2c-0", 0x4D, 0xB2, '3');
    // Three times 2 looks the same as a finished hand-back, so only the unchanged header and the
    // command count below tell that nothing was taken.
    EXPECT_EQ(handshake(2), (std::vector<uint8_t>{2, 2, 2}));
    EXPECT_EQ(Read("/dev/i2c-0", 0x4D, 0xB2), '9');
    EXPECT_EQ(Control("lt86121ex", {{"op", "commands"}})["commands"].size(), 1u);

    // With answering off, request 1 leaves the acknowledgement at its old 2 even on the third
    // reading.
    EXPECT_TRUE(Control("lt86121ex", {{"op", "answer"}, {"value", false}})["ok"]);
    EXPECT_EQ(handshake(1), (std::vector<uint8_t>{2, 2, 2}));
    // The value has to be a JSON boolean; the number 1 is not taken as true.
    EXPECT_FALSE(Control("lt86121ex", {{"op", "answer"}, {"value", 1}})["ok"]);
    EXPECT_TRUE(Control("lt86121ex", {{"op", "hotplug"}, {"value", false}})["ok"]);
    EXPECT_EQ(Read("/dev/i2c-0", 0x4D, 0xA7), 0);
}

// A board without a chip: its address does not answer, the rest of the board starts.
using SimLontiumAbsentTest = SimBoardFixture;

TEST_F(SimLontiumAbsentTest, BoardWithoutAChipStarts)
{
    CopyBoardFile(kEdidFile);
    ASSERT_TRUE(StartBoard(nlohmann::json::array({{{"name", "lt9611uxc"},
                                                   {"type", "lt9611uxc"},
                                                   {"bus", "/dev/i2c-0"},
                                                   {"address", "0x2B"},
                                                   {"edid", kEdidFile}}})));
    std::vector<HW::I2cMessage> messages{{0x4D, false, {0xFF, 0xE0}}};
    EXPECT_FALSE(m_board->I2cBus("/dev/i2c-0")->Transfer(messages));
    // The same bank select on the same bus succeeds at 0x2B, so the failure above comes from the
    // empty address and not from the bus.
    std::vector<HW::I2cMessage> present{{0x2B, false, {0xFF, 0x80}}};
    EXPECT_TRUE(m_board->I2cBus("/dev/i2c-0")->Transfer(present));
}

// The transmitter's built-in EDID is the board's file, byte for byte, and an entry without a
// usable one keeps the board from starting.
using SimLt9611uxcEdidTest = SimBoardFixture;

TEST_F(SimLt9611uxcEdidTest, BuiltInEdidComesFromTheBoardFile)
{
    CopyBoardFile(kEdidFile);
    // The description holds the path as the board sees it; on the host the file lies below m_root.
    std::ifstream in(m_root + kEdidFile, std::ios::binary);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_EQ(file.size(), SimLt9611uxc::kEdidSize);
    ASSERT_TRUE(StartBoard(nlohmann::json::array({{{"name", "lt9611uxc"},
                                                   {"type", "lt9611uxc"},
                                                   {"bus", "/dev/i2c-0"},
                                                   {"address", "0x2B"},
                                                   {"edid", kEdidFile}}})));
    SimLt9611uxc* chip = m_board->ModelAs<SimLt9611uxc>("lt9611uxc");
    ASSERT_NE(chip, nullptr);
    // These calls go straight to the model with full 16-bit registers, so no bank is selected
    // through 0xFF, but the banks must still be opened.
    chip->WriteRegister(0x80EE, 1);
    chip->WriteRegister(0xB00B, 0x10);
    std::vector<uint8_t> shown;
    for (unsigned i = 0; i < SimLt9611uxc::kEdidSize; ++i)
    {
        // The index register is one byte wide, so this loop reaches every EDID byte only while
        // kEdidSize is at most 256.
        chip->WriteRegister(0xB00A, static_cast<uint8_t>(i));
        shown.push_back(chip->ReadRegister(0xB0B0));
    }
    EXPECT_EQ(shown, file);
}

TEST_F(SimLt9611uxcEdidTest, EntryWithoutAUsableEdidIsRefused)
{
    std::filesystem::create_directories(m_root + "/etc/quorvale/simboard");
    // The directory must exist first, as ofstream creates none. The temporary stream closes at the
    // end of this statement, so all 255 bytes are on disk before a board reads them.
    std::ofstream(m_root + "/etc/quorvale/simboard/short.bin", std::ios::binary) << std::string(255, '\0');
    const nlohmann::json entry = {
        {"name", "lt9611uxc"}, {"type", "lt9611uxc"}, {"bus", "/dev/i2c-0"}, {"address", "0x2B"}};
    for (const char* edid : {"", "etc/quorvale/simboard/short.bin", "/etc/quorvale/simboard/missing.bin",
                             "/etc/quorvale/simboard/short.bin"})
    {
        // A fresh copy each round keeps an earlier path from staying in the entry; the empty
        // string stands for an entry with no edid key at all.
        nlohmann::json model = entry;
        if (*edid != '\0')
            model["edid"] = edid;
        EXPECT_FALSE(StartBoard(nlohmann::json::array({model}))) << "edid '" << edid << "'";
    }
}

}  // namespace
