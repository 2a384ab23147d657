#pragma once
// The receiver's output pixel clock: the FPGA's JPEG video clock follows the sender's video
// clock (learnt from RTCP), corrected by the output frame buffer's fill level and scaled by
// the pixel-rate ratio between the stream's format and the output's.

#include "drivers/IMemAdapter.h"
#include "drivers/VideoInputFpgaHal.h"
#include "formats/IpmxCommon.h"
#include "formats/UnitTypes.h"

namespace log4cpp
{
class Category;
}

struct ClockRecoveryConfig_t
{
    uint32_t adjustValue = 0;      // largest step per servo step, Hz, before scaling by format
    uint32_t bufferStepValue = 0;  // Hz per unit of buffer-level error
    uint32_t maxDiff = 0;          // largest accepted RTCP clock - nominal input clock, Hz
};

struct ClockRecoveryStatus_t
{
    uint32_t clock = 0;  // output clock in force
    uint32_t rtcpClock = 0;
    uint32_t bufferLevel = 0;  // bits 31-16 of the frame-buffer level register
};

class ClockRecoveryHal
{
public:
    ClockRecoveryHal(IMemAdapter& adapter, VideoInputFpgaHal& videoInput);

    ClockRecoveryStatus_t ConfigClockByVideoFormat(unsigned unused, DisplayType_e inputFormat,
                                                   DisplayType_e outputFormat, VideoTimingStandard_e inputStd,
                                                   VideoTimingStandard_e outputStd, unsigned rtcpClock,
                                                   Enable_e seamlessSwitching);
    ClockRecoveryStatus_t CheckUpdateVideoInput(bool first, ClockRecoveryConfig_t config, bool forceReset,
                                                VideoTimingStandard_e inputStd,
                                                VideoTimingStandard_e outputStd, unsigned rtcpClock,
                                                Enable_e seamlessSwitching);
    void SetRcvClockRatio(DisplayType_e inputFormat, DisplayType_e outputFormat,
                          VideoTimingStandard_e inputStd, VideoTimingStandard_e outputStd);
    // |error| of the buffer level (not clamped); stores the error clamped to +-200.
    unsigned UpdateFreqAdjustValue();
    // Holds the receive channel select's sequence lock (FpgaMemAdapter::SequenceLock) from
    // the select to the read: the select is shared with the IP engine's status.
    bool CheckInputValid(unsigned channel);
    // Pulses the video output reset for 200 ms (on the XP clock).
    void ResetVideoOutput();
    unsigned GetClockAdjustValue(DisplayType_e outputFormat, unsigned step);
    unsigned GetClockScaleFactor(unsigned a, unsigned b);

private:
    void ApplyClock(unsigned clock);
    uint32_t BufferLevel();

    log4cpp::Category& m_Log;
    IMemAdapter& m_Adapter;
    VideoInputFpgaHal& m_VideoInput;
    int32_t m_FreqAdjustValue = 0;
    uint32_t m_LastClockFreq = 0;
    int32_t m_FreqDifference = 0;
    DisplayType_e m_InputFormat = DISPLAY_TYPE_NONE;
    DisplayType_e m_OutputFormat = DISPLAY_TYPE_NONE;
    Enable_e m_SeamlessSwitching = ENABLE_NONE;
    uint32_t m_RatioM = 1;
    uint32_t m_RatioN = 1;
};
