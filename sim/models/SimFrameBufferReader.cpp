/*
 * Keeps a history of the address pairs a driver strobed for display and turns the newest into an
 * RGB picture on request. Each strobe is stored with the companion words of that moment; Scanout
 * joins the last pair with the geometry the core holds now, and DrawPicture reads the board's
 * memory at those addresses. HandleControl chains the two for a PNG snapshot, or lists the
 * history. m_Mutex covers the list and the strobe count, while registers and picture memory are
 * read without it.
 */
#include "sim/models/SimFrameBufferReader.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "codecunit/TenBitPacking.h"
#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimPngFile.h"
#include "sim/models/SimYuyvPicture.h"

namespace
{
constexpr uint64_t REG_OUTPUT_ENABLE = 0x54;
constexpr uint64_t READER_REG_TIME_STAMP_90K = 0x98;
constexpr uint64_t READER_REG_WIDTH = 0x10;
constexpr uint64_t READER_REG_HEIGHT = 0x18;
constexpr uint64_t READER_REG_STRIDE = 0x20;
constexpr uint64_t READER_REG_FORMAT = 0x28;

// The cores' memory formats (XVidC_ColorFormat codes).
constexpr uint32_t READER_FORMAT_Y_UV8 = 18;
constexpr uint32_t READER_FORMAT_Y_UV8_420 = 19;
constexpr uint32_t READER_FORMAT_Y_UV10 = 22;
constexpr uint32_t READER_FORMAT_Y_UV10_420 = 23;

// No picture the core reads is larger; a size beyond it is a wrong register, not a picture.
constexpr uint32_t PICTURE_MAX_WIDTH = 8192;
constexpr uint32_t PICTURE_MAX_HEIGHT = 4320;

// The constant exists for the side effect of its initialiser, which registers the model under its
// type name.
const auto s_frameBufferReaderRegistration = RegisterSimModel<SimFrameBufferReader>("framebufreader");
}  // namespace

SimFrameBufferReader::SimFrameBufferReader(const std::string& name, const nlohmann::json& config)
    : SimFrameBuffer(name, config, DEFAULT_BASE)
{
}

SimFrameBufferReader::~SimFrameBufferReader()
{
    // Members of this class are destroyed before those of the base, m_Hooks among them, so a
    // strobe arriving after this body would write into a dead m_Shown.
    DetachHooks();
}

bool SimFrameBufferReader::AttachSide()
{
    return true;
}

void SimFrameBufferReader::OnAddressesLoaded(uint64_t luma, uint64_t chroma)
{
    Shown_t shown;
    shown.luma = luma;
    shown.chroma = chroma;
    // Read at the strobe, so a driver has to write the time stamp first; one written later is
    // recorded with the next picture.
    shown.pts90k = CompanionWord(READER_REG_TIME_STAMP_90K);
    shown.outputEnabled = (CompanionWord(REG_OUTPUT_ENABLE) & 1U) != 0;
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Shown.push_back(shown);
    ++m_Strobes;
    // At most KEPT entries stay: the 65th strobe drops the first. m_Strobes keeps counting, which
    // shows how many have been dropped.
    if (m_Shown.size() > KEPT)
    {
        m_Shown.pop_front();
    }
}

std::vector<SimFrameBufferReader::Shown_t> SimFrameBufferReader::Shown() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return {m_Shown.begin(), m_Shown.end()};
}

bool SimFrameBufferReader::Scanout(Scanout_t& scanout) const
{
    // IsRunning locks m_Mutex itself, so it is asked before the lock below is taken.
    if (!IsRunning())
    {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Shown.empty())
        {
            return false;
        }
        // Strobes are recorded whether or not the core runs, so a pair loaded before the start
        // counts here too.
        scanout.luma = m_Shown.back().luma;
        scanout.chroma = m_Shown.back().chroma;
    }
    scanout.width = CoreWord(READER_REG_WIDTH);
    scanout.height = CoreWord(READER_REG_HEIGHT);
    scanout.stride = CoreWord(READER_REG_STRIDE);
    scanout.format = CoreWord(READER_REG_FORMAT);
    scanout.outputEnabled = (CompanionWord(REG_OUTPUT_ENABLE) & 1U) != 0;
    return true;
}

