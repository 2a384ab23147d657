// The frame-buffer drivers against the simulated write and read cores: what each operation
// leaves in the core and companion words, the stride rule, the time-outs of a core that never
// answers, the clocks, and frames the write core stores in codec-unit buffers.
#include "codec/FrmBufWrapper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "codec/tests/CodecFpgaBoard.h"
#include "codecunit/AlAllocator.h"
#include "codecunit/AlBuffer.h"
#include "codecunit/AlPixMapBuffer.h"
#include "codecunit/PixMapBufPool.h"
#include "sim/SimBoard.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimFrameBufferReader.h"
#include "sim/models/SimFrameBufferWriter.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockPump.h"
#include "testing/ManualClockScope.h"
#include "xp/CClock.h"

namespace
{
using CodecFpgaBoard::Fpga;

// Each companion block starts 0x100 above its core, so the writer's words begin at 0x98100 and the
// reader's at 0x97100.
constexpr uint64_t WRITER_CORE = 0x98000;
constexpr uint64_t READER_CORE = 0x97000;
constexpr uint64_t COMPANION = 0x100;
// These addresses need more than 32 bits, while the writer reports frames in 32-bit words, so the
// tests compare truncated values: 0x87B000000 reads back as 0x7B000000. The two lie 0x1000000
// bytes apart, which leaves room for the 2,073,600 luma bytes of a 1920x1080 frame.
constexpr uint64_t SAFE_LUMA = 0x87B000000;
constexpr uint64_t SAFE_CHROMA = 0x87C000000;

uint64_t CoreOf(bool reader)
{
    return reader ? READER_CORE : WRITER_CORE;
}

uint64_t CompanionOf(bool reader)
{
    return CoreOf(reader) + COMPANION;
}

SimFrameBuffer& ModelOf(bool reader)
{
    // The casts to the shared base are needed because the conditional operator finds no common
    // type for two sibling model classes.
    return reader ? static_cast<SimFrameBuffer&>(CodecFpgaBoard::Reader())
                  : static_cast<SimFrameBuffer&>(CodecFpgaBoard::Writer());
}

// Every test starts from answering cores that were just configured.
class FrmBufTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (bool reader : {false, true})
        {
            // The board lives for the whole program, so a core that an earlier test silenced would
            // stay silent and make this test's waits time out.
            ModelOf(reader).SetAnswering(true);
        }
    }
};

// One format and width with the stride word expected from each core. The two differ because a
// row's bytes are rounded up to a multiple of 64 for the writer and of 256 for the reader.
struct StrideCase_t
{
    XVidC_ColorFormat format;
    int width;
    uint32_t writer;
    uint32_t reader;
};

TEST_F(FrmBufTest, ConfigureProgramsTheStrideOfEachCoreForTheFormat)
{
    // 1280 pixels of the 10-bit format take 1280 * 4 / 3 = 1706 bytes, which become 1728 (27 * 64)
    // and 1792 (7 * 256). 1920 bytes are 30 * 64 but only 7.5 * 256, so the reader alone rounds
    // them, to 2048. Where the count is already a multiple of 256, as 1280 and 7680 are, both
    // cores get the same word.
    const StrideCase_t cases[] = {
        {XVIDC_CSF_MEM_Y_UV8_420, 1920, 1920, 2048},
        {XVIDC_CSF_MEM_Y_UV10_420, 1920, 2560, 2560},
        {XVIDC_CSF_MEM_Y_UV10, 1280, 1728, 1792},
        {XVIDC_CSF_MEM_Y_UV8, 1280, 1280, 1280},
        // Codes the table does not know take 4 bytes a pixel and reach the core unchanged.
        {XVIDC_CSF_UNKNOWN, 1920, 7680, 7680},
        {static_cast<XVidC_ColorFormat>(11), 100, 448, 512},
        {static_cast<XVidC_ColorFormat>(12), 100, 256, 256},
        {static_cast<XVidC_ColorFormat>(33), 100, 192, 256},
        {static_cast<XVidC_ColorFormat>(39), 100, 256, 256},
        {static_cast<XVidC_ColorFormat>(40), 100, 448, 512},
    };
    for (const StrideCase_t& c : cases)
    {
        for (bool reader : {false, true})
        {
            SCOPED_TRACE(::testing::Message()
                         << "format " << c.format << " width " << c.width << " reader " << reader);
            FrmBufWrapper wrapper(reader);
            ASSERT_TRUE(wrapper.Configure(c.format, c.width, 720));
            const uint64_t core = CoreOf(reader);
            EXPECT_EQ(Fpga().Peek(core + 0x20), reader ? c.reader : c.writer);
            EXPECT_EQ(Fpga().Peek(core + 0x10), static_cast<uint32_t>(c.width));
            EXPECT_EQ(Fpga().Peek(core + 0x18), 720U);
            EXPECT_EQ(Fpga().Peek(core + 0x28), static_cast<uint32_t>(c.format));
            // Interrupts enabled, the core left stopped.
            EXPECT_EQ(Fpga().Peek(core + 0x08), 1U);
            EXPECT_EQ(Fpga().Peek(core + 0x04), 1U);
            EXPECT_EQ(Fpga().Peek(core + 0x00), 0U);
            EXPECT_FALSE(ModelOf(reader).IsRunning());
        }
    }
    // 5120 / 3 truncates to 1706 and no rounding follows; this is the byte count from which 1728
    // and 1792 above are made.
    EXPECT_EQ(FrmBuf::CalculateStride(XVIDC_CSF_MEM_Y_UV10, 0, 1280), 1706U) << "alignment 0 counts as 1";
}

