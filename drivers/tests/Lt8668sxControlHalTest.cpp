/*
 * Runs the LT8668SX driver against a simulated chip with its flash memory. The tests load raw
 * values into the chip's registers and check how the driver translates them, or call the driver
 * and check registers, flash contents and the reset line. The chip shows one register bank at a
 * time, so a method has to leave bank 0xE0 selected and the others closed for the next one to read
 * correctly; several tests check this afterwards, and one does so with two threads. The OSD tests
 * write table files and follow them into the flash.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "drivers/Lt8668sxControlHal.h"
#include "drivers/tests/LtChipBoard.h"
#include "testing/LogCapture.h"

namespace
{

using Operation = SimLontiumFlash::Operation;

class Lt8668sxControlHalTest : public LtChipTest
{
protected:
    void SetUp() override
    {
        LtChipTest::SetUp();
        m_Board.Fit(true, false, false);
        Open();
        m_Hal = std::make_unique<Lt8668sxControlHal>(*m_Bus1, m_Gpio);
        // Forgets whatever the construction did to the flash, so the lists checked later hold only
        // the operations of the test itself.
        Chip().Flash().ClearOperations();
    }
    void TearDown() override
    {
        m_Hal.reset();
        LtChipTest::TearDown();
    }

    SimLt8668sx& Chip() { return m_Board.lt8668sx; }

    // An AVI InfoFrame as the chip presents it: header, checksum, PB1-PB15.
    static std::vector<uint8_t> Avi(unsigned c, unsigned ec, unsigned ace)
    {
        // Byte n holds PB(n - 3), so c sits in the top bits of PB2, ec in bits 4 to 6 of PB3 and
        // ace in the upper half of PB14. Avi(3, 7, 1) gives 0xC8, 0x70 and 0x10 there. The
        // checksum byte stays 0.
        std::vector<uint8_t> avi(19, 0);
        avi[0] = 0x82;
        avi[1] = 0x02;
        avi[2] = 0x0D;
        avi[5] = static_cast<uint8_t>(c << 6 | 0x08);
        avi[6] = static_cast<uint8_t>(ec << 4);
        avi[17] = static_cast<uint8_t>(ace << 4);
        return avi;
    }

    // 256 random bytes as "/srv/lontium/edid.bin".
    std::vector<uint8_t> WriteEdidFile(unsigned seed) const
    {
        // The seed fixes the contents, so a failure can be repeated with the same bytes.
        std::vector<uint8_t> edid(256);
        std::mt19937 generator(seed);
        for (auto& byte : edid)
            byte = static_cast<uint8_t>(generator());
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the driver opens it.
        std::ofstream(m_Root + "/srv/lontium/edid.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(edid.data()), 256);
        return edid;
    }

    std::unique_ptr<Lt8668sxControlHal> m_Hal;
};

TEST_F(Lt8668sxControlHalTest, ConstructionPulsesResetAndChecksId)
{
    EXPECT_EQ(Gpio(334), "1");
    EXPECT_TRUE(m_Hal->VerifyChipId());
    // Every operation leaves the chip in bank 0xE0 with the other banks closed.
    EXPECT_EQ(Chip().Bank(), 0xE0);
    EXPECT_FALSE(Chip().BanksOpen());
    EXPECT_EQ(m_Hal->Disable(), 0);
    EXPECT_EQ(Gpio(334), "0");
    EXPECT_EQ(m_Hal->Enable(), 0);
    EXPECT_EQ(Gpio(334), "1");
}

TEST_F(Lt8668sxControlHalTest, StatusSnapsSizesAndTranslatesFormatAndAudio)
{
    struct Case
    {
        unsigned width, height, hTotal, vTotal, pixelClockKhz;
        // Raw register values. The low three bits of pb1 are the channel count less one, so 0x07
        // gives 8, but 0 gives 0 and not 1. pb2 holds two fields: 0x1A is 6 << 2 | 2 and yields
        // the 6 and 2 at the end of the third row. pb4 is passed on as the layout and also sets
        // the layout's channel count: 0x13 gives 8, 0x0B gives 6 and 0 gives 2.
        uint8_t depth, format, pb1, pb2, pb4, kind;
        Lt8668sxControlHal::Status_t expected;
    };
    // The frame rate is the pixel clock divided by the total size: 148500 kHz / (2200 * 1125) is
    // 60 Hz, and 148352 kHz gives 59.94. The last row comes to 40 Hz, which is in no range. Its
    // depth 7 is translated like depth 0.
    const Case cases[] = {
        // 1080p60 from 148.5 MHz; 1918 and 1082 snap, 8-channel LPCM 48 kHz 24 bit.
        {1918,
         1082,
         2200,
         1125,
         148500,
         0,
         0,
         0x07,
         0x0F,
         0x13,
         2,
         {1920, 1080, 2200, 1125, 8, 2, 1, 1, 3, 8, 8, 0x13, 3, 3}},
        // 1917 and 1083 are three off the standard sizes and stay; 10 bit 4:2:2, compressed
        // audio without channel count.
        {1917,
         1083,
         2200,
         1125,
         148352,
         2,
         1,
         0x00,
         0x00,
         0x00,
         1,
         {1917, 1083, 2200, 1125, 7, 2, 3, 2, 2, 0, 2, 0, 0, 0}},
        // 12 bit 4:4:4 at 50 Hz, HBR; a rate in no range is 0.
        {3840,
         2160,
         5280,
         2250,
         594000,
         3,
         2,
         0x01,
         0x1A,
         0x0B,
         3,
         {3840, 2160, 5280, 2250, 6, 2, 4, 3, 4, 2, 6, 0x0B, 6, 2}},
        {1280,
         720,
         1650,
         750,
         49500,
         7,
         3,
         0x08,
         0x00,
         0x00,
         4,
         {1280, 720, 1650, 750, 0, 2, 2, 1, 5, 0, 2, 0, 0, 0}},
    };
    for (const auto& c : cases)
    {
        Chip().SetTiming({c.width, c.height, c.hTotal, c.vTotal, c.pixelClockKhz});
        Chip().SetRegisters(0xE0A1, {c.depth, c.format});
        // The 0 only fills the register between pb2 and pb4.
        Chip().SetRegisters(0xE09A, {c.pb1, c.pb2, 0, c.pb4});
        Chip().SetRegisters(0xE094, {c.kind});
        const auto status = m_Hal->GetStatus();
        EXPECT_EQ(status, c.expected)
            << c.width << "x" << c.height << " got " << status.width << "x" << status.height << " rate "
            << status.frameRate << " chroma " << status.chromaFormat << " depth " << status.colorDepth
            << " audio " << status.audioSourceType << "/" << status.audioChannels << "/"
            << status.audioLayoutChannels;
    }

    // No picture: zeros and layout 32, whatever the other registers hold.
    Chip().SetTiming({0, 1080, 2200, 1125, 148500});
    // A width of 0 is enough to mean no picture, even though the rest of the timing is that of
    // 1080p60. The format and audio registers still hold the values of the last row.
    Lt8668sxControlHal::Status_t none;
    none.audioChannelLayout = 32;
    EXPECT_EQ(m_Hal->GetStatus(), none);
}

// Rates are given in hundredths of a hertz. The ranges meet between the fractional and the whole
// rate, so 5997 already counts as 60 and 2399 as 24. 12120 is still 120 Hz, one more is not.
TEST_F(Lt8668sxControlHalTest, FrameRateRanges)
{
    const std::pair<unsigned long, VideoFrameRate_e> cases[] = {
        {6000, VIDEO_FRAME_RATE_60},    {5994, VIDEO_FRAME_RATE_59_94}, {5997, VIDEO_FRAME_RATE_60},
        {2398, VIDEO_FRAME_RATE_23_98}, {2399, VIDEO_FRAME_RATE_24},    {4000, VIDEO_FRAME_RATE_NONE},
        {12120, VIDEO_FRAME_RATE_120},  {12121, VIDEO_FRAME_RATE_NONE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m_Hal->GetTranslateFrameRate(c.first), c.second) << c.first;
}

TEST_F(Lt8668sxControlHalTest, HdrChangeIsReportedOncePerSwitch)
{
    // The flags are process-wide: settle them on "off reported" first.
    Chip().Poke(0xE093, 1);
    // Only the side effect is wanted here. The result depends on what earlier tests in the process
    // left behind, so it is not checked.
    m_Hal->GetHdrChangedStatus();
    // The steps build on each other and must stay in this order. 3 and 1 are reported when they
    // first appear and not when read again. 2 is reported at both readings, and 0 is not reported
    // even right after it.
    const std::pair<uint8_t, bool> sequence[] = {{3, true}, {3, false}, {1, true}, {1, false},
                                                 {3, true}, {2, true},  {2, true}, {0, false}};
    for (const auto& step : sequence)
    {
        Chip().Poke(0xE093, step.first);
        EXPECT_EQ(m_Hal->GetHdrChangedStatus(), step.second) << int(step.first);
    }
}

TEST_F(Lt8668sxControlHalTest, HdmiColorimetryFromAviAndNormalViewRestored)
{
    struct Case
    {
        std::vector<uint8_t> avi;
        Colorimetry_e expected;
    };
    // The fields are consulted in turn: ec counts only when c is 3, and ace only when ec is 7 as
    // well. Avi(0, 7, 1) is therefore NONE in spite of its other fields. An ace of 5 has no
    // translation, and a frame of zeros has no AVI header, so both are not determined.
    const Case cases[] = {
        {Avi(3, 7, 1), COLORIMETRY_DCI_P3_THEATRE}, {Avi(3, 7, 5), COLORIMETRY_NOT_DETERMINED},
        {Avi(3, 7, 0), COLORIMETRY_DCI_P3_D65},     {Avi(3, 7, 2), COLORIMETRY_ADDITIONAL_2},
        {Avi(0, 7, 1), COLORIMETRY_NONE},           {Avi(1, 0, 0), COLORIMETRY_SMPTE170M},
        {Avi(2, 0, 0), COLORIMETRY_BT709},          {Avi(3, 0, 0), COLORIMETRY_XVYCC601},
        {Avi(3, 6, 0), COLORIMETRY_BT2020},         {std::vector<uint8_t>(19, 0), COLORIMETRY_NOT_DETERMINED},
    };
    // Gives GetStatus() a known width to find after each colorimetry read.
    Chip().SetTiming({1920, 1080, 2200, 1125, 148500});
    for (const auto& c : cases)
    {
        Chip().SetAviInfoFrame(c.avi);
        EXPECT_EQ(m_Hal->GetHdmiInputColorimetry(), c.expected)
            << LtCommon::FormatArrayToString(const_cast<uint8_t*>(c.avi.data()), c.avi.size());
        // Also without an AVI InfoFrame the chip is back on its timing view, so the next
        // status read measures the picture and not InfoFrame bytes.
        EXPECT_EQ(Chip().Peek(0xE0B4), 0);
        EXPECT_EQ(m_Hal->GetStatus().width, 1920u);
    }
}

TEST_F(Lt8668sxControlHalTest, UsbcColorimetryFromMisc0)
{
    // 0x1E and 0x1A differ only in bit 2, yet one gives no colorimetry and the other BT.709.
    const std::pair<uint8_t, Colorimetry_e> cases[] = {
        {0x00, COLORIMETRY_NONE},           {0x1E, COLORIMETRY_NONE},     {0x1A, COLORIMETRY_BT709},
        {0x0E, COLORIMETRY_DCI_P3_THEATRE}, {0x02, COLORIMETRY_XVYCC601}, {0x18, COLORIMETRY_OPRGB},
        {0x13, COLORIMETRY_XVYCC709},
    };
    for (const auto& c : cases)
    {
        Chip().Poke(0xE084, c.first);
        EXPECT_EQ(m_Hal->GetUsbcInputColorimetry(), c.second) << int(c.first);
    }
}

TEST_F(Lt8668sxControlHalTest, InfoFramesAreCapturedThroughTheOpenedBank)
{
    // Rising values, so a byte that is shifted, dropped or read from another bank shows up in the
    // comparison.
    std::vector<uint8_t> hdr(30);
    for (size_t i = 0; i < hdr.size(); ++i)
        hdr[i] = static_cast<uint8_t>(0x87 + i);
    const std::vector<uint8_t> audio{0x84, 0x01, 0x0A, 0x70, 0x01, 0x0D, 0, 0x13, 0, 0, 0, 0, 0, 0};
    Chip().SetHdrInfoFrame(hdr);
    Chip().SetAudioInfoFrame(audio);

    const auto record = m_Hal->GetHdrMetaData();
    EXPECT_EQ(std::vector<uint8_t>(record.Bytes(), record.Bytes() + 30), hdr);
    const auto frame = m_Hal->GetAudioInfoFrame();
    EXPECT_EQ(std::vector<uint8_t>(frame.bytes, frame.bytes + 14), audio);
    // Both captures have to put the bank back and close the others; a later status read would
    // otherwise take its values from the wrong registers.
    EXPECT_EQ(Chip().Bank(), 0xE0);
    EXPECT_FALSE(Chip().BanksOpen());
}

TEST_F(Lt8668sxControlHalTest, InputSelectionAudioModeColorSpaceAndMipiReset)
{
    // The register holds the input number in both halves, 0x11 for HDMI and 0x22 for USB-C. The
    // unknown input 7 falls back to USB-C and is still reported as a success.
    const std::pair<int, uint8_t> selections[] = {{2, 0x22}, {1, 0x11}, {7, 0x22}};
    for (const auto& s : selections)
    {
        EXPECT_TRUE(
            m_Hal->SetInputSelection(static_cast<Lt8668sxControlHal::Lt8668sxInputSource_e>(s.first)));
        EXPECT_EQ(Chip().Peek(0xE0B0), s.second);
        EXPECT_EQ(m_Hal->GetInputSelection(), s.second == 0x22 ? Lt8668sxControlHal::LT8668SX_INPUT_USBC
                                                               : Lt8668sxControlHal::LT8668SX_INPUT_HDMI);
    }

    EXPECT_EQ(m_Hal->SetAudioMode(AUDIO_MODE_RAW), 0);
    EXPECT_EQ(Chip().Peek(0xE618), 1);
    EXPECT_EQ(m_Hal->SetAudioMode(AUDIO_MODE_PCM), 0);
    EXPECT_EQ(Chip().Peek(0xE618), 0);
    EXPECT_FALSE(Chip().BanksOpen());

    // 9 and 5 both end up as 0x11. The 4 comes last so that the register has to change.
    EXPECT_EQ(m_Hal->SetColorSpace(static_cast<Lt8668sxControlHal::Lt8668sxColorSpace_e>(9)), 0);
    EXPECT_EQ(Chip().Peek(0xE0B1), 0x11);
    EXPECT_EQ(m_Hal->SetColorSpace(static_cast<Lt8668sxControlHal::Lt8668sxColorSpace_e>(5)), 0);
    EXPECT_EQ(Chip().Peek(0xE0B1), 0x11);
    EXPECT_EQ(m_Hal->SetColorSpace(static_cast<Lt8668sxControlHal::Lt8668sxColorSpace_e>(4)), 0);
    EXPECT_EQ(Chip().Peek(0xE0B1), 0x00);

    // Each call flips the register instead of writing a fixed value: the first leaves 1, the
    // second 0.
    m_Hal->ResetMipiTx();
    EXPECT_EQ(Chip().Peek(0xE0B3), 1);
    m_Hal->ResetMipiTx();
    EXPECT_EQ(Chip().Peek(0xE0B3), 0);

    // One input at a time is plugged in, so a driver that mixed up the two flags would fail in
    // both rounds.
    Chip().SetHotPlug(true, false);
    EXPECT_TRUE(m_Hal->GetHdmiHotPlugState());
    EXPECT_FALSE(m_Hal->GetUsbcHotPlugState());
    Chip().SetHotPlug(false, true);
    EXPECT_FALSE(m_Hal->GetHdmiHotPlugState());
    EXPECT_TRUE(m_Hal->GetUsbcHotPlugState());
}

TEST_F(Lt8668sxControlHalTest, EdidProgramsTheFlashAndReadsBack)
{
    const auto edid = WriteEdidFile(8);
    // Puts a marker in place of the line's value, so any write by the driver can be seen, even one
    // that sets the level the line already had.
    MarkGpio(334);
    EXPECT_TRUE(m_Hal->UpdateEdid("/srv/lontium/edid.bin"));
    EXPECT_EQ(Gpio(334), "1");  // the chip was reset to load it
    EXPECT_EQ(Chip().Flash().Read(0x070000, 256), edid);
    const auto read = m_Hal->ReadEdid();
    // Fatal, because the comparison below is meaningful only for a full 256-byte block.
    ASSERT_EQ(read.GetLength(), 256u);
    EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.end()), edid);

    // With the file missing the update must fail before it touches the reset line; a reset would
    // interrupt the picture for nothing.
    MarkGpio(334);
    EXPECT_FALSE(m_Hal->UpdateEdid("/srv/lontium/missing.bin"));
    EXPECT_EQ(Gpio(334), "untouched");
}

// The EDID work programs the chip on its own thread while the main schedule reads HDR and
// status: every read still sees its own bank, and the programming lands whole.
TEST_F(Lt8668sxControlHalTest, EdidUpdateAndStatusReadsFromTwoThreads)
{
    const auto edid = WriteEdidFile(11);
    std::vector<uint8_t> hdr(30);
    for (size_t i = 0; i < hdr.size(); ++i)
        hdr[i] = static_cast<uint8_t>(0x30 + i);
    Chip().SetHdrInfoFrame(hdr);
    Chip().SetTiming({1920, 1080, 2200, 1125, 148500});

    std::atomic<bool> programmed{false};
    std::atomic<unsigned> reads{0};
    std::atomic<unsigned> wrong{0};
    std::thread reader(
        [&]
        {
            // At least one pass, and on until the programming is over.
            do
            {
                // The two reads use different banks. If the programming thread switched banks in
                // the middle of either, the HDR bytes or the picture size would come out wrong.
                const auto record = m_Hal->GetHdrMetaData();
                const auto status = m_Hal->GetStatus();
                if (std::vector<uint8_t>(record.Bytes(), record.Bytes() + 30) != hdr ||
                    status.width != 1920 || status.height != 1080 || status.frameRate != VIDEO_FRAME_RATE_60)
                    ++wrong;
                ++reads;
            } while (!programmed.load());
        });
    // Makes sure the reader is at work before the programming starts, so the two really overlap.
    while (reads.load() == 0)
        std::this_thread::yield();
    const bool updated = m_Hal->UpdateEdid("/srv/lontium/edid.bin");
    // Ends the reader's loop. It is joined before the checks, so the counters and the selected
    // bank are final by then.
    programmed = true;
    reader.join();

    EXPECT_TRUE(updated);
    EXPECT_EQ(Chip().Flash().Read(0x070000, 256), edid);
    EXPECT_EQ(wrong.load(), 0u) << "of " << reads.load() << " reads";
    EXPECT_EQ(Chip().Bank(), 0xE0);
}

TEST_F(Lt8668sxControlHalTest, OsdAddressAndDisplaySwitch)
{
    // One register per part, in reading order: 192 is 0xC0, 168 is 0xA8 and 20 is 0x14.
    m_Hal->SetOsdOverlayIpAddr("192.168.1.20");
    EXPECT_EQ(Chip().Peek(0xE0B8), 0xC0);
    EXPECT_EQ(Chip().Peek(0xE0B9), 0xA8);
    EXPECT_EQ(Chip().Peek(0xE0BA), 0x01);
    EXPECT_EQ(Chip().Peek(0xE0BB), 0x14);

    // Text that is no address leaves the shown address as it is.
    LogCapture log("qvl.lt8668sxcontrolhal");
    // The text has to be checked as a whole before the first register is written. "10.0.0.1.5"
    // starts with four good parts and would otherwise change the shown address.
    for (const char* text : {"192.168.1", "300.1.1.1", "a.b.c.d", "", "10.0.0.1.5"})
    {
        m_Hal->SetOsdOverlayIpAddr(text);
        EXPECT_EQ(Chip().Peek(0xE0B8), 0xC0) << text;
        EXPECT_EQ(Chip().Peek(0xE0BB), 0x14) << text;
    }
    EXPECT_EQ(log.Count("is not an IPv4 address"), 5u);

    EXPECT_EQ(m_Hal->EnableOsdDisplay(true), 0);
    EXPECT_EQ(Chip().Peek(0xE0B7), 1);
    EXPECT_EQ(m_Hal->EnableOsdDisplay(false), 0);
    EXPECT_EQ(Chip().Peek(0xE0B7), 0);
}

// Adds the OSD table files and a way to count resets to the chip fixture.
class Lt8668sxOsdUpdateTest : public Lt8668sxControlHalTest
{
protected:
    // Each table uses another notation: prefixed and comma-separated, separated by spaces, and
    // bare hex with a trailing comma. The converter has to turn them into 01 02, 10 20 30 and AA
    // BB.
    void WriteTables()
    {
        WriteSrvFile("osd/Myfg0fg1bg_sram.txt", "0x01, 0x02\n");
        WriteSrvFile("osd/Mycmd_sram.txt", "10 20 30\n");
        WriteSrvFile("osd/FontData.txt", "AA,BB,\n");
    }
    // Resets counted by the reset line's export requests: the line's folder is removed, so
    // each write of MIO 0 asks for an export again (two per pulse).
    size_t Resets(const LogCapture& gpioLog) const { return gpioLog.Count("Export gpio 334 before set") / 2; }
};

TEST_F(Lt8668sxOsdUpdateTest, VersionMarkerDecidesAndTablesGoInOrder)
{
    WriteTables();
    // The version is part of the file's name: this one stands for 1.2 and is compared with the two
    // version registers from 0xE0A6.
    WriteSrvFile("osd/Osd_Version_1.2_a", "");
    std::filesystem::remove_all(m_Root + "/sys/class/gpio/gpio334");
    LogCapture gpioLog("qvl.gpiocontroller");

    struct Case
    {
        std::vector<uint8_t> chip;
        bool update;
    };
    // Any difference leads to an update, not just an older chip: 1.3 and 2.2 are both above 1.2
    // and are still replaced.
    const Case cases[] = {{{1, 2}, false}, {{1, 3}, true}, {{2, 2}, true}};
    for (const auto& c : cases)
    {
        Chip().SetRegisters(0xE0A6, c.chip);
        Chip().Flash().ClearOperations();
        // Starts the reset count afresh for each case.
        gpioLog.Clear();
        m_Hal->UpdateOsd();
        const auto operations = Chip().Flash().Operations();
        if (!c.update)
        {
            EXPECT_TRUE(operations.empty());
            EXPECT_EQ(Resets(gpioLog), 0u);
            continue;
        }
        std::vector<Operation> erases;
        for (const auto& operation : operations)
            if (operation.kind != Operation::PROGRAM)
                erases.push_back(operation);
        // The comparison fixes the order as well as the places. The first two tables get a
        // 4096-byte sector each, the font a 32768-byte block.
        EXPECT_EQ(erases, (std::vector<Operation>{{Operation::SECTOR_ERASE, 0x054000, 4096},
                                                  {Operation::SECTOR_ERASE, 0x060000, 4096},
                                                  {Operation::BLOCK_ERASE, 0x068000, 32768}}))
            << int(c.chip[0]) << "." << int(c.chip[1]);
        // What the flash receives: the converted bytes and the converter's trailing 0x00.
        EXPECT_EQ(Chip().Flash().Read(0x054000, 3), (std::vector<uint8_t>{0x01, 0x02, 0x00}));
        EXPECT_EQ(Chip().Flash().Read(0x060000, 4), (std::vector<uint8_t>{0x10, 0x20, 0x30, 0x00}));
        EXPECT_EQ(Chip().Flash().Read(0x068000, 3), (std::vector<uint8_t>{0xAA, 0xBB, 0x00}));
        // One reset serves the three tables together.
        EXPECT_EQ(Resets(gpioLog), 1u);
    }
    EXPECT_TRUE(TmpFiles("lt8668sx").empty());
}

TEST_F(Lt8668sxOsdUpdateTest, NoMarkerNoUpdateAndConfigFileChecks)
{
    WriteTables();
    // A version that would call for an update if there were a marker to compare it with.
    Chip().SetRegisters(0xE0A6, {9, 9});
    MarkGpio(334);
    m_Hal->UpdateOsd();
    EXPECT_TRUE(Chip().Flash().Operations().empty());
    EXPECT_EQ(Gpio(334), "untouched");

    LogCapture log("qvl.lt8668sxcontrolhal");
    m_Hal->UpdateOsdConfigFile(static_cast<Lt8668sxControlHal::UpdateType_e>(5),
                               "/srv/lontium/osd/Mycmd_sram.txt");
    EXPECT_TRUE(log.Contains("Invalid update type: 5"));
    // Same invalid type, but now the file is missing too. The file is checked first, so the count
    // of type messages stays at 1.
    m_Hal->UpdateOsdConfigFile(static_cast<Lt8668sxControlHal::UpdateType_e>(5), "/srv/lontium/osd/none.txt");
    EXPECT_TRUE(log.Contains("File /srv/lontium/osd/none.txt does not exist"));
    EXPECT_EQ(log.Count("Invalid update type"), 1u);
    m_Hal->UpdateOsdConfigFile(Lt8668sxControlHal::UPDATE_TYPE_OSD_CMD, "");
    EXPECT_TRUE(log.Contains("is empty"));
    // More than the converter takes: nothing reaches the flash, no scratch file stays.
    std::string big;
    for (int i = 0; i < 6000; ++i)
        big += "0x5A,";
    WriteSrvFile("osd/FontData.txt", big);
    m_Hal->UpdateOsdConfigFile(Lt8668sxControlHal::UPDATE_TYPE_OSD_FONT, "/srv/lontium/osd/FontData.txt");
    EXPECT_TRUE(log.Contains("Failed to convert Font file to binary"));
    // The conversion has to succeed before anything is erased, so a table that is too large leaves
    // the old one in the flash.
    EXPECT_TRUE(Chip().Flash().Operations().empty());
    EXPECT_TRUE(TmpFiles("lt8668sx").empty());
}

// A chip missing from the board: the id check fails and is logged, and the driver is built
// all the same; what it reads then is the no-picture status.
using Lt8668sxAbsentTest = LtChipTest;

// Uses the base fixture directly and opens the board without fitting the chip.
TEST_F(Lt8668sxAbsentTest, IdCheckFailsAndConstructionGoesOn)
{
    Open();
    // Has to exist before the driver, because the id check is logged from the constructor.
    LogCapture log("qvl.lt8668sxcontrolhal");
    Lt8668sxControlHal hal(*m_Bus1, m_Gpio);
    EXPECT_TRUE(log.Contains("LT8668SX chip ID = 0x0000 is incorrect"));
    EXPECT_EQ(hal.GetStatus().audioChannelLayout, 32u);
    EXPECT_FALSE(hal.GetHdmiHotPlugState());
    EXPECT_EQ(hal.GetHdmiInputColorimetry(), COLORIMETRY_NOT_DETERMINED);
}

}  // namespace
