#pragma once
// The FPGA's JPEG XS decoder core (receivers), at 0x95000 unless the entry's "base" says otherwise,
// with the command protocol of SimJpegXsCore.h. It takes a configuration only while stopped (the
// library stops it first), and starts only once configured.
//
// The stream: on a board with the IP packet engine model (entry "engine", default
// "ippacketengine") the core takes what arrives on receive channel 0 (IP group 1's video, path
// 1): RTP packets carrying JPEG XS by RFC 9134, read as SimJpegXsStreamReader.h says. Each whole
// picture sets the stream's size, colour mode, bit depth, profile and frame-rate word, and counts
// as decoded while the core runs; the core holds lock while a whole picture came in the last
// second of the XP clock. Without that model the stream is the one the entry describes
// ("colorMode" 1, "bitDepth" 10, "profile" 0x4A50 unless given; the configured size and the rate
// the line time gives), always flowing.
//
// While it runs and has locked to the stream, the status words answer for it: in the core window
// 0x014 width and 0x01C height, 0x02C colour-mode code and 0x048 bit depth; in the wrapper
// 0x91838 the profile, 0x91834 the frame-rate word, 0x918A4 the input rate / 64 (received: the
// last picture's bits x its frame rate; described: width x height x frame rate x 4 bits, the
// 4 bpp sublevel; or the rate a control request set), 0x918A8 the output pixel rate / 4 (width x
// height x frame rate), 0x91898 lock (1). The error state 0x91890 and error count 0x91894 come
// from control requests. While stopped or in reset everything but the error count reads 0; while
// running unlocked, only the error state and count show. The wrapper's reset 0x91880/0x91884:
// while either is 1 the core is held in reset; released, it runs on with its configuration and
// its error state cleared (the count stays). The pictures go down the FPGA's video path to the
// output; no frame-buffer core sees them (that is the codec unit's path). As nothing here decodes
// pixels, the picture the core puts out is one a control request gives it, standing for the
// sender's picture; the output frame shows it while the core shows the stream.
//
// Control ops:
//   {"op": "jpegxs.state"} -> {"configured", "running", "width", "height", "lineTime200",
//       "lineTime250", "settings" (the three), "resets", "pictures" (decoded while running),
//       "stream": {"width", "height", "colorMode", "bitDepth", "profile", "frameRateWord",
//       "locked"}}
//   {"op": "jpegxs.stream", "colorMode": C, "bitDepth": D, "profile": P}   until the next
//       received picture
//   {"op": "jpegxs.error", "state": S, "count": N}
//   {"op": "jpegxs.lock", "locked": true|false}
//   {"op": "jpegxs.rates", "input": bit/s, "output": pixels/s}   fixed rates (SimJpegXsCore.h)
//   {"op": "jpegxs.picture", "file": "/unit/path", "width": W, "height": H}   the decoded picture:
//       a raw yuyv422 frame under the board root; {"op": "jpegxs.picture", "clear": true}: none

#include "sim/models/SimJpegXsCore.h"
#include "sim/models/SimJpegXsStreamReader.h"
#include "sim/models/SimYuyvPicture.h"

class SimIpPacketEngine;

class SimJpegXsDecoder : public SimJpegXsCore
{
public:
    SimJpegXsDecoder(const std::string& name, const nlohmann::json& config);
    ~SimJpegXsDecoder() override;

    static constexpr unsigned RX_CHANNEL = 0;
    // How long after its last whole picture the core still holds lock.
    static constexpr int64_t LOCK_HOLD_MS = 1000;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    void Detach() override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // A packet of receive channel 0, as the packet engine hands it over (on its receive thread).
    void ReceivePacket(const uint8_t* data, size_t size);

    // The decoded picture the core puts out now: false while it does not show the stream (not
    // running, in reset, unlocked, no whole picture in the last second) or has no picture.
    [[nodiscard]] bool ShownPicture(SimYuyvPicture& picture) const;

protected:
    [[nodiscard]] bool TakeLoad(uint32_t command) override;
    std::optional<uint32_t> ReadCoreWord(uint64_t offset) const override;
    [[nodiscard]] bool AttachWrapper() override;
    SimRegisterHooks& Hooks() override { return m_Hooks; }

private:
    struct Config_t
    {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t lineTime200 = 0;
        uint32_t lineTime250 = 0;
        uint32_t settings[3] = {0, 0, 0};
    };

    // True when the status words show the stream (m_Mutex held).
    bool Showing() const;
    // The stream's frames per second (m_Mutex held): received, measured or from its support
    // box; described, the rate the configured line time gives.
    uint64_t FrameRate() const;
    uint32_t Wrapper(uint64_t reg) const;
    void OnReset();

    Config_t m_Config;
    uint64_t m_ColorMode = 1;
    uint64_t m_BitDepth = 10;
    uint64_t m_Profile = 0x4A50;
    uint32_t m_ErrorState = 0;
    uint32_t m_ErrorCount = 0;
    bool m_Locked = true;  // a control request's unlock overrides the stream
    uint32_t m_Resets = 0;
    // The received stream (m_Mutex); only on a board with the packet engine.
    bool m_Receiving = false;
    SimJpegXsStreamReader m_Reader;
    SimJpegXsStreamReader::Picture_t m_Stream;
    int64_t m_LastPictureMs = 0;
    bool m_PictureSeen = false;
    uint64_t m_Pictures = 0;
    SimYuyvPicture m_Picture;  // the decoded picture a control request gave (m_Mutex)
    std::string m_EngineName;
    SimIpPacketEngine* m_Engine = nullptr;  // from Attach; its listener cleared in Detach
    SimRegisterHooks m_Hooks;               // last: detached before the state its hooks read
};
