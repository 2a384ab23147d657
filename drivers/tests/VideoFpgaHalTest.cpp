/*
 * Pins down which registers the video, cache and fan drivers write, with which values and in which
 * order. Most tests run a driver over a recording window: they preset a register where old bits
 * matter, call a setter, then compare either the ordered trace or the stored word. The generator
 * reset is different, as its pulse length needs the simulated board and a running manual clock.
 * Register addresses are written out as numbers, so a changed constant in a driver shows up here.
 */
#include <gtest/gtest.h>

#include <climits>

#include "drivers/FanControlHal.h"
#include "drivers/FpgaMemAdapter.h"
#include "drivers/St20227FpgaHal.h"
#include "drivers/VideoInputFpgaHal.h"
#include "drivers/VideoProcessFpgaHal.h"
#include "drivers/tests/DriverTestBoard.h"
#include "formats/tests/DisplayTypeCodes.h"
#include "sim/models/SimClockRecovery.h"
#include "testing/ManualClockPump.h"
#include "testing/system/RecordingMemAdapter.h"

namespace
{
using Writes = std::vector<std::pair<unsigned, unsigned>>;

// Gives the full trace of one clock setting: the ratio m / n first, then a load strobe of 1 and 0,
// and the mode last.
Writes ClockGeneratorWrites(unsigned m, unsigned n, unsigned mode)
{
    return {{0x9A030, m}, {0x9A034, n}, {0x9A038, 1}, {0x9A038, 0}, {0x9A03C, mode}};
}
}  // namespace

TEST(VideoProcessFpgaHal, ClockGenerator)
{
    using P = VideoProcessFpgaHal;
    struct Case
    {
        const char* name;
        // Kept as a number so that a mode of 7, which the table expects to act like the input
        // ratio, can be cast to the enum. The register still receives the 7.
        unsigned mode;
        int in;
        int out;
        VideoTimingStandard_e inStd;
        VideoTimingStandard_e outStd;
        // In free run m is a quarter of the output pixel rate in Hz over a reference of 200000000.
        // For 2160p60 that is 4400 x 2250 x 60 = 594000000, and a quarter of it is 148500000. For
        // 59.94 Hz, 4 x 37087750 = 148351000, the rate rounded down to whole kHz.
        unsigned m;
        unsigned n;
    };
    const auto cta = VIDEO_TIMING_STANDARD_CTA861;
    const Case cases[] = {
        {"unity whatever the formats", P::CLOCK_PASS_THROUGH, 16, 60, cta, cta, 1, 1},
        {"same format", P::CLOCK_INPUT_RATIO, 42, 42, cta, cta, 1, 1},
        {"60 Hz in, 59.94 Hz out", P::CLOCK_INPUT_RATIO, 42, 41, cta, cta, 1000, 1001},
        {"59.94 Hz in, 60 Hz out", 7, 41, 42, cta, cta, 1001, 1000},
        // 1080p60 (2200 x 1125) into 2160p60 (4400 x 2250): four times the pixel rate.
        {"1080p to 2160p", P::CLOCK_INPUT_RATIO, 42, 60, cta, cta, 4, 1},
        {"against the reference", P::CLOCK_FREE_RUN, 42, 60, cta, cta, 148500000, 200000000},
        {"reference at 59.94 Hz", P::CLOCK_FREE_RUN, 42, 41, cta, cta, 37087750, 200000000},
    };
    for (const auto& c : cases)
    {
        RecordingMemAdapter mem;
        VideoProcessFpgaHal hal(mem);
        hal.SetClockGenerate(static_cast<P::GenerateClockMode_e>(c.mode), Type(c.in), Type(c.out), c.inStd,
                             c.outStd);
        EXPECT_EQ(mem.Writes(), ClockGeneratorWrites(c.m, c.n, c.mode)) << c.name;
    }
}

TEST(VideoProcessFpgaHal, FrameRateConversionInTheFrameBufferReader)
{
    struct Case
    {
        int in;
        int out;
        // The input rate sits in the low half and the output rate from bit 16. Bit 30 is set when
        // the two differ, and the ratio word is then 0x205 instead of 5. For 60 to 30 the control
        // word is 0xC01E003C.
        unsigned control;
        unsigned ratio;
    };
    const Case cases[] = {
        {8, 5, 0x80000000 | 0x40000000 | 60 | 30 << 16, 0x205},
        {5, 8, 0x80000000 | 0x40000000 | 30 | 60 << 16, 0x205},
        {7, 8, 0x80000000 | 60 | 60 << 16, 5},  // 59.94 and 60 are both 60 here
        {3, 8, 0x80000000 | 0x40000000 | 25 | 60 << 16, 0x205},
        {0, 10, 0x80000000 | 0x40000000 | 60 | 120 << 16, 0x205},
    };
    for (const auto& c : cases)
    {
        RecordingMemAdapter mem;
        // Bit 30 starts clear, so the rows that expect it prove that the driver sets it, while the
        // other ones are stale bits that must go.
        mem.Preset(0x97170, 0xBFFFFFFF);  // only bit 31 survives
        VideoProcessFpgaHal hal(mem);
        hal.SetFrameRateCvtInFrmBufRd(static_cast<VideoFrameRate_e>(c.in),
                                      static_cast<VideoFrameRate_e>(c.out));
        // Bit 29 is a pulse: the same control word is written with it and then without it, and the
        // ratio follows.
        EXPECT_EQ(mem.Writes(),
                  (Writes{{0x97170, c.control | 0x20000000}, {0x97170, c.control}, {0x97174, c.ratio}}))
            << c.in << " -> " << c.out;
    }
}

