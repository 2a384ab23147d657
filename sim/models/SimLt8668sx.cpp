/*
 * Presents a simulated video input through registers. Setters keep the InfoFrames in members and
 * write the timing straight into bank 0xE0; the driver's own accesses then decide what is visible.
 * The AVI frame is laid over the timing registers at read time, while the HDR and audio frames are
 * copied into bank 0xF0 when a capture is requested. SetTiming also notifies watchers, which have
 * a mutex of their own, so that they can read the chip from the callback.
 */
#include "sim/models/SimLt8668sx.h"

#include <nlohmann/json.hpp>

#include "sim/SimModelRegistry.h"

namespace
{
constexpr uint16_t kAviView = 0xE0B4;
constexpr uint16_t kCaptureType = 0xF00E;
constexpr uint16_t kCaptureArea = 0xF0C2;
constexpr uint16_t kHdrState = 0xE093;
constexpr uint8_t kHdrStateChanged = 2;
constexpr uint8_t kHdrStateOn = 3;
constexpr uint8_t kHdrStateOff = 1;
constexpr uint8_t kHdrType = 0x87;
constexpr uint8_t kAudioType = 0x84;
constexpr size_t kHdrSize = 30;
constexpr size_t kAudioSize = 14;

const auto s_lt8668sxRegistration = RegisterSimModel<SimLt8668sx>("lt8668sx");
}  // namespace

SimLt8668sx::SimLt8668sx(const std::string& name, const nlohmann::json& config)
    : SimLontiumChip(name, {0xE0, 512 * 1024, 0xE100, {0x19, 0x01}}),
      m_avi(kAviSize, 0),
      m_hdr(kHdrSize, 0),
      m_audio(kAudioSize, 0)
{
    std::vector<uint8_t> version;
    if (GetBytes(config, "version", 2, version))
        SetRegisters(0xE082, version);
    if (GetBytes(config, "osdVersion", 2, version))
        SetRegisters(0xE0A6, version);
    if (const auto plugged = config.find("hotplug"); plugged != config.end() && plugged->is_object())
        SetHotPlug(plugged->value("hdmi", false), plugged->value("usbc", false));
}

SimLt8668sx::~SimLt8668sx() = default;

uint8_t SimLt8668sx::ReadRegister(uint16_t address)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    // This read uses up the change: it returns 2 and puts the steady state into the register for
    // the reads that follow.
    if (address == kHdrState && m_hdrChanged)
    {
        m_hdrChanged = false;
        Poke(kHdrState, m_hdrSteadyState);
        return kHdrStateChanged;
    }
    // The view only hides the registers beneath it, which keep the timing. The two ranges join
    // without a gap: 0x8F gives byte 10, 0xA8 byte 11 and 0xAF byte 18.
    if ((address >> 8) == 0xE0 && Peek(kAviView) == 1)
    {
        const uint8_t reg = address & 0xFF;
        if (reg >= 0x85 && reg <= 0x8F)
            return m_avi[reg - 0x85];
        if (reg >= 0xA8 && reg <= 0xAF)
            return m_avi[11 + reg - 0xA8];
    }
    return SimLontiumChip::ReadRegister(address);
}

void SimLt8668sx::WriteRegister(uint16_t address, uint8_t value)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    // The base stores the value first; the capture follows as a side effect.
    SimLontiumChip::WriteRegister(address, value);
    // Only a write the chip took (bank 0xF0 opened) starts a capture.
    if (address == kCaptureType && BanksOpen())
    {
        // A capture is a snapshot: a frame set later shows up only after the type is written
        // again. Other types leave the capture area unchanged.
        if (value == kHdrType)
            SetRegisters(kCaptureArea, m_hdr);
        else if (value == kAudioType)
            SetRegisters(kCaptureArea, m_audio);
    }
}

void SimLt8668sx::SetAviInfoFrame(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    m_avi.assign(kAviSize, 0);
    // Bytes beyond the frame size are cut off, and an empty list leaves all zeros.
    std::copy_n(bytes.begin(), std::min(bytes.size(), kAviSize), m_avi.begin());
}

void SimLt8668sx::SetHdrInfoFrame(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    m_hdr.assign(kHdrSize, 0);
    std::copy_n(bytes.begin(), std::min(bytes.size(), kHdrSize), m_hdr.begin());
    // Byte 4 is the EOTF; 2 is SMPTE ST 2084 (PQ).
    m_hdrSteadyState = m_hdr[0] == kHdrType && m_hdr[4] == 2 ? kHdrStateOn : kHdrStateOff;
    // Set even when the same frame is sent again or the data is empty, so each call is seen once
    // as a change.
    m_hdrChanged = true;
}

void SimLt8668sx::SetAudioInfoFrame(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    m_audio.assign(kAudioSize, 0);
    std::copy_n(bytes.begin(), std::min(bytes.size(), kAudioSize), m_audio.begin());
}

