#pragma once
// The transmitter's USB/IP import client. It listens for receivers on the control link
// (UsbControlLink: TCP 65128, the transmitter being the TCP server), imports over USB/IP every
// device a receiver announces, waits until the imported device shows up on the transmitter's
// virtual USB bus (bus 3), lists it as a row of "UsbDevice" and hands the list of ready devices
// to its subscribers (the gadget worker). Lost receivers (nine silent heartbeats, a closed
// connection) are dropped with their devices.
//
// Tables (instance ".1"): group "UsbIpClient" (usbipclientEnable and usbipclientNic, written by
// clients; usbipclientConnectStatus is read by others and never written here) and list
// "UsbDevice" (one row per ready device, instance from its local bus id: 3-1 is .3.1). Client
// writes reach the client as change notices of its subscriptions (HandleEvent).
//
// Receivers: one is served at a time. While the served receiver's link is alive (it spoke
// within the last nine heartbeats and its connection stands), a connection from another address
// is closed at once with one log line naming both, and the served receiver keeps its link and
// devices: nothing on the link proves who a peer is. Another address is served once the link
// is gone. A second connection from the served address is closed and every receiver dropped
// (the receiver is served when it connects again). While
// usbipclientEnable is not 1 (or "true") every connection is closed at once and the served
// receiver is dropped with its devices.
//
// Devices: an announced bus id that the USB/IP layer would refuse imports nothing; one that is
// announced again and again is imported with a growing back-off (IMPORT_BACKOFF_*), so a
// receiver cannot keep the schedule's thread importing. A successful
// import is unready until its device arrives; 4000 ms after the last import every device still
// unready is dropped. A bus id announced again replaces the earlier import of that device. A
// dropped import's vhci port is detached, whether its device arrived or not.
//
// Sockets: the USB/IP socket of an import is owned by its device record and closed exactly when
// the record goes. An arrival that matches no record (host, remote bus id and socket recorded
// at import) is detached, and the descriptor number recorded for its port is never closed: the
// record that owned it closed it, and the number may name something else by then. An import
// holds the client-table lock from the receiver's lookup to its record, so its device's arrival
// always finds the record.
//
// Publishing: the list of ready devices (receivers in address order, devices in remote-bus-id
// order) reaches the subscribers 0 ms after an arrival, 2000 ms after a removal, and 3000 ms
// after either while an import is unready; each change replaces the pending publication.
//
// Lifecycle: constructor (tables, subscriptions; nothing runs) -> StartClient (modules loaded,
// control-link server listening, threads and monitor running, heartbeat every 1000 ms) ->
// StopClient (threads cancelled, monitor stopped, every receiver and import removed, server
// closed, modules unloaded) -> destructor, which stops nothing: StopClient must have run. The
// schedule's thread must not run jobs of this object once the destructor has begun (the
// destructor cancels every job it posted). Failures (a module command, the server's start, an
// import) are logged; nothing is reported to the caller.
//
// Threads:
// - the schedule's (the USB extension's private one): heartbeat, received chunks and imports,
//   lost connections, the unready time-out, the disable, publishing (subscribers run here);
// - "QVL-UsbIpCAccept": accepting, replacing and dropping receivers;
// - "QVL-UsbIpCNotify": device notices, remote lookups, detaches, row inserts and removals;
// - the TCP library's receive threads and the device monitor's thread: queue and post only;
// - the data engine's thread: HandleEvent (the configuration lock only).
// Locks: the client-table lock (re-entrant) guards receivers and devices and is held across
// imports, detaches, socket closes, row writes and sends; the list lock guards the published list and is
// held while subscribers run; the configuration lock guards the recorded variables; the event
// lock guards the schedule slots. Order: client-table lock, then list lock, then event lock;
// nothing takes the client-table lock while holding another of them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "formats/NetworkTypes.h"
#include "network/tcp/TcpServer.h"
#include "usb/UsbCommon.h"
#include "usb/UsbDeviceMonitor.h"
#include "xp/CDelegate.h"
#include "xp/CMessageQueue.h"
#include "xp/CMutex.h"
#include "xp/CSchedule.h"
#include "xp/CThread.h"

namespace CSF
{
class CCsfServer;
class CServerDataEngine;
}  // namespace CSF
namespace log4cpp
{
class Category;
}

