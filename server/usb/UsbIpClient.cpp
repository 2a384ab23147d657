/*
 * Imports USB devices over USB/IP for a receiver that connects by TCP and announces them.
 * Announcements are queued by the library's receive thread, parsed on the schedule and turned into
 * imports, each leaving an unready record under its remote bus id. The device then shows up
 * locally as a monitor notice, and a thread of its own matches it to that record, makes it ready
 * and writes its row. Accepting, silence, disconnection and time-outs act on the same table,
 * m_Clients, under its re-entrant lock. Changes to the ready devices rebuild a list that a delayed
 * job hands to the subscribers.
 */
#include "usb/UsbIpClient.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <stdexcept>

#include <log4cpp/Category.hh>

#include "csf/CEngineAttach.h"
#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "formats/UnitTypes.h"
#include "server/NoticeValue.h"
#include "usb/UsbControlLink.h"
#include "usb/usbip/usbip-utils/UsbIpUtils.h"
#include "usb/usbip/usbip-utils/usbip_busid.h"
#include "xp/Str.h"
#include "xp/Time.h"

namespace
{

const CSF::COid CLIENT_INSTANCE(".1");
const char* const CLIENT_GROUP = "UsbIpClient";
const char* const CLIENT_DEVICE_LIST = "UsbDevice";
const char* const CLIENT_ENABLE_VAR = "usbipclientEnable";
const char* const CLIENT_NIC_VAR = "usbipclientNic";
// Devices behind the virtual host controller (its high-speed root hub) have bus ids on bus 3.
const char* const VHCI_BUS_PREFIX = "3-";

// An integer text; "true" reads as 1, "false" and any other text as 0.
NetworkConnector_e ReadNic(const std::string& text)
{
    return static_cast<NetworkConnector_e>(XP::Str::FromStr<uint32_t>(text));
}

}  // namespace

// Only the server's data engine is used; the server itself is not kept.
UsbIpClient::UsbIpClient(CSF::CCsfServer& server, XP::CSchedule& schedule)
    : UsbIpClient(server.GetDataEngine(), schedule)
{
}

// The threads are built here with the constructing thread's priority and policy, but run only from
// StartClient.
UsbIpClient::UsbIpClient(CSF::CServerDataEngine& engine, XP::CSchedule& schedule)
    : CSF::IManagedEventSink("UsbIpClient"),
      m_Log(log4cpp::Category::getInstance("qvl.usbipclient")),
      m_Engine(engine),
      m_Schedule(schedule),
      m_NotifyThread(XP::MakeFunctor(&UsbIpClient::ProcessDeviceNotifyThread, this), "QVL-UsbIpCNotify",
                     XP::CThread::GetPriority(), XP::CThread::GetPolicy()),
      m_AcceptThread(XP::MakeFunctor(&UsbIpClient::ProcessTcpServerAcceptThread, this), "QVL-UsbIpCAccept",
                     XP::CThread::GetPriority(), XP::CThread::GetPolicy())
{
    Construct();
}

// The group and the list have to exist before the variables are read and subscribed to, since both
// belong to the instance created here.
void UsbIpClient::Construct()
{
    const CSF::CEngineAttach attached;
    static_cast<void>(m_Engine.RegCsfEventHandler(this));
    static_cast<void>(m_Engine.CreateGroup(CLIENT_GROUP, CLIENT_INSTANCE, this));
    static_cast<void>(m_Engine.CreateList(CLIENT_DEVICE_LIST, CLIENT_INSTANCE, this));
    const auto read = [this](const char* variable)
    { return m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, variable, CLIENT_INSTANCE).Val().ToString(); };
    {
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        // The start value goes through the same reading as a later change in HandleEvent, so a
        // given text means the same in both places.
        m_Enabled = NoticeValue::ReadFlag(read(CLIENT_ENABLE_VAR)) == ENABLE_ENABLED;
        m_Nic = ReadNic(read(CLIENT_NIC_VAR));
    }
    for (const char* variable : {CLIENT_ENABLE_VAR, CLIENT_NIC_VAR})
    {
        static_cast<void>(m_Engine.SubscribeVar(variable, this, CLIENT_INSTANCE.ToString()));
    }
    // Subscribed before StartClient starts the monitor, so the first notices already find their
    // handler.
    static_cast<void>(
        m_DeviceMonitor.SubscribeNotifyMsg(XP::MakeFunctor(&UsbIpClient::GetDeviceNotifyMsg, this)));
}

