/*
 * Decodes the compressed audio of the IP stream when the input selection calls for it, and
 * publishes what the decoder reports. Notices store values and set m_Changed under m_Mutex, then
 * post CommitConfig on the schedule, which tears the running decoder down and builds a new one.
 * Data runs from the fragment input through the decode chain to the sound output, while the
 * chain's information and bitrate callbacks fill the fields UpdateStatus later writes to the data
 * engine. A sample rate change seen by the sound output mutes the second audio output for a while.
 */
#include "audio/AudioDecoderService.h"

#include <log4cpp/Category.hh>

#include <utility>

#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "drivers/FpgaMemAdapter.h"
#include "server/NoticeValue.h"

namespace
{

// The two selection variables are watched at this instance, whereas the codec is watched at the
// service's own m_Instance.
const CSF::COid INPUT_SELECTION(".0");
const char* const CODEC_VARIABLE = "audiodecodeNativeCodecType";
const char* const ACTIVE_INPUT_VARIABLE = "inputselectionActiveSrc";
const char* const AUDIO_IP_GROUP_VARIABLE = "inputselectionAudioIpGroup";

// audiodecodeStatus.
constexpr uint32_t STATUS_DECODING = 1;
constexpr uint32_t STATUS_NOT_DECODING = 2;

// Stands in after a teardown until the next decoder reports its stream: a status published in
// between shows 0 Hz and 2 channels.
constexpr uint32_t DEFAULT_CHANNELS = 2;
// audiodecodeBitsPerSample of floating-point samples (the codes below it are AudioBitDepth_e's).
constexpr uint32_t BIT_DEPTH_FLOAT = 4;

}  // namespace

AudioDecoderService::AudioDecoderService(CSF::CCsfServer& server, XP::CSchedule& schedule, CSF::COid instance)
    : CSF::IManagedEventSink("AudioDecoderService"),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_Instance(std::move(instance)),
      m_Log(log4cpp::Category::getInstance("qvl.decode.audio" + m_Instance.ToString())),
      m_FragmentInput(FpgaMemAdapter::Instance()),
      m_SoundOutput(FpgaMemAdapter::Instance()),
      m_IpmxFpga(FpgaMemAdapter::Instance())
{
    m_Log.debug("AudioDecoderService()");
    // A refused registration, table or subscription is logged by the engine; the unit runs on
    // without it.
    static_cast<void>(server.RegCsfEventHandler(this));
    // Subscribing comes before UpdateVars reads the values. In the opposite order, a change made
    // between the read and the subscription would go unnoticed.
    static_cast<void>(m_Engine.CreateGroup("AudioDecode", m_Instance, this));
    static_cast<void>(m_Engine.SubscribeVar(CODEC_VARIABLE, this, m_Instance.ToString()));
    static_cast<void>(m_Engine.SubscribeVar(ACTIVE_INPUT_VARIABLE, this, INPUT_SELECTION.ToString()));
    static_cast<void>(m_Engine.SubscribeVar(AUDIO_IP_GROUP_VARIABLE, this, INPUT_SELECTION.ToString()));
    UpdateVars();
    std::lock_guard<std::mutex> lock(m_Mutex);
    // UpdateVars has set m_Changed, so this first commit passes the check in CommitConfig even if
    // no notice ever arrives.
    m_CommitEvent = m_Schedule.AddEvent(XP::MakeFunctor(&AudioDecoderService::CommitConfig, this), 0, false);
}

// The order matters: pending jobs are cancelled and notices ended before the codec goes, so that
// nothing asks for a new set-up during the teardown. TearDownCodec runs without m_Mutex because
// the sample rate callback takes that lock.
AudioDecoderService::~AudioDecoderService()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_CommitEvent.Cancel();
        m_StatusEvent.Cancel();
        m_OutputRestartEvent.Cancel();
    }
    static_cast<void>(m_Engine.UnsubscribeVar(CODEC_VARIABLE, this, m_Instance.ToString()));
    static_cast<void>(m_Engine.UnsubscribeVar(ACTIVE_INPUT_VARIABLE, this, INPUT_SELECTION.ToString()));
    static_cast<void>(m_Engine.UnsubscribeVar(AUDIO_IP_GROUP_VARIABLE, this, INPUT_SELECTION.ToString()));
    m_Engine.ForgetHandler(this);
    TearDownCodec();
    // A rate change on the reader's thread may have posted the unmute after the cancel above;
    // the reader is stopped now.
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_OutputRestartEvent.Cancel();
    }
    m_Log.debug("~AudioDecoderService()");
}