class UsbIpClient : public CSF::IManagedEventSink, public CSF::ICsfHandler
{
public:
    static constexpr uint32_t MSG_ENQUEUE_WAIT_MS = 400;
    static constexpr size_t NOTIFY_QUEUE_SIZE = 16;
    static constexpr size_t RX_QUEUE_SIZE = 64;
    static constexpr size_t DISCONNECT_QUEUE_SIZE = 16;
    // The receive job takes chunks until none arrives within this.
    static constexpr uint32_t RX_BATCH_WAIT_MS = 5;
    // Unready imports are dropped this long after the last import.
    static constexpr uint32_t UNREADY_TIMEOUT_MS = 4000;
    // Publishing delays: after an arrival, after a removal, and while an import is unready.
    static constexpr uint32_t PUBLISH_ARRIVAL_MS = 0;
    static constexpr uint32_t PUBLISH_REMOVAL_MS = 2000;
    static constexpr uint32_t PUBLISH_UNREADY_MS = 3000;
    // An announced device (receiver address and bus id) is imported at most once per back-off:
    // it starts at the first, doubles with each import that brought no device up to the last,
    // and is forgotten when the device arrives. At most IMPORT_BACKOFF_ENTRIES are kept; a new
    // device beyond them waits until one of them has served its back-off.
    static constexpr uint32_t IMPORT_BACKOFF_FIRST_MS = 1000;
    static constexpr uint32_t IMPORT_BACKOFF_LAST_MS = 30000;
    static constexpr size_t IMPORT_BACKOFF_ENTRIES = 64;
    // The receive job takes at most this many chunks and then yields to the jobs due (the
    // heartbeat) before it goes on.
    static constexpr size_t RX_BATCH_CHUNKS = 16;
    // The accept thread waits for a connection in slices of this, so a cancel ends it soon.
    static constexpr unsigned ACCEPT_SLICE_S = 1;

    using DeviceList_t = std::vector<UsbDeviceId_t>;
    using DeviceListFunctor_t = XP::CFunctor<void(const DeviceList_t&)>;

    UsbIpClient(CSF::CCsfServer& server, XP::CSchedule& schedule);
    // The same on the server's engine (tests build one without a server).
    UsbIpClient(CSF::CServerDataEngine& engine, XP::CSchedule& schedule);
    ~UsbIpClient() override;
    UsbIpClient(const UsbIpClient&) = delete;
    UsbIpClient& operator=(const UsbIpClient&) = delete;

    void StartClient();
    void StopClient();

    // Subscribers get the whole list of ready devices on the schedule's thread, under the list
    // lock: they must not call back into the client. Both return the subscriber count.
    size_t SubscribeDeviceList(const DeviceListFunctor_t& functor);
    size_t UnsubscribeDeviceList(const DeviceListFunctor_t& functor);

    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

private:
    friend class UsbIpClientTestPeer;

    struct Device_t
    {
        std::string localBusId;  // on the vhci bus; empty until the device arrives
        UsbDeviceId_t id;        // 0:0 until the device arrives
        int socket = -1;         // the import's USB/IP socket, owned here; -1 once closed
        bool ready = false;
    };

    struct Client_t
    {
        std::string ip;
        int silentBeats = 0;  // heartbeats since anything arrived from the receiver
        uint16_t port = 0;
        int socket = -1;                          // the control-link connection; -1 once closed
        std::map<std::string, Device_t> devices;  // by remote bus id, byte order
    };

    // When an announced device may be imported again.
    struct ImportBackoff_t
    {
        uint64_t notBeforeMs = 0;  // XP::Time::GetTicks1K
        uint32_t delayMs = 0;
    };

    struct TcpRxMsg_t
    {
        std::string ip;
        uint16_t port = 0;
        std::string text;
    };

    struct TcpDisconnectMsg_t
    {
        std::string ip;
        uint16_t port = 0;
    };

    void Construct();

