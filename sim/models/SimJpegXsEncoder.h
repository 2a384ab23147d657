#pragma once
// The FPGA's JPEG XS encoder core (transmitters), at 0x93000 unless the entry's "base" says
// otherwise, with the command protocol of SimJpegXsCore.h. It takes a configuration at any time
// (latched by the load command), a header of at most 256 bytes, and starts only once configured.
// Its wrapper's reset registers 0x91030, 0x91034, 0x91038: while any of them is 1 the core is held
// in reset and comes out of it idle, unconfigured and without header. While it runs, the rate
// registers answer for the last configuration: 0x91050 the input rate (width x height x frame
// rate x bits per pixel of the colour mode and depth) / 144, 0x91054 the output rate (budget x 8
// x frame rate) / 64, or the rates a control request set. The frame rate is the entry's
// "frameRate" (60 unless given).
//
// Control ops:
//   {"op": "jpegxs.state"} -> {"configured", "running", "headerLoaded", "width", "height",
//       "colorMode", "colorDepth", "budget", "weightType", "csProfile", "profile", "level",
//       "headerLength", "headerSettings", "header" (the words), "resets"}
//   {"op": "jpegxs.rates", "input": bit/s, "output": bit/s}   fixed rates (SimJpegXsCore.h)
//   {"op": "jpegxs.frameRate", "value": N}

#include <vector>

#include "sim/models/SimJpegXsCore.h"

class SimJpegXsEncoder : public SimJpegXsCore
{
public:
    SimJpegXsEncoder(const std::string& name, const nlohmann::json& config);
    ~SimJpegXsEncoder() override;

    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // The rate registers' values now (0 while not running).
    uint32_t InputRateWord() const;
    uint32_t OutputRateWord() const;

protected:
    [[nodiscard]] bool TakeLoad(uint32_t command) override;
    [[nodiscard]] bool AttachWrapper() override;
    SimRegisterHooks& Hooks() override { return m_Hooks; }

private:
    struct Config_t
    {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t colorMode = 0;
        uint32_t colorDepth = 0;
        uint32_t budget = 0;
        uint32_t weightType = 0;
        uint32_t csProfile = 0;
        uint32_t profile = 0;
        uint32_t level = 0;
    };

    void OnReset();
    uint64_t BitsPerPixelTimes2() const;  // m_Mutex held

    Config_t m_Config;
    uint32_t m_HeaderLength = 0;
    uint32_t m_HeaderSettings[2] = {0, 0};
    std::vector<uint32_t> m_Header;
    uint64_t m_FrameRate = 60;
    uint32_t m_Resets = 0;
    SimRegisterHooks m_Hooks;  // last: detached before the state its hooks read
};
