#pragma once
// The sender's SDP files. Describes the IPMX streams of IP group 1 (the transmit rows .1.P.T.1)
// as one session description kept in memory and rebuilt at once whenever a variable that feeds
// it changes. Every client write of sdpoutputSdpGenerate writes it to "/rfs/active/sdp/" as two
// files, "video_" and "audio_" followed by the file name (the host name and ".sdp", or
// DEFAULT_FILE_NAME without one), each with a ".txt" twin of the same bytes, and publishes the
// URLs "/sdp/video_<name>" and "/sdp/audio_<name>" and sdpoutputSdpGenerateStatus (1 written,
// 2 failed). The video file describes the JPEG XS stream the FPGA sends ("jxsv", written by
// Cmf::Sdp like every other field): each media's bandwidth line "b=AS:" is the encoder's output
// bit rate in kbit/s, and profile, level and sublevel are the encoder's when it names them.
//
// What never happens: a failed generation never leaves the unit without SDP files; each file
// is replaced in one step only once all four new ones were written, so a reader sees the old
// or the new file, and a failure keeps the previous files and URLs. The session part (origin
// user, id and address) is fixed at construction; later host-name or address changes reach
// only the file names and the media descriptions.
//
// Built by the composition root only when the build has the IPMX / JPEG XS path, in both unit
// modes. Owns the group "SdpOutput" (".0").
//
// Threads: construction and destruction on the main thread; HandleEvent and HandleCsfEvent,
// and so every rebuild and every file generation, on the data engine's thread. The lock keeps
// an event that arrives while the constructor still reads the rows from meeting a half-built
// configuration. The changed flag is atomic: any number of changes is consumed by one rebuild.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "cmf/Sdp.h"
#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "formats/NetworkTypes.h"
#include "xp/CIpAddress.h"
#include "xp/CMacAddress.h"
#include "xp/CMutex.h"
#include "xp/CUncopyable.h"

namespace CSF
{
class CCsfServer;
class CServerDataEngine;
}  // namespace CSF
namespace XP
{
class CSchedule;
}
namespace log4cpp
{
class Category;
}

class SdpController : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    static constexpr const char* NONE_HOST_NAME = "(none)";
    static constexpr const char* DEFAULT_FILE_NAME = "quorvale.sdp";
    static constexpr const char* SDP_DIR = "/rfs/active/sdp/";
    static constexpr const char* URL_PREFIX = "/sdp/";

    // One transmit path as the description names it.
    struct PathConfig_t
    {
        uint8_t present = 0;
        XP::CIpAddress destinationAddress;
        uint16_t destinationPort = 0;
        NetworkConnector_e connector = NETWORK_CONNECTOR_NONE;
        XP::CIpAddress sourceAddress;
        XP::CMacAddress sourceMacAddress;
    };

    // One audio transmit row: the slot of its path is filled, the other stays absent. The row
    // key (StreamRow::Key) finds the entry again when the row changes.
    struct StreamConfig_t
    {
        unsigned rowKey = 0;
        PathConfig_t path1;
        PathConfig_t path2;
    };

    struct Config_t
    {
        PathConfig_t videoPath1;
        PathConfig_t videoPath2;
        std::vector<StreamConfig_t> audio;
    };

    // Which transmit-row variable changed.
    enum SdpIpmxSetType_e
    {
        SDP_IPMX_SET_DESTINATION_ADDRESS = 0,
        SDP_IPMX_SET_DESTINATION_PORT = 1,
        SDP_IPMX_SET_STATE = 2,
        SDP_IPMX_SET_CONNECTOR = 3,
    };

    // Reads the transmit rows, builds the first description and subscribes; no file is written.
    // Logs and carries on when a data-model call fails (the engine logs the refusal).
    SdpController(CSF::CCsfServer& server, XP::CSchedule& schedule);
    // Unsubscribes and forgets the handler; the SDP files stay.
    ~SdpController() override;

    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;
    // Event 7 rebuilds the description when a change was recorded since the last rebuild.
    void HandleCsfEvent(CSF::CsfEvent_e event) override;

private:
    friend class SdpControllerTestPeer;

    void CreateDataGroup();
    void InitSdp();
    void InitStreamInfo();
    void GetPathConfig(PathConfig_t& path, const CSF::COid& row);
    CSF::COid GetNetworkConnectNicOid(NetworkConnector_e connector);
    void SetSourceIp(PathConfig_t& path, const CSF::COid& adapter);
    void InitSessionInfo();
    // The origin line's session id, unique to the unit (its first port's MAC) and to this start
    // of the controller; every description of one start keeps it.
    static std::string SessionId(const XP::CMacAddress& unitMac, uint64_t startMicros);
    // Builds a new description from the configuration and replaces the current one.
    void BuildDescription();
    void ConfigureVideoPaths(Cmf::Sdp& sdp);
    void SetVideoInfo(Cmf::Sdp& sdp, const PathConfig_t& path, int32_t index);
    void ConfigureAudioPaths(Cmf::Sdp& sdp);
    void SetAudioInfo(Cmf::Sdp& sdp, const PathConfig_t& path, int32_t index,
                      Cmf::Sdp::AudioChannelCount_e channelCount, bool secondPath);
    static std::string GetRefClock(const PathConfig_t& path);
    void HandleIpmxOutput(const CSF::COid& instance, const std::string& value, SdpIpmxSetType_e kind);
    void HandleAdapter(const CSF::COid& instance);
    void GenerateFile();
    // The file name for the stored host name.
    std::string FileNameOfHost();
    std::string GetText(const std::string& name, const CSF::COid& instance);
    uint32_t GetUInt(const std::string& name, const CSF::COid& instance);

    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;  // kept for the composition root's contract; nothing is posted
    log4cpp::Category& m_Log;   // "qvl.sdpcontroller"
    const CSF::COid m_Instance;
    XP::CMutex m_Lock;  // re-entrant: HandleEvent rebuilds through HandleCsfEvent
    // The four below: under m_Lock.
    std::string m_FileName;
    Cmf::Sdp m_Sdp;
    Cmf::Sdp::SessionInfo_t m_SessionInfo;
    Config_t m_Config;
    const std::vector<Cmf::Sdp::AudioChannelCount_e> m_AudioChannelCounts;
    std::atomic<uint8_t> m_Changed{0};
};
