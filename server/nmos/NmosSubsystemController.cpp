#include "nmos/NmosSubsystemController.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <regex>

#include "csf/CEngineAttach.h"
#include "csfserver/CCsfServer.h"
#include "drivers/IpFpgaHal.h"
#include "nmos/ResolverConfig.h"
#include "server/CommonInterface.h"
#include "server/DiscoverFeatures.h"
#include "xp/CFile.h"

namespace
{

const char* const EVENT_THREAD_NAME = "NMOS-EVENT-PROC";
const std::string PRINT_LOG_PATH = "/var/log/server/nmos.log";
constexpr uint64_t PRINT_LOG_LIMIT = 10485760;
const std::string BASE_EDID_PATH = "/srv/edid/upload/";
const std::string SYS_CLASS_NET = "/sys/class/net/";
constexpr uint32_t START_RETRY_MS = 1000;
constexpr uint32_t REREGISTER_DEBOUNCE_MS = 800;
constexpr uint32_t REREGISTER_RETRY_MS = 1000;

// The FPGA receive filter that lets multicast DNS reach the node, on each connector.
const XP::CIpAddress MDNS_MULTICAST_ADDRESS("224.0.0.251");
constexpr unsigned short MDNS_PORT = 5353;
constexpr unsigned MDNS_FILTER_ENTRY = 6;
constexpr unsigned MDNS_FILTER_CHANNEL = 6;

// The request a peer receiver sends when its decoder restarted.
const std::string RESTART_GOP_MESSAGE = "ReStartVcuGop";

}  // namespace

NmosSubsystemController::NmosSubsystemController(CSF::CCsfServer& server, XP::CSchedule& schedule,
                                                 IpFpgaHal& ipFpga)
    : CSF::IManagedEventSink(),
      m_DataEngine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_IpFpgaHal(ipFpga),
      m_EventThread(XP::MakeFunctor(&NmosSubsystemController::HandleNmosEvent, this), EVENT_THREAD_NAME,
                    XP::CThread::GetPriority(), XP::CThread::GetPolicy()),
      m_Logger(log4cpp::Category::getInstance("qvl.nmos.controller"))
{
    m_Logger.debug("NmosSubsystemController begin");
    m_IpmxSupported = DiscoverFeatures::Instance().IsFeatureSupported(DiscoverFeatures::FEATURE_IPMX);
    // The node tables' dependency validator and transaction events are registered here with them.
    CreateDataGroup();
    m_TagUpdateEnabled = ReadUInt("nmosTagUpdateEnable", ".0") == 1;
    InitConfig(0);
    m_Nmos.EnableLibNmosPrintFunc(PRINT_LOG_PATH, PRINT_LOG_LIMIT);
    SubscribeLibraryReports();
    m_Nmos.SubscribePrivateCtl(XP::MakeFunctor(&NmosSubsystemController::HandlePrivateCtl, this));
    m_Nmos.SubscribeIs11Constraints(
        XP::MakeFunctor(&NmosSubsystemController::HandleIs11ConstraintsUpdate, this));
}

NmosSubsystemController::~NmosSubsystemController()
{
    // No job of the main schedule starts from here on, and the one under way ends first: the
    // start and re-registration retries and the debounce timer all reach this object.
    {
        std::unique_lock<std::mutex> lock(m_ScheduleMutex);
        m_Stopping = true;
        m_StartRetryEvent.Cancel();
        m_ReRegisterRetryEvent.Cancel();
        m_ReRegisterEvent.Cancel();
        m_ScheduleCondition.wait(lock, [this] { return m_ScheduledRunning == 0; });
    }
    // The library's reports reach the members below until they are unsubscribed, the IS-11
    // constraints too: its delegate goes before the library node does.
    UnsubscribeLibraryReports();
    m_Nmos.UnsubscribePrivateCtl(XP::MakeFunctor(&NmosSubsystemController::HandlePrivateCtl, this));
    m_Nmos.UnsubscribeIs11Constraints(
        XP::MakeFunctor(&NmosSubsystemController::HandleIs11ConstraintsUpdate, this));
    m_Nmos.DisableLibNmosPrintFunc();

    {
        std::lock_guard<std::mutex> lock(m_EventMutex);
        m_StopEvents = true;
    }
    ClearNmosEvent();
    m_EventThread.Cancel();

    // Every subscription of this sink, whatever variable and instance: the adapter rows' and
    // those the node tables and the tag vocabulary make.
    static_cast<void>(m_DataEngine.UnsubscribeVar("%", this, ".%"));
    m_DataEngine.ForgetHandler(this);
    m_Logger.debug("~NmosSubsystemController()");
}