TEST_F(FrmBufTest, ConfigureRefusesSizesThatAreNotAboveZeroAndWritesNothing)
{
    FrmBufWrapper wrapper(false);
    // A valid set-up comes first, so the checks at the end can tell untouched registers from ones
    // that a refused call cleared. 640 is 10 * 64, so the stride equals the width.
    ASSERT_TRUE(wrapper.Configure(XVIDC_CSF_MEM_Y_UV8_420, 640, 480));
    LogCapture log("qvl.vcufrmbuf");
    EXPECT_FALSE(wrapper.Configure(XVIDC_CSF_MEM_Y_UV8_420, 0, 480));
    EXPECT_FALSE(wrapper.Configure(XVIDC_CSF_MEM_Y_UV8_420, 640, -1));
    // The four-argument form takes one more value ahead of width and height, and a zero there is
    // refused too, although the size itself is valid.
    EXPECT_FALSE(wrapper.Configure(XVIDC_CSF_MEM_Y_UV8_420, 0U, 640U, 480U));
    EXPECT_EQ(log.Count("Configure: "), 3U);
    EXPECT_EQ(Fpga().Peek(WRITER_CORE + 0x10), 640U);
    EXPECT_EQ(Fpga().Peek(WRITER_CORE + 0x20), 640U);
}

TEST_F(FrmBufTest, ReaderOnlySettingsReachTheReaderAndNeverTheWriter)
{
    for (bool reader : {false, true})
    {
        SCOPED_TRACE(reader ? "reader" : "writer");
        const uint64_t companion = CompanionOf(reader);
        for (uint64_t offset : {0x54, 0x60, 0x64, 0x6C})
        {
            // The fill marks words that were not written. On the writer an unchanged 0xA5A5A5A5
            // proves that the call was dropped, whereas a zero could also be a written value.
            Fpga().Poke(companion + offset, 0xA5A5A5A5);
        }
        FrmBufWrapper wrapper(reader);
        // Delays go in as microseconds and are stored as 90 kHz ticks, us * 90 / 1000: 10000
        // becomes 900 and 2000 becomes 180. The two FIFO depths share one word, the first in the
        // low byte and the second above it, so 5 and 6 give 0x0605.
        wrapper.ConfigureRdDelay(10000, 2000);
        wrapper.ConfigureFifoDepth(5, 6);
        wrapper.EnableRdOuput(true);
        EXPECT_EQ(Fpga().Peek(companion + 0x60), reader ? 900U : 0xA5A5A5A5);
        EXPECT_EQ(Fpga().Peek(companion + 0x64), reader ? 180U : 0xA5A5A5A5);
        EXPECT_EQ(Fpga().Peek(companion + 0x6C), reader ? 0x0605U : 0xA5A5A5A5);
        EXPECT_EQ(Fpga().Peek(companion + 0x54), reader ? 1U : 0xA5A5A5A5);
        wrapper.EnableRdOuput(false);
        EXPECT_EQ(Fpga().Peek(companion + 0x54), reader ? 0U : 0xA5A5A5A5);
    }
    // The product wraps in 32 bits above 47,721,858 us, as the hardware's users accept.
    FrmBufWrapper reader(true);
    // 47,721,858 * 90 is 4,294,967,220, just below 2^32, and divides to 4,294,967. One microsecond
    // more gives 4,294,967,310, which wraps to 14, and 14 / 1000 is 0.
    reader.ConfigureRdDelay(47721858, 47721859);
    EXPECT_EQ(Fpga().Peek(READER_CORE + COMPANION + 0x60), 4294967U);
    EXPECT_EQ(Fpga().Peek(READER_CORE + COMPANION + 0x64), 0U);
}