int32_t AudioDecoderService::ReadInt(const std::string& name, const CSF::COid& instance)
{
    return m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToInt32(0);
}

// The engine is read before m_Mutex is taken, so the lock covers only the copying. The mark is set
// whether or not a value differs, which is what makes the first commit run.
void AudioDecoderService::UpdateVars()
{
    const int32_t codec = ReadInt(CODEC_VARIABLE, m_Instance);
    const int32_t group = ReadInt(AUDIO_IP_GROUP_VARIABLE, INPUT_SELECTION);
    const int32_t active = ReadInt(ACTIVE_INPUT_VARIABLE, INPUT_SELECTION);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Codec = codec;
    m_AudioIpGroup = group;
    m_ActiveInput = active;
    m_Enabled = m_ActiveInput == INPUT_TYPE_IP_STREAM && m_AudioIpGroup == INPUT_IP_GROUP_AVC_HEVC;
    m_Changed = true;
}

// Nothing is taken from the operation itself; the values this service acts on reach it as notices
// in HandleEvent.
void AudioDecoderService::ExecuteOp(CSF::COpS& /*op*/, CSF::CTxnS& /*txn*/,
                                    CSF::CServerDataEngine& /*engine*/)
{
}

void AudioDecoderService::HandleCsfEvent(CSF::CsfEvent_e event)
{
    if (event != CSF::ICsfHandler::TransactionDone)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The mark may come from an earlier notice, or from a commit that found the decoder disabled
    // and left it set.
    if (m_Changed)
    {
        PostCommitLocked();
    }
}

void AudioDecoderService::HandleEvent(const std::string& label, const CSF::COid& instance,
                                      const std::string& oldVal, const std::string& newVal,
                                      const CSF::CParam& /*param*/)
{
    m_Log.debug("HandleEvent label %s, inst %s, oldVal %s, newVal %s", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    const int32_t value = NoticeValue::ReadFlag(newVal);
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (label == CODEC_VARIABLE)
    {
        // A codec notice for another instance, or one carrying no codec, leaves the last accepted
        // codec in force and posts nothing.
        if (instance != m_Instance || value == AUDIO_CODEC_TYPE_NONE)
        {
            return;
        }
        StoreLocked(m_Codec, value);
    }
    else if (label == ACTIVE_INPUT_VARIABLE)
    {
        StoreLocked(m_ActiveInput, value);
    }
    else if (label == AUDIO_IP_GROUP_VARIABLE)
    {
        StoreLocked(m_AudioIpGroup, value);
    }
    // This tests the mark, not whether this notice altered a value, so even a repeated value posts
    // a commit while an earlier change is still waiting.
    if (m_Changed)
    {
        PostCommitLocked();
    }
}

// The caller holds m_Mutex. m_Changed is only ever set here, never cleared, so a value that
// changes and changes back before the commit still causes one. m_Enabled is worked out again after
// every store because it needs both conditions: with the IP stream active but another audio IP
// group selected, it stays false.
void AudioDecoderService::StoreLocked(int32_t& field, int32_t value)
{
    if (field != value)
    {
        m_Changed = true;
    }
    field = value;
    m_Enabled = m_ActiveInput == INPUT_TYPE_IP_STREAM && m_AudioIpGroup == INPUT_IP_GROUP_AVC_HEVC;
}

// The caller holds m_Mutex. Replacing the pending event merges a burst: if the active input and
// the IP group both change before the schedule runs, one commit sees both new values.
void AudioDecoderService::PostCommitLocked()
{
    m_CommitEvent.Cancel();
    m_CommitEvent = m_Schedule.AddEvent(XP::MakeFunctor(&AudioDecoderService::CommitConfig, this), 0, false);
}

// Tells whether the selection calls for the decoder, not whether it is decoding: it is also true
// while the codec is PCM or no sound arrives.
bool AudioDecoderService::GetState()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Enabled;
}

