#pragma once
// The FPGA's thumbnail (preview) capture (type "previewcapture"): on a request it writes one
// frame of the thumbnail path into DDR, packed 4:2:2 (luma 0, first chroma, luma 1, second chroma,
// as ffmpeg's -pix_fmt yuyv422 writes it), rows from the top at the programmed stride.
//
// Registers (FPGA offsets): 0x9A120 and 0x9A124 the low and high words of the buffer's physical
// address; 0x9A128 bits 0-15 the stride in bytes, bits 16-27 the rows, bits 28-31 the size
// factor (1 full size, 2 every second pixel of every second line); 0x9A12C the request (a write of
// 1 after 0 asks for a frame); 0x9A130 bits 0-2 busy. A request sets the busy bits, writes the
// frame (stride / 2 pixels of each row, black beyond the source) and clears them, unless a test
// holds them busy. The buffer must lie in a declared memory region of the board.
//
// The source is a raw yuyv422 frame file of a given size, or 75% colour bars by default:
//   {"op": "set_source", "file": "/unit/path", "width": W, "height": H}
//   {"op": "set_source", "pattern": true}
//   {"op": "hold_busy", "hold": true|false}   true: requests leave the busy bits set
//   {"op": "status"}                          -> requests, frames, busy, hold
//
// Thread rules: hooks on driver threads, requests on the socket's thread; m_Mutex guards the
// state and keeps one frame written at a time.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/SimModel.h"
#include "sim/SimRegisterHooks.h"
#include "sim/models/SimYuyvPicture.h"

class SimPreviewCapture : public SimModel
{
public:
    static constexpr uint64_t REG_ADDRESS_LOW = 0x9A120;
    static constexpr uint64_t REG_ADDRESS_HIGH = 0x9A124;
    static constexpr uint64_t REG_GEOMETRY = 0x9A128;
    static constexpr uint64_t REG_REQUEST = 0x9A12C;
    static constexpr uint64_t REG_BUSY = 0x9A130;
    static constexpr uint32_t BUSY_BITS = 0x7;

    SimPreviewCapture(const std::string& name, const nlohmann::json& config);
    ~SimPreviewCapture() override;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // A raw yuyv422 frame of width x height on the host; false with the reason when it cannot
    // be read or is shorter than that.
    [[nodiscard]] bool SetSourceFile(const std::string& hostPath, uint32_t width, uint32_t height,
                                     std::string& error);
    void SetSourcePattern();
    // The source as a whole picture: the file, or the bars at 1920x1080. The board's HDMI or
    // USB-C input carries this picture; the output frame shows it when the input is selected.
    SimYuyvPicture Source() const;
    void HoldBusy(bool hold);
    uint64_t Requests() const;
    uint64_t Frames() const;

private:
    void OnRequest(uint32_t value);
    // Writes one frame as the geometry register asks; false (one log line) when the buffer is
    // not in a memory region. m_Mutex held.
    bool WriteFrameLocked();
    // The packed source pixel (luma, and the chroma of its pair) at x, y. m_Mutex held.
    void SourcePixelLocked(uint32_t x, uint32_t y, uint8_t& luma, uint8_t& chroma) const;

    SimBoard* m_Board = nullptr;  // from Attach
    mutable std::mutex m_Mutex;
    uint32_t m_LastRequest = 0;
    bool m_Hold = false;
    uint64_t m_Requests = 0;
    uint64_t m_Frames = 0;
    std::vector<uint8_t> m_File;  // empty: the colour bars
    uint32_t m_Width = 0;         // of the source
    uint32_t m_Height = 0;
    SimRegisterHooks m_Hooks;  // last: detached before the state its hooks read
};
