// Decoded frames handed to the display path without a copy: a codec-unit buffer in the codec
// unit's DMA memory, laid out as the decoder lays out its frames, becomes a hardware picture
// whose plane addresses the frame reader shows, and goes back to its pool with the last copy of
// the picture.
#include "codec/VcuConversions.h"

#include <gtest/gtest.h>

#include <cstring>

#include "codec/FrmBufWrapper.h"
#include "codec/tests/CodecFpgaBoard.h"
#include "codecunit/AlAllocator.h"
#include "codecunit/AlBuffer.h"
#include "codecunit/AlDecoder.h"
#include "codecunit/AlMetaData.h"
#include "codecunit/AlPixMapBuffer.h"
#include "codecunit/PixMapBufPool.h"
#include "sim/SimBoard.h"
#include "sim/models/SimFrameBufferReader.h"

namespace
{
constexpr int32_t PICTURE_WIDTH = 1280;
constexpr int32_t PICTURE_HEIGHT = 720;

// One decoded-frame buffer (a pool of one), as the decoder's resolution callback makes them.
class HwPictureTest : public ::testing::TestWithParam<uint8_t>
{
protected:
    // The depth parameter decides the pixel format, and the pitch, plane offsets and buffer size
    // follow from it. An assertion that fails here skips the test body, but TearDown still runs
    // and may find m_Frame null.
    void SetUp() override
    {
        m_Allocator = AL_DmaAlloc_Create("/dev/allegroDecodeIP");
        ASSERT_NE(m_Allocator, nullptr);
        const uint8_t depth = GetParam();
        const AL_TPicFormat format = AL_GetDecPicFormat(AL_CHROMA_4_2_0, depth, AL_FB_RASTER, false);
        const TFourCC fourCC = AL_GetDecFourCC(format);
        m_Pitch = AL_Decoder_GetMinPitch(PICTURE_WIDTH, depth, AL_FB_RASTER);
        m_Pool.SetFormat({PICTURE_WIDTH, PICTURE_HEIGHT}, fourCC);
        std::vector<AL_TPlaneDescription> planes;
        uint32_t size = 0;
        // The planes lie back to back in one chunk: each starts at the sum of the sizes before it,
        // so the chroma offset has to be taken before its own size is added.
        for (AL_EPlaneId plane : AL_Plane_GetBufferPixelPlanes(format.eChromaOrder))
        {
            planes.push_back({plane, size, m_Pitch});
            if (plane == AL_PLANE_UV)
            {
                m_ChromaOffset = size;
            }
            size +=
                AL_DecGetAllocSize_Frame_PixPlane(&format, {PICTURE_WIDTH, PICTURE_HEIGHT}, m_Pitch, plane);
        }
        // A zero offset would mean that no chroma plane followed the luma, and the later check of
        // the second plane address would then prove nothing.
        ASSERT_NE(m_ChromaOffset, 0U);
        m_Size = size;
        m_Pool.AddChunk(size, planes);
        ASSERT_TRUE(m_Pool.Init(m_Allocator, 1, "dec_sink_buf"));
        m_Frame = m_Pool.GetBuffer();
        ASSERT_NE(m_Frame, nullptr);
        uint8_t* data = AL_Buffer_GetData(m_Frame);
        for (size_t i = 0; i < size; ++i)
        {
            // The bytes run through all 256 values in every 256-byte stretch, and the second term
            // shifts each 4096-byte block by one: byte 0 holds 0 and byte 4096 holds 1. A block
            // that is off by one page therefore fails the comparison; the pattern repeats only
            // after 1 MiB.
            data[i] = static_cast<uint8_t>(i * 31 + i / 4096);
        }
        // The third value is the time the picture must report. Its top bit is set, so a conversion
        // through a signed 32-bit number would show.
        AL_TPtsMetaData* pts = AL_PtsMetaData_Create(12, 500, 0xFEDCBA98, 0);
        ASSERT_TRUE(AL_Buffer_AddMetaData(m_Frame, pts));
        m_Info.tDim = {PICTURE_WIDTH, PICTURE_HEIGHT};
        m_Info.uBitDepthY = depth;
        m_Info.uBitDepthC = depth;
    }

    void TearDown() override
    {
        // The reference goes back first, then the pool, and the allocator that provided its memory
        // goes last. m_Frame is null when the test has already given its reference up.
        if (m_Frame != nullptr)
        {
            AL_Buffer_Unref(m_Frame);
        }
        m_Pool.Uninit();
        AL_Allocator_Destroy(m_Allocator);
    }

    // Whether the pool has its buffer back (it has only the one).
    bool BufferIsFree()
    {
        // A blocking request would hang the test while a picture holds the only buffer. A buffer
        // obtained here is returned at once, so the check can be repeated.
        AL_TBuffer* buffer = m_Pool.GetBuffer(AL_BUF_MODE_NONBLOCK);
        if (buffer == nullptr)
        {
            return false;
        }
        AL_Buffer_Unref(buffer);
        return true;
    }