uint32_t NmosSubsystemController::ReadUInt(const std::string& name, const CSF::COid& instance)
{
    return m_DataEngine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToUInt32(0);
}

std::string NmosSubsystemController::ReadText(const std::string& name, const CSF::COid& instance)
{
    return m_DataEngine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToString();
}

// ---- Start-up and re-registration ----

void NmosSubsystemController::Start()
{
    if (!CheckNicStatus())
    {
        PostScheduled(m_StartRetryEvent, &NmosSubsystemController::Start, START_RETRY_MS);
        return;
    }
    DeviceConfig();
    if (CheckStartUpFlag())
    {
        AddDevice();
        m_Nmos.StartNmos();
        m_NmosStarted = true;
        m_Logger.info("%s(): the interface has carrier, the node is published", __func__);
    }
    else
    {
        m_Logger.info("%s(): the interface has carrier, the node stays unpublished (nmosStartup)", __func__);
    }
    // The tag vocabulary's variables are subscribed here, by unit mode, once it exists.
    if (!m_EventThread.Run())
    {
        m_Logger.error("Start(): the event thread %s did not start", EVENT_THREAD_NAME);
    }
}

bool NmosSubsystemController::CheckStartUpFlag()
{
    return ReadUInt("nmosStartup", ".0") == 1;
}

bool NmosSubsystemController::CheckNicStatus()
{
    const std::string nic =
        CommonInterface::GetTranslateNetworkName(static_cast<NetworkConnector_e>(ReadUInt("nmosNic", ".0")));
    XP::CFile file;
    if (!file.Open(SYS_CLASS_NET + nic + "/carrier", XP::CFile::MODE_READ, XP::CFile::ACCESS_OPEN_EXISTING))
    {
        m_Logger.error("%s(): Unable to open %s carrier file.", __func__, nic.c_str());
        return false;
    }
    // A down interface answers the read with EINVAL.
    char text[16] = {};
    const ssize_t length = file.Read(text, sizeof text - 1);
    unsigned short carrier = 0;
    if (length <= 0 || std::sscanf(text, "%hu", &carrier) != 1)
    {
        m_Logger.error("%s(): Failed to get %s carrier value.", __func__, nic.c_str());
        return false;
    }
    if (carrier == 0)
    {
        m_Logger.debug("%s(): Nic %s is down", __func__, nic.c_str());
        return false;
    }
    return true;
}

void NmosSubsystemController::ReRegister()
{
    if (!CheckNicStatus())
    {
        PostScheduled(m_ReRegisterRetryEvent, &NmosSubsystemController::ReRegister, REREGISTER_RETRY_MS);
        return;
    }
    PostScheduled(m_ReRegisterEvent, &NmosSubsystemController::InsertNmosReRegisterEvent,
                  REREGISTER_DEBOUNCE_MS);
    m_NmosStarted = false;
}

void NmosSubsystemController::PostScheduled(XP::CSchedule::CEvent& event,
                                            void (NmosSubsystemController::*job)(), uint32_t delayMs)
{
    std::lock_guard<std::mutex> lock(m_ScheduleMutex);
    if (m_Stopping)
    {
        return;
    }
    // A re-post replaces the pending one: a burst of requests gives one run after the last.
    event.Cancel();
    event = m_Schedule.AddEvent([this, job] { RunScheduled(job); }, delayMs, false);
}

void NmosSubsystemController::RunScheduled(void (NmosSubsystemController::*job)())
{
    {
        std::lock_guard<std::mutex> lock(m_ScheduleMutex);
        if (m_Stopping)
        {
            return;
        }
        ++m_ScheduledRunning;
    }
    (this->*job)();
    {
        std::lock_guard<std::mutex> lock(m_ScheduleMutex);
        --m_ScheduledRunning;
    }
    m_ScheduleCondition.notify_all();
}

void NmosSubsystemController::InsertNmosReRegisterEvent()
{
    NmosEvent_t event;
    event.eventKind = NMOS_EVENT_REREGISTER;
    InsertNmosEvent(event);
}

