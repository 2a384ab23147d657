#pragma once
// The FPGA's on-screen display overlay: an 8-bit-per-pixel buffer in DDR that the FPGA lays over
// the HDMI output picture, and the overlay registers of the video-processing block that say
// where, how large and whether it is shown.
//
// The buffer is 0x900000 bytes at physical 0x878C00000, one byte per pixel, rows top to bottom
// at the buffer stride (the bitmap's stride rounded up to 16, at most 4096); bytes of a row past
// the bitmap's width are zero. The overlay is never larger than 4096 x 2160, so no copy ever
// leaves the buffer.
//
// Construction hides the overlay (0 to 0x9A150) and maps the buffer; a buffer that cannot be
// mapped is logged once and every later copy does nothing (IsMapped() false) while the registers
// are still written. Destruction unmaps the buffer and writes no register: the overlay stays as
// last programmed.
//
// Calling order: Configure with the display disabled, then UpdateBmpBuffer, then
// EnableDisplay(true). Threads: none of its own and no lock; the owner serialises calls, and
// each register write goes through the FPGA window's own lock.

#include <cstdint>
#include <memory>
#include <string>

#include "hw/HardwareSeam.h"
#include "xp/CSlice.h"
#include "xp/CUncopyable.h"

namespace log4cpp
{
class Category;
}
class IMemAdapter;
class Lt8668sxControlHal;

class OsdController : private XP::CUncopyable
{
public:
    static const char* const MEM_DEV;
    static constexpr uint64_t OSD_DDR_BASE = 0x878C00000ULL;
    static constexpr size_t OSD_DDR_SIZE = 0x900000;
    static constexpr uint32_t MAX_WIDTH = 4096;
    static constexpr uint32_t MAX_HEIGHT = 2160;
    static constexpr uint32_t MAX_STRIDE = 4096;

    // The overlay geometry the generator hands over.
    struct Config_t
    {
        uint8_t level = 255;  // register 0x9A170
        uint32_t width = 0;   // bitmap width in pixels
        uint32_t height = 0;  // bitmap rows
        uint32_t stride = 0;  // bytes per bitmap row as stored: width rounded up to 4
        uint32_t x_pos = 0;   // left edge on the output picture
        uint32_t y_pos = 0;   // top edge on the output picture
    };

    // The chip outlives the controller; the FPGA window is FpgaMemAdapter::Instance().
    explicit OsdController(Lt8668sxControlHal& receiverChip);
    ~OsdController();

    // Programs size, stride, level and position; a width above 4096, a height above 2160 or a
    // buffer stride above 4096 is cut to that limit with one warning each.
    void Configure(const Config_t& config);
    // Writes the flag's low 8 bits to 0x9A150.
    void EnableDisplay(bool enable);
    // Copies the bitmap rows (bottom row first, each `stride` bytes, as a BMP file keeps them)
    // into the buffer top-down, each zero-padded to the buffer stride, with the size and stride
    // of the last Configure. Rows the slice does not hold in full are not copied (one error).
    void UpdateBmpBuffer(const XP::CSlice<unsigned char>& rows);
    // Hands a dotted IPv4 text to the HDMI receiver chip's OSD; nothing in the system calls it.
    void SetOverlayIpAddr(const std::string& address) const;

    bool IsMapped() const { return m_Buffer != nullptr; }
    // The buffer stride of a bitmap stride: rounded up to 16, at most 4096.
    static uint32_t BufferStride(uint32_t stride);

private:
    IMemAdapter& m_Fpga;
    log4cpp::Category& m_Log;
    Lt8668sxControlHal& m_Chip;
    std::unique_ptr<HW::IRegisterWindow> m_Window;
    uint8_t* m_Buffer = nullptr;  // the window's bytes; nullptr when not mapped
    // The last configuration as written: overlay width and height, and the source stride.
    uint32_t m_Width = 0;
    uint32_t m_Height = 0;
    uint32_t m_Stride = 0;
};
