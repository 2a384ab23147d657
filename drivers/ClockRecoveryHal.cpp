/*
 * Keeps the video output clock in step with the incoming stream. ConfigClockByVideoFormat stores
 * the formats, loads the pixel rate ratio and runs CheckUpdateVideoInput as a first pass; calls
 * with first false then move the clock gradually, using that stored state. UpdateFreqAdjustValue
 * turns the buffer level into a correction for those calls. ApplyClock programs the generator and
 * records the clock in m_LastClockFreq, from which the next move is measured. The configuration
 * therefore has to come before any update.
 */
#include "drivers/ClockRecoveryHal.h"

#include <cstdlib>

#include <log4cpp/Category.hh>

#include "drivers/FpgaMemAdapter.h"
#include "drivers/VideoProcessFpgaHal.h"
#include "xp/CThread.h"

namespace
{
constexpr unsigned REG_RATIO_N = 0x91A40;
constexpr unsigned REG_RATIO_M = 0x91A44;
constexpr unsigned REG_RATIO_LOAD = 0x91A48;
constexpr unsigned REG_RATIO_UNITY = 0x91A4C;
constexpr unsigned CLOCK_RECOVERY_REG_RX_CHANNEL_SELECT = 0x92090;
constexpr unsigned REG_INPUT_ACTIVITY = 0x92094;
constexpr unsigned REG_VIDEO_OUTPUT_RESET = 0x9A018;
constexpr unsigned REG_BUFFER_LEVEL = 0x9A0C8;

constexpr unsigned CLOCK_RECOVERY_REFERENCE_CLOCK_HZ = 200000000;
// The generated clock is kept near this by an integer divider.
constexpr unsigned GENERATOR_TARGET_HZ = 148500000;
constexpr unsigned CLOCK_RECOVERY_RESET_PULSE_MS = 200;
// The comparison is strict: a reading of 10 counts as no input, 11 as input.
constexpr unsigned INPUT_PRESENT_ABOVE = 10;
constexpr int32_t MAX_BUFFER_ERROR = 200;
constexpr ClockRecoveryConfig_t FORMAT_CHANGE_CONFIG{30, 30, 6291456};
}  // namespace

ClockRecoveryHal::ClockRecoveryHal(IMemAdapter& adapter, VideoInputFpgaHal& videoInput)
    : m_Log(log4cpp::Category::getInstance("quorvale.clockrecoveryfpgahal")),
      m_Adapter(adapter),
      m_VideoInput(videoInput)
{
}

// Picks the divisor by the numeric range of the format, so renumbering DisplayType_e would change
// the steps. A step of 30 stays 30 above 52, and becomes 15 for 40 to 52, 10 for 16 to 39 and 7
// below 16. A step smaller than its divisor becomes 0.
unsigned ClockRecoveryHal::GetClockAdjustValue(DisplayType_e outputFormat, unsigned step)
{
    const int type = static_cast<int>(outputFormat);
    if (type > 52)
    {
        return step;
    }
    if (type >= 40)
    {
        return step / 2;
    }
    if (type >= 16)
    {
        return step / 3;
    }
    return step / 4;
}

// The order of the arguments does not matter, and a zero argument gives 0 instead of a division by
// zero. For 150 and 60 the result is (300 + 60) / 120 = 3.
unsigned ClockRecoveryHal::GetClockScaleFactor(unsigned a, unsigned b)
{
    if (a == 0 || b == 0)
    {
        return 0;
    }
    const unsigned larger = a > b ? a : b;
    const unsigned smaller = a > b ? b : a;
    // Rounded half up, without going through floating point.
    return static_cast<unsigned>((2ULL * larger + smaller) / (2ULL * smaller));
}

void ClockRecoveryHal::SetRcvClockRatio(DisplayType_e inputFormat, DisplayType_e outputFormat,
                                        VideoTimingStandard_e inputStd, VideoTimingStandard_e outputStd)
{
    unsigned long m = 0;
    unsigned long n = 0;
    // If no ratio is found, the previous one stays in the members and is written again below.
    if (VideoProcessFpgaHal::GetPixelRateRatio(inputFormat, outputFormat, inputStd, outputStd, m, n))
    {
        m_RatioM = static_cast<uint32_t>(m);
        m_RatioN = static_cast<uint32_t>(n);
    }
    m_Log.debug("%s() inputFormat:%u outputFormat:%u ratioM:%u ratioN:%u", __func__,
                static_cast<unsigned>(inputFormat), static_cast<unsigned>(outputFormat), m_RatioM, m_RatioN);
    m_Adapter.Write(REG_RATIO_N, m_RatioN);
    m_Adapter.Write(REG_RATIO_M, m_RatioM);
    // The load pulse follows both ratio writes, so a new N is not loaded with an old M.
    m_Adapter.Write(REG_RATIO_LOAD, 1);
    m_Adapter.Write(REG_RATIO_LOAD, 0);
    m_Adapter.Write(REG_RATIO_UNITY, m_RatioM == m_RatioN ? 1U : 0U);
}