// What can post new work is unsubscribed before the slots are cancelled: a change notice handled
// after the cancel would fill m_DisableEvent again with a job for a dying object.
UsbIpClient::~UsbIpClient()
{
    {
        const CSF::CEngineAttach attached;
        for (const char* variable : {CLIENT_ENABLE_VAR, CLIENT_NIC_VAR})
        {
            static_cast<void>(m_Engine.UnsubscribeVar(variable, this, CLIENT_INSTANCE.ToString()));
        }
    }
    // No handle was kept from the subscription: the functor is built again from the same method
    // and object as in Construct.
    static_cast<void>(
        m_DeviceMonitor.UnsubscribeNotifyMsg(XP::MakeFunctor(&UsbIpClient::GetDeviceNotifyMsg, this)));
    m_DeviceListDelegate.Clear();
    // No job of a destroyed client may run: every slot goes.
    {
        std::lock_guard<std::mutex> lock(m_EventMutex);
        for (XP::CSchedule::CEvent* slot : {&m_PublishEvent, &m_UnreadyEvent, &m_HeartbeatEvent, &m_RxEvent,
                                            &m_DisconnectEvent, &m_DisableEvent})
        {
            slot->Cancel();
        }
    }
    // Last, because the unsubscriptions above still name this object as their handler.
    m_Engine.ForgetHandler(this);
}

// --- start and stop ----------------------------------------------------------------------------

void UsbIpClient::StartClient()
{
    m_Log.debug("StartClient: start usbip client");
    // vhci-hcd supplies the virtual controller that imports attach to, so it is loaded before the
    // server can let a receiver in and bring an import about.
    InitUsbipModules();
    UsbIpUtils::ClientInit();
    InitTcpServer();
    // Runs before the monitor starts, so notices are taken from their queue of 16 as soon as they
    // come in. A thread that does not start is logged and the rest of the start goes on.
    if (!m_NotifyThread.Run())
    {
        m_Log.error("StartClient: thread %s did not start", m_NotifyThread.GetName().c_str());
    }
    // Without a listening socket every accept would fail: no receiver can connect anyway.
    if (m_TcpServerStarted && !m_AcceptThread.Run())
    {
        m_Log.error("StartClient: thread %s did not start", m_AcceptThread.GetName().c_str());
    }
    m_DeviceMonitor.StartMonitor();
    PostHeartbeat();
}

void UsbIpClient::PostHeartbeat()
{
    std::lock_guard<std::mutex> lock(m_EventMutex);
    // Cancelled before the slot is filled again, so a second start does not leave two periodic
    // heartbeats running.
    m_HeartbeatEvent.Cancel();
    m_HeartbeatEvent = m_Schedule.AddEvent(XP::MakeFunctor(&UsbIpClient::ScheduleHeartBeatEvent, this),
                                           UsbControlLink::TRANSMITTER_HEARTBEAT_MS, true);
}

// The threads and the monitor stop before the receivers are removed; an accept thread still at
// work could otherwise add a receiver to the table just emptied. Scheduled jobs are not cancelled
// here: the heartbeat goes on, but finds an empty table and sends nothing.
void UsbIpClient::StopClient()
{
    m_Log.debug("StopClient: stop usbip client");
    m_NotifyThread.Cancel();
    // An accept that waits for a peer ends at once rather than at the end of its slice; the
    // close below takes the request back for a later start.
    m_TcpServer.stopAccepting();
    m_AcceptThread.Cancel();
    m_DeviceMonitor.StopMonitor();
    // Needs the server still open and the modules still loaded: the connections are closed through
    // the one and the ports detached through the other.
    RemoveAllClients();
    if (m_TcpServerStarted)
    {
        const pipe_ret_t closed = m_TcpServer.close();
        if (!closed.isSuccessful())
        {
            m_Log.error("StopClient: close tcp server failed: %s", closed.message().c_str());
        }
        // Reset even when the close failed, so a second stop does not close the server again.
        m_TcpServerStarted = false;
    }
    UninitUsbipModules();
    UsbIpUtils::ClientUninit();
}

size_t UsbIpClient::SubscribeDeviceList(const DeviceListFunctor_t& functor)
{
    return m_DeviceListDelegate.Subscribe(functor);
}

size_t UsbIpClient::UnsubscribeDeviceList(const DeviceListFunctor_t& functor)
{
    return m_DeviceListDelegate.Unsubscribe(functor);
}

// --- configuration -----------------------------------------------------------------------------

