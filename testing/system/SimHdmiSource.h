#pragma once
// A source on the simulated board's HDMI input, as a process test connects one through the
// board's control socket, or an in-process test on the board it runs on (the controllers'
// bench): the receiver chip's model then reports the timing, and the frame writer stores frames
// at its rate (without a source it stores none).
//
//   ASSERT_TRUE(SimHdmiSource(sim, SIM_HDMI_1080P60));
//   ASSERT_TRUE(SimHdmiSource(bench.Board(), SIM_HDMI_720P30));

#include "sim/SimControlClient.h"

class SimBoard;

struct SimHdmiTiming_t
{
    unsigned width;
    unsigned height;
    unsigned hTotal;
    unsigned vTotal;
    unsigned pixelClockKhz;
};

// CTA-861 timings.
inline constexpr SimHdmiTiming_t SIM_HDMI_720P30{1280, 720, 3300, 750, 74250};
inline constexpr SimHdmiTiming_t SIM_HDMI_720P60{1280, 720, 1650, 750, 74250};
inline constexpr SimHdmiTiming_t SIM_HDMI_1080P60{1920, 1080, 2200, 1125, 148500};
// The source gone: no picture comes.
inline constexpr SimHdmiTiming_t SIM_HDMI_NO_PICTURE{0, 0, 0, 0, 0};

// False (with a test failure carrying the board's reply) when the board refused it.
[[nodiscard]] bool SimHdmiSource(SimControlClient& sim, const SimHdmiTiming_t& timing);
[[nodiscard]] bool SimHdmiSource(SimBoard& board, const SimHdmiTiming_t& timing);
