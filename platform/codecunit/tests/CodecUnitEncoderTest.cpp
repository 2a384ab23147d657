// The codec unit's encoder stand-in driven as the system drives it, its coded streams read back
// by ffprobe: codec, size, frame count, key frames where the GOP and its restarts put them,
// sampling through the packed 10-bit layout, HDR10 SEI messages, and the sections of each picture.
#include "codecunit/AlEncoder.h"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "cmf/tests/MediaTools.h"
#include "codecunit/PixMapBufPool.h"
#include "codecunit/tests/CodecUnitBoard.h"
#include "codecunit/tests/DecoderRig.h"
#include "codecunit/tests/EncoderRig.h"
#include "codecunit/tests/MediaProbe.h"
#include "testing/LogCapture.h"
#include "testing/TempFolder.h"

namespace
{

// Size and length of the main test clip, one second at 60 pictures a second. RawClip spells the
// same size out in its ffmpeg arguments, so both have to change together.
constexpr int WIDTH = 1280;
constexpr int HEIGHT = 720;
constexpr int FRAMES = 60;

// testsrc2 as raw frames of a pixel format, made once per build.
std::vector<uint8_t> RawClip(const std::string& pixelFormat, int frames)
{
    // Pixel format and frame count are part of the file name, so clips made with different
    // arguments do not share a file.
    const std::string name = "testsrc2-720p-" + pixelFormat + "-" + std::to_string(frames) + ".raw";
    const std::string path =
        Cmf::Test::MakeClip(name, {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=60", "-frames:v",
                                   std::to_string(frames), "-pix_fmt", pixelFormat, "-f", "rawvideo"});
    // When no clip could be made the result is empty. Callers compare its size with the expected
    // one before they point into it.
    return path.empty() ? std::vector<uint8_t>() : Cmf::Test::ReadBytes(path);
}

// Puts a coded stream in a file for ffprobe. The output stream is a temporary that closes at the
// end of its statement, so the file is complete before the path is returned.
std::string WriteStream(const TempFolder& folder, const std::string& name, const std::vector<uint8_t>& bytes)
{
    const std::string path = folder.Path() + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Turns one flag per picture into the positions of the set ones: flags 1, 0, 0, 1 become {0, 3}.
std::vector<int> KeyFrameIndexes(const Probe_t& probe)
{
    std::vector<int> keys;
    for (size_t i = 0; i < probe.keyFrames.size(); ++i)
    {
        if (probe.keyFrames[i])
        {
            keys.push_back(static_cast<int>(i));
        }
    }
    return keys;
}

// Tools (ffmpeg, ffprobe) run with the host's root: clips are made before a board root is set,
// streams are probed after it is gone.
class CodecUnitEncoderTest : public ::testing::Test
{
protected:
    // Lives as long as the test, so it outlasts the board's scope and can take the streams probed
    // afterwards.
    TempFolder m_Folder;
};

// What a rig produced, copied out so that it can be checked once the rig and its board are gone.
struct Encoded_t
{
    std::vector<uint8_t> stream;
    std::vector<Delivery_t> deliveries;
};

TEST_F(CodecUnitEncoderTest, SixtyFramesOfEachCodecWithGopsAndARestart)
{
    const std::vector<uint8_t> clip = RawClip("nv12", FRAMES);
    // 1,382,400 bytes: 921,600 of luma and half as many of interleaved chroma. Frame i of the clip
    // starts at i times this.
    const size_t frameBytes = WIDTH * HEIGHT * 3 / 2;
    ASSERT_EQ(clip.size(), frameBytes * FRAMES);
    // Indexed by the hevc flag: element 0 is the H.264 result, element 1 the H.265 one.
    Encoded_t encoded[2];
    {
        CodecUnitBoard board;
        for (const bool hevc : {false, true})
        {
            SCOPED_TRACE(hevc ? "H.265" : "H.264");
            EncodeSetup_t setup;
            setup.hevc = hevc;
            setup.profile = hevc ? AL_PROFILE_HEVC_MAIN : AL_PROFILE_AVC_HIGH;
            EncoderRig rig(setup);
            ASSERT_TRUE(rig.Ok()) << rig.Error();
            for (int i = 0; i < FRAMES; ++i)
            {
                // The restart is asked for before picture 10 is handed in, so that picture opens a
                // new GOP. Counting 15 from there puts key pictures at 25, 40 and 55; without the
                // restart they would be at 0, 15, 30 and 45.
                if (i == 10)
                {
                    ASSERT_TRUE(AL_Encoder_RestartGop(rig.Handle()));
                }
                ASSERT_TRUE(rig.Encode(
                    [&](AL_TBuffer* b)
                    { EncoderRig::FillNv12(b, clip.data() + i * frameBytes, WIDTH, HEIGHT, false); },
                    i));
            }
            // Pictures may still be inside the encoder, so the stream and the deliveries are read
            // only after the flush.
            ASSERT_TRUE(rig.Flush());
            encoded[hevc] = {rig.Stream(), rig.Deliveries()};
        }
    }
    for (const bool hevc : {false, true})
    {
        SCOPED_TRACE(hevc ? "H.265" : "H.264");
        const Probe_t probe =
            ProbeStream(WriteStream(m_Folder, hevc ? "out.265" : "out.264", encoded[hevc].stream));
        EXPECT_EQ(probe.codec, hevc ? "hevc" : "h264");
        EXPECT_EQ(probe.width, WIDTH);
        EXPECT_EQ(probe.height, HEIGHT);
        EXPECT_EQ(probe.pixelFormat, "yuv420p");
        EXPECT_EQ(probe.profile, hevc ? "Main" : "High");
        // H.264 writes a level as ten times its number, 41, and H.265 as thirty times, 4.1 * 30 =
        // 123.
        EXPECT_EQ(probe.level, hevc ? 123 : 41) << "level 4.1";
        EXPECT_EQ(probe.keyFrames.size(), static_cast<size_t>(FRAMES));
        // GOPs of 15 from the first picture, and again from the restart.
        EXPECT_EQ(KeyFrameIndexes(probe), (std::vector<int>{0, 10, 25, 40, 55}));

        const std::vector<Delivery_t>& deliveries = encoded[hevc].deliveries;
        // One delivery for each picture plus the call that ends the flush. The assertion also
        // keeps the indexing below in range.
        ASSERT_EQ(deliveries.size(), static_cast<size_t>(FRAMES + 1));
        for (int i = 0; i < FRAMES; ++i)
        {
            const Delivery_t& d = deliveries[i];
            ASSERT_TRUE(d.stream && d.source) << i;
            EXPECT_EQ(d.error, AL_SUCCESS) << i;
            EXPECT_TRUE(d.channelThread) << i;
            // At 60 pictures a second the 90 kHz clock moves 90,000 / 60 = 1500 ticks per picture,
            // so picture 10 carries 15,000.
            EXPECT_EQ(d.sourcePts90k, static_cast<uint32_t>(i * 1500))
                << "pictures come back in order, each with its source";
            // At least three: the configuration first, coded data between, and the end mark last.
            // The end mark has length 0, so a reader must not expect bytes behind it.
            ASSERT_GE(d.sections.size(), 3u) << i;
            EXPECT_EQ(d.sections.front().uFlags, AL_SECTION_CONFIG_FLAG) << i;
            EXPECT_EQ(d.sections.back().uFlags, AL_SECTION_END_FRAME_FLAG) << i;
            EXPECT_EQ(d.sections.back().uLength, 0u) << i;
        }
        EXPECT_FALSE(deliveries.back().stream || deliveries.back().source)
            << "a flush ends with (null, null)";
    }
}

// A flush is confirmed once its pictures are delivered, before the codec opens again for what
// follows (x264 says "using cpu capabilities" as it opens): a caller that waits for the
// confirmation with a bound does not wait for the reopen. The next picture is still coded.
TEST_F(CodecUnitEncoderTest, AFlushIsConfirmedBeforeTheCodecOpensAgain)
{
    const std::vector<uint8_t> clip = RawClip("nv12", 3);
    const size_t frameBytes = WIDTH * HEIGHT * 3 / 2;
    ASSERT_EQ(clip.size(), frameBytes * 3);
    CodecUnitBoard board;
    // Must exist before the rig, since the codec logs its opening while the rig is being built, as
    // the count of 1 below confirms.
    LogCapture log("qvl.cmf_ffmpeg.FfmpegLog");
    EncodeSetup_t setup;
    setup.profile = AL_PROFILE_AVC_HIGH;
    EncoderRig rig(setup);
    ASSERT_TRUE(rig.Ok()) << rig.Error();
    ASSERT_EQ(log.Count("using cpu capabilities"), 1u) << "the codec opened once for the stream";
    std::vector<size_t> opensAtConfirmation;
    // The count is taken inside the confirmation itself. Read after Flush returns, it could
    // already include the reopen and would not tell which came first.
    rig.OnFlushConfirmed([&] { opensAtConfirmation.push_back(log.Count("using cpu capabilities")); });
    const auto encode = [&](int i)
    {
        return rig.Encode([&](AL_TBuffer* b)
                          { EncoderRig::FillNv12(b, clip.data() + i * frameBytes, WIDTH, HEIGHT, false); },
                          static_cast<uint32_t>(i));
    };

    ASSERT_TRUE(encode(0));
    ASSERT_TRUE(encode(1));
    ASSERT_TRUE(rig.Flush());
    ASSERT_TRUE(encode(2));
    ASSERT_TRUE(rig.Flush());
    // The first confirmation sees the one opening of the start. The reopen after it makes two,
    // which is what the second confirmation sees. Had the codec reopened before confirming, the
    // counts would be {2, 3}.
    EXPECT_EQ(opensAtConfirmation, (std::vector<size_t>{1, 2})) << "each confirmation before its reopen";
    const std::vector<Delivery_t> deliveries = rig.Deliveries();
    // The order is picture 0, picture 1, flush, picture 2, flush, so index 3 is the picture coded
    // after the first flush.
    ASSERT_EQ(deliveries.size(), 5u) << "two pictures, a flush, one picture, a flush";
    EXPECT_TRUE(deliveries[3].stream && deliveries[3].source) << "the picture after the flush is coded";
    EXPECT_EQ(deliveries[3].error, AL_SUCCESS);
    EXPECT_EQ(deliveries[3].sourcePts90k, 2u * 1500);
}

// H.265 4:2:2 10-bit from packed XV20 sources with HDR10 settings: ffprobe reads Main 4:2:2 10
// (RExt) pictures carrying both HDR10 SEI messages, and the stand-in's decoder gives back the same
// SEI values and, in XV20, the pictures ffmpeg decodes.
TEST_F(CodecUnitEncoderTest, Hevc422TenBitThroughXv20WithHdr10)
{
    constexpr int PICTURES = 10;
    const std::vector<uint8_t> clip = RawClip("yuv422p10le", PICTURES);
    // Samples, not bytes: 4:2:2 has 921,600 luma samples and 460,800 each of Cb and Cr, 1,843,200
    // together. Each takes two bytes in yuv422p10le, hence the factor of 2 in the size check.
    const size_t frameSamples = WIDTH * HEIGHT * 2;
    ASSERT_EQ(clip.size(), frameSamples * 2 * PICTURES);
    AL_t_HDRSEIs seis;
    seis.bHasMDCV = true;
    // Chromaticities count in steps of 0.00002, so 13250 is 0.265 and 34500 is 0.69. The
    // luminances below count in steps of 0.0001 cd/m2: 10,000,000 is 1000 cd/m2 and 50 is 0.005.
    seis.tMDCV.tDisplayPrimaries[0] = {13250, 34500};
    seis.tMDCV.tDisplayPrimaries[1] = {7500, 3000};
    seis.tMDCV.tDisplayPrimaries[2] = {34000, 16000};
    seis.tMDCV.tWhitePoint = {15635, 16450};
    seis.tMDCV.uMaxDisplayMasteringLuminance = 10000000;
    seis.tMDCV.uMinDisplayMasteringLuminance = 50;
    seis.bHasCLL = true;
    seis.tCLL = {1000, 400};

    std::vector<uint8_t> stream;
    std::vector<Shown_t> shown;
    {
        CodecUnitBoard board;
        EncodeSetup_t setup;
        setup.hevc = true;
        // The channel's format decides the source layout, which the rig reports as XV20 below.
        // H.265's Main profile has no 4:2:2, so the range extensions profile goes with it.
        setup.picFormat = AL_422_10BITS;
        setup.profile = AL_PROFILE_HEVC_RExt;
        setup.bitRate = 8000000;
        setup.hdr = true;
        setup.seis = seis;
        EncoderRig encoder(setup);
        ASSERT_TRUE(encoder.Ok()) << encoder.Error();
        EXPECT_EQ(encoder.FourCC(), AL_FourCC('X', 'V', '2', '0'));
        for (int i = 0; i < PICTURES; ++i)
        {
            // The cast comes before the addition, so the offset advances in 16-bit samples. Adding
            // frameSamples to the byte pointer would land in the middle of a frame.
            const auto* frame = reinterpret_cast<const uint16_t*>(clip.data()) + i * frameSamples;
            ASSERT_TRUE(encoder.Encode(
                [&](AL_TBuffer* b) { EncoderRig::FillPacked(b, frame, WIDTH, HEIGHT, true); }, i));
        }
        ASSERT_TRUE(encoder.Flush());
        // The coded stream is fed straight to a decoder on the same board, so the encoder and the
        // decoder take their buffers from one region.
        stream = encoder.Stream();

        DecodeSetup_t decode;
        decode.hevc = true;
        decode.splitInput = false;
        DecoderRig decoder(decode);
        ASSERT_TRUE(decoder.Ok()) << decoder.Error();
        // Fixed pieces that ignore picture borders; the last one is cut to what is left. The time
        // is 0 throughout because this test does not look at times.
        for (size_t at = 0; at < stream.size(); at += 4096)
        {
            ASSERT_TRUE(
                decoder.Push(stream.data() + at, std::min<size_t>(4096, stream.size() - at), 0, false));
        }
        ASSERT_TRUE(decoder.Flush());
        shown = decoder.Shown();
    }
    const std::string path = WriteStream(m_Folder, "xv20.265", stream);
    const Probe_t probe = ProbeStream(path);
    EXPECT_EQ(probe.codec, "hevc");
    EXPECT_EQ(probe.pixelFormat, "yuv422p10le");
    EXPECT_EQ(probe.profile, "Rext");
    // One list per picture. The size is asserted first, since front() on an empty vector is
    // undefined.
    ASSERT_EQ(probe.sideData.size(), static_cast<size_t>(PICTURES));
    const auto& first = probe.sideData.front();
    EXPECT_NE(std::find(first.begin(), first.end(), "Mastering display metadata"), first.end());
    EXPECT_NE(std::find(first.begin(), first.end(), "Content light level metadata"), first.end());

    // The reference is ffmpeg's decoding of the coded stream, not the source clip, because coding
    // loses detail. It is hashed as planar 16-bit samples, so a shown XV20 picture matches only
    // when its hash is taken over the unpacked samples and not over the packed words.
    const std::vector<std::string> md5s = FrameMd5s(path, "yuv422p10le");
    ASSERT_EQ(shown.size(), md5s.size());
    for (size_t i = 0; i < shown.size(); ++i)
    {
        EXPECT_EQ(shown[i].fourCC, AL_FourCC('X', 'V', '2', '0'));
        EXPECT_EQ(shown[i].md5, md5s[i]) << "picture " << i;
    }
    // The size check above also passes when both lists are empty, so this guards the front() that
    // follows.
    ASSERT_FALSE(shown.empty());
    const AL_t_HDRSEIs& back = shown.front().seis;
    ASSERT_TRUE(back.bHasMDCV && back.bHasCLL);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(back.tMDCV.tDisplayPrimaries[i].x, seis.tMDCV.tDisplayPrimaries[i].x) << i;
        EXPECT_EQ(back.tMDCV.tDisplayPrimaries[i].y, seis.tMDCV.tDisplayPrimaries[i].y) << i;
    }
    EXPECT_EQ(back.tMDCV.tWhitePoint.x, seis.tMDCV.tWhitePoint.x);
    EXPECT_EQ(back.tMDCV.uMaxDisplayMasteringLuminance, seis.tMDCV.uMaxDisplayMasteringLuminance);
    EXPECT_EQ(back.tMDCV.uMinDisplayMasteringLuminance, seis.tMDCV.uMinDisplayMasteringLuminance);
    EXPECT_EQ(back.tCLL.uMaxContentLightLevel, 1000);
    EXPECT_EQ(back.tCLL.uMaxPicAverageLightLevel, 400);
}

// A source picture without a clip: 0x80 in each byte is mid-grey luma and neutral chroma in an
// 8-bit format. It has the form of the filler that the rig's Encode takes.
void Grey(AL_TBuffer* buffer)
{
    AL_Buffer_MemSet(buffer, 0x80);
}

// Per-slice output: each slice in a callback and a stream buffer of its own, the configuration
// section only in the first, the end of the picture only in the last; the pieces still make a
// stream ffprobe reads. A picture larger than its stream buffer is an error, with nothing written.
TEST_F(CodecUnitEncoderTest, PerSliceOutputAndPicturesLargerThanTheirBuffer)
{
    constexpr int PICTURES = 5;
    std::vector<uint8_t> stream;
    std::vector<Delivery_t> slices;
    std::vector<Delivery_t> overflows;
    {
        CodecUnitBoard board;
        EncodeSetup_t setup;
        setup.width = 320;
        setup.height = 240;
        setup.level = 30;
        // Four slices to a picture, with each slice delivered as soon as it has a buffer of its
        // own to travel in. One source picture thus causes four callbacks.
        setup.slices = 4;
        setup.perSlice = true;
        EncoderRig rig(setup);
        ASSERT_TRUE(rig.Ok()) << rig.Error();
        for (int i = 0; i < PICTURES; ++i)
        {
            ASSERT_TRUE(rig.Encode(Grey, i));
        }
        ASSERT_TRUE(rig.Flush());
        stream = rig.Stream();
        slices = rig.Deliveries();

        setup.perSlice = false;
        setup.slices = 1;
        // The same setup, now with one slice, whole pictures and stream buffers of 64 bytes, too
        // few for the coded picture. The overflow has to arrive through the callback: Encode and
        // Flush themselves still succeed.
        setup.streamBufferSize = 64;
        EncoderRig small(setup);
        ASSERT_TRUE(small.Ok()) << small.Error();
        ASSERT_TRUE(small.Encode(Grey, 0));
        ASSERT_TRUE(small.Flush());
        overflows = small.Deliveries();
        EXPECT_TRUE(small.Stream().empty());
    }
    // 5 * 4 slices and the call that ends the flush make 21.
    ASSERT_EQ(slices.size(), static_cast<size_t>(PICTURES * 4 + 1));
    for (int picture = 0; picture < PICTURES; ++picture)
    {
        for (int slice = 0; slice < 4; ++slice)
        {
            // Slices arrive picture by picture, so picture 2, slice 3 is delivery 2 * 4 + 3 = 11.
            const Delivery_t& d = slices[picture * 4 + slice];
            SCOPED_TRACE(testing::Message() << "picture " << picture << " slice " << slice);
            ASSERT_TRUE(d.stream && d.source);
            EXPECT_EQ(d.sourcePts90k, static_cast<uint32_t>(picture * 1500));
            size_t slicesHere = 0;
            for (const AL_TStreamSection& section : d.sections)
            {
                // A slice section has no flag set, while the configuration and the end mark each
                // have one, so counting the zeros counts slices.
                slicesHere += section.uFlags == 0 ? 1 : 0;
            }
            EXPECT_EQ(slicesHere, 1u);
            // Comparing two truth values checks both ways: the first slice must have the
            // configuration section, and the other three must not.
            EXPECT_EQ(d.sections.front().uFlags == AL_SECTION_CONFIG_FLAG, slice == 0);
            EXPECT_EQ(d.sections.back().uFlags == AL_SECTION_END_FRAME_FLAG, slice == 3);
        }
    }
    const Probe_t probe = ProbeStream(WriteStream(m_Folder, "slices.264", stream));
    // The vector has an entry for each picture, key or not, so its size is the number of pictures
    // ffprobe found.
    EXPECT_EQ(probe.keyFrames.size(), static_cast<size_t>(PICTURES));

    ASSERT_EQ(overflows.size(), 2u);
    // A failed picture still brings back its stream buffer and its source, so the caller can use
    // both again; only the error code and the empty section list tell it apart.
    EXPECT_TRUE(overflows[0].stream && overflows[0].source);
    EXPECT_EQ(overflows[0].error, AL_ERR_STREAM_OVERFLOW);
    EXPECT_TRUE(overflows[0].sections.empty());
}

// B pictures in a pyramidal GOP: coded out of order, each coded picture still comes with its own
// source, and the flush delivers the pictures the codec held back.
TEST_F(CodecUnitEncoderTest, BPicturesComeBackWithTheirSources)
{
    constexpr int PICTURES = 20;
    std::vector<uint8_t> stream;
    std::vector<Delivery_t> deliveries;
    {
        CodecUnitBoard board;
        EncodeSetup_t setup;
        setup.width = 320;
        setup.height = 240;
        setup.level = 30;
        // Three B pictures between references, in a pyramid. The encoder has to hold pictures back
        // until a later reference is coded, which is the reordering this test looks for.
        setup.gopMode = AL_GOP_MODE_PYRAMIDAL;
        setup.numB = 3;
        setup.rateControl = AL_RC_VBR;
        EncoderRig rig(setup);
        ASSERT_TRUE(rig.Ok()) << rig.Error();
        // The fill value rises by 10 a picture, from 16 to 206, and so stays within a byte.
        for (int i = 0; i < PICTURES; ++i)
        {
            // A picture of its own each, so the codec has motion to code.
            ASSERT_TRUE(rig.Encode([i](AL_TBuffer* b) { AL_Buffer_MemSet(b, 16 + 10 * i); }, i));
        }
        ASSERT_TRUE(rig.Flush());
        stream = rig.Stream();
        deliveries = rig.Deliveries();
    }
    const Probe_t probe = ProbeStream(WriteStream(m_Folder, "b.264", stream));
    EXPECT_EQ(probe.pictureTypes.size(), static_cast<size_t>(PICTURES));
    // Without this check a codec that made no B pictures would be caught only by the order of the
    // sources below.
    EXPECT_NE(std::find(probe.pictureTypes.begin(), probe.pictureTypes.end(), "B"), probe.pictureTypes.end());
    ASSERT_EQ(deliveries.size(), static_cast<size_t>(PICTURES + 1));
    // Source times in the order of delivery. The last delivery is the end of the flush and has no
    // source, so it is left out.
    std::vector<uint32_t> sources;
    for (int i = 0; i < PICTURES; ++i)
    {
        sources.push_back(deliveries[i].sourcePts90k);
    }
    EXPECT_FALSE(std::is_sorted(sources.begin(), sources.end())) << "coded out of display order";
    // Sorted, the times must be 0, 1500, up to 28,500 without a gap or a repeat, which shows that
    // each source came back exactly once.
    std::sort(sources.begin(), sources.end());
    for (int i = 0; i < PICTURES; ++i)
    {
        EXPECT_EQ(sources[i], static_cast<uint32_t>(i * 1500));
    }
}

TEST_F(CodecUnitEncoderTest, BadInputIsRefused)
{
    CodecUnitBoard board;
    AL_TEncSettings settings;
    AL_Settings_SetDefaults(&settings);
    // A reference into the settings, so each later call that resets the settings also resets what
    // c reads.
    AL_TEncChanParam& c = settings.tChParam[0];
    c.uEncWidth = 0;
    AL_Settings_SetDefaultParam(&settings);
    // The validity checks return a positive value for bad settings, not false or a negative one;
    // the coherency check further down returns -1 for a mismatch.
    EXPECT_GT(AL_Settings_CheckValidity(&settings, &c, nullptr), 0) << "width 0";
    AL_TAllocator* allocator = AL_DmaAlloc_Create("/dev/allegroIP");
    AL_IEncScheduler* scheduler = AL_SchedulerMcu_Create(AL_GetHardwareDriver(), allocator, "/dev/allegroIP");
    // Starts as a non-null value that is no encoder, so the null check after the failed call
    // proves that Create itself cleared the handle. It is never used as an encoder.
    AL_HEncoder encoder = reinterpret_cast<AL_HEncoder>(&c);
    // Does nothing: these cases look at return values, not at deliveries.
    AL_CB_EndEncoding callback{[](void*, AL_TBuffer*, const AL_TBuffer*, int) {}, nullptr};
    EXPECT_EQ(AL_Encoder_Create(&encoder, scheduler, allocator, &settings, callback),
              AL_ERR_REQUEST_MALFORMED);
    EXPECT_EQ(encoder, nullptr);
    AL_Settings_SetDefaults(&settings);
    // The format code and the source depth are both set to 12 bits so that they agree with each
    // other and the depth itself is what is wrong.
    c.ePicFormat = AL_GetPicFormatCode(AL_CHROMA_4_2_0, 12);
    c.uSrcBitDepth = 12;
    EXPECT_GT(AL_Settings_CheckValidity(&settings, &c, nullptr), 0) << "bit depth 12";
    AL_Settings_SetDefaults(&settings);
    EXPECT_EQ(AL_Settings_CheckCoherency(&settings, &c, AL_FourCC('N', 'V', '1', '6'), nullptr), -1)
        << "a source FourCC unlike the settings'";
    // Without a scheduler there is no device to code on, which has an error code of its own, apart
    // from the one for bad settings.
    EXPECT_EQ(AL_Encoder_Create(&encoder, nullptr, allocator, &settings, callback), AL_ERR_NO_DEVICE);

    // A source whose FourCC or size differs from the channel's is refused.
    c.uEncWidth = c.uSrcWidth = 320;
    c.uEncHeight = c.uSrcHeight = 240;
    c.uLevel = 30;
    // From here on the settings are good. This has to succeed, or the refusals below would come
    // from a missing encoder and not from the source.
    ASSERT_EQ(AL_Encoder_Create(&encoder, scheduler, allocator, &settings, callback), AL_SUCCESS);
    for (const TFourCC fourCC : {AL_FourCC('N', 'V', '1', '6'), AL_FourCC('N', 'V', '1', '2')})
    {
        PixMapBufPool pool;
        // Each source has one thing wrong: NV16 comes at the right size of 320 x 240, and NV12 has
        // the right format but is 640 wide.
        pool.SetFormat({fourCC == AL_FourCC('N', 'V', '1', '6') ? 320 : 640, 240}, fourCC);
        // 614,400 bytes, half for luma and half for chroma, are more than either picture needs.
        // The pool therefore accepts both formats, and the refusal is left to the encoder.
        pool.AddChunk(640 * 480 * 2, {{AL_PLANE_Y, 0, 640}, {AL_PLANE_UV, 640 * 480, 640}});
        ASSERT_TRUE(pool.Init(allocator, 1, "wrong"));
        AL_TBuffer* source = pool.GetBuffer();
        EXPECT_FALSE(AL_Encoder_Process(encoder, source, nullptr));
        // The test still holds its own reference after the refused call and has to drop it before
        // the pool goes at the end of the loop body.
        AL_Buffer_Unref(source);
    }
    // Torn down in reverse order of creation: the encoder before the scheduler and the allocator
    // it was given, and the allocator last.
    AL_Encoder_Destroy(encoder);

    // A null handle is a failure result, never a crash.
    EXPECT_FALSE(AL_Encoder_Process(nullptr, nullptr, nullptr));
    EXPECT_FALSE(AL_Encoder_PutStreamBuffer(nullptr, nullptr));
    EXPECT_FALSE(AL_Encoder_RestartGop(nullptr));
    EXPECT_FALSE(AL_Encoder_SetHDRSEIs(nullptr, nullptr));
    EXPECT_EQ(AL_Encoder_GetLastError(nullptr), AL_ERR_REQUEST_MALFORMED);
    EXPECT_FALSE(AL_Decoder_PushStreamBuffer(nullptr, nullptr, 0, 0));
    EXPECT_EQ(AL_Decoder_GetFrameError(nullptr, nullptr), AL_ERR_REQUEST_MALFORMED);
    // This call and the next are made as plain statements, so all that is checked is that they
    // return.
    AL_Decoder_Flush(nullptr);
    AL_Decoder_PutDisplayPicture(nullptr, nullptr);
    AL_TDecSettings decoder;
    AL_DecSettings_SetDefaults(&decoder);
    // The decoder has settings and a validity check of its own, so the depth limit is tested
    // separately from the encoder's.
    decoder.tStream.iBitDepth = 12;
    EXPECT_GT(AL_DecSettings_CheckValidity(&decoder, nullptr), 0) << "bit depth 12";

    AL_IEncScheduler_Destroy(scheduler);
    AL_Allocator_Destroy(allocator);
}

}  // namespace
