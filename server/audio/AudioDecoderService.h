#pragma once
// The compressed-audio decoder of a receiver: owner of the group "AudioDecode" at its instance.
// While the active input is an IP stream whose audio comes from the H.264/H.265 group
// (inputselectionActiveSrc 3 and inputselectionAudioIpGroup 2 at ".0"), it reads the compressed
// audio the FPGA stores in the receive ring (AudioFragmentInput), decodes it with the media
// framework's decode chain and hands the PCM to the FPGA's playback (AudioSoundOutput). It
// publishes the decoder's status every 2000 ms while it decodes, and mutes the FPGA's second
// audio output from each sample-rate change of the playback until 1000 ms after the last one.
// The decoder controller builds it (".1") when the build has compressed audio and releases it
// with itself. The stream side writes the received codec (audiodecodeNativeCodecType).
//
// Every commit tears the decoder down and sets it up again when allowed: any change of the
// codec, the active input or the audio IP group restarts it. Set-up links the playback to a new
// chain, the chain to the ring reader, and starts the reader last; tear-down unlinks and stops
// the reader first, drains and destroys the chain, then stops the playback.
//
// Threads: notices and the transaction end come on the engine's delivery thread and only record
// values and post a commit; commits, status runs and the delayed unmute are on the schedule's
// thread. m_Mutex guards the recorded values, the changed mark and the three events. The decode
// path (the ring reader's thread) reports the codec information, the bit rate and rate changes:
// those values are atomics, and the rate change posts the unmute under m_Mutex. The schedule's
// thread is stopped before the service is destroyed; the destructor tears the decoder down.
//
// Errors: nothing is reported to a caller. A codec of 0 leaves the decoder torn down ("Ignore
// invalid config"), a codec of 1 too, with status 2 ("The codecType(%u) is unsupported").

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "audio/AudioFragmentInput.h"
#include "audio/AudioSoundOutput.h"
#include "cmf/AudioCodecInfo.h"
#include "cmf_ffmpeg/AudioDecodeChain.h"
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

class AudioDecoderService : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    static constexpr uint32_t STATUS_PERIOD_MS = 2000;
    static constexpr uint32_t OUTPUT_RESTART_MS = 1000;
    // The least bit rate (bit/s) that counts as decoding.
    static constexpr uint64_t MIN_RUNNING_BITRATE = 8000;

    AudioDecoderService(CSF::CCsfServer& server, XP::CSchedule& schedule, CSF::COid instance);
    ~AudioDecoderService() override;

    // Client writes are taken by the engine as they are; the service acts on notices only.
    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void HandleCsfEvent(CSF::CsfEvent_e event) override;
    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

    // Enabled: an IP stream whose audio comes from IP group 2.
    bool GetState();
    static bool IsSupportCodec(AudioCodecType_e codec);
    // The decode chain's codec code of a received codec.
    static Cmf::AudioCodecInfo_t::Codec_e GetTranslateCodec(AudioCodecType_e codec);
    // The audiodecodeBitsPerSample code of the chain's sample form.
    static uint32_t GetTranslateBitDepth(Cmf::AudioCodecInfo_t::AudioBitsPerSample_e bits);

    // The decode path's reports (the ring reader's thread).
    void ReceiveAudioInfo(const Cmf::AudioCodecInfo_t& info);
    void ReceiveAudioBitrate(unsigned long bitrate);
    void ProcessAudioSampleRateChanged();

private:
    void UpdateVars();
    // m_Mutex held: stores a notice's value, recomputes enabled, marks a change.
    void StoreLocked(int32_t& field, int32_t value);
    // Transaction end: one commit posted. m_Mutex held.
    void PostCommitLocked();
    void CommitConfig();
    void SetUpCodec(AudioCodecType_e codec);
    void TearDownCodec();
    void UpdateStatus();
    void StartAudioOutput();
    int32_t ReadInt(const std::string& name, const CSF::COid& instance);

    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    const CSF::COid m_Instance;
    log4cpp::Category& m_Log;  // "qvl.decode.audio" followed by the instance

    std::mutex m_Mutex;  // guards the three events and the values down to m_Changed
    XP::CSchedule::CEvent m_CommitEvent;
    XP::CSchedule::CEvent m_StatusEvent;
    XP::CSchedule::CEvent m_OutputRestartEvent;
    bool m_Enabled = false;
    int32_t m_Codec = AUDIO_CODEC_TYPE_COMPRESSED;  // AudioCodecType_e
    int32_t m_ActiveInput = INPUT_TYPE_NONE;        // InputType_e
    int32_t m_AudioIpGroup = INPUT_IP_GROUP_NONE;   // InputIpGroup_e
    bool m_Changed = false;

    // Schedule thread only, from here on (the atomics excepted).
    std::unique_ptr<Cmf::AudioDecodeChain> m_Chain;  // exists from set-up to tear-down
    AudioFragmentInput m_FragmentInput;
    AudioSoundOutput m_SoundOutput;
    IpmxFpgaHal m_IpmxFpga;
    std::atomic<uint64_t> m_Bitrate{0};  // bit/s, as the chain last reported it
    std::atomic<uint32_t> m_SampleRate{0};
    std::atomic<uint32_t> m_Channels{2};
    std::atomic<uint32_t> m_BitsPerSample{0};  // audiodecodeBitsPerSample code
    bool m_CodecSetUp = false;
};
