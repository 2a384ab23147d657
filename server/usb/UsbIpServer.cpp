/*
 * Offers locally plugged USB devices to one configured transmitter over USB/IP. Hot-plug notices
 * pass through a queue to a notify thread, which scores each device, lists it and binds it while
 * points remain. A main thread ticks the control link: it posts connects, closes and heartbeats to
 * the schedule, and each heartbeat carries the bus ids ready for import. A daemon thread accepts
 * the imports and hands each socket to its device. m_DevicesMutex guards the device list and the
 * point total. When binding or enumeration fails, the USB supply is cut and restored, with a
 * module reload if binds keep failing.
 */
#include "usb/UsbIpServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <log4cpp/Category.hh>

#include "csf/CEngineAttach.h"
#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "formats/UnitTypes.h"
#include "hw/HardwareSeam.h"
#include "server/CommonInterface.h"
#include "server/NoticeValue.h"
#include "usb/UsbControlLink.h"
#include "usb/usbip/usbip-utils/UsbIpUtils.h"
#include "xp/Str.h"
#include "xp/Time.h"

namespace
{

const CSF::COid INSTANCE(".1");
const char* const SERVER_GROUP = "UsbIpServer";
const char* const DEVICE_LIST = "UsbDevice";
const char* const ENABLE_VAR = "usbipserverEnable";
const char* const ADDRESS_VAR = "usbipserverServerIpAddress";
const char* const NIC_VAR = "usbipserverNic";
const char* const STATUS_VAR = "usbipserverConnectStatus";
// Unlike the variables above, this one exists per device row: its instance holds the bus id, which
// is why it is subscribed with ".%" and not with INSTANCE.
const char* const CONNECT_VAR = "usbdeviceConnect";

// The daemon's wait for a connection is cut into slices so a cancel ends it soon.
constexpr int DAEMON_POLL_SLICE_MS = 100;
}  // namespace

UsbIpServer::UsbIpServer(CSF::CCsfServer& server, XP::CSchedule& schedule)
    : UsbIpServer(server.GetDataEngine(), schedule)
{
}

// The threads are only set up here; StartServer runs them. Until then notices and jobs have
// nothing to serve them but the schedule.
UsbIpServer::UsbIpServer(CSF::CServerDataEngine& engine, XP::CSchedule& schedule)
    : CSF::IManagedEventSink("UsbIpServer"),
      m_Log(log4cpp::Category::getInstance("qvl.usbipserver")),
      m_Engine(engine),
      m_Schedule(schedule),
      m_NotifyThread(XP::MakeFunctor(&UsbIpServer::ProcessDeviceNotifyThread, this), "QVL-UsbIpDNotify",
                     XP::CThread::GetPriority(), XP::CThread::GetPolicy()),
      m_MainThread(XP::MakeFunctor(&UsbIpServer::ProcessTcpClientMainThread, this), "QVL-UsbIpDMain",
                   XP::CThread::GetPriority(), XP::CThread::GetPolicy()),
      m_DaemonThread(XP::MakeFunctor(&UsbIpServer::ProcessUsbipDaemonThread, this), "QVL-UsbIpDaemon",
                     XP::CThread::GetPriority(), XP::CThread::GetPolicy())
{
    Construct();
}

// Subscribes before reading the configuration, so a write that falls between the two steps still
// arrives through HandleEvent and is not lost.
void UsbIpServer::Construct()
{
    const CSF::CEngineAttach attached;
    static_cast<void>(m_Engine.RegCsfEventHandler(this));
    static_cast<void>(m_Engine.CreateGroup(SERVER_GROUP, INSTANCE, this));
    static_cast<void>(m_Engine.CreateList(DEVICE_LIST, INSTANCE, this));
    for (const char* variable : {ENABLE_VAR, ADDRESS_VAR, NIC_VAR})
    {
        static_cast<void>(m_Engine.SubscribeVar(variable, this, INSTANCE.ToString()));
    }
    static_cast<void>(m_Engine.SubscribeVar(CONNECT_VAR, this, ".%"));

    const auto read = [this](const char* variable)
    { return m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, variable, INSTANCE).Val().ToString(); };
    {
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        m_Config.enabled = NoticeValue::ReadFlag(read(ENABLE_VAR)) == ENABLE_ENABLED;
        m_Config.nic = XP::Str::FromStr<uint32_t>(read(NIC_VAR));
        m_Config.serverAddress = read(ADDRESS_VAR);
        // The values just read are the starting point, not a change.
        m_Config.changed = false;
    }

    // Besides switching the supply on, this clears m_PowerCycle, without which GetDeviceNotifyMsg
    // would drop the first attach notices.
    TurnVbusPowerOn();
    static_cast<void>(
        m_EarlyMonitor.SubscribeNotifyMsg(XP::MakeFunctor(&UsbIpServer::GetEarlyNotifyMsg, this)));
    static_cast<void>(
        m_DeviceMonitor.SubscribeNotifyMsg(XP::MakeFunctor(&UsbIpServer::GetDeviceNotifyMsg, this)));
}

