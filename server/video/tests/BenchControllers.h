#pragma once
// The input selection and the output side on a ControllerTestBench with the board's drivers:
// take the drivers (BenchDrivers) before the bench's StartClock, build after it, destroy the
// controllers before the bench.

#include <memory>

#include "server/BoardDrivers.h"
#include "testing/system/ControllerTestBench.h"
#include "video/InputController.h"
#include "video/OutputController.h"

inline std::unique_ptr<InputController> MakeBenchInputController(ControllerTestBench& bench,
                                                                 BoardDrivers& drivers)
{
    return std::make_unique<InputController>(
        bench.Server(), bench.Schedule(), drivers.IpFpga(), drivers.St20227Fpga(), drivers.Lt8668sx(),
        drivers.Mipi(), drivers.DigitalAudio(), drivers.DanteAudio(), drivers.VideoInputFpga());
}

inline std::unique_ptr<OutputController> MakeBenchOutputController(ControllerTestBench& bench,
                                                                   BoardDrivers& drivers)
{
    return std::make_unique<OutputController>(bench.Server(), bench.Schedule(), drivers.IpFpga(),
                                              drivers.Mipi(), drivers.Lt9611uxc(), drivers.Lt86121ex(),
                                              drivers.DanteAudio());
}
