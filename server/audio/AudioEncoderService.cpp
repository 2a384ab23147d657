/*
 * Captures sound through the FPGA memory adapter, encodes it, passes the coded access units on for
 * output and publishes the encoder's status. Settings come from a full read at construction, from
 * client operations and from input selection notices; these fill m_Config under m_Mutex and set
 * m_Changed. CommitConfig then runs on the schedule, tears the encoder down and rebuilds it from a
 * copy of m_Config. Sound flows from m_SoundInput through m_Chain to m_FragmentOutput, while
 * timestamps go from the capture straight to the output. Set-up starts the receiving end first and
 * the capture last; tear-down stops the capture first.
 */
#include "audio/AudioEncoderService.h"

#include <log4cpp/Category.hh>

#include <utility>

#include "csf/COpS.h"
#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "drivers/FpgaMemAdapter.h"
#include "server/NoticeValue.h"

namespace
{

// The input selection is read and watched at this fixed instance, whereas the audioencode settings
// belong to m_Instance.
const CSF::COid ENCODER_INPUT_SELECTION(".0");
// Constructor and destructor both walk this list. A name added here also needs a branch in
// HandleEvent and a read in UpdateVars, or its changes have no effect.
const char* const WATCHED[] = {"inputselectionAudioSourceType", "inputselectionAudioSampleRate"};

// Auto mode codes AAC LC at 128 kbit/s.
constexpr uint32_t AUTO_CODEC_CODE = 2;
// Auto mode matches a manual compressed request with profile 2: GetTranslateProfile gives 2 - 1 =
// 1 and AAC_CODEC_CODES[1] is 2. GetOutputAudioFormat publishes AUDIO_PROFILE_2 for it, so these
// values must change together.
constexpr uint32_t AUTO_PROFILE_CODE = 1;
// Entry 10 - 3 = 7 of BITRATES, which is 128000.
constexpr AudioBitrate_e AUTO_BITRATE = static_cast<AudioBitrate_e>(10);

// The chain's codec code for a manual AAC request, by profile 1 to 4 (others take the last).
constexpr uint32_t AAC_CODEC_CODES[] = {4, 2, 12, 12};
// Also the result for a codec other than AUDIO_CODEC_TYPE_COMPRESSED, whatever the profile.
constexpr uint32_t DEFAULT_CODEC_CODE = 12;

constexpr uint32_t DEFAULT_SAMPLE_RATE = 48000;
constexpr uint32_t DEFAULT_BITRATE = 128000;
// Bit rates of AudioBitrate_e 3 to 17, in bit/s.
constexpr uint32_t BITRATES[] = {32000,  48000,  56000,  64000,  80000,  96000,  112000, 128000,
                                 160000, 192000, 224000, 256000, 320000, 384000, 448000};
// The LAST_LOGGED limits decide only whether a warning is written, not the result: bit rate code
// 18 warns and 19 is silent, yet both give 128000.
constexpr int32_t LAST_LOGGED_BITRATE = 18;
constexpr int32_t LAST_LOGGED_PROFILE = 5;
constexpr int32_t LAST_LOGGED_SAMPLE_RATE = 8;

// audioencodeStatus.
constexpr uint32_t STATUS_ENCODING = 1;
constexpr uint32_t STATUS_NOT_ENCODING = 2;

// Used for the capture and, after a tear-down, as the published channel number.
constexpr uint32_t CAPTURE_CHANNELS = 2;
constexpr uint32_t CAPTURE_SAMPLES = 1024;

bool IsPcm(AudioSourceType_e source)
{
    return source == AUDIO_SOURCE_TYPE_PCM || source == AUDIO_SOURCE_TYPE_PCM_MULTI;
}

// The GetTranslate methods log here, under the category without the instance suffix, so their
// lines do not tell which encoder asked.
log4cpp::Category& TranslationLog()
{
    return log4cpp::Category::getInstance("qvl.encode.audio");
}

}  // namespace