UsbIpServer::~UsbIpServer()
{
    // The notices are cut off before the jobs are cancelled: both handlers lead to new jobs on the
    // schedule, and one posted after the cancelling below would outlive this object.
    static_cast<void>(
        m_DeviceMonitor.UnsubscribeNotifyMsg(XP::MakeFunctor(&UsbIpServer::GetDeviceNotifyMsg, this)));
    static_cast<void>(
        m_EarlyMonitor.UnsubscribeNotifyMsg(XP::MakeFunctor(&UsbIpServer::GetEarlyNotifyMsg, this)));
    {
        const CSF::CEngineAttach attached;
        for (const char* variable : {ENABLE_VAR, ADDRESS_VAR, NIC_VAR})
        {
            static_cast<void>(m_Engine.UnsubscribeVar(variable, this, INSTANCE.ToString()));
        }
        static_cast<void>(m_Engine.UnsubscribeVar(CONNECT_VAR, this, ".%"));
    }
    m_StatusDelegate.Clear();
    // No job of a destroyed server may run: every slot and watchdog goes.
    ClearEarlyDevices();
    {
        std::lock_guard<std::mutex> lock(m_EventMutex);
        for (XP::CSchedule::CEvent* slot :
             {&m_ConnectEvent, &m_CloseEvent, &m_PowerOnEvent, &m_ReloadEvent, &m_DisableEvent, &m_SendEvent})
        {
            slot->Cancel();
        }
    }
    m_Engine.ForgetHandler(this);
}

// --- start and stop ----------------------------------------------------------------------------

void UsbIpServer::StartServer()
{
    m_Log.debug("StartServer: start usbip server");
    // The order matters. The modules come before the daemon and before any bind, the client's
    // handlers are in place before the main thread can ask for a connection, and the monitors
    // start last so that the notify thread is there to empty the queue. A thread that fails to
    // start is logged and the rest still comes up.
    InitUsbipModules();
    InitUsbipDaemon();
    InitTcpClient();
    for (XP::CThread* thread : {&m_NotifyThread, &m_MainThread, &m_DaemonThread})
    {
        if (!thread->Run())
        {
            m_Log.error("StartServer: thread %s did not start", thread->GetName().c_str());
        }
    }
    m_EarlyMonitor.StartMonitor();
    m_DeviceMonitor.StartMonitor();
}

void UsbIpServer::StopServer()
{
    m_Log.debug("StopServer: stop usbip server");
    // The threads go first, because the daemon thread would open a new listening socket as soon as
    // it found the old one closed, and the main thread would post a new connect.
    m_NotifyThread.Cancel();
    m_MainThread.Cancel();
    m_DaemonThread.Cancel();
    m_EarlyMonitor.StopMonitor();
    m_DeviceMonitor.StopMonitor();
    // This binds the selected devices again, ready for a next link, so UninitDevices has to follow
    // it to hand them back to the system before the modules are removed.
    CloseAllSockets();
    UninitDevices();
    UninitUsbipDaemon();
    UninitUsbipModules();
}

size_t UsbIpServer::SubscribeUsbStatus(const XP::CFunctor<void()>& functor)
{
    // The functor is called from HandleDeviceNotice after a device was added or removed. Emptying
    // the whole list in UninitDevices does not fire it.
    return m_StatusDelegate.Subscribe(functor);
}

size_t UsbIpServer::UnsubscribeUsbStatus(const XP::CFunctor<void()>& functor)
{
    return m_StatusDelegate.Unsubscribe(functor);
}

// --- configuration -----------------------------------------------------------------------------

