#pragma once
// Recognises the H.264/H.265 stream the receive ring delivers: for each new stream it builds the
// media framework's defragmenter and data extractor of the codec, feeds them the ring's
// fragments and probes the stream for its description (size, pixel format, frame rate,
// profile, level), for B-frames and for an I-frame. What it learned goes to the stream-info
// subscribers as a VideoStreamInfo_t, normally twice: when the B-frame probe ends and when the
// probe finishes on an I-frame (or gives up after PROBE_TIMEOUT_US). After the probe it either
// forwards every access unit to its access-unit subscribers or tears the recogniser down and
// leaves the stream to the codec unit, as configured.
//
// States: 0 idle (no recogniser), 1 probing, 2 forwarding. A codec notice of 1 or 2 sets up
// (state 1); the next fragment after the probe goes to state 2 (forwarding configured) or 0;
// end of stream or a codec change leaves state 1 or 2 for 0 (a change sets up again at once).
// When forwarding is configured and a subscriber refused the probe's last description
// (RefuseStreamInfo), the next fragment after the probe starts a new probe of the same codec
// instead (state 1): a stream whose parameter sets come after the probe's time-out is still
// described once they come.
// The access unit that finishes the probe is the first a decoder is handed: when it lacks the
// stream's parameter sets (a sender that sends them only at the stream's start, or with an
// earlier I-frame), the last ones the probe saw go in front of its slices, so that the decoder
// can decode the picture it is given.
// After forwarding was switched on the stored codec is 0, so the next codec notice, even of the
// same codec, starts a new probe. End of stream while forwarding first forwards the access unit
// the defragmenter still holds (the stream's last).
//
// Threads: every Receive* notice comes from the ring reader's one thread, so the probe runs on
// it without a lock. m_InfoMutex guards the stream info against the owner's threads; the
// stream-info subscribers are called with it held and must not call back into the parser, but
// for RefuseStreamInfo, which only sets a flag.
//
// Errors: none returned; unsupported codecs and incomplete descriptions are warnings in
// "qvl.vcustreamparser".

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "cmf/Fragment.h"
#include "cmf/VideoAccessUnit.h"
#include "cmf/VideoCodecInfo.h"
#include "codec/HcStreamTypes.h"
#include "xp/CDelegate.h"

namespace Cmf
{
class VideoDataExtractor;
class VideoDefragmenter;
}  // namespace Cmf

namespace log4cpp
{
class Category;
}

struct VideoParserConfig_t
{
    uint32_t probeBFramesWindowUs = 0;  // how long the probe looks for a B-frame
    bool forwardAu = false;             // forward access units after the probe
};

struct VideoStreamInfo_t
{
    Cmf::VideoCodecInfo_t codecInfo;
    HcCodec_e codec = HC_CODEC_NONE;
    HcStreamGopMode_e gopMode = HC_STREAM_GOP_MODE_NONE;
    bool bFrames = false;
    bool iFrameProbeFinished = false;
};

class VideoStreamParser
{
public:
    static constexpr uint64_t PROBE_TIMEOUT_US = 5000000;

    enum State_e : uint32_t
    {
        STATE_IDLE = 0,
        STATE_PROBING = 1,
        STATE_FORWARDING = 2,
    };

    VideoStreamParser();
    ~VideoStreamParser();
    VideoStreamParser(const VideoStreamParser&) = delete;
    VideoStreamParser& operator=(const VideoStreamParser&) = delete;

    void Configure(const VideoParserConfig_t& config);

    // Called with m_InfoMutex held: a subscriber never calls back into the parser.
    size_t SubscribeStreamInfo(const XP::CFunctor<void(const VideoStreamInfo_t&)>& functor);
    size_t UnsubscribeStreamInfo(const XP::CFunctor<void(const VideoStreamInfo_t&)>& functor);
    size_t SubscribeAccessUnit(const XP::CFunctor<void(const Cmf::VideoAccessUnit&)>& functor);
    size_t UnsubscribeAccessUnit(const XP::CFunctor<void(const Cmf::VideoAccessUnit&)>& functor);

    void ReceiveStreamCodec(const HcCodec_e& codec);
    void ReceiveStreamGopMode(const HcStreamGopMode_e& gopMode);
    void ReceiveFragment(const Cmf::Fragment& fragment);
    void ReceiveEndOfStream();
    void ResetStreamInfo();
    // The description being published is of no use to the subscriber (it lacks what the
    // subscriber needs): the probe starts again when it ends. Any thread, a stream-info
    // subscriber included; each publication clears it.
    void RefuseStreamInfo();

    // A copy of what the parser knows now.
    VideoStreamInfo_t GetStreamInfo() const;
    State_e GetState() const { return m_State; }
    // Whether the last description published was refused (until the next one is published).
    bool IsStreamInfoRefused() const { return m_Refused.load(std::memory_order_acquire); }

private:
    void SetUpCodec(bool avc);
    void TearDownCodec();
    // A new probe of the stream's codec, after a refused description.
    void RestartProbe();
    void TurnOnAuForwarding();
    void TurnOffAuForwarding();
    // Publishes the stream info; m_InfoMutex is held.
    bool FinishProbe();
    void PublishStreamInfo();
    void ResetStreamInfoLocked();
    void ClearProbeFlags();
    void DestroyRecogniser();

    // Which of m_ParameterSets the NAL unit (header first) is; -1 for none.
    int ParameterSetSlot(const uint8_t* nal, size_t size) const;
    // Keeps the parameter sets that come before the access unit's first slice.
    void KeepParameterSets(const Cmf::VideoAccessUnit& au);
    // The access unit with the kept parameter sets in front of its slices (after an access unit
    // delimiter) when it lacks one the codec needs; else the access unit itself.
    Cmf::VideoAccessUnit WithParameterSets(const Cmf::VideoAccessUnit& au) const;

    void ReceiveAccessUnit(const Cmf::VideoAccessUnit& au);
    void ReceiveCodecInfo(const Cmf::VideoCodecInfo_t& info);
    void ForwardAccessUnit(const Cmf::VideoAccessUnit& au);

    XP::CDelegate<void(const VideoStreamInfo_t&)> m_StreamInfoSubscribers;
    XP::CDelegate<void(const Cmf::VideoAccessUnit&)> m_AccessUnitSubscribers;
    VideoStreamInfo_t m_StreamInfo;  // guarded by m_InfoMutex
    mutable std::mutex m_InfoMutex;
    // The probe, on the ring reader's thread only.
    bool m_CodecInfoReceived = false;
    bool m_BFrameSeen = false;
    bool m_BFrameProbeDone = false;
    bool m_IFrameSeen = false;
    uint64_t m_PictureCount = 0;
    State_e m_State = STATE_IDLE;
    uint64_t m_ProbeStartUs = 0;
    bool m_ProbeFinished = false;
    bool m_CodecSetUp = false;
    bool m_Forwarding = false;
    bool m_Avc = true;  // the codec of the recogniser
    // The last VPS (H.265 only), SPS and PPS the probe saw, each with a start code, in the
    // order a decoder needs them; one of each kind, as the senders of this system send them.
    std::array<std::vector<uint8_t>, 3> m_ParameterSets;
    std::atomic<bool> m_Refused{false};  // the last published description was refused
    // Written by Configure before the stream starts.
    uint32_t m_ProbeBFramesWindowUs = 0;
    bool m_ForwardAu = false;
    std::unique_ptr<Cmf::VideoDefragmenter> m_Defragmenter;
    std::unique_ptr<Cmf::VideoDataExtractor> m_Extractor;
    log4cpp::Category& m_Log;
};