TEST(VideoProcessFpgaHal, SelectionsAndAddresses)
{
    RecordingMemAdapter mem;
    VideoProcessFpgaHal hal(mem);
    // The two channels share one register. The first call turns 0x34 into 0x14 and the second
    // turns 0x14 into 0x10, each leaving the other channel's bits alone.
    mem.Preset(0x9A010, 0x1234);
    hal.SetVideoOutputSelection(VideoProcessFpgaHal::OUTPUT_CHANNEL_AVC_HEVC,
                                VideoProcessFpgaHal::VIDEO_OUTPUT_DIRECT);
    EXPECT_EQ(mem.Stored(0x9A010), 0x1214U);
    hal.SetVideoOutputSelection(VideoProcessFpgaHal::OUTPUT_CHANNEL_IPMX,
                                VideoProcessFpgaHal::VIDEO_OUTPUT_SCALED);
    EXPECT_EQ(mem.Stored(0x9A010), 0x1210U);
    mem.ClearTrace();
    // For a channel number of 2 the register is written back unchanged, so the trace shows a write
    // but no new value.
    hal.SetVideoOutputSelection(static_cast<VideoProcessFpgaHal::VideoOutputChannel_e>(2),
                                VideoProcessFpgaHal::VIDEO_OUTPUT_DIRECT);
    EXPECT_EQ(mem.Writes(), (Writes{{0x9A010, 0x1210}}));

    mem.ClearTrace();
    // An address is split into two registers with the high part first: 0x12, then 0x3456789A. The
    // next address fits in 32 bits, yet its high register must still be written with 0, or an
    // older value would remain there.
    hal.SetVideoFrameAddress(0x123456789AUL);
    hal.SetJpegXsReservedAddress(0x80000000UL);
    hal.SetTpgMode(VideoProcessFpgaHal::TPG_MODE_NO_SIGNAL);
    hal.SetVideoInputSelection(VideoProcessFpgaHal::VIDEO_INPUT_IPMX);
    hal.SetVideoThumbnailInputSelection(VideoProcessFpgaHal::VIDEO_INPUT_AVC_HEVC);
    EXPECT_EQ(mem.Writes(), (Writes{{0x9A0D0, 0x12},
                                    {0x9A0A0, 0x3456789A},
                                    {0x900C4, 0},
                                    {0x900C0, 0x80000000},
                                    {0x9A00C, 2},
                                    {0x9A014, 3},
                                    {0x9A01C, 4}}));
}

TEST(VideoProcessFpgaHalSim, GeneratorResetIsA200MsPulse)
{
    SimClockRecovery& model = DriverTestBoard::Get().ClockRecovery();
    VideoProcessFpgaHal hal(DriverTestBoard::Window());
    // The board is shared between tests, so the pulse count is compared with its earlier value and
    // not with 1.
    const uint32_t before = model.GetResetPulses();
    {
        // The reset waits on the manual clock, so the pump must run during the call. The block
        // ends it before the model is read.
        ManualClockPump pump;
        hal.ResetVideoGenerator();
    }
    EXPECT_EQ(model.GetResetPulses(), before + 1);
    EXPECT_GE(model.GetLastResetMs(), 200);
}