void AudioDecoderService::CommitConfig()
{
    bool enabled = false;
    int32_t codec = AUDIO_CODEC_TYPE_NONE;
    {
        // The settings are copied so that the slow part runs without m_Mutex.
        // ProcessAudioSampleRateChanged takes the same lock on the reader's thread, so stopping
        // that reader with the lock held could deadlock.
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_Changed)
        {
            return;
        }
        m_StatusEvent.Cancel();
        enabled = m_Enabled;
        codec = m_Codec;
    }
    // The old decoder goes in every case, even when only the codec differs, because SetUpCodec
    // ignores a call while a codec is set up.
    TearDownCodec();
    if (!enabled)
    {
        // The mark stays: the next notice or transaction end commits again.
        m_Log.debug("CommitConfig: decoder not enabled");
        std::lock_guard<std::mutex> lock(m_Mutex);
        // This status runs once: UpdateStatus posts itself again only while decoding is wanted.
        m_StatusEvent = m_Schedule.AddEvent(XP::MakeFunctor(&AudioDecoderService::UpdateStatus, this),
                                            STATUS_PERIOD_MS, false);
        return;
    }
    if (codec == AUDIO_CODEC_TYPE_NONE)
    {
        m_Log.warn("CommitConfig: Ignore invalid config");
        return;
    }
    m_Log.debug("CommitConfig: codecType:%u", static_cast<unsigned>(codec));
    // An unsupported codec still falls through to the end, so the commit counts as done and the
    // status reports that nothing is decoded.
    if (!IsSupportCodec(static_cast<AudioCodecType_e>(codec)))
    {
        m_Log.error("CommitConfig: The codecType(%u) is unsupported", static_cast<unsigned>(codec));
    }
    else
    {
        SetUpCodec(static_cast<AudioCodecType_e>(codec));
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Changed = false;
    m_StatusEvent.Cancel();
    m_StatusEvent = m_Schedule.AddEvent(XP::MakeFunctor(&AudioDecoderService::UpdateStatus, this), 0, false);
}

// Built from the consumer back to the source: the sound output is started before the chain gets
// its codec, and the fragment input starts last. The first fragment therefore finds the whole path
// connected.
void AudioDecoderService::SetUpCodec(AudioCodecType_e codec)
{
    if (m_CodecSetUp)
    {
        m_Log.debug("SetUpCodec: ignore codec setup");
        return;
    }
    m_Log.debug("SetUpCodec: Set Up audio decoder");
    m_Chain.reset();
    m_Chain = std::make_unique<Cmf::AudioDecodeChain>();
    m_Chain->SubscribeSound(XP::MakeFunctor(&AudioSoundOutput::ReceiveSound, &m_SoundOutput));
    m_SoundOutput.SubscribeSampleRateChanged(
        XP::MakeFunctor(&AudioDecoderService::ProcessAudioSampleRateChanged, this));
    m_SoundOutput.Start();
    m_Chain->SubscribeInfo(XP::MakeFunctor(&AudioDecoderService::ReceiveAudioInfo, this));
    m_Chain->SubscribeAudioBitrate(XP::MakeFunctor(&AudioDecoderService::ReceiveAudioBitrate, this));
    // A code without a decoder is logged by the chain, which then delivers nothing: status 2.
    static_cast<void>(m_Chain->SetCodec(GetTranslateCodec(codec)));
    m_FragmentInput.SubscribeFragment(XP::MakeFunctor(&Cmf::AudioDecodeChain::PutFragment, m_Chain.get()));
    m_FragmentInput.SubscribeGetSendDoneFlag(
        XP::MakeFunctor(&AudioSoundOutput::GetSendDoneFlag, &m_SoundOutput));
    m_FragmentInput.SubscribeSetSendDoneFlag(
        XP::MakeFunctor(&AudioSoundOutput::SetSendDoneFlag, &m_SoundOutput));
    m_FragmentInput.SubscribeTimestamp(XP::MakeFunctor(&AudioSoundOutput::ReceiveTimestamp, &m_SoundOutput));
    m_FragmentInput.Start();
    m_CodecSetUp = true;
}

