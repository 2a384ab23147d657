/*
 * Drives one video frame-buffer core together with the register block beside it. Configure resets
 * both and programs the core, Start enables the block and then the core, and SetBufAddress hands
 * over frame buffers. The safe addresses are kept in the object as well as in registers, because
 * Start copies them into the core; SetSafeAddress therefore belongs before Start. Frame state,
 * line count and time stamps come straight from registers.
 */
#include "codec/FrmBufWrapper.h"

#include "drivers/FpgaMemAdapter.h"
#include "xp/CThread.h"

namespace
{
constexpr uint32_t REG_RESET = 0x10;
constexpr uint32_t REG_CONVERT = 0x14;
constexpr uint32_t REG_ENABLE = 0x18;
constexpr uint32_t REG_NEXT_LUMA_LOW = 0x20;
constexpr uint32_t REG_NEXT_LUMA_HIGH = 0x24;
constexpr uint32_t REG_NEXT_CHROMA_LOW = 0x28;
constexpr uint32_t REG_NEXT_CHROMA_HIGH = 0x2C;
constexpr uint32_t REG_SAFE_LUMA_LOW = 0x30;
constexpr uint32_t REG_SAFE_LUMA_HIGH = 0x34;
constexpr uint32_t REG_SAFE_CHROMA_LOW = 0x38;
constexpr uint32_t REG_SAFE_CHROMA_HIGH = 0x3C;
constexpr uint32_t REG_READY_ADDRESS = 0x40;
constexpr uint32_t REG_LOAD_STROBE = 0x50;
constexpr uint32_t REG_OUTPUT_ENABLE = 0x54;
constexpr uint32_t REG_READ_DELAY_1 = 0x60;
constexpr uint32_t REG_READ_DELAY_2 = 0x64;
constexpr uint32_t REG_FIFO_LEVELS = 0x6C;
// The seconds of each time sit one word after its nanoseconds (0x80 and 0x84, 0x88 and 0x8C, 0x90
// and 0x94); ReadTimeUs relies on that spacing.
constexpr uint32_t REG_NOW_NSEC = 0x80;
constexpr uint32_t REG_BEGIN_NSEC = 0x88;
constexpr uint32_t REG_BEGIN_SEC = 0x8C;
constexpr uint32_t REG_END_NSEC = 0x90;
constexpr uint32_t REG_TIME_STAMP_90K = 0x98;
constexpr uint32_t REG_LINE_COUNT = 0xA0;
constexpr uint32_t REG_FRAME_DONE = 0xB0;
constexpr uint32_t REG_FRAME_DONE_CLEAR = 0xB4;

constexpr uint32_t CONVERT_BIT = 1U << 4;
// 90 kHz ticks per 1000 us.
constexpr uint32_t TICKS_PER_MS = 90;
}  // namespace

FrmBufWrapper::FrmBufWrapper(bool reader)
    : m_Adapter(&FpgaMemAdapter::Instance()),
      m_FrmBuf(reader),
      m_Base(static_cast<uint64_t>(reader ? FrmBuf::READER_BASE : FrmBuf::WRITER_BASE) + COMPANION_OFFSET),
      m_Reader(reader)
{
}

bool FrmBufWrapper::Start()
{
    Write(REG_ENABLE, 1);
    // The core gets the values stored by the last SetSafeAddress, or 0 if there was none. A later
    // SetSafeAddress writes the block's words at once, but the core's own words wait for the next
    // Start.
    m_FrmBuf.SetBufAddress(m_SafeLumaAddress, m_SafeChromaAddress);
    return m_FrmBuf.Start();
}

void FrmBufWrapper::Stop()
{
    Write(REG_ENABLE, 0);
}

bool FrmBufWrapper::Configure(XVidC_ColorFormat format, int width, int height)
{
    Reset();
    return m_FrmBuf.Configure(format, width, height);
}

bool FrmBufWrapper::Configure(XVidC_ColorFormat format, uint32_t stride, uint32_t width, uint32_t height)
{
    Reset();
    // A value of 2^31 or more turns negative in these casts, so the core's Configure refuses it as
    // it does 0. The reset has already happened by then.
    return m_FrmBuf.Configure(format, static_cast<int>(stride), static_cast<int>(width),
                              static_cast<int>(height));
}

void FrmBufWrapper::ConfigureRdDelay(uint32_t firstDelayUs, uint32_t secondDelayUs)
{
    if (!m_Reader)
    {
        return;
    }
    // Multiplying before dividing keeps short delays: 100 us gives 9000 / 1000 = 9 ticks, where
    // dividing first would give 0. Below 12 us the result is 0.
    Write(REG_READ_DELAY_1, firstDelayUs * TICKS_PER_MS / 1000);
    Write(REG_READ_DELAY_2, secondDelayUs * TICKS_PER_MS / 1000);
}

void FrmBufWrapper::ConfigureFifoDepth(uint8_t low, uint8_t high)
{
    if (!m_Reader)
    {
        return;
    }
    // Levels 16 and 32 give 16 + 32 x 256 = 0x2010.
    Write(REG_FIFO_LEVELS, static_cast<uint32_t>(low) + static_cast<uint32_t>(high) * 256);
}