AudioEncoderService::AudioEncoderService(CSF::CCsfServer& server, XP::CSchedule& schedule, CSF::COid instance)
    : CSF::IManagedEventSink("AudioEncoderService"),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_Instance(std::move(instance)),
      m_Log(log4cpp::Category::getInstance("qvl.encode.audio" + m_Instance.ToString())),
      m_SoundInput(FpgaMemAdapter::Instance()),
      m_FragmentOutput(FpgaMemAdapter::Instance()),
      m_IpmxFpga(FpgaMemAdapter::Instance())
{
    m_Log.debug("AudioEncoderService()");
    // A refused registration or table is logged by the engine; the unit runs on without it.
    static_cast<void>(server.RegCsfEventHandler(this));
    // The group is created and the notices are subscribed before UpdateVars reads the values.
    static_cast<void>(m_Engine.CreateGroup("AudioEncode", m_Instance, this));
    for (const char* name : WATCHED)
    {
        static_cast<void>(m_Engine.SubscribeVar(name, this, ENCODER_INPUT_SELECTION.ToString()));
    }
    // Sets m_Changed, without which the commit posted below would return at once.
    UpdateVars();
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Taken under m_Mutex because a notice may already be replacing m_CommitEvent through
    // PostCommitLocked. Should two commits end up queued, the second finds m_Changed cleared and
    // does nothing.
    m_CommitEvent = m_Schedule.AddEvent(XP::MakeFunctor(&AudioEncoderService::CommitConfig, this), 0, false);
}

AudioEncoderService::~AudioEncoderService()
{
    {
        // The lock ends with this block: the engine calls below must run without m_Mutex, which
        // HandleEvent and ExecuteOp take and which is not recursive.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_CommitEvent.Cancel();
        m_StatusEvent.Cancel();
    }
    for (const char* name : WATCHED)
    {
        static_cast<void>(m_Engine.UnsubscribeVar(name, this, ENCODER_INPUT_SELECTION.ToString()));
    }
    m_Engine.ForgetHandler(this);
    // Works on the chain and m_CodecSetUp without a lock, so no CommitConfig may be running on the
    // schedule's thread by now.
    TearDownCodec();
    m_Log.debug("~AudioEncoderService()");
}

// The fallback handed to the conversion is 0, so a value that yields no number leaves
// audioencodeState disabled, as only 1 enables.
int32_t AudioEncoderService::ReadInt(const std::string& name, const CSF::COid& instance)
{
    return m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToInt32(0);
}

void AudioEncoderService::UpdateVars()
{
    // Filled without the lock and then stored whole, so that m_Mutex is not held across the engine
    // reads and a commit cannot copy a half-read configuration.
    Config_t config;
    config.enable = ReadInt("audioencodeState", m_Instance) == 1;
    config.mode = static_cast<ModeAutoManual_e>(ReadInt("audioencodeMode", m_Instance));
    config.codec = static_cast<AudioCodecType_e>(ReadInt("audioencodeCodec", m_Instance));
    config.profile = static_cast<AudioProfile_e>(ReadInt("audioencodeCodecProfile", m_Instance));
    config.bitrate = static_cast<AudioBitrate_e>(ReadInt("audioencodeBitrate", m_Instance));
    config.inputSourceType =
        static_cast<AudioSourceType_e>(ReadInt("inputselectionAudioSourceType", ENCODER_INPUT_SELECTION));
    config.inputSampleRate =
        static_cast<AudioSampleRate_e>(ReadInt("inputselectionAudioSampleRate", ENCODER_INPUT_SELECTION));
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Config = config;
    // Set without comparing old and new values, which forces the first commit.
    m_Changed = true;
}