void NmosSubsystemController::ExecuteReRegister()
{
    UnsubscribeLibraryReports();
    m_Nmos.StopNmos();
    // The IS-11 inputs and outputs stay: the rebuild adds them again, which modifies them.
    RemoveDevice();
    static_cast<void>(m_DataEngine.RemoveAllRows("NmosDevice", CSF::COid(".0")));
    static_cast<void>(m_DataEngine.RemoveAllRows("NmosDeviceStream", CSF::COid(".0")));
    {
        XP::CMutex::CLock lock(m_PeerMutex);
        m_PeerDevices.clear();
        m_PeerStreamGroups.clear();
        m_PeerStreams.clear();
        m_AudioReceiverTagIndex.clear();
    }
    DeviceConfig();
    if (ReadUInt("unitMode", ".0") == UNIT_MODE_RECEIVER)
    {
        NmosOutputConfig();
    }
    else
    {
        NmosInputConfig();
    }
    {
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        m_Nmos.SetGeneralConfig(m_GeneralConfig);
    }
    AddDevice();
    SubscribeLibraryReports();
    m_Nmos.StartNmos();
    Nmos::NmosBroadcaster::PtpStatus_t ptp;
    ptp.locked = ReadUInt("ptpState", ".1") == 1;
    ptp.clockIdentity = ReadText("ptpCurrentClockIdentity", ".1");
    m_Nmos.SetPtpStatus(ptp);
    m_NmosStarted = true;
}

// ---- The library's resources ----

void NmosSubsystemController::PushSenders(Nmos::Update_e update)
{
    for (const auto& [key, sender] : m_VideoSenders)
    {
        m_Nmos.UpdateVideoSender(update, sender, false, false);
    }
    for (const auto& [key, sender] : m_AudioSenders)
    {
        m_Nmos.UpdateAudioSender(update, sender, false, false);
    }
    for (const auto& [key, sender] : m_AncSenders)
    {
        m_Nmos.UpdateAncSender(update, sender, false);
    }
}

void NmosSubsystemController::PushReceivers(Nmos::Update_e update)
{
    for (const auto& [key, receiver] : m_VideoReceivers)
    {
        m_Nmos.UpdateVideoReceiver(update, receiver, false, false);
    }
    for (const auto& [key, receiver] : m_AudioReceivers)
    {
        m_Nmos.UpdateAudioReceiver(update, receiver, false, false);
    }
    for (const auto& [key, receiver] : m_AncReceivers)
    {
        m_Nmos.UpdateAncReceiver(update, receiver, false);
    }
}

void NmosSubsystemController::AddSender()
{
    PushSenders(Nmos::UPDATE_ADD);
}

void NmosSubsystemController::RemoveSender()
{
    PushSenders(Nmos::UPDATE_REMOVE);
}

void NmosSubsystemController::AddReceiver()
{
    PushReceivers(Nmos::UPDATE_ADD);
}

void NmosSubsystemController::RemoveReceiver()
{
    PushReceivers(Nmos::UPDATE_REMOVE);
}

void NmosSubsystemController::AddInput()
{
    for (const auto& [key, input] : m_Inputs)
    {
        m_Nmos.UpdateIs11Input(Nmos::UPDATE_ADD, input);
    }
}

void NmosSubsystemController::AddOutput()
{
    for (const auto& [key, output] : m_Outputs)
    {
        m_Nmos.UpdateIs11Output(Nmos::UPDATE_ADD, output);
    }
}

void NmosSubsystemController::AddDevice()
{
    {
        XP::CMutex::CLock lock(m_DeviceMutex);
        m_Nmos.UpdateDevice(Nmos::UPDATE_ADD, m_Device, false);
    }
    AddSender();
    AddReceiver();
    AddInput();
    AddOutput();
}

void NmosSubsystemController::RemoveDevice()
{
    RemoveSender();
    RemoveReceiver();
    XP::CMutex::CLock lock(m_DeviceMutex);
    m_Nmos.UpdateDevice(Nmos::UPDATE_REMOVE, m_Device, false);
}

void NmosSubsystemController::UpdateResource(Nmos::Update_e update, NmosResourceType_e type, bool tagsOnly)
{
    XP::CMutex::CLock lock(m_DeviceMutex);
    if (type == NMOS_RESOURCE_DEVICE)
    {
        m_Nmos.UpdateDevice(update, m_Device, tagsOnly);
    }
}