void FrmBufWrapper::EnableRdOuput(bool enable)
{
    if (!m_Reader)
    {
        return;
    }
    Write(REG_OUTPUT_ENABLE, enable ? 1 : 0);
}

void FrmBufWrapper::SetBufAddress(uint64_t lumaAddress, uint64_t chromaAddress)
{
    Write(REG_NEXT_LUMA_LOW, static_cast<uint32_t>(lumaAddress));
    Write(REG_NEXT_LUMA_HIGH, static_cast<uint32_t>(lumaAddress >> 32));
    Write(REG_NEXT_CHROMA_LOW, static_cast<uint32_t>(chromaAddress));
    Write(REG_NEXT_CHROMA_HIGH, static_cast<uint32_t>(chromaAddress >> 32));
    // The strobe comes after the four words so that no half-written address is loaded. Its leading
    // 0 gives the 1 a rising edge even if the word was left at 1.
    Write(REG_LOAD_STROBE, 0);
    Write(REG_LOAD_STROBE, 1);
    Write(REG_LOAD_STROBE, 0);
}

void FrmBufWrapper::SetSafeAddress(uint64_t lumaAddress, uint64_t chromaAddress)
{
    Write(REG_SAFE_LUMA_LOW, static_cast<uint32_t>(lumaAddress));
    Write(REG_SAFE_LUMA_HIGH, static_cast<uint32_t>(lumaAddress >> 32));
    Write(REG_SAFE_CHROMA_LOW, static_cast<uint32_t>(chromaAddress));
    Write(REG_SAFE_CHROMA_HIGH, static_cast<uint32_t>(chromaAddress >> 32));
    m_SafeLumaAddress = lumaAddress;
    m_SafeChromaAddress = chromaAddress;
}

void FrmBufWrapper::SetColorFormatConvert(bool enable)
{
    const uint32_t value = Read(REG_CONVERT);
    Write(REG_CONVERT, enable ? value | CONVERT_BIT : value & ~CONVERT_BIT);
}

uint32_t FrmBufWrapper::GetCurrentFrameAddress()
{
    return m_FrmBuf.GetFrameAddress();
}

uint32_t FrmBufWrapper::GetReadyFrameAddress()
{
    return Read(REG_READY_ADDRESS);
}

bool FrmBufWrapper::IsReadDone()
{
    return Read(REG_FRAME_DONE) != 0;
}

void FrmBufWrapper::ClearReadDone()
{
    Write(REG_FRAME_DONE_CLEAR, 1);
    Write(REG_FRAME_DONE_CLEAR, 0);
}

uint32_t FrmBufWrapper::GetLineCnt()
{
    return Read(REG_LINE_COUNT);
}

uint64_t FrmBufWrapper::GetTimeUsTicks()
{
    return ReadTimeUs(REG_NOW_NSEC);
}

uint64_t FrmBufWrapper::GetFrameBeginTimeStamp()
{
    return ReadTimeUs(REG_BEGIN_NSEC);
}

uint64_t FrmBufWrapper::GetFrameEndTimeStamp()
{
    return ReadTimeUs(REG_END_NSEC);
}

uint32_t FrmBufWrapper::GetFrameTimeStampNsec()
{
    return Read(REG_BEGIN_NSEC);
}

uint32_t FrmBufWrapper::GetFrameTimeStampSec()
{
    return Read(REG_BEGIN_SEC);
}

uint32_t FrmBufWrapper::GetFrameTimeStamp90k()
{
    return Read(REG_TIME_STAMP_90K);
}

void FrmBufWrapper::SetFrameTimeStamp90k(uint32_t timeStamp)
{
    Write(REG_TIME_STAMP_90K, timeStamp);
}

uint32_t FrmBufWrapper::GetTimeStamp90kTicks()
{
    // These accesses use fixed window offsets, not m_Base, so a reader and a writer object latch
    // and read the same clock.
    m_Adapter->Write(MEDIA_CLOCK_LATCH, 1);
    m_Adapter->Write(MEDIA_CLOCK_LATCH, 0);
    return m_Adapter->Read(MEDIA_CLOCK_VALUE);
}

void FrmBufWrapper::Reset()
{
    // A core that does not flush is reprogrammed all the same: the reset clears the block.
    (void)m_FrmBuf.Stop();
    // Blocks the caller for the 1 ms pulse, on top of up to about 50 ms when the flush times out.
    Write(REG_RESET, 1);
    (void)XP::CThread::Sleep(RESET_PULSE_MS);
    Write(REG_RESET, 0);
}

uint64_t FrmBufWrapper::ReadTimeUs(uint32_t nanosecondOffset)
{
    // Held in 64 bits because seconds x 1000000 passes 32 bits from 4295 s on. 5 s and 1234567 ns
    // give 5000000 + 1234 = 5001234 us.
    const uint64_t nanoseconds = Read(nanosecondOffset);
    const uint64_t seconds = Read(nanosecondOffset + 4);
    return seconds * 1000000 + nanoseconds / 1000;
}

uint32_t FrmBufWrapper::Read(uint32_t offset)
{
    return m_Adapter->ReadPhysicalAddr(static_cast<uint32_t>(m_Base + offset));
}

void FrmBufWrapper::Write(uint32_t offset, uint32_t value)
{
    m_Adapter->WritePhysicalAddr(static_cast<uint32_t>(m_Base + offset), value);
}
