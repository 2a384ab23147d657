/*
 * Rebuilds the picture the board would send to its display and writes it to an image file. Draw()
 * takes the size from the transmitter model's timing, picks a source from the FPGA's blanking and
 * selection registers, and then lays the OSD over the result. The source models are found by name
 * at drawing time, so their order in the description does not matter. Nothing is cached: each
 * "frame" or "snapshot" op draws afresh from the current state, and an unusable timing ends the op
 * with a reason instead of a file.
 */
#include "sim/models/SimOutputFrame.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"
#include "sim/SimPngFile.h"
#include "sim/models/SimFrameBufferReader.h"
#include "sim/models/SimJpegXsDecoder.h"
#include "sim/models/SimPreviewCapture.h"
#include "sim/models/SimYuyvPicture.h"
#include "xp/CRootDir.h"

namespace
{
constexpr uint64_t REG_MIPI_CONTROL = 0x90198;
constexpr uint64_t REG_TPG_MODE = 0x9A00C;
constexpr uint64_t REG_MAIN_SELECTION = 0x9A014;
constexpr uint64_t REG_OSD_ENABLE = 0x9A150;
constexpr uint64_t REG_OSD_X = 0x9A160;
constexpr uint64_t REG_OSD_Y = 0x9A164;
constexpr uint64_t REG_OSD_WIDTH = 0x9A168;
constexpr uint64_t REG_OSD_HEIGHT = 0x9A16C;
constexpr uint64_t REG_OSD_STRIDE = 0x9A17C;

// The MIPI transmit path's black frame that blanks the picture.
constexpr uint32_t MIPI_CONTROL_BLANK = 1U << 1;
constexpr uint32_t SELECTION_INPUT = 0;
constexpr uint32_t SELECTION_TEST_PATTERN = 2;
constexpr uint32_t SELECTION_JPEG_XS = 3;
constexpr uint32_t SELECTION_AVC_HEVC = 4;
constexpr uint32_t TPG_MODE_TEST = 0;
constexpr uint32_t OSD_SHOWN = 1;

constexpr uint64_t OSD_DDR_BASE = 0x878C00000ULL;
// One byte per pixel: a 3840x2160 overlay needs 8294400 bytes and fits in these 9437184.
constexpr size_t OSD_DDR_SIZE = 0x900000;

// No HDMI timing is larger; a timing beyond it is a wrong register, not a picture.
constexpr uint32_t MAX_WIDTH = 8192;
constexpr uint32_t MAX_HEIGHT = 4320;

// Draw() copies this struct straight into the frame, so it must stay three bytes in the order red,
// green, blue.
struct Rgb_t
{
    uint8_t r, g, b;
};
// 75 % bars: white, yellow, cyan, green, magenta, red, blue.
constexpr Rgb_t OUTPUT_FRAME_BARS[] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                       {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};
constexpr Rgb_t NO_SIGNAL = {0, 0, 128};
constexpr Rgb_t MID_GREY = {128, 128, 128};
constexpr Rgb_t BLACK = {0, 0, 0};

const auto s_outputFrameRegistration = RegisterSimModel<SimOutputFrame>("outputframe");
}  // namespace

SimOutputFrame::SimOutputFrame(const std::string& name, const nlohmann::json& config)
    : SimModel(name),
      m_transmitter(TextOr(config, "transmitter", "lt9611uxc")),
      m_reader(TextOr(config, "reader", "framebufreader")),
      m_input(TextOr(config, "input", "previewcapture")),
      m_jpegXs(TextOr(config, "jpegxs", "jpegxsdecoder"))
{
}

SimOutputFrame::~SimOutputFrame() = default;

bool SimOutputFrame::Attach(SimBoard& board, const nlohmann::json&)
{
    m_board = &board;
    return true;
}

