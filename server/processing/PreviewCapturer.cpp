/*
 * Frames go from the FPGA's DDR buffer to the caller in three stages: a register handshake, a
 * private copy and an unpacking into planes. PreparePicture leaves m_Picture, a view of the mapped
 * bytes, for RequestPicture to copy; if it is empty, mapping or fitting failed earlier. The
 * caller's picture is assigned only once conversion has succeeded. The log flags belong to the
 * process and outlive a capturer.
 */
#include "processing/PreviewCapturer.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <atomic>
#include <memory>

#include "drivers/FpgaMemAdapter.h"
#include "xp/CThread.h"

namespace
{

constexpr unsigned REG_BUFFER_ADDRESS_LOW = 0x9A120;
constexpr unsigned REG_BUFFER_ADDRESS_HIGH = 0x9A124;
constexpr unsigned REG_GEOMETRY = 0x9A128;
constexpr unsigned REG_REQUEST = 0x9A12C;
constexpr unsigned REG_BUSY = 0x9A130;
constexpr unsigned BUSY_BITS = 0x7;
constexpr unsigned ROWS_SHIFT = 16;
constexpr unsigned FACTOR_SHIFT = 28;
constexpr unsigned FACTOR_FULL = 1;
constexpr unsigned FACTOR_HALF = 2;

// Set while time-outs (conversion errors) run, so each run is logged once.
std::atomic<bool> s_ReadyTimeoutLogged{false};
std::atomic<bool> s_ConversionErrorLogged{false};

}  // namespace

const char* const PreviewCapturer::MEM_DEV = "/dev/mem";

PreviewCapturer::PreviewCapturer()
    : m_Log(log4cpp::Category::getInstance("qvl.previewcapturer")),
      m_Mem(HW::CHardwareSeam::MapWindow(MEM_DEV, PREVIEW_PICTURE_DDR_BASE, PREVIEW_PICTURE_DDR_SIZE)),
      m_Fpga(FpgaMemAdapter::Instance())
{
    if (m_Mem != nullptr && m_Mem->Data() != nullptr && m_Mem->Size() >= PREVIEW_PICTURE_DDR_SIZE)
    {
        m_Data = m_Mem->Data();
    }
    else
    {
        m_Log.error("PreviewCapturer(): cannot map %s at 0x%llx, size 0x%zx", MEM_DEV,
                    static_cast<unsigned long long>(PREVIEW_PICTURE_DDR_BASE), PREVIEW_PICTURE_DDR_SIZE);
    }
    m_Fpga.Write(REG_BUFFER_ADDRESS_LOW, static_cast<unsigned>(PREVIEW_PICTURE_DDR_BASE & 0xFFFFFFFFU));
    m_Fpga.Write(REG_BUFFER_ADDRESS_HIGH, static_cast<unsigned>(PREVIEW_PICTURE_DDR_BASE >> 32));
}

PreviewCapturer::~PreviewCapturer()
{
    // The picture views the mapped bytes, so it goes before the window that owns them; the reverse
    // order would leave it pointing at unmapped memory.
    m_Picture = Cmf::Picture();
    m_Data = nullptr;
    m_Mem.reset();
}

unsigned PreviewCapturer::GetStride(unsigned width)
{
    // Both steps round up, so a part group still gets its full 8 bytes. Width 1362 gives 341
    // groups, 2728 bytes and then a stride of 2736; width 1920 gives 3840, already a multiple of
    // 16.
    const unsigned groups = (width + PPC_MODE - 1) / PPC_MODE;
    const unsigned bytes = groups * PPC_MODE_BYTES;
    return (bytes + DATA_WIDTH_ALIGN_BYTES - 1) / DATA_WIDTH_ALIGN_BYTES * DATA_WIDTH_ALIGN_BYTES;
}

void PreviewCapturer::PreparePicture(const Cmf::PictureInfo_t& info, bool halfSize)
{
    const unsigned width = static_cast<unsigned>(info.width);
    const unsigned height = static_cast<unsigned>(info.height);
    const unsigned stride = GetStride(width);
    const unsigned factor = halfSize ? FACTOR_HALF : FACTOR_FULL;
    // Stride sits in bits 0-15, rows in bits 16-27 and the factor from bit 28. Nothing is masked,
    // so a stride must stay below 65536 and a height below 4096. 1920 x 1080 at full size gives
    // 0x14380F00.
    m_Fpga.Write(REG_GEOMETRY, stride | height << ROWS_SHIFT | factor << FACTOR_SHIFT);
    m_Log.debug("width %u height %u stride %u pixelFormat %u", width, height, stride,
                static_cast<unsigned>(info.pixelFormat.format));

    // Emptied before the checks, so that both early returns leave no view of the former geometry
    // for RequestPicture to use.
    m_Picture = Cmf::Picture();
    // Computed in 64 bits so that a huge frame fails the size check instead of wrapping past it:
    // 3840 x 2160 needs 16588800 of the 33554432 bytes, 7680 x 4320 needs 66355200 and is refused.
    const uint64_t length = uint64_t{stride} * info.height;
    if (m_Data == nullptr)
    {
        return;
    }
    if (length > PREVIEW_PICTURE_DDR_SIZE)
    {
        m_Log.error("PreparePicture(): a frame of %u x %u (stride %u) does not fit the 0x%zx-byte buffer",
                    width, height, stride, PREVIEW_PICTURE_DDR_SIZE);
        return;
    }
    m_Picture = Cmf::Picture(std::make_shared<Cmf::PictureInfo_t>(info), Cmf::Pcr(),
                             {Cmf::Picture::Channel_t::View(m_Data, static_cast<size_t>(length)), {}, {}},
                             {stride, 0, 0});
}

