/*
 * Checks the register traffic of the IPMX driver: timestamp cadence, video timing blocks, audio
 * controls, clocks and the RTCP and HDR mailboxes. The plain tests compare ordered writes, or
 * stored values, in a recording adapter. The Sim tests pass data through the simulated engine in
 * both directions, then let several threads with a driver object each write at once. The last test
 * needs two drivers together, since the reported pixel clock depends on the timing block from one
 * and the cadence from the other.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "drivers/FpgaMemAdapter.h"
#include "drivers/IpmxFpgaHal.h"
#include "drivers/VideoProcessFpgaHal.h"
#include "drivers/tests/DriverTestBoard.h"
#include "sim/models/SimIpmxEngine.h"
#include "testing/system/RecordingMemAdapter.h"

namespace
{
using Writes = std::vector<std::pair<unsigned, unsigned>>;

XP::CSlice<unsigned> Words(std::initializer_list<unsigned> values)
{
    std::vector<unsigned> v(values);
    return XP::CSlice<unsigned>(v.data(), v.size());
}
}  // namespace

TEST(IpmxFpgaHal, OutputTimestampCadence)
{
    struct Case
    {
        int rate;
        unsigned a, b, c, d;
    };
    // Each row holds the ticks of four successive frames at 90 kHz. Where a frame is not a whole
    // number of ticks, the four values spread the remainder: rate 1 needs 3753.75 ticks, so 3753 +
    // 3 x 3754 = 15015 is exact over four frames, and rate 7 alternates 1501 and 1502 to average
    // 1501.5. The values 0 and 11 lie outside the list and get 1500 throughout.
    const Case cases[] = {
        {1, 3753, 3754, 3754, 3754}, {2, 3750, 3750, 3750, 3750}, {3, 3600, 3600, 3600, 3600},
        {4, 3003, 3003, 3003, 3003}, {5, 3000, 3000, 3000, 3000}, {6, 1800, 1800, 1800, 1800},
        {7, 1501, 1502, 1501, 1502}, {8, 1500, 1500, 1500, 1500}, {9, 900, 900, 900, 900},
        {10, 750, 750, 750, 750},    {0, 1500, 1500, 1500, 1500}, {11, 1500, 1500, 1500, 1500},
    };
    for (const auto& c : cases)
    {
        RecordingMemAdapter mem;
        IpmxFpgaHal hal(mem);
        hal.SetVideoTimestampIpmxOutput(static_cast<VideoFrameRate_e>(c.rate));
        EXPECT_EQ(
            mem.Writes(),
            (Writes{{0x910AC, 0xFFFFFFC4}, {0x910B0, c.a}, {0x910B4, c.b}, {0x910B8, c.c}, {0x910BC, c.d}}))
            << "rate " << c.rate;
        // Four frames of 90 kHz ticks: exactly 4 x 90000 / rate, the fractional rates included.
        if (c.rate >= 1 && c.rate <= 10)
        {
            unsigned num = 0;
            unsigned den = 0;
            IpmxCommon::GetTranslateFrameRateRatio(static_cast<VideoFrameRate_e>(c.rate), num, den);
            // Multiplying both sides avoids a rounded division: at 60000 / 1001 the sum 6006 x
            // 60000 equals 360000 x 1001.
            EXPECT_EQ(static_cast<uint64_t>(c.a + c.b + c.c + c.d) * num, 360000ULL * den)
                << "rate " << c.rate;
        }
    }
}

TEST(IpmxFpgaHal, TimingBlocksPackTheRecordInPairs)
{
    const IpmxCommon::VideoTimingInfo_t t =
        IpmxCommon::GetVideoTimingInfo(static_cast<DisplayType_e>(42), VIDEO_TIMING_STANDARD_CTA861);
    // A word packs two timing values, the first in the low half and the second in the high half:
    // 1080 | 1125 << 16 is 0x04650438. The keys are offsets from a block's base, so one table
    // serves both blocks.
    const Writes block = {{0x00, 161},
                          {0x04, 0},
                          {0x08, 1080 | 1125 << 16},
                          {0x0C, 88 | 132 << 16},
                          {0x10, 1 | 6 << 16},
                          {0x14, 0},
                          {0x18, 1 | 280 << 16},
                          {0x1C, 1122 | 41 << 16},
                          {0x20, 0},
                          {0x24, 1920 | 2200 << 16}};
    // The JPEG setter must fill the block at 0x91A50 and the VCU setter the one at 0x91E50, with
    // the same ten words in the same order.
    for (unsigned base : {0x91A50U, 0x91E50U})
    {
        RecordingMemAdapter mem;
        IpmxFpgaHal hal(mem);
        if (base == 0x91A50U)
        {
            hal.SetJpegVideoParamRegister(t);
        }
        else
        {
            hal.SetVcuVideoParamRegister(t);
        }
        Writes expected;
        for (const auto& [offset, value] : block)
        {
            expected.emplace_back(base + offset, value);
        }
        EXPECT_EQ(mem.Writes(), expected) << std::hex << base;
    }
}

TEST(IpmxFpgaHal, AudioControls)
{
    RecordingMemAdapter mem;
    IpmxFpgaHal hal(mem);
    hal.SetAudioOutputMute(true);
    hal.SetAudioOutputMute(false);
    hal.SetSt2110AudioOutputEnable(true);
    hal.SetSecondAudioOutputEnable(false);
    hal.SetAudioIpmxOutputVolume(0x7F);
    // Muting writes a pair of registers with opposite values, 1 and 0, and unmuting reverses both.
    // The two enable registers are inverted: enabling writes 0 to 0x9131C, and disabling writes 1
    // to 0x916A4. One volume call sets two registers to the same value.
    EXPECT_EQ(mem.Writes(), (Writes{{0x91B90, 1},
                                    {0x91B0C, 0},
                                    {0x91B90, 0},
                                    {0x91B0C, 1},
                                    {0x9131C, 0},
                                    {0x916A4, 1},
                                    {0x9060C, 0x7F},
                                    {0x908A8, 0x7F}}));

    mem.ClearTrace();
    hal.SetAudioIpmxOutput(48000, 1, 0, 3, 0x21);
    // The parameters are written between a 1 and a 0 at 0x91300, so that bracket has to stay
    // around them if a parameter is added.
    EXPECT_EQ(mem.Writes(), (Writes{{0x91300, 1},
                                    {0x91324, 48000},
                                    {0x91328, 1},
                                    {0x9132C, 0},
                                    {0x91330, 3},
                                    {0x91334, 0x21},
                                    {0x91300, 0}}));

    // Only bit 0 is the mute; the preset 0xF0 shows that the other bits are kept.
    mem.Preset(0x908AC, 0xF0);
    hal.SetSecondAudioOutputMute(true);
    EXPECT_EQ(mem.Stored(0x908AC), 0xF1U);
    hal.SetSecondAudioOutputMute(false);
    EXPECT_EQ(mem.Stored(0x908AC), 0xF0U);

    mem.Preset(0x91B30, 0);
    mem.Preset(0x91EB0, 1);
    EXPECT_EQ(hal.GetAudioMode(0), 3U);
    // Clearing the trace keeps the first call's accesses out of the two checks below, which show
    // that argument 7 is served from 0x91EB0 alone.
    mem.ClearTrace();
    EXPECT_EQ(hal.GetAudioMode(7), 2U);
    EXPECT_TRUE(mem.Touched(0x91EB0));
    EXPECT_FALSE(mem.Touched(0x91B30));
}

TEST(IpmxFpgaHal, ClocksAndRates)
{
    RecordingMemAdapter mem;
    IpmxFpgaHal hal(mem);
    mem.Preset(0x920F8, 2);
    mem.Preset(0x920F4, 400);
    // The clock counts as valid only when 0x920F8 has bit 0 set. With 2 the driver returns 0
    // without reading 0x920F4; with 1 it returns the register divided by four, 400 / 4 = 100.
    EXPECT_EQ(hal.GetRtcpVideoClock(), 0U);
    EXPECT_FALSE(mem.Touched(0x920F4));
    mem.Preset(0x920F8, 1);
    EXPECT_EQ(hal.GetRtcpVideoClock(), 100U);
    // One select of 0 for each of the two calls, the invalid one included.
    EXPECT_EQ(mem.WritesTo(0x920D4), (std::vector<unsigned>{0, 0}));

    mem.Preset(0x91670, 2000);
    // Starting from 7 shows that both fields are overwritten, the input rate with 0. The output
    // rate is the register times 64: 2000 x 64 = 128000.
    IpmxFpgaHal::EncoderStatus_t status{7, 7};
    hal.GetVcuEncoderStatus(status);
    EXPECT_EQ(status.inBitrate, 0U);
    EXPECT_EQ(status.outBitrate, 128000U);
    // Above 2^32 bit/s the product saturates rather than wrapping to a small rate.
    mem.Preset(0x91670, 0xFFFFFFFF);
    hal.GetVcuEncoderStatus(status);
    EXPECT_EQ(status.outBitrate, 0xFFFFFFFFU);
    mem.Preset(0x91080, 9281250);
    // This clock is multiplied by four, 9281250 x 4, whereas the RTCP clock above is divided by
    // four.
    EXPECT_EQ(hal.GetVideoTxClock(), 37125000U);

    mem.Preset(0x9A144, 0x1);
    // 33 modulo 32 is bit 1, so 0x1 becomes 0x3; clearing bit 0 afterwards leaves 0x2. Other
    // outputs' bits must survive each call.
    hal.SetVideoOutputEnable(33, true);
    EXPECT_EQ(mem.Stored(0x9A144), 0x3U) << "bit number modulo 32";
    hal.SetVideoOutputEnable(0, false);
    EXPECT_EQ(mem.Stored(0x9A144), 0x2U);
}

TEST(IpmxFpgaHal, MailboxTraces)
{
    RecordingMemAdapter mem;
    IpmxFpgaHal hal(mem);
    hal.WriteRtcpCpuData(3, Words({0xA, 0xB}));
    hal.WriteRtcpCpuData(3, XP::CSlice<unsigned>());
    hal.WriteRtcpCpuLength(3, 204);
    // For each RTCP word the driver repeats the channel select, then writes index, data and a 0,
    // 1, 0 strobe. The empty slice adds nothing, so the length transaction, with a strobe register
    // of its own, follows the second word directly.
    EXPECT_EQ(mem.Writes(), (Writes{{0x91270, 3},
                                    {0x91264, 0},
                                    {0x91268, 0xA},
                                    {0x91260, 0},
                                    {0x91260, 1},
                                    {0x91260, 0},
                                    {0x91270, 3},
                                    {0x91264, 1},
                                    {0x91268, 0xB},
                                    {0x91260, 0},
                                    {0x91260, 1},
                                    {0x91260, 0},
                                    {0x91270, 3},
                                    {0x91284, 204},
                                    {0x91280, 0},
                                    {0x91280, 1},
                                    {0x91280, 0}}));

    mem.ClearTrace();
    hal.WriteHdrCpuData(Words({5, 6}));
    // The HDR mailbox differs from the RTCP one: 0x91500 is written once for the packet, and each
    // word's strobe is 1, 0 without a leading 0.
    EXPECT_EQ(mem.Writes(), (Writes{{0x91500, 0},
                                    {0x91514, 0},
                                    {0x91518, 5},
                                    {0x91510, 1},
                                    {0x91510, 0},
                                    {0x91514, 1},
                                    {0x91518, 6},
                                    {0x91510, 1},
                                    {0x91510, 0}}));

    mem.ClearTrace();
    XP::CSlice<unsigned> hdr(4);
    hal.ReadHdrCpuData(hdr);
    // Reading starts at index 3, so four words are fetched from indexes 3 to 6.
    EXPECT_EQ(mem.WritesTo(0x91D10), (std::vector<unsigned>{3, 4, 5, 6}));
}

TEST(IpmxFpgaHalSim, RtcpAndHdrMailboxesRoundTrip)
{
    SimIpmxEngine& engine = DriverTestBoard::Get().IpmxEngine();
    IpmxFpgaHal hal(DriverTestBoard::Window());

    XP::CSlice<unsigned> block(51);
    for (unsigned i = 0; i < 51; ++i)
    {
        // Distinct values make a swapped or repeated index visible in the comparison.
        block[i] = 0x1000 + i;
    }
    hal.WriteRtcpCpuData(2, block);
    // The length is given in bytes, 51 words x 4 = 204, while the data call counts words.
    hal.WriteRtcpCpuLength(2, 51 * 4);
    EXPECT_EQ(engine.GetRtcpTxWords(2), std::vector<uint32_t>(block.begin(), block.end()));
    EXPECT_EQ(engine.GetRtcpTxLength(2), 204U);

    std::vector<uint32_t> received(38);
    for (unsigned i = 0; i < received.size(); ++i)
    {
        received[i] = 0xA0000 + i;
    }
    engine.SetRtcpRx(5, received, 0, true);
    // The video clock comes from channel 0 and depends on that channel's valid flag: once the flag
    // is false, the same clock value reads as 0.
    engine.SetRtcpRx(0, {}, 37087912, true);
    XP::CSlice<unsigned> audio(38);
    hal.ReadRtcpCpuData(5, audio);
    EXPECT_EQ(std::vector<uint32_t>(audio.begin(), audio.end()), received);
    EXPECT_TRUE(hal.IsRtcpRcvValid(5));
    EXPECT_FALSE(hal.IsRtcpRcvValid(6));
    EXPECT_EQ(hal.GetRtcpVideoClock(), 37087912U);
    engine.SetRtcpRx(0, {}, 37087912, false);
    EXPECT_EQ(hal.GetRtcpVideoClock(), 0U);

    // The first three words are skipped by the read, so a slice of three receives 0x87, 0x01 and
    // 0x1A.
    engine.SetHdrRx({1, 2, 3, 0x87, 0x01, 0x1A});
    XP::CSlice<unsigned> hdr(3);
    hal.ReadHdrCpuData(hdr);
    EXPECT_EQ(std::vector<uint32_t>(hdr.begin(), hdr.end()), (std::vector<uint32_t>{0x87, 0x01, 0x1A}));

    hal.WriteHdrCpuData(Words({0x87, 0x01, 0x1A, 0x02}));
    EXPECT_EQ(engine.GetHdrTxWords(), (std::vector<uint32_t>{0x87, 0x01, 0x1A, 0x02}));
}

// The RTCP controller, the HDR controller and the codec objects each hold their own
// IpmxFpgaHal; packets written at the same time must arrive unmixed.
TEST(IpmxFpgaHalSim, MailboxPacketsFromManyThreadsNeverMix)
{
    SimIpmxEngine& engine = DriverTestBoard::Get().IpmxEngine();
    constexpr unsigned ROUNDS = 100;
    constexpr unsigned WORDS = 16;
    std::vector<std::thread> threads;
    for (unsigned channel = 8; channel < 12; ++channel)
    {
        threads.emplace_back(
            [channel]
            {
                IpmxFpgaHal hal(DriverTestBoard::Window());
                XP::CSlice<unsigned> words(WORDS);
                for (unsigned round = 0; round < ROUNDS; ++round)
                {
                    for (unsigned i = 0; i < WORDS; ++i)
                    {
                        // All 16 words of a packet are equal and name their writer and round, for
                        // example 0x90063 for channel 9 in round 99. A foreign word or a leftover
                        // from an earlier round then stands out.
                        words[i] = channel << 16 | round;
                    }
                    hal.WriteRtcpCpuData(channel, words);
                    hal.WriteRtcpCpuLength(channel, channel);
                }
            });
    }
    for (unsigned tag = 1; tag <= 2; ++tag)
    {
        threads.emplace_back(
            [tag]
            {
                IpmxFpgaHal hal(DriverTestBoard::Window());
                XP::CSlice<unsigned> words(WORDS);
                for (unsigned round = 0; round < ROUNDS; ++round)
                {
                    for (unsigned i = 0; i < WORDS; ++i)
                    {
                        words[i] = tag << 16 | round;
                    }
                    hal.WriteHdrCpuData(words);
                }
            });
    }
    // The engine is inspected only after the joins, when the last packet of every writer has been
    // sent.
    for (auto& t : threads)
    {
        t.join();
    }

    for (unsigned channel = 8; channel < 12; ++channel)
    {
        const auto words = engine.GetRtcpTxWords(channel);
        ASSERT_EQ(words.size(), WORDS);
        for (uint32_t w : words)
        {
            // Each channel has a single writer, so its mailbox must end with the packet of the
            // last round, 99.
            EXPECT_EQ(w, channel << 16 | (ROUNDS - 1)) << "channel " << channel;
        }
        EXPECT_EQ(engine.GetRtcpTxLength(channel), channel);
    }
    auto packets = engine.GetHdrTxPackets();
    // The engine keeps the current words apart from its list of packets, so they are added to have
    // the last packet checked too.
    packets.push_back(engine.GetHdrTxWords());
    size_t whole = 0;
    for (const auto& packet : packets)
    {
        // Packets with another length or without a tag in the high half are passed over. One of
        // this test's packets torn to a different length would land here as well, and lowers the
        // count checked at the end.
        if (packet.size() != WORDS || (packet[0] >> 16) == 0)
        {
            continue;  // earlier tests' packets
        }
        ++whole;
        for (uint32_t w : packet)
        {
            ASSERT_EQ(w, packet[0]) << "an HDR packet mixes two writers";
        }
    }
    // Two writers send 100 packets each, and the check accepts one fewer than these 200.
    EXPECT_GE(whole, 2 * ROUNDS - 1);
}

// The engine model reports the nominal pixel clock of the JPEG XS core's format from what a
// transmitter writes: the totals of the processing's output timing block at the frame rate of the
// timestamp cadence.
TEST(IpmxFpgaHalSim, TransmitVideoClockIsTheFormatsPixelClock)
{
    IpmxFpgaHal hal(DriverTestBoard::Window());
    VideoProcessFpgaHal process(DriverTestBoard::Window());
    struct Row
    {
        int format;
        VideoFrameRate_e rate;
        unsigned clock;  // Hz: h total x v total x frame rate
    };
    const Row rows[] = {
        {41, VIDEO_FRAME_RATE_59_94, 148351648},  // 2200 x 1125 x 60000 / 1001
        {40, VIDEO_FRAME_RATE_50, 148500000},     // 2640 x 1125 x 50
        {60, VIDEO_FRAME_RATE_60, 594000000},     // 4400 x 2250 x 60
    };
    for (const Row& row : rows)
    {
        const auto format = static_cast<DisplayType_e>(row.format);
        // Each row sets both the timing block and the cadence before the clock is read; with only
        // one of them renewed, the clock would mix this row with the previous one.
        process.SetVideoParamRegister(IpmxCommon::GetVideoTimingInfo(format, VIDEO_TIMING_STANDARD_CTA861));
        hal.SetVideoTimestampIpmxOutput(row.rate);
        // The engine counts in fours of pixels: within four hertz.
        EXPECT_NEAR(hal.GetVideoTxClock(), row.clock, 4) << "format " << row.format;
    }
}
