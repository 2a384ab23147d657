// The RTCP media-info controller in process on the simulated board under the manual clock: a
// transmitter's blocks as the IPMX engine model took them from the mailboxes (golden words, change
// counters, which blocks a change rewrites), and a receiver's poll over blocks set in the model
// (what it publishes and what its subscribers hear).
#include "transport/RtcpController.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "csf/CParam.h"
#include "csf/CServerDataEngine.h"
#include "drivers/IpmxFpgaHal.h"
#include "sim/SimBoard.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimIpmxEngine.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"

namespace
{
// FPGA RTCP channels: video and audio of IP group 1, then of IP group 2.
constexpr unsigned CH_VIDEO_1 = 0;
constexpr unsigned CH_AUDIO_1 = 1;
constexpr unsigned CH_VIDEO_2 = 3;
constexpr unsigned CH_AUDIO_2 = 4;
// This order is also the index order of the expectation vectors in the per-variable test, so
// reordering it changes what those rows mean.
const std::vector<unsigned> ALL_CHANNELS = {CH_VIDEO_1, CH_AUDIO_1, CH_VIDEO_2, CH_AUDIO_2};

// Spoil fills a mailbox with this value and Rewritten looks for it in word 1, so it must differ
// from what a real block carries there (0x12345678 in the golden block).
constexpr uint32_t JUNK = 0xDEADBEEF;

std::string Text(const std::vector<uint32_t>& words, size_t first, size_t count)
{
    // A block that is too short gives a text no expectation uses, so the comparison fails readably
    // instead of reading past the vector.
    if (words.size() < first + count)
    {
        return "<short>";
    }
    return RtcpController::GetTranslateHexBufferToString(words.data() + first, count);
}

uint32_t Counter(const std::vector<uint32_t>& words)
{
    // The change counter is the top byte of word 8: 0x01000000 gives 1. The fallback 0xFFFF lies
    // outside 8 bits, so a short block can't match an expected count.
    return words.size() > 8 ? words[8] >> 24 : 0xFFFF;
}

// Runs one controller on a bench of its own. Build has to come before the other helpers, since the
// bench, the model and the driver pointers are null until then.
class RtcpControllerTest : public ::testing::Test
{
protected:
    // The controller works on the bench's server and schedule, so it is destroyed first. Calling
    // this twice does no harm, because resetting an empty unique_ptr does nothing; one receiver
    // test relies on that.
    void TearDown() override
    {
        m_Controller.reset();
        m_Bench.reset();
    }

    // Brings up a bench in the given mode, stores the variables, and constructs the controller
    // last so that its first pass already finds them. Each stored entry is {name, instance,
    // value}; a shorter one throws at at().
    void Build(UnitMode_e mode, const std::vector<std::vector<std::string>>& stored)
    {
        m_Bench = std::make_unique<ControllerTestBench>(ControllerTestBench::Options{mode, ""});
        CSF::CServerDataEngine& engine = m_Bench->Engine();
        static_cast<void>(engine.CreateList("NetworkAdapter", CSF::COid(".0"), nullptr));
        // With no ptpRefClock stored, the reference clock text is made from this adapter's MAC:
        // 02:00:00:00:00:10 is announced as localmac=02-00-00-00-00-10.
        CSF::CParam adapter;
        adapter.Set("networkadapterIndex", CSF::CParam("0"));
        adapter.Set("networkadapterName", CSF::CParam("eth0"));
        adapter.Set("networkadapterMacAddress", CSF::CParam("02:00:00:00:00:10"));
        ASSERT_TRUE(engine.InsertRow("NetworkAdapter", CSF::COid(".0"), CSF::COid(".1"), adapter).Success());
        for (const std::vector<std::string>& value : stored)
        {
            m_Bench->Set(value.at(0), value.at(1), value.at(2));
        }
        m_Model = m_Bench->Board().ModelAs<SimIpmxEngine>("ipmxengine");
        ASSERT_NE(m_Model, nullptr);
        BoardDrivers& drivers = BenchDrivers();
        m_Fpga = &drivers.IpmxFpga();
        m_Bench->StartClock();
        m_Controller = std::make_unique<RtcpController>(m_Bench->Server(), m_Bench->Schedule(), *m_Fpga);
        // Settling here completes the start-up writes, so a test can read the first blocks as soon
        // as Build returns.
        ASSERT_TRUE(m_Bench->Settle());
    }

