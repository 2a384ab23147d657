/*
 * Collects the settings of the JPEG XS decoder and applies them to the core in one go. The setters
 * store their values through Store, which notes a change in m_Changed; CommitConfig acts on that
 * mark and either reprograms the core for the native format or resets it. GetStatus reads the core
 * afresh on each call and compares its error count with the one kept from earlier calls.
 */
#include "codec/IpmxDecoder.h"

#include <log4cpp/Category.hh>

#include "codec/TicoxsCommon.h"
#include "drivers/IpmxFpgaHal.h"

namespace
{
// The core's configuration before the native format replaces it.
constexpr uint32_t START_WIDTH = 3840;
constexpr uint32_t START_HEIGHT = 2160;
constexpr uint32_t START_FRAME_RATE = 60;
}  // namespace

IpmxDecoder::IpmxDecoder(IpmxFpgaHal& hal, IMemAdapter& coreWindow)
    : m_Hal(&hal), m_Core(coreWindow), m_Log(log4cpp::Category::getInstance("qvl.IpmxDecoder"))
{
}

IpmxDecoder::~IpmxDecoder() = default;

template <typename T>
void IpmxDecoder::Store(T& member, T value)
{
    // The |= keeps a change noted by an earlier setter when this one reports none.
    m_Changed |= StoreSetting(member, value);
}

void IpmxDecoder::Stop()
{
    // m_Changed and m_Enabled stay as they are, so a later CommitConfig restarts the core only if
    // a change is marked; ResetDecoder restarts it regardless.
    m_Core.Reset();
}

void IpmxDecoder::SetState(bool enabled)
{
    m_Log.debug("SetState(): set state %d", enabled ? 1 : 0);
    Store(m_Enabled, enabled);
}

bool IpmxDecoder::GetState()
{
    // The stored wish, not the core's state: true from SetState(true) on, even before
    // CommitConfig.
    return m_Enabled;
}

void IpmxDecoder::SetNativeChromaFormat(VideoChromaFormat_e chroma)
{
    Store(m_Settings.nativeChromaFormat, chroma);
}

void IpmxDecoder::SetNativeColorDepth(VideoColorDepth_e depth)
{
    Store(m_Settings.nativeColorDepth, depth);
}

void IpmxDecoder::SetColorMode(VideoColorMode_e mode)
{
    Store(m_Settings.colorMode, mode);
}

void IpmxDecoder::SetChromaFormat(VideoChromaFormat_e chroma)
{
    Store(m_Settings.outputChromaFormat, chroma);
}

void IpmxDecoder::SetColorDepth(VideoColorDepth_e depth)
{
    Store(m_Settings.outputColorDepth, depth);
}

void IpmxDecoder::SetNativeFormat(DisplayType_e format)
{
    Store(m_Settings.nativeFormat, format);
}

void IpmxDecoder::SetNativeTimingStd(VideoTimingStandard_e standard)
{
    Store(m_Settings.nativeTimingStd, standard);
}

void IpmxDecoder::SetFormatMode(ModeAutoManual_e mode)
{
    Store(m_Settings.formatMode, mode);
}

void IpmxDecoder::SetManualFormat(DisplayType_e format)
{
    Store(m_Settings.manualFormat, format);
}

void IpmxDecoder::CommitConfig()
{
    if (!m_Changed)
    {
        return;
    }
    if (m_Enabled)
    {
        m_Hal->SetJpegVideoParamRegister(GetVideoParams(m_Settings));
        ResetDecoder();
    }
    else
    {
        Stop();
    }
    // Cleared whatever the core answered, since ResetDecoder only logs a refusal; another
    // CommitConfig does nothing until a change is marked again.
    m_Changed = false;
}

void IpmxDecoder::ResetDecoder()
{
    m_Log.debug("%s()", "ResetDecoder");
    Stop();
    TicoxsDecoder::Config_t config{START_WIDTH,        START_HEIGHT,        START_FRAME_RATE,
                                   CORE_FIRST_SETTING, CORE_SECOND_SETTING, CORE_THIRD_SETTING};
    // A display type missing from the tables gives 3840x2160 at 60 Hz here too.
    const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(m_Settings.nativeFormat);
    config.width = info.width;
    config.height = info.height;
    // Whole frames per second: 59.94 Hz configures the core for 60.
    config.frameRate = IpmxCommon::GetTranslateFrameRate(static_cast<VideoFrameRate_e>(info.frameRate));
    if (!m_Core.Configure(config))
    {
        m_Log.error("ResetDecoder(): the core refused %ux%u at %u for display type %d", config.width,
                    config.height, config.frameRate, static_cast<int>(m_Settings.nativeFormat));
    }
}

void IpmxDecoder::GetStatus(Status_t& status)
{
    TicoxsDecoder::Status_t core;
    (void)m_Core.GetStatus(core);

    // An error count that moved since the last call means pictures were lost in between, even
    // when the core shows lock now.
    if (core.errorState != 0)
    {
        status.status = 2;
        m_LastErrorCount = core.errorCount;
    }
    else if (core.errorCount == m_LastErrorCount && core.lock && core.inputRate != 0)
    {
        status.status = 1;
        status.inBitrate = core.inputRate;
    }
    else
    {
        status.status = 2;
        // Keeping the new count lets the status recover: with 5 kept and 7 read, this call reports
        // 2 and keeps 7; the next reports 1 if the count is still 7, with lock, input and no error
        // state. The kept count starts at 0, so a first reading above 0 also reports 2.
        m_LastErrorCount = core.errorCount;
        status.inBitrate = 0;
    }

    status.width = core.width;
    status.height = core.height;
    IpmxCommon::GetTranslateScanTypeAndFrameRate(core.frameRateWord, status.scanType, status.frameRate);
    status.colorDepth = IpmxCommon::GetTranslateColorDepth(static_cast<unsigned short>(core.bitDepth));
    status.chromaFormat = TicoxsCommon::GetTranslateChromaFormat(core.colorMode);
    status.codec = core.profileFlag != 0 ? VIDEO_CODEC_JPEG_XS_FIP : VIDEO_CODEC_JPEG_XS_HIGH;
    // Needs the colour depth and chroma format stored just above, so it has to follow them.
    status.outBitrate =
        IpmxCommon::GetTranslateBitrate(core.outputPixelRate, status.colorDepth, status.chromaFormat);

    FillOutputStatus(m_Settings, status);
}
