// The register port of the video-processing layer (xilinx-vpss/XilIo.h) and its offset-based
// pair, over the FPGA window: every access takes the window's lock on its own.

#include "processing/XilRegisterPort.h"

#include "drivers/FpgaMemAdapter.h"
#include "xilinx-vpss/XilIo.h"

extern "C" uint32_t Xil_In32(uintptr_t address)
{
    return FpgaMemAdapter::Instance().ReadPhysicalAddr(static_cast<unsigned>(address));
}

extern "C" void Xil_Out32(uintptr_t address, uint32_t value)
{
    FpgaMemAdapter::Instance().WritePhysicalAddr(static_cast<unsigned>(address), value);
}

extern "C" uint32_t Xil_In32WithOffset(uint32_t offset)
{
    return FpgaMemAdapter::Instance().Read(offset);
}

extern "C" void Xil_Out32WithOffset(uint32_t offset, uint32_t value)
{
    FpgaMemAdapter::Instance().Write(offset, value);
}