void UsbIpClient::HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                              const std::string& newVal, const CSF::CParam& /*param*/)
{
    m_Log.debug("HandleEvent: label %s, inst %s, oldVal %s, newVal %s", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    // A new connector counts from the next import on; imports that already stand keep the one they
    // were made with.
    if (label == CLIENT_NIC_VAR)
    {
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        m_Nic = ReadNic(newVal);
        return;
    }
    if (label != CLIENT_ENABLE_VAR)
    {
        return;
    }
    const bool enabled = NoticeValue::ReadFlag(newVal) == ENABLE_ENABLED;
    {
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        // Recorded before the removal is posted, so a receiver dropped by that job is refused when
        // it connects again.
        m_Enabled = enabled;
    }
    // Enabling needs no job: AcceptClient reads the flag at the next connection.
    if (!enabled)
    {
        // The receivers go on the schedule: this thread takes no lock but the configuration's.
        std::lock_guard<std::mutex> lock(m_EventMutex);
        RepostLocked(m_DisableEvent, &UsbIpClient::RemoveAllClients, 0);
    }
}

bool UsbIpClient::IsEnabled()
{
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    return m_Enabled;
}

void UsbIpClient::RepostLocked(XP::CSchedule::CEvent& slot, void (UsbIpClient::*job)(), uint32_t delayMs)
{
    // The old job goes before the slot is overwritten, so at most one job per slot is pending and
    // the delay counts from the latest call.
    slot.Cancel();
    slot = m_Schedule.AddEvent(XP::MakeFunctor(job, this), delayMs);
}

// --- the control link --------------------------------------------------------------------------

void UsbIpClient::InitTcpServer()
{
    const pipe_ret_t started = m_TcpServer.start(UsbControlLink::PORT, UsbControlLink::MAX_CLIENT_NUM, true);
    // After a failure m_TcpServerStarted stays false, which keeps StartClient from running the
    // accept thread and StopClient from closing a server that never opened.
    if (!started.isSuccessful())
    {
        m_Log.error("InitTcpServer: start tcp server failed: %s", started.message().c_str());
        return;
    }
    m_TcpServerStarted = true;
    server_observer_t observer;
    observer.incomingPacketHandler = [this](const std::string& ip, uint16_t port, const std::string& text)
    { IncomingMsg(ip, port, text); };
    observer.disconnectionHandler = [this](const std::string& ip, uint16_t port, const std::string& message)
    { Disconnected(ip, port, message); };
    // Subscribed before StartClient runs the accept thread, so the first receiver's first chunk
    // already has a handler.
    m_TcpServer.subscribe(observer);
}

// The thread calls this again as long as it returns true; one call takes at most one connection.
bool UsbIpClient::ProcessTcpServerAcceptThread()
{
    std::string ip;
    unsigned short port = 0;
    int socket = -1;
    try
    {
        // Waits in slices rather than without limit: StopClient cuts the wait short, and a
        // slice bounds it should the wake-up be missing.
        socket = m_TcpServer.acceptClient(ACCEPT_SLICE_S, ip, port);
    }
    catch (const TcpServer::Stopped&)
    {
        // StopClient ends the thread; a later start runs it again.
        return false;
    }
    catch (const std::runtime_error& error)
    {
        // An elapsed slice is told from a real failure by its text alone, so this string has to
        // match the library's wording. Without the match every idle slice would log an error and
        // pause the thread.
        if (std::strstr(error.what(), "Timeout waiting for client") != nullptr)
        {
            return true;
        }
        m_Log.error("ProcessTcpServerAcceptThread: accept client failed: %s", error.what());
        // The pause keeps a lasting failure from spinning and flooding the log; its result decides
        // whether the thread goes on.
        return XP::CThread::Sleep(UsbControlLink::ACCEPT_RETRY_MS);
    }
    AcceptClient(ip, port, socket);
    return true;
}

// Ends in one of four ways: refused while disabled, refused with every receiver dropped when the
// address is already in the table, refused while another receiver is alive, or added. The socket
// is closed here in the first three cases and owned by the new record in the last.
void UsbIpClient::AcceptClient(const std::string& ip, uint16_t port, int socket)
{
    // Asked before the client-table lock is taken, because IsEnabled takes the configuration lock
    // for itself.
    if (!IsEnabled())
    {
        m_Log.debug("AcceptClient: refuse client %s:%u(%d): usbip client disabled", ip.c_str(), port, socket);
        static_cast<void>(m_TcpServer.close(socket));
        return;
    }
    const CSF::CEngineAttach attached;
    XP::CMutex::CLock lock(m_ClientsMutex);
    for (auto& [clientIp, client] : m_Clients)
    {
        // A connection that ended has been dropped by the library, and its number may now name
        // the new one: closing it would close the new connection.
        if (client.socket == socket)
        {
            // For example, a record still holds 12 and the new connection is also numbered 12:
            // with the record set to -1, the removals below release its devices but leave
            // connection 12 open.
            client.socket = -1;
        }
    }
    // The port is not compared, so a receiver that reconnects from a new port before its old
    // record is gone lands here and has to connect once more.
    if (m_Clients.count(ip) != 0)
    {
        m_Log.debug("AcceptClient: remove exist client [%s]", ip.c_str());
        static_cast<void>(m_TcpServer.close(socket));
        RemoveAllClientsLocked();
        return;
    }
    // Nothing on the link proves who a peer is: a newcomer must not take a live receiver's
    // place, or anyone who reaches the port could take the unit's USB away. It is served once
    // the served link is gone (its silence ran out, or its connection ended).
    for (const auto& [clientIp, client] : m_Clients)
    {
        if (client.socket >= 0)
        {
            m_Log.warn("AcceptClient: refuse client %s:%u: receiver %s:%u is served and alive", ip.c_str(), port,
                       clientIp.c_str(), client.port);
            static_cast<void>(m_TcpServer.close(socket));
            return;
        }
    }
    // Only records whose connection already ended are left.
    RemoveAllClientsLocked();
    Client_t client;
    client.ip = ip;
    client.port = port;
    client.socket = socket;
    // The table was emptied just above and records are added nowhere else, so it holds one
    // receiver at most, although the loops over it would cope with more.
    m_Clients.emplace(ip, client);
    m_Log.debug("AcceptClient: add client %s:%u(%d)", ip.c_str(), port, socket);
}

void UsbIpClient::ScheduleHeartBeatEvent()
{
    const std::string heartbeat = UsbControlLink::HeartbeatMessage();
    XP::CMutex::CLock lock(m_ClientsMutex);
    for (auto it = m_Clients.begin(); it != m_Clients.end();)
    {
        Client_t& client = it->second;
        // A failed send is ignored: a dead link shows by its silence, counted next, or by the
        // library's disconnection notice.
        static_cast<void>(m_TcpServer.sendToClient(client.ip, heartbeat.data(), heartbeat.size()));
        // This beat is counted before the test. With a limit of nine, beats one to eight keep a
        // silent receiver and the ninth drops it, between eight and nine seconds after its last
        // chunk, since ProcessTcpServerRxMsg sets the count back to 0.
        if (++client.silentBeats < static_cast<int>(UsbControlLink::TRANSMITTER_SILENT_HEARTBEATS))
        {
            ++it;
            continue;
        }
        m_Log.debug("ScheduleHeartBeatEvent: disconnect %s:%u(%d) because heartbeat timeout",
                    client.ip.c_str(), client.port, client.socket);
        // Copied for the log line below, because CloseClientLocked sets the record's socket to -1.
        const int socket = client.socket;
        CloseClientLocked(client);
        m_Log.debug("ScheduleHeartBeatEvent: remove client %s:%u(%d)", client.ip.c_str(), client.port,
                    socket);
        it = m_Clients.erase(it);
    }
}

void UsbIpClient::IncomingMsg(const std::string& ip, uint16_t port, const std::string& text)
{
    // Waits up to 400 ms for room among the 64 chunks. A chunk that finds none is dropped and does
    // not count as a sign of life. The chunk is queued before the slot is looked at, so a job
    // posted from here finds it.
    if (!m_RxQueue.Put(TcpRxMsg_t{ip, port, text}, MSG_ENQUEUE_WAIT_MS))
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_EventMutex);
    // A pending job takes this chunk too.
    if (!m_RxEvent.IsPending())
    {
        m_RxEvent = m_Schedule.AddEvent(XP::MakeFunctor(&UsbIpClient::ScheduleTcpRxMsgEvent, this), 0);
    }
}

