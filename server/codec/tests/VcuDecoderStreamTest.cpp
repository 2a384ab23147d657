// ffmpeg-made 1080p H.264 and H.265 streams, with and without B pictures, decoded by the
// codec-unit decoder on the codec unit's stand-in: fed as ring-sized fragments (latency modes 3
// and 5) and as access units (latency modes 1 and 2), every stream gives as many pictures as
// ffprobe counts and Drain completes through the flush; an HDR10 stream reaches the HDR10
// subscribers with its mastering display and light levels, then all-zero metadata at the end.
#include "codec/VcuDecoder.h"

#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "cmf/tests/MediaTools.h"
#include "codec/tests/VcuDecoderTestPeer.h"
#include "codecunit/tests/CodecUnitBoard.h"
#include "codecunit/tests/MediaProbe.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"

namespace
{

constexpr size_t RING_PIECE = 1008;  // the payload of one receive-ring block
// One picture at 25 pictures a second in 90 kHz ticks: 90000 / 25 = 3600. It has to follow the
// rate in SOURCE_1080P and CodecInfo.
constexpr uint64_t FRAME_TICKS_90K = 3600;

struct Clip_t
{
    // Goes to MakeClip as the clip's name and, with its punctuation replaced, becomes the test's
    // name, so it must differ between clips.
    const char* name;
    bool hevc;
    bool bFrames;
    bool hdr;
    std::vector<std::string> args;
};

const std::string SOURCE_1080P = "testsrc2=size=1920x1080:rate=25";

// Only builds argument lists: no encoder runs until a test calls LoadClip, so listing the tests
// stays cheap.
std::vector<Clip_t> Clips()
{
    // 50 pictures at 25 a second make a clip of 2 s. The stream test asserts this 50 for both the
    // pictures and the access units, so change them together.
    const std::vector<std::string> input = {"-f", "lavfi", "-i", SOURCE_1080P, "-frames:v", "50"};
    // Appends the encoder's options to a copy of the input's, since ffmpeg applies options by
    // position: those for the output must follow the "-i" they belong to.
    const auto with = [&](std::vector<std::string> encoder)
    {
        std::vector<std::string> args = input;
        args.insert(args.end(), encoder.begin(), encoder.end());
        return args;
    };
    // All four are raw elementary streams without a container, so the file's bytes can be fed to
    // the decoder as they are.
    return {
        {"vcudec-avc-1080p-bf0.264", false, false, false,
         with({"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-f", "h264"})},
        {"vcudec-avc-1080p-bf2.264", false, true, false,
         with({"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-f", "h264"})},
        {"vcudec-hevc-1080p-bf0.265", true, false, false,
         with({"-pix_fmt", "yuv420p", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
               "log-level=error:bframes=0", "-f", "hevc"})},
        {"vcudec-hevc-1080p-bf2.265", true, true, false,
         with({"-pix_fmt", "yuv420p", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
               "log-level=error:bframes=2", "-f", "hevc"})},
    };
}

struct Stream_t
{
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, size_t>> units;  // offset and size of each access unit
    int frames = 0;
};

// The clip, its access units as ffprobe's packets and its picture count, read before a board root
// hides the tools.
Stream_t LoadClip(const Clip_t& clip)
{
    Stream_t stream;
    const std::string path = Cmf::Test::MakeClip(clip.name, clip.args);
    // Without a clip the stream stays empty with a count of 0, and the tests' assertions on it
    // fail before any decoder is made.
    if (path.empty())
    {
        return stream;
    }
    stream.bytes = Cmf::Test::ReadBytes(path);
    // The columns come in ffprobe's own order, size before position, whatever order the entries
    // are asked for in. A line "1200,5000" is a unit of 1200 bytes at offset 5000, which is why
    // the parts are swapped below.
    const auto packets = Cmf::Test::RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                             "-show_entries", "packet=pos,size", "-of", "csv=p=0", path});
    // A failed tool run gives no text and so no units; the stream test then stops at its check for
    // 50 units.
    std::istringstream lines(packets.value_or(""));
    std::string line;
    while (std::getline(lines, line))
    {
        const size_t comma = line.find(',');
        if (comma != std::string::npos)
        {
            stream.units.emplace_back(std::stoull(line.substr(comma + 1)),
                                      std::stoull(line.substr(0, comma)));
        }
    }
    stream.frames = CountFrames(path);
    return stream;
}