void UsbIpServer::HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                              const std::string& newVal, const CSF::CParam& /*param*/)
{
    m_Log.debug("HandleEvent: label %s, inst %s, oldVal %s, newVal %s", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    if (label == CONNECT_VAR)
    {
        // Only the selection and the points change here. Binding, unbinding and closing the import
        // socket are left to the next ExportPass.
        SelectByClient(GetBusidFromOid(instance), NoticeValue::ReadFlag(newVal) == ENABLE_ENABLED);
        return;
    }
    if (label != ENABLE_VAR && label != ADDRESS_VAR && label != NIC_VAR)
    {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        if (label == ENABLE_VAR)
        {
            m_Config.enabled = NoticeValue::ReadFlag(newVal) == ENABLE_ENABLED;
        }
        else if (label == ADDRESS_VAR)
        {
            m_Config.serverAddress = newVal;
        }
        else
        {
            m_Config.nic = XP::Str::FromStr<uint32_t>(newVal);
        }
        // Read by OpenConnections, which then logs a failed attempt even if earlier failures
        // already silenced the log.
        m_Config.changed = true;
    }
    m_Log.debug("HandleEvent: network config changed");
    std::lock_guard<std::mutex> lock(m_EventMutex);
    // The close must run before the open, since OpenConnections returns at once while m_Connected
    // is set. The same pair serves a switch to disabled: the link is closed and the open then
    // finds enabled false. Several writes in a row, such as address and then NIC, restart both
    // delays and end in one reconnect.
    Repost(m_CloseEvent, &UsbIpServer::CloseConnections, UsbControlLink::RECONFIGURE_CLOSE_MS);
    Repost(m_ConnectEvent, &UsbIpServer::OpenConnections, UsbControlLink::RECONFIGURE_CONNECT_MS);
}

// Replaces a waiting job, so the delay counts from the latest call. The caller holds m_EventMutex,
// which guards the slots.
void UsbIpServer::Repost(XP::CSchedule::CEvent& slot, void (UsbIpServer::*job)(), uint32_t delayMs)
{
    slot.Cancel();
    slot = m_Schedule.AddEvent(XP::MakeFunctor(job, this), delayMs);
}

// The opposite of Repost: a waiting job keeps its place and the new request is dropped. The caller
// holds m_EventMutex here too.
void UsbIpServer::PostUnlessPending(XP::CSchedule::CEvent& slot, void (UsbIpServer::*job)())
{
    if (!slot.IsPending())
    {
        slot = m_Schedule.AddEvent(XP::MakeFunctor(job, this), 0);
    }
}

// --- the control link --------------------------------------------------------------------------

bool UsbIpServer::ProcessTcpClientMainThread()
{
    // One turn of the thread: Tick does the work and returns the pause in milliseconds until the
    // next turn.
    return XP::CThread::Sleep(Tick());
}

uint32_t UsbIpServer::Tick()
{
    {
        // The configuration lock is released before the event lock is taken, as in HandleEvent, so
        // the two are not nested and cannot deadlock.
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        if (!m_Config.enabled)
        {
            return UsbControlLink::RECEIVER_DISABLED_TICK_MS;
        }
    }
    std::lock_guard<std::mutex> lock(m_EventMutex);
    if (m_Connected)
    {
        // fetch_add returns the count before this tick, and IncomingMsg sets it back to 0. With a
        // limit of 3, silent ticks that see 0 and 1 send a heartbeat, and the third, which sees 2,
        // closes the link.
        if (m_SilentTicks.fetch_add(1) < UsbControlLink::RECEIVER_SILENT_TICKS - 1)
        {
            // A send still waiting (the schedule is busy) is not doubled.
            PostUnlessPending(m_SendEvent, &UsbIpServer::SendExportOrHbeatMsg);
        }
        else
        {
            m_Log.debug("Tick: disconnect because heartbeat timeout");
            Repost(m_CloseEvent, &UsbIpServer::CloseConnections, 0);
        }
    }
    else
    {
        // One attempt can hold the schedule for the connect time-out: never queue a second.
        PostUnlessPending(m_ConnectEvent, &UsbIpServer::OpenConnections);
    }
    return UsbControlLink::RECEIVER_TICK_MS;
}

void UsbIpServer::OpenConnections()
{
    // Works on a copy so that m_ConfigMutex is not held through the connect, which can last the
    // whole time-out and would block HandleEvent and Tick. The copy keeps the changed flag as it
    // was before the reset.
    Config_t config;
    {
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        config = m_Config;
        m_Config.changed = false;
    }
    // Checked again because the job may have waited: the receiver can have been disabled, or the
    // link opened, since it was posted.
    if (!config.enabled || m_Connected)
    {
        return;
    }
    const std::string interfaceName =
        CommonInterface::GetTranslateNetworkName(static_cast<NetworkConnector_e>(config.nic));
    // A client left disconnected by its receive thread still holds its socket.
    static_cast<void>(m_TcpClient.close());
    const pipe_ret_t ret = m_TcpClient.connectTo(config.serverAddress, UsbControlLink::PORT,
                                                 UsbControlLink::CONNECT_TIMEOUT_S, interfaceName);
    if (ret.isSuccessful())
    {
        m_Log.debug("OpenConnections: connect to %s success", config.serverAddress.c_str());
        // The count is cleared before m_Connected is set. In the other order a tick on the main
        // thread could see the new link with an old count and close it at once.
        m_SilentTicks = 0;
        m_Connected = true;
        UpdateNetworkStatus();
        // Sent right away, so the transmitter learns of the ready devices without waiting for the
        // next tick.
        SendExportOrHbeatMsg();
        return;
    }
    // While the transmitter is away every tick tries again, so only the first failure is logged,
    // and one that follows a configuration change.
    if (!m_ConnectFailedBefore || config.changed)
    {
        m_Log.debug("OpenConnections: connect to %s failed: %s", config.serverAddress.c_str(),
                    ret.message().c_str());
    }
    m_ConnectFailedBefore = true;
}

void UsbIpServer::CloseConnections()
{
    m_Log.debug("CloseConnections: close connections %d", m_Connected ? 1 : 0);
    if (!m_Connected)
    {
        return;
    }
    // Cleared before the sockets are closed. ServeImport tests the flag under m_DevicesMutex
    // before it stores a socket, and CloseAllSockets takes that lock afterwards: an import racing
    // with the close is either refused there or already listed and closed here.
    m_Connected = false;
    CloseAllSockets();
    UpdateNetworkStatus();
}

void UsbIpServer::SendExportOrHbeatMsg()
{
    // One message goes out per call even when no device is ready, which keeps traffic on the link.
    // The send result is not needed: a dead link shows itself through Disconnection or through the
    // silent ticks.
    const std::string message = UsbControlLink::BuildMessage(ExportPass());
    static_cast<void>(m_TcpClient.sendMsg(message.data(), message.size()));
}

void UsbIpServer::DisableUsbipServer()
{
    // Reaches HandleEvent through the subscription, as a client's write would.
    const CSF::CEngineAttach attached;
    // Once enabled is false, Tick posts no more connects, so the receiver stays off the link until
    // it is enabled again; the close posted by HandleEvent ends the present one.
    static_cast<void>(m_Engine.UpdateVar(ENABLE_VAR, INSTANCE, std::to_string(ENABLE_DISABLED)));
}

void UsbIpServer::InitTcpClient()
{
    client_observer_t observer;
    // Both handlers only reset a counter or post a job. The client is closed later on the schedule
    // and not from within its own callback.
    observer.incomingPacketHandler = [this](const char* data, size_t size) { IncomingMsg(data, size); };
    observer.disconnectionHandler = [this](const pipe_ret_t& ret) { Disconnection(ret); };
    m_TcpClient.subscribe(observer);
}

void UsbIpServer::IncomingMsg(const char* data, size_t size)
{
    // Anything received proves the transmitter alive.
    m_SilentTicks = 0;
    // Such a chunk is not parsed, though it has already counted as a sign of life.
    if (data == nullptr || size > UsbControlLink::MAX_CHUNK)
    {
        return;
    }
    ProcessIncommingMsg(data, size);
}

void UsbIpServer::ProcessIncommingMsg(const char* data, size_t size)
{
    // Anything but a disconnect request needs no answer; it has done its work by resetting the
    // silent ticks.
    if (!UsbControlLink::IsDisconnect(data, size))
    {
        return;
    }
    m_Log.debug("ProcessIncommingMsg: Disconnect message");
    std::lock_guard<std::mutex> lock(m_EventMutex);
    Repost(m_DisableEvent, &UsbIpServer::DisableUsbipServer, 0);
}

void UsbIpServer::Disconnection(const pipe_ret_t& ret)
{
    m_Log.debug("Disconnection: server disconnect event (%s)", ret.message().c_str());
    std::lock_guard<std::mutex> lock(m_EventMutex);
    // m_Connected stays set until the posted job runs, so Tick does not start a new connection
    // before CloseConnections has released the import sockets and bound the devices anew.
    Repost(m_CloseEvent, &UsbIpServer::CloseConnections, 0);
}

void UsbIpServer::UpdateNetworkStatus()
{
    const CSF::CEngineAttach attached;
    static_cast<void>(
        m_Engine.UpdateVar(STATUS_VAR, INSTANCE,
                           std::to_string(m_Connected ? CONNECT_STATUS_CONNECTED : CONNECT_STATUS_CLOSED)));
}

// --- device notices ----------------------------------------------------------------------------

void UsbIpServer::GetDeviceNotifyMsg(const UsbDeviceNotifyMsg_t& msg)
{
    if (m_PowerCycle)
    {
        m_Log.debug("GetDeviceNotifyMsg: drop dev %s %s msg during vbus resetting", msg.busId.c_str(),
                    msg.attach ? "attach" : "detach");
        return;
    }
    // The wait for a free place is bounded so that a full queue cannot hold up the monitor for
    // good. When it runs out, this notice is lost.
    if (!m_NotifyQueue.Put(msg, MSG_ENQUEUE_WAIT_MS))
    {
        m_Log.error("GetDeviceNotifyMsg: enqueue device notify msg failed: dev %s %s lost", msg.busId.c_str(),
                    msg.attach ? "attach" : "detach");
    }
}

bool UsbIpServer::ProcessDeviceNotifyThread()
{
    UsbDeviceNotifyMsg_t msg;
    if (!m_NotifyQueue.Get(msg))
    {
        m_Log.debug("ProcessDeviceNotifyThread: receive device notify msg queue failed");
        return true;
    }
    // Reading the strings, scoring and binding can be slow, so they happen on this thread and the
    // monitor is free to report the next device.
    HandleDeviceNotice(msg);
    return true;
}

void UsbIpServer::HandleDeviceNotice(const UsbDeviceNotifyMsg_t& msg)
{
    {
        // The attached set and the watchdog change under one lock, which GetEarlyNotifyMsg takes
        // as well. An early notice therefore either finds the device attached and is ignored, or
        // has already set a watchdog, which is cancelled here.
        std::lock_guard<std::mutex> lock(m_EarlyMutex);
        if (msg.attach)
            m_AttachedDevices.insert(msg.busId);
        else
            m_AttachedDevices.erase(msg.busId);
        auto early = m_EarlyDevices.find(msg.busId);
        if (early != m_EarlyDevices.end())
        {
            m_Log.debug("HandleDeviceNotice: remove early dev %s", msg.busId.c_str());
            early->second.watchdog.Cancel();
            m_EarlyDevices.erase(early);
        }
    }
    bool listed = false;
    {
        std::lock_guard<std::mutex> lock(m_DevicesMutex);
        listed = m_Devices.count(msg.busId) != 0;
    }
    if (!msg.attach)
    {
        if (!listed)
        {
            // Normal for a device that was never listed, for example one of unknown type or one
            // without a row.
            m_Log.debug("HandleDeviceNotice: ignore removing dev %s", msg.busId.c_str());
        }
        else
        {
            m_Log.debug("HandleDeviceNotice: remove local dev %s", msg.busId.c_str());
            RemoveDeviceFromList(msg.busId);
            RemoveDeviceFromDatabase(msg.busId);
            m_StatusDelegate.Fire();
        }
    }
    else if (msg.type == USB_DEVICE_TYPE_OTHER)
    {
        m_Log.debug("HandleDeviceNotice: ignore unknown dev %s", msg.busId.c_str());
        // Leaves without CheckAndSetupDevList, as no points were freed or taken.
        return;
    }
    else if (!HasRowInstance(msg.busId))
    {
        // A device the user cannot see in "UsbDevice" is neither scored, bound nor announced.
        m_Log.warn("HandleDeviceNotice: dev %s not exported: its bus id has no \"UsbDevice\" row",
                   msg.busId.c_str());
        return;
    }
    else if (listed)
    {
        m_Log.debug("HandleDeviceNotice: ignore adding dev %s", msg.busId.c_str());
    }
    else
    {
        std::string manufacturer;
        std::string product;
        // The strings are read before anything is stored, so a failure leaves neither a row nor a
        // list entry to undo.
        const int result = m_DeviceMonitor.GetStringDescriptors(msg.id, manufacturer, product);
        if (result < 0)
        {
            m_Log.warn("HandleDeviceNotice: strings of dev %s unreadable (%d): power-cycling the ports",
                       msg.busId.c_str(), result);
            // After the cycle the device enumerates again and comes back with a fresh attach
            // notice, which repeats this attempt.
            PostPowerCycle();
            return;
        }
        m_Log.debug("HandleDeviceNotice: add local dev %s", msg.busId.c_str());
        // The row comes first: once the device is in the list, ExportPass may offer it to the
        // transmitter from another thread.
        AddDeviceToDatabase(msg, manufacturer, product);
        AddDeviceToList(msg);
        m_StatusDelegate.Fire();
    }
    // A removal may have freed enough points for a listed device that had to stay unselected.
    CheckAndSetupDevList();
}

void UsbIpServer::AddDeviceToDatabase(const UsbDeviceInfo_t& info, const std::string& manufacturer,
                                      const std::string& product)
{
    const CSF::CEngineAttach attached;
    static_cast<void>(m_Engine.InsertRow(DEVICE_LIST, INSTANCE, GetOidFromBusid(info.busId),
                                         MakeUsbDeviceRow(info, manufacturer, product)));
}

void UsbIpServer::RemoveDeviceFromDatabase(const std::string& busId)
{
    const CSF::CEngineAttach attached;
    static_cast<void>(m_Engine.RemoveRow(DEVICE_LIST, INSTANCE, GetOidFromBusid(busId)));
}

void UsbIpServer::AddDeviceToList(const UsbDeviceInfo_t& info)
{
    Device_t device;
    device.busId = info.busId;
    device.id = info.id;
    // The class tests open their libraries (the audio one for about a second): not under the lock.
    CalculateDevResourceScore(device);
    std::lock_guard<std::mutex> lock(m_DevicesMutex);
    // Tested again because the lock was not held while the score was worked out.
    if (m_Devices.count(device.busId) != 0)
    {
        return;
    }
    // The sum is formed as int and cannot wrap before it is compared. With 3 points in use and a
    // device of 2, the device is selected if the limit is at least 5. Selection does not depend on
    // the bind: a failed one is retried by ExportPass.
    if (m_TotalScore + device.score <= USBIP_RESOURCE_SCORE)
    {
        static_cast<void>(BindLocked(device));
        device.selected = true;
        m_TotalScore = static_cast<uint8_t>(m_TotalScore + device.score);
    }
    // Starts at one failure whenever the device is not bound yet, be it because the bind failed or
    // because there were too few points to try.
    device.bindFailures = device.bound ? 0 : 1;
    m_Devices.emplace(device.busId, device);
}

void UsbIpServer::CalculateDevResourceScore(Device_t& device)
{
    // One HID enumeration both tells whether the device has HID functions and counts them.
    const int interfaces =
        HW::CHardwareSeam::UsbHostBus().CountHidInterfaces(device.id.vendorId, device.id.productId);
    if (interfaces > 0)
    {
        device.score = static_cast<uint8_t>(device.score + interfaces);
    }
    if (HasUvcFunctions(device.id))
    {
        ++device.score;
    }
    // Remembered for BindLocked, which sets the mixer controls of audio devices before each bind.
    device.audio = HasUacFunctions(device.id);
    if (device.audio)
    {
        ++device.score;
    }
}

void UsbIpServer::RemoveDeviceFromList(const std::string& busId)
{
    std::lock_guard<std::mutex> lock(m_DevicesMutex);
    auto it = m_Devices.find(busId);
    if (it == m_Devices.end())
    {
        return;
    }
    // Only selected devices are counted in the total, so subtracting the score of an unselected
    // one would make it wrong or wrap it below zero.
    if (it->second.selected)
    {
        m_TotalScore = static_cast<uint8_t>(m_TotalScore - it->second.score);
    }
    CloseDeviceUsbipSocket(it->second.importSocket);
    m_Devices.erase(it);
}

void UsbIpServer::CheckAndSetupDevList()
{
    std::lock_guard<std::mutex> lock(m_DevicesMutex);
    if (m_TotalScore >= USBIP_RESOURCE_SCORE)
    {
        m_Log.warn("CheckAndSetupDevList: Usbip Maximum score reached");
        return;
    }
    // Takes devices in map order and skips those that do not fit, so a later, smaller one can
    // still get in. With 4 points free and scores of 3, 2 and 1, the first is taken, the second
    // skipped and the third taken. Selected devices are bound by the next ExportPass.
    for (auto& [busId, device] : m_Devices)
    {
        if (device.selected || m_TotalScore >= USBIP_RESOURCE_SCORE)
        {
            continue;
        }
        const unsigned required = m_TotalScore + device.score;
        if (required > USBIP_RESOURCE_SCORE)
        {
            m_Log.warn("CheckAndSetupDevList: Usbip Resource score limit of [%u] points required", required);
            continue;
        }
        device.selected = true;
        m_TotalScore = static_cast<uint8_t>(required);
    }
    m_Log.debug("CheckAndSetupDevList: Usbip resource score :[%u]", static_cast<unsigned>(m_TotalScore));
}

void UsbIpServer::SelectByClient(const std::string& busId, bool selected)
{
    std::lock_guard<std::mutex> lock(m_DevicesMutex);
    auto it = m_Devices.find(busId);
    // A request for the state the device already has is ignored, so its points are never added or
    // subtracted twice.
    if (it == m_Devices.end() || it->second.selected == selected)
    {
        return;
    }
    Device_t& device = it->second;
    if (!selected)
    {
        // The points are free at once, while the device stays bound until the next ExportPass
        // releases it.
        device.selected = false;
        m_TotalScore = static_cast<uint8_t>(m_TotalScore - device.score);
        return;
    }
    const unsigned required = m_TotalScore + device.score;
    if (required > USBIP_RESOURCE_SCORE)
    {
        m_Log.warn(
            "SelectByClient: dev %s stays unselected: Usbip Resource score limit of [%u] points required",
            busId.c_str(), required);
        return;
    }
    device.selected = true;
    m_TotalScore = static_cast<uint8_t>(required);
}

std::vector<std::string> UsbIpServer::ExportPass()
{
    // Brings the binding of each device in line with its selection, then collects the bus ids to
    // announce: selected, bound and not imported at present. It runs with every heartbeat, which
    // makes it the retry loop for failed binds as well.
    std::vector<std::string> ready;
    bool reload = false;
    {
        std::lock_guard<std::mutex> lock(m_DevicesMutex);
        for (auto& [busId, device] : m_Devices)
        {
            if (!device.selected)
            {
                if (device.bound)
                {
                    // The import ends before the device is given back to its local driver.
                    CloseDeviceUsbipSocket(device.importSocket);
                    static_cast<void>(UsbIpUtils::UnbindDevice(busId));
                    device.bound = false;
                }
                continue;
            }
            if (!device.bound)
            {
                if (BindLocked(device))
                {
                    device.bindFailures = 0;
                }
                else if (device.bindFailures++ > USBIP_FAILURE_LIMIT)
                {
                    // The old count is compared and then raised. With a limit of 3 and one failure
                    // noted when the device was listed, the failing passes compare 1, 2, 3 and 4,
                    // so the fourth asks for the reload. A successful bind in between sets the
                    // count to 0.
                    reload = true;
                }
            }
            if (device.importSocket >= 0 && IsDeviceSocketShutdown(device.importSocket))
            {
                m_Log.debug("ExportPass: dev %s(%d) socket shutdown by remote peer, will re-export it later",
                            busId.c_str(), device.importSocket);
                // This sets importSocket to -1, so a device that is still bound passes the test
                // below and is offered again in this same pass.
                CloseDeviceUsbipSocket(device.importSocket);
            }
            if (device.bound && device.importSocket < 0)
            {
                ready.push_back(busId);
            }
        }
    }
    if (reload)
    {
        std::lock_guard<std::mutex> lock(m_EventMutex);
        // Posted after the device lock is released and not run in place, because the reload
        // empties the list that was just walked.
        Repost(m_ReloadEvent, &UsbIpServer::ScheduleResetUsbipModulesEvent, MODULE_RELOAD_DELAY_MS);
    }
    return ready;
}

void UsbIpServer::CloseAllSockets()
{
    static_cast<void>(m_TcpClient.close());
    m_Log.debug("CloseAllSockets: close all sockets");
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(m_DevicesMutex);
        for (auto& [busId, device] : m_Devices)
        {
            // Each device loses its import and is unbound and bound again if selected, so that it
            // is fresh for the next link.
            CloseDeviceUsbipSocket(device.importSocket);
            // Only a bound device is handed back: the unbind of one never bound fails, and that
            // failure is kept for a driver that will not let go.
            if (device.bound && !UsbIpUtils::UnbindDevice(busId))
            {
                failed = true;
                // The remaining devices need no handling: the power cycle requested below clears
                // the whole list through UninitDevices.
                break;
            }
            device.bound = false;
            if (device.selected)
            {
                device.bindFailures = BindLocked(device) ? 0 : 1;
            }
        }
    }
    if (failed)
    {
        m_Log.debug("CloseAllSockets: Unbind Usb Device fail reset");
        PostPowerCycle();
    }
}

