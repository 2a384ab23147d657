#pragma once
// Memory formats of the FPGA's video frame-buffer cores, in the numbering of the Xilinx video
// common library (XVidC_ColorFormat): the code is written to the core unchanged. Only the codes
// this system produces are named; the type holds any other code the library knows, and a code
// the frame-buffer drivers do not know is strided at 4 bytes per pixel.

#include <cstdint>

enum XVidC_ColorFormat : uint32_t
{
    XVIDC_CSF_MEM_Y_UV8 = 18,       // 8-bit 4:2:2 semi-planar (NV16)
    XVIDC_CSF_MEM_Y_UV8_420 = 19,   // 8-bit 4:2:0 semi-planar (NV12)
    XVIDC_CSF_MEM_Y_UV10 = 22,      // 10-bit 4:2:2 semi-planar, three samples in 32 bits (XV20)
    XVIDC_CSF_MEM_Y_UV10_420 = 23,  // 10-bit 4:2:0 semi-planar, three samples in 32 bits (XV15)
    XVIDC_CSF_UNKNOWN = 68,
};
