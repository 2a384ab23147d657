#pragma once
// The system's side of the video-processing layer's register port: Xil_In32 and Xil_Out32
// (declared by xilinx-vpss/XilIo.h) take physical addresses, which the FPGA window turns into
// offsets from its base; the two below take those offsets directly. All four go through
// FpgaMemAdapter::Instance() and its lock, one access at a time. Any thread.

#include <cstdint>

extern "C"
{
    uint32_t Xil_In32WithOffset(uint32_t offset);
    void Xil_Out32WithOffset(uint32_t offset, uint32_t value);
}