// Takes the upper half of the second read minus the lower half of the first. The stored correction
// is limited to 200 either way, but the returned size is not: 900 against 500 stores 200 and
// returns 400.
unsigned ClockRecoveryHal::UpdateFreqAdjustValue()
{
    const unsigned first = m_Adapter.Read(REG_BUFFER_LEVEL);
    const unsigned second = m_Adapter.Read(REG_BUFFER_LEVEL);
    const int32_t error = static_cast<int32_t>(second >> 16) - static_cast<int32_t>(first & 0xFFFFU);
    if (error > MAX_BUFFER_ERROR)
    {
        m_FreqAdjustValue = MAX_BUFFER_ERROR;
    }
    else if (error < -MAX_BUFFER_ERROR)
    {
        m_FreqAdjustValue = -MAX_BUFFER_ERROR;
    }
    else
    {
        m_FreqAdjustValue = error;
    }
    return static_cast<unsigned>(std::abs(error));
}

bool ClockRecoveryHal::CheckInputValid(unsigned channel)
{
    // The select is the IP engine's receive channel select too: another block's select
    // between it and the read would report that channel's activity.
    XP::CMutex::CLock lock(FpgaMemAdapter::SequenceLock(CLOCK_RECOVERY_REG_RX_CHANNEL_SELECT));
    m_Adapter.Write(CLOCK_RECOVERY_REG_RX_CHANNEL_SELECT, channel);
    // The read happens before the lock is released, since the lock lives until the function has
    // returned.
    return m_Adapter.Read(REG_INPUT_ACTIVITY) > INPUT_PRESENT_ABOVE;
}

// Blocks the caller for the whole 200 ms pulse.
void ClockRecoveryHal::ResetVideoOutput()
{
    m_Adapter.Write(REG_VIDEO_OUTPUT_RESET, 1);
    XP::CThread::Sleep(CLOCK_RECOVERY_RESET_PULSE_MS);
    m_Adapter.Write(REG_VIDEO_OUTPUT_RESET, 0);
}

uint32_t ClockRecoveryHal::BufferLevel()
{
    return m_Adapter.Read(REG_BUFFER_LEVEL) >> 16;
}

// Programs a multiple of the wanted clock together with the divider that brings it back down. Zero
// is handled first because the quotient below divides by the clock.
void ClockRecoveryHal::ApplyClock(unsigned clock)
{
    if (clock == 0)
    {
        m_VideoInput.SetJpegVideoClock(0, CLOCK_RECOVERY_REFERENCE_CLOCK_HZ, 0);
        m_LastClockFreq = 0;
        return;
    }
    const double quotient = clock <= GENERATOR_TARGET_HZ ? static_cast<double>(GENERATOR_TARGET_HZ) / clock
                                                         : static_cast<double>(clock) / GENERATOR_TARGET_HZ;
    // The quotient is at least 1, so the divider cannot be 0. For 74250000 it is 2, which gives a
    // generator clock of 148500000; for 27000000 it is 5.5, rounded up to 6, which gives
    // 162000000.
    unsigned divider = static_cast<unsigned>(quotient);
    if (quotient - divider >= 0.5)
    {
        ++divider;
    }
    m_VideoInput.SetJpegVideoClock(divider * clock, CLOCK_RECOVERY_REFERENCE_CLOCK_HZ, divider);
    // Stores the wanted clock, not the multiplied one, because the update compares it directly
    // with its target.
    m_LastClockFreq = clock;
}

ClockRecoveryStatus_t ClockRecoveryHal::ConfigClockByVideoFormat(
    unsigned, DisplayType_e inputFormat, DisplayType_e outputFormat, VideoTimingStandard_e inputStd,
    VideoTimingStandard_e outputStd, unsigned rtcpClock, Enable_e seamlessSwitching)
{
    // Must be worked out before the members are overwritten below, as it compares the new settings
    // with the old. A change of input format alone does not force a reset while seamless switching
    // stays on.
    const bool forceReset = outputFormat != m_OutputFormat || seamlessSwitching != m_SeamlessSwitching ||
                            seamlessSwitching == ENABLE_DISABLED;
    m_InputFormat = inputFormat;
    m_OutputFormat = outputFormat;
    m_SeamlessSwitching = seamlessSwitching;
    // The ratio has to be in place first, because the update uses it to turn the input clock into
    // the target.
    SetRcvClockRatio(inputFormat, outputFormat, inputStd, outputStd);
    return CheckUpdateVideoInput(true, FORMAT_CHANGE_CONFIG, forceReset, inputStd, outputStd, rtcpClock,
                                 seamlessSwitching);
}