TEST_F(FrmBufTest, ReaderStartGivesTheCoreZeroAddressesThenStartsIt)
{
    for (uint64_t offset : {0x30, 0x34, 0x3C, 0x40})
    {
        // The address words start out nonzero, so the zeros found afterwards can only come from
        // Start.
        Fpga().Poke(READER_CORE + offset, 0x12345678);
    }
    Fpga().Poke(READER_CORE, 0x80);  // auto-restart, kept by Start
    FrmBufWrapper reader(true);
    ASSERT_TRUE(reader.Start());
    for (uint64_t offset : {0x30, 0x34, 0x3C, 0x40})
    {
        EXPECT_EQ(Fpga().Peek(READER_CORE + offset), 0U) << std::hex << offset;
    }
    EXPECT_EQ(Fpga().Peek(READER_CORE + COMPANION + 0x18), 1U);
    EXPECT_EQ(Fpga().Peek(READER_CORE), 0x81U);
    EXPECT_TRUE(CodecFpgaBoard::Reader().IsRunning());
    // Start set both the companion's enable word and the core's start bit. The wrapper's Stop
    // takes back only the companion's half; halting the core itself is the job of FrmBuf::Stop.
    reader.Stop();
    EXPECT_EQ(Fpga().Peek(READER_CORE + COMPANION + 0x18), 0U);
    EXPECT_TRUE(CodecFpgaBoard::Reader().IsRunning()) << "the companion's stop leaves the core running";
}

TEST_F(FrmBufTest, ACoreThatNeverAnswersTimesOutAfterTwentyFivePollsAndIsStillReprogrammed)
{
    SimFrameBuffer& model = ModelOf(false);
    model.SetAnswering(false);
    FrmBuf core(false);
    // The driver's waits run on the XP clock, so something has to move it while Stop polls on this
    // thread, or the time-out would not be reached.
    ManualClockPump pump(1);
    const uint64_t reads = model.ControlReads();
    const int64_t start = XP::CClock::NowMs();
    EXPECT_FALSE(core.Stop());
    // One control read comes on top of the polls, so with the 25 polls of the test's name Stop
    // reads 26 times. 50 ms over 25 polls is 2 ms a poll.
    EXPECT_EQ(model.ControlReads() - reads, 1U + FrmBuf::POLL_COUNT);
    EXPECT_GE(XP::CClock::NowMs() - start, 50);
    EXPECT_FALSE(core.WaitForIdle());

    // Reconfiguring flushes (ignored), resets the companion, waits for idle (logged) and
    // programs the core all the same.
    const uint64_t resets = model.Resets();
    LogCapture log("qvl.vcufrmbuf");
    FrmBufWrapper wrapper(false);
    EXPECT_TRUE(wrapper.Configure(XVIDC_CSF_MEM_Y_UV10_420, 3840, 2160));
    EXPECT_EQ(model.Resets(), resets + 1);
    EXPECT_EQ(Fpga().Peek(WRITER_CORE + COMPANION + 0x10), 0U) << "the reset is released";
    EXPECT_EQ(log.Count("Configure WaitForIdle failed"), 1U);
    // The failed wait is only logged, so a true result from Configure does not mean that the core
    // went idle. The stride is 3840 * 4 / 3 = 5120, already a multiple of 64.
    EXPECT_EQ(Fpga().Peek(WRITER_CORE + 0x20), 5120U);
    EXPECT_EQ(Fpga().Peek(WRITER_CORE + 0x28), 23U);

    // The time-outs leave nothing behind in the driver: the same object works again once the core
    // answers.
    model.SetAnswering(true);
    EXPECT_TRUE(core.Stop());
    EXPECT_TRUE(core.WaitForIdle());
}