// Only records the value; the commit waits for TransactionDone, so several settings written in one
// transaction cause one restart of the encoder. Labels not listed here are ignored.
void AudioEncoderService::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    const std::string& label = op.Label();
    const uint32_t value = CSF::CParam(op.Value().ToString()).ToUInt32(0);
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto store = [this](auto& field, auto number)
    {
        // Writing the value already held leaves m_Changed alone, so it does not interrupt a
        // running encoder.
        if (field != number)
        {
            field = number;
            m_Changed = true;
        }
    };
    if (label == "audioencodeState")
    {
        store(m_Config.enable, value == 1);
    }
    else if (label == "audioencodeMode")
    {
        store(m_Config.mode, static_cast<ModeAutoManual_e>(value));
    }
    else if (label == "audioencodeCodec")
    {
        store(m_Config.codec, static_cast<AudioCodecType_e>(value));
    }
    else if (label == "audioencodeCodecProfile")
    {
        store(m_Config.profile, static_cast<AudioProfile_e>(value));
    }
    else if (label == "audioencodeBitrate")
    {
        store(m_Config.bitrate, static_cast<AudioBitrate_e>(value));
    }
}

void AudioEncoderService::HandleCsfEvent(CSF::CsfEvent_e event)
{
    if (event != CSF::ICsfHandler::TransactionDone)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Changed)
    {
        PostCommitLocked();
    }
}

void AudioEncoderService::HandleEvent(const std::string& label, const CSF::COid& instance,
                                      const std::string& oldVal, const std::string& newVal,
                                      const CSF::CParam& /*param*/)
{
    m_Log.debug("HandleEvent label %s, inst %s, oldVal %s, newVal %s", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    const int32_t value = NoticeValue::ReadFlag(newVal);
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A source type below AUDIO_SOURCE_TYPE_COMPRESSED is dropped and the last one stays in force.
    // The sample rate has no such lower bound.
    if (label == "inputselectionAudioSourceType" && value >= AUDIO_SOURCE_TYPE_COMPRESSED)
    {
        if (m_Config.inputSourceType != value)
        {
            m_Config.inputSourceType = static_cast<AudioSourceType_e>(value);
            m_Changed = true;
        }
    }
    else if (label == "inputselectionAudioSampleRate" && m_Config.inputSampleRate != value)
    {
        m_Config.inputSampleRate = static_cast<AudioSampleRate_e>(value);
        m_Changed = true;
    }
    // Posted at once, without waiting for TransactionDone as client operations do.
    if (m_Changed)
    {
        PostCommitLocked();
    }
}

// Needs m_Mutex held, since it replaces both event handles. m_Changed stays set until the commit
// runs, so a burst of changes keeps cancelling and reposting and ends in one commit.
void AudioEncoderService::PostCommitLocked()
{
    // Drops the pending status run; CommitConfig posts a new one when it reaches its end.
    m_StatusEvent.Cancel();
    m_CommitEvent.Cancel();
    m_CommitEvent = m_Schedule.AddEvent(XP::MakeFunctor(&AudioEncoderService::CommitConfig, this), 0, false);
}

void AudioEncoderService::CommitConfig()
{
    Config_t config;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_Changed)
        {
            return;
        }
        // Cleared in the same locked step that copies m_Config: a change arriving later sets the
        // mark again and gets its own commit. The slow work below then runs on the copy, without
        // the lock.
        m_Changed = false;
        config = m_Config;
    }
    // Done for every change, even a disable or an unsupported codec, because SetUpCodec does
    // nothing while an encoder is still set up.
    TearDownCodec();
    // Follows the enable setting alone, before the input and the codec are checked.
    m_IpmxFpga.SetSecondAudioOutputEnable(config.enable);
    if (config.enable)
    {
        // The old encoder is already down here, so an incomplete input selection leaves nothing
        // running.
        if (config.inputSourceType == AUDIO_SOURCE_TYPE_UNSET ||
            config.inputSampleRate == AUDIO_SAMPLE_RATE_NONE)
        {
            m_Log.warn("CommitConfig: Ignore invalid config (inputSourceType %d, inputSampleRate %d)",
                       config.inputSourceType, config.inputSampleRate);
            return;
        }
        m_Log.debug("CommitConfig: inputSourceType:%u inputSampleRate:%u", config.inputSourceType,
                    config.inputSampleRate);
        m_Log.debug("CommitConfig: mode:%u codecType:%u profile:%u bitrate:%u", config.mode, config.codec,
                    config.profile, config.bitrate);
        if (!IsSupportCodec(config.inputSourceType, config.mode, config.codec))
        {
            m_Log.error("CommitConfig: The codec is unsupported (mode %u, codec %u, input source type %u)",
                        config.mode, config.codec, config.inputSourceType);
        }
        else
        {
            SetUpCodec(config);
        }
    }
    else
    {
        m_Log.debug("CommitConfig: encoder not enabled");
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_StatusEvent.Cancel();
    // Delay 0 publishes the outcome straight away, also when the encoder is disabled or the codec
    // was refused.
    m_StatusEvent = m_Schedule.AddEvent(XP::MakeFunctor(&AudioEncoderService::UpdateStatus, this), 0, false);
}

