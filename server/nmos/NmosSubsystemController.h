#pragma once
// The NMOS node of the unit. It owns the library node (Nmos::NmosConfigurator), every record it
// hands that node (the node configuration, the device, the senders, receivers and IS-11
// resources), the group "Nmos" with the lists "NmosDevice" and "NmosDeviceStream", and the
// event queue with its thread "NMOS-EVENT-PROC". The server root builds it, links its two
// delegates and three notices, calls Start once and destroys it last.
//
// Life: the constructor reads the node configuration from the data model, programs the FPGA's
// mDNS addresses and receive filter, hands the configuration to the library and subscribes the
// library's four reports. Start waits (a retry every 1000 ms on the main schedule) until the
// NMOS interface (nmosNic) has carrier, then builds the records, publishes them when
// nmosStartup is 1 and runs the event thread. ReRegister asks for a full re-registration
// (stop, remove, rebuild, add, start), run on the event thread 800 ms after the last request
// while the interface has carrier, re-checked every 1000 ms while it has none.
//
// Never: a producer (library report, data-model notice, timer, another controller's notice)
// waits for NMOS work; it copies its data into an event and returns. Nothing queued runs before
// Start has found carrier. A failed library call or data-model write changes nothing here.
//
// Threads: construction, the first Start and destruction on the server's start-up thread; the
// retries and the debounce timer on the main schedule; queued events on "NMOS-EVENT-PROC"; the
// library's reports on the library's thread; notices of other controllers on their threads.
// Locks, taken only in this order: m_DeviceMutex, then m_ConfigMutex or m_EventMutex;
// m_PeerMutex and m_ScheduleMutex alone. None is held while the library delivers a report to
// this object. The destructor cancels the pending retries and timer and waits for one under way,
// so the main schedule may still run while the controller goes.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "csf/COid.h"
#include "csf/CParam.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "nmos/NmosBroadcaster.h"
#include "nmos/NmosConfigurator.h"
#include "nmos/NmosRecords.h"
#include "xp/CDelegate.h"
#include "xp/CMutex.h"
#include "xp/CSchedule.h"
#include "xp/CThread.h"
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
class IpFpgaHal;

class NmosSubsystemController : public CSF::IManagedEventSink,
                                public CSF::ICsfHandler,
                                private XP::CUncopyable
{
public:
    // The resource a kind-7 event concerns; only the device is acted on.
    enum NmosResourceType_e
    {
        NMOS_RESOURCE_DEVICE = 0,
        NMOS_RESOURCE_SENDER = 1,
        NMOS_RESOURCE_RECEIVER = 2,
    };

    // nmosRegistrationMode.
    enum RegistrationMode_e
    {
        REGISTRATION_MODE_NONE = 0,
        REGISTRATION_MODE_AUTO = 1,
        REGISTRATION_MODE_MANUAL = 2,
    };
    // True exactly for the mode that uses the manual registry address.
    static bool Translate(RegistrationMode_e mode) { return mode == REGISTRATION_MODE_MANUAL; }

    // Whether a peer stream is a sender or a receiver.
    enum NmosStreamType_e
    {
        NMOS_STREAM_TYPE_SENDER = 1,
        NMOS_STREAM_TYPE_RECEIVER = 2,
    };
    // The IP group a peer stream belongs to.
    enum StreamChannel_e
    {
        STREAM_CHANNEL_IPMX = 1,
        STREAM_CHANNEL_AVC_HEVC = 2,
    };

    enum NmosEventKind_e
    {
        NMOS_EVENT_CONNECT_PEER = 0,
        NMOS_EVENT_DISCONNECT_PEER = 1,
        NMOS_EVENT_REREGISTER = 2,
        NMOS_EVENT_APPLY_REMOTE_PROFILE = 3,
        NMOS_EVENT_P2P_INFO = 4,
        NMOS_EVENT_RESOURCE_STATUS = 5,
        NMOS_EVENT_VARS_CHANGED = 6,
        NMOS_EVENT_UPDATE_RESOURCE = 7,
        NMOS_EVENT_PRIVATE_CTL = 8,
    };

    // One queued piece of work; each kind uses only its own fields.
    struct NmosEvent_t
    {
        int32_t eventKind = -1;
        std::string streamRow;                                   // 0: the NmosDeviceStream row written
        std::string varLabel;                                    // 6
        CSF::COid varInstance;                                   // 6
        std::string varValue;                                    // 6
        Nmos::NmosBroadcaster::ResourceStatus_t resourceStatus;  // 5
        Nmos::NmosBroadcaster::P2pStatus_t p2pStatus;            // 4
        Nmos::Update_e updateKind = Nmos::UPDATE_MODIFY;         // 7
        NmosResourceType_e resourceType = NMOS_RESOURCE_DEVICE;  // 7
        bool tagsOnly = false;                                   // 7
        std::string peerIp;                                      // 8
        std::string peerPort;                                    // 8
        std::string message;                                     // 8
    };

    NmosSubsystemController(CSF::CCsfServer& server, XP::CSchedule& schedule, IpFpgaHal& ipFpga);
    ~NmosSubsystemController() override;

    // Once, after the links: waits for carrier, publishes, runs the event thread.
    void Start();

    // The encoder's status values (variable, instance, value): queued as a variable change.
    void ProcessVarsEvent(const std::string& label, const std::string& instance, const std::string& value);
    // Asks the peer transmitter of the last connection for a new GOP (queued).
    void SendPrivateCtl();
    // The receiver's set of local USB devices changed.
    void UpdateUsbIpServerStatus();

    // Each returns the subscriber count afterwards; an unsubscription removes the first equal
    // functor. A peer asked for a new GOP of the encoder; an NMOS controller changed the IS-11
    // constraints (the EDID file to apply). Both fire on the library's thread.
    size_t SubscribeRestartEncoderStreamGop(const XP::CFunctor<void()>& functor);
    size_t UnsubscribeRestartEncoderStreamGop(const XP::CFunctor<void()>& functor);
    size_t SubscribeApplyEdid(const XP::CFunctor<void(const std::string&)>& functor);
    size_t UnsubscribeApplyEdid(const XP::CFunctor<void(const std::string&)>& functor);

    // A watched variable changed (engine thread): queued as a variable change.
    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldValue,
                     const std::string& newValue, const CSF::CParam& param) override;