// Takes the path apart from the source onwards. The fragment input is disconnected and stopped
// first, since its subscription holds a raw pointer to the chain, which must not be used after the
// reset. Does nothing when no codec is set up, so CommitConfig and the destructor may call it at
// any time.
void AudioDecoderService::TearDownCodec()
{
    if (!m_CodecSetUp)
    {
        m_Log.debug("TearDownCodec: ignore codec teardown");
        return;
    }
    m_Log.debug("TearDownCodec: Tear Down audio decoder");
    if (!m_Chain)
    {
        m_Log.error("TearDownCodec: invalid parameter");
        return;
    }
    m_FragmentInput.UnsubscribeFragment(XP::MakeFunctor(&Cmf::AudioDecodeChain::PutFragment, m_Chain.get()));
    m_FragmentInput.UnsubscribeGetSendDoneFlag(
        XP::MakeFunctor(&AudioSoundOutput::GetSendDoneFlag, &m_SoundOutput));
    m_FragmentInput.UnsubscribeSetSendDoneFlag(
        XP::MakeFunctor(&AudioSoundOutput::SetSendDoneFlag, &m_SoundOutput));
    m_FragmentInput.UnsubscribeTimestamp(
        XP::MakeFunctor(&AudioSoundOutput::ReceiveTimestamp, &m_SoundOutput));
    m_FragmentInput.Stop();
    m_Chain->UnsubscribeInfo(XP::MakeFunctor(&AudioDecoderService::ReceiveAudioInfo, this));
    m_Chain->UnsubscribeAudioBitrate(XP::MakeFunctor(&AudioDecoderService::ReceiveAudioBitrate, this));
    // The sound subscription is removed only after this call, so sound the chain delivers while
    // draining still reaches the output.
    m_Chain->Drain();
    m_Chain->UnsubscribeSound(XP::MakeFunctor(&AudioSoundOutput::ReceiveSound, &m_SoundOutput));
    m_Chain.reset();
    m_SoundOutput.UnsubscribeSampleRateChanged(
        XP::MakeFunctor(&AudioDecoderService::ProcessAudioSampleRateChanged, this));
    m_SoundOutput.Stop();
    // What the next decoder reports is its own.
    m_Bitrate = 0;
    m_SampleRate = 0;
    m_Channels = DEFAULT_CHANNELS;
    m_CodecSetUp = false;
}

void AudioDecoderService::UpdateStatus()
{
    bool decoding = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // With PCM or a disabled decoder the status is published once and not repeated; the next
        // completed commit starts the cycle again.
        decoding = m_Codec != AUDIO_CODEC_TYPE_PCM && m_Enabled;
        if (decoding)
        {
            m_StatusEvent.Cancel();
            m_StatusEvent = m_Schedule.AddEvent(XP::MakeFunctor(&AudioDecoderService::UpdateStatus, this),
                                                STATUS_PERIOD_MS, false);
        }
    }
    if (!decoding)
    {
        m_Bitrate = 0;
    }
    // Read once, so that the published status and bitrate rest on the same reading even if the
    // callback stores a new one meanwhile.
    const uint64_t bitrate = m_Bitrate;
    // A bitrate under the minimum counts as not decoding but is still published as it is. An
    // enabled decoder that receives nothing thus shows status 2 and bitrate 0.
    const bool running = decoding && bitrate >= MIN_RUNNING_BITRATE;
    // Sample rate and channel count are forced to 0 when decoding is not wanted; the bit depth
    // stays as last reported.
    const std::pair<const char*, std::string> values[] = {
        {"audiodecodeStatus", std::to_string(running ? STATUS_DECODING : STATUS_NOT_DECODING)},
        {"audiodecodeNativeBitrate", std::to_string(bitrate)},
        {"audiodecodeSampleRate", std::to_string(decoding ? m_SampleRate.load() : 0)},
        {"audiodecodeBitsPerSample", std::to_string(m_BitsPerSample.load())},
        {"audiodecodeChannelNumber", std::to_string(decoding ? m_Channels.load() : 0)},
    };
    for (const auto& [name, value] : values)
    {
        // A refused write is logged by the engine.
        static_cast<void>(m_Engine.UpdateVar(name, m_Instance, value));
    }
}