void UsbIpClient::ScheduleTcpRxMsgEvent()
{
    TcpRxMsg_t msg;
    // With 40 chunks waiting, three runs take 16, 16 and 8. The last one ends when its next Get
    // finds nothing for 5 ms, and posts no further job; the next chunk's IncomingMsg does that.
    for (size_t taken = 0; taken < RX_BATCH_CHUNKS; ++taken)
    {
        if (!m_RxQueue.Get(msg, RX_BATCH_WAIT_MS))
        {
            return;
        }
        ProcessTcpServerRxMsg(msg);
    }
    // A receiver that never stops sending would hold the schedule's thread: the jobs due (the
    // heartbeat first) run before the next batch.
    std::lock_guard<std::mutex> lock(m_EventMutex);
    // IncomingMsg may have posted the next run while this one worked; a second job would only
    // overwrite the slot.
    if (!m_RxEvent.IsPending())
    {
        m_RxEvent = m_Schedule.AddEvent(XP::MakeFunctor(&UsbIpClient::ScheduleTcpRxMsgEvent, this), 0);
    }
}

void UsbIpClient::ProcessTcpServerRxMsg(const TcpRxMsg_t& msg)
{
    {
        XP::CMutex::CLock lock(m_ClientsMutex);
        auto it = m_Clients.find(msg.ip);
        // The port is compared too, so chunks still queued from an earlier connection neither keep
        // a reconnected receiver alive nor import anything for it.
        if (it == m_Clients.end() || it->second.port != msg.port)
        {
            return;
        }
        // Any chunk counts as a sign of life, even one that announces no device.
        it->second.silentBeats = 0;
    }
    // The imports connect out and wait for the exporter: not under the lock. A device announced
    // twice in one chunk is one announcement.
    std::set<std::string> announced;
    for (const std::string& busId : UsbControlLink::ParseAnnouncements(msg.text.data(), msg.text.size()))
    {
        // For a chunk that announces 1-2, 1-3 and 1-2 again, 1-2 and 1-3 are each attached once,
        // in that order.
        if (announced.insert(busId).second)
        {
            AttachRemoteDevice(msg.ip, busId);
        }
    }
}

