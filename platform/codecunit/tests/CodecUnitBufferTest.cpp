// The codec unit's memory, buffers, pools, metadata and formats: what the coding classes and the
// device models rely on of them.
#include "codecunit/AlBuffer.h"

#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "codecunit/AlBufPool.h"
#include "codecunit/AlError.h"
#include "codecunit/AlPixMapBuffer.h"
#include "codecunit/PixMapBufPool.h"
#include "codecunit/TenBitPacking.h"
#include "codecunit/tests/CodecUnitBoard.h"
#include "testing/Eventually.h"

namespace
{

// The 8-bit 4:2:0 layout with Cb and Cr interleaved in one plane; the picture pool and chroma
// pitch tests below use it.
constexpr TFourCC NV12 = AL_FourCC('N', 'V', '1', '2');

// For the tests that need device nodes and a memory region. The format tests at the end use plain
// TEST, as they only call functions on values and buffers of their own.
class CodecUnitBufferTest : public ::testing::Test
{
protected:
    // GoogleTest builds a new fixture for each test, so each starts with its own root, region and
    // policy. A test may replace the policy without restoring it, because the board's destructor
    // installs the default one.
    CodecUnitBoard m_Board;
};

TEST_F(CodecUnitBufferTest, DmaBuffersAreTheRegionsBytesForModelsAndOtherMappings)
{
    AL_TAllocator* encoder = AL_DmaAlloc_Create("/dev/allegroIP");
    AL_TAllocator* decoder = AL_DmaAlloc_Create("/dev/allegroDecodeIP");
    ASSERT_NE(encoder, nullptr);
    ASSERT_NE(decoder, nullptr);
    // The decoder's buffer is made first so that the encoder's does not start at the region's
    // base. The mapping check further down needs bytes in front of buffer a and asserts that they
    // are there.
    AL_TBuffer* b = AL_Buffer_Create_And_Allocate(decoder, 5000, nullptr);
    AL_TBuffer* a = AL_Buffer_Create_And_Allocate(encoder, 10000, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const AL_PADDR physicalA = AL_Allocator_GetPhysicalAddr(encoder, AL_Buffer_GetHandleChunk(a, 0));
    const AL_PADDR physicalB = AL_Allocator_GetPhysicalAddr(decoder, AL_Buffer_GetHandleChunk(b, 0));
    EXPECT_GE(physicalA, CodecUnitBoard::MEMORY_BASE);
    EXPECT_LT(physicalA + 10000, CodecUnitBoard::MEMORY_BASE + CodecUnitBoard::MEMORY_SIZE);
    // The ranges [A, A + 10000) and [B, B + 5000) are disjoint when one ends at or before the
    // start of the other, whichever of them was placed lower.
    EXPECT_TRUE(physicalA + 10000 <= physicalB || physicalB + 5000 <= physicalA)
        << "the two allocators share one region";
    const int fdA = AL_DmaAlloc_GetFd(encoder, AL_Buffer_GetHandleChunk(a, 0));
    const int fdB = AL_DmaAlloc_GetFd(decoder, AL_Buffer_GetHandleChunk(b, 0));
    EXPECT_GE(fdA, 0);
    EXPECT_GE(fdB, 0);
    EXPECT_NE(fdA, fdB);

    for (size_t i = 0; i < 10000; ++i)
    {
        // The cast keeps the value modulo 256: byte 7 holds 49, byte 37 holds 259 - 256 = 3. The
        // reads below work out the same expression instead of keeping a copy.
        AL_Buffer_GetData(a)[i] = static_cast<uint8_t>(i * 7);
    }
    // A model reads it by physical address; a mapping that starts at the region's base, before the
    // buffer, sees it too.
    const uint8_t* model = m_Board.Board().Memory(physicalA, 10000);
    ASSERT_NE(model, nullptr);
    ASSERT_GT(physicalA, CodecUnitBoard::MEMORY_BASE);
    // The offset of buffer a inside the region. The mapping starts at the base and is this much
    // longer than the buffer, so it ends exactly at the buffer's last byte, and byte i of the
    // buffer is byte before + i of the mapping.
    const size_t before = physicalA - CodecUnitBoard::MEMORY_BASE;
    auto earlier = HW::CHardwareSeam::MapWindow("/dev/mem", CodecUnitBoard::MEMORY_BASE, before + 10000);
    ASSERT_NE(earlier, nullptr);
    // Steps of 997 take eleven offsets, 0 to 9970, spread over the whole buffer. Their values all
    // differ, since each step adds 6979, which is 67 modulo 256.
    for (size_t i = 0; i < 10000; i += 997)
    {
        EXPECT_EQ(model[i], static_cast<uint8_t>(i * 7));
        EXPECT_EQ(earlier->Data()[before + i], static_cast<uint8_t>(i * 7));
    }

    // Buffers outlive their allocators; freed memory is carved again, zeroed.
    AL_Allocator_Destroy(encoder);
    // Byte 7 was written as 7 * 7 = 49 and is still readable although the allocator that made the
    // buffer is gone.
    EXPECT_EQ(AL_Buffer_GetData(a)[7], 49);
    AL_Buffer_Destroy(a);
    AL_TBuffer* again = AL_Buffer_Create_And_Allocate(decoder, 10000, nullptr);
    ASSERT_NE(again, nullptr);
    // The freed range is handed out again at the same physical address, this time through the
    // other allocator. The model pointer taken earlier therefore looks at the new buffer, which
    // the zero check through it relies on.
    EXPECT_EQ(AL_Allocator_GetPhysicalAddr(decoder, AL_Buffer_GetHandleChunk(again, 0)), physicalA);
    EXPECT_EQ(AL_Buffer_GetData(again)[7], 0);
    EXPECT_EQ(model[7], 0) << "a model reads the re-carved buffer as zeros too";
    AL_Buffer_Destroy(again);
    AL_Buffer_Destroy(b);
    AL_Allocator_Destroy(decoder);

    AL_TBuffer* plain = AL_Buffer_Create_And_Allocate(AL_GetDefaultAllocator(), 64, nullptr);
    ASSERT_NE(plain, nullptr);
    // Ordinary memory has no place in the region: physical address 0 and descriptor -1 stand for
    // "none", and a caller has to test for them before giving the buffer to a device.
    EXPECT_EQ(AL_Allocator_GetPhysicalAddr(AL_GetDefaultAllocator(), AL_Buffer_GetHandleChunk(plain, 0)), 0u);
    EXPECT_EQ(AL_DmaAlloc_GetFd(AL_GetDefaultAllocator(), AL_Buffer_GetHandleChunk(plain, 0)), -1);
    AL_Buffer_Destroy(plain);

    // Memory the region does not have is refused, not overcommitted.
    AL_TAllocator* big = AL_DmaAlloc_Create("/dev/allegroIP");
    // One byte more than the whole region can never fit, whatever else is allocated at the time.
    EXPECT_EQ(AL_Buffer_Create_And_Allocate(big, CodecUnitBoard::MEMORY_SIZE + 1, nullptr), nullptr);
    AL_Allocator_Destroy(big);
}

TEST_F(CodecUnitBufferTest, DmaAllocatorNeedsItsDeviceNodeAndMemory)
{
    // The board writes three device nodes and this is not one of them. The null path below must
    // come back as a failure result as well.
    EXPECT_EQ(AL_DmaAlloc_Create("/dev/allegroMissing"), nullptr);
    EXPECT_EQ(AL_DmaAlloc_Create(nullptr), nullptr);
    // The default policy takes the board's region away while the device node stays, so the refusal
    // that follows comes from the missing memory and not from the path.
    CodecUnitPolicy::Install(CodecUnitPolicy());
    EXPECT_EQ(AL_DmaAlloc_Create("/dev/allegroIP"), nullptr) << "no memory of its own: no allocator";
}

TEST_F(CodecUnitBufferTest, PoolsLendBuffersBackOnTheLastUnrefAndWakeWaiters)
{
    AL_TBufPool pool;
    // Two buffers of 4096 bytes. The metadata record is a pattern: each buffer carries a copy with
    // the same room for 404 sections, so filling one buffer's record leaves the other's alone.
    const AL_TBufPoolConfig config{2, 4096, "test", AL_StreamMetaData_Create(404)};
    ASSERT_TRUE(AL_BufPool_Init(&pool, AL_GetDefaultAllocator(), &config));
    AL_TBuffer* first = AL_BufPool_GetBuffer(&pool, AL_BUF_MODE_NONBLOCK);
    // A blocking get returns at once here, as one of the two buffers is still in the pool. After
    // it the pool is empty, and the non-blocking get reports that with null instead of waiting.
    AL_TBuffer* second = AL_BufPool_GetBuffer(&pool, AL_BUF_MODE_BLOCK);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(AL_BufPool_GetBuffer(&pool, AL_BUF_MODE_NONBLOCK), nullptr);
    const auto* meta = static_cast<AL_TStreamMetaData*>(AL_Buffer_GetMetaData(first, AL_META_TYPE_STREAM));
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->uMaxNumSection, 404);
    EXPECT_NE(meta, AL_Buffer_GetMetaData(second, AL_META_TYPE_STREAM)) << "each buffer has its own copy";

    // A blocked get wakes when the last reference of a buffer goes, not the one before.
    std::atomic<AL_TBuffer*> got{nullptr};
    std::atomic<bool> returned{false};
    // The thread stores the buffer before it sets the flag, so whoever sees returned as true also
    // sees the result of the get.
    std::thread waiter(
        [&]
        {
            got = AL_BufPool_GetBuffer(&pool, AL_BUF_MODE_BLOCK);
            returned = true;
        });
    // The count goes from 1 to 2 and back to 1. The buffer is still lent out, so the waiter has to
    // stay asleep; the check after this waits the full 100 ms when all is well.
    AL_Buffer_Ref(first);
    AL_Buffer_Unref(first);
    EXPECT_FALSE(Eventually([&] { return returned.load(); }, std::chrono::milliseconds(100)));
    // This takes the count from 1 to 0 and sends the buffer back to the pool, which is what lets
    // the waiter go on.
    AL_Buffer_Unref(first);
    ASSERT_TRUE(Eventually([&] { return returned.load(); }));
    waiter.join();
    // The second buffer is still out, so the first is the only one the waiter can have received.
    // It now carries one new reference, which this test drops near its end.
    EXPECT_EQ(got.load(), first);

    // Shut down: a blocked get returns null; buffers still out are destroyed when they return.
    returned = false;
    std::thread blocked(
        [&]
        {
            got = AL_BufPool_GetBuffer(&pool, AL_BUF_MODE_BLOCK);
            returned = true;
        });
    // Both buffers are out again, so the get has to wait. The 100 ms also give the thread time to
    // enter it, so that the shutdown below wakes a waiting get and does not merely refuse a late
    // one.
    EXPECT_FALSE(Eventually([&] { return returned.load(); }, std::chrono::milliseconds(100)));
    AL_BufPool_Deinit(&pool);
    ASSERT_TRUE(Eventually([&] { return returned.load(); }));
    blocked.join();
    EXPECT_EQ(got.load(), nullptr);
    // After the shutdown even a blocking get returns null straight away; if it waited, the test
    // would hang here.
    EXPECT_EQ(AL_BufPool_GetBuffer(&pool, AL_BUF_MODE_BLOCK), nullptr);
    // These are the references from the waiter's get and from the second get of this test,
    // returned only after the shutdown.
    AL_Buffer_Unref(first);
    AL_Buffer_Unref(second);

    // A pool whose memory cannot be had keeps nothing.
    const AL_TBufPoolConfig empty{0, 4096, "empty", nullptr};
    // The configuration asks for zero buffers with the size and allocator that worked above, and
    // Init refuses it. The pool object is the one shut down before, and no second Deinit follows
    // the failed Init.
    EXPECT_FALSE(AL_BufPool_Init(&pool, AL_GetDefaultAllocator(), &empty));
}

TEST_F(CodecUnitBufferTest, PictureBuffersKnowTheirPlanes)
{
    AL_TAllocator* allocator = AL_DmaAlloc_Create("/dev/allegroIP");
    {
        // The pools live in an inner block so that they and their buffers are gone before the
        // allocator they were given is destroyed.
        PixMapBufPool pool;
        // Without a format and a chunk there is nothing to allocate. The refusal leaves the pool
        // usable: the same object is set up and initialised next.
        EXPECT_FALSE(pool.Init(allocator, 2, "no format"));
        pool.SetFormat({1280, 720}, NV12);
        // The chunk has 1,382,400 bytes: 921,600 of luma, then 360 chroma lines of 1280 bytes,
        // 460,800 in all. The UV plane starts where luma ends and finishes exactly at the end of
        // the chunk.
        pool.AddChunk(1280 * 720 * 3 / 2, {{AL_PLANE_Y, 0, 1280}, {AL_PLANE_UV, 1280 * 720, 1280}});
        ASSERT_TRUE(pool.Init(allocator, 2, "input"));
        AL_TBuffer* picture = pool.GetBuffer(AL_BUF_MODE_NONBLOCK);
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(AL_PixMapBuffer_GetFourCC(picture), NV12);
        EXPECT_EQ(AL_PixMapBuffer_GetPlaneAddress(picture, AL_PLANE_UV),
                  AL_PixMapBuffer_GetPlaneAddress(picture, AL_PLANE_Y) + 1280 * 720);
        EXPECT_EQ(AL_PixMapBuffer_GetPlanePitch(picture, AL_PLANE_UV), 1280);
        // In NV12 the two chroma components share the UV plane, so asking for a Cb plane gives
        // null and not an address inside UV.
        EXPECT_EQ(AL_PixMapBuffer_GetPlaneAddress(picture, AL_PLANE_Cb), nullptr);
        AL_PixMapBuffer_SetDimension(picture, {640, 360});
        EXPECT_EQ(AL_PixMapBuffer_GetDimension(picture).iWidth, 640);
        // Drops the only reference, which returns the picture to the pool before the pool goes out
        // of scope.
        AL_Buffer_Unref(picture);

        PixMapBufPool outside;
        outside.SetFormat({16, 16}, NV12);
        // The chunk holds bytes 0 to 255, all taken by 16 x 16 luma samples, so a UV plane at
        // offset 256 lies outside from its first byte.
        outside.AddChunk(256, {{AL_PLANE_Y, 0, 16}, {AL_PLANE_UV, 256, 16}});
        EXPECT_FALSE(outside.Init(allocator, 1, "plane outside its chunk"));
        PixMapBufPool twoChunks;
        twoChunks.SetFormat({16, 16}, NV12);
        // Each plane fits its own chunk, 256 bytes of luma and 16 x 8 = 128 of chroma. What gets
        // refused is the second chunk as such.
        twoChunks.AddChunk(256, {{AL_PLANE_Y, 0, 16}});
        twoChunks.AddChunk(128, {{AL_PLANE_UV, 0, 16}});
        EXPECT_FALSE(twoChunks.Init(allocator, 1, "two chunks"));
    }
    AL_Allocator_Destroy(allocator);
}

TEST_F(CodecUnitBufferTest, MetadataIsAddedFoundRemovedAndCloned)
{
    AL_TBuffer* buffer = AL_Buffer_Create_And_Allocate(AL_GetDefaultAllocator(), 16, nullptr);
    AL_TBuffer* stream = AL_Buffer_Create_And_Allocate(AL_GetDefaultAllocator(), 16, nullptr);
    // The values describe the same 3 seconds: 3 * 90,000 = 270,000 ticks at 90 kHz and 3 *
    // 27,000,000 = 81,000,000 at 27 MHz.
    AL_TPtsMetaData* pts = AL_PtsMetaData_Create(3, 500, 270000, 81000000);
    ASSERT_TRUE(AL_Buffer_AddMetaData(buffer, pts));
    EXPECT_FALSE(AL_Buffer_AddMetaData(buffer, pts)) << "a record is attached once";
    EXPECT_EQ(AL_Buffer_GetMetaData(buffer, AL_META_TYPE_PTS), pts);
    EXPECT_EQ(AL_Buffer_GetMetaData(buffer, AL_META_TYPE_HDR), nullptr);

    // The clone is attached to no buffer, so the test has to destroy it itself.
    AL_TPtsMetaData* copy = AL_PtsMetaData_Clone(pts);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, pts);
    EXPECT_EQ(copy->eType, AL_META_TYPE_PTS);
    EXPECT_EQ(copy->uSeconds, 3u);
    EXPECT_EQ(copy->uNanoseconds, 500u);
    EXPECT_EQ(copy->uPts90k, 270000u);
    EXPECT_EQ(copy->uPts27M, 81000000u);
    AL_MetaData_Destroy(copy);