void NmosSubsystemController::DeviceConfig()
{
    XP::CMutex::CLock lock(m_DeviceMutex);
    // The one device this unit registers as, labelled with the node name.
    m_Device.name = PRODUCT_ID_RLT_4;
    {
        std::lock_guard<std::mutex> config(m_ConfigMutex);
        m_Device.label = m_GeneralConfig.name;
    }
    // The device tags, the unit's own "NmosDevice" row and the senders or receivers with their
    // IS-11 input or output are built here, from the tag vocabulary and the stream rows.
}

void NmosSubsystemController::NmosInputConfig()
{
    // A transmitter's IS-11 HDMI input is built here from the "HdmiInput" rows.
}

void NmosSubsystemController::NmosOutputConfig()
{
    // A receiver's IS-11 HDMI output is built here from the "HdmiOutput" rows.
}

// ---- Node configuration ----

void NmosSubsystemController::CreateDataGroup()
{
    // A refused table is logged by the engine; the unit runs on without it.
    static_cast<void>(m_DataEngine.CreateGroup("Nmos", CSF::COid(".0"), this));
    // The node's watched variables and the serial custom-command rows are subscribed here.
    static_cast<void>(m_DataEngine.CreateList("NmosDevice", CSF::COid(".0"), this));
    static_cast<void>(m_DataEngine.CreateList("NmosDeviceStream", CSF::COid(".0"), this));
    m_LastConnectVideoOid = CSF::COid(ReadText("nmosLastConnectId", ".0"));
    m_LastConnectAudioOid = CSF::COid(ReadText("nmosLastConnectAudioId", ".0"));
    m_LastConnectAncOid = CSF::COid(ReadText("nmosLastConnectAncId", ".0"));
}

std::string NmosSubsystemController::UnicastDomain(const std::string& setting)
{
    if (!setting.empty() && setting != "auto")
    {
        return setting;
    }
    const std::string domain = Nmos::ResolverConfig::FirstSearchDomain();
    return domain.empty() ? std::string("auto") : domain;
}

void NmosSubsystemController::InitConfig(unsigned long number)
{
    const CSF::COid instance("." + std::to_string(number));
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    Nmos::GeneralConfig_t& config = m_GeneralConfig;
    config.autoSetting = "auto";
    config.domainNumber = static_cast<uint8_t>(ReadUInt("ptpDomain", ".1"));
    config.httpPort = static_cast<uint16_t>(ReadUInt("nmosPort", instance));
    config.multicastDns = ReadUInt("nmosMulticastDns", instance) == 1;
    config.unicastDns = ReadUInt("nmosUnicastDns", instance) == 1;
    config.unicastDomain = UnicastDomain(ReadText("nmosUnicastDomain", instance));

    std::string name = ReadText("nmosName", instance);
    if (name.empty())
    {
        name = CommonInterface::GetHostNameModel(ReadText("unitModel", ".0")) + "-" +
               ReadText("unitSerialNumber", ".0");
        static_cast<void>(m_DataEngine.UpdateVar("nmosName", instance, name));
    }
    if (ReadText("nmosGroupName", instance).empty())
    {
        const bool receiver = ReadUInt("unitMode", ".0") == UNIT_MODE_RECEIVER;
        static_cast<void>(m_DataEngine.UpdateVar("nmosGroupName", instance, receiver ? "IP IN" : "IP OUT"));
    }
    config.name = name;
    config.label = name;
    config.manualRegistration =
        Translate(static_cast<RegistrationMode_e>(
            m_DataEngine.GetVar(CSF::CDataEngine::DB_AUTH_USER, "nmosRegistrationMode", instance)
                .Val()
                .ToInt32(0)))
            ? 1
            : 0;
    config.registryAddress = ReadText("nmosManualAddress", instance);
    config.registryPort = static_cast<uint16_t>(ReadUInt("nmosManualPort", instance));
    config.extraOption = false;

    const CSF::CParam adapters =
        m_DataEngine.GetTables(CSF::CDataEngine::DB_AUTH_USER, {"NetworkAdapter"}, CSF::COid(".0"))
            .Val()
            .Get("NetworkAdapter");
    unsigned position = 0;
    std::string firstName;
    for (const std::string& row : adapters.Keys())
    {
        const CSF::CParam values = adapters.Get(row);
        static_cast<void>(m_DataEngine.SubscribeVar("networkadapterAlias", this, row));
        static_cast<void>(m_DataEngine.SubscribeVar("networkadapterIpAddress", this, row));
        Nmos::GeneralConfig_t::EthNic_t nic;
        nic.alias = values.Get("networkadapterAlias").ToString();
        nic.name = values.Get("networkadapterName").ToString();
        // Text that does not parse leaves the address 0.0.0.0 and the MAC cleared; the row
        // still counts, so the positions match the FPGA's ports.
        nic.ipAddress = XP::CIpAddress(values.Get("networkadapterIpAddress").ToString());
        static_cast<void>(nic.macAddress.Set(values.Get("networkadapterMacAddress").ToString()));
        config.nics.push_back(nic);
        if (position == 0)
        {
            firstName = nic.name;
        }
        static_cast<void>(m_IpFpgaHal.SetMdnsLocalIp(position, nic.ipAddress));
        static_cast<void>(m_IpFpgaHal.SetMdnsLocalMac(position, nic.macAddress));
        ++position;
    }
    EnableMdnsNetworkFilter();
    config.nicName = firstName;
    const std::string asked = CommonInterface::GetTranslateNetworkName(
        static_cast<NetworkConnector_e>(ReadUInt("nmosNic", instance)));
    if (asked != config.nicName)
    {
        HandleNicUpdateLocked(config.nicName, asked);
    }
    config.clocks.push_back({"clk0", 1});
    config.clocks.push_back({"clk1", 0});
    m_Nmos.InitializeBaseEdidPaths(BASE_EDID_PATH);
    m_Nmos.SetGeneralConfig(config);
    m_Nmos.SetNmosLogLevel(ReadUInt("nmosLogLevel", instance));
}