void UsbIpClient::Disconnected(const std::string& ip, uint16_t port, const std::string& /*message*/)
{
    m_Log.debug("Disconnected: disconnected %s:%u by the client", ip.c_str(), port);
    // A notice that finds the queue full for 400 ms is dropped; the record then stays until the
    // heartbeat's silence count removes it.
    if (!m_DisconnectQueue.Put(TcpDisconnectMsg_t{ip, port}, MSG_ENQUEUE_WAIT_MS))
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_EventMutex);
    if (!m_DisconnectEvent.IsPending())
    {
        m_DisconnectEvent =
            m_Schedule.AddEvent(XP::MakeFunctor(&UsbIpClient::ScheduleDisconnectEvent, this), 0);
    }
}

void UsbIpClient::ScheduleDisconnectEvent()
{
    TcpDisconnectMsg_t msg;
    // Empties the queue without waiting, which is why one pending job is enough for several
    // notices. The lock is taken anew for each, so other threads get their turn in between.
    while (m_DisconnectQueue.TryGet(msg))
    {
        XP::CMutex::CLock lock(m_ClientsMutex);
        auto it = m_Clients.find(msg.ip);
        // A late notice about an earlier connection carries that connection's port and must not
        // remove the receiver that has since connected again.
        if (it == m_Clients.end() || it->second.port != msg.port)
        {
            continue;
        }
        const int socket = it->second.socket;
        CloseClientLocked(it->second);
        m_Log.debug("ScheduleDisconnectEvent: remove client %s:%u(%d)", msg.ip.c_str(), msg.port, socket);
        m_Clients.erase(it);
    }
}

// Takes the lock for callers that do not hold it: StopClient, and the schedule when the client is
// disabled.
void UsbIpClient::RemoveAllClients()
{
    XP::CMutex::CLock lock(m_ClientsMutex);
    RemoveAllClientsLocked();
}

void UsbIpClient::RemoveAllClientsLocked()
{
    for (auto& [ip, client] : m_Clients)
    {
        const int socket = client.socket;
        CloseClientLocked(client);
        m_Log.debug("RemoveAllClientsLocked: remove client %s:%u(%d)", ip.c_str(), client.port, socket);
    }
    // Closing a receiver leaves its record in place, so the loop's iterators stay valid; the
    // records go together afterwards.
    m_Clients.clear();
}

void UsbIpClient::CloseClientLocked(Client_t& client)
{
    if (client.socket >= 0)
    {
        // A connection the receiver ended is dropped by the library itself ("client not found").
        static_cast<void>(m_TcpServer.close(client.socket));
        client.socket = -1;
    }
    RemoveClientDevicesLocked(client);
}

void UsbIpClient::RemoveClientDevicesLocked(Client_t& client)
{
    const CSF::CEngineAttach attached;
    // Unready devices were never published, so the list changes only when a ready one goes, and
    // one publication covers them all.
    bool readyRemoved = false;
    for (auto& [remoteBusId, device] : client.devices)
    {
        m_Log.debug("RemoveClientDevicesLocked: close %s/%s(%d)", client.ip.c_str(), remoteBusId.c_str(),
                    device.socket);
        readyRemoved = readyRemoved || device.ready;
        ReleaseDeviceLocked(device);
        m_Log.debug("RemoveClientDevicesLocked: remove dev %s/%s", client.ip.c_str(), remoteBusId.c_str());
    }
    // Emptied before the publication is prepared: NotifyUsbGadget walks the table, where this
    // receiver's record still stands.
    client.devices.clear();
    if (readyRemoved)
    {
        NotifyUsbGadget(PUBLISH_REMOVAL_MS);
    }
}

// --- imports -----------------------------------------------------------------------------------