TEST_F(FrmBufTest, TimesReadSecondsAndTruncatedMicroseconds)
{
    const uint64_t companion = READER_CORE + COMPANION;
    // Each time is a pair of words, nanoseconds and then seconds. 999999999 ns are cut to 999999
    // us and 3 s added, giving 3999999; 1500 ns and 7 s give 7000001. The last pair holds the
    // largest 32-bit second count, so a product formed in 32 bits would lose its upper part.
    Fpga().Poke(companion + 0x80, 999999999);
    Fpga().Poke(companion + 0x84, 3);
    Fpga().Poke(companion + 0x88, 1500);
    Fpga().Poke(companion + 0x8C, 7);
    Fpga().Poke(companion + 0x90, 2999);
    Fpga().Poke(companion + 0x94, 4294967295U);
    FrmBufWrapper reader(true);
    EXPECT_EQ(reader.GetTimeUsTicks(), 3999999U);
    EXPECT_EQ(reader.GetFrameBeginTimeStamp(), 7000001U);
    EXPECT_EQ(reader.GetFrameEndTimeStamp(), 4294967295000002ULL);
    // These two return the raw words at 0x88 and 0x8C, the pair behind the begin time, so the 1500
    // ns are not cut to 1 us here.
    EXPECT_EQ(reader.GetFrameTimeStampNsec(), 1500U);
    EXPECT_EQ(reader.GetFrameTimeStampSec(), 7U);
    reader.SetFrameTimeStamp90k(0xFEDCBA98);
    EXPECT_EQ(reader.GetFrameTimeStamp90k(), 0xFEDCBA98U);
}

TEST_F(FrmBufTest, MediaClockIsLatchedAtNinetyKilohertz)
{
    ManualClockScope manual;
    FrmBufWrapper clock(true);
    const uint32_t first = clock.GetTimeStamp90kTicks();
    EXPECT_EQ(clock.GetTimeStamp90kTicks(), first) << "the manual clock stands still";
    XP::CClock::Advance(1000);
    // Advance takes milliseconds: 1000 ms are 90000 ticks, and 40 ms more add 3600, which makes
    // 93600. The sums are unsigned 32-bit, so they stay right when the tick count wraps.
    EXPECT_EQ(clock.GetTimeStamp90kTicks(), first + 90000);
    XP::CClock::Advance(40);
    EXPECT_EQ(clock.GetTimeStamp90kTicks(), first + 93600);
    // Without the latch strobe the value word keeps the last latched time.
    XP::CClock::Advance(1000);
    // This reads the register directly. A call of GetTimeStamp90kTicks would latch anew and return
    // first + 183600.
    EXPECT_EQ(Fpga().Read32(FrmBufWrapper::MEDIA_CLOCK_VALUE), first + 93600);
}

// A codec-unit buffer laid out as the encoder's sources are: NV12 1920x1080, pitch 1920, one
// chunk of DMA memory.
class WriterFrameTest : public FrmBufTest
{
protected:
    void SetUp() override
    {
        FrmBufTest::SetUp();
        m_Allocator = AL_DmaAlloc_Create("/dev/allegroIP");
        ASSERT_NE(m_Allocator, nullptr);
        const int32_t pitch = AL_EncGetMinPitch(WIDTH, 8, AL_FB_RASTER);
        // The raw frames have no padding between lines. Only a pitch equal to the width lets the
        // tests compare a whole plane with one memcmp and step through chroma by WIDTH.
        ASSERT_EQ(pitch, WIDTH);
        const uint32_t lumaSize =
            AL_GetAllocSizeSrc_PixPlane(AL_SRC_RASTER, pitch, HEIGHT, AL_CHROMA_4_2_0, AL_PLANE_Y);
        const uint32_t chromaSize =
            AL_GetAllocSizeSrc_PixPlane(AL_SRC_RASTER, pitch, HEIGHT, AL_CHROMA_4_2_0, AL_PLANE_UV);
        m_Pool.SetFormat({WIDTH, HEIGHT}, AL_FourCC('N', 'V', '1', '2'));
        // Chroma follows luma in the same chunk, which is why its physical address can be computed
        // from the luma address below. For 1920x1080 that is 2,073,600 bytes of luma and 1,036,800
        // of chroma.
        m_Pool.AddChunk(lumaSize + chromaSize, {{AL_PLANE_Y, 0, pitch}, {AL_PLANE_UV, lumaSize, pitch}});
        ASSERT_TRUE(m_Pool.Init(m_Allocator, 1, "fb-test"));
        m_Buffer = m_Pool.GetBuffer();
        ASSERT_NE(m_Buffer, nullptr);
        // 0x5A marks memory the core has not written; later checks of the first luma byte rely on
        // it.
        AL_Buffer_MemSet(m_Buffer, 0x5A);
        m_Luma = AL_Allocator_GetPhysicalAddr(m_Allocator, AL_Buffer_GetHandleChunk(m_Buffer, 0));
        m_Chroma = m_Luma + lumaSize;
        m_LumaSize = lumaSize;
        m_ChromaSize = chromaSize;
    }