    std::vector<uint32_t> Words(unsigned channel) const { return m_Model->GetRtcpTxWords(channel); }

    // Overwrites a channel's transmit mailbox so that a rewrite shows.
    void Spoil(unsigned channel)
    {
        // 51 words is the length of a video block, the longest kind, so the junk covers the
        // shorter audio blocks too. The temporary vector lives until the end of the full
        // expression and so outlasts the write.
        m_Fpga->WriteRtcpCpuData(channel, XP::CSlice<unsigned>(std::vector<unsigned>(51, JUNK).data(), 51));
    }

    // One word is enough to tell, because a block is written with its own value in word 1. The
    // result stays true until the channel is spoiled again.
    bool Rewritten(unsigned channel) const { return Words(channel).at(1) != JUNK; }

    // Sets one variable and settles, so the blocks the change causes are in the model before the
    // caller looks at them.
    void Write(const std::string& name, const std::string& instance, const std::string& value)
    {
        m_Bench->Set(name, instance, value);
        ASSERT_TRUE(m_Bench->Settle());
    }

    std::unique_ptr<ControllerTestBench> m_Bench;
    // Neither this pointer nor m_Fpga owns its object. The model belongs to the bench's board, so
    // it must not be used after the bench is reset.
    SimIpmxEngine* m_Model = nullptr;
    IpmxFpgaHal* m_Fpga = nullptr;
    std::unique_ptr<RtcpController> m_Controller;
};

// --- Transmitter ---

const std::vector<std::vector<std::string>> TX_STORED = {
    {"videoencodeOutputFormat", ".1", "41"},  // 1920x1080p59.94
    {"videoencodeOutputTimingStandard", ".1", "1"},
    {"videoencodeOutputChromaFormat", ".1", "1"},  // RGB
    {"videoencodeOutputColorDepth", ".1", "3"},    // 12 bits, announced as 10
    {"videoencodeOutputMeasuredClock", ".1", "148351648"},
    {"videoencodeOutputFormat", ".2", "40"},  // 1920x1080p50; chroma not set
    {"videoencodeOutputTimingStandard", ".2", "1"},
    {"videoencodeOutputColorDepth", ".2", "1"},
    {"hdmiinputVideoColorimetry", ".1", "13"},
    {"hdrStatus", ".0", "1"},
    {"inputselectionAudioSampleRate", ".0", "5"},
    {"st2110outputaudioPacketInterval", ".1", "2"},
    {"st2110outputaudioMeasuredSampleRate", ".1", "96001"},
    {"inputselectionAudioChannelLayout", ".0", "19"},  // 8 channels
    {"inputselectionAudioSourceType", ".0", "3"},
    {"audioencodeOutputCodecType", ".1", "2"},
    {"audioencodeOutputProfile", ".1", "3"},
};

// Compares whole blocks with fixed words, so a change of layout, packing or default shows up here
// first. The positions checked are the ones the receiver tests fill in by hand.
TEST_F(RtcpControllerTest, TransmitterWritesTheGoldenBlocksAtStart)
{
    Build(UNIT_MODE_TRANSMITTER, TX_STORED);
    // Lengths are in bytes, four to a word: 51 words give 204, 37 give 148, and the 38 of IP group
    // 2's audio, with its codec word, give 152.
    const std::vector<std::pair<unsigned, uint32_t>> lengths = {
        {CH_VIDEO_1, 204}, {CH_AUDIO_1, 148}, {CH_VIDEO_2, 204}, {CH_AUDIO_2, 152}};
    for (const auto& [channel, bytes] : lengths)
    {
        EXPECT_EQ(m_Model->GetRtcpTxLength(channel), bytes) << "channel " << channel;
    }

    const std::vector<uint32_t> v1 = Words(CH_VIDEO_1);
    ASSERT_EQ(v1.size(), 51U);
    // The low half is the RTCP length, the block's words minus one: 0x32 is 50 for 51 words. The
    // byte 0xC8 is packet type 200, a sender report.
    EXPECT_EQ(v1[0], 0x80C80032U);
    EXPECT_EQ(v1[1], 0x12345678U);
    // The low half counts the words that follow this one: 0x2B is 43, words 8 to 50. The audio
    // blocks keep the same rule with 0x1D (29) and 0x1E (30).
    EXPECT_EQ(v1[7], 0x5831002BU);
    EXPECT_EQ(v1[8], 0x01000000U);
    EXPECT_EQ(Text(v1, 9, 16), "localmac=02-00-00-00-00-10");
    EXPECT_EQ(Text(v1, 25, 3), "sender");
    // Six characters take a word and a half, so the field's third word has to stay 0.
    EXPECT_EQ(v1[27], 0U);
    // The low half again counts what follows: 0x16 is 22, words 29 to 50. In the audio blocks it
    // is 8, or 9 with the codec word.
    EXPECT_EQ(v1[28], 0x00030016U);
    EXPECT_EQ(Text(v1, 29, 4), "RGB");
    EXPECT_EQ(v1[33], (10U << 24) | (1U << 23) | (1U << 8) | 1U);
    EXPECT_EQ(Text(v1, 34, 3), "NARROW");
    EXPECT_EQ(v1[36], 0U);
    EXPECT_EQ(Text(v1, 37, 5), "BT2100");
    EXPECT_EQ(Text(v1, 42, 4), "PQ");
    EXPECT_EQ(v1[46], (1920U << 16) | 1080U);
    // The rate is a fraction, numerator above the low 10 bits and denominator in them: 60000/1001
    // is 59.94. A whole rate has denominator 1, as in group 2's 50/1.
    EXPECT_EQ(v1[47], (60000U << 10) | 1001U);
    // The measured clock is 64 bits, high word first. 148351648 fits in 32 bits, so the high word
    // is 0.
    EXPECT_EQ(v1[48], 0U);
    EXPECT_EQ(v1[49], 148351648U);
    // Total width and height including blanking: 2200 x 1125 x 60000/1001 gives the 148351648 Hz
    // stored as the measured clock.
    EXPECT_EQ(v1[50], (2200U << 16) | 1125U);

    const std::vector<uint32_t> v2 = Words(CH_VIDEO_2);
    ASSERT_EQ(v2.size(), 51U);
    // Group 2 has no chroma format stored, so the default name is sent, and its colour depth 1 is
    // announced as 8 bits.
    EXPECT_EQ(Text(v2, 29, 4), "YCbCr-4:2:2");
    EXPECT_EQ(v2[33] >> 24, 8U);
    EXPECT_EQ(v2[47], (50U << 10) | 1U);
    EXPECT_EQ(v2[50], (2640U << 16) | 1125U);

    const std::vector<uint32_t> a1 = Words(CH_AUDIO_1);
    ASSERT_EQ(a1.size(), 37U);
    EXPECT_EQ(a1[0], 0x80C80024U);
    EXPECT_EQ(a1[7], 0x5831001DU);
    EXPECT_EQ(a1[8], 0x01000000U);
    EXPECT_EQ(a1[28], (2U << 16) | 8U);  // PCM: the codec type counts for IP group 2 only
    EXPECT_EQ(a1[29], 96000U);
    // Sample size, channel count and packet time share the word: 24 bits, 8 channels from layout
    // 19, and 1000 microseconds from packet interval 2.
    EXPECT_EQ(a1[30], (24U << 24) | (8U << 16) | 1000U);
    EXPECT_EQ(a1[31], 96001U);
    // The number of channel-order words that follow. It also places the codec word of IP group 2:
    // 33 + 4 is 37.
    EXPECT_EQ(a1[32], 4U);
    EXPECT_EQ(Text(a1, 33, 4), "SMPTE2110.(U08)");

    const std::vector<uint32_t> a2 = Words(CH_AUDIO_2);
    ASSERT_EQ(a2.size(), 38U);
    EXPECT_EQ(a2[0], 0x80C80025U);
    EXPECT_EQ(a2[7], 0x5831001EU);
    EXPECT_EQ(a2[28], (4U << 16) | 9U);
    EXPECT_EQ(a2[37], (2U << 4) | 2U);  // profile 3 sent as 2, codec type 2
}

// Follows the counter of the first video block from 1 at start through 2 and 3 to the 8-bit wrap.
// The steps depend on each other: an added or removed write shifts the later counts.
TEST_F(RtcpControllerTest, TransmitterCountsChangesPerGroupAndMedia)
{
    Build(UNIT_MODE_TRANSMITTER, TX_STORED);
    for (unsigned channel : ALL_CHANNELS)
    {
        EXPECT_EQ(Counter(Words(channel)), 1U) << "channel " << channel;
        Spoil(channel);
    }

    // One group's video format: only that block, counter 2.
    Write("videoencodeOutputFormat", ".1", "42");
    EXPECT_TRUE(Rewritten(CH_VIDEO_1));
    EXPECT_FALSE(Rewritten(CH_VIDEO_2));
    EXPECT_FALSE(Rewritten(CH_AUDIO_1));
    EXPECT_FALSE(Rewritten(CH_AUDIO_2));
    EXPECT_EQ(Counter(Words(CH_VIDEO_1)), 2U);
    EXPECT_EQ(Words(CH_VIDEO_1)[47], 60U << 10 | 1U);

    // A format of 0 is not set: nothing is written.
    Write("videoencodeOutputFormat", ".2", "0");
    EXPECT_FALSE(Rewritten(CH_VIDEO_2));

    // hdrStatus written with its old value: both video blocks again, counter field 1, counters
    // kept.
    ASSERT_TRUE(m_Bench->ClientSet({{"hdrStatus", ".0", "1"}}).Success());
    ASSERT_TRUE(m_Bench->Settle());
    EXPECT_TRUE(Rewritten(CH_VIDEO_1));
    EXPECT_TRUE(Rewritten(CH_VIDEO_2));
    // This block was already rewritten by the format change, so its counter field going from 2 to
    // 1 is what proves the new write. The count itself stays at 2, which is why the next real
    // change gives 3.
    EXPECT_EQ(Counter(Words(CH_VIDEO_1)), 1U);
    EXPECT_EQ(Counter(Words(CH_VIDEO_2)), 1U);
    Write("videoencodeOutputMeasuredClock", ".1", "148500000");
    EXPECT_EQ(Counter(Words(CH_VIDEO_1)), 3U);

    // Up to the 256th change since start: 8 bits, 255 wraps to 0.
    for (uint32_t change = 4; change <= 256; ++change)
    {
        // The value differs on each pass, so each write counts as one change and the loop variable
        // equals the number of changes since start.
        Write("videoencodeOutputMeasuredClock", ".1", std::to_string(148500000 + change));
        if (change >= 255)
        {
            // Checks both sides of the wrap: change 255 reads 255 and change 256 reads 0.
            EXPECT_EQ(Counter(Words(CH_VIDEO_1)), change % 256);
        }
    }
}

// Keeps apart two things a write can do: rewrite a block, and raise its change counter. The
// variables used here rewrite blocks but leave the counter field at 1.
TEST_F(RtcpControllerTest, TransmitterRewritesTheBlocksEachVariableFeeds)
{
    Build(UNIT_MODE_TRANSMITTER, TX_STORED);
    auto spoilAll = [this]
    {
        for (unsigned channel : ALL_CHANNELS)
        {
            Spoil(channel);
        }
    };
    using Expectation = std::vector<bool>;  // by ALL_CHANNELS
    const std::vector<std::tuple<std::string, std::string, std::string, Expectation>> cases = {
        // The profile is only in IP group 2's codec word, which the comparison leaves out.
        {"audioencodeOutputProfile", ".1", "4", {false, true, false, true}},
        {"inputselectionAudioChannelNumber", ".0", "6", {false, true, false, true}},
        {"ptpRefClock", ".1", "ptp=IEEE1588-2008:00-11-22-FF-FE-33-44-55:127", {true, true, true, true}},
    };
    for (const auto& [name, instance, value, rewritten] : cases)
    {
        SCOPED_TRACE(name);
        // Spoiling again before each case keeps a rewrite caused by an earlier case from passing
        // as this one's.
        spoilAll();
        Write(name, instance, value);
        for (size_t i = 0; i < ALL_CHANNELS.size(); ++i)
        {
            EXPECT_EQ(Rewritten(ALL_CHANNELS[i]), rewritten[i]) << "channel " << ALL_CHANNELS[i];
            if (rewritten[i])
            {
                EXPECT_EQ(Counter(Words(ALL_CHANNELS[i])), 1U) << "channel " << ALL_CHANNELS[i];
            }
        }
    }
    // Profile 4 is sent as 3, one less than the variable, and the word still holds after the later
    // cases rewrote the block.
    EXPECT_EQ(Words(CH_AUDIO_2)[37], (3U << 4) | 2U);
    for (unsigned channel : ALL_CHANNELS)
    {
        // Instance .1 feeds all four blocks, and a stored clock text takes the place of the MAC
        // text. Its 45 characters fit the 64 of the field.
        EXPECT_EQ(Text(Words(channel), 9, 16), "ptp=IEEE1588-2008:00-11-22-FF-FE-33-44-55:127");
    }
}

// --- Receiver ---

struct Heard
{
    // Format, timing standard and pixel clock of each status call.
    std::vector<std::tuple<DisplayType_e, VideoTimingStandard_e, unsigned>> status;
    // Audio valid, audio group index, video valid, video group index. The indexes count from 0, so
    // IP group 2 is 1.
    std::vector<std::tuple<bool, unsigned, bool, unsigned>> reception;
    // The names of the calls in the order they came, which the two separate lists can't show.
    std::vector<std::string> order;
};

// A sender's video block of 1920x1080p59.94 (CTA-861 totals), 4:2:2 12 bits, BT2100.
std::vector<uint32_t> VideoWords()
{
    // Words not set below stay 0, among them the measured clock in 48 and 49. The clock the tests
    // expect is the one given to SetRtcpRx beside the block.
    std::vector<uint32_t> w(51, 0);
    w[0] = 0x80C80032;
    w[28] = 0x00030016;
    RtcpController::GetTranslateStringToHexBuffer("YCbCr-4:2:2", &w[29], 4);
    w[33] = (12U << 24) | (1U << 23) | (1U << 8) | 1U;
    RtcpController::GetTranslateStringToHexBuffer("BT2100", &w[37], 5);
    w[46] = (1920U << 16) | 1080U;
    w[47] = (60000U << 10) | 1001U;
    w[50] = (2200U << 16) | 1125U;
    return w;
}

// A sender's audio block: 44.1 kHz, 16 bits, the channels given, 1 ms packets.
std::vector<uint32_t> AudioWords(size_t length, uint32_t channels, uint32_t codecWord = 0)
{
    std::vector<uint32_t> w(length, 0);
    // The length picks the kind: 38 words make a block of IP group 2 and 37 one of IP group 1,
    // each with its length minus one in the header.
    w[0] = length == 38 ? 0x80C80025 : 0x80C80024;
    w[29] = 44100;
    w[30] = (16U << 24) | (channels << 16) | 1000U;
    // The count has to be 4 although the order words stay 0, because the receiver looks for the
    // codec word right after them, at 33 + 4 = 37.
    w[32] = 4;
    if (length == 38)
    {
        w[37] = codecWord;
    }
    return w;
}

class RtcpReceiverTest : public RtcpControllerTest
{
protected:
    // Starts a receiver, records what its subscribers hear, and leaves each channel empty and
    // invalid. A test then sets the blocks it needs and advances the clock to let the poll read
    // them.
    void BuildReceiver(const std::vector<std::vector<std::string>>& stored)
    {
        Build(UNIT_MODE_RECEIVER, stored);
        m_Controller->SubscribeRtcpStatus(
            [this](DisplayType_e f, VideoTimingStandard_e s, unsigned c)
            {
                m_Heard.status.emplace_back(f, s, c);
                m_Heard.order.push_back("status");
            });
        m_Controller->SubscribeRtcpRcv(
            [this](bool av, unsigned a, bool vv, unsigned v)
            {
                m_Heard.reception.emplace_back(av, a, vv, v);
                m_Heard.order.push_back("reception");
            });
        for (unsigned channel : ALL_CHANNELS)
        {
            m_Model->SetRtcpRx(channel, {}, 0, false);
        }
    }