void UsbIpClient::AttachRemoteDevice(const std::string& ip, const std::string& busId)
{
    // The text came from the other unit: checked before it reaches a log line or the USB/IP layer.
    if (!usbip_busid_is_valid(busId.c_str()))
    {
        m_Log.warn("AttachRemoteDevice: %s announced an invalid bus id of %zu bytes", ip.c_str(),
                   busId.size());
        return;
    }
    NetworkConnector_e nic = NETWORK_CONNECTOR_NONE;
    {
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        // Copied out before the client-table lock is taken, as that lock must not be requested
        // while the configuration lock is held.
        nic = m_Nic;
    }
    {
        const CSF::CEngineAttach attached;
        // Held across the import: its device may arrive on the notification thread as soon as
        // the port is attached, and must then find its record.
        XP::CMutex::CLock lock(m_ClientsMutex);
        auto client = m_Clients.find(ip);
        if (client == m_Clients.end())
        {
            m_Log.debug("AttachRemoteDevice: ignore dev %s/%s, the tcp client has been erased", ip.c_str(),
                        busId.c_str());
            return;
        }
        // The turn is used up whether or not the import succeeds, so a device whose import keeps
        // failing also waits longer each time.
        if (!TakeImportTurnLocked(ip, busId))
        {
            return;
        }
        m_Log.debug("AttachRemoteDevice: try to attach %s/%s", ip.c_str(), busId.c_str());
        const int socket = UsbIpUtils::AttachDevice(ip, busId, nic);
        // An earlier import of the same device keeps its record when the new one fails.
        if (socket < 0)
        {
            return;
        }
        bool readyReplaced = false;
        auto old = client->second.devices.find(busId);
        if (old != client->second.devices.end())
        {
            Device_t& device = old->second;
            m_Log.debug("AttachRemoteDevice: remove old %s dev %s/%s(%d)", device.ready ? "ready" : "unready",
                        ip.c_str(), busId.c_str(), device.socket);
            readyReplaced = device.ready;
            // The old port is found by the old record's own bus id or socket, so the port just
            // attached is left alone.
            ReleaseDeviceLocked(device);
            // The old record has to go first, because emplace would leave an existing entry as it
            // is and the new socket would have no owner.
            client->second.devices.erase(old);
        }
        Device_t device;
        device.socket = socket;
        client->second.devices.emplace(busId, device);
        m_Log.debug("AttachRemoteDevice: add unready dev %s/%s(%d)", ip.c_str(), busId.c_str(), socket);
        // The replaced device left the list the subscribers hold.
        if (readyReplaced)
        {
            // The new import is already in the table as unready, so NotifyUsbGadget waits 3000 ms
            // here instead of the delay passed.
            NotifyUsbGadget(PUBLISH_REMOVAL_MS);
        }
    }
    std::lock_guard<std::mutex> lock(m_EventMutex);
    // One slot serves all imports and every new one restarts it: with imports at 0 and 3000 ms,
    // both devices are checked at 7000 ms.
    RepostLocked(m_UnreadyEvent, &UsbIpClient::ScheduleUnreadyDeviceEvent, UNREADY_TIMEOUT_MS);
}

bool UsbIpClient::TakeImportTurnLocked(const std::string& ip, const std::string& busId)
{
    const uint64_t now = XP::Time::GetTicks1K();
    const std::string key = ip + "/" + busId;
    auto it = m_ImportBackoff.find(key);
    // Quietly: a flooding receiver must not flood the log either.
    if (it != m_ImportBackoff.end() && now < it->second.notBeforeMs)
    {
        // The refusal changes nothing, so announcing a device during its back-off does not
        // lengthen the wait.
        return false;
    }
    if (it == m_ImportBackoff.end())
    {
        // Devices whose back-off is over and that were not announced since make room.
        for (auto old = m_ImportBackoff.begin();
             m_ImportBackoff.size() >= IMPORT_BACKOFF_ENTRIES && old != m_ImportBackoff.end();)
        {
            // Stops as soon as there is room: with 64 entries, the first expired one in key order
            // is erased, 63 are left and the loop ends. Entries still waiting are passed over.
            old = now >= old->second.notBeforeMs ? m_ImportBackoff.erase(old) : std::next(old);
        }
        if (m_ImportBackoff.size() >= IMPORT_BACKOFF_ENTRIES)
        {
            m_Log.warn("AttachRemoteDevice: dev %s/%s not imported: %zu devices wait for their next import",
                       ip.c_str(), busId.c_str(), m_ImportBackoff.size());
            return false;
        }
        // A new entry has a delay of 0, which marks the first import below.
        it = m_ImportBackoff.emplace(key, ImportBackoff_t{}).first;
    }
    ImportBackoff_t& backoff = it->second;
    // The delays run 1000, 2000, 4000, 8000, 16000 and then 30000 ms, as 32000 is cut to the
    // limit. A first import at tick 5000 allows the next at 6000; one made then allows another at
    // 8000.
    backoff.delayMs = backoff.delayMs == 0 ? IMPORT_BACKOFF_FIRST_MS
                                           : std::min(backoff.delayMs * 2, IMPORT_BACKOFF_LAST_MS);
    backoff.notBeforeMs = now + backoff.delayMs;
    return true;
}

void UsbIpClient::ScheduleUnreadyDeviceEvent()
{
    XP::CMutex::CLock lock(m_ClientsMutex);
    for (auto& [ip, client] : m_Clients)
    {
        for (auto it = client.devices.begin(); it != client.devices.end();)
        {
            // Ready devices stay, and since the others were never in the published list, nothing
            // is published from here.
            if (it->second.ready)
            {
                ++it;
                continue;
            }
            m_Log.debug("ScheduleUnreadyDeviceEvent: remove unready dev %s/%s after timeout", ip.c_str(),
                        it->first.c_str());
            ReleaseDeviceLocked(it->second);
            it = client.devices.erase(it);
        }
    }
}