bool SimOutputFrame::Draw(Frame_t& frame, std::string& why) const
{
    SimModel* transmitter = m_board != nullptr ? m_board->Model(m_transmitter) : nullptr;
    if (transmitter == nullptr)
    {
        why = "no transmitter model \"" + m_transmitter + "\"";
        return false;
    }
    // Asked through the control op rather than a concrete type, so another model that answers
    // "timing" can serve as the transmitter. Members missing from the reply read as 0 and fail the
    // size check below.
    const nlohmann::json timing = transmitter->HandleControl({{"op", "timing"}});
    frame.width = timing.value("hact", 0U);
    frame.height = timing.value("vact", 0U);
    // Checked before the buffer is allocated. The largest accepted frame, 8192x4320, takes
    // 106168320 bytes.
    if (frame.width == 0 || frame.height == 0 || frame.width > MAX_WIDTH || frame.height > MAX_HEIGHT)
    {
        why = "the transmitter's active size is " + std::to_string(frame.width) + "x" +
              std::to_string(frame.height);
        return false;
    }

    SimRegisterSpace& fpga = m_board->Fpga();
    const bool blanked = (fpga.Peek(REG_MIPI_CONTROL) & MIPI_CONTROL_BLANK) != 0;
    const uint32_t selection = fpga.Peek(REG_MAIN_SELECTION);
    const bool pattern = selection == SELECTION_TEST_PATTERN;
    const bool bars = pattern && fpga.Peek(REG_TPG_MODE) == TPG_MODE_TEST;
    // This names the fallback fill. DrawPicture() replaces the name when it supplies the pixels
    // and leaves it alone when it returns false, so the name fits what was drawn.
    frame.background = blanked ? "black" : !pattern ? "grey" : bars ? "bars" : "flat";
    frame.rgb.resize(size_t{frame.width} * frame.height * 3);
    // Blanking is tested first, so a blanked output does not consult the source models. The fill
    // below also serves the test pattern, which DrawPicture() does not handle.
    if (blanked || !DrawPicture(frame, selection))
    {
        for (uint32_t x = 0; x < frame.width; ++x)
        {
            // Scales x to one of seven bars. At width 1920, x = 274 gives 1918 / 1920 = 0, x = 275
            // gives 1925 / 1920 = 1 and x = 1919 gives 6; as x stays below the width, the index
            // cannot reach 7.
            const Rgb_t colour = blanked    ? BLACK
                                 : !pattern ? MID_GREY
                                 : bars     ? OUTPUT_FRAME_BARS[size_t{x} * std::size(OUTPUT_FRAME_BARS) /
                                                            frame.width]
                                            : NO_SIGNAL;
            std::memcpy(&frame.rgb[size_t{x} * 3], &colour, 3);
        }
        // Every row is the first one.
        for (uint32_t y = 1; y < frame.height; ++y)
        {
            std::memcpy(&frame.rgb[size_t{y} * frame.width * 3], frame.rgb.data(), size_t{frame.width} * 3);
        }
    }
    // Just the low byte decides. The overlay comes after the background, so it shows on a blanked
    // or grey frame as well.
    frame.overlay = (fpga.Peek(REG_OSD_ENABLE) & 0xFF) == OSD_SHOWN;
    if (frame.overlay)
    {
        DrawOverlay(frame);
    }
    return true;
}

// True means the frame and its background name are final; false means that neither was touched and
// Draw() must paint the fill. The decoder path returns true even without a readable picture,
// because that output is black and not grey.
bool SimOutputFrame::DrawPicture(Frame_t& frame, uint32_t selection) const
{
    if (selection == SELECTION_AVC_HEVC)
    {
        // Black (the frame is zeroed) until the reader shows a picture it can read.
        std::fill(frame.rgb.begin(), frame.rgb.end(), 0);
        frame.background = "black";
        const auto* reader = m_board->ModelAs<SimFrameBufferReader>(m_reader);
        SimFrameBufferReader::Scanout_t scanout;
        // The order matters: Scanout() fills the description that the enable test and the drawing
        // then use.
        if (reader != nullptr && reader->Scanout(scanout) && scanout.outputEnabled &&
            reader->DrawPicture(scanout, frame.width, frame.height, frame.rgb))
        {
            frame.background = "decoded";
        }
        return true;
    }
    SimYuyvPicture picture;
    if (selection == SELECTION_INPUT)
    {
        const auto* input = m_board->ModelAs<SimPreviewCapture>(m_input);
        if (input == nullptr)
        {
            return false;
        }
        picture = input->Source();
        frame.background = "input";
    }
    else if (selection == SELECTION_JPEG_XS)
    {
        const auto* decoder = m_board->ModelAs<SimJpegXsDecoder>(m_jpegXs);
        // ShownPicture() fills the picture that is drawn below, so a decoder with nothing to show
        // leads to the grey fill.
        if (decoder == nullptr || !decoder->ShownPicture(picture))
        {
            return false;
        }
        frame.background = "jpegxs";
    }
    else
    {
        return false;
    }
    picture.DrawRgb(frame.width, frame.height, frame.rgb);
    return true;
}

