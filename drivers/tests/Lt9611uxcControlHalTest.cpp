/*
 * Runs the LT9611UXC driver against a simulated chip and judges it by what the chip model ends up
 * holding. The fixture puts that one chip on the first I2C bus, opens the buses and builds the
 * driver, whose constructor already talks to the chip. Tests then call driver methods and read the
 * result back with Peek, the recorded CEC frames or the GPIO line, and use Poke to plant values
 * beforehand. Many also require BanksOpen() to be false afterwards, so a method must not leave
 * register access open. The built-in EDID table is instead checked by an external program.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "drivers/Lt9611uxcControlHal.h"
#include "drivers/tests/LtChipBoard.h"
#include "drivers/tests/LtTestFolder.h"
#include "testing/LogCapture.h"

namespace
{

class Lt9611uxcControlHalTest : public LtChipTest
{
protected:
    void SetUp() override
    {
        // The base sets up the hardware seam, the GPIO folders and the self-running clock, so it
        // has to come before Open() and the driver's construction.
        LtChipTest::SetUp();
        m_Board.Fit(false, true, false);
        Open();
        m_Hal = std::make_unique<Lt9611uxcControlHal>(*m_Bus0, m_Gpio);
    }
    void TearDown() override
    {
        // The driver was built on *m_Bus0, which the base TearDown() destroys, so it has to go
        // first.
        m_Hal.reset();
        LtChipTest::TearDown();
    }

    SimLt9611uxc& Chip() { return m_Board.lt9611uxc; }

    std::unique_ptr<Lt9611uxcControlHal> m_Hal;
};

using Frames = std::vector<std::vector<uint8_t>>;

TEST_F(Lt9611uxcControlHalTest, ConstructionPulsesResetAndChecksId)
{
    // Only the last value written to the line can be read here, so this shows that reset ends
    // released, not that a pulse took place.
    EXPECT_EQ(Gpio(335), "1");
    EXPECT_TRUE(m_Hal->VerifyChipId());
    EXPECT_EQ(Chip().Bank(), 0x80);
    EXPECT_FALSE(Chip().BanksOpen());
    EXPECT_EQ(m_Hal->Disable(), 0);
    EXPECT_EQ(Gpio(335), "0");
    m_Hal->Enable();
    EXPECT_EQ(Gpio(335), "1");
}

TEST_F(Lt9611uxcControlHalTest, CecFramesGoThroughTheTransmitBuffer)
{
    m_Hal->SetCecPower(Lt9611uxcControlHal::ENABLE);
    // 0xB041 holds the frame length and the frame's bytes start at 0xB042.
    EXPECT_EQ(Chip().Peek(0xB041), 2);
    EXPECT_EQ(Chip().Peek(0xB042), 0x40);
    EXPECT_EQ(Chip().Peek(0xB043), 0x04);
    EXPECT_EQ(Chip().Peek(0xB024), 0x40);
    EXPECT_FALSE(Chip().BanksOpen());

    m_Hal->SetCecPower(Lt9611uxcControlHal::DISABLE);
    m_Hal->SetCecAudioMute(Lt9611uxcControlHal::ENABLE);
    // Any value other than ENABLE must count as off: 7 yields the frame ending in 0x66, where
    // ENABLE yields 0x65.
    m_Hal->SetCecAudioMute(static_cast<Lt9611uxcControlHal::Enable_e>(7));
    m_Hal->SetCecCustomCommand({0x40, 0x36});
    // An empty command is still sent and shows up as a frame of length zero.
    m_Hal->SetCecCustomCommand({});
    std::vector<uint8_t> longest(16);
    // The bytes run from 0xA0 to 0xAF, all different, so a lost or swapped one would show.
    for (size_t i = 0; i < longest.size(); ++i)
        longest[i] = static_cast<uint8_t>(0xA0 + i);
    m_Hal->SetCecCustomCommand(longest);
    EXPECT_EQ(
        Chip().CecFrames(),
        (Frames{
            {0x40, 0x04}, {0x40, 0x36}, {0x40, 0x44, 0x65}, {0x40, 0x44, 0x66}, {0x40, 0x36}, {}, longest}));

    // One byte more would run past the buffer into the chip's next registers: refused.
    LogCapture log("qvl.lt9611uxccontrolhal");
    // Sixteen bytes fill 0xB042 to 0xB051, so this marker sits in the first register past the
    // buffer.
    Chip().Poke(0xB052, 0x77);
    m_Hal->SetCecCustomCommand(std::vector<uint8_t>(17, 0x11));
    EXPECT_EQ(Chip().CecFrames().size(), 7u);
    EXPECT_EQ(Chip().Peek(0xB052), 0x77);
    // The length is still that of the previous frame, so the refusal comes before any register is
    // written.
    EXPECT_EQ(Chip().Peek(0xB041), 16);
    EXPECT_TRUE(log.Contains("SetCecCustomCommand(): a frame of 17 bytes"));
}

TEST_F(Lt9611uxcControlHalTest, TimingRegisterBytes)
{
    // The output order differs from the field order: 1125, 1080, 2200 and 1920 as high and low
    // byte, then 5 in a single byte, then 44, 4 and 88 in two bytes each.
    const Lt9611uxcControlHal::VideoTiming_t p1080{2200, 1920, 88, 44, 1125, 1080, 4, 5};
    EXPECT_EQ(m_Hal->TranslateTimingToRegData(p1080),
              (std::vector<uint8_t>{0x04, 0x65, 0x04, 0x38, 0x08, 0x98, 0x07, 0x80, 0x05, 0x00, 0x2C, 0x00,
                                    0x04, 0x00, 0x58}));
    // Only 12 bits of the sync width and porches and 8 of the vertical sync fit.
    const Lt9611uxcControlHal::VideoTiming_t wide{0x1234, 0x0F00, 0xF321, 0x5ABC,
                                                  0x0465, 0x0438, 0x1F04, 0x01FF};
    // The excess high bits are dropped, not clamped: 0x5ABC becomes 0x0A 0xBC and 0x01FF becomes
    // 0xFF.
    EXPECT_EQ(m_Hal->TranslateTimingToRegData(wide),
              (std::vector<uint8_t>{0x04, 0x65, 0x04, 0x38, 0x12, 0x34, 0x0F, 0x00, 0xFF, 0x0A, 0xBC, 0x0F,
                                    0x04, 0x03, 0x21}));

    m_Hal->SetVideoTiming(p1080);
    std::vector<uint8_t> written;
    // The fifteen bytes lie in consecutive registers in the order of the translated vector.
    for (uint16_t reg = 0xD00D; reg <= 0xD01B; ++reg)
        written.push_back(Chip().Peek(reg));
    EXPECT_EQ(written, m_Hal->TranslateTimingToRegData(p1080));
    EXPECT_EQ(Chip().Peek(0xB028), 0x80);
    EXPECT_FALSE(Chip().BanksOpen());
}

TEST_F(Lt9611uxcControlHalTest, DownstreamEdidIsEmptyForTheDefaultTable)
{
    EXPECT_TRUE(m_Hal->GetDownstreamEdid().IsEmpty());

    std::vector<uint8_t> display(Lt9611uxcControlHal::DEFAULT_EDID, Lt9611uxcControlHal::DEFAULT_EDID + 256);
    // A single differing byte is enough for the EDID to count as a real display's, and it must
    // come back unaltered.
    display[0x11] = 0x20;
    Chip().SetDisplayEdid(display);
    const auto edid = m_Hal->GetDownstreamEdid();
    ASSERT_EQ(edid.GetLength(), 256u);
    EXPECT_EQ(std::vector<uint8_t>(edid.begin(), edid.end()), display);
    EXPECT_FALSE(Chip().BanksOpen());
}

// edid-decode reads the built-in table as a valid two-block EDID: both checksums hold and
// the preferred timing is 1080p60. (Its conformity check also lists content findings of
// the chip's own table, a missing VCDB and range limits, which are not the driver's.)
TEST_F(Lt9611uxcControlHalTest, DefaultEdidDecodes)
{
    LtTestFolder folder;
    // The board root hides the host's programs from the command runner: run the host's tool.
    folder.Write("default-edid.bin", std::vector<uint8_t>(Lt9611uxcControlHal::DEFAULT_EDID,
                                                          Lt9611uxcControlHal::DEFAULT_EDID + 256));
    if (system("command -v edid-decode >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "edid-decode is not installed";
    FILE* pipe = popen(("edid-decode --check " + folder.Host("default-edid.bin") + " 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[4096];
    // fread does not terminate the buffer, so exactly n bytes are appended each time.
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
        text.append(buffer, n);
    pclose(pipe);
    EXPECT_NE(text.find("Block 0, Base EDID:"), std::string::npos) << text;
    EXPECT_NE(text.find("Block 1, CTA-861 Extension Block:"), std::string::npos) << text;
    EXPECT_NE(text.find("Checksum: 0x7a\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Checksum: 0xea\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Invalid checksum"), std::string::npos) << text;
    EXPECT_NE(text.find("DTD 1:  1920x1080   60.000000 Hz"), std::string::npos) << text;
}

TEST_F(Lt9611uxcControlHalTest, MipiStatusAndYuvPacking)
{
    Chip().Poke(0xD097, 0x5A);
    EXPECT_EQ(m_Hal->GetMipiRxCrcFifoStatus(), 0x5A);
    // Zeroed first, so the 0x03 read below can only come from the clear call.
    Chip().Poke(0xD00A, 0);
    m_Hal->ClearMipiRxCrcFifoStatus();
    EXPECT_EQ(Chip().Peek(0xD00A), 0x03);

    EXPECT_EQ(m_Hal->PackageYuv444ToRgb888(Lt9611uxcControlHal::ENABLE), 0);
    EXPECT_EQ(Chip().Peek(0xB02B), 1);
    EXPECT_EQ(m_Hal->PackageYuv444ToRgb888(Lt9611uxcControlHal::DISABLE), 0);
    EXPECT_EQ(Chip().Peek(0xB02B), 0);
    EXPECT_FALSE(Chip().BanksOpen());
}

}  // namespace
