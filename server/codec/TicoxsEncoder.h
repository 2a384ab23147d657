#pragma once
// Control of the FPGA's JPEG XS encoder core (transmitters): configuration and start through the
// core control library, reset and rate counters through the FPGA register window.
//
// Configure starts the core without stopping it first: its owner resets it before configuring
// (IpmxEncoder::CommitConfig). Reset holds the core in reset for 300 ms on the XP clock and blocks
// its caller that long. Construction and destruction touch no register.
//
// Threads: no lock of its own; one owner drives it from one thread at a time (the main schedule).
// Each register access is locked by the window.

#include <cstdint>

#include "drivers/IMemAdapter.h"
#include "jpegxscore/IpxCore.h"
#include "xp/CSlice.h"

namespace log4cpp
{
class Category;
}

class TicoxsEncoder
{
public:
    // The core's registers in the core control library's calls.
    static constexpr uint32_t CORE_OFFSET = IPX_ENCODER_CORE;
    // Reset registers of the core's wrapper, pulsed 0 then 1 and released together.
    static constexpr unsigned REG_RESET_A = 0x91030;
    static constexpr unsigned REG_RESET_B = 0x91034;
    static constexpr unsigned REG_RESET_C = 0x91038;
    // Rate counters, in units of 144 and 64 bit/s.
    static constexpr unsigned REG_INPUT_RATE = 0x91050;
    static constexpr unsigned REG_OUTPUT_RATE = 0x91054;
    static constexpr uint32_t INPUT_RATE_UNIT = 144;
    static constexpr uint32_t OUTPUT_RATE_UNIT = 64;
    static constexpr uint32_t RESET_FIRST_MS = 100;
    static constexpr uint32_t RESET_SECOND_MS = 200;

    struct Config_t
    {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t colorMode = 0;   // ipx_enc_colormode_t
        uint32_t weightType = 0;  // 0 visual, 1 PSNR
        uint32_t csProfile = 0;   // ipx_enc_cs_profile_t
        uint32_t colorDepth = 0;  // bits per component
        uint32_t budget = 0;      // bytes per frame
        uint16_t profile = 0;
        uint16_t level = 0;  // level in the high byte, sublevel in the low one
        // The video-support box the core puts in front of every codestream. Only (word count
        // modulo 64) words are loaded, as the core takes its length.
        XP::CSlice<uint32_t> header;
    };

    // Bit/s; a counter too large for 32 bits reads as the largest value.
    struct Status_t
    {
        uint32_t inputRate = 0;
        uint32_t outputRate = 0;
    };

    // The window is the FPGA register window (FpgaMemAdapter::Instance() on the unit); it must
    // outlive the object.
    explicit TicoxsEncoder(IMemAdapter& window);
    ~TicoxsEncoder() = default;
    TicoxsEncoder(const TicoxsEncoder&) = delete;
    TicoxsEncoder& operator=(const TicoxsEncoder&) = delete;

    // Logs the configuration, sends it, loads the header and starts the core. False (one log
    // line naming the call) as soon as the core refuses a step; the later steps are not tried.
    [[nodiscard]] bool Configure(const Config_t& config);
    void Reset();
    void GetStatus(Status_t& status) const;

private:
    void PrintConfig(const Config_t& config) const;

    log4cpp::Category& m_Log;
    IMemAdapter& m_Window;
};
