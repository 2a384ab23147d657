/*
 * Collects the settings of the JPEG XS encoder and turns them into one core configuration. Most
 * setters just store a value and mark a change; CommitConfig then resets the core, works out
 * output format, bit budget and code-stream header, sets up the FPGA's video path and configures
 * the core. Success clears the mark, while a refusal or Stop leaves it set, so that the next
 * commit runs in full. GetStatus combines measured rates and clock with the format derived from
 * the stored settings.
 */
#include "codec/IpmxEncoder.h"

#include <cstdlib>

#include <log4cpp/Category.hh>

#include "codec/TicoxsCommon.h"
#include "drivers/IpmxFpgaHal.h"
#include "server/CommonInterface.h"

namespace
{
// The IPMX video output the JPEG XS path feeds.
constexpr unsigned JPEG_XS_VIDEO_OUTPUT = 0;
// The level and sublevel the status names: those of TicoxsCommon::GetLevel's fixed level word.
constexpr uint8_t REPORTED_LEVEL = TicoxsCommon::LEVEL_4K2_SUBLEV4BPP >> 8;
// The level is the high byte of the word and the sublevel the low byte: 0x1234 would give 0x12 and
// 0x34.
constexpr uint8_t REPORTED_SUBLEVEL = TicoxsCommon::LEVEL_4K2_SUBLEV4BPP & 0xFF;
// The time code of the video-support box is left 0.
constexpr unsigned HEADER_TCOD = 0;
}  // namespace

// Shared by all encoder objects, so the clock one of them reports is the reference for the others.
std::atomic<uint32_t> IpmxEncoder::s_ReportedClock{0};

IpmxEncoder::IpmxEncoder(IpmxFpgaHal& hal, IMemAdapter& coreWindow)
    : m_Hal(hal), m_Core(coreWindow), m_Log(log4cpp::Category::getInstance("qvl.IpmxEncoder"))
{
}

IpmxEncoder::~IpmxEncoder() = default;

template <typename T>
void IpmxEncoder::Store(T& member, T value)
{
    m_Changed |= StoreSetting(member, value);
}

void IpmxEncoder::SetState(bool enabled)
{
    // Takes effect at once, without CommitConfig, and neither resets the core nor marks a change.
    m_Hal.SetVideoOutputEnable(JPEG_XS_VIDEO_OUTPUT, enabled);
}

void IpmxEncoder::SetCodec(VideoCodec_e codec)
{
    Store(m_Codec, codec);
}

void IpmxEncoder::SetInputChromaFormat(VideoChromaFormat_e chroma)
{
    Store(m_InputChromaFormat, chroma);
}

void IpmxEncoder::SetInputColorDepth(VideoColorDepth_e depth)
{
    Store(m_InputColorDepth, depth);
}

void IpmxEncoder::SetColorMode(VideoColorMode_e mode)
{
    Store(m_ColorMode, mode);
}

void IpmxEncoder::SetChromaFormat(VideoChromaFormat_e chroma)
{
    Store(m_ChromaFormat, chroma);
}

void IpmxEncoder::SetColorDepth(VideoColorDepth_e depth)
{
    Store(m_ColorDepth, depth);
}

void IpmxEncoder::SetBitrateMode(VideoBitrateMode_e mode)
{
    Store(m_BitrateMode, mode);
}

void IpmxEncoder::SetProfileMode(VideoProfileMode_e /*mode*/)
{
    // Profile and level of the JPEG XS core are fixed by the chroma format.
}

void IpmxEncoder::SetBitsPerPixel(VideoBpp_e bpp)
{
    Store(m_BitsPerPixel, bpp);
}

void IpmxEncoder::SetBitrate(int mbps)
{
    m_Log.debug("SetBitrate(): %d", mbps);
    Store(m_Bitrate, mbps);
}

void IpmxEncoder::SetInputFormat(DisplayType_e format)
{
    Store(m_InputFormat, format);
}

void IpmxEncoder::SetInputTimingStd(VideoTimingStandard_e standard)
{
    // Only reported: the core's configuration does not depend on it.
    m_InputTimingStd = standard;
}

void IpmxEncoder::SetInputColorimetery(Colorimetry_e colorimetry)
{
    Store(m_InputColorimetry, colorimetry);
}

void IpmxEncoder::SetFormatMode(ModeAutoManual_e mode)
{
    Store(m_FormatMode, mode);
}

void IpmxEncoder::SetManualFormat(DisplayType_e format)
{
    Store(m_ManualFormat, format);
}