// The caller holds m_DevicesMutex. The mixer is set first because the bind takes the device from
// the sound driver, and its controls are gone from this system afterwards.
bool UsbIpServer::BindLocked(Device_t& device)
{
    if (device.audio)
    {
        SetupUacControl();
    }
    device.bound = UsbIpUtils::BindDevice(device.busId);
    return device.bound;
}

// Gives a device back and takes it again after a failed import, so that the next pass can offer
// it. The caller holds m_DevicesMutex.
void UsbIpServer::RebindLocked(Device_t& device)
{
    if (device.bound)
    {
        static_cast<void>(UsbIpUtils::UnbindDevice(device.busId));
    }
    device.bindFailures = BindLocked(device) ? 0 : 1;
}

void UsbIpServer::UninitDevices()
{
    {
        std::lock_guard<std::mutex> lock(m_DevicesMutex);
        for (auto& [busId, device] : m_Devices)
        {
            CloseDeviceUsbipSocket(device.importSocket);
            if (device.bound)
            {
                static_cast<void>(UsbIpUtils::UnbindDevice(busId));
            }
        }
        // The list and the total are cleared under the same lock: points left over without their
        // devices would block later ones for good.
        m_Devices.clear();
        m_TotalScore = 0;
    }
    const CSF::CEngineAttach attached;
    static_cast<void>(m_Engine.RemoveAllRows(DEVICE_LIST, INSTANCE));
}