    AL_TAllocator* m_Allocator = nullptr;
    PixMapBufPool m_Pool;
    // The test's own reference to the buffer; null once it is given up, so that TearDown does not
    // release it twice.
    AL_TBuffer* m_Frame = nullptr;
    int32_t m_Pitch = 0;
    uint32_t m_ChromaOffset = 0;
    uint32_t m_Size = 0;
    t_InfoDecode m_Info;
};

TEST_P(HwPictureTest, TheFrameReachesTheReaderWithoutACopyAndReturnsToItsPool)
{
    Cmf::Picture picture = ConvertVcuFrameToHwPicture(m_Frame, &m_Info);
    ASSERT_FALSE(picture.IsEmpty());
    // The display callback's own reference goes: the picture alone holds the buffer now.
    AL_Buffer_Unref(m_Frame);
    // The raw pointer stays usable for the address and content checks below only because the
    // picture still holds the buffer.
    AL_TBuffer* frame = std::exchange(m_Frame, nullptr);

    std::shared_ptr<VcuPictureInfo_t> info = GetVcuPicInfoFromHwPicture(picture);
    ASSERT_NE(info, nullptr);
    // The expected address comes from the allocator, independently of the conversion. The lower
    // bound rules out a 0 that both sides might agree on.
    const AL_PADDR physical = AL_Allocator_GetPhysicalAddr(m_Allocator, AL_Buffer_GetHandleChunk(frame, 0));
    ASSERT_GE(physical, CodecFpgaBoard::CMA_BASE);
    EXPECT_EQ(info->planeAddress[0], physical);
    EXPECT_EQ(info->planeAddress[1], physical + m_ChromaOffset);
    // Luma and interleaved chroma are the only planes, so the third address stays 0.
    EXPECT_EQ(info->planeAddress[2], 0U);
    EXPECT_EQ(info->planePitch[0], static_cast<uint32_t>(m_Pitch));
    EXPECT_EQ(info->planePitch[1], static_cast<uint32_t>(m_Pitch));
    EXPECT_EQ(info->width, uint64_t{PICTURE_WIDTH});
    EXPECT_EQ(info->scanType, Cmf::PictureInfo_t::SCAN_TYPE_PROGRESSIVE);
    EXPECT_EQ(info->pixelFormat, ConvertToPicturePixelFormat(AL_CHROMA_4_2_0, GetParam(), true));
    EXPECT_EQ(info->frameRateNum, 0U);
    EXPECT_EQ(picture.GetPts().GetBase(), 0xFEDCBA98U);
    EXPECT_EQ(picture.GetChannelCount(), 0U) << "no pixels of its own";
    EXPECT_FALSE(BufferIsFree());

    // The display path shows it: the reader's sequence for one picture.
    FrmBufWrapper reader(true);
    reader.Stop();
    reader.SetColorFormatConvert(true);
    reader.ConfigureRdDelay(10000, 2000);
    reader.ConfigureFifoDepth(1, 3);
    ASSERT_TRUE(reader.Configure(ConvertPixelFormatToXilinxColorFormat(info->pixelFormat.format),
                                 info->planePitch[0], static_cast<uint32_t>(info->width),
                                 static_cast<uint32_t>(info->height)));
    reader.SetBufAddress(info->planeAddress[0], info->planeAddress[1]);
    reader.SetFrameTimeStamp90k(static_cast<uint32_t>(picture.GetPts().GetBase()));
    ASSERT_TRUE(reader.Start());
    EXPECT_EQ(CodecFpgaBoard::Fpga().Peek(0x97020), info->planePitch[0]);
    const SimFrameBufferReader::Shown_t shown = CodecFpgaBoard::Reader().Shown().back();
    EXPECT_EQ(shown.luma, info->planeAddress[0]);
    EXPECT_EQ(shown.chroma, info->planeAddress[1]);
    // Both planes are contiguous, so m_Size bytes from the luma address cover the whole frame,
    // chroma included.
    const uint8_t* memory = CodecFpgaBoard::Board().Memory(shown.luma, m_Size);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(std::memcmp(memory, AL_Buffer_GetData(frame), m_Size), 0)
        << "the reader sees the decoder's bytes";

    // Copies share the one reference; the last one gives the buffer back.
    Cmf::Picture copy = picture;
    // The info pointer was obtained from the picture and is dropped as well, so that only the copy
    // can still keep the buffer out of the pool.
    info.reset();
    picture = Cmf::Picture();
    EXPECT_FALSE(BufferIsFree()) << "a copy still holds it";
    copy = Cmf::Picture();
    EXPECT_TRUE(BufferIsFree()) << "back in the pool once the last copy went";
}

// The test keeps its reference here and TearDown releases it. The picture is local to the body, so
// it is gone before the pool is torn down.
TEST_P(HwPictureTest, InterlacedFramesAndFramesWithoutATime)
{
    AL_TMetaData* pts = AL_Buffer_GetMetaData(m_Frame, AL_META_TYPE_PTS);
    ASSERT_TRUE(AL_Buffer_RemoveMetaData(m_Frame, pts));
    // Once removed, the metadata no longer belongs to the buffer, so it has to be destroyed here.
    AL_MetaData_Destroy(pts);
    m_Info.ePicStruct = AL_PS_TOP_FLD;
    const Cmf::Picture picture = ConvertVcuFrameToHwPicture(m_Frame, &m_Info);
    ASSERT_FALSE(picture.IsEmpty());
    EXPECT_EQ(picture.GetInfo()->scanType, Cmf::PictureInfo_t::SCAN_TYPE_INTERLACED);
    // Without time metadata the conversion still succeeds, and the time is marked invalid instead
    // of passing for a real one.
    EXPECT_FALSE(picture.GetPts().IsValid());
}

INSTANTIATE_TEST_SUITE_P(Depths, HwPictureTest, ::testing::Values(uint8_t{8}, uint8_t{10}),
                         [](const ::testing::TestParamInfo<uint8_t>& info)
                         { return info.param == 8 ? std::string("Nv12") : std::string("Xv15"); });
}  // namespace