    // Removing a record hands it back to the caller, who must then destroy it. An attached record
    // goes with its buffer instead, as the handle record at the end of this test shows.
    ASSERT_TRUE(AL_Buffer_RemoveMetaData(buffer, pts));
    EXPECT_FALSE(AL_Buffer_RemoveMetaData(buffer, pts));
    EXPECT_EQ(AL_Buffer_GetMetaData(buffer, AL_META_TYPE_PTS), nullptr);
    AL_MetaData_Destroy(pts);

    // Room for two sections. AddSection returns the index of the new section, 0 and then 1, and -1
    // once the record is full; the refused call leaves the count at 2, as the clone shows.
    AL_TStreamMetaData* sections = AL_StreamMetaData_Create(2);
    EXPECT_EQ(AL_StreamMetaData_AddSection(sections, 0, 10, AL_SECTION_CONFIG_FLAG), 0);
    EXPECT_EQ(AL_StreamMetaData_AddSection(sections, 10, 0, AL_SECTION_END_FRAME_FLAG), 1);
    EXPECT_EQ(AL_StreamMetaData_AddSection(sections, 10, 5, 0), -1) << "room for two sections";
    auto* sectionsCopy = static_cast<AL_TStreamMetaData*>(AL_MetaData_Clone(sections));
    EXPECT_EQ(sectionsCopy->uNumSection, 2);
    EXPECT_EQ(sectionsCopy->pSections[1].uFlags, AL_SECTION_END_FRAME_FLAG);
    AL_StreamMetaData_ClearAllSections(sections);
    EXPECT_EQ(sections->uNumSection, 0);
    AL_MetaData_Destroy(sectionsCopy);
    AL_MetaData_Destroy(sections);