    // --- the control link
    void InitTcpServer();
    bool ProcessTcpServerAcceptThread();
    // A connection accepted from ip:port on socket.
    void AcceptClient(const std::string& ip, uint16_t port, int socket);
    // Posts the heartbeat: every 1000 ms, the first 1000 ms from now.
    void PostHeartbeat();
    void ScheduleHeartBeatEvent();
    void IncomingMsg(const std::string& ip, uint16_t port, const std::string& text);
    void ScheduleTcpRxMsgEvent();
    void ProcessTcpServerRxMsg(const TcpRxMsg_t& msg);
    void Disconnected(const std::string& ip, uint16_t port, const std::string& message);
    void ScheduleDisconnectEvent();
    void RemoveAllClients();
    // Every receiver's connection closed, its devices removed, its record deleted. Client-table
    // lock held.
    void RemoveAllClientsLocked();
    // Closes the receiver's connection and removes its devices; the caller deletes the record.
    // Client-table lock held.
    void CloseClientLocked(Client_t& client);
    void RemoveClientDevicesLocked(Client_t& client);
    bool IsEnabled();

    // --- imports and device notices
    void AttachRemoteDevice(const std::string& ip, const std::string& busId);
    // True when the device's back-off allows an import now, which then starts its next
    // back-off. Client-table lock held.
    [[nodiscard]] bool TakeImportTurnLocked(const std::string& ip, const std::string& busId);
    void ScheduleUnreadyDeviceEvent();
    // Detaches the device's port (by its local bus id, or by the import's socket while the
    // device has not shown up), closes its socket and removes its row (when it is ready).
    // Client-table lock held; the caller deletes the record.
    void ReleaseDeviceLocked(Device_t& device);
    void GetDeviceNotifyMsg(const UsbDeviceNotifyMsg_t& msg);
    bool ProcessDeviceNotifyThread();
    void HandleDeviceNotice(const UsbDeviceNotifyMsg_t& msg);
    void AddRemoteDevice(const UsbDeviceNotifyMsg_t& msg);
    void RemoveRemoteDevice(const std::string& localBusId);
    void AddDeviceToDatabase(const UsbDeviceInfo_t& info, const std::string& manufacturer,
                             const std::string& product);
    void RemoveDeviceFromDatabase(const std::string& localBusId);

    // --- publishing
    void NotifyUsbGadget(uint32_t delayMs);
    void PublishDeviceList();

    // --- kernel
    void InitUsbipModules();
    void UninitUsbipModules();

    // Replaces a slot's pending job by job in delayMs. Event lock held.
    void RepostLocked(XP::CSchedule::CEvent& slot, void (UsbIpClient::*job)(), uint32_t delayMs);

    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;

    XP::CMessageQueue<UsbDeviceNotifyMsg_t> m_NotifyQueue{NOTIFY_QUEUE_SIZE};        // locks itself
    XP::CMessageQueue<TcpRxMsg_t> m_RxQueue{RX_QUEUE_SIZE};                          // locks itself
    XP::CMessageQueue<TcpDisconnectMsg_t> m_DisconnectQueue{DISCONNECT_QUEUE_SIZE};  // locks itself
    XP::CThread m_NotifyThread;
    XP::CThread m_AcceptThread;

    std::mutex m_ConfigMutex;                           // the configuration lock
    bool m_Enabled = false;                             // guarded by m_ConfigMutex
    NetworkConnector_e m_Nic = NETWORK_CONNECTOR_NONE;  // guarded by m_ConfigMutex

    XP::CMutex m_ClientsMutex{"UsbIpClient clients"};  // the client-table lock (re-entrant)
    std::map<std::string, Client_t> m_Clients;         // by IP text, byte order; m_ClientsMutex
    // By "<receiver address>/<bus id>"; kept across reconnections of the receiver. m_ClientsMutex
    std::map<std::string, ImportBackoff_t> m_ImportBackoff;

    std::mutex m_ListMutex;     // the list lock
    DeviceList_t m_DeviceList;  // the published list; guarded by m_ListMutex

    std::mutex m_EventMutex;  // the event lock: guards the slots below
    XP::CSchedule::CEvent m_PublishEvent;
    XP::CSchedule::CEvent m_UnreadyEvent;
    XP::CSchedule::CEvent m_HeartbeatEvent;
    XP::CSchedule::CEvent m_RxEvent;
    XP::CSchedule::CEvent m_DisconnectEvent;
    XP::CSchedule::CEvent m_DisableEvent;

    TcpServer m_TcpServer;
    bool m_TcpServerStarted = false;  // StartClient and StopClient only
    UsbDeviceMonitor m_DeviceMonitor;
    XP::CDelegate<void(const DeviceList_t&)> m_DeviceListDelegate;  // locks itself
};