    void TearDown() override
    {
        // The board is the whole program's: the next suite finds the writer's own pattern.
        CodecFpgaBoard::Writer().SetSourcePattern();
        // The reference is given back before the pool is taken down, and the allocator goes last
        // because the pool's memory came from it.
        AL_Buffer_Unref(m_Buffer);
        m_Pool.Uninit();
        AL_Allocator_Destroy(m_Allocator);
    }

    // The capture path's sequence before its first frame.
    void StartCapture(FrmBufWrapper& writer, bool convert)
    {
        // The core gets both address pairs before it starts. The safe pair takes frames for which
        // no buffer was strobed, while SetBufAddress offers the buffer for one frame only.
        // ClearReadDone drops a flag left from before, so the first one seen belongs to this
        // capture. A failed ASSERT ends only this helper, not the test that called it.
        writer.Stop();
        writer.SetColorFormatConvert(convert);
        ASSERT_TRUE(writer.Configure(XVIDC_CSF_MEM_Y_UV8_420, WIDTH, HEIGHT));
        writer.SetSafeAddress(SAFE_LUMA, SAFE_CHROMA);
        writer.SetBufAddress(m_Luma, m_Chroma);
        writer.ClearReadDone();
        ASSERT_TRUE(writer.Start());
    }

    void UseFile(const std::string& format)
    {
        std::string error;
        ASSERT_TRUE(CodecFpgaBoard::Writer().SetSourceFile(CodecFpgaBoard::RawFramePath(format), error))
            << error;
    }

    // One call ends the frame in progress and begins the next, whose picture is stored at once.
    // The first call after StartCapture therefore completes the safe frame and fills the strobed
    // buffer, which is then the current frame and not yet the ready one.
    void WriteFrame()
    {
        std::string error;
        ASSERT_TRUE(CodecFpgaBoard::Writer().WriteFrame(error)) << error;
    }

    const uint8_t* Luma() const { return AL_PixMapBuffer_GetPlaneAddress(m_Buffer, AL_PLANE_Y); }
    const uint8_t* Chroma() const { return AL_PixMapBuffer_GetPlaneAddress(m_Buffer, AL_PLANE_UV); }

    static constexpr int32_t WIDTH = CodecFpgaBoard::FRAME_WIDTH;
    static constexpr int32_t HEIGHT = CodecFpgaBoard::FRAME_HEIGHT;
    AL_TAllocator* m_Allocator = nullptr;
    PixMapBufPool m_Pool;
    AL_TBuffer* m_Buffer = nullptr;
    uint64_t m_Luma = 0;
    uint64_t m_Chroma = 0;
    size_t m_LumaSize = 0;
    size_t m_ChromaSize = 0;
};

