#pragma once
// The FPGA's video frame-buffer read core with its companion block (type "framebufreader", core
// at FPGA offset 0x97000 unless "base" says otherwise). The core fetches each picture from the
// address pair the load strobe gave; the model records every strobe with the picture's 90 kHz
// time stamp (companion 0x98) and the output enable (companion 0x54) as they stood, so a test
// reads the shown picture back from memory by its addresses. The read delays (0x60, 0x64) and
// FIFO levels (0x6C) are plain words.
//
// Control ops:
//   {"op": "shown"}   -> {"shown": [{"luma": A, "chroma": A, "pts90k": T, "output": 0|1}, ...],
//                         "strobes": N}   the last 64 strobes, oldest first, and all so far
//   {"op": "snapshot", "file": "/host/path.png"} -> {"file", "width", "height"}   the picture
//       the core reads now, in its own size, saved as PNG on the host (SimPngFile.h); refused
//       while the core reads none it can show
//
// Thread rules: the strobe hook on driver threads, requests on the socket's; m_Mutex guards the
// list.

#include <cstdint>
#include <deque>
#include <vector>

#include "sim/models/SimFrameBuffer.h"

class SimFrameBufferReader : public SimFrameBuffer
{
public:
    static constexpr uint64_t DEFAULT_BASE = 0x97000;
    static constexpr size_t KEPT = 64;

    struct Shown_t
    {
        uint64_t luma = 0;
        uint64_t chroma = 0;
        uint32_t pts90k = 0;
        bool outputEnabled = false;
    };

    SimFrameBufferReader(const std::string& name, const nlohmann::json& config);
    ~SimFrameBufferReader() override;

    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // The strobed pictures, oldest first.
    std::vector<Shown_t> Shown() const;

    // What the core reads out now: the last strobed address pair in the geometry the core holds
    // (width 0x10, height 0x18, stride 0x20, memory format 0x28) and whether its output is on.
    struct Scanout_t
    {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t stride = 0;
        uint32_t format = 0;
        uint64_t luma = 0;
        uint64_t chroma = 0;
        bool outputEnabled = false;
    };
    // False before the first strobe, or while the core does not run.
    [[nodiscard]] bool Scanout(Scanout_t& scanout) const;
    // The scanout's picture (8-bit 4:2:2, 4:2:0 or their 10-bit forms, video-range BT.709) as RGB
    // over width x height pixels, each the nearest picture pixel; whatever the output enable
    // says. False, rgb untouched, when the format or geometry is not one the core reads or the
    // memory is not a region of the board.
    [[nodiscard]] bool DrawPicture(const Scanout_t& scanout, uint32_t width, uint32_t height,
                                   std::vector<uint8_t>& rgb) const;

private:
    [[nodiscard]] bool AttachSide() override;
    void OnAddressesLoaded(uint64_t luma, uint64_t chroma) override;

    std::deque<Shown_t> m_Shown;
    uint64_t m_Strobes = 0;  // every strobe since the model was made
};