    AL_THDRMetaData* hdr = AL_HDRMetaData_Create();
    hdr->eColourDescription = AL_COLOUR_DESC_BT_2020;
    hdr->tHDRSEIs.bHasCLL = true;
    hdr->tHDRSEIs.tCLL = {1000, 400};
    // The copy function fills a record that exists already, unlike the clone functions above, so
    // the destination has to be created first.
    AL_THDRMetaData* hdrCopy = AL_HDRMetaData_Create();
    AL_HDRMetaData_Copy(hdr, hdrCopy);
    EXPECT_EQ(hdrCopy->eColourDescription, AL_COLOUR_DESC_BT_2020);
    EXPECT_EQ(hdrCopy->tHDRSEIs.tCLL.uMaxPicAverageLightLevel, 400);
    AL_MetaData_Destroy(hdrCopy);
    AL_MetaData_Destroy(hdr);

    // A handle keeps its stream buffer alive: the record holds a reference.
    bool released = false;
    // The callback runs when the last reference goes. It has to destroy the buffer itself, as the
    // count reaching zero does not do that for a buffer with its own callback.
    AL_TBuffer* counted = AL_Buffer_Create_And_Allocate(AL_GetDefaultAllocator(), 8,
                                                        [&](AL_TBuffer* b)
                                                        {
                                                            released = true;
                                                            AL_Buffer_Destroy(b);
                                                        });
    // A new buffer starts with no reference, unlike one from a pool. The count goes to 1 here, to
    // 2 with the handle, back to 1 when the test lets go, and to 0 when the record is destroyed
    // with its buffer.
    AL_Buffer_Ref(counted);
    AL_THandleMetaData* handles = AL_HandleMetaData_Create(1);
    EXPECT_TRUE(AL_HandleMetaData_AddHandle(handles, {AL_DEC_HANDLE_STATE_PROCESSED, counted}));
    // The record has room for one handle. A refused add must not keep a reference, or the count
    // would stay above zero and the release checked at the end would not happen.
    EXPECT_FALSE(AL_HandleMetaData_AddHandle(handles, {AL_DEC_HANDLE_STATE_PROCESSED, counted}));
    EXPECT_EQ(AL_HandleMetaData_GetNumHandles(handles), 1);
    EXPECT_EQ(AL_HandleMetaData_GetHandle(handles, 1), nullptr);
    ASSERT_TRUE(AL_Buffer_AddMetaData(stream, handles));
    AL_Buffer_Unref(counted);
    EXPECT_FALSE(released);
    EXPECT_EQ(AL_HandleMetaData_GetHandle(handles, 0)->pHandle, counted);
    // Destroying the buffer destroys the record attached to it, and the record drops the last
    // reference to the counted buffer.
    AL_Buffer_Destroy(stream);
    EXPECT_TRUE(released);
    AL_Buffer_Destroy(buffer);
}