// Only the socket is reset. The local bus id and the ready flag stay, so a second call on the same
// record would detach and remove the row again; the record has to be deleted afterwards.
void UsbIpClient::ReleaseDeviceLocked(Device_t& device)
{
    // A device that never arrived has no local bus id: its port is found by the import's socket,
    // before the socket is closed and its number can be taken again.
    if (!device.localBusId.empty())
    {
        // The result is ignored because the device may have left by itself, and the record goes
        // either way.
        static_cast<void>(UsbIpUtils::DetachDevice(device.localBusId));
    }
    else if (device.socket >= 0)
    {
        static_cast<void>(UsbIpUtils::DetachImport(device.socket));
    }
    if (device.socket >= 0)
    {
        ::close(device.socket);
        device.socket = -1;
    }
    // The row is written when the device becomes ready, so an unready one has none to remove.
    if (device.ready)
    {
        RemoveDeviceFromDatabase(device.localBusId);
    }
}

// --- device notices ----------------------------------------------------------------------------

void UsbIpClient::GetDeviceNotifyMsg(const UsbDeviceNotifyMsg_t& msg)
{
    // Runs on the monitor's thread, which is held up for 400 ms at most. If an arrival is lost,
    // its import stays unready and the time-out drops it.
    if (!m_NotifyQueue.Put(msg, MSG_ENQUEUE_WAIT_MS))
    {
        m_Log.error("GetDeviceNotifyMsg: enqueue device notify msg failed: dev %s %s lost", msg.busId.c_str(),
                    msg.attach ? "attach" : "detach");
    }
}

bool UsbIpClient::ProcessDeviceNotifyThread()
{
    UsbDeviceNotifyMsg_t msg;
    // Waits without a time-out; the Cancel in StopClient ends the wait and the thread.
    if (m_NotifyQueue.Get(msg))
    {
        HandleDeviceNotice(msg);
    }
    return true;
}

void UsbIpClient::HandleDeviceNotice(const UsbDeviceNotifyMsg_t& msg)
{
    // Searching backwards from position 0 tests the start of the text only: 3-1 and 3-1.2 pass,
    // while 1-3 and 13-1 are local devices.
    if (msg.busId.rfind(VHCI_BUS_PREFIX, 0) != 0)
    {
        m_Log.debug("HandleDeviceNotice: ignore local dev %s", msg.busId.c_str());
        return;
    }
    if (msg.attach)
    {
        AddRemoteDevice(msg);
    }
    else
    {
        RemoveRemoteDevice(msg.busId);
    }
}

void UsbIpClient::AddRemoteDevice(const UsbDeviceNotifyMsg_t& msg)
{
    std::string host;
    std::string remoteBusId;
    int recordedSocket = -1;
    {
        // The device can show up while its import still runs (the port is attached before the
        // port's record is written): the import holds the client-table lock until both its
        // records exist, so waiting for the lock makes the port's record readable.
        XP::CMutex::CLock importDone(m_ClientsMutex);
    }
    // On failure the import's record stays unready until the time-out drops it; an announcement
    // after the back-off then imports the device again.
    if (!UsbIpUtils::GetRemoteInfo(msg.busId, host, remoteBusId, recordedSocket))
    {
        m_Log.warn("AddRemoteDevice: get remote info failed for %s, will re-attach it later",
                   msg.busId.c_str());
        return;
    }
    // Opening the device for its strings is slow: before the lock.
    std::string manufacturer;
    std::string product;
    // The result is ignored: the device is listed even when its strings cannot be read.
    static_cast<void>(m_DeviceMonitor.GetStringDescriptors(msg.id, manufacturer, product));
    Device_t found;
    {
        const CSF::CEngineAttach attached;
        XP::CMutex::CLock lock(m_ClientsMutex);
        auto client = m_Clients.find(host);
        Device_t* device = nullptr;
        if (client != m_Clients.end())
        {
            // The test for a non-negative number keeps a record without a socket from matching a
            // port for which -1 was recorded.
            auto it = client->second.devices.find(remoteBusId);
            // Only the import that attached this port: an older import of the same device
            // recorded another socket.
            if (it != client->second.devices.end() && it->second.socket == recordedSocket &&
                recordedSocket >= 0)
            {
                device = &it->second;
            }
        }
        if (device == nullptr)
        {
            m_Log.info("AddRemoteDevice: ignore adding dev %s, %s", msg.busId.c_str(),
                       client == m_Clients.end() ? "the tcp client has been erased" : "never happen");
            // The recorded descriptor is not closed: whatever import it belonged to closed it.
            static_cast<void>(UsbIpUtils::DetachDevice(msg.busId));
            return;
        }
        // A repeated arrival would insert the row a second time and publish an unchanged list.
        if (device->ready)
        {
            m_Log.debug("AddRemoteDevice: ignore adding dev %s, already listed", msg.busId.c_str());
            return;
        }
        device->id = msg.id;
        device->localBusId = msg.busId;
        // Set under the same lock as the identity above, so NotifyUsbGadget cannot list a device
        // that is still 0:0. From here on the port is detached by its local bus id.
        device->ready = true;
        // The import worked: the next announcement of the device is a new one.
        m_ImportBackoff.erase(host + "/" + remoteBusId);
        // Written while the lock is held, so a removal on another thread cannot come between the
        // record and its row.
        AddDeviceToDatabase(msg, manufacturer, product);
        // Copied for the log line, as the record may be gone once the lock is released.
        found = *device;
    }
    m_Log.debug("AddRemoteDevice: add remote dev %s(%d) %04x:%04x <- %s/%s", found.localBusId.c_str(),
                found.socket, found.id.vendorId, found.id.productId, host.c_str(), remoteBusId.c_str());
    NotifyUsbGadget(PUBLISH_ARRIVAL_MS);
}

