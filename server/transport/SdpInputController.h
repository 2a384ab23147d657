#pragma once
// Applies SDP files uploaded to a receiver to its receive stream rows. Inserts six rows into
// the "Upload" list: "VideoSdp", "VideoSdp.ch1" (IP group 1), "VideoSdp.ch2" (IP group 2) and
// the same three for "AudioSdp", each at the instance COid::Str2Oid(name, false). When a
// client sets a row's uploadProcessFile to 1, the file at uploadFilePath is parsed; each media
// description of the row's kind writes its destination address and port into the receive row
// of its path (ipmxinputIpAddress and ipmxinputPort of .g.P.T.1, status writes that the rows
// apply as their own), and the first path's stream parameters are kept per group. The file is
// then deleted and uploadFileStatus says 1 (applied) or 5 (not).
//
// The kept parameters stand in for the RTCP media information: after each RTCP receive poll
// (UpdateSdpSettings, linked by the composition root on receivers) an upload whose media came
// without valid RTCP information is published once, the video one as videodecodeNative*, the
// audio one as the AES67 and received audio settings (st2110inputaudio*). Only the last upload
// per media and group before a poll is published.
//
// What never happens: an upload never makes receive rows on a unit that has none (a
// transmitter): it reports 5 there. A file is read and deleted only when it is a regular file (no symbolic
// link) whose canonical path lies inside the upload folder "/mnt/upload/", whoever wrote
// uploadFilePath; a file over MAX_FILE_SIZE bytes is never read. A failure is never reported as
// status 1.
//
// Threads: construction and destruction on the main thread; HandleEvent on the data engine's
// thread; UpdateSdpSettings on the thread of the RTCP receive poll (the main schedule's). The
// lock serialises applying an upload against publishing; the pending flags are atomic, set
// with a store and consumed with an exchange.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cmf/Sdp.h"
#include "csf/COid.h"
#include "csf/IManagedEventSink.h"
#include "formats/UnitTypes.h"
#include "xp/CMutex.h"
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

class SdpInputController : public CSF::IManagedEventSink, private XP::CUncopyable
{
public:
    static constexpr size_t MAX_FILE_SIZE = 4096;
    static constexpr size_t GROUP_COUNT = 2;

    // The stream parameters an upload announced, as the data model codes them; 0 means the
    // upload gave no value.
    struct AudioParams_t
    {
        uint32_t audioMode = 0;       // AudioSourceType_e
        uint32_t sampleRate = 3;      // AudioSampleRate_e
        uint32_t bitDepth = 3;        // AudioBitDepth_e
        uint32_t packetInterval = 2;  // AudioPacketInterval_e
        uint32_t channelNumber = 2;
    };
    struct VideoParams_t
    {
        uint32_t videoFormat = 0;     // DisplayType_e
        uint32_t chromaFormat = 0;    // VideoChromaFormat_e
        uint32_t colorDepth = 0;      // VideoColorDepth_e
        uint32_t colorimetry = 0;     // Colorimetry_e
        uint32_t timingStandard = 0;  // VideoTimingStandard_e
    };

    // Inserts the rows, subscribes and, on a receiver (whose audio controller made the group
    // "St2110InputAudio"), writes st2110inputaudioAes67Enable.1 = 2. Logs and carries on when a
    // data-model call fails (the engine logs the refusal).
    explicit SdpInputController(CSF::CCsfServer& server);
    // Unsubscribes; the rows stay in the list.
    ~SdpInputController() override;

    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

    // The outcome of one RTCP receive poll: whether audio and video media information arrived,
    // for the audio and the video group index (the IP group minus one).
    void UpdateSdpSettings(bool audioValid, unsigned audioGroupIndex, bool videoValid,
                           unsigned videoGroupIndex);

private:
    friend class SdpInputControllerTestPeer;

    // The file's text into description; false (one log line) for an empty path, a file that is
    // refused or cannot be read, or one over MAX_FILE_SIZE bytes.
    [[nodiscard]] bool ParseSdpFile(const std::string& path, Cmf::Sdp& description);
    // False (one log line) when the file gave no usable media description of the kind.
    [[nodiscard]] bool ApplyVideoInfo(const std::string& path, unsigned ipGroup);
    [[nodiscard]] bool ApplyAudioInfo(const std::string& path, unsigned ipGroup);
    void SaveVideoParams(const Cmf::Sdp::VideoInfo_t& video, unsigned groupIndex);
    void SaveAudioParams(const Cmf::Sdp::AudioInfo_t& audio, unsigned groupIndex);
    // Writes the destination of one media description into the receive row; false (one log
    // line) when its address is no IPv4 address or the unit has no such row (a transmitter).
    [[nodiscard]] bool WriteRowDestination(const char* caller, const CSF::COid& row,
                                           const std::string& address, const std::string& port);
    // Writes a value at the published instance ".1".
    void Write(const std::string& name, uint32_t value);
    // True when the table has the instance (a group instance or a row).
    bool HasInstance(const std::string& table, const CSF::COid& instance) const;
    // The six rows, in the order of the members.
    std::array<const CSF::COid*, 6> UploadRows() const;

    CSF::CServerDataEngine& m_Engine;
    const CSF::COid m_VideoSdp;
    const CSF::COid m_AudioSdp;
    const CSF::COid m_VideoSdpCh1;
    const CSF::COid m_VideoSdpCh2;
    const CSF::COid m_AudioSdpCh1;
    const CSF::COid m_AudioSdpCh2;
    log4cpp::Category& m_Log;  // "qvl.sdpinputcontroller"
    // The records and the AES67 state: under m_Lock.
    AudioParams_t m_AudioParams[GROUP_COUNT];
    Enable_e m_Aes67Enable = ENABLE_DISABLED;
    std::atomic<uint8_t> m_AudioPending[GROUP_COUNT] = {};
    VideoParams_t m_VideoParams[GROUP_COUNT];
    std::atomic<uint8_t> m_VideoPending[GROUP_COUNT] = {};
    // The last UpdateSdpSettings arguments logged (a status run's notice, logged on change); under
    // m_Lock.
    std::string m_LoggedSettings;
    XP::CMutex m_Lock;
};
