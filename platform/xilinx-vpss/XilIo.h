#pragma once
// The register port of the video-processing layer. The layer never touches memory itself: every
// register access goes through these two functions, which the system supplies (over its FPGA
// window) and a test may supply over a fake. Addresses are physical (the configuration's base
// address plus the register's offset).
//
// Threads: whatever the supplier guarantees; the layer adds no lock of its own.

#include <cstdint>

extern "C"
{
    uint32_t Xil_In32(uintptr_t address);
    void Xil_Out32(uintptr_t address, uint32_t value);
}