bool SimFrameBufferReader::DrawPicture(const Scanout_t& scanout, uint32_t width, uint32_t height,
                                       std::vector<uint8_t>& rgb) const
{
    const bool tenBit = scanout.format == READER_FORMAT_Y_UV10 || scanout.format == READER_FORMAT_Y_UV10_420;
    const bool chroma420 = scanout.format == READER_FORMAT_Y_UV8_420 || scanout.format == READER_FORMAT_Y_UV10_420;
    if (!tenBit && !chroma420 && scanout.format != READER_FORMAT_Y_UV8)
    {
        return false;
    }
    // A packed 10-bit line is not width bytes long, so the stride check and the memory spans use
    // this length.
    const size_t lineBytes = tenBit ? CodecUnit::PackedTenBitLineBytes(scanout.width) : scanout.width;
    // Checked before the spans are computed: a height of 0 would wrap in height - 1, and a width
    // below 2 holds no Cb Cr pair and would wrap in the pair limit below.
    if (scanout.width < 2 || scanout.height == 0 || scanout.width > PICTURE_MAX_WIDTH || scanout.height > PICTURE_MAX_HEIGHT ||
        lineBytes > scanout.stride || width == 0 || height == 0 || Board() == nullptr)
    {
        return false;
    }
    // Rounded up so that the last line of an odd height has chroma: 1081 lines need 541 chroma
    // lines, and row 1080 reads chroma row 540.
    const uint32_t chromaLines = chroma420 ? (scanout.height + 1) / 2 : scanout.height;
    // The last line counts with its own bytes, not a full stride, so a buffer ending right after
    // it is accepted. 1920x1080 in 8 bits with stride 2048 asks for 2048 * 1079 + 1920 = 2211712
    // bytes.
    const uint8_t* luma =
        Board()->Memory(scanout.luma, size_t{scanout.stride} * (scanout.height - 1) + lineBytes);
    const uint8_t* chroma =
        Board()->Memory(scanout.chroma, size_t{scanout.stride} * (chromaLines - 1) + lineBytes);
    if (luma == nullptr || chroma == nullptr)
    {
        return false;
    }
    rgb.resize(size_t{width} * height * 3);
    // Each line as 8-bit samples: luma, then Cb Cr interleaved.
    std::vector<uint8_t> lumaLine(scanout.width);
    std::vector<uint8_t> chromaLine(scanout.width + 1);
    std::vector<uint16_t> samples(scanout.width + 1);
    const auto readLine = [&](const uint8_t* line, std::vector<uint8_t>& out, size_t count)
    {
        if (!tenBit)
        {
            std::memcpy(out.data(), line, count);
            return;
        }
        CodecUnit::UnpackTenBitLine(line, count, samples.data());
        for (size_t i = 0; i < count; ++i)
        {
            // Dropping the two low bits maps the 10-bit range onto 8 bits: 940 becomes 235.
            out[i] = static_cast<uint8_t>(samples[i] >> 2);
        }
    };
    // The target size may differ from the picture's: each target pixel takes the nearest
    // picture pixel. A picture line is converted once, for every target line it fills.
    std::vector<uint8_t> rgbLine(size_t{scanout.width} * 3);
    // No row can have this value, as the height is at most PICTURE_MAX_HEIGHT, so the first target
    // line always converts a picture line.
    uint32_t lastRow = UINT32_MAX;
    for (uint32_t y = 0; y < height; ++y)
    {
        // The 64-bit product cannot overflow, and y < height keeps the row inside the picture:
        // 1080 lines drawn on 720 give row 719 * 1080 / 720 = 1078 for the last one.
        const uint32_t row = static_cast<uint32_t>(uint64_t{y} * scanout.height / height);
        if (row != lastRow)
        {
            const uint32_t chromaRow = chroma420 ? row / 2 : row;
            readLine(luma + size_t{row} * scanout.stride, lumaLine, scanout.width);
            // The count is made even, since the chroma line consists of whole Cb Cr pairs.
            readLine(chroma + size_t{chromaRow} * scanout.stride, chromaLine, scanout.width & ~1U);
            for (uint32_t x = 0; x < scanout.width; ++x)
            {
                // Two neighbouring pixels share one pair. With an odd width the last pixel borrows
                // the last whole pair: at width 5, x = 4 gives min(4, 2) = 2.
                const uint32_t pair = std::min(x & ~1U, (scanout.width & ~1U) - 2);
                SimYuyvPicture::Bt709ToRgb(lumaLine[x], chromaLine[pair], chromaLine[pair + 1],
                                           &rgbLine[size_t{x} * 3]);
            }
            lastRow = row;
        }
        uint8_t* out = &rgb[size_t{y} * width * 3];
        for (uint32_t x = 0; x < width; ++x)
        {
            const uint32_t column = static_cast<uint32_t>(uint64_t{x} * scanout.width / width);
            std::memcpy(out + size_t{x} * 3, &rgbLine[size_t{column} * 3], 3);
        }
    }
    return true;
}

nlohmann::json SimFrameBufferReader::HandleControl(const nlohmann::json& request)
{
    if (request.value("op", std::string()) == "snapshot")
    {
        const std::string file = TextOr(request, "file");
        Scanout_t scanout;
        std::vector<uint8_t> rgb;
        // The order matters: Scanout fills the width and height that DrawPicture then receives, so
        // the picture is drawn one to one.
        if (!Scanout(scanout) || !DrawPicture(scanout, scanout.width, scanout.height, rgb))
        {
            return Error("the frame reader has no picture it can read");
        }
        std::string error;
        if (!SimPngFile::Write(file, scanout.width, scanout.height, rgb, error))
        {
            return Error(error);
        }
        nlohmann::json reply = Ok();
        reply["file"] = file;
        reply["width"] = scanout.width;
        reply["height"] = scanout.height;
        return reply;
    }
    if (request.value("op", std::string()) == "shown")
    {
        nlohmann::json list = nlohmann::json::array();
        for (const Shown_t& shown : Shown())
        {
            list.push_back({{"luma", shown.luma},
                            {"chroma", shown.chroma},
                            {"pts90k", shown.pts90k},
                            {"output", shown.outputEnabled}});
        }
        nlohmann::json reply = Ok();
        reply["shown"] = list;
        // Locked only now because Shown() takes the same mutex; a strobe arriving in between is
        // counted but not listed.
        std::lock_guard<std::mutex> lock(m_Mutex);
        reply["strobes"] = m_Strobes;
        return reply;
    }
    return SimFrameBuffer::HandleControl(request);
}
