/*
 * Drives one video frame buffer core, a reader or a writer, through its registers at physical
 * addresses. Configure waits for the core to become idle, writes geometry and format, enables the
 * interrupt and leaves the core stopped; SetBufAddress then supplies the planes and Start sets it
 * running. Stop ends the run with a flush. The methods take no lock, and the running state lives
 * in the core's registers.
 */
#include "codec/FrmBuf.h"

#include <log4cpp/Category.hh>

#include "drivers/FpgaMemAdapter.h"
#include "xp/CThread.h"

namespace
{
// Byte offsets from m_Base. Read and Write add the base, so the same offsets serve both cores.
constexpr uint32_t REG_CONTROL = 0x00;
constexpr uint32_t REG_GLOBAL_INTERRUPT_ENABLE = 0x04;
constexpr uint32_t REG_INTERRUPT_ENABLE = 0x08;
constexpr uint32_t REG_INTERRUPT_STATUS = 0x0C;
constexpr uint32_t REG_WIDTH = 0x10;
constexpr uint32_t REG_HEIGHT = 0x18;
constexpr uint32_t REG_STRIDE = 0x20;
constexpr uint32_t REG_FORMAT = 0x28;
constexpr uint32_t REG_LUMA_LOW = 0x30;
constexpr uint32_t REG_LUMA_HIGH = 0x34;
constexpr uint32_t REG_CHROMA_LOW = 0x3C;
constexpr uint32_t REG_CHROMA_HIGH = 0x40;

constexpr uint32_t CONTROL_START = 1U << 0;
constexpr uint32_t CONTROL_IDLE = 1U << 2;
constexpr uint32_t CONTROL_FLUSH = 1U << 5;
constexpr uint32_t CONTROL_FLUSH_DONE = 1U << 6;
constexpr uint32_t CONTROL_AUTO_RESTART = 1U << 7;

// A fraction, because packed 10-bit formats have no whole number of bytes per pixel: {4, 3} means
// 3 pixels in 4 bytes.
struct BytesPerPixel_t
{
    uint32_t numerator;
    uint32_t denominator;
};

// Memory bytes per pixel of the formats 12 to 39; every other code is taken at 4 / 1.
constexpr uint32_t FIRST_KNOWN_FORMAT = 12;
// Indexed by format code minus 12, so rows must stay in code order without gaps.
constexpr BytesPerPixel_t BYTES_PER_PIXEL[] = {
    {2, 1},  // 12 YUYV8
    {4, 1},  // 13 RGBA8
    {4, 1},  // 14 YUVA8
    {4, 1},  // 15 RGBX10
    {4, 1},  // 16 YUVX10
    {4, 1},  // 17 RGB565 (taken as 4 bytes by the core's own rule)
    {1, 1},  // 18 Y_UV8
    {1, 1},  // 19 Y_UV8_420
    {3, 1},  // 20 RGB8
    {3, 1},  // 21 YUV8
    {4, 3},  // 22 Y_UV10
    {4, 3},  // 23 Y_UV10_420
    {1, 1},  // 24 Y8
    {4, 3},  // 25 Y10
    {4, 1},  // 26 BGRA8
    {4, 1},  // 27 BGRX8
    {2, 1},  // 28 UYVY8
    {3, 1},  // 29 BGR8
    {5, 1},  // 30 RGBX12
    {5, 1},  // 31 YUVX12
    {3, 2},  // 32 Y_UV12
    {3, 2},  // 33 Y_UV12_420
    {3, 2},  // 34 Y12
    {6, 1},  // 35 RGB16
    {6, 1},  // 36 YUV16
    {2, 1},  // 37 Y_UV16
    {2, 1},  // 38 Y_UV16_420
    {2, 1},  // 39 Y16
};
// Follows the table: 28 rows make 39 the last known code.
constexpr uint32_t KNOWN_FORMATS = sizeof(BYTES_PER_PIXEL) / sizeof(BYTES_PER_PIXEL[0]);

BytesPerPixel_t GetBytesPerPixel(XVidC_ColorFormat format)
{
    const uint32_t code = static_cast<uint32_t>(format);
    // Tested before the subtraction, which would wrap for codes below 12. Code 22 reads row 10,
    // {4, 3}; code 40 gets {4, 1}.
    if (code < FIRST_KNOWN_FORMAT || code >= FIRST_KNOWN_FORMAT + KNOWN_FORMATS)
    {
        return {4, 1};
    }
    return BYTES_PER_PIXEL[code - FIRST_KNOWN_FORMAT];
}
}  // namespace

FrmBuf::FrmBuf(bool reader)
    : m_Adapter(&FpgaMemAdapter::Instance()),
      m_Base(reader ? READER_BASE : WRITER_BASE),
      m_Reader(reader),
      m_Log(log4cpp::Category::getInstance("qvl.vcufrmbuf"))
{
}

bool FrmBuf::Start()
{
    const uint32_t control = Read(REG_CONTROL);
    // Keeps only the auto-restart bit, so a flush request left by Stop is dropped: 0x80 becomes
    // 0x81, and 0x20 becomes 0x01.
    Write(REG_CONTROL, (control & CONTROL_AUTO_RESTART) | CONTROL_START);
    return true;
}