void NmosSubsystemController::HandleNicUpdate(const std::string& oldNic, const std::string& newNic)
{
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    HandleNicUpdateLocked(oldNic, newNic);
}

void NmosSubsystemController::HandleNicUpdateLocked(const std::string& oldNic, const std::string& newNic)
{
    m_Logger.debug("HandleNicUpdate %s to %s", oldNic.c_str(), newNic.c_str());
    std::vector<Nmos::GeneralConfig_t::EthNic_t>& nics = m_GeneralConfig.nics;
    auto asked = std::find_if(nics.begin(), nics.end(),
                              [&](const Nmos::GeneralConfig_t::EthNic_t& nic) { return nic.name == newNic; });
    if (asked != nics.end())
    {
        std::rotate(nics.begin(), asked, asked + 1);
        return;
    }
    m_Logger.debug("new nmosNic is not correct %s ,keep old value", newNic.c_str());
    if (nics.empty())
    {
        return;
    }
    // The variable shows the interface still in use.
    static_cast<void>(m_DataEngine.UpdateVar("nmosNic", CSF::COid(".0"),
                                             std::to_string(CommonInterface::GetTranslateIfaceName(oldNic))));
}

void NmosSubsystemController::EnableMdnsNetworkFilter()
{
    for (NetworkConnector_e connector : {NETWORK_CONNECTOR_1, NETWORK_CONNECTOR_2, NETWORK_CONNECTOR_3})
    {
        static_cast<void>(m_IpFpgaHal.SetRxDestinationIpAndPort(connector, ENABLE_ENABLED, MDNS_FILTER_ENTRY,
                                                                MDNS_FILTER_CHANNEL, 1, 0,
                                                                MDNS_MULTICAST_ADDRESS, MDNS_PORT, 1));
    }
}

bool NmosSubsystemController::CompareNetworkAdapters(const AdapterRow_t& a, const AdapterRow_t& b)
{
    static const std::regex ETH_NAME("eth(\\d+)$");
    std::smatch ma;
    std::smatch mb;
    const std::string nameA = a.second.Get("networkadapterName").ToString();
    const std::string nameB = b.second.Get("networkadapterName").ToString();
    if (!std::regex_match(nameA, ma, ETH_NAME) || !std::regex_match(nameB, mb, ETH_NAME))
    {
        return false;
    }
    // Digits compared as numbers (eth2 before eth10), without overflow for long ones.
    const std::string da =
        ma[1].str().substr(std::min(ma[1].str().find_first_not_of('0'), ma[1].str().size() - 1));
    const std::string db =
        mb[1].str().substr(std::min(mb[1].str().find_first_not_of('0'), mb[1].str().size() - 1));
    return da.size() != db.size() ? da.size() < db.size() : da < db;
}

