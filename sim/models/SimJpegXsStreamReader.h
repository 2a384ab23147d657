#pragma once
// What the FPGA's JPEG XS decoder core learns of a stream from its packets: RTP packets carrying
// JPEG XS by RFC 9134 (codestream packetisation mode, sequential), put together into pictures;
// from each whole picture the headers the core reads: the video support box ('jpvs' with its
// 'jpvi' frame rate and sampling) where the sender put one before the codestream, and the
// codestream's picture header (size, profile) and component table (bit depth, subsampling).
// The coded data is not looked at: nothing here decodes pixels.
//
// A picture counts only when it arrived whole: every packet of its time stamp in order (the
// payload header's packet counter), ending with the L bit, with a codestream that starts with
// SOC and a picture header. A lost or reordered packet drops the picture it belongs to.
//
// A plain value class: not thread-safe, the caller serialises.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

class SimJpegXsStreamReader
{
public:
    // The stream as one whole picture described it, in the decoder core's status codes.
    struct Picture_t
    {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t colorMode = 0;  // 0 RGB, 1 YUV 4:2:2, 2 YUV 4:2:0, 8 YUV 4:4:4
        uint32_t bitDepth = 0;
        uint32_t profile = 0;  // the picture header's Ppih
        // The core's frame-rate word: bits 31-30 interlace mode, bits 29-24 whole frames per
        // second, bits 15-0 divisor code (1: /1000, 2: /1001). From the video support box when
        // there is one, else measured from the time stamps of the last two pictures (divisor
        // code 1; 0 frames per second until a second picture came).
        uint32_t frameRateWord = 0;
        uint32_t framesPerSecond = 0;  // measured from the time stamps; 0 until known
        uint64_t bytes = 0;            // the picture's payload, boxes included
    };

    // One RTP packet as it arrived; a picture once this packet completed one.
    std::optional<Picture_t> Push(const uint8_t* data, size_t size);

    // Parses a whole picture's bytes (boxes, then the codestream); false when it is no JPEG XS
    // picture. frameRateWord and framesPerSecond are left as they were unless a box gives them.
    [[nodiscard]] static bool ParsePicture(const uint8_t* data, size_t size, Picture_t& picture);

private:
    std::vector<uint8_t> m_Picture;
    uint32_t m_Timestamp = 0;
    uint32_t m_NextPacket = 0;  // the payload header's packet counter the next packet must carry
    bool m_Assembling = false;  // a picture is being put together
    bool m_Broken = false;      // a packet of it was lost or out of order
    std::optional<uint32_t> m_LastTimestamp;  // of the last whole picture
    uint32_t m_FramesPerSecond = 0;
};