void UsbIpClient::RemoveRemoteDevice(const std::string& localBusId)
{
    bool removed = false;
    {
        const CSF::CEngineAttach attached;
        XP::CMutex::CLock lock(m_ClientsMutex);
        // A departure names only the local bus id, so every receiver's devices are searched.
        // Records of devices that have not arrived have an empty one and do not match.
        for (auto& [ip, client] : m_Clients)
        {
            for (auto it = client.devices.begin(); it != client.devices.end(); ++it)
            {
                if (it->second.localBusId != localBusId)
                {
                    continue;
                }
                ReleaseDeviceLocked(it->second);
                client.devices.erase(it);
                m_Log.debug("RemoveRemoteDevice: remove dev %s", localBusId.c_str());
                removed = true;
                // The iterator is no longer valid after the erase, and a local bus id belongs to
                // one device, so both loops end here.
                break;
            }
            if (removed)
            {
                break;
            }
        }
    }
    // No match is ordinary: when this client detaches a port itself, the record can be gone before
    // the departure is reported.
    if (!removed)
    {
        m_Log.debug("RemoveRemoteDevice: ignore removing %s", localBusId.c_str());
        return;
    }
    NotifyUsbGadget(PUBLISH_REMOVAL_MS);
}

void UsbIpClient::AddDeviceToDatabase(const UsbDeviceInfo_t& info, const std::string& manufacturer,
                                      const std::string& product)
{
    const CSF::CEngineAttach attached;
    const CSF::CRet inserted =
        m_Engine.InsertRow(CLIENT_DEVICE_LIST, CLIENT_INSTANCE, GetOidFromBusid(info.busId),
                           MakeUsbDeviceRow(info, manufacturer, product));
    // A failed insert is only logged; the device stays ready and is still published.
    if (!inserted.Success())
    {
        m_Log.error("AddDeviceToDatabase: row of dev %s: %s", info.busId.c_str(), inserted.Message().c_str());
    }
}

void UsbIpClient::RemoveDeviceFromDatabase(const std::string& localBusId)
{
    const CSF::CEngineAttach attached;
    // The instance is derived from the bus id exactly as for the insert, so the two name the same
    // row.
    static_cast<void>(m_Engine.RemoveRow(CLIENT_DEVICE_LIST, CLIENT_INSTANCE, GetOidFromBusid(localBusId)));
}

// --- publishing --------------------------------------------------------------------------------

void UsbIpClient::NotifyUsbGadget(uint32_t delayMs)
{
    // Callers may or may not hold this lock already, which its re-entrance allows. It is kept
    // until the job is posted, so a list built from an older table cannot replace a newer one.
    XP::CMutex::CLock clients(m_ClientsMutex);
    DeviceList_t list;
    bool unready = false;
    for (const auto& [ip, client] : m_Clients)
    {
        for (const auto& [remoteBusId, device] : client.devices)
        {
            if (device.ready)
            {
                list.push_back(device.id);
            }
            else
            {
                unready = true;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_ListMutex);
        m_DeviceList = std::move(list);
    }
    std::lock_guard<std::mutex> lock(m_EventMutex);
    // An unready import overrides the caller's delay. With two imports, the first arrival sets
    // 3000 ms; if the second arrives 500 ms later, nothing is unready any more and one publication
    // with both devices goes out at once.
    RepostLocked(m_PublishEvent, &UsbIpClient::PublishDeviceList, unready ? PUBLISH_UNREADY_MS : delayMs);
}

void UsbIpClient::PublishDeviceList()
{
    // Held while the subscribers run, so a slow one also holds up NotifyUsbGadget, which waits for
    // this lock with the client table locked.
    std::lock_guard<std::mutex> lock(m_ListMutex);
    m_Log.debug("PublishDeviceList: put %lu devs to subscriber",
                static_cast<unsigned long>(m_DeviceList.size()));
    m_DeviceListDelegate.Fire(m_DeviceList);
}

// --- kernel modules ----------------------------------------------------------------------------

void UsbIpClient::InitUsbipModules()
{
    // vhci-hcd builds on usbip-core, so the core is loaded first.
    RunModprobe(m_Log, {"modprobe", "usbip-core"});
    RunModprobe(m_Log, {"modprobe", "vhci-hcd"});
}

void UsbIpClient::UninitUsbipModules()
{
    // The reverse of loading: usbip-core cannot be removed while vhci-hcd still uses it.
    RunModprobe(m_Log, {"modprobe", "-r", "vhci-hcd"});
    RunModprobe(m_Log, {"modprobe", "-r", "usbip-core"});
}