bool FrmBuf::Stop()
{
    // Clears start and auto-restart before the flush is requested, so the core is not told to
    // begin another frame while it drains.
    Write(REG_CONTROL, 0);
    Write(REG_CONTROL, CONTROL_FLUSH);
    if (PollControl(CONTROL_FLUSH_DONE))
    {
        return true;
    }
    m_Log.warnStream() << "Stop: the " << (m_Reader ? "read" : "write") << " core at 0x" << std::hex << m_Base
                       << " reported no flush done after " << std::dec << POLL_COUNT << " polls";
    return false;
}

void FrmBuf::SetFormat(XVidC_ColorFormat format, uint32_t stride, uint32_t width, uint32_t height)
{
    m_Log.debug("set format: format %d, stride %u, width %u, height %u", static_cast<int>(format), stride,
                width, height);
    Write(REG_WIDTH, width);
    Write(REG_HEIGHT, height);
    Write(REG_STRIDE, stride);
    Write(REG_FORMAT, static_cast<uint32_t>(format));
}

// Each 64-bit address is split over two registers: 0x812345678 is written as 0x12345678 and 0x8.
void FrmBuf::SetBufAddress(uint64_t lumaAddress, uint64_t chromaAddress)
{
    Write(REG_LUMA_LOW, static_cast<uint32_t>(lumaAddress));
    Write(REG_LUMA_HIGH, static_cast<uint32_t>(lumaAddress >> 32));
    Write(REG_CHROMA_LOW, static_cast<uint32_t>(chromaAddress));
    Write(REG_CHROMA_HIGH, static_cast<uint32_t>(chromaAddress >> 32));
}

uint32_t FrmBuf::GetFrameAddress()
{
    return Read(REG_LUMA_LOW);
}

bool FrmBuf::IsTransactionDone()
{
    // Reading does not clear the bit here; ClearInterruptStatus has to be called before the next
    // wait.
    return (Read(REG_INTERRUPT_STATUS) & 1U) != 0;
}

void FrmBuf::ClearInterruptStatus()
{
    Write(REG_INTERRUPT_STATUS, 1);
}

void FrmBuf::EnableInterrupt()
{
    Write(REG_INTERRUPT_ENABLE, 1);
    Write(REG_GLOBAL_INTERRUPT_ENABLE, 1);
    // Also takes away start and auto-restart, so the core stays stopped after Configure until
    // Start is called.
    Write(REG_CONTROL, 0);
}

bool FrmBuf::WaitForIdle()
{
    return PollControl(CONTROL_IDLE);
}

bool FrmBuf::Configure(XVidC_ColorFormat format, int width, int height)
{
    // Checked before the cast below, which would turn -1 into 4294967295. The height is left to
    // the other overload.
    if (width <= 0)
    {
        m_Log.error("Configure: width %d is not above 0", width);
        return false;
    }
    const uint32_t stride = CalculateStride(format, m_Reader ? READER_STRIDE_ALIGN : WRITER_STRIDE_ALIGN,
                                            static_cast<uint32_t>(width));
    return Configure(format, static_cast<int>(stride), width, height);
}

bool FrmBuf::Configure(XVidC_ColorFormat format, int stride, int width, int height)
{
    if (stride <= 0 || width <= 0 || height <= 0)
    {
        m_Log.error("Configure: stride %d, width %d or height %d is not above 0", stride, width, height);
        return false;
    }
    if (!WaitForIdle())
    {
        // A timeout is only logged: the registers are still written and the result is still true.
        m_Log.warn("%s WaitForIdle failed", "Configure");
    }
    SetFormat(format, static_cast<uint32_t>(stride), static_cast<uint32_t>(width),
              static_cast<uint32_t>(height));
    EnableInterrupt();
    return true;
}

// Multiplies before dividing and then rounds up to the alignment. At 1 byte per pixel, width 1000
// and alignment 256, 1000 bytes become 4 * 256 = 1024. An alignment of 0 counts as 1, which avoids
// a division by zero.
uint32_t FrmBuf::CalculateStride(XVidC_ColorFormat format, uint32_t alignment, uint32_t width)
{
    const BytesPerPixel_t bpp = GetBytesPerPixel(format);
    const uint32_t bytes = width * bpp.numerator / bpp.denominator;
    const uint32_t align = alignment == 0 ? 1 : alignment;
    return (bytes + align - 1) / align * align;
}

// The first read comes without a sleep, so a bit already set costs no delay. Otherwise the calling
// thread is blocked for up to POLL_COUNT sleeps.
bool FrmBuf::PollControl(uint32_t bit)
{
    if ((Read(REG_CONTROL) & bit) != 0)
    {
        return true;
    }
    for (uint32_t poll = 0; poll < POLL_COUNT; ++poll)
    {
        (void)XP::CThread::Sleep(POLL_INTERVAL_MS);
        if ((Read(REG_CONTROL) & bit) != 0)
        {
            return true;
        }
    }
    return false;
}

uint32_t FrmBuf::Read(uint32_t offset)
{
    return m_Adapter->ReadPhysicalAddr(m_Base + offset);
}

void FrmBuf::Write(uint32_t offset, uint32_t value)
{
    m_Adapter->WritePhysicalAddr(m_Base + offset, value);
}
