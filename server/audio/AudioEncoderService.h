#pragma once
// The compressed-audio encoder of a transmitter: owner of the group "AudioEncode" at its
// instance. It captures the selected PCM audio from the FPGA (AudioSoundInput), encodes it with
// the media framework's AAC encode chain and writes every coded unit into the compressed-audio
// transmit ring (AudioFragmentOutput) that the FPGA packetises. It decides from the settings and
// the selected input audio (inputselectionAudioSourceType and inputselectionAudioSampleRate at
// ".0") whether the encoder can run, switches the FPGA's second audio output with its state, and
// publishes the encoder's status every 2000 ms while it is on. The encoder controller builds it
// (".1") when the build has compressed audio and releases it with itself.
//
// Every commit tears the encoder down and sets it up again when allowed: any change of the
// settings or of the input's type or rate restarts it. Set-up links the ring writer, then the
// chain, then the capture; tear-down undoes it in reverse (capture first off).
//
// Threads: ExecuteOp, HandleCsfEvent and HandleEvent come on the engine's delivery thread and only
// record values and post a commit; commits and status runs are on the schedule's thread. m_Mutex
// guards the configuration and the changed mark that both touch. The bit rate arrives on the
// capture thread (the chain delivers there) and is an atomic. The schedule's thread is stopped
// before the service is destroyed; the destructor tears the encoder down.
//
// Errors: nothing is reported to a caller. Invalid input audio (type or rate 0) leaves the
// encoder torn down ("Ignore invalid config"); a configuration the rules reject leaves it torn
// down with status 2 ("The codec is unsupported"); out-of-range codec, profile, rate or bit-rate
// values are replaced by their defaults with a warning and the encoder runs.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "audio/AudioFragmentOutput.h"
#include "audio/AudioSoundInput.h"
#include "cmf_ffmpeg/AudioEncodeChain.h"
#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "drivers/IpmxFpgaHal.h"
#include "formats/IpmxCommon.h"
#include "formats/MediaTypes.h"
#include "xp/CSchedule.h"
#include "xp/CUncopyable.h"

namespace CSF
{
class CCsfServer;
class CServerDataEngine;
}  // namespace CSF
namespace log4cpp
{
class Category;
}

class AudioEncoderService : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    struct Config_t
    {
        bool enable = false;
        ModeAutoManual_e mode = MODE_AUTO;
        AudioCodecType_e codec = AUDIO_CODEC_TYPE_COMPRESSED;
        AudioProfile_e profile = AUDIO_PROFILE_1;
        AudioBitrate_e bitrate = static_cast<AudioBitrate_e>(10);
        AudioSourceType_e inputSourceType = AUDIO_SOURCE_TYPE_PCM;
        AudioSampleRate_e inputSampleRate = AUDIO_SAMPLE_RATE_48000;
    };

    static constexpr uint32_t STATUS_PERIOD_MS = 2000;
    // The least bit rate (bit/s) that counts as encoding.
    static constexpr uint64_t MIN_RUNNING_BITRATE = 8000;

    AudioEncoderService(CSF::CCsfServer& server, XP::CSchedule& schedule, CSF::COid instance);
    ~AudioEncoderService() override;

    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void HandleCsfEvent(CSF::CsfEvent_e event) override;
    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

    // Auto mode: a PCM input (source type 3 or 5). Manual mode: any codec but PCM (1).
    static bool IsSupportCodec(AudioSourceType_e source, ModeAutoManual_e mode, AudioCodecType_e codec);
    // The codec and profile the encoder puts out for a configuration.
    static void GetOutputAudioFormat(const Config_t& config, AudioCodecType_e& codec,
                                     AudioProfile_e& profile);

    // The encode chain's configuration of a service configuration, and its translations.
    static Cmf::AudioEncodeChain::Config_t GetTranslateConfig(const Config_t& config);
    static uint32_t GetTranslateCodec(AudioCodecType_e codec, AudioProfile_e profile);
    static uint32_t GetTranslateProfile(AudioProfile_e profile);
    static uint32_t GetTranslateSampleRate(AudioSampleRate_e rate);
    static uint32_t GetTranslateBitrate(AudioBitrate_e bitrate);

private:
    void UpdateVars();
    // Transaction end: one commit posted, the pending status run withdrawn. m_Mutex held.
    void PostCommitLocked();
    void CommitConfig();
    void SetUpCodec(const Config_t& config);
    void TearDownCodec();
    void UpdateStatus();
    void ReceiveAudioBitrate(unsigned long bitrate);
    int32_t ReadInt(const std::string& name, const CSF::COid& instance);

    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    const CSF::COid m_Instance;
    log4cpp::Category& m_Log;  // "qvl.encode.audio" followed by the instance

    std::mutex m_Mutex;  // guards m_Config, m_Changed and the two events
    XP::CSchedule::CEvent m_CommitEvent;
    XP::CSchedule::CEvent m_StatusEvent;
    Config_t m_Config;
    bool m_Changed = false;

    // Schedule thread only, from here on (m_Bitrate excepted).
    Cmf::AudioEncodeChain m_Chain;
    AudioSoundInput m_SoundInput;
    AudioFragmentOutput m_FragmentOutput;
    IpmxFpgaHal m_IpmxFpga;
    std::atomic<uint64_t> m_Bitrate{0};  // bit/s, as the chain last reported it
    uint32_t m_OutputSampleRate = 0;     // Hz; 0 while no codec is set up
    uint32_t m_OutputChannels = 2;
    bool m_CodecSetUp = false;
};