TEST(CodecUnitFormatTest, PackedTenBitLinesRoundTrip)
{
    // The layout: three samples to a little-endian word, first in the low bits, top bits zero.
    const uint16_t three[] = {1, 2, 3};
    uint8_t word[4];
    CodecUnit::PackTenBitLine(three, 3, word);
    // 1 + 2048 + 3,145,728 is 0x00300801, so the bytes in memory are 01 08 30 00.
    EXPECT_EQ(word[0] | word[1] << 8 | word[2] << 16 | word[3] << 24, 1 | 2 << 10 | 3 << 20);

    std::mt19937 random(3);
    // The counts leave each possible remainder: 3 fills its word, 1, 4, 7 and 1921 put one sample
    // in the last word, 2 and 1280 put two. 1280 samples take 427 words, or 1708 bytes.
    for (const size_t count : {1u, 2u, 3u, 4u, 7u, 1280u, 1921u})
    {
        std::vector<uint16_t> samples(count);
        for (uint16_t& s : samples)
        {
            s = static_cast<uint16_t>(random() & 0x3FF);
        }
        // Starting from 0xFF shows whether the packer writes the top bits itself or leaves what
        // was there.
        std::vector<uint8_t> line(CodecUnit::PackedTenBitLineBytes(count), 0xFF);
        CodecUnit::PackTenBitLine(samples.data(), count, line.data());
        // The fourth byte of each little-endian word holds bits 24-31, and the mask 0xC0 picks
        // bits 30 and 31 from it.
        for (size_t w = 3; w < line.size(); w += 4)
        {
            EXPECT_EQ(line[w] & 0xC0, 0) << "bits 30-31 stay zero";
        }
        std::vector<uint16_t> back(count);
        CodecUnit::UnpackTenBitLine(line.data(), count, back.data());
        EXPECT_EQ(back, samples) << count;

        std::vector<uint16_t> cb(count), cr(count), cbBack(count), crBack(count);
        for (size_t i = 0; i < count; ++i)
        {
            cb[i] = samples[i];
            // The result stays within 10 bits and can never equal the Cb sample, because twice a
            // whole number is not 1023. Swapped components would therefore show in every pair.
            cr[i] = static_cast<uint16_t>(1023 - samples[i]);
        }
        // A pair may be split between words: with two pairs, Cb0 Cr0 Cb1 fill the first word and
        // Cr1 starts the second.
        std::vector<uint8_t> chroma(CodecUnit::PackedTenBitLineBytes(2 * count));
        CodecUnit::PackTenBitChromaLine(cb.data(), cr.data(), count, chroma.data());
        std::vector<uint16_t> interleaved(2 * count);
        // The plain unpacker reads the interleaved line, so the order is checked without relying
        // on the chroma unpacker to undo what the chroma packer did.
        CodecUnit::UnpackTenBitLine(chroma.data(), 2 * count, interleaved.data());
        EXPECT_EQ(interleaved[1], cr[0]) << "Cb0 Cr0 Cb1 Cr1 ...";
        CodecUnit::UnpackTenBitChromaLine(chroma.data(), count, cbBack.data(), crBack.data());
        EXPECT_EQ(cbBack, cb);
        EXPECT_EQ(crBack, cr);
    }
}

