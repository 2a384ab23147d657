/*
 * Keeps the overlay's registers and its DDR buffer in step. Configure programs the geometry and
 * records the size and source stride; UpdateBmpBuffer copies by those recorded values, so a copy
 * before the first Configure moves nothing. Registers are written through the FPGA adapter, pixels
 * straight into the mapped window. BufferStride gives the row length to both, so the stride
 * register and the copy agree on where each row starts.
 */
#include "processing/OsdController.h"

#include <algorithm>
#include <cstring>

#include <log4cpp/Category.hh>

#include "drivers/FpgaMemAdapter.h"
#include "drivers/Lt8668sxControlHal.h"

namespace
{
constexpr unsigned REG_OSD_ENABLE = 0x9A150;
constexpr unsigned REG_OSD_X = 0x9A160;
constexpr unsigned REG_OSD_Y = 0x9A164;
constexpr unsigned REG_OSD_WIDTH = 0x9A168;
constexpr unsigned REG_OSD_HEIGHT = 0x9A16C;
constexpr unsigned REG_OSD_LEVEL = 0x9A170;
constexpr unsigned REG_OSD_STRIDE = 0x9A17C;

constexpr uint32_t BUFFER_ALIGN = 16;
// 4096 x 2160 is 8,847,360 bytes, and the buffer has 9,437,184. The limits cut in Configure
// therefore also bound every write of UpdateBmpBuffer.
static_assert(size_t{OsdController::MAX_STRIDE} * OsdController::MAX_HEIGHT <= OsdController::OSD_DDR_SIZE,
              "the largest overlay fits the buffer");
}  // namespace

const char* const OsdController::MEM_DEV = "/dev/mem";

OsdController::OsdController(Lt8668sxControlHal& receiverChip)
    : m_Fpga(FpgaMemAdapter::Instance()),
      m_Log(log4cpp::Category::getInstance("qvl.osdcontroller")),
      m_Chip(receiverChip)
{
    // Comes before the mapping, so the overlay is hidden even when the mapping fails.
    m_Fpga.Write(REG_OSD_ENABLE, 0);
    m_Window = HW::CHardwareSeam::MapWindow(MEM_DEV, OSD_DDR_BASE, OSD_DDR_SIZE);
    if (m_Window && m_Window->Data() != nullptr && m_Window->Size() >= OSD_DDR_SIZE)
    {
        m_Buffer = m_Window->Data();
    }
    else
    {
        m_Log.error("OsdController(): cannot map %s at 0x%llx, size 0x%zx", MEM_DEV,
                    static_cast<unsigned long long>(OSD_DDR_BASE), OSD_DDR_SIZE);
    }
}

OsdController::~OsdController() = default;

uint32_t OsdController::BufferStride(uint32_t stride)
{
    // 504 becomes 512; 4100 becomes 4112 and is then cut to 4096. The 64-bit sum keeps a stride
    // near the 32-bit limit from wrapping to a small one.
    const uint64_t rounded = (uint64_t{stride} + BUFFER_ALIGN - 1) / BUFFER_ALIGN * BUFFER_ALIGN;
    return static_cast<uint32_t>(std::min<uint64_t>(rounded, MAX_STRIDE));
}

void OsdController::Configure(const Config_t& config)
{
    uint32_t width = config.width;
    if (width > MAX_WIDTH)
    {
        m_Log.warn("Truncate OSD dst width %u to %u", width, MAX_WIDTH);
        width = MAX_WIDTH;
    }
    uint32_t height = config.height;
    if (height > MAX_HEIGHT)
    {
        m_Log.warn("Truncate OSD dst height %u to %u", height, MAX_HEIGHT);
        height = MAX_HEIGHT;
    }
    // Rounded again here because BufferStride returns the value already cut, and the warning shows
    // the uncut one.
    const uint64_t rounded = (uint64_t{config.stride} + BUFFER_ALIGN - 1) / BUFFER_ALIGN * BUFFER_ALIGN;
    if (rounded > MAX_STRIDE)
    {
        m_Log.warn("Truncate OSD dst stride %u to %u", static_cast<unsigned>(rounded), MAX_STRIDE);
    }
    m_Fpga.Write(REG_OSD_WIDTH, width);
    m_Fpga.Write(REG_OSD_HEIGHT, height);
    m_Fpga.Write(REG_OSD_STRIDE, BufferStride(config.stride));
    m_Fpga.Write(REG_OSD_LEVEL, config.level);
    m_Fpga.Write(REG_OSD_X, config.x_pos);
    m_Fpga.Write(REG_OSD_Y, config.y_pos);
    m_Width = width;
    m_Height = height;
    // Kept as given, neither rounded nor cut: it is the step through the caller's rows, not
    // through the buffer.
    m_Stride = config.stride;
}

void OsdController::EnableDisplay(bool enable)
{
    m_Fpga.Write(REG_OSD_ENABLE, enable ? 1U : 0U);
}

void OsdController::UpdateBmpBuffer(const XP::CSlice<unsigned char>& rows)
{
    const uint32_t dstStride = BufferStride(m_Stride);
    m_Log.debug("UpdateBmpBuffer(): osd_size: %ux%u, src_stride: %u, dst_stride: %u", m_Width, m_Height,
                m_Stride, dstStride);
    if (m_Buffer == nullptr)
    {
        return;
    }
    // A row never spills into the next one, whatever stride the caller configured.
    const size_t copy = std::min<size_t>({m_Width, dstStride, m_Stride});
    for (uint32_t i = 0; i < m_Height; ++i)
    {
        const size_t source = size_t{i} * m_Stride;
        // Checked row by row, so the rows copied before the short one stay in the buffer.
        if (source + copy > rows.GetLength())
        {
            m_Log.error("UpdateBmpBuffer(): %zu bytes hold %u of %u rows of stride %u", rows.GetLength(), i,
                        m_Height, m_Stride);
            return;
        }
        // Flips the picture: of 64 rows, source row 0 lands in buffer row 63.
        uint8_t* row = m_Buffer + size_t{m_Height - 1 - i} * dstStride;
        std::memcpy(row, rows.GetData() + source, copy);
        // With width 501 and buffer stride 512 this clears 11 bytes, which could still hold pixels
        // of an earlier, wider bitmap.
        std::memset(row + copy, 0, dstStride - copy);
    }
}

void OsdController::SetOverlayIpAddr(const std::string& address) const
{
    m_Chip.SetOsdOverlayIpAddr(address);
}
