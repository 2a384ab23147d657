#pragma once
// The SoC's on-chip temperature channel, read from the raw ADC code that the Linux IIO driver
// of the analog system monitor exposes in a sysfs file. The file is opened once and read
// again on every request.
//
// Errors: a file that does not open is logged once at construction (error level); every
// reading is then 0.0, as is a reading of a file reported larger than MAX_FILE_SIZE. A text
// that holds no number reads as raw code 0 (-280.23 degrees Celsius).
//
// Threads: one caller at a time (the main schedule).

#include <cstdint>
#include <string>

#include "xp/CFile.h"
#include "xp/CUncopyable.h"

namespace log4cpp
{
class Category;
}

class AmsControl : private XP::CUncopyable
{
public:
    static constexpr int64_t MAX_FILE_SIZE = 4096;

    explicit AmsControl(const std::string& path);

    // The temperature in degrees Celsius.
    double GetTempValue();

    // The raw code of the temperature channel in degrees Celsius:
    // raw * 509.314 / 65536 - 280.23, as one fused multiply-add.
    static double RawToCelsius(double raw);

private:
    XP::CFile m_File;
    log4cpp::Category& m_Log;  // "quorvale.amscontrol"
};