// Takes the descriptor by reference and sets it to -1, so a second call does nothing and cannot
// close a number the system has since given to another socket.
void UsbIpServer::CloseDeviceUsbipSocket(int& socket)
{
    if (socket == -1)
    {
        return;
    }
    m_Log.debug("CloseDeviceUsbipSocket: close usbip sockfd %d", socket);
    ::close(socket);
    socket = -1;
}

bool UsbIpServer::IsDeviceSocketShutdown(int socket)
{
    // Asks the kernel for the TCP state without reading, so no data of the import is consumed. A
    // peer that closed its side leaves the socket in CLOSE_WAIT, which counts as shut down, as
    // does a socket whose state cannot be read.
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
    {
        return true;
    }
    return info.tcpi_state != TCP_ESTABLISHED;
}

// --- kernel modules and the daemon -------------------------------------------------------------

void UsbIpServer::InitUsbipModules()
{
    RunModprobe(m_Log, {"modprobe", "usbip-core"});
    RunModprobe(m_Log, {"modprobe", "usbip-host"});
}

void UsbIpServer::UninitUsbipModules()
{
    // The reverse of the loading order, since usbip-host uses usbip-core and the core cannot be
    // removed while it does.
    RunModprobe(m_Log, {"modprobe", "-r", "usbip-host"});
    RunModprobe(m_Log, {"modprobe", "-r", "usbip-core"});
}