void AudioEncoderService::SetUpCodec(const Config_t& config)
{
    // A second set-up would subscribe the same receivers to m_Chain again, as the chain is a
    // member that outlives each set-up.
    if (m_CodecSetUp)
    {
        m_Log.debug("SetUpCodec: ignore codec setup");
        return;
    }
    m_Log.debug("SetUpCodec: Set Up audio encoder");
    // The receiver is linked and started before anything can produce data, so the first access
    // unit already has somewhere to go.
    m_Chain.Subscribe(XP::MakeFunctor(&AudioFragmentOutput::ReceiveAccessUnit, &m_FragmentOutput));
    m_FragmentOutput.Start();
    m_Chain.SubscribeBitrate(XP::MakeFunctor(&AudioEncoderService::ReceiveAudioBitrate, this));
    const Cmf::AudioEncodeChain::Config_t chainConfig = GetTranslateConfig(config);
    // A refusal is logged by the chain, which then delivers nothing: the status shows 2.
    static_cast<void>(m_Chain.Configure(chainConfig));
    // The published rate is the encoder's, not the capture's: the two differ when
    // GetTranslateSampleRate falls back to 48000 for a faster input.
    m_OutputSampleRate = chainConfig.sampleRate;
    m_SoundInput.SubscribeSound(XP::MakeFunctor(&Cmf::AudioEncodeChain::PutSound, &m_Chain));
    m_SoundInput.SubscribeTimestamp(
        XP::MakeFunctor(&AudioFragmentOutput::ReceiveTimestamp, &m_FragmentOutput));
    AudioSoundInput::Config_t capture;
    capture.sampleRate = IpmxCommon::GetTranslateAudioSampleRate(config.inputSampleRate);
    capture.channels = CAPTURE_CHANNELS;
    capture.samples = CAPTURE_SAMPLES;
    // A rate outside the table (0 Hz) is refused with its line; the capture keeps the last one.
    static_cast<void>(m_SoundInput.Configure(capture));
    // A thread that cannot start is logged by the capture; the status then shows 2.
    static_cast<void>(m_SoundInput.Start());
    m_CodecSetUp = true;
}

void AudioEncoderService::TearDownCodec()
{
    if (!m_CodecSetUp)
    {
        m_Log.debug("TearDownCodec: ignore codec teardown");
        return;
    }
    m_Log.debug("TearDownCodec: Tear Down audio encoder");
    // Each unsubscription names the same method and object as its counterpart in SetUpCodec; keep
    // the pairs in step.
    m_SoundInput.UnsubscribeSound(XP::MakeFunctor(&Cmf::AudioEncodeChain::PutSound, &m_Chain));
    m_SoundInput.UnsubscribeTimestamp(
        XP::MakeFunctor(&AudioFragmentOutput::ReceiveTimestamp, &m_FragmentOutput));
    m_SoundInput.Stop();
    // Removed ahead of the drain, and m_Bitrate is zeroed only further down, so a report from the
    // old encoder does not linger in the status.
    m_Chain.UnsubscribeBitrate(XP::MakeFunctor(&AudioEncoderService::ReceiveAudioBitrate, this));
    // Runs with the capture stopped but m_FragmentOutput still subscribed and started, so that
    // what the chain still holds can be delivered.
    m_Chain.Drain();
    m_Chain.Unsubscribe(XP::MakeFunctor(&AudioFragmentOutput::ReceiveAccessUnit, &m_FragmentOutput));
    m_FragmentOutput.Stop();
    m_Bitrate = 0;
    m_OutputSampleRate = 0;
    m_OutputChannels = CAPTURE_CHANNELS;
    m_CodecSetUp = false;
}