ClockRecoveryStatus_t ClockRecoveryHal::CheckUpdateVideoInput(bool first, ClockRecoveryConfig_t config,
                                                              bool forceReset, VideoTimingStandard_e inputStd,
                                                              VideoTimingStandard_e outputStd,
                                                              unsigned rtcpClock, Enable_e seamlessSwitching)
{
    const unsigned nominalIn = VideoProcessFpgaHal::GetVideoClock(m_InputFormat, inputStd);
    const unsigned step = GetClockAdjustValue(m_OutputFormat, config.adjustValue);
    // 32-bit signed as the FPGA arithmetic; the product is formed in 64 bits so that a huge
    // configured step wraps instead of overflowing.
    const int32_t adjust =
        first ? 0 : static_cast<int32_t>(static_cast<int64_t>(m_FreqAdjustValue) * config.bufferStepValue);

    int32_t diff = 0;
    unsigned input = 0;
    if (rtcpClock != 0)
    {
        // The unsigned difference wraps and the cast restores its sign: 148499000 against
        // 148500000 gives -1000.
        diff = static_cast<int32_t>(rtcpClock - nominalIn);
        if (static_cast<uint32_t>(std::abs(static_cast<int64_t>(diff))) <= config.maxDiff)
        {
            m_FreqDifference = diff;
            // A negative correction works here too, because unsigned addition wraps and so
            // subtracts its size.
            input = rtcpClock + static_cast<unsigned>(adjust);
        }
        else
        {
            // Too far from the nominal clock to be real: keep the last accepted difference.
            diff = m_FreqDifference;
            input = nominalIn + static_cast<unsigned>(m_FreqDifference) + static_cast<unsigned>(adjust);
        }
    }
    else
    {
        // Clears the remembered difference, so that a later implausible RTCP clock does not bring
        // back one from before the gap.
        m_FreqDifference = 0;
        input = nominalIn + static_cast<unsigned>(adjust);
    }

    unsigned target = 0;
    if (m_RatioN != 0)
    {
        // Multiplies in 64 bits before dividing, to keep the precision: 148500000 with M 1000 and
        // N 1001 gives 148351648. A zero N skips the division and leaves the target at 0.
        target = static_cast<unsigned>(static_cast<uint64_t>(input) * m_RatioM / m_RatioN);
    }

    unsigned applied = target;
    if (seamlessSwitching == ENABLE_ENABLED)
    {
        // Seamless switching: the output free-runs at its own nominal clock.
        applied = VideoProcessFpgaHal::GetVideoClock(m_OutputFormat, outputStd);
        // Later passes leave the generator alone as long as the nominal output clock is unchanged.
        if (first || applied != m_LastClockFreq)
        {
            ApplyClock(applied);
        }
    }
    else if (first && (forceReset || seamlessSwitching == ENABLE_DISABLED))
    {
        // The first pass goes straight to the target, without steps.
        ApplyClock(applied);
    }
    else
    {
        // This is 0.06 percent of the nominal input clock: 148500000 gives 14850 * 6 = 89100.
        const unsigned limit = (nominalIn / 10000) * 6;
        const unsigned last = m_LastClockFreq;
        // Subtracts the smaller from the larger, as an unsigned difference the other way round
        // would wrap to a huge distance.
        const unsigned distance = last > target ? last - target : target - last;
        if (distance > limit)
        {
            m_Log.debug(
                "%s() Error state - big clock diff. rcvClockFreq:%u rtcpVideoClock:%u freqDifference:%d "
                "freqAdjustValue:%d adjustClock:%u adjustClockLimited:%u m_LastClockFreq:%u",
                __func__, nominalIn, rtcpClock, diff, adjust, target, target, last);
            // Beyond the limit the target is taken at once instead of being approached in steps.
            applied = target;
        }
        else if (distance <= step)
        {
            applied = target;
        }
        else
        {
            // Moves one step towards the target and cannot overshoot, because the distance is
            // larger than the step here. With a step of 10, going from 1000 to 1025 passes through
            // 1010 and 1020, and the branch above then takes 1025.
            applied = last <= target ? last + step : last - step;
        }
        if (first || applied != last)
        {
            ApplyClock(applied);
        }
    }

    if (first)
    {
        m_Log.debug(
            "%s() rcvClockFreq:%u rtcpVideoClock:%u freqDifference:%d freqAdjustValue:%d adjustClock:%u "
            "adjustClockLimited:%u",
            __func__, nominalIn, rtcpClock, diff, adjust, target, applied);
        // Comes after the new clock has been applied, so the output leaves reset already running
        // on it.
        if (forceReset || seamlessSwitching == ENABLE_DISABLED)
        {
            ResetVideoOutput();
        }
    }
    // Reports the clock last applied and the RTCP clock as it was passed in, even if that one was
    // rejected as too far off.
    return ClockRecoveryStatus_t{m_LastClockFreq, rtcpClock, BufferLevel()};
}