// Only stores the values; clients see them with the next UpdateStatus.
void AudioDecoderService::ReceiveAudioInfo(const Cmf::AudioCodecInfo_t& info)
{
    m_Log.debug("ReceiveAudioInfo: codec %u, %u Hz, %u channels, bits code %u",
                static_cast<unsigned>(info.codec), info.sampleRate, info.GetChannelCount(),
                static_cast<unsigned>(info.bitsPerSample));
    m_SampleRate = info.sampleRate;
    m_Channels = info.GetChannelCount();
    m_BitsPerSample = GetTranslateBitDepth(info.bitsPerSample);
}

void AudioDecoderService::ReceiveAudioBitrate(unsigned long bitrate)
{
    m_Bitrate = bitrate;
}

// Mutes at once and leaves the unmuting to the schedule. A further change cancels the pending
// unmute and posts a new one, so the output stays muted until OUTPUT_RESTART_MS after the last
// change.
void AudioDecoderService::ProcessAudioSampleRateChanged()
{
    m_Log.debug("ProcessAudioSampleRateChanged: second audio output muted");
    m_IpmxFpga.SetSecondAudioOutputMute(true);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_OutputRestartEvent.Cancel();
    m_OutputRestartEvent = m_Schedule.AddEvent(XP::MakeFunctor(&AudioDecoderService::StartAudioOutput, this),
                                               OUTPUT_RESTART_MS, false);
}

void AudioDecoderService::StartAudioOutput()
{
    m_Log.debug("StartAudioOutput: second audio output unmuted");
    m_IpmxFpga.SetSecondAudioOutputMute(false);
}

// Rejects PCM alone, so CommitConfig has to sort out the "none" code before asking.
bool AudioDecoderService::IsSupportCodec(AudioCodecType_e codec)
{
    return codec != AUDIO_CODEC_TYPE_PCM;
}

Cmf::AudioCodecInfo_t::Codec_e AudioDecoderService::GetTranslateCodec(AudioCodecType_e codec)
{
    // Any code other than the compressed one becomes plain AAC, so PCM and "none" must be filtered
    // out beforehand, as CommitConfig does.
    return codec == AUDIO_CODEC_TYPE_COMPRESSED ? Cmf::AudioCodecInfo_t::CODEC_AAC_ADTS
                                                : Cmf::AudioCodecInfo_t::CODEC_AAC;
}

// Maps the chain's sample format to the published code. Floating point has no AudioBitDepth_e
// value and gets 4, and a format not listed here is published as no depth.
uint32_t AudioDecoderService::GetTranslateBitDepth(Cmf::AudioCodecInfo_t::AudioBitsPerSample_e bits)
{
    switch (bits)
    {
        case Cmf::AudioCodecInfo_t::BITS_PER_SAMPLE_16:
            return AUDIO_BIT_DEPTH_16;
        case Cmf::AudioCodecInfo_t::BITS_PER_SAMPLE_20:
            return AUDIO_BIT_DEPTH_20;
        case Cmf::AudioCodecInfo_t::BITS_PER_SAMPLE_24:
            return AUDIO_BIT_DEPTH_24;
        case Cmf::AudioCodecInfo_t::BITS_PER_SAMPLE_FLOAT:
            return BIT_DEPTH_FLOAT;
        default:
            return AUDIO_BIT_DEPTH_NONE;
    }
}
