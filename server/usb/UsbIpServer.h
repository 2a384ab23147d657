#pragma once
// The receiver's USB/IP export server: it lists the USB devices plugged into the unit (rows of
// "UsbDevice"), decides by a resource score which of them are exported, binds those to the
// kernel's USB/IP host driver, serves the transmitter's import requests on TCP port 3240 and
// keeps the control link to the transmitter (UsbControlLink), over which it announces the
// devices waiting to be imported. It also recovers devices that do not come up: a kernel "add"
// that the hot-plug monitor does not confirm within 5 s, or strings that cannot be read, cut the
// host ports' power for 1 s; a device whose bind keeps failing reloads the USB/IP modules too.
//
// Tables (instance ".1"): group "UsbIpServer" (usbipserverEnable, usbipserverServerIpAddress,
// usbipserverNic written by clients, usbipserverConnectStatus by the server) and list
// "UsbDevice" (one row per listed device; usbdeviceConnect selects or deselects it). Client
// writes reach the server only as change notices of its subscriptions (HandleEvent); it
// handles no operation itself.
//
// Score: a device scores its HID interfaces, 1 when it is a camera and 1 when it is an audio
// device; the selected devices together score at most USBIP_RESOURCE_SCORE. Arrival selects a
// device that fits; every arrival and departure selects, in bus-id order, listed devices that
// fit. A client's deselection releases the device's share; a client's selection that does not
// fit is refused (logged) and leaves the device listed and unselected. The total changes only
// under the device-list lock.
//
// Imports: only the transmitter named in usbipserverServerIpAddress, and only while the control
// link is up, may import; any other connection to port 3240 is closed before its request is
// read, and the device stays bound and announced.
//
// Lifecycle: constructor (tables, subscriptions, port power on; nothing runs) -> StartServer
// (modules loaded, daemon listening, threads and monitors running) -> StopServer (threads
// cancelled, link closed, devices unbound, rows removed, modules unloaded) -> destructor, which
// stops nothing: StopServer must have run. The schedule's thread must not run jobs of this
// object once the destructor has begun (the destructor cancels every job it posted).
// Failures (a module command, the daemon's listen, a bind) are logged and retried as described
// at each step; nothing is reported to the caller.
//
// Threads:
// - the schedule's (the USB extension's private one): connection attempts, sends with the export
//   pass, closes, the stand-down, power cycles and module reloads, one at a time;
// - "QVL-UsbIpDMain": the control link's tick, posting jobs only;
// - "QVL-UsbIpDaemon": import requests;
// - "QVL-UsbIpDNotify": hot-plug messages, rows, score and the status delegate;
// - the monitors' threads: GetDeviceNotifyMsg (enqueues only) and GetEarlyNotifyMsg;
// - the TCP library's receive thread: IncomingMsg, Disconnection (reset a counter, post jobs);
// - the data engine's thread: HandleEvent.
// Locks, never two held at once: the configuration lock, the device-list lock, the early-device
// lock, and the event lock that guards the schedule slots. Binds, unbinds and the class tests run
// under the device-list lock. The connected flag, the silence counter, the power-cycle flag and
// the listening socket are atomics.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "drivers/GpioController.h"
#include "network/tcp/TcpClient.h"
#include "usb/UsbCommon.h"
#include "usb/UsbDeviceMonitor.h"
#include "usb/UsbEarlyMonitor.h"
#include "xp/CDelegate.h"
#include "xp/CMessageQueue.h"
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

class UsbIpServer : public CSF::IManagedEventSink, public CSF::ICsfHandler
{
public:
    static constexpr uint8_t USBIP_RESOURCE_SCORE = 5;
    static constexpr int USBIP_FAILURE_LIMIT = 5;
    static constexpr uint32_t MSG_ENQUEUE_WAIT_MS = 400;
    static constexpr uint32_t USB_ENUMERATION_TIMEOUT_MS = 5000;
    static constexpr uint32_t USB_VBUS_TURN_OFF_MS = 1000;
    static constexpr unsigned USB_VBUS_MIO_NUM = 16;
    static constexpr size_t NOTIFY_QUEUE_SIZE = 16;
    // A module reload follows the failed bind after this.
    static constexpr uint32_t MODULE_RELOAD_DELAY_MS = 100;
    // The daemon waits this long for a connection per pass, and retries a failed listen after
    // DAEMON_RETRY_MS.
    static constexpr uint32_t DAEMON_ACCEPT_WAIT_MS = 2000;
    static constexpr uint32_t DAEMON_RETRY_MS = 2000;

    // usbipserverConnectStatus.
    enum ConnectStatus_e : uint32_t
    {
        CONNECT_STATUS_CONNECTED = 1,
        CONNECT_STATUS_CLOSED = 2,
    };

    UsbIpServer(CSF::CCsfServer& server, XP::CSchedule& schedule);
    // The same on the server's engine (tests build one without a server).
    UsbIpServer(CSF::CServerDataEngine& engine, XP::CSchedule& schedule);
    ~UsbIpServer() override;
    UsbIpServer(const UsbIpServer&) = delete;
    UsbIpServer& operator=(const UsbIpServer&) = delete;

    void StartServer();
    void StopServer();

    // Fired on "QVL-UsbIpDNotify" after a device was listed or dropped (row included). Returns
    // the subscriber count.
    size_t SubscribeUsbStatus(const XP::CFunctor<void()>& functor);
    size_t UnsubscribeUsbStatus(const XP::CFunctor<void()>& functor);

    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

private:
    friend class UsbIpServerTestPeer;