TEST_F(WriterFrameTest, AnNv12FrameLandsInTheBufferAsFfmpegWroteIt)
{
    const std::vector<uint8_t>& frame = CodecFpgaBoard::RawFrame("nv12");
    ASSERT_EQ(frame.size(), m_LumaSize + m_ChromaSize);
    UseFile("nv12");
    FrmBufWrapper writer(false);
    StartCapture(writer, true);
    // The core begins with its own (safe) addresses; the strobed buffer is for the next frame.
    EXPECT_FALSE(writer.IsReadDone());
    EXPECT_EQ(writer.GetCurrentFrameAddress(), static_cast<uint32_t>(SAFE_LUMA));
    ManualClockScope manual;
    XP::CClock::Advance(2000);
    // The clock stands still until the next Advance, so the frame's begin time can be compared
    // exactly with this reading.
    const uint64_t before = writer.GetTimeUsTicks();

    // The safe frame ends, the buffer's begins: the core has taken the buffer and stored it.
    WriteFrame();
    EXPECT_TRUE(writer.IsReadDone());
    EXPECT_EQ(writer.GetReadyFrameAddress(), static_cast<uint32_t>(SAFE_LUMA));
    EXPECT_EQ(writer.GetCurrentFrameAddress(), static_cast<uint32_t>(m_Luma));
    EXPECT_EQ(writer.GetLineCnt(), static_cast<uint32_t>(HEIGHT));
    EXPECT_EQ(std::memcmp(Luma(), frame.data(), m_LumaSize), 0);
    EXPECT_EQ(std::memcmp(Chroma(), frame.data() + m_LumaSize, m_ChromaSize), 0);
    // The frame's times are the XP clock's.
    EXPECT_EQ(writer.GetFrameBeginTimeStamp(), before);
    // The frame's tick stamp equals a fresh latch only because the clock has not moved since
    // WriteFrame.
    EXPECT_EQ(writer.GetFrameTimeStamp90k(), FrmBufWrapper(true).GetTimeStamp90kTicks());
    writer.ClearReadDone();
    EXPECT_FALSE(writer.IsReadDone());

    // The buffer's frame ends 10 ms later; nothing new was strobed, so the safe buffer is next.
    XP::CClock::Advance(10);
    std::string error;
    // EndFrame completes the frame without beginning another, so the begin time stays and the line
    // count drops to 0, while the current address already names the safe buffer. The 10 ms show up
    // as 10000 us.
    ASSERT_TRUE(CodecFpgaBoard::Writer().EndFrame(error)) << error;
    EXPECT_TRUE(writer.IsReadDone());
    EXPECT_EQ(writer.GetReadyFrameAddress(), static_cast<uint32_t>(m_Luma));
    EXPECT_EQ(writer.GetFrameEndTimeStamp(), before + 10000);
    EXPECT_EQ(writer.GetFrameBeginTimeStamp(), before) << "the next frame has not begun";
    EXPECT_EQ(writer.GetLineCnt(), 0u) << "blanking";
    EXPECT_EQ(writer.GetCurrentFrameAddress(), static_cast<uint32_t>(SAFE_LUMA));
    EXPECT_FALSE(CodecFpgaBoard::Writer().EndFrame(error)) << "no frame in progress";
}

TEST_F(WriterFrameTest, AFourTwoTwoInputIsStoredWithItsEvenChromaLinesWhenConverting)
{
    const std::vector<uint8_t>& frame = CodecFpgaBoard::RawFrame("nv16");
    // NV16 has as many chroma lines as luma lines, so its two planes are equal in size and the
    // buffer has room for only half of the chroma.
    ASSERT_EQ(frame.size(), m_LumaSize * 2);
    const uint8_t* sourceChroma = frame.data() + m_LumaSize;
    UseFile("nv16");
    for (bool convert : {true, false})
    {
        SCOPED_TRACE(convert ? "converting" : "not converting");
        // The refill keeps the second pass from succeeding on data that the first one stored.
        AL_Buffer_MemSet(m_Buffer, 0x5A);
        FrmBufWrapper writer(false);
        StartCapture(writer, convert);
        WriteFrame();
        EXPECT_EQ(std::memcmp(Luma(), frame.data(), m_LumaSize), 0);
        size_t wrong = 0;
        for (int line = 0; line < HEIGHT / 2; ++line)
        {
            const int sourceLine = convert ? 2 * line : line;
            wrong += std::memcmp(Chroma() + line * WIDTH, sourceChroma + sourceLine * WIDTH, WIDTH) != 0;
        }
        EXPECT_EQ(wrong, 0U);
        // The even and odd lines of testsrc2's chroma differ, so the two modes differ.
        EXPECT_NE(std::memcmp(sourceChroma + WIDTH * 1, sourceChroma + WIDTH * 2, WIDTH), 0);
    }
}

