#pragma once
// The picture the unit sends out of its HDMI output, as a person looking at the display would
// see it, drawn from what the drivers left in the board:
//
// - size: the active width and height of the output timing the transmitter chip was last given
//   (its "timing" op);
// - picture: by the video-processing block's main selector (0x9A014): the local input (0, the
//   MIPI receive path of the HDMI or USB-C input) is the picture the board's input carries, the
//   source of the preview capture model (its yuyv422 file, or its bars), read as video-range
//   BT.709 and taken nearest-pixel to the output size; the test pattern (2) is colour bars while
//   the pattern mode (0x9A00C) is 0 (test) and a flat dark blue while it is 2 (no signal); the
//   JPEG XS receive path (3) is the decoder core's picture (SimJpegXsDecoder.h) taken the same
//   way, mid grey while the core shows no stream or has no picture; the H.264/H.265 receive path
//   (4) is the picture the frame-buffer read core scans out (SimFrameBufferReader::DrawPicture),
//   black while the core has none or its output is off; any other source shows mid grey, the
//   model carrying no video content for it;
// - blanked: black while the MIPI block's blanking bit (bit 1 of 0x90198, the black frame a
//   transmitter sets when its input is lost) is set. Bit 2, the black frame a receiver sets
//   together with the no-signal pattern, leaves the pattern showing;
// - overlay: while the OSD enable (0x9A150, low 8 bits) is 1, the 8-bit overlay buffer in DDR
//   (0x878C00000, a memory region of the board) at (0x9A160, 0x9A164), 0x9A168 x 0x9A16C pixels
//   at stride 0x9A17C, each index drawn as that grey level and clipped to the frame and the buffer.
//
// Description entry: {"type": "outputframe", "transmitter": "lt9611uxc", "reader": "framebufreader",
// "input": "previewcapture", "jpegxs": "jpegxsdecoder"} (the model names of the transmitter chip,
// the frame-buffer reader, the input's picture and the JPEG XS decoder core; these when left out).
// Control ops:
//   {"op": "frame", "path": P} writes the frame as a binary PPM (P6) to the unit path P under the
//       board root (made afresh, never through a link) -> {"file": host path, "width", "height",
//       "background": "bars" | "flat" | "grey" | "black" | "input" | "jpegxs" | "decoded",
//       "overlay": true while one is drawn}
//   {"op": "snapshot", "file": "/host/path.png"} saves the frame as PNG on the host, at the
//       absolute path given (SimPngFile.h: a planted link is replaced, never followed)
//       -> {"file", "width", "height", "background", "overlay"}
//
// Stateless apart from its settings: every frame is drawn from the registers and memory of the
// moment, on the caller's thread, without a lock (as a display samples the link).

#include <cstdint>
#include <string>
#include <vector>

#include "sim/SimModel.h"

class SimOutputFrame : public SimModel
{
public:
    struct Frame_t
    {
        uint32_t width = 0;
        uint32_t height = 0;
        std::vector<uint8_t> rgb;  // width x height pixels, top row first, 3 bytes each
        std::string background;    // "bars", "flat", "grey", "black", "input", "jpegxs" or "decoded"
        bool overlay = false;
    };

    SimOutputFrame(const std::string& name, const nlohmann::json& config);
    ~SimOutputFrame() override;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // False, with the reason, when the transmitter has no timing or no model of that name exists.
    [[nodiscard]] bool Draw(Frame_t& frame, std::string& why) const;

private:
    void DrawOverlay(Frame_t& frame) const;
    // The selected source's picture over the whole frame, with its background name; false
    // (frame untouched) for a source that has no picture here.
    bool DrawPicture(Frame_t& frame, uint32_t selection) const;

    SimBoard* m_board = nullptr;
    std::string m_transmitter;
    std::string m_reader;
    std::string m_input;
    std::string m_jpegXs;
};
