#pragma once
// Control of the FPGA's JPEG XS decoder core (receivers): stop, configuration and start through
// the core control library, reset and status through the FPGA register window.
//
// Configure always stops the core first and starts it after the new configuration. Reset holds
// the core in reset for 300 ms on the XP clock and blocks its caller that long; the core runs on
// afterwards with its configuration. Construction and destruction touch no register.
//
// Threads: no lock of its own; one owner drives it from one thread at a time (the main schedule).
// Each register access is locked by the window.

#include <cstdint>

#include "drivers/IMemAdapter.h"
#include "jpegxscore/IpxCore.h"

namespace log4cpp
{
class Category;
}

class TicoxsDecoder
{
public:
    static constexpr uint32_t CORE_OFFSET = IPX_DECODER_CORE;
    // Reset registers of the core's wrapper.
    static constexpr unsigned REG_RESET_A = 0x91880;
    static constexpr unsigned REG_RESET_B = 0x91884;
    static constexpr uint32_t RESET_FIRST_MS = 100;
    static constexpr uint32_t RESET_SECOND_MS = 200;
    // Status registers, in the order GetStatus reads them.
    static constexpr unsigned REG_WIDTH = 0x95014;
    static constexpr unsigned REG_HEIGHT = 0x9501C;
    static constexpr unsigned REG_COLOR_MODE = 0x9502C;
    static constexpr unsigned REG_BIT_DEPTH = 0x95048;
    static constexpr unsigned REG_PROFILE = 0x91838;
    static constexpr unsigned REG_FRAME_RATE = 0x91834;
    static constexpr unsigned REG_INPUT_RATE = 0x918A4;
    static constexpr unsigned REG_OUTPUT_PIXEL_RATE = 0x918A8;
    static constexpr unsigned REG_ERROR_STATE = 0x91890;
    static constexpr unsigned REG_ERROR_COUNT = 0x91894;
    static constexpr unsigned REG_LOCK = 0x91898;
    static constexpr uint32_t INPUT_RATE_UNIT = 64;
    static constexpr uint32_t OUTPUT_PIXEL_RATE_UNIT = 4;
    // Line times are counted in cycles of these clocks.
    static constexpr uint32_t CLOCK_200_HZ = 200000000;
    static constexpr uint32_t CLOCK_250_HZ = 250000000;

    struct Config_t
    {
        uint32_t width = 0;  // the library takes 16 bits
        uint32_t height = 0;
        uint32_t frameRate = 0;  // whole frames per second
        // The library's own settings; the decoder front end passes 0, 0 and 11.
        uint8_t firstSetting = 0;
        uint16_t secondSetting = 0;
        uint8_t thirdSetting = 0;
    };

    struct Status_t
    {
        uint32_t width = 0;
        uint32_t height = 0;
        uint16_t bitDepth = 0;         // bits per component of the stream
        uint16_t colorMode = 0;        // colour-mode code (TicoxsCommon::GetTranslateChromaFormat)
        uint16_t profileFlag = 0;      // 1 when the profile register reads 0 or the FIP profile
        uint32_t frameRateWord = 0;    // bits 31-30 interlace, 29-24 whole hertz, 15-0 divisor code
        uint32_t inputRate = 0;        // bit/s
        uint32_t outputPixelRate = 0;  // pixels/s
        uint32_t errorState = 0;       // non-zero while the core reports an error
        uint32_t errorCount = 0;       // output errors
        bool lock = false;
    };

    // Line times of one picture line in cycles of the 200 and 250 MHz clocks, each cut to 16
    // bits; both 0 when the height or the frame rate is.
    static void GetLineTimes(uint32_t height, uint32_t frameRate, uint16_t& cycles200, uint16_t& cycles250);

    // The window is the FPGA register window (FpgaMemAdapter::Instance() on the unit); it must
    // outlive the object.
    explicit TicoxsDecoder(IMemAdapter& window);
    ~TicoxsDecoder() = default;
    TicoxsDecoder(const TicoxsDecoder&) = delete;
    TicoxsDecoder& operator=(const TicoxsDecoder&) = delete;

    // Stop, configuration with the line times, start. False (one log line naming the call) as
    // soon as the core refuses a step; the later steps are not tried.
    [[nodiscard]] bool Configure(const Config_t& config);
    void Reset();
    // Reads the eleven status registers; returns the lock flag.
    bool GetStatus(Status_t& status) const;

private:
    log4cpp::Category& m_Log;
    IMemAdapter& m_Window;
};