TEST_F(WriterFrameTest, AFrameWithoutANewAddressGoesToTheSafeBuffer)
{
    UseFile("nv12");
    FrmBufWrapper writer(false);
    StartCapture(writer, true);
    WriteFrame();  // the buffer's frame begins
    writer.ClearReadDone();
    // The picture was stored when the frame began, so its end does not undo this fill. A changed
    // byte after the next WriteFrame would mean that the core wrote into the buffer again.
    AL_Buffer_MemSet(m_Buffer, 0x5A);

    WriteFrame();  // it ends; no SetBufAddress since, so the next frame goes to the safe buffer
    EXPECT_TRUE(writer.IsReadDone());
    EXPECT_EQ(writer.GetReadyFrameAddress(), static_cast<uint32_t>(m_Luma));
    EXPECT_EQ(writer.GetCurrentFrameAddress(), static_cast<uint32_t>(SAFE_LUMA));
    EXPECT_EQ(Luma()[0], 0x5A) << "the buffer the CPU holds was not overwritten";
    const uint8_t* safe = CodecFpgaBoard::Board().Memory(SAFE_LUMA, m_LumaSize);
    ASSERT_NE(safe, nullptr);
    EXPECT_EQ(std::memcmp(safe, CodecFpgaBoard::RawFrame("nv12").data(), m_LumaSize), 0);

    // A new strobe brings the buffer back into use for one frame, and the safe frame before it
    // becomes the ready one.
    writer.SetBufAddress(m_Luma, m_Chroma);
    WriteFrame();
    EXPECT_EQ(writer.GetReadyFrameAddress(), static_cast<uint32_t>(SAFE_LUMA));
    EXPECT_EQ(writer.GetCurrentFrameAddress(), static_cast<uint32_t>(m_Luma));
    EXPECT_NE(Luma()[0], 0x5A);
}

TEST_F(WriterFrameTest, TheCoreWritesNothingUntilStartedAndEnabled)
{
    UseFile("nv12");
    FrmBufWrapper writer(false);
    StartCapture(writer, true);
    // The full start sequence comes first, so the disabled companion is what holds the frame back.
    writer.Stop();  // the companion disabled
    std::string error;
    EXPECT_FALSE(CodecFpgaBoard::Writer().WriteFrame(error));
    EXPECT_EQ(Luma()[0], 0x5A);
    EXPECT_FALSE(writer.IsReadDone());
}
}  // namespace