void AudioEncoderService::ReceiveAudioBitrate(unsigned long bitrate)
{
    m_Bitrate = bitrate;
}

void AudioEncoderService::UpdateStatus()
{
    Config_t config;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        config = m_Config;
        // While enabled, each run posts the next one after STATUS_PERIOD_MS; a disabled encoder
        // publishes once and the cycle ends.
        if (config.enable)
        {
            m_StatusEvent.Cancel();
            m_StatusEvent = m_Schedule.AddEvent(XP::MakeFunctor(&AudioEncoderService::UpdateStatus, this),
                                                STATUS_PERIOD_MS, false);
        }
    }
    AudioCodecType_e codec = AUDIO_CODEC_TYPE_NONE;
    AudioProfile_e profile = AUDIO_PROFILE_NONE;
    GetOutputAudioFormat(config, codec, profile);
    if (!config.enable)
    {
        m_Bitrate = 0;
    }
    // Read once, so the status and the published bit rate come from the same value even if a new
    // report arrives meanwhile.
    const uint64_t bitrate = m_Bitrate;
    // Encoding is judged by the bit rate the chain reports, not by a successful set-up: a chain
    // that delivers nothing shows as status 2.
    const bool running = config.enable && bitrate >= MIN_RUNNING_BITRATE;
    const std::pair<const char*, std::string> values[] = {
        {"audioencodeStatus", std::to_string(running ? STATUS_ENCODING : STATUS_NOT_ENCODING)},
        {"audioencodeInputSourceType", std::to_string(config.inputSourceType)},
        {"audioencodeOutputCodecType", std::to_string(codec)},
        {"audioencodeOutputProfile", std::to_string(profile)},
        {"audioencodeOutputBitrate", std::to_string(bitrate)},
        {"audioencodeOutputSampleRate", std::to_string(m_OutputSampleRate)},
        {"audioencodeOutputChannelNumber", std::to_string(m_OutputChannels)},
    };
    for (const auto& [name, value] : values)
    {
        // A refused write is logged by the engine.
        static_cast<void>(m_Engine.UpdateVar(name, m_Instance, value));
    }
}

// Auto mode looks at the source alone and ignores the codec setting, while manual mode looks at
// the codec alone and ignores the source.
bool AudioEncoderService::IsSupportCodec(AudioSourceType_e source, ModeAutoManual_e mode,
                                         AudioCodecType_e codec)
{
    if (mode == MODE_AUTO)
    {
        return IsPcm(source);
    }
    return codec != AUDIO_CODEC_TYPE_PCM;
}

// Derives the published format from the settings, not from the running chain, so it is filled in
// even when nothing is encoded. Auto mode with a source that is not PCM reports
// AUDIO_CODEC_TYPE_PCM without a profile, the case IsSupportCodec turns down.
void AudioEncoderService::GetOutputAudioFormat(const Config_t& config, AudioCodecType_e& codec,
                                               AudioProfile_e& profile)
{
    if (config.mode == MODE_AUTO)
    {
        const bool pcm = IsPcm(config.inputSourceType);
        codec = pcm ? AUDIO_CODEC_TYPE_COMPRESSED : AUDIO_CODEC_TYPE_PCM;
        profile = pcm ? AUDIO_PROFILE_2 : AUDIO_PROFILE_NONE;
        return;
    }
    codec = config.codec;
    profile = config.codec == AUDIO_CODEC_TYPE_PCM ? AUDIO_PROFILE_NONE : config.profile;
}