// What the subscribers saw.
class Sink
{
public:
    void Picture(const Cmf::Picture& picture)
    {
        // The picture's info and time are added under one lock, so the same index in both lists
        // belongs to the same picture.
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Copies the info out, so the sink does not hold on to the picture after the call.
        m_Pictures.push_back(*picture.GetInfo());
        m_Times.push_back(picture.GetPts());
    }
    void Hdr10(const Hdr10Meta_t& meta)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Hdr10.push_back(meta);
    }
    size_t Count() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Pictures.size();
    }
    // This and the other getters return copies, so a test can walk the list while callbacks still
    // add to the sink's own.
    std::vector<Cmf::PictureInfo_t> Pictures() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Pictures;
    }
    std::vector<Cmf::Pcr> Times() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Times;
    }
    std::vector<Hdr10Meta_t> Hdr10s() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Hdr10;
    }

private:
    // Guards the three lists below; mutable so that the const getters can lock it.
    mutable std::mutex m_Mutex;
    std::vector<Cmf::PictureInfo_t> m_Pictures;
    std::vector<Cmf::Pcr> m_Times;
    std::vector<Hdr10Meta_t> m_Hdr10;
};

// Describes what SOURCE_1080P produces, 1920x1080 progressive at 25/1. Only the pixel format
// varies: P010 for the 10-bit HDR10 clip, NV12 for the others.
Cmf::VideoCodecInfo_t CodecInfo(bool tenBit)
{
    Cmf::VideoCodecInfo_t info;
    info.kind = Cmf::VideoCodecInfo_t::KIND_AVC_HEVC;
    info.picture.width = 1920;
    info.picture.height = 1080;
    info.picture.frameRateNum = 25;
    info.picture.frameRateDen = 1;
    info.picture.pixelFormat = {
        tenBit ? Cmf::PictureInfo_t::PIXEL_FORMAT_P010 : Cmf::PictureInfo_t::PIXEL_FORMAT_NV12, false};
    info.picture.scanType = Cmf::PictureInfo_t::SCAN_TYPE_PROGRESSIVE;
    return info;
}

// The ring's reader runs at the network's pace and never meets a full queue; a test that hands
// over a whole clip at once waits for room instead (the start-up caching holds packets back).
void WaitForRoom(const VcuDecoder& decoder)
{
    // The test's thread is the only one feeding the decoder, so room found here is still there for
    // the put that follows.
    ASSERT_TRUE(Eventually([&] { return VcuDecoderTestPeer::Queued(decoder) < VcuDecoder::MAX_QUEUE_SIZE; },
                           std::chrono::milliseconds(60000)));
}

// Feeds the stream as the receive path would.
void Decode(VcuDecoder& decoder, const Stream_t& stream, bool accessUnits, bool tenBit)
{
    decoder.SetCodecInfo(CodecInfo(tenBit));
    if (accessUnits)
    {
        for (size_t i = 0; i < stream.units.size(); ++i)
        {
            const auto [offset, size] = stream.units[i];
            // The offsets come from ffprobe and the bytes from the file; this keeps the slice
            // inside the buffer. Equality is allowed because the last unit may end exactly at the
            // end.
            ASSERT_LE(offset + size, stream.bytes.size());
            // Times follow the order in the file, which is decoding order: unit 0 gets 0, unit 1
            // gets 3600, unit 49 gets 176400. With B pictures these are therefore not true
            // presentation times.
            const Cmf::Pcr pts(i * FRAME_TICKS_90K, 0);
            WaitForRoom(decoder);
            decoder.PutAu(Cmf::VideoAccessUnit(
                Cmf::AccessUnit(XP::CSlice<unsigned char>(stream.bytes.data() + offset, size), pts, pts),
                CodecInfo(tenBit)));
        }
    }
    else
    {
        size_t unit = 0;
        for (size_t at = 0; at < stream.bytes.size(); at += RING_PIECE)
        {
            // Moves on to the unit in which this piece begins, so a piece that straddles two units
            // carries the earlier one's time. With units at 0 and 1500, the pieces at 0 and 1008
            // belong to unit 0 and the one at 2016 to unit 1. It is a loop because one piece can
            // pass several small units.
            while (unit + 1 < stream.units.size() && stream.units[unit + 1].first <= at)
            {
                ++unit;
            }
            // The last piece is whatever remains: 2500 bytes go out as 1008, 1008 and 484.
            const size_t size = std::min(RING_PIECE, stream.bytes.size() - at);
            WaitForRoom(decoder);
            // The ring's pieces are views the producer lends for the call only.
            decoder.PutFragment(Cmf::Fragment(
                XP::CSlice<unsigned char>::View(const_cast<uint8_t*>(stream.bytes.data() + at), size),
                Cmf::Pcr(unit * FRAME_TICKS_90K, 0), false));
        }
    }
}