void UsbIpServer::InitUsbipDaemon()
{
    // If the set-up fails, m_ListenSocket is left as it is; the daemon thread sees a negative
    // value and tries again.
    if (UsbIpUtils::DaemonInit())
    {
        m_ListenSocket = UsbIpUtils::DaemonListen();
    }
}

void UsbIpServer::UninitUsbipDaemon()
{
    UsbIpUtils::DaemonUninit();
    // The exchange lets exactly one caller obtain the descriptor, so it is not closed twice.
    const int socket = m_ListenSocket.exchange(-1);
    if (socket >= 0)
    {
        ::close(socket);
    }
}

bool UsbIpServer::ProcessUsbipDaemonThread()
{
    if (m_ListenSocket < 0)
    {
        // Clears what a half-finished set-up may have left before trying anew; on failure the
        // thread pauses so that it does not spin.
        UninitUsbipDaemon();
        InitUsbipDaemon();
        if (m_ListenSocket < 0)
        {
            return XP::CThread::Sleep(DAEMON_RETRY_MS);
        }
    }
    pollfd listening{m_ListenSocket, POLLIN, 0};
    int ready = 0;
    // A total wait of 1000 ms would make ten slices of 100 ms, with a cancel noticed between any
    // two. A slice cut short by a signal counts in full, and the loop goes on.
    for (uint32_t waited = 0; ready == 0 && waited < DAEMON_ACCEPT_WAIT_MS; waited += DAEMON_POLL_SLICE_MS)
    {
        if (XP::CThread::IsCancelled())
        {
            return false;
        }
        ready = ::poll(&listening, 1, DAEMON_POLL_SLICE_MS);
        if (ready < 0 && errno == EINTR)
        {
            ready = 0;
        }
    }
    if (ready == 0)
    {
        return true;
    }
    if (ready < 0)
    {
        m_Log.error("ProcessUsbipDaemonThread: select error ret %d, err: %s(%d)", ready, std::strerror(errno),
                    errno);
        // The pause keeps a lasting poll error from filling the log in a tight loop.
        return XP::CThread::Sleep(DAEMON_POLL_SLICE_MS);
    }
    std::string peer;
    const int socket = UsbIpUtils::DaemonAccept(m_ListenSocket, peer);
    if (socket >= 0)
    {
        ServeImport(socket, peer);
    }
    return true;
}