TEST(CodecUnitFormatTest, FourCCsPitchesAndSizes)
{
    struct Case_t
    {
        e_ChromaMode chroma;
        uint8_t depth;
        uint32_t code;
        const char* fourCC;
    };
    // In the codes the first hex digit follows the chroma mode and the other two follow the bit
    // depth: 8, or A for 10.
    const Case_t cases[] = {
        {AL_CHROMA_4_2_0, 8, 0x188, "NV12"},
        {AL_CHROMA_4_2_0, 10, 0x1AA, "XV15"},
        {AL_CHROMA_4_2_2, 8, 0x288, "NV16"},
        {AL_CHROMA_4_2_2, 10, 0x2AA, "XV20"},
    };
    for (const Case_t& c : cases)
    {
        EXPECT_EQ(AL_GetPicFormatCode(c.chroma, c.depth), c.code);
        EXPECT_EQ(AL_GET_CHROMA_MODE(c.code), c.chroma);
        EXPECT_EQ(AL_GET_BITDEPTH_LUMA(c.code), c.depth);
        const TFourCC fourCC = AL_GetFourCC(AL_EncGetSrcPicFormat(c.chroma, c.depth, AL_FB_RASTER, false));
        EXPECT_EQ(fourCC, AL_FourCC(c.fourCC[0], c.fourCC[1], c.fourCC[2], c.fourCC[3])) << c.fourCC;
        // The encoder's source format and the decoder's output format must lead to the same
        // FourCC, so that a decoded picture has the layout an encoder takes.
        EXPECT_EQ(AL_GetDecFourCC(AL_GetDecPicFormat(c.chroma, c.depth, AL_FB_RASTER, false)), fourCC);
        EXPECT_EQ(AL_GetBitDepth(fourCC), c.depth);
        EXPECT_EQ(AL_GetChromaOrder(fourCC), AL_C_ORDER_SEMIPLANAR);
    }
    AL_TPicFormat format;
    ASSERT_TRUE(AL_GetPicFormat(AL_FourCC('I', '0', 'A', 'L'), format));
    EXPECT_EQ(format.eChromaOrder, AL_C_ORDER_U_V);
    EXPECT_EQ(format.uBitDepth, 10);
    // Only the packing and the chroma order are changed; the depth of 10 and the chroma mode stay
    // as the lookup filled them in, and the result names another FourCC.
    format.b10bPacked = false;
    format.eChromaOrder = AL_C_ORDER_SEMIPLANAR;
    EXPECT_EQ(AL_GetFourCC(format), AL_FourCC('P', '0', '1', '0'));
    EXPECT_FALSE(AL_GetPicFormat(AL_FourCC('Y', 'U', 'Y', '2'), format));
    // Formats without a FourCC, here 4:4:4 and 12 bits, give 0, which callers have to check.
    EXPECT_EQ(AL_GetFourCC(AL_EncGetSrcPicFormat(AL_CHROMA_4_4_4, 8, AL_FB_RASTER, false)), 0u);
    EXPECT_EQ(AL_GetFourCC(AL_EncGetSrcPicFormat(AL_CHROMA_4_2_0, 12, AL_FB_RASTER, false)), 0u);

    EXPECT_EQ(AL_EncGetMinPitch(1280, 8, AL_FB_RASTER), 1280);
    // Pitches are multiples of 32 bytes: 1280 is 40 * 32 and stays, 1281 goes up to 41 * 32 =
    // 1312. For packed 10-bit, 1708 bytes go up to 54 * 32 = 1728.
    EXPECT_EQ(AL_EncGetMinPitch(1281, 8, AL_FB_RASTER), 1312);
    EXPECT_EQ(AL_EncGetMinPitch(1280, 10, AL_FB_RASTER), 1728) << "427 words, rounded up to 32 bytes";
    EXPECT_EQ(AL_EncGetMinPitch(0, 8, AL_FB_RASTER), -1);
    EXPECT_EQ(AL_EncGetMinPitch(1280, 12, AL_FB_RASTER), -1);
    // An interleaved line holds 640 Cb and 640 Cr samples and keeps the luma pitch; with separate
    // planes each line holds one component and needs half.
    EXPECT_EQ(AL_GetChromaPitch(NV12, 1280), 1280);
    EXPECT_EQ(AL_GetChromaPitch(AL_FourCC('I', '4', '2', '0'), 1280), 640);
    EXPECT_EQ(AL_Plane_GetBufferPixelPlanes(AL_C_ORDER_SEMIPLANAR),
              (std::vector<AL_EPlaneId>{AL_PLANE_Y, AL_PLANE_UV}));
    // 4:2:0 halves the chroma lines to 360, while 4:2:2 keeps all 720.
    EXPECT_EQ(AL_GetAllocSizeSrc_PixPlane(AL_SRC_RASTER, 1280, 720, AL_CHROMA_4_2_0, AL_PLANE_UV),
              1280u * 360);
    EXPECT_EQ(AL_GetAllocSizeSrc_PixPlane(AL_SRC_RASTER, 1280, 720, AL_CHROMA_4_2_2, AL_PLANE_UV),
              1280u * 720);
    const AL_TPicFormat nv12 = AL_GetDecPicFormat(AL_CHROMA_4_2_0, 8, AL_FB_RASTER, false);
    // 1077 lies between 134 * 8 = 1072 and 135 * 8 = 1080, so 1080 lines are allocated.
    EXPECT_EQ(AL_DecGetAllocSize_Frame_PixPlane(&nv12, {1920, 1077}, 1920, AL_PLANE_Y), 1920u * 1080)
        << "lines rounded up to a multiple of 8";
    EXPECT_GT(AL_GetMaxNalSize({1920, 1080}, AL_CHROMA_4_2_2, 10, 0, 51),
              AL_GetMitigatedMaxNalSize({1920, 1080}, AL_CHROMA_4_2_2, 10));
    EXPECT_EQ(AL_GetMitigatedMaxNalSize({0, 1080}, AL_CHROMA_4_2_0, 8), -1);
    EXPECT_STREQ(AL_Codec_ErrorToString(AL_ERR_WATCHDOG_TIMEOUT), "The codec unit's watchdog timed out");
    // A code without a text of its own gets the fallback string, not null.
    EXPECT_STREQ(AL_Codec_ErrorToString(0xFE), "Unknown error");
}

}  // namespace