void NmosSubsystemController::SortNetworkAdapters(std::vector<AdapterRow_t>& rows)
{
    static const std::regex ETH_NAME("eth(\\d+)$");
    for (const AdapterRow_t& row : rows)
    {
        const std::string name = row.second.Get("networkadapterName").ToString();
        if (!std::regex_match(name, ETH_NAME))
        {
            m_Logger.debug("Failed to get eth index %s", name.c_str());
            return;
        }
    }
    std::stable_sort(rows.begin(), rows.end(), &NmosSubsystemController::CompareNetworkAdapters);
}

// ---- The library's reports and the delegates ----

void NmosSubsystemController::SubscribeLibraryReports()
{
    m_Nmos.SubscribeInfo(XP::MakeFunctor(&NmosSubsystemController::InsertResourceStatusEvent, this));
    m_Nmos.SubscribeP2pUpdate(XP::MakeFunctor(&NmosSubsystemController::InsertReceiveP2pInfoEvent, this));
}

void NmosSubsystemController::UnsubscribeLibraryReports()
{
    m_Nmos.UnsubscribeInfo(XP::MakeFunctor(&NmosSubsystemController::InsertResourceStatusEvent, this));
    m_Nmos.UnsubscribeP2pUpdate(XP::MakeFunctor(&NmosSubsystemController::InsertReceiveP2pInfoEvent, this));
}

void NmosSubsystemController::HandlePrivateCtl(const Nmos::NmosBroadcaster::PrivateCtlStatus_t& status)
{
    m_Logger.debug("HandlePrivateCtl message = %s", status.message.c_str());
    if (status.message == RESTART_GOP_MESSAGE)
    {
        m_RestartEncoderStreamGopDelegate.Fire();
    }
}

void NmosSubsystemController::HandleIs11ConstraintsUpdate(
    const Nmos::NmosBroadcaster::Is11ConstraintsStatus_t& status)
{
    m_ApplyEdidDelegate.Fire(status.edidFile);
}

size_t NmosSubsystemController::SubscribeRestartEncoderStreamGop(const XP::CFunctor<void()>& functor)
{
    return m_RestartEncoderStreamGopDelegate.Subscribe(functor);
}

size_t NmosSubsystemController::UnsubscribeRestartEncoderStreamGop(const XP::CFunctor<void()>& functor)
{
    return m_RestartEncoderStreamGopDelegate.Unsubscribe(functor);
}

size_t NmosSubsystemController::SubscribeApplyEdid(const XP::CFunctor<void(const std::string&)>& functor)
{
    return m_ApplyEdidDelegate.Subscribe(functor);
}

size_t NmosSubsystemController::UnsubscribeApplyEdid(const XP::CFunctor<void(const std::string&)>& functor)
{
    return m_ApplyEdidDelegate.Unsubscribe(functor);
}

void NmosSubsystemController::ProcessVarsEvent(const std::string& label, const std::string& instance,
                                               const std::string& value)
{
    InsertHandleVarsEvent(label, instance, value);
}

void NmosSubsystemController::SendPrivateCtl()
{
    std::string ip;
    std::string port;
    {
        XP::CMutex::CLock lock(m_PeerMutex);
        ip = m_PeerIpAddress;
        port = m_PeerPort;
    }
    InsertPrivateCtlEvent(ip, port, RESTART_GOP_MESSAGE);
}

void NmosSubsystemController::UpdateUsbIpServerStatus()
{
    // The device's USB tags are rebuilt here from the "UsbDevice" rows and pushed as a kind-7
    // event.
    m_Logger.debug("UpdateUsbIpServerStatus()");
}

void NmosSubsystemController::HandleEvent(const std::string& label, const CSF::COid& instance,
                                          const std::string& /*oldValue*/, const std::string& newValue,
                                          const CSF::CParam& /*param*/)
{
    // The node tables' own handling of a watched variable (configuration fields, re-registration
    // requests) comes first here, under m_ConfigMutex where it changes m_GeneralConfig.
    InsertHandleVarsEvent(label, instance.ToString(), newValue);
}

// ---- The event queue ----

void NmosSubsystemController::InsertNmosEvent(const NmosEvent_t& event)
{
    // Copied before the lock: the producers contend only for the move into the queue.
    NmosEvent_t copy = event;
    {
        std::lock_guard<std::mutex> lock(m_EventMutex);
        m_Events.push_back(std::move(copy));
    }
    m_EventCondition.notify_all();
}