void IpmxEncoder::CommitConfig()
{
    if (!m_Changed)
    {
        return;
    }
    // The reset comes before it is known whether the core accepts the new configuration; after a
    // refusal the old one is not brought back.
    m_Core.Reset();

    const VideoChromaFormat_e chroma =
        CommonInterface::GetOutputChromaFormat(m_InputChromaFormat, m_ColorMode, m_ChromaFormat);
    // The FPGA video path carries at most 10 bits, whatever the status reports.
    const VideoColorDepth_e depth = IpmxCommon::GetTranslateSupportedColorDepth(
        CommonInterface::GetOutputColorDepth(m_InputColorDepth, m_ColorMode, m_ColorDepth));

    TicoxsEncoder::Config_t config;
    config.colorMode = TicoxsCommon::GetTranslateColorMode(chroma);
    config.colorDepth = IpmxCommon::GetTranslateColorDepth(depth);
    config.weightType = TicoxsCommon::GetTranslateWeightType(m_CompressionWeight);
    const ipx_enc_cs_profile_t csProfile = TicoxsCommon::GetTranslateCsProfile(m_Codec);
    config.csProfile = csProfile;

    const DisplayType_e format =
        CommonInterface::GetOutputFormat(m_InputFormat, m_FormatMode, m_ManualFormat);
    const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(format);

    // Both are filled from the bitrate mode and its two settings: bits per pixel sets the budget
    // and level, Mbps goes into the header.
    double bitsPerPixel = 0;
    unsigned mbps = 0;
    IpmxCommon::GetOutputBppAndBitrateMbps(m_BitrateMode, m_Bitrate, m_BitsPerPixel, format, bitsPerPixel,
                                           mbps);

    config.width = info.width;
    config.height = info.height;
    // Bytes per picture. The double in the product keeps fractions of a bit until the cast cuts
    // the result: 3840 x 2160 at 4 bits gives 33177600 / 8 = 4147200.
    config.budget = static_cast<uint32_t>(info.width * bitsPerPixel * info.height / 8);
    // The manual chroma format, not the output one: kept as the unit has always configured it.
    config.profile = TicoxsCommon::GetProfile(m_ChromaFormat, csProfile);
    config.level = TicoxsCommon::GetLevel(bitsPerPixel, format);

    m_Log.debug("%s() bpp:%lf budget:%u bitrate:%uMbps colorimetry:%u", "CommitConfig", bitsPerPixel,
                config.budget, mbps, static_cast<unsigned>(m_InputColorimetry));

    XP::CSlice<unsigned> header;
    // Profile, level and depth go into the box, so config must hold them by now. A failure does
    // not end the commit.
    if (!IpmxCommon::ConstructCodeStreamHeaderData(mbps, format, HEADER_TCOD, config.profile, config.level,
                                                   chroma, static_cast<unsigned short>(config.colorDepth),
                                                   m_InputColorimetry, header))
    {
        m_Log.error("CommitConfig(): no video-support box for display type %d; the core runs without one",
                    static_cast<int>(format));
    }
    config.header = header;

    m_Hal.SetPixelsPerline(info.width);
    m_Hal.SetVideoTimestampIpmxOutput(static_cast<VideoFrameRate_e>(info.frameRate));

    if (!m_Core.Configure(config))
    {
        m_Log.error("CommitConfig(): the core refused %ux%u, kept for the next commit", config.width,
                    config.height);
        // m_Changed stays true, so the next CommitConfig repeats the whole sequence, reset
        // included, even if no setter was called.
        return;
    }
    m_Changed = false;
}

void IpmxEncoder::GetStatus(Status_t& status)
{
    TicoxsEncoder::Status_t rates;
    m_Core.GetStatus(rates);
    status.inBitrate = rates.inputRate;
    status.outBitrate = rates.outputRate;
    // A rate equal to the threshold already counts as running.
    status.status = rates.outputRate < IDLE_OUTPUT_BITRATE ? 2 : 1;

    // Worked out from the stored settings, so a change shows here before CommitConfig has applied
    // it.
    status.outputFormat = CommonInterface::GetOutputFormat(m_InputFormat, m_FormatMode, m_ManualFormat);
    status.outputTimingStd = CommonInterface::GetOutputVideoTimingStd(m_InputTimingStd, m_FormatMode);
    status.outputChromaFormat =
        CommonInterface::GetOutputChromaFormat(m_InputChromaFormat, m_ColorMode, m_ChromaFormat);
    status.outputColorDepth =
        CommonInterface::GetOutputColorDepth(m_InputColorDepth, m_ColorMode, m_ColorDepth);

    status.outputProfile = TicoxsCommon::GetProfileString(status.outputChromaFormat);
    status.outputLevel = TicoxsCommon::GetLevelString(REPORTED_LEVEL);
    status.outputSublevel = TicoxsCommon::GetSubLevelString(REPORTED_SUBLEVEL);
    status.outputMeasuredClock = GetOutputMeasuredClock();
}

bool IpmxEncoder::Stop()
{
    m_Core.Reset();
    // Without this mark a CommitConfig with unchanged settings would return early and leave the
    // core reset.
    m_Changed = true;
    return true;
}

unsigned IpmxEncoder::GetOutputMeasuredClock()
{
    // The comparison is with the last reported value, not the last measured one, so a slow drift
    // adds up until it passes CLOCK_HYSTERESIS_HZ and is reported. A difference of exactly that
    // much still returns the old value. Signed 64-bit numbers keep a falling clock from wrapping
    // to a huge difference.
    const uint32_t measured = m_Hal.GetVideoTxClock();
    const uint32_t reported = s_ReportedClock.load();
    // Small wobbles of the measured clock would republish the status every run.
    if (std::llabs(static_cast<long long>(measured) - static_cast<long long>(reported)) > CLOCK_HYSTERESIS_HZ)
    {
        s_ReportedClock.store(measured);
        return measured;
    }
    return reported;
}
