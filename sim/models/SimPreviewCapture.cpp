/*
 * Answers a driver's request for a preview frame by writing a YUYV picture into board memory,
 * where the address and geometry registers say. A write to the request register reaches OnRequest,
 * which sets the busy bits, has WriteFrameLocked fill the buffer pixel by pixel from
 * SourcePixelLocked, and clears them again. The source is a loaded file or, while m_File is empty,
 * generated colour bars; Source hands the same picture to other users. Control requests change the
 * source or hold the busy state, and m_Mutex keeps them apart from a frame being written.
 */
#include "sim/models/SimPreviewCapture.h"

#include <nlohmann/json.hpp>

#include <log4cpp/Category.hh>

#include <array>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"
#include "xp/CRootDir.h"

namespace
{

const auto s_previewCaptureRegistration = RegisterSimModel<SimPreviewCapture>("previewcapture");

log4cpp::Category& PreviewCaptureLog()
{
    static log4cpp::Category& log = log4cpp::Category::getInstance("qvl.sim.SimPreviewCapture");
    return log;
}

// The picture of the bars when no file is loaded.
constexpr uint32_t PATTERN_WIDTH = 1920;
constexpr uint32_t PATTERN_HEIGHT = 1080;

// 75% colour bars in video-range BT.709: white, yellow, cyan, green, magenta, red, blue, black.
struct Bar_t
{
    uint8_t y, cb, cr;
};
constexpr std::array<Bar_t, 8> PREVIEW_BARS{{
    {180, 128, 128},
    {168, 44, 136},
    {145, 147, 44},
    {133, 63, 52},
    {63, 193, 204},
    {51, 109, 212},
    {28, 212, 120},
    {16, 128, 128},
}};

constexpr uint8_t BLACK_LUMA = 16;
constexpr uint8_t BLACK_CHROMA = 128;

}  // namespace

SimPreviewCapture::SimPreviewCapture(const std::string& name, const nlohmann::json&) : SimModel(name)
{
    SetSourcePattern();
}

SimPreviewCapture::~SimPreviewCapture() = default;

bool SimPreviewCapture::Attach(SimBoard& board, const nlohmann::json&)
{
    // Set before the hook is installed, since OnRequest uses m_Board without a check.
    m_Board = &board;
    m_Hooks.Bind(board.Fpga());
    return m_Hooks.Word(REG_REQUEST, nullptr, [this](uint64_t, uint32_t value) { OnRequest(value); });
}

void SimPreviewCapture::OnRequest(uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Only a change from 0 to 1 starts a frame; writing 1 again without a 0 between does nothing.
    const bool rising = m_LastRequest == 0 && value == 1;
    m_LastRequest = value;
    if (!rising)
        return;
    ++m_Requests;
    SimRegisterSpace& fpga = m_Board->Fpga();
    fpga.PokeBits(REG_BUSY, BUSY_BITS, BUSY_BITS);
    // While held, the busy bits stay set and no frame is written until HoldBusy(false). Further
    // requests in that time are counted, but the release writes a single frame.
    if (m_Hold)
        return;
    // A frame that finds no memory still ends the busy state, but only m_Requests has counted it,
    // so the two counters then differ.
    if (WriteFrameLocked())
        ++m_Frames;
    fpga.PokeBits(REG_BUSY, BUSY_BITS, 0);
}

void SimPreviewCapture::SourcePixelLocked(uint32_t x, uint32_t y, uint8_t& luma, uint8_t& chroma) const
{
    // Positions outside the source are black, which fills a target larger than the picture. The
    // check also catches a width of 0 before the division below.
    if (x >= m_Width || y >= m_Height)
    {
        luma = BLACK_LUMA;
        chroma = BLACK_CHROMA;
        return;
    }
    if (m_File.empty())
    {
        // Eight equal bars: at width 1920 each is 240 pixels wide, so x = 239 is still bar 0 and x
        // = 240 is bar 1.
        const Bar_t& bar = PREVIEW_BARS[x * PREVIEW_BARS.size() / m_Width];
        luma = bar.y;
        // Two neighbouring pixels share one colour: the even one carries Cb, the odd one Cr.
        chroma = x % 2 == 0 ? bar.cb : bar.cr;
        return;
    }
    const size_t at = (static_cast<size_t>(y) * m_Width + x) * 2;
    luma = m_File[at];
    chroma = m_File[at + 1];
}