private:
    friend class NmosSubsystemControllerTestPeer;

    using AdapterRow_t = std::pair<std::string, CSF::CParam>;

    // Data-model reads as the system's user; 0 or "" when missing.
    uint32_t ReadUInt(const std::string& name, const CSF::COid& instance);
    std::string ReadText(const std::string& name, const CSF::COid& instance);

    // Start-up and re-registration.
    bool CheckStartUpFlag();
    bool CheckNicStatus();
    void ReRegister();
    void InsertNmosReRegisterEvent();
    void ExecuteReRegister();
    // Runs a job of the main schedule unless the destructor has begun; the destructor waits
    // for one under way.
    void RunScheduled(void (NmosSubsystemController::*job)());
    void PostScheduled(XP::CSchedule::CEvent& event, void (NmosSubsystemController::*job)(),
                       uint32_t delayMs);

    // The library's resources: every record of the maps, in map order, with every flag false.
    void PushSenders(Nmos::Update_e update);
    void PushReceivers(Nmos::Update_e update);
    void AddSender();
    void RemoveSender();
    void AddReceiver();
    void RemoveReceiver();
    void AddInput();
    void AddOutput();
    // The device, then every sender, receiver, input and output.
    void AddDevice();
    // Every sender and receiver, then the device.
    void RemoveDevice();
    void UpdateResource(Nmos::Update_e update, NmosResourceType_e type, bool tagsOnly);
    void DeviceConfig();
    void NmosInputConfig();
    void NmosOutputConfig();

    // Node configuration.
    void CreateDataGroup();
    void InitConfig(unsigned long instance);
    void HandleNicUpdate(const std::string& oldNic, const std::string& newNic);
    void HandleNicUpdateLocked(const std::string& oldNic, const std::string& newNic);  // m_ConfigMutex held
    void EnableMdnsNetworkFilter();
    // nmosUnicastDomain as the node uses it: the resolver's first search domain for "" or "auto".
    static std::string UnicastDomain(const std::string& setting);
    static bool CompareNetworkAdapters(const AdapterRow_t& a, const AdapterRow_t& b);
    void SortNetworkAdapters(std::vector<AdapterRow_t>& rows);

    // The library's reports.
    void HandlePrivateCtl(const Nmos::NmosBroadcaster::PrivateCtlStatus_t& status);
    void HandleIs11ConstraintsUpdate(const Nmos::NmosBroadcaster::Is11ConstraintsStatus_t& status);
    void SubscribeLibraryReports();
    void UnsubscribeLibraryReports();

    // The event queue.
    void InsertNmosEvent(const NmosEvent_t& event);
    void InsertReceiveP2pInfoEvent(const Nmos::NmosBroadcaster::P2pStatus_t& status);
    void InsertResourceStatusEvent(const Nmos::NmosBroadcaster::ResourceStatus_t& status);
    void InsertHandleVarsEvent(const std::string& label, const std::string& instance,
                               const std::string& value);
    void InsertUpdateResourceEvent(Nmos::Update_e update, NmosResourceType_e type, bool tagsOnly);
    void InsertPrivateCtlEvent(const std::string& ip, const std::string& port, const std::string& message);
    void ClearNmosEvent();
    bool HandleNmosEvent();
    void CarryOut(const NmosEvent_t& event);

    CSF::CServerDataEngine& m_DataEngine;
    std::mutex m_EventMutex;  // guards m_Events and m_StopEvents
    XP::CSchedule& m_Schedule;
    std::mutex m_ConfigMutex;  // guards m_GeneralConfig
    Nmos::GeneralConfig_t m_GeneralConfig;
    // The records below are changed on the start-up thread before the event thread runs and on
    // the event thread afterwards; m_DeviceMutex guards m_Device across threads.
    Nmos::Device_t m_Device;
    std::map<std::string, Nmos::VideoSender_t> m_VideoSenders;
    std::map<std::string, Nmos::AudioSender_t> m_AudioSenders;
    std::map<std::string, Nmos::AncSender_t> m_AncSenders;
    std::map<std::string, Nmos::VideoReceiver_t> m_VideoReceivers;
    std::map<std::string, Nmos::AudioReceiver_t> m_AudioReceivers;
    std::map<std::string, std::vector<CSF::COid>> m_AudioReceiverTagIndex;  // m_PeerMutex
    std::map<std::string, Nmos::AncReceiver_t> m_AncReceivers;
    std::map<std::string, Nmos::Input_t> m_Inputs;
    std::map<std::string, Nmos::Output_t> m_Outputs;
    Nmos::NmosConfigurator m_Nmos;
    IpFpgaHal& m_IpFpgaHal;
    std::atomic<bool> m_ReRegisterPending{false};
    std::atomic<bool> m_HostnameChangePending{false};
    std::atomic<bool> m_NmosStarted{false};
    std::atomic<bool> m_TagUpdateEnabled{true};

    std::mutex m_ScheduleMutex;  // guards the four below
    std::condition_variable m_ScheduleCondition;
    XP::CSchedule::CEvent m_ReRegisterEvent;  // the pending debounced re-registration
    XP::CSchedule::CEvent m_StartRetryEvent;
    XP::CSchedule::CEvent m_ReRegisterRetryEvent;
    bool m_Stopping = false;     // the destructor has begun: no job runs or is posted
    int m_ScheduledRunning = 0;  // jobs of the main schedule under way

    bool m_StopEvents = false;
    XP::CThread m_EventThread;
    std::condition_variable m_EventCondition;
    std::deque<NmosEvent_t> m_Events;
    log4cpp::Category& m_Logger;
    std::map<std::string, Nmos::NmosBroadcaster::DeviceInfo_t> m_PeerDevices;  // m_PeerMutex
    CSF::COid m_LastConnectVideoOid;
    CSF::COid m_LastConnectAudioOid;
    CSF::COid m_LastConnectAncOid;
    std::string m_PeerIpAddress;  // m_PeerMutex
    std::string m_PeerPort;       // m_PeerMutex
    XP::CMutex m_PeerMutex{"nmos.peer"};
    XP::CMutex m_DeviceMutex{"nmos.device"};
    // Peer key, device id, channel key: stream id. m_PeerMutex
    std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> m_PeerStreamGroups;
    // Stream key: peer key, stream type, channel, stream id, media type. m_PeerMutex
    std::map<std::string,
             std::tuple<std::string, NmosStreamType_e, StreamChannel_e, std::string, Nmos::MediaType_e>>
        m_PeerStreams;
    XP::CDelegate<void()> m_RestartEncoderStreamGopDelegate;
    XP::CDelegate<void(const std::string&)> m_ApplyEdidDelegate;
    bool m_IpmxSupported = false;
};
