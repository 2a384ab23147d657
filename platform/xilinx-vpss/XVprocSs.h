#pragma once
// The scaler subsystem of the FPGA video-processing block, in its scaler-only form: a horizontal
// scaler, a reset line and a vertical scaler, each at its own offset from the subsystem's base
// address. This layer is the system's own small driver of that subsystem; every register access
// goes through the register port (xilinx-vpss/XilIo.h).
//
// Register map (offsets from each sub-core's address, 32-bit words):
//
//   scaler (horizontal at +0x00000, vertical at +0x20000)
//     0x00 control       bit 0 start: 1 runs the scaler on the sizes below, 0 stops it
//     0x10 input width   0x14 input height
//     0x18 output width  0x1C output height
//     0x20 colour format (XVIDC_CSF_*)
//     0x24 step          input / output in 16.16 fixed point (input x 65536 / output): widths
//                        for the horizontal scaler, heights for the vertical one
//   reset line (+0x10000)
//     0x00 data          bit 0 low holds both scalers in reset, high releases them
//
// The horizontal scaler takes the input stream and gives output width x input height; the
// vertical scaler takes that and gives the output stream. The scalers take a start only after
// a reset pulse (line low, then high) with their sizes already written: XVprocSs_Reset is the
// pulse, XVprocSs_SetSubsystemConfig writes the sizes and starts both.
//
// Errors: status returns are 0 on success, non-zero otherwise; nothing is logged (the caller
// logs). An instance whose IsReady is not set writes nothing.

#include <cstdint>

#include "xilinx-vpss/XVidC.h"

extern "C"
{
    enum
    {
        XVPROCSS_TOPOLOGY_SCALER_ONLY = 0,
        XVPROCSS_HSCALER_OFFSET = 0x00000,
        XVPROCSS_RESET_OFFSET = 0x10000,
        XVPROCSS_VSCALER_OFFSET = 0x20000,

        XVPROCSS_SCALER_CONTROL = 0x00,
        XVPROCSS_SCALER_INPUT_WIDTH = 0x10,
        XVPROCSS_SCALER_INPUT_HEIGHT = 0x14,
        XVPROCSS_SCALER_OUTPUT_WIDTH = 0x18,
        XVPROCSS_SCALER_OUTPUT_HEIGHT = 0x1C,
        XVPROCSS_SCALER_COLOR_FORMAT = 0x20,
        XVPROCSS_SCALER_STEP = 0x24,
        XVPROCSS_SCALER_START = 0x1,
        XVPROCSS_RESET_DATA = 0x00,
        XVPROCSS_RESET_RELEASE = 0x1,
    };

    typedef struct
    {
        uint8_t IsPresent;
        uint32_t DeviceId;
        uintptr_t AddrOffset;  // from the subsystem's base address
    } XVprocSs_SubCore;

    typedef struct
    {
        uint16_t DeviceId;
        uintptr_t BaseAddress;
        uintptr_t HighAddress;
        uint8_t Topology;
        uint8_t PixPerClock;
        uint16_t ColorDepth;
        uint8_t NumVidComponents;
        uint16_t MaxWidth;
        uint16_t MaxHeight;
        XVprocSs_SubCore HScale;
        XVprocSs_SubCore RstAxis;  // the reset line (a GPIO)
        XVprocSs_SubCore VScale;
    } XVprocSs_Config;

    typedef struct
    {
        XVprocSs_Config Config;
        uint32_t IsReady;
        XVidC_VideoStream VidIn;
        XVidC_VideoStream VidOut;
    } XVprocSs;

    // The configuration of device 0 (the only one); null for any other id.
    XVprocSs_Config* XVprocSs_LookupConfig(uint16_t deviceId);
    // Copies the configuration with its base address replaced; 0 on success, non-zero for a null
    // argument or a topology other than scaler-only.
    int XVprocSs_CfgInitialize(XVprocSs* instance, const XVprocSs_Config* config, uintptr_t effectiveAddress);
    // Clears both start bits.
    void XVprocSs_Stop(XVprocSs* instance);
    // The reset pulse: the line low, then high.
    void XVprocSs_Reset(XVprocSs* instance);
    // Record a stream for the next XVprocSs_SetSubsystemConfig.
    void XVprocSs_SetVidStreamIn(XVprocSs* instance, const XVidC_VideoStream* stream);
    void XVprocSs_SetVidStreamOut(XVprocSs* instance, const XVidC_VideoStream* stream);
    // Writes both scalers' sizes, colour format and step from the recorded streams and starts them;
    // non-zero, with nothing written, when the instance is not ready or a stream has a zero size
    // or one above the configuration's maximum.
    int XVprocSs_SetSubsystemConfig(XVprocSs* instance);
}
