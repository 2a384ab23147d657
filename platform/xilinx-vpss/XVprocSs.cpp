/*
 * Drives a two-stage scaler through register writes, working from a configuration and two streams
 * stored in the caller's instance. A caller looks up the configuration, initialises the instance
 * with it, records the input and output streams, pulses the reset and then applies the
 * configuration. Initialisation and stream recording touch only the instance; stop, reset and the
 * final step write registers and need IsReady to be set.
 */
#include "xilinx-vpss/XVprocSs.h"

#include "xilinx-vpss/XilIo.h"

namespace
{
// The one scaler subsystem of the FPGA image: scaler-only, 2 pixels per clock, 12-bit RGB/YUV
// (3 components), at most 4096 x 2880.
XVprocSs_Config s_Config = {
    0,
    0x80400000U,
    0x805FFFFFU,
    XVPROCSS_TOPOLOGY_SCALER_ONLY,
    2,
    12,
    3,
    4096,
    2880,
    {1, 0, XVPROCSS_HSCALER_OFFSET},
    {1, 1, XVPROCSS_RESET_OFFSET},
    {1, 0, XVPROCSS_VSCALER_OFFSET},
};

// Example: base 0x80400000, the vertical scaler's offset 0x20000 and the step register 0x24 give
// 0x80420024.
uintptr_t Address(const XVprocSs* instance, const XVprocSs_SubCore& core, uintptr_t reg)
{
    return instance->Config.BaseAddress + core.AddrOffset + reg;
}

// The limits are inclusive: a width of 4096 passes and 4100 does not. Refusing zero here also
// keeps Step from dividing by zero.
bool SizeFits(const XVprocSs_Config& config, const XVidC_VideoStream& stream)
{
    const XVidC_VideoTiming& t = stream.Timing;
    return t.HActive != 0 && t.VActive != 0 && t.HActive <= config.MaxWidth && t.VActive <= config.MaxHeight;
}

// Both sizes non-zero (checked by the caller).
uint32_t Step(uint32_t input, uint32_t output)
{
    // The shift is done in 64 bits so that inputs of 65536 and above would keep their high bits.
    // The division rounds down: 3840 to 1280 gives 0x30000 (3.0), and 640 to 1920 gives 21845,
    // just under one third.
    return static_cast<uint32_t>((static_cast<uint64_t>(input) << 16) / output);
}

// Leaves the control register alone, so the caller decides when the scaler starts.
void WriteScaler(const XVprocSs* instance, const XVprocSs_SubCore& core, uint32_t inW, uint32_t inH,
                 uint32_t outW, uint32_t outH, uint32_t color, uint32_t step)
{
    Xil_Out32(Address(instance, core, XVPROCSS_SCALER_INPUT_WIDTH), inW);
    Xil_Out32(Address(instance, core, XVPROCSS_SCALER_INPUT_HEIGHT), inH);
    Xil_Out32(Address(instance, core, XVPROCSS_SCALER_OUTPUT_WIDTH), outW);
    Xil_Out32(Address(instance, core, XVPROCSS_SCALER_OUTPUT_HEIGHT), outH);
    Xil_Out32(Address(instance, core, XVPROCSS_SCALER_COLOR_FORMAT), color);
    Xil_Out32(Address(instance, core, XVPROCSS_SCALER_STEP), step);
}
}  // namespace

extern "C" XVprocSs_Config* XVprocSs_LookupConfig(uint16_t deviceId)
{
    // The pointer leads to the shared record itself, so a change made through it shows up in later
    // lookups.
    return deviceId == s_Config.DeviceId ? &s_Config : nullptr;
}

extern "C" int XVprocSs_CfgInitialize(XVprocSs* instance, const XVprocSs_Config* config,
                                      uintptr_t effectiveAddress)
{
    if (instance == nullptr || config == nullptr || config->Topology != XVPROCSS_TOPOLOGY_SCALER_ONLY)
    {
        return 1;
    }
    // Reached only after all checks, so a refused call leaves the instance as it was. The streams
    // are not cleared here.
    instance->Config = *config;
    instance->Config.BaseAddress = effectiveAddress;
    instance->IsReady = 1;
    return 0;
}

extern "C" void XVprocSs_Stop(XVprocSs* instance)
{
    if (instance == nullptr || instance->IsReady == 0)
    {
        return;
    }
    Xil_Out32(Address(instance, instance->Config.HScale, XVPROCSS_SCALER_CONTROL), 0);
    Xil_Out32(Address(instance, instance->Config.VScale, XVPROCSS_SCALER_CONTROL), 0);
}

extern "C" void XVprocSs_Reset(XVprocSs* instance)
{
    if (instance == nullptr || instance->IsReady == 0)
    {
        return;
    }
    const uintptr_t line = Address(instance, instance->Config.RstAxis, XVPROCSS_RESET_DATA);
    // Both writes go to the same register, and their order makes the pulse: ending on 0 would keep
    // the scalers in reset.
    Xil_Out32(line, 0);
    Xil_Out32(line, XVPROCSS_RESET_RELEASE);
}

extern "C" void XVprocSs_SetVidStreamIn(XVprocSs* instance, const XVidC_VideoStream* stream)
{
    if (instance != nullptr && stream != nullptr)
    {
        // The whole record is copied, so the caller's stream need not outlive the call. A null
        // stream leaves the previous one in place.
        instance->VidIn = *stream;
    }
}

extern "C" void XVprocSs_SetVidStreamOut(XVprocSs* instance, const XVidC_VideoStream* stream)
{
    if (instance != nullptr && stream != nullptr)
    {
        instance->VidOut = *stream;
    }
}

extern "C" int XVprocSs_SetSubsystemConfig(XVprocSs* instance)
{
    if (instance == nullptr || instance->IsReady == 0 || !SizeFits(instance->Config, instance->VidIn) ||
        !SizeFits(instance->Config, instance->VidOut))
    {
        return 1;
    }
    const uint32_t inW = instance->VidIn.Timing.HActive;
    const uint32_t inH = instance->VidIn.Timing.VActive;
    const uint32_t outW = instance->VidOut.Timing.HActive;
    const uint32_t outH = instance->VidOut.Timing.VActive;
    const uint32_t color = instance->VidIn.ColorFormatId;
    const XVprocSs_Config& config = instance->Config;
    // The stages share the intermediate size of output width by input height. For 3840x2160 to
    // 1280x720, the first gives 1280x2160 and the second reduces only the height. Both use the
    // input's colour format.
    WriteScaler(instance, config.HScale, inW, inH, outW, inH, color, Step(inW, outW));
    WriteScaler(instance, config.VScale, outW, inH, outW, outH, color, Step(inH, outH));
    // The starts come last because each scaler must find its sizes already written.
    Xil_Out32(Address(instance, config.HScale, XVPROCSS_SCALER_CONTROL), XVPROCSS_SCALER_START);
    Xil_Out32(Address(instance, config.VScale, XVPROCSS_SCALER_CONTROL), XVPROCSS_SCALER_START);
    return 0;
}
