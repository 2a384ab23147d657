#pragma once
// The LT8668SX receiver chip: the Lontium base (banks, id 0x19 0x01 in bank 0xE1, 512 KiB
// flash with EDID and OSD regions) plus what its firmware shows in bank 0xE0: the input's
// timing, format and audio registers, the hot-plug states, the firmware (0x82, 0x83) and
// OSD table (0xA6, 0xA7) versions, and two views the driver switches:
//
// - register 0xB4 = 1 replaces 0x85-0x8F and 0xA8-0xAF with the received AVI InfoFrame
//   (bytes 0-10 and 11-18), 0 shows the timing again;
// - writing the InfoFrame type 0x87 (HDR) or 0x84 (audio) to 0x0E of bank 0xF0 captures that
//   InfoFrame into 0xC2 onward of the same bank.
//
// Register 0x93 of bank 0xE0 is the HDR state: a new HDR InfoFrame makes it read 2 (changed)
// once, then 3 (a PQ InfoFrame) or 1 (any other) until the next one.
//
// Description entry: {"type": "lt8668sx", "bus": "/dev/i2c-1", "address": "0x43",
//   "version": [major, minor], "osdVersion": [major, minor],
//   "hotplug": {"hdmi": true|false, "usbc": true|false}} (all optional; nothing plugged without
//   "hotplug", a connector it leaves out is unplugged).
// Control ops besides i2c.read / i2c.write:
//   {"op": "avi", "data": [19 bytes]}    the AVI InfoFrame the source sends ([] = none)
//   {"op": "hdr", "data": [30 bytes]}    the HDR InfoFrame
//   {"op": "audio", "data": [14 bytes]}  the audio InfoFrame
//   {"op": "input", "width": W, "height": H, "hTotal": .., "vTotal": .., "pixelClock": kHz}
//   {"op": "hotplug", "hdmi": true|false, "usbc": true|false}
//
// Other models follow the input through Input() and WatchInput: the frame writer stores frames
// only while a picture comes, at its rate.

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "sim/models/SimLontiumChip.h"

class SimLt8668sx : public SimLontiumChip
{
public:
    static constexpr size_t kAviSize = 19;

    struct Timing
    {
        unsigned width = 0;
        unsigned height = 0;
        unsigned hTotal = 0;
        unsigned vTotal = 0;
        unsigned pixelClockKhz = 0;
    };

    SimLt8668sx(const std::string& name, const nlohmann::json& config);
    ~SimLt8668sx() override;

    uint8_t ReadRegister(uint16_t address) override;
    void WriteRegister(uint16_t address, uint8_t value) override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // What the source sends; shorter data is padded with zeros.
    void SetAviInfoFrame(const std::vector<uint8_t>& bytes);
    void SetHdrInfoFrame(const std::vector<uint8_t>& bytes);
    void SetAudioInfoFrame(const std::vector<uint8_t>& bytes);
    // Tells every watcher afterwards, with no lock of the chip held.
    void SetTiming(const Timing& timing);
    void SetHotPlug(bool hdmi, bool usbc);
    // The input's timing as the timing registers show it.
    Timing Input() const;
    // Whole frames per second of the input (the pixel clock over the totals, rounded); 0 while
    // no picture comes (no size, no totals or no clock).
    static uint32_t FrameRate(const Timing& timing);
    // Calls `changed` after each SetTiming, on the caller's thread, until UnwatchInput with the
    // returned key. `changed` may read the chip but must not watch or unwatch.
    size_t WatchInput(std::function<void()> changed);
    void UnwatchInput(size_t key);

private:
    std::vector<uint8_t> m_avi;
    std::vector<uint8_t> m_hdr;
    bool m_hdrChanged = false;     // Mutex() held
    uint8_t m_hdrSteadyState = 0;  // Mutex() held
    std::vector<uint8_t> m_audio;
    std::mutex m_WatchMutex;  // guards m_Watchers and m_NextWatcher; held while they are called
    std::map<size_t, std::function<void()>> m_Watchers;
    size_t m_NextWatcher = 1;
};