    Heard m_Heard;  // schedule thread while the bench runs, test thread between runs
};

// A valid block is waiting the whole time, so the silence comes from the active source alone: 1 is
// not an IP stream, 3 is.
TEST_F(RtcpReceiverTest, NothingWhileTheActiveSourceIsNoIpStream)
{
    BuildReceiver({{"inputselectionActiveSrc", ".0", "1"}, {"inputselectionIpGroup", ".0", "1"}});
    m_Model->SetRtcpRx(CH_VIDEO_1, VideoWords(), 148351648, true);
    ASSERT_TRUE(m_Bench->Advance(500));
    EXPECT_TRUE(m_Heard.order.empty());
    EXPECT_EQ(m_Bench->Get("videodecodeNativeFormat", ".1"), "0");

    // The poll kept running: an IP source is picked up at once.
    Write("inputselectionActiveSrc", ".0", "3");
    ASSERT_TRUE(m_Bench->Advance(100));
    EXPECT_EQ(m_Bench->Get("videodecodeNativeFormat", ".1"), "41");
    ASSERT_FALSE(m_Heard.status.empty());
    EXPECT_EQ(m_Heard.status.back(),
              std::make_tuple(static_cast<DisplayType_e>(41), VIDEO_TIMING_STANDARD_CTA861, 148351648U));
}

TEST_F(RtcpReceiverTest, PublishesTheSelectedGroupsAndTellsTheSubscribers)
{
    // IP group value -> video group index (0 counts as group 2).
    for (const auto& [ipGroup, videoIndex] :
         std::vector<std::pair<std::string, unsigned>>{{"2", 1}, {"0", 1}})
    {
        SCOPED_TRACE("inputselectionIpGroup " + ipGroup);
        BuildReceiver({{"inputselectionActiveSrc", ".0", "3"},
                       {"inputselectionIpGroup", ".0", ipGroup},
                       {"inputselectionAudioIpGroup", ".0", "1"}});
        // Only group 2 carries video; the clock is channel 0's whichever group is selected.
        m_Model->SetRtcpRx(CH_VIDEO_1, {}, 148351648, true);
        // The clock given with this block is 0, so the 148351648 expected below can only have come
        // from channel 0.
        m_Model->SetRtcpRx(CH_VIDEO_2, VideoWords(), 0, true);
        m_Model->SetRtcpRx(CH_AUDIO_1, AudioWords(37, 6), 0, true);
        ASSERT_TRUE(m_Bench->Advance(100));

        EXPECT_EQ(m_Bench->Get("videodecodeNativeFormat", ".1"), "41");
        EXPECT_EQ(m_Bench->Get("videodecodeNativeTimingStandard", ".1"), "1");
        EXPECT_EQ(m_Bench->Get("videodecodeNativeChromaFormat", ".1"), "3");
        EXPECT_EQ(m_Bench->Get("videodecodeNativeColorDepth", ".1"), "3");
        EXPECT_EQ(m_Bench->Get("videodecodeNativeColorimetry", ".1"), "13");
        EXPECT_EQ(m_Bench->Get("st2110inputaudioSampleRate", ".1"), "2");
        EXPECT_EQ(m_Bench->Get("st2110inputaudioBitDepth", ".1"), "1");
        EXPECT_EQ(m_Bench->Get("st2110inputaudioPacketInterval", ".1"), "2");
        EXPECT_EQ(m_Bench->Get("st2110inputaudioChannelNumber", ".1"), "6");
        // IP group 1's audio block has no codec word, so the codec type reads 0 and the profile
        // its lowest value, 1.
        EXPECT_EQ(m_Bench->Get("audiodecodeNativeCodecType", ".1"), "0");
        EXPECT_EQ(m_Bench->Get("audiodecodeNativeProfile", ".1"), "1");

        ASSERT_GE(m_Heard.order.size(), 2U);
        // Within a poll the status call comes before the reception call.
        EXPECT_EQ(m_Heard.order[0], "status");
        EXPECT_EQ(m_Heard.order[1], "reception");
        EXPECT_EQ(m_Heard.status.back(),
                  std::make_tuple(static_cast<DisplayType_e>(41), VIDEO_TIMING_STANDARD_CTA861, 148351648U));
        EXPECT_EQ(m_Heard.reception.back(), std::make_tuple(true, 0U, true, videoIndex));
        // Each pass needs a new bench. The old controller goes before the record is cleared, so it
        // can't add calls to the next pass's record.
        TearDown();
        m_Heard = {};
    }
}

TEST_F(RtcpReceiverTest, ValidVideoWithInvalidAudioPublishesTheVideoOnly)
{
    // The stored sample rate 7 is a marker: the 44.1 kHz block would publish 2, so a 7 that
    // survives shows that the audio values were not written.
    BuildReceiver({{"inputselectionActiveSrc", ".0", "3"},
                   {"inputselectionIpGroup", ".0", "1"},
                   {"inputselectionAudioIpGroup", ".0", "2"},
                   {"st2110inputaudioSampleRate", ".1", "7"}});
    m_Model->SetRtcpRx(CH_VIDEO_1, VideoWords(), 0, true);
    m_Model->SetRtcpRx(CH_AUDIO_2, AudioWords(38, 2), 0, false);
    ASSERT_TRUE(m_Bench->Advance(100));
    EXPECT_EQ(m_Bench->Get("videodecodeNativeFormat", ".1"), "41");
    EXPECT_EQ(m_Bench->Get("st2110inputaudioSampleRate", ".1"), "7");
    ASSERT_FALSE(m_Heard.reception.empty());
    // The reception call still comes, with the selected audio group's index 1 marked invalid next
    // to the valid video.
    EXPECT_EQ(m_Heard.reception.back(), std::make_tuple(false, 1U, true, 0U));
}

TEST_F(RtcpReceiverTest, ABlockOfAnotherPacketTypeKeepsTheLastValues)
{
    BuildReceiver({{"inputselectionActiveSrc", ".0", "3"}, {"inputselectionIpGroup", ".0", "1"}});
    m_Model->SetRtcpRx(CH_VIDEO_1, VideoWords(), 0, true);
    ASSERT_TRUE(m_Bench->Advance(100));
    ASSERT_EQ(m_Bench->Get("videodecodeNativeFormat", ".1"), "41");

    // Another format in a receiver report (packet type 201): dropped.
    std::vector<uint32_t> wrongType = VideoWords();
    // The different picture size makes an accepted block visible; without it the format would read
    // 41 either way.
    wrongType[46] = (1280U << 16) | 720U;
    wrongType[0] = 0x80C90032;
    m_Model->SetRtcpRx(CH_VIDEO_1, wrongType, 0, true);
    ASSERT_TRUE(m_Bench->Advance(100));
    EXPECT_EQ(m_Bench->Get("videodecodeNativeFormat", ".1"), "41");
    // Texts without a zero byte and names not in the tables decode to the defaults.
    std::vector<uint32_t> odd = VideoWords();
    // The text is cut to the field's 16 characters, "YCbCr-4:2:2-exte". That leaves no zero byte
    // and matches no name, so the chroma format falls back to 0.
    RtcpController::GetTranslateStringToHexBuffer("YCbCr-4:2:2-extended", &odd[29], 4);
    // Eight characters fill exactly the two words "BT2100" used, and the word after them is still
    // 0, so nothing of the old name remains. This name is in the table, yet it is published as
    // colorimetry 1.
    RtcpController::GetTranslateStringToHexBuffer("ST2065-1", &odd[37], 5);
    m_Model->SetRtcpRx(CH_VIDEO_1, odd, 0, true);
    ASSERT_TRUE(m_Bench->Advance(100));
    EXPECT_EQ(m_Bench->Get("videodecodeNativeChromaFormat", ".1"), "0");
    EXPECT_EQ(m_Bench->Get("videodecodeNativeColorimetry", ".1"), "1");
}

TEST_F(RtcpReceiverTest, AudioModeFollowsTheCodecTheChannelsAndTheEngine)
{
    constexpr uint64_t REG_AUDIO_KIND_PATH0 = 0x91B30;
    constexpr uint64_t REG_AUDIO_KIND_PATH1 = 0x91EB0;
    struct Row
    {
        std::string audioIpGroup;
        // The low four bits are the codec type and the next four the profile less one: 0x12 is
        // type 2, profile 2. Rows for IP group 1 set it too, to show that it is ignored there.
        uint32_t codecWord;  // of IP group 2's block
        uint32_t channels;
        uint32_t engineKind;  // 0 PCM, else compressed
        std::string mode;
        std::string codecType;
        std::string profile;
    };
    // All rows run on one controller, so each result has to replace the one the row before left
    // behind.
    const std::vector<Row> rows = {
        // IP group 2 with the compressed codec: PCM, or multichannel PCM above two channels.
        {"2", 0x02, 2, 1, "3", "2", "1"},
        {"2", 0x12, 6, 1, "5", "2", "2"},
        // Otherwise the engine's kind, widened above two channels.
        {"2", 0x01, 2, 1, "2", "1", "1"},
        {"2", 0x01, 8, 1, "4", "1", "1"},
        {"1", 0x02, 2, 0, "3", "0", "1"},
        {"1", 0x02, 8, 0, "5", "0", "1"},
        // Codec type 3 or more reads 1, a profile field of 5 or more reads 1.
        {"2", 0x53, 2, 0, "3", "1", "1"},
    };
    BuildReceiver({{"inputselectionActiveSrc", ".0", "3"}, {"inputselectionIpGroup", ".0", "1"}});
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << "group " << row.audioIpGroup << " codec 0x" << std::hex
                                        << row.codecWord << std::dec << " channels " << row.channels);
        Write("inputselectionAudioIpGroup", ".0", row.audioIpGroup);
        // Both audio paths get the same kind, so the expected mode does not depend on which path
        // is in use.
        m_Bench->Board().Fpga().Poke(REG_AUDIO_KIND_PATH0, row.engineKind);
        m_Bench->Board().Fpga().Poke(REG_AUDIO_KIND_PATH1, row.engineKind);
        m_Model->SetRtcpRx(CH_AUDIO_1, AudioWords(37, row.channels), 0, true);
        m_Model->SetRtcpRx(CH_AUDIO_2, AudioWords(38, row.channels, row.codecWord), 0, true);
        ASSERT_TRUE(m_Bench->Advance(100));
        EXPECT_EQ(m_Bench->Get("st2110inputaudioMode", ".1"), row.mode);
        EXPECT_EQ(m_Bench->Get("audiodecodeNativeSourceType", ".1"), row.mode);
        EXPECT_EQ(m_Bench->Get("audiodecodeNativeCodecType", ".1"), row.codecType);
        EXPECT_EQ(m_Bench->Get("audiodecodeNativeProfile", ".1"), row.profile);
    }
}

TEST_F(RtcpReceiverTest, SubscribersAreCalledEarliestFirst)
{
    BuildReceiver({{"inputselectionActiveSrc", ".0", "3"}});
    std::vector<int> calls;
    auto first = [&calls](DisplayType_e, VideoTimingStandard_e, unsigned) { calls.push_back(1); };
    // BuildReceiver's status subscriber took number 1, so the numbers here go on from 2.
    EXPECT_EQ(m_Controller->SubscribeRtcpStatus(first), 2U);
    EXPECT_EQ(m_Controller->SubscribeRtcpStatus([&calls](DisplayType_e, VideoTimingStandard_e, unsigned)
                                                { calls.push_back(2); }),
              3U);
    ASSERT_TRUE(m_Bench->Advance(100));
    ASSERT_GE(calls.size(), 2U);
    // Several polls may fall within the 100 ms, so just the last pair of calls is compared. No
    // channel holds a valid block here: status subscribers are called all the same.
    EXPECT_EQ(std::vector<int>(calls.end() - 2, calls.end()), (std::vector<int>{1, 2}));
    // The bench's own subscriber stays first in line.
    EXPECT_EQ(m_Heard.order.front(), "status");
}
}  // namespace