void SimLt8668sx::SetTiming(const Timing& t)
{
    // High byte first, as the register pairs hold it: 1920 (0x0780) becomes 0x07, 0x80. Larger
    // values lose their bits above 16.
    auto word = [](unsigned v) {
        return std::vector<uint8_t>{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    };
    // Three bytes, high first: 148500 kHz (0x024414) is stored as 0x02, 0x44, 0x14.
    SetRegisters(0xE085, {static_cast<uint8_t>(t.pixelClockKhz >> 16),
                          static_cast<uint8_t>(t.pixelClockKhz >> 8), static_cast<uint8_t>(t.pixelClockKhz)});
    SetRegisters(0xE088, word(t.hTotal));
    SetRegisters(0xE08A, word(t.vTotal));
    SetRegisters(0xE08C, word(t.width));
    SetRegisters(0xE08E, word(t.height));
    // Taken after the registers are written, so a watcher calling Input() gets the new timing. The
    // mutex is not recursive, so a callback that watches or unwatches would lock it twice.
    std::lock_guard<std::mutex> watching(m_WatchMutex);
    for (const auto& watcher : m_Watchers)
        watcher.second();
}

SimLt8668sx::Timing SimLt8668sx::Input() const
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    // Peek goes past the AVI view in ReadRegister, so the result is the timing even while the
    // driver has that view switched on.
    const auto word = [this](uint16_t high) { return unsigned{Peek(high)} << 8 | Peek(high + 1); };
    Timing t;
    t.pixelClockKhz = unsigned{Peek(0xE085)} << 16 | word(0xE086);
    t.hTotal = word(0xE088);
    t.vTotal = word(0xE08A);
    t.width = word(0xE08C);
    t.height = word(0xE08E);
    return t;
}

uint32_t SimLt8668sx::FrameRate(const Timing& t)
{
    const uint64_t totals = uint64_t{t.hTotal} * t.vTotal;
    if (t.width == 0 || t.height == 0 || totals == 0)
        return 0;
    // Adding half the divisor rounds to the nearest rate: 148352 kHz over 2200 x 1125 is 59.94 and
    // gives 60. The product is 64-bit because the largest 24-bit clock times 1000 does not fit in
    // 32 bits. A clock of 0 gives 0 here.
    return static_cast<uint32_t>((uint64_t{t.pixelClockKhz} * 1000 + totals / 2) / totals);
}

size_t SimLt8668sx::WatchInput(std::function<void()> changed)
{
    std::lock_guard<std::mutex> watching(m_WatchMutex);
    m_Watchers.emplace(m_NextWatcher, std::move(changed));
    return m_NextWatcher++;
}

// Waits for a notification in progress, so once this returns the callback is not running and what
// it refers to may go. An unknown key does nothing.
void SimLt8668sx::UnwatchInput(size_t key)
{
    std::lock_guard<std::mutex> watching(m_WatchMutex);
    m_Watchers.erase(key);
}

void SimLt8668sx::SetHotPlug(bool hdmi, bool usbc)
{
    Poke(0xE0A5, hdmi ? 1 : 0);
    Poke(0xE095, usbc ? 1 : 0);
}

nlohmann::json SimLt8668sx::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", std::string());
    std::vector<uint8_t> bytes;
    if (op == "avi" || op == "hdr" || op == "audio")
    {
        // The size is an upper limit; the setters pad shorter data.
        const size_t size = op == "avi" ? kAviSize : op == "hdr" ? kHdrSize : kAudioSize;
        if (!GetBytes(request, "data", size, bytes))
            return Error("\"data\" must hold at most " + std::to_string(size) + " bytes");
        if (op == "avi")
            SetAviInfoFrame(bytes);
        else if (op == "hdr")
            SetHdrInfoFrame(bytes);
        else
            SetAudioInfoFrame(bytes);
        return Ok();
    }
    if (op == "input")
    {
        uint64_t values[5] = {0, 0, 0, 0, 0};
        const char* keys[5] = {"width", "height", "hTotal", "vTotal", "pixelClock"};
        for (int i = 0; i < 5; ++i)
        {
            // Every value is checked before SetTiming, so a bad request changes nothing. The last
            // one, the pixel clock, may use 24 bits and the others 16, the widths of their
            // registers.
            if (!GetNumber(request, keys[i], values[i]) || values[i] > (i == 4 ? 0xFFFFFFu : 0xFFFFu))
                return Error(std::string("\"") + keys[i] + "\" must be a number in range");
        }
        // Filled by position, so the order of keys must match the fields of Timing.
        SetTiming({static_cast<unsigned>(values[0]), static_cast<unsigned>(values[1]),
                   static_cast<unsigned>(values[2]), static_cast<unsigned>(values[3]),
                   static_cast<unsigned>(values[4])});
        return Ok();
    }
    if (op == "hotplug")
    {
        // A connector missing from the request is unplugged, even if it was plugged before.
        SetHotPlug(request.value("hdmi", false), request.value("usbc", false));
        return Ok();
    }
    return SimLontiumChip::HandleControl(request);
}