namespace
{
// Hands one request to the board's handler directly, without a socket, and returns the reply. The
// request is taken by value because the model name is added to it.
nlohmann::json Control(const std::string& model, nlohmann::json request)
{
    request["model"] = model;
    return CodecFpgaBoard::Board().HandleControl(request);
}

// What qvlsim sends: frames on request, a source file under the board root, the reader's list,
// and a core that stops answering.
TEST_F(WriterFrameTest, TheControlSocketDrivesTheCores)
{
    const std::string unitPath = "/tmp/frame.nv12";
    // Requests name paths as the board sees them, and HostPath gives the place of the same file on
    // the host. The copy overwrites, so a file left by an earlier run does not make it fail.
    std::filesystem::create_directories(CodecFpgaBoard::Board().HostPath("/tmp"));
    std::filesystem::copy_file(CodecFpgaBoard::RawFramePath("nv12"),
                               CodecFpgaBoard::Board().HostPath(unitPath),
                               std::filesystem::copy_options::overwrite_existing);
    FrmBufWrapper writer(false);
    StartCapture(writer, true);

    EXPECT_FALSE(
        Control("framebufwriter", {{"op", "set_source"}, {"file", "/../../../../../etc/hostname"}})["ok"]);
    EXPECT_FALSE(Control("framebufwriter", {{"op", "set_source"}, {"file", "/tmp/missing"}})["ok"]);
    ASSERT_TRUE(Control("framebufwriter", {{"op", "set_source"}, {"file", unitPath}})["ok"]);
    const nlohmann::json frame = Control("framebufwriter", {{"op", "frame"}});
    ASSERT_TRUE(frame["ok"]) << frame.dump();
    // The writer's reply gives the low 32 bits of the address, whereas the reader's list further
    // down holds the full one.
    EXPECT_EQ(frame["luma"], static_cast<uint32_t>(m_Luma));
    EXPECT_EQ(std::memcmp(Luma(), CodecFpgaBoard::RawFrame("nv12").data(), m_LumaSize), 0);
    const nlohmann::json status = Control("framebufwriter", {{"op", "status"}});
    EXPECT_TRUE(status["running"]);
    EXPECT_TRUE(status["enabled"]);

    // The pattern moves from one frame to the next.
    ASSERT_TRUE(Control("framebufwriter", {{"op", "set_source"}, {"pattern", true}})["ok"]);
    writer.SetBufAddress(m_Luma, m_Chroma);
    ASSERT_TRUE(Control("framebufwriter", {{"op", "frame"}})["ok"]);
    const std::vector<uint8_t> first(Luma(), Luma() + m_LumaSize);
    // A strobed address serves one frame. Without this call the second frame would go to the safe
    // buffer, the luma plane would stay as it was and the comparison would fail.
    writer.SetBufAddress(m_Luma, m_Chroma);
    ASSERT_TRUE(Control("framebufwriter", {{"op", "frame"}})["ok"]);
    EXPECT_NE(std::memcmp(Luma(), first.data(), m_LumaSize), 0);

    FrmBufWrapper reader(true);
    reader.SetFrameTimeStamp90k(4242);
    reader.EnableRdOuput(true);
    // The address comes after the time stamp and the output switch, and the newest entry of the
    // list is expected to carry all three.
    reader.SetBufAddress(m_Luma, m_Chroma);
    const nlohmann::json shown = Control("framebufreader", {{"op", "shown"}})["shown"].back();
    EXPECT_EQ(shown["luma"], m_Luma);
    EXPECT_EQ(shown["chroma"], m_Chroma);
    EXPECT_EQ(shown["pts90k"], 4242);
    EXPECT_EQ(shown["output"], true);

    // The setting outlasts this test; the next test's SetUp makes the core answer again.
    ASSERT_TRUE(Control("framebufreader", {{"op", "set_answer"}, {"answer", false}})["ok"]);
    ManualClockPump pump(1);
    EXPECT_FALSE(FrmBuf(true).WaitForIdle());
}

// Timed frames come at the configured rate of the XP clock while the core runs, each in four
// quarter-frame steps: the lines counted climb, the end comes at the frame period.
TEST_F(WriterFrameTest, TimedFramesFollowTheClockWhileTheCoreRuns)
{
    UseFile("nv12");
    FrmBufWrapper writer(false);
    StartCapture(writer, true);
    SimFrameBufferWriter& model = CodecFpgaBoard::Writer();
    ManualClockScope manual;
    const uint64_t frames = model.FramesWritten();
    // Other threads may already be waiting on the clock, so this count is the base, and one waiter
    // more means that the model's frame thread is waiting. Advancing before that could pass the
    // thread by and delay its first step.
    const size_t waiting = XP::CClock::GetWaitingCount();
    ASSERT_TRUE(model.SetRate(25));
    ASSERT_TRUE(WaitersAtLeast(waiting + 1));
    // At 25 frames a second a frame lasts 40 ms, in steps of 10 ms. After 20 ms 540 of the 1080
    // lines are counted, at 39 ms the frame is still unfinished and at 40 ms it is written.
    XP::CClock::Advance(20);
    EXPECT_TRUE(Eventually([&] { return writer.GetLineCnt() == static_cast<uint32_t>(HEIGHT / 2); }))
        << writer.GetLineCnt();
    XP::CClock::Advance(19);
    EXPECT_EQ(model.FramesWritten(), frames);
    XP::CClock::Advance(1);
    EXPECT_TRUE(Eventually([&] { return model.FramesWritten() == frames + 1; }));
    // The thread must be waiting again before the next jump, which covers all four steps of a
    // frame at once.
    ASSERT_TRUE(WaitersAtLeast(waiting + 1));
    XP::CClock::Advance(40);
    EXPECT_TRUE(Eventually([&] { return model.FramesWritten() == frames + 2; }));

    // A stopped core makes no frames, and its thread is gone.
    ASSERT_TRUE(FrmBuf(false).Stop());
    EXPECT_FALSE(model.IsRunning());
    EXPECT_EQ(XP::CClock::GetWaitingCount(), waiting);
    // The model outlives the test, so the rate goes back to 0; left at 25, it could bring timed
    // frames into a later test that starts the core.
    EXPECT_TRUE(model.SetRate(0));
}
}  // namespace