void UsbIpServer::ServeImport(int socket, const std::string& peer)
{
    // Owns the accepted socket: it ends up either in the device's importSocket or closed,
    // whichever way this method is left.
    std::string serverAddress;
    {
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        serverAddress = m_Config.serverAddress;
    }
    // Only the transmitter this receiver serves imports, and only while its link is up: anyone
    // else is turned away before the request is read, so no device changes hands.
    if (!m_Connected || peer != serverAddress)
    {
        m_Log.warn("ServeImport: import from %s refused: %s", peer.c_str(),
                   m_Connected ? "not the configured transmitter" : "the control link is down");
        ::close(socket);
        return;
    }
    std::string busId;
    // Runs without m_DevicesMutex, because it exchanges data with the peer and would otherwise
    // hold up hot-plug handling and heartbeats.
    const bool served = UsbIpUtils::DaemonReceiveAttaching(socket, busId);
    std::lock_guard<std::mutex> lock(m_DevicesMutex);
    auto it = m_Devices.find(busId);
    if (served && m_Connected)
    {
        // The device may have been unplugged while the request was served.
        if (it == m_Devices.end())
        {
            ::close(socket);
            return;
        }
        Device_t& device = it->second;
        // A new import replaces the former one; overwriting the descriptor without closing it
        // would leak the old connection.
        if (device.importSocket >= 0)
        {
            m_Log.debug("ServeImport: close the dev %s old socket fd %d", busId.c_str(), device.importSocket);
            CloseDeviceUsbipSocket(device.importSocket);
        }
        device.importSocket = socket;
        return;
    }
    // The request failed, or the link went down while it was served: the device is offered anew.
    int failed = socket;
    CloseDeviceUsbipSocket(failed);
    // A request that broke off before it named a listed device leaves nothing to rebind.
    if (it != m_Devices.end())
    {
        RebindLocked(it->second);
    }
}

void UsbIpServer::SetupUacControl()
{
    // Goes through the sound cards by number until one has no mixer to open, and sets their
    // volumes to 100 percent and their switches on. A control named "PCM Playback Volume" takes
    // the first branch, "Mic Capture Switch" the second; other names are left alone.
    HW::ISoundCards& cards = HW::CHardwareSeam::SoundCards();
    for (unsigned card = 0;; ++card)
    {
        const std::unique_ptr<HW::ISoundMixer> mixer = cards.OpenMixer(card);
        if (!mixer)
        {
            return;
        }
        for (unsigned control = 0; control < mixer->ControlCount(); ++control)
        {
            const std::string name = mixer->ControlName(control);
            if (name.empty())
            {
                continue;
            }
            m_Log.debug("SetupUacControl: id:[%u] control name:[%s]", control, name.c_str());
            int result = 0;
            if (name.find("Capture Volume") != std::string::npos ||
                name.find("Playback Volume") != std::string::npos)
            {
                result = mixer->SetPercent(control, 0, 100);
            }
            else if (name.find("Capture Switch") != std::string::npos ||
                     name.find("Playback Switch") != std::string::npos)
            {
                result = mixer->SetValue(control, 0, 1);
            }
            // Failures come back as negative error numbers, hence the sign change for strerror. A
            // control that matched neither branch still has 0 and gives no warning.
            if (result != 0)
            {
                m_Log.warn("SetupUacControl: card %u control [%s] not set: %s", card, name.c_str(),
                           std::strerror(-result));
            }
        }
    }
}

