#pragma once
// The board's drivers for programs that run controllers on ControllerTestBench: one set per
// program, as the bench's board is, built by the first call. Call it after a bench exists (its
// board serves the drivers) and before the bench's StartClock (the chips come out of reset,
// sleeping on the clock, in the drivers' constructors). Header only: a program that includes
// it links qvl_server, which holds BoardDrivers.

#include "server/BoardDrivers.h"

inline BoardDrivers& BenchDrivers()
{
    static BoardDrivers drivers;
    return drivers;
}