struct Mode_t
{
    uint32_t latencyMode;
    // Sets both the decoder's splitInput and the way Decode feeds it, so the two always agree.
    bool accessUnits;
};

class VcuDecoderStreamTest : public ::testing::TestWithParam<Clip_t>
{
};

TEST_P(VcuDecoderStreamTest, EveryPictureFfprobeCountsInEveryDecodeMode)
{
    const Clip_t& clip = GetParam();
    const Stream_t stream = LoadClip(clip);
    ASSERT_FALSE(stream.bytes.empty());
    ASSERT_EQ(stream.frames, 50);
    ASSERT_EQ(stream.units.size(), 50u);

    CodecUnitBoard board;
    for (const Mode_t mode : {Mode_t{3, false}, Mode_t{5, false}, Mode_t{1, true}, Mode_t{2, true}})
    {
        SCOPED_TRACE(::testing::Message() << "latency mode " << mode.latencyMode);
        // A new capture for each mode keeps the counts below from including an earlier mode's
        // messages. The channel has to match the codec, or the checks for absent messages would
        // pass on an empty log.
        LogCapture log(clip.hevc ? "qvl.vcuhevcdecoder" : "qvl.vcuavcdecoder");
        Sink sink;
        // Declared after the log and the sink so that it is destroyed first: its subscription
        // holds a plain pointer to the sink.
        VcuDecoder decoder(clip.hevc ? Vcu::CODEC_HEVC : Vcu::CODEC_AVC);
        decoder.Subscribe(XP::MakeFunctor(&Sink::Picture, &sink));
        VcuDecodeConfig_t config;
        config.latencyMode = mode.latencyMode;
        config.splitInput = mode.accessUnits;
        config.bFrames = clip.bFrames;
        config.cachingMs = 0;
        config.codecInfo = CodecInfo(false);
        decoder.Configure(config);
        Decode(decoder, stream, mode.accessUnits, false);
        // Drain once only the reordering tail is left, so its 2 s limit measures the flush alone.
        ASSERT_TRUE(Eventually(
            [&]
            {
                // With 50 pictures this passes from 46 on, and only once the input queue is empty,
                // so at most four pictures are left for Drain to bring out.
                return VcuDecoderTestPeer::Queued(decoder) == 0 &&
                       sink.Count() + 4 >= static_cast<size_t>(stream.frames);
            },
            std::chrono::milliseconds(60000)))
            << sink.Count() << " pictures";
        decoder.Drain();
        EXPECT_TRUE(log.Contains("End of stream. Flush done"));
        EXPECT_FALSE(log.Contains("did not finish")) << "Drain completes through the flush";
        EXPECT_EQ(sink.Count(), static_cast<size_t>(stream.frames));
        EXPECT_EQ(log.Count("Failed"), 0u);
        EXPECT_EQ(log.Count("null"), 0u) << "every picture finds its stream buffer's time";
        EXPECT_EQ(log.Count("error"), 0u);

        const auto pictures = sink.Pictures();
        ASSERT_FALSE(pictures.empty());
        EXPECT_EQ(pictures.front().width, 1920u);
        EXPECT_EQ(pictures.front().height, 1080u);
        EXPECT_EQ(pictures.front().frameRateNum, 25u) << "the decoder's rate fills a picture without one";
        EXPECT_EQ(pictures.front().frameRateDen, 1u);
        // Latency mode 5 hands pictures out before parsing ends: no time stamps there.
        const auto times = sink.Times();
        EXPECT_EQ(times.front().IsValid(), mode.latencyMode != 5);
        if (mode.latencyMode == 1)
        {
            std::vector<uint64_t> bases;
            for (const Cmf::Pcr& time : times)
            {
                bases.push_back(time.GetBase());
            }
            // With B pictures the times, given in decoding order, need not come out ascending.
            // After sorting, the last must be that of unit 49: 49 * 3600 = 176400.
            std::sort(bases.begin(), bases.end());
            EXPECT_EQ(bases.back(), (stream.units.size() - 1) * FRAME_TICKS_90K)
                << "each picture keeps its access unit's time";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, VcuDecoderStreamTest, ::testing::ValuesIn(Clips()),
                         [](const ::testing::TestParamInfo<Clip_t>& info)
                         {
                             std::string name = info.param.name;
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter's name: "vcudec-avc-1080p-bf0.264" becomes
                             // "vcudec_avc_1080p_bf0_264".
                             std::replace_if(
                                 name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                             return name;
                         });

TEST(VcuDecoderHdr10, MasteringDisplayAndLightLevelsThenZeroAtTheEnd)
{
    const Clip_t clip = {
        "vcudec-hevc-1080p-hdr10.265",
        true,
        false,
        true,
        {"-f", "lavfi", "-i", SOURCE_1080P, "-frames:v", "10", "-pix_fmt", "yuv420p10le", "-c:v", "libx265",
         "-preset", "ultrafast", "-x265-params",
         "log-level=error:bframes=0:hdr10=1:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:"
         "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50):max-cll=1000,"
         "400",
         "-f", "hevc"}};
    const Stream_t stream = LoadClip(clip);
    // Also catches a clip that could not be made, whose count is 0.
    ASSERT_EQ(stream.frames, 10);

    CodecUnitBoard board;
    LogCapture log("qvl.vcuhevcdecoder");
    Sink sink;
    VcuDecoder decoder(Vcu::CODEC_HEVC);
    decoder.Subscribe(XP::MakeFunctor(&Sink::Picture, &sink));
    decoder.SubscribeHdr10Meta(XP::MakeFunctor(&Sink::Hdr10, &sink));
    VcuDecodeConfig_t config;
    config.latencyMode = 2;
    config.splitInput = true;
    config.cachingMs = 0;
    // The 10-bit format is given here and again through Decode's last argument; both must match
    // the clip's yuv420p10le.
    config.codecInfo = CodecInfo(true);
    decoder.Configure(config);
    Decode(decoder, stream, true, true);
    // Waits for all ten pictures, with no allowance for a reordering tail, as this clip is encoded
    // without B pictures.
    ASSERT_TRUE(Eventually([&] { return sink.Count() == 10; }, std::chrono::milliseconds(60000)));
    decoder.Drain();
    EXPECT_FALSE(log.Contains("did not finish"));

    // Read after Drain, because the closing all-zero metadata is expected only at the end of the
    // stream.
    const auto metas = sink.Hdr10s();
    ASSERT_EQ(metas.size(), 2u) << "published when it changes: once from the stream, once at the end";
    const Hdr10Meta_t& meta = metas.front();
    EXPECT_TRUE(meta.masteringDisplayValid);
    EXPECT_TRUE(meta.contentLightLevelValid);
    EXPECT_EQ(meta.maxContentLightLevel, 1000);
    EXPECT_EQ(meta.maxPicAverageLightLevel, 400);
    // Mastering luminance is coded in steps of 0.0001 cd/m2, so L(10000000,50) means 1000 and
    // 0.005 cd/m2. The white point below is in steps of 0.00002: 15635 is 0.3127 and 16450 is
    // 0.3290.
    EXPECT_EQ(meta.maxDisplayMasteringLuminance, 10000000u);
    EXPECT_EQ(meta.minDisplayMasteringLuminance, 50u);
    EXPECT_EQ(meta.whitePoint.x, 15635);
    EXPECT_EQ(meta.whitePoint.y, 16450);
    EXPECT_EQ(metas.back(), Hdr10Meta_t());
    EXPECT_TRUE(log.Contains("Update HDR meta 1 1"));
    EXPECT_TRUE(log.Contains("Flush HDR meta"));
}

}  // namespace