void SimOutputFrame::DrawOverlay(Frame_t& frame) const
{
    SimRegisterSpace& fpga = m_board->Fpga();
    // The 32-bit registers are widened to 64 bits so that sums such as top + r cannot wrap round
    // and pass the clipping tests below with a position far outside the frame.
    const uint64_t left = fpga.Peek(REG_OSD_X);
    const uint64_t top = fpga.Peek(REG_OSD_Y);
    const uint64_t width = fpga.Peek(REG_OSD_WIDTH);
    const uint64_t height = fpga.Peek(REG_OSD_HEIGHT);
    const uint64_t stride = fpga.Peek(REG_OSD_STRIDE);
    const uint8_t* buffer = m_board->Memory(OSD_DDR_BASE, OSD_DDR_SIZE);
    if (buffer == nullptr)
    {
        return;
    }
    // Both loops stop at the frame's edge, which keeps the pixel index inside the buffer when the
    // overlay hangs over the right or bottom side.
    for (uint64_t r = 0; r < height && top + r < frame.height; ++r)
    {
        for (uint64_t c = 0; c < width && left + c < frame.width; ++c)
        {
            // The stride counts bytes: with stride 2048, row 2 and column 5 are at 2 * 2048 + 5 =
            // 4101. An offset past the buffer ends the whole overlay but keeps what is already
            // painted.
            const uint64_t at = r * stride + c;
            if (at >= OSD_DDR_SIZE)
            {
                return;
            }
            uint8_t* pixel = &frame.rgb[((top + r) * frame.width + left + c) * 3];
            // One grey byte fills the three channels and replaces the picture beneath without
            // blending, so a 0 paints black.
            std::fill_n(pixel, 3, buffer[at]);
        }
    }
}

nlohmann::json SimOutputFrame::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", std::string());
    if (op == "snapshot")
    {
        const std::string file = TextOr(request, "file");
        Frame_t frame;
        std::string why;
        // The || stops at the first failure, so no file is written for a frame that could not be
        // drawn, and why holds the reason of the step that failed.
        if (!Draw(frame, why) || !SimPngFile::Write(file, frame.width, frame.height, frame.rgb, why))
        {
            return Error(why);
        }
        nlohmann::json reply = Ok();
        reply["file"] = file;
        reply["width"] = frame.width;
        reply["height"] = frame.height;
        reply["background"] = frame.background;
        reply["overlay"] = frame.overlay;
        return reply;
    }
    if (op != "frame")
    {
        return SimModel::HandleControl(request);
    }
    const std::string path = TextOr(request, "path");
    std::string host;
    if (path.empty() || !XP::CRootDir::ResolveNoFollow(path, host))
    {
        return Error("\"path\" must be a file path under the board root");
    }
    Frame_t frame;
    std::string why;
    // Drawn before the file is opened, because O_TRUNC empties an existing file; a failed draw
    // leaves the old one intact.
    if (!Draw(frame, why))
    {
        return Error(why);
    }
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        return Error("cannot open " + path + ": " + std::strerror(errno));
    }
    // A binary PPM header, after which the RGB bytes follow unchanged. For 1920x1080 that is 17
    // bytes of header and 6220800 of pixels.
    const std::string head =
        "P6\n" + std::to_string(frame.width) + " " + std::to_string(frame.height) + "\n255\n";
    std::string bytes = head;
    bytes.append(reinterpret_cast<const char*>(frame.rgb.data()), frame.rgb.size());
    size_t written = 0;
    while (written < bytes.size())
    {
        // A write may take fewer bytes than asked, so the loop goes on from where it stopped. An
        // interrupted call is repeated; another error or a zero count leaves the loop, and the
        // length comparison after it reports the failure.
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    ::close(fd);
    if (written != bytes.size())
    {
        return Error("cannot write " + path);
    }
    nlohmann::json reply = Ok();
    // The reply gives the resolved host path so that a caller outside the board can open the file,
    // while the error texts use the path as requested.
    reply["file"] = host;
    reply["width"] = frame.width;
    reply["height"] = frame.height;
    reply["background"] = frame.background;
    reply["overlay"] = frame.overlay;
    return reply;
}