bool SimPreviewCapture::WriteFrameLocked()
{
    SimRegisterSpace& fpga = m_Board->Fpga();
    const uint64_t address =
        static_cast<uint64_t>(fpga.Peek(REG_ADDRESS_HIGH)) << 32 | fpga.Peek(REG_ADDRESS_LOW);
    // The stride in bytes is in bits 0-15, the rows in bits 16-27 and the scale in bits 28-31.
    // 0x221C0780 means 1920 bytes (960 pixels) by 540 rows at half size, which covers a 1920 x
    // 1080 source.
    const uint32_t geometry = fpga.Peek(REG_GEOMETRY);
    const uint32_t stride = geometry & 0xFFFF;
    const uint32_t rows = (geometry >> 16) & 0xFFF;
    const uint32_t factor = (geometry >> 28) == 2 ? 2 : 1;
    const size_t length = static_cast<size_t>(stride) * rows;
    // A stride or row count of 0 takes the same failure path as an address outside the board's
    // memory.
    uint8_t* const buffer = length != 0 ? m_Board->Memory(address, length) : nullptr;
    if (buffer == nullptr)
    {
        PreviewCaptureLog().error("WriteFrameLocked(): no memory region holds 0x%zx bytes at 0x%llx", length,
                                  static_cast<unsigned long long>(address));
        return false;
    }
    for (uint32_t row = 0; row < rows; ++row)
    {
        uint8_t* line = buffer + static_cast<size_t>(row) * stride;
        // The stride is also the picture's width at two bytes per pixel; no padding is left at the
        // end of a row.
        for (uint32_t x = 0; x < stride / 2; ++x)
        {
            // At half size every second pair of the source, so a pair's chroma stays its own.
            const uint32_t first = (x / 2) * factor * 2;
            uint8_t luma = 0;
            uint8_t chroma = 0;
            uint8_t unused = 0;
            // Luma and chroma come from different columns. With factor 2, target pixels 2 and 3
            // have first = 4: their luma is from columns 4 and 6, their Cb and Cr from columns 4
            // and 5. Taking chroma from 4 and 6 would give Cb twice.
            SourcePixelLocked(first + (x % 2) * factor, row * factor, luma, unused);
            SourcePixelLocked(first + (x % 2), row * factor, unused, chroma);
            line[2 * x] = luma;
            line[2 * x + 1] = chroma;
        }
    }
    return true;
}

bool SimPreviewCapture::SetSourceFile(const std::string& hostPath, uint32_t width, uint32_t height,
                                      std::string& error)
{
    SimYuyvPicture picture;
    // Loaded without the lock, so a slow read does not hold up a driver's request, and a failure
    // leaves the current source as it was.
    if (!SimYuyvPicture::Load(hostPath, width, height, picture, error))
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Bytes and size change under one lock because SourcePixelLocked computes its offsets into
    // m_File from m_Width and m_Height.
    m_File = std::move(picture.bytes);
    m_Width = width;
    m_Height = height;
    return true;
}

SimYuyvPicture SimPreviewCapture::Source() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    SimYuyvPicture picture;
    picture.width = m_Width;
    picture.height = m_Height;
    if (!m_File.empty())
    {
        // Copied under the lock, so the caller's picture does not change when the source is
        // replaced later.
        picture.bytes = m_File;
        return picture;
    }
    picture.bytes.resize(size_t{m_Width} * m_Height * 2);
    for (uint32_t y = 0; y < m_Height; ++y)
    {
        for (uint32_t x = 0; x < m_Width; ++x)
        {
            uint8_t* sample = &picture.bytes[(size_t{y} * m_Width + x) * 2];
            SourcePixelLocked(x, y, sample[0], sample[1]);
        }
    }
    return picture;
}

void SimPreviewCapture::SetSourcePattern()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // An empty m_File is what selects the bars; the size must be reset too, or they would keep the
    // last file's dimensions.
    m_File.clear();
    m_Width = PATTERN_WIDTH;
    m_Height = PATTERN_HEIGHT;
}

void SimPreviewCapture::HoldBusy(bool hold)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Hold = hold;
    // Letting go finishes the frame in progress, as the FPGA would.
    if (!hold && m_Board != nullptr && (m_Board->Fpga().Peek(REG_BUSY) & BUSY_BITS) != 0)
    {
        if (WriteFrameLocked())
            ++m_Frames;
        m_Board->Fpga().PokeBits(REG_BUSY, BUSY_BITS, 0);
    }
}

uint64_t SimPreviewCapture::Requests() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Requests;
}

uint64_t SimPreviewCapture::Frames() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Frames;
}

nlohmann::json SimPreviewCapture::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", std::string());
    if (op == "set_source")
    {
        // A true "pattern" wins over a "file" in the same request.
        if (request.value("pattern", false))
        {
            SetSourcePattern();
            return Ok();
        }
        const std::string file = TextOr(request, "file");
        uint64_t width = 0;
        uint64_t height = 0;
        // The upper limits also keep the 64-bit numbers within range of the 32-bit casts below.
        if (file.empty() || file[0] != '/' || !GetNumber(request, "width", width) ||
            !GetNumber(request, "height", height) || width > 8192 || height > 4096)
        {
            return Error("set_source needs pattern: true, or file (an absolute unit path), width and height");
        }
        // Resolved inside the board root: a path that climbs out of it is refused.
        std::string host;
        if (!XP::CRootDir::Resolve(file, host))
            return Error(file + " is not a path under the board root");
        std::string error;
        if (!SetSourceFile(host, static_cast<uint32_t>(width), static_cast<uint32_t>(height), error))
            return Error(error);
        return Ok();
    }
    if (op == "hold_busy")
    {
        HoldBusy(request.value("hold", true));
        return Ok();
    }
    if (op == "status")
    {
        nlohmann::json reply = Ok();
        // Locked in this branch only: the other ops call methods that take the same mutex, which
        // is not recursive. Holding it here makes the counters and the busy state belong to one
        // moment.
        std::lock_guard<std::mutex> lock(m_Mutex);
        reply["requests"] = m_Requests;
        reply["frames"] = m_Frames;
        reply["hold"] = m_Hold;
        reply["busy"] = m_Board != nullptr && (m_Board->Fpga().Peek(REG_BUSY) & BUSY_BITS) != 0;
        return reply;
    }
    return SimModel::HandleControl(request);
}