// --- recovery ----------------------------------------------------------------------------------

void UsbIpServer::GetEarlyNotifyMsg(const UsbEarlyNotifyMsg_t& msg)
{
    std::lock_guard<std::mutex> lock(m_EarlyMutex);
    // The two monitors run on threads of their own: an "add" read after the device's hot-plug
    // report is of a device that came up, and must not start the watchdog that would cut the
    // power under it.
    if (m_AttachedDevices.count(msg.busId) != 0)
    {
        m_Log.debug("GetEarlyNotifyMsg: ignore early dev %s, already attached", msg.busId.c_str());
        return;
    }
    auto it = m_EarlyDevices.find(msg.busId);
    if (it == m_EarlyDevices.end())
    {
        m_Log.debug("GetEarlyNotifyMsg: add early dev %s", msg.busId.c_str());
        it = m_EarlyDevices.emplace(msg.busId, EarlyDevice_t{msg.tick, {}}).first;
    }
    else
    {
        m_Log.debug("GetEarlyNotifyMsg: update early dev %s", msg.busId.c_str());
        // A repeated notice starts the time-out afresh, so the old watchdog must go before the new
        // one takes its place.
        it->second.tick = msg.tick;
        it->second.watchdog.Cancel();
    }
    // If no hot-plug report cancels it in time, the device has failed to enumerate and the ports
    // are power-cycled.
    it->second.watchdog = m_Schedule.AddEvent(
        XP::MakeFunctor(&UsbIpServer::ScheduleResetVbusPowerEvent, this), USB_ENUMERATION_TIMEOUT_MS);
}

void UsbIpServer::ClearEarlyDevices()
{
    std::lock_guard<std::mutex> lock(m_EarlyMutex);
    const uint64_t now = XP::Time::GetTicks1K();
    for (auto& [busId, early] : m_EarlyDevices)
    {
        // Without this, a watchdog from before the cut would trigger another power cycle. The
        // stored tick only serves the waiting time in the log.
        early.watchdog.Cancel();
        m_Log.debug("ClearEarlyDevices: remove early dev %s, waiting time %llu ms", busId.c_str(),
                    static_cast<unsigned long long>(now - early.tick));
    }
    m_EarlyDevices.clear();
    // The power cut takes every device; their detach reports are dropped meanwhile.
    m_AttachedDevices.clear();
}

void UsbIpServer::PostPowerCycle()
{
    // The cycle runs on the schedule, so the notify thread that asks for it after a failed read is
    // not held up.
    m_Schedule.AddEvent(XP::MakeFunctor(&UsbIpServer::ScheduleResetVbusPowerEvent, this), 0);
}

void UsbIpServer::ScheduleResetVbusPowerEvent()
{
    m_Log.debug("ScheduleResetVbusPowerEvent: reset vbus power");
    // Set before the supply is cut, so that the detach notices the cut causes are dropped;
    // UninitDevices clears the list and the rows in their place.
    m_PowerCycle = true;
    TurnVbusPowerOff();
    ClearEarlyDevices();
    UninitDevices();
    std::lock_guard<std::mutex> lock(m_EventMutex);
    // The supply stays off for USB_VBUS_TURN_OFF_MS without blocking the schedule. The posted job
    // ends the cycle.
    Repost(m_PowerOnEvent, &UsbIpServer::TurnVbusPowerOn, USB_VBUS_TURN_OFF_MS);
}

void UsbIpServer::ScheduleResetUsbipModulesEvent()
{
    m_Log.debug("ScheduleResetUsbipModulesEvent: reset usbip modules");
    // As in the plain power cycle, the devices are released first, so that none is bound when the
    // modules are removed.
    m_PowerCycle = true;
    TurnVbusPowerOff();
    ClearEarlyDevices();
    UninitDevices();
    // Kept so that a daemon thread which was not running before the reload is not started by it.
    // It is cancelled before the listening socket is closed, as it would open a new one by itself.
    const bool daemonRan = m_DaemonThread.IsRunning();
    m_DaemonThread.Cancel();
    UninitUsbipDaemon();
    UninitUsbipModules();
    InitUsbipModules();
    InitUsbipDaemon();
    if (daemonRan && !m_DaemonThread.Run())
    {
        m_Log.error("ScheduleResetUsbipModulesEvent: thread %s did not start",
                    m_DaemonThread.GetName().c_str());
    }
    std::lock_guard<std::mutex> lock(m_EventMutex);
    Repost(m_PowerOnEvent, &UsbIpServer::TurnVbusPowerOn, USB_VBUS_TURN_OFF_MS);
}

void UsbIpServer::TurnVbusPowerOn()
{
    m_Log.debug("TurnVbusPowerOn: turn usb vbus power on");
    // The cycle ends before the supply returns: a device may attach as soon as it has power, and
    // an attach dropped as "during the cycle" leaves its enumeration watchdog to cut the power
    // once more.
    m_PowerCycle = false;
    static_cast<void>(m_Gpio.SetValue(USB_VBUS_MIO_NUM, GpioController::GPIO_PIN_TYPE_MIO, true));
}

void UsbIpServer::TurnVbusPowerOff()
{
    m_Log.debug("TurnVbusPowerOff: turn usb vbus power off");
    static_cast<void>(m_Gpio.SetValue(USB_VBUS_MIO_NUM, GpioController::GPIO_PIN_TYPE_MIO, false));
}