    struct Device_t
    {
        bool selected = false;
        bool bound = false;
        int importSocket = -1;  // the transmitter's USB/IP connection; -1 when none
        std::string busId;
        UsbDeviceId_t id;
        uint8_t score = 0;
        int bindFailures = 0;  // failed binds in a row
        bool audio = false;    // HasUacFunctions, taken at arrival
    };

    struct EarlyDevice_t
    {
        uint64_t tick = 0;  // XP::Time::GetTicks1K of the latest kernel "add"
        XP::CSchedule::CEvent watchdog;
    };

    struct Config_t
    {
        bool enabled = false;
        std::string serverAddress;
        uint32_t nic = 0;
        bool changed = false;
    };

    void Construct();

    // --- the control link
    bool ProcessTcpClientMainThread();
    // One tick without its sleep; the sleep it asks for.
    uint32_t Tick();
    void OpenConnections();
    void CloseConnections();
    void SendExportOrHbeatMsg();
    void DisableUsbipServer();
    void InitTcpClient();
    void IncomingMsg(const char* data, size_t size);
    void ProcessIncommingMsg(const char* data, size_t size);
    void Disconnection(const pipe_ret_t& ret);
    void UpdateNetworkStatus();
    // Replaces a slot's pending job by functor in delayMs.
    void Repost(XP::CSchedule::CEvent& slot, void (UsbIpServer::*job)(), uint32_t delayMs);
    // Posts functor at 0 ms unless the slot holds a pending job.
    void PostUnlessPending(XP::CSchedule::CEvent& slot, void (UsbIpServer::*job)());

    // --- devices
    void GetDeviceNotifyMsg(const UsbDeviceNotifyMsg_t& msg);
    bool ProcessDeviceNotifyThread();
    void HandleDeviceNotice(const UsbDeviceNotifyMsg_t& msg);
    void AddDeviceToList(const UsbDeviceInfo_t& info);
    void RemoveDeviceFromList(const std::string& busId);
    void CalculateDevResourceScore(Device_t& device);
    void CheckAndSetupDevList();
    void AddDeviceToDatabase(const UsbDeviceInfo_t& info, const std::string& manufacturer,
                             const std::string& product);
    void RemoveDeviceFromDatabase(const std::string& busId);
    // The export pass: bus ids of the devices ready to be imported.
    std::vector<std::string> ExportPass();
    void SelectByClient(const std::string& busId, bool selected);
    void CloseAllSockets();
    void UninitDevices();
    // Readies an audio device's mixers and binds the device: bound, and the result. The caller
    // keeps the failure count. Device-list lock held.
    [[nodiscard]] bool BindLocked(Device_t& device);
    // Unbinds (when bound) and binds again, the failure count restarting. Device-list lock held.
    void RebindLocked(Device_t& device);
    void CloseDeviceUsbipSocket(int& socket);
    static bool IsDeviceSocketShutdown(int socket);

    // --- kernel and daemon
    void InitUsbipModules();
    void UninitUsbipModules();
    void InitUsbipDaemon();
    void UninitUsbipDaemon();
    bool ProcessUsbipDaemonThread();
    void ServeImport(int socket, const std::string& peer);
    void SetupUacControl();

    // --- recovery
    void GetEarlyNotifyMsg(const UsbEarlyNotifyMsg_t& msg);
    void ClearEarlyDevices();
    void ScheduleResetVbusPowerEvent();
    void ScheduleResetUsbipModulesEvent();
    void TurnVbusPowerOn();
    void TurnVbusPowerOff();
    void PostPowerCycle();

    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;

    XP::CMessageQueue<UsbDeviceNotifyMsg_t> m_NotifyQueue{NOTIFY_QUEUE_SIZE};  // locks itself
    XP::CThread m_NotifyThread;
    XP::CThread m_MainThread;
    XP::CThread m_DaemonThread;

    std::atomic<int> m_ListenSocket{-1};  // the daemon's; -1 when none
    std::atomic<uint32_t> m_SilentTicks{0};
    std::atomic<bool> m_Connected{false};
    std::atomic<bool> m_PowerCycle{false};
    // Whether a connection attempt has failed since the start (its first failure is logged).
    bool m_ConnectFailedBefore = false;  // schedule thread only

    TcpClient m_TcpClient;

    std::mutex m_ConfigMutex;  // the configuration lock
    Config_t m_Config;         // guarded by m_ConfigMutex

    std::mutex m_DevicesMutex;                  // the device-list lock
    std::map<std::string, Device_t> m_Devices;  // by bus id, ascending byte order; m_DevicesMutex
    uint8_t m_TotalScore = 0;                   // guarded by m_DevicesMutex

    std::mutex m_EarlyMutex;                              // the early-device lock
    std::map<std::string, EarlyDevice_t> m_EarlyDevices;  // by bus id; guarded by m_EarlyMutex
    // The bus ids the hot-plug monitor reported attached and not yet detached: their kernel "add",
    // read by the other monitor's thread, may come after that report. Guarded by m_EarlyMutex.
    std::set<std::string> m_AttachedDevices;

    std::mutex m_EventMutex;  // guards the six slots below
    XP::CSchedule::CEvent m_ConnectEvent;
    XP::CSchedule::CEvent m_CloseEvent;
    XP::CSchedule::CEvent m_PowerOnEvent;
    XP::CSchedule::CEvent m_ReloadEvent;
    XP::CSchedule::CEvent m_DisableEvent;
    XP::CSchedule::CEvent m_SendEvent;

    UsbDeviceMonitor m_DeviceMonitor;
    UsbEarlyMonitor m_EarlyMonitor;
    GpioController m_Gpio;
    XP::CDelegate<void()> m_StatusDelegate;  // locks itself
};