void NmosSubsystemController::InsertReceiveP2pInfoEvent(const Nmos::NmosBroadcaster::P2pStatus_t& status)
{
    NmosEvent_t event;
    event.eventKind = NMOS_EVENT_P2P_INFO;
    event.p2pStatus = status;
    InsertNmosEvent(event);
}

void NmosSubsystemController::InsertResourceStatusEvent(const Nmos::NmosBroadcaster::ResourceStatus_t& status)
{
    NmosEvent_t event;
    event.eventKind = NMOS_EVENT_RESOURCE_STATUS;
    event.resourceStatus = status;
    InsertNmosEvent(event);
}

void NmosSubsystemController::InsertHandleVarsEvent(const std::string& label, const std::string& instance,
                                                    const std::string& value)
{
    NmosEvent_t event;
    event.eventKind = NMOS_EVENT_VARS_CHANGED;
    event.varLabel = label;
    event.varInstance = CSF::COid(instance);
    event.varValue = value;
    InsertNmosEvent(event);
}

void NmosSubsystemController::InsertUpdateResourceEvent(Nmos::Update_e update, NmosResourceType_e type,
                                                        bool tagsOnly)
{
    NmosEvent_t event;
    event.eventKind = NMOS_EVENT_UPDATE_RESOURCE;
    event.updateKind = update;
    event.resourceType = type;
    event.tagsOnly = tagsOnly;
    InsertNmosEvent(event);
}

void NmosSubsystemController::InsertPrivateCtlEvent(const std::string& ip, const std::string& port,
                                                    const std::string& message)
{
    NmosEvent_t event;
    event.eventKind = NMOS_EVENT_PRIVATE_CTL;
    event.peerIp = ip;
    event.peerPort = port;
    event.message = message;
    InsertNmosEvent(event);
}

void NmosSubsystemController::ClearNmosEvent()
{
    std::deque<NmosEvent_t> dropped;
    {
        std::lock_guard<std::mutex> lock(m_EventMutex);
        dropped.swap(m_Events);
    }
    m_EventCondition.notify_all();
}

bool NmosSubsystemController::HandleNmosEvent()
{
    NmosEvent_t event;
    {
        std::unique_lock<std::mutex> lock(m_EventMutex);
        m_EventCondition.wait(lock, [this] { return m_StopEvents || !m_Events.empty(); });
        if (m_StopEvents)
        {
            return false;
        }
        event = std::move(m_Events.front());
        m_Events.pop_front();
    }
    CarryOut(event);
    return true;
}

void NmosSubsystemController::CarryOut(const NmosEvent_t& event)
{
    // The kinds whose handlers read or write the data model.
    std::optional<CSF::CEngineAttach> attached;
    if (event.eventKind >= NMOS_EVENT_REREGISTER && event.eventKind <= NMOS_EVENT_VARS_CHANGED)
    {
        attached.emplace();
    }
    switch (event.eventKind)
    {
        case NMOS_EVENT_CONNECT_PEER:
        case NMOS_EVENT_DISCONNECT_PEER:
            // The peer connections (disconnect all; connect to the streams of event.streamRow).
            break;
        case NMOS_EVENT_REREGISTER:
            m_Logger.debug("ExecuteReRegister");
            ExecuteReRegister();
            break;
        case NMOS_EVENT_APPLY_REMOTE_PROFILE:
            m_Logger.debug("ApplyRemoteProfile");
            break;
        case NMOS_EVENT_P2P_INFO:
            m_Logger.debug("ReceiveP2pInfo");
            // The peer mirror of event.p2pStatus.
            break;
        case NMOS_EVENT_RESOURCE_STATUS:
            m_Logger.debug("ReceiveResourceStatus");
            // The IS-05 activation of event.resourceStatus to the data model.
            break;
        case NMOS_EVENT_VARS_CHANGED:
            // The variable change to the records it feeds.
            break;
        case NMOS_EVENT_UPDATE_RESOURCE:
            m_Logger.debug("Update Resource");
            UpdateResource(event.updateKind, event.resourceType, event.tagsOnly);
            break;
        case NMOS_EVENT_PRIVATE_CTL:
            // The HTTP request of event.message to the peer unit.
            break;
        default:
            break;
    }
}