bool PreviewCapturer::RequestPicture(Cmf::Picture& out)
{
    m_Fpga.Write(REG_REQUEST, 1);
    m_Fpga.Write(REG_REQUEST, 0);
    if (!WaitDataReady() || m_Picture.IsEmpty())
    {
        return false;
    }
    // A copy of its own: the FPGA may write the buffer again while the picture is used.
    const Cmf::Picture copy(m_Picture, true, true);
    return GetTranslatePicture(copy, out);
}

// Reads first and sleeps only after a busy answer, so a finished frame costs no delay and a stuck
// one about 199 x 10 ms, near 2 s. exchange tests and sets the flag in one step: one warning when
// a run of time-outs starts, one info line when it ends. A cancelled sleep leaves the flag as it
// was.
bool PreviewCapturer::WaitDataReady()
{
    for (unsigned poll = 0; poll < READY_POLLS; ++poll)
    {
        if ((m_Fpga.Read(REG_BUSY) & BUSY_BITS) == 0)
        {
            if (s_ReadyTimeoutLogged.exchange(false))
            {
                m_Log.info("data ready");
            }
            return true;
        }
        if (!XP::CThread::Sleep(READY_POLL_MS))
        {
            return false;  // the capture thread is being cancelled
        }
    }
    if (!s_ReadyTimeoutLogged.exchange(true))
    {
        m_Log.warn("wait data ready timeout");
    }
    return false;
}

bool PreviewCapturer::GetTranslatePicture(const Cmf::Picture& in, Cmf::Picture& out)
{
    if (in.IsEmpty())
    {
        return false;
    }
    const auto info =
        std::make_shared<Cmf::PictureInfo_t>(static_cast<const Cmf::PictureInfo_t&>(*in.GetInfo()));
    const Cmf::PictureInfo_t::PixelFormat_e format = info->pixelFormat.format;
    if (format == Cmf::PictureInfo_t::PIXEL_FORMAT_RGB24)
    {
        out = in;
        s_ConversionErrorLogged = false;
        return true;
    }
    if (format != Cmf::PictureInfo_t::PIXEL_FORMAT_I422 && format != Cmf::PictureInfo_t::PIXEL_FORMAT_I444)
    {
        if (!s_ConversionErrorLogged.exchange(true))
        {
            m_Log.error("%s Unsupport pixel format(%u)", "GetTranslatePicture",
                        static_cast<unsigned>(format));
        }
        return false;
    }

    const Cmf::Picture::Channel_t& packed = in.GetChannel(0);
    const uint64_t length = packed.GetLength();
    const uint64_t lineSize = in.GetLineSize(0);
    const uint64_t height = info->height;
    const uint64_t samples = info->width;
    // The row arithmetic below relies on lineSize x height bytes being there, so any other length
    // is refused. An empty channel with line size 0 would pass the first test and is caught by the
    // second.
    if (length != lineSize * height || lineSize == 0)
    {
        if (!s_ConversionErrorLogged.exchange(true))
        {
            m_Log.error("%s Input picture size(%lu) is not dismatch lineSize(%lu) height(%lu)",
                        "GetTranslatePicture", static_cast<unsigned long>(length),
                        static_cast<unsigned long>(lineSize), static_cast<unsigned long>(height));
        }
        return false;
    }

    Cmf::Picture planar(info, Cmf::Pcr());
    if (planar.GetChannelCount() != Cmf::Picture::MAX_CHANNELS)
    {
        return false;  // a size the framework does not allocate (logged there)
    }
    // Each plane is filled from its start with a running index that carries on across rows;
    // a byte for a plane already full is dropped (4:4:4 chroma gets half-width rows back to back).
    Cmf::Picture::Channel_t* planes[3] = {&planar.GetChannel(0), &planar.GetChannel(1),
                                          &planar.GetChannel(2)};
    size_t next[3] = {0, 0, 0};
    auto put = [&](size_t plane, uint8_t value)
    {
        if (next[plane] < planes[plane]->GetLength())
        {
            (*planes[plane])[next[plane]++] = value;
        }
    };
    const unsigned char* data = packed.GetData();
    // Whole pixels of a line only: with an odd line size the last pixel's chroma byte would be
    // the next line's first (past the buffer on the last line).
    const uint64_t pixelsPerLine = std::min(samples, lineSize / 2);
    for (uint64_t row = 0; row < height; ++row)
    {
        const unsigned char* line = data + row * lineSize;
        for (uint64_t m = 0; m < pixelsPerLine; ++m)
        {
            // Bytes a b c d at the start of a row go to planes 0, 1, 0 and 2. Padding is not read:
            // width 1362 with line size 2736 stops after 1362 pixels, 12 bytes short of the row's
            // end.
            put(0, line[2 * m]);
            put(m % 2 == 0 ? 1 : 2, line[2 * m + 1]);
        }
    }
    out = planar;
    s_ConversionErrorLogged = false;
    return true;
}
