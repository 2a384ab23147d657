#pragma once
// The FPGA's JPEG XS decoder core (receivers), at 0x95000 unless the entry's "base" says otherwise,
// with the command protocol of SimJpegXsCore.h. It takes a configuration only while stopped (the
// library stops it first), and starts only once configured.
//
// While it runs and has locked to the incoming stream, the status words answer for the last
// configuration and the stream: in the core window 0x014 width and 0x01C height (configured),
// 0x02C colour-mode code and 0x048 bit depth (the stream's); in the wrapper 0x91838 the stream's
// profile, 0x91834 the frame-rate word (progressive, the rate the line time gives, denominator
// code 1), 0x918A4 the input rate / 64 (width x height x frame rate x 4 bits, the 4 bpp sublevel,
// or the rate a control request set), 0x918A8 the output pixel rate / 4, 0x91898 lock (1). The
// error state 0x91890 and error count 0x91894 come from control requests. While stopped or in
// reset everything but the error count reads 0; while running unlocked, only the error state and
// count show. The wrapper's reset 0x91880/0x91884: while either is 1 the core is held in reset;
// released, it runs on with its configuration and its error state cleared (the count stays).
// The stream is described by the entry ("colorMode" 1, "bitDepth" 10, "profile" 0x4A50 unless
// given).
//
// Control ops:
//   {"op": "jpegxs.state"} -> {"configured", "running", "width", "height", "lineTime200",
//       "lineTime250", "settings" (the three), "resets"}
//   {"op": "jpegxs.stream", "colorMode": C, "bitDepth": D, "profile": P}
//   {"op": "jpegxs.error", "state": S, "count": N}
//   {"op": "jpegxs.lock", "locked": true|false}
//   {"op": "jpegxs.rates", "input": bit/s, "output": pixels/s}   fixed rates (SimJpegXsCore.h)

#include "sim/models/SimJpegXsCore.h"

class SimJpegXsDecoder : public SimJpegXsCore
{
public:
    SimJpegXsDecoder(const std::string& name, const nlohmann::json& config);
    ~SimJpegXsDecoder() override;

    nlohmann::json HandleControl(const nlohmann::json& request) override;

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
    uint64_t FrameRate() const;  // m_Mutex held
    uint32_t Wrapper(uint64_t reg) const;
    void OnReset();

    Config_t m_Config;
    uint64_t m_ColorMode = 1;
    uint64_t m_BitDepth = 10;
    uint64_t m_Profile = 0x4A50;
    uint32_t m_ErrorState = 0;
    uint32_t m_ErrorCount = 0;
    bool m_Locked = true;
    uint32_t m_Resets = 0;
    SimRegisterHooks m_Hooks;  // last: detached before the state its hooks read
};