Cmf::AudioEncodeChain::Config_t AudioEncoderService::GetTranslateConfig(const Config_t& config)
{
    Cmf::AudioEncodeChain::Config_t chain;
    if (config.mode == MODE_AUTO)
    {
        chain.codec = AUTO_CODEC_CODE;
        chain.profile = AUTO_PROFILE_CODE;
        chain.bitRate = GetTranslateBitrate(AUTO_BITRATE);
    }
    else
    {
        chain.codec = GetTranslateCodec(config.codec, config.profile);
        chain.profile = GetTranslateProfile(config.profile);
        chain.bitRate = GetTranslateBitrate(config.bitrate);
    }
    // The input's rate applies in both modes; auto mode fixes only codec, profile and bit rate.
    chain.sampleRate = GetTranslateSampleRate(config.inputSampleRate);
    return chain;
}

// CommitConfig turns a manual AUDIO_CODEC_TYPE_PCM away before it gets here. The other codecs
// still yield a code, some with a warning.
uint32_t AudioEncoderService::GetTranslateCodec(AudioCodecType_e codec, AudioProfile_e profile)
{
    if (codec != AUDIO_CODEC_TYPE_COMPRESSED)
    {
        if (codec == AUDIO_CODEC_TYPE_NONE || codec == AUDIO_CODEC_TYPE_PCM ||
            codec == AUDIO_CODEC_TYPE_OTHER)
        {
            TranslationLog().warn("GetTranslateCodec: The codecType(%u) is unsupported", codec);
        }
        return DEFAULT_CODEC_CODE;
    }
    if (profile >= AUDIO_PROFILE_1 && profile <= AUDIO_PROFILE_4)
    {
        // Profile 1 takes entry 0, code 4, and profile 3 takes entry 2, code 12. The range check
        // above keeps the index inside the four entries.
        return AAC_CODEC_CODES[profile - AUDIO_PROFILE_1];
    }
    return DEFAULT_CODEC_CODE;
}

uint32_t AudioEncoderService::GetTranslateProfile(AudioProfile_e profile)
{
    if (profile >= AUDIO_PROFILE_1 && profile <= AUDIO_PROFILE_4)
    {
        // The chain counts profiles from 0, so profile 4 becomes 3. An invalid profile gives 0,
        // the same as profile 1.
        return static_cast<uint32_t>(profile - AUDIO_PROFILE_1);
    }
    if (profile >= AUDIO_PROFILE_NONE && profile <= LAST_LOGGED_PROFILE)
    {
        TranslationLog().warn("GetTranslateProfile: The profile is invalid (%d)", profile);
    }
    return 0;
}

uint32_t AudioEncoderService::GetTranslateSampleRate(AudioSampleRate_e rate)
{
    switch (rate)
    {
        case AUDIO_SAMPLE_RATE_32000:
            return 32000;
        case AUDIO_SAMPLE_RATE_44100:
            return 44100;
        default:
            break;
    }
    // The encoder runs at most at 48 kHz: faster captures are converted down by the chain.
    if (rate >= AUDIO_SAMPLE_RATE_NONE && rate <= LAST_LOGGED_SAMPLE_RATE && rate != AUDIO_SAMPLE_RATE_48000)
    {
        TranslationLog().warn(
            "GetTranslateSampleRate: The sampleRate(%u) is unsupported, default sample rate", rate);
    }
    return DEFAULT_SAMPLE_RATE;
}

uint32_t AudioEncoderService::GetTranslateBitrate(AudioBitrate_e bitrate)
{
    if (bitrate >= AUDIO_BITRATE_32K && bitrate <= AUDIO_BITRATE_448K)
    {
        // The lowest code, 3, takes entry 0 (32000) and the highest, 17, takes entry 14 (448000),
        // so the table must keep one entry per enum value in order.
        return BITRATES[bitrate - AUDIO_BITRATE_32K];
    }
    if (bitrate >= AUDIO_BITRATE_NONE && bitrate <= LAST_LOGGED_BITRATE)
    {
        TranslationLog().warn("GetTranslateBitrate: The bitrate(%u) is unsupported", bitrate);
    }
    return DEFAULT_BITRATE;
}