TEST(VideoInputFpgaHal, Registers)
{
    RecordingMemAdapter mem;
    VideoInputFpgaHal hal(mem);
    mem.Preset(0x90030, 0xFFFFFFFF);
    // The low eight bits of the argument, 0xF3, go to bits 4 to 11, and the 0x100 is dropped.
    // Everything outside that field keeps its ones.
    hal.SetVideoClockCfg(0x1F3);
    EXPECT_EQ(mem.Stored(0x90030), 0xFFFFFF3FU);
    mem.ClearTrace();
    // The same shift gives 0xF30 here, and bit 0 is set in the first write and cleared in the
    // second as a load strobe.
    hal.SetJpegVideoClock(148500000, 200000000, 0x1F3);
    hal.SetVideoInputRegister(VideoInputFpgaHal::VIDEO_CFG_UPDATE);
    EXPECT_EQ(mem.Writes(), (Writes{{0x91A30, 148500000},
                                    {0x91A34, 200000000},
                                    {0x91A38, 0xF31},
                                    {0x91A38, 0xF30},
                                    {0x9002C, 0x02000000}}));
    mem.ClearTrace();
    hal.SetVideoPictureRegister(
        IpmxCommon::GetVideoTimingInfo(Type(34), VIDEO_TIMING_STANDARD_CTA_INTERLACED));
    const auto writes = mem.Writes();
    // The size is asserted first because the lines below index into the trace. Words 5 and 8 pack
    // two numbers each, the first in the low half and the second from bit 16.
    ASSERT_EQ(writes.size(), 10U);
    EXPECT_EQ(writes[1], std::make_pair(0x90154U, 1U));
    EXPECT_EQ(writes[5], std::make_pair(0x90164U, 563U | 568U << 16));
    EXPECT_EQ(writes[8], std::make_pair(0x90170U, 561U | 583U << 16));
}

TEST(St20227FpgaHal, DataCacheWords)
{
    RecordingMemAdapter mem;
    St20227FpgaHal hal(mem);
    // Bit 20 of 0x123456 is dropped and the last argument is merged in from bit 16: 0x23456 |
    // 0x30000 | 0x200000 = 0x233456. Bit 22 follows the third argument. The strobe comes after the
    // three words, so a complete entry is taken over.
    EXPECT_TRUE(hal.SetAvDataCache(1, true, false, 0xABCD, 0x123456, 0x3));
    EXPECT_TRUE(hal.SetAvDataCache(2, true, true, 0, 0, 0));
    EXPECT_EQ(mem.Writes(), (Writes{{0x92024, 1},
                                    {0x92028, 0xABCD},
                                    {0x9202C, 0x23456 | 0x3 << 16 | 1 << 21},
                                    {0x92020, 1},
                                    {0x92020, 0},
                                    {0x92024, 2},
                                    {0x92028, 0},
                                    {0x9202C, 1 << 22 | 1 << 21},
                                    {0x92020, 1},
                                    {0x92020, 0}}));
}

TEST(FanControlHal, DutyFromModeSpeedAndPercentage)
{
    RecordingMemAdapter mem;
    FanControlHal fan(mem);
    // Mode 9 has no entry of its own and must give the same duty as mode 1.
    const std::pair<int, unsigned> modes[] = {{0, 103}, {1, 256},  {2, 410}, {3, 512},
                                              {4, 768}, {5, 1023}, {9, 256}};
    for (const auto& [mode, duty] : modes)
    {
        // The argument type picks the overload: the enum means a mode, while a plain unsigned
        // further down means a speed in rpm.
        fan.SetFanSpeed(static_cast<FanControlHal::FanWorkMode_e>(mode));
        EXPECT_EQ(mem.Stored(0x90140), duty) << "mode " << mode;
    }
    EXPECT_EQ(fan.GetFanRegisterValue(3000U), 401U);
    // A speed of 0 still maps to a duty of 47; a duty of 0 is reached through the percentage
    // setter below.
    EXPECT_EQ(fan.GetFanRegisterValue(0U), 47U);
    // Beyond the fan's range the duty stays in the register's ten bits: full speed.
    const std::pair<unsigned, unsigned> speeds[] = {
        {8260U, 1023}, {8261U, 1023}, {8659U, 1023}, {UINT_MAX, 1023}};
    for (const auto& [rpm, duty] : speeds)
    {
        fan.SetFanSpeed(rpm);
        EXPECT_EQ(mem.Stored(0x90140), duty) << rpm << " rpm";
    }
    EXPECT_EQ(fan.GetFanRegisterValue(8259U), 1023U);
    EXPECT_EQ(fan.GetFanRegisterValue(8250U), 1022U);

    // The duty is rounded to the nearest step: 33 % of 1023 is 337.59 and gives 338. Values above
    // 100 are held at 1023.
    const std::pair<unsigned, unsigned> percents[] = {{50, 512}, {0, 0},      {100, 1023},     {1, 10},
                                                      {33, 338}, {101, 1023}, {UINT_MAX, 1023}};
    for (const auto& [percent, duty] : percents)
    {
        fan.SetFanSpeedManual(percent);
        EXPECT_EQ(mem.Stored(0x90140), duty) << percent << "%";
    }
    // Reading back gives whole percents: 256 of 1023 is 25.02 %, reported as 25.
    mem.Preset(0x90140, 256);
    EXPECT_EQ(fan.GetFanSpeedPercentage(), 25U);
    mem.Preset(0x90140, 512);
    EXPECT_EQ(fan.GetFanSpeedPercentage(), 50U);
}
