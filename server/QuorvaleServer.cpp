#include "server/QuorvaleServer.h"

#include <log4cpp/Category.hh>

#include <limits>

#include "csfserver/CVersions.h"
#include "drivers/FpgaMemAdapter.h"
#include "maintenance/LedController.h"
#include "network/NetworkConnectStatus.h"
#include "network/RestApiAuthController.h"
#include "nmos/NmosSubsystemController.h"
#include "processing/OsdGenerator.h"
#include "server/AlarmPolicy.h"
#include "server/CommonInterface.h"
#include "server/DiscoverFeatures.h"
#include "server/SoftwareController.h"
#include "usb/UsbSubsystem.h"
#include "xp/CCommandRunner.h"
#include "xp/CFile.h"
#include "xp/CFs.h"
#include "xp/CThread.h"
#include "xp/Str.h"

const std::string QuorvaleServer::BOOTCONF_DEV = "/dev/mmcblk0p2";
const std::string QuorvaleServer::BOOTCONF_MOUNT_POINT = "/media/bootconf/";

namespace
{

const std::string HTTP_SWITCH_FILE = "/rfs/active/var/config/container_shared_msg";
const std::string ZONEINFO_DIR = "/etc/zoneinfo/";
const std::string TIMEZONE_FILE = "/etc/timezone";
const char* const FACTORY_RESET_SCRIPT = "/usr/sbin/default";

// The unit-wide variables this object watches, with their instance patterns, in the order of
// subscription (and of unsubscription).
const std::pair<const char*, const char*> WATCHED_VARS[] = {
    {"alarmState", ".%"},          {"unitMode", ".%"},         {"utilityResetSettings", ".%"},
    {"profileApplyProfile", ".%"}, {"datetimeTimeZone", ".0"}, {"unitHttpEnable", ".0"},
};

// A zone name becomes a path under "/etc/zoneinfo/": only names that stay inside it and
// consist of the characters zone names use are accepted.
bool IsZoneName(const std::string& zone)
{
    if (zone.empty() || zone.front() == '/' || zone.find("..") != std::string::npos)
    {
        return false;
    }
    for (unsigned char c : zone)
    {
        if (!std::isalnum(c) && c != '_' && c != '+' && c != '-' && c != '/')
        {
            return false;
        }
    }
    return true;
}

}  // namespace

QuorvaleServer::QuorvaleServer(CSF::CServerOpts& options)
    : CSF::IManagedEventSink(),
      m_Log(log4cpp::Category::getInstance("qvl.QuorvaleServer")),
      m_MainSchedule("QVL-Main"),
      m_CsfServer(options),
      m_DateTime(m_CsfServer.GetDataEngine(), std::numeric_limits<uint64_t>::max()),
      m_NetworkSettings(m_CsfServer, m_MainSchedule, "10.0.0.61", {}, {}),
      m_Security(m_CsfServer.GetDataEngine()),
      m_Utility(m_CsfServer.GetDataEngine())
{
    CSF::CServerDataEngine& engine = m_CsfServer.GetDataEngine();
    if (!m_CsfServer.IsReady())
    {
        m_StartError = "the data-model server did not open: " + m_CsfServer.Error();
        m_Log.error("QuorvaleServer(): %s", m_StartError.c_str());
        return;
    }
    // The unit's alarm conventions, before the components that raise alarms are built.
    engine.SetAlarmPolicy(std::make_unique<AlarmPolicy>());
    // Created only now because the engine must exist; it runs from "Listen for clients" on,
    // so work that constructors post on the main schedule waits until then.
    m_MainThread = std::make_unique<CSF::CDbThread>(
        engine, XP::MakeFunctor(&XP::CSchedule::ProcessSchedule, &m_MainSchedule), XP::CThread::GetPriority(),
        "QVL-Main");

    // The hardware inventory comes before any driver; it creates the "Unit" group, and its
    // model name is what SetUnitModel publishes.
    m_DiscoverHardware = std::make_unique<DiscoverHardware>(engine);

    // A chip or block that does not answer is logged by its driver and start-up goes on.
    m_Board = std::make_unique<BoardDrivers>();
    m_PhyAdapter = std::make_unique<PhyAdapter>(engine, m_MainSchedule);
    m_HardwareController = std::make_unique<HardwareController>();
    m_QuorvaleUpdate = std::make_unique<QuorvaleUpdate>(engine);
    m_Fan = std::make_unique<FanControlHal>(FpgaMemAdapter::Instance());
    m_Temperature = std::make_unique<Temperature>(engine, m_MainSchedule);
    m_FanControl = std::make_unique<FanControl>(m_CsfServer, m_MainSchedule, *m_Fan, *m_Temperature);
    m_GpioEvents = std::make_unique<GpioEventHandler>(m_Board->Gpio());
    m_OsdGenerator = std::make_unique<OsdGenerator>(engine, m_Board->Lt8668sx());
    m_SerialController =
        std::make_unique<SerialController>(m_CsfServer, m_MainSchedule, FpgaMemAdapter::Instance());

    RegisterFeatures();
    SetUnitModel();

    // Its aliases and default host name read the unit model published just above.
    m_NetworkConnectStatus = std::make_unique<NetworkConnectStatus>(
        m_NetworkSettings, engine, m_MainSchedule, FpgaMemAdapter::Instance(), *m_PhyAdapter);
    BoardDrivers& board = *m_Board;
    m_SoftwareController = std::make_unique<SoftwareController>(
        m_CsfServer, m_MainSchedule, board.IpmxFpga(), board.IpFpga(), board.St20227Fpga(),
        board.ClockRecovery(), board.Lt8668sx(), board.Mipi(), board.Lt9611uxc(), board.Lt86121ex(),
        board.DigitalAudio(), board.AnalogAudio(), board.DanteAudio(), board.VideoInputFpga());
    m_UsbSubsystem = std::make_unique<UsbSubsystem>(m_CsfServer, m_MainSchedule);
    m_Dot1xSupplicant = std::make_unique<Dot1xSupplicant>(m_CsfServer, m_MainSchedule);
    m_NmosSubsystemController =
        std::make_unique<NmosSubsystemController>(m_CsfServer, m_MainSchedule, board.IpFpga());
    Link();
    m_LedController = std::make_unique<LedController>(m_CsfServer, FpgaMemAdapter::Instance(),
                                                      board.I2cBus1(), board.Gpio());
    m_RestApiAuthController = std::make_unique<RestApiAuthController>(m_CsfServer);
    m_NmosSubsystemController->Start();

    // Past the socket the constructor examines no result, by design: the thread logs its own
    // failure, a refused version registration or status write is logged by the engine, and the
    // unit runs on with what did start. StartServer only fails for an engine that did not open.
    static_cast<void>(m_CsfServer.StartServer());
    static_cast<void>(CSF::CVersions::AddVersion("CSF", "CSF", "quorvale.r8984", ""));
    static_cast<void>(CSF::CVersions::AddVersion("CSFSVN", "CSF SVN#", "b'8984'", ""));
    m_Log.debug("QuorvaleServer(): Listen for clients");
    // A unit nobody can reach is no unit: the process ends (the socket logged why; another
    // server answering there is the usual reason).
    if (!m_CsfServer.StartListening())
    {
        m_StartError = "cannot listen for clients on " + m_CsfServer.SocketHostPath();
        m_Log.error("QuorvaleServer(): %s", m_StartError.c_str());
        return;
    }
    static_cast<void>(m_MainThread->Run());

    Write("unitServerStatus", ".0", "1");
    Write("unitStatus", ".0", XP::Str::ToStr(m_UnitStatus));
    for (const auto& [name, pattern] : WATCHED_VARS)
    {
        static_cast<void>(engine.SubscribeVar(name, this, pattern));
    }
    SetTimeZone(engine.GetVar(DB_AUTH_USER, "datetimeTimeZone", ".0").Val().ToString());
    static_cast<void>(BootconfSignature("boot_failure_cnt", "0"));
    CorrectConfig();
    UpdateVars();
    m_ResetKeyEvent =
        m_MainSchedule.AddEvent(XP::MakeFunctor(&QuorvaleServer::CheckResetKey, this), 1000, true);
    m_Running = true;
}

QuorvaleServer::~QuorvaleServer()
{
    // Clients first: no request may reach a service while the members below go.
    m_CsfServer.StopListening();
    Unlink();
    if (m_MainThread)
    {
        m_MainThread->Cancel();
    }
    m_ResetKeyEvent.Cancel();
    // Only a server that started made its subscriptions.
    if (m_Running)
    {
        for (const auto& [name, pattern] : WATCHED_VARS)
        {
            // Fails only for a subscription the constructor could not make.
            static_cast<void>(m_CsfServer.GetDataEngine().UnsubscribeVar(name, this, pattern));
        }
    }
    DiscoverFeatures::Instance().Terminate();
}

void QuorvaleServer::Link()
{
    m_NmosSubsystemController->SubscribeRestartEncoderStreamGop(
        XP::MakeFunctor(&SoftwareController::RestartEncoderStreamGop, m_SoftwareController.get()));
    m_NmosSubsystemController->SubscribeApplyEdid(
        XP::MakeFunctor(&SoftwareController::ApplyEdid, m_SoftwareController.get()));
    m_UsbSubsystem->SubscribeUsbIpServerStatus(
        XP::MakeFunctor(&NmosSubsystemController::UpdateUsbIpServerStatus, m_NmosSubsystemController.get()));
    m_SoftwareController->SubscribeUpdateVars(
        XP::MakeFunctor(&NmosSubsystemController::ProcessVarsEvent, m_NmosSubsystemController.get()));
    m_SoftwareController->SubscribeSendPrivateCtl(
        XP::MakeFunctor(&NmosSubsystemController::SendPrivateCtl, m_NmosSubsystemController.get()));
    m_SoftwareController->SubscribeOsdControl(
        XP::MakeFunctor(&OsdGenerator::EnableOsd, m_OsdGenerator.get()));
}

void QuorvaleServer::Unlink()
{
    // Nothing was linked when the data-model server did not open.
    if (!m_SoftwareController || !m_UsbSubsystem || !m_NmosSubsystemController)
    {
        return;
    }
    m_NmosSubsystemController->UnsubscribeRestartEncoderStreamGop(
        XP::MakeFunctor(&SoftwareController::RestartEncoderStreamGop, m_SoftwareController.get()));
    m_NmosSubsystemController->UnsubscribeApplyEdid(
        XP::MakeFunctor(&SoftwareController::ApplyEdid, m_SoftwareController.get()));
    m_UsbSubsystem->UnsubscribeUsbIpServerStatus(
        XP::MakeFunctor(&NmosSubsystemController::UpdateUsbIpServerStatus, m_NmosSubsystemController.get()));
    m_SoftwareController->UnsubscribeUpdateVars(
        XP::MakeFunctor(&NmosSubsystemController::ProcessVarsEvent, m_NmosSubsystemController.get()));
    m_SoftwareController->UnsubscribeSendPrivateCtl(
        XP::MakeFunctor(&NmosSubsystemController::SendPrivateCtl, m_NmosSubsystemController.get()));
    m_SoftwareController->UnsubscribeOsdControl(
        XP::MakeFunctor(&OsdGenerator::EnableOsd, m_OsdGenerator.get()));
}

void QuorvaleServer::RegisterFeatures()
{
    m_Log.debug("RegisterFeatures()");
    DiscoverFeatures::Instance().Init();
}

std::string QuorvaleServer::GetPublishedModelName(const std::string& model)
{
    auto a = CommonInterface::m_ModelAliasMapA.find(model);
    auto b = CommonInterface::m_ModelAliasMapB.find(model);
    if (a == CommonInterface::m_ModelAliasMapA.end() || b == CommonInterface::m_ModelAliasMapB.end())
    {
        return model;
    }
    DiscoverFeatures& features = DiscoverFeatures::Instance();
    if (features.IsFeatureSupported(DiscoverFeatures::FEATURE_MODEL_ALIAS_A))
    {
        return a->second;
    }
    if (features.IsFeatureSupported(DiscoverFeatures::FEATURE_MODEL_ALIAS_B))
    {
        return b->second;
    }
    return model;
}

void QuorvaleServer::SetUnitModel()
{
    Write("unitModel", ".0", GetPublishedModelName(m_DiscoverHardware->GetUnitModel()));
}

void QuorvaleServer::UpdateVars()
{
    ProcessUnitHttpEnable(
        m_CsfServer.GetDataEngine().GetVar(DB_AUTH_USER, "unitHttpEnable", ".0").Val().ToString());
}

uint32_t QuorvaleServer::ReadUInt(const std::string& name, const std::string& instance)
{
    return m_CsfServer.GetDataEngine().GetVar(DB_AUTH_USER, name, instance).Val().ToUInt32(0);
}

void QuorvaleServer::Write(const std::string& name, const std::string& instance, const std::string& value)
{
    // Results of status writes are not examined: the engine logs a write it refuses.
    static_cast<void>(m_CsfServer.GetDataEngine().UpdateVar(name, instance, value, false,
                                                            CSF::CParam(CSF::CParam::TYPE_STRING), true));
}

// --- Unit-wide variables -----------------------------------------------------------------------

void QuorvaleServer::HandleEvent(const std::string& label, const CSF::COid& /*instance*/,
                                 const std::string& oldVal, const std::string& newVal,
                                 const CSF::CParam& /*param*/)
{
    // Every client request waits for the engine's thread, which calls this: only the unit status
    // (engine reads and one write) is kept here. The rest relinks the image, runs scripts,
    // writes files or waits, so it goes to the main schedule, in the order the events came;
    // the profile flags are therefore touched on that thread only.
    if (label == "alarmState")
    {
        SetUnitStatus(newVal);
    }
    else if (label == "unitMode")
    {
        Post([this, oldVal, newVal] { ProcessUnitMode(oldVal, newVal); });
    }
    else if (label == "utilityResetSettings")
    {
        // Read as the utility service reads it: writing 0 asks for nothing.
        if (CSF::CUtility::RequestsReset(newVal))
        {
            Post([this] { ProcessFactoryReset(); });
        }
    }
    else if (label == "profileApplyProfile")
    {
        Post(
            [this]
            {
                m_ApplyProfile = true;
                CheckProfile();
            });
    }
    else if (label == "datetimeTimeZone")
    {
        Post([this, newVal] { SetTimeZone(newVal); });
    }
    else if (label == "unitHttpEnable")
    {
        Post([this, newVal] { ProcessUnitHttpEnable(newVal); });
    }
}

void QuorvaleServer::Post(const XP::CSchedule::Functor_t& job)
{
    // Not kept: a job is never cancelled on its own; one still queued at shutdown is dropped
    // with the schedule.
    static_cast<void>(m_MainSchedule.AddEvent(job, 0));
}

void QuorvaleServer::SetUnitStatus(const std::string& alarmValue)
{
    // "false" reads as 0, which changes nothing, like every value other than 1 and 3.
    uint32_t alarm = 0;
    static_cast<void>(XP::Str::FromStr(alarmValue, alarm));
    if (alarm == 3)
    {
        if (m_UnitStatus != STATUS_OK)
        {
            return;
        }
        m_UnitStatus = STATUS_ALARM;
    }
    else if (alarm == 1)
    {
        const bool raised =
            !m_CsfServer.GetDataEngine().FindVarsByValue(DB_AUTH_USER, {"alarmState.%"}, "3").Val().IsNull();
        if (!raised && m_UnitStatus == STATUS_ALARM)
        {
            m_UnitStatus = STATUS_OK;
        }
        else if (raised && m_UnitStatus == STATUS_OK)
        {
            m_UnitStatus = STATUS_ALARM;
        }
        else
        {
            return;
        }
    }
    else
    {
        return;
    }
    Write("unitStatus", ".0", XP::Str::ToStr(m_UnitStatus));
}

void QuorvaleServer::ProcessUnitMode(const std::string& oldVal, const std::string& newVal)
{
    m_Log.debug("ProcessUnitMode(): oldVal = %s newVal = %s", oldVal.c_str(), newVal.c_str());
    // SetUnitMode logs why it refused; the configuration below follows the requested mode
    // all the same.
    static_cast<void>(CommonInterface::SetUnitMode(newVal, m_Log));
    CheckConfig(newVal);
    const auto oldMode = XP::Str::FromStr<int32_t>(oldVal);
    const auto newMode = XP::Str::FromStr<int32_t>(newVal);
    if (oldMode != UNIT_MODE_NONE && newMode != UNIT_MODE_NONE && oldMode != newMode)
    {
        m_UnitModeChanged = true;
        CheckProfile();
    }
}

void QuorvaleServer::CheckConfig(const std::string& unitMode)
{
    const bool transmitter = XP::Str::FromStr<int32_t>(unitMode) == UNIT_MODE_TRANSMITTER;
    Write("analogaudioDirection", ".1", transmitter ? "1" : "2");
    Write("analogaudioInputAudioSource", ".1", transmitter ? "1" : "4");
    Write("inputselectionPrimary", ".0", transmitter ? "1" : "3");
    Write("inputselectionAudioSource", ".0", transmitter ? "1" : "4");
    Write("danteaudiooutputAudioSource", ".1", transmitter ? "1" : "4");
    Write("nmosLastConnectId", ".0", "");
    Write("nmosLastConnectAudioId", ".0", "");
    Write("nmosLastConnectAncId", ".0", "");
}

void QuorvaleServer::CheckProfile()
{
    m_Log.debug("CheckProfile(): m_ApplyProfile = %u m_UnitModeChanged = %u", m_ApplyProfile ? 1u : 0u,
                m_UnitModeChanged ? 1u : 0u);
    if (m_ApplyProfile && m_UnitModeChanged)
    {
        m_ApplyProfile = false;
        m_UnitModeChanged = false;
        Write("profileApplyProfileReboot", ".0", "1");
    }
}

void QuorvaleServer::CorrectConfig()
{
    DiscoverFeatures& features = DiscoverFeatures::Instance();
    if (!features.IsFeatureSupported(DiscoverFeatures::FEATURE_IPMX))
    {
        Write("inputselectionIpGroup", ".0", "2");
        Write("inputselectionAudioIpGroup", ".0", "2");
    }
    else if (!features.IsFeatureSupported(DiscoverFeatures::FEATURE_AVC_HEVC))
    {
        Write("inputselectionIpGroup", ".0", "1");
        Write("inputselectionAudioIpGroup", ".0", "1");
    }
    if (CommonInterface::GetUnitMode(m_CsfServer.GetDataEngine(), m_Log) != UNIT_MODE_TRANSMITTER)
    {
        return;
    }
    if (ReadUInt("inputselectionPrimary", ".0") == INPUT_TYPE_IP_STREAM)
    {
        Write("inputselectionPrimary", ".0", "1");
    }
    if (ReadUInt("inputselectionAudioSource", ".0") == INPUT_AUDIO_SOURCE_IP_STREAM)
    {
        Write("inputselectionAudioSource", ".0", "1");
    }
    if (ReadUInt("analogaudioInputAudioSource", ".1") == INPUT_AUDIO_SOURCE_IP_STREAM)
    {
        Write("analogaudioInputAudioSource", ".1", "1");
    }
    if (ReadUInt("danteaudiooutputAudioSource", ".1") == INPUT_AUDIO_SOURCE_IP_STREAM)
    {
        Write("danteaudiooutputAudioSource", ".1", "1");
    }
    const uint32_t videoMode = ReadUInt("outputVideoMode", ".0");
    if (videoMode != 1 && videoMode != 4)
    {
        Write("outputVideoMode", ".0", "1");
    }
}

// --- Reset key, factory reset, time zone, boot markers, HTTP switch ------------------------------

void QuorvaleServer::CheckResetKey()
{
    bool level = true;
    // A key that cannot be read counts as released (GetValue logs why): a failed read must
    // never reset the unit.
    if (m_Board->Gpio().GetValue(RESET_KEY_PIN_NUM, GpioController::GPIO_PIN_TYPE_MIO, level) != 0 || level)
    {
        m_ResetKeyPressCount = 0;
        return;
    }
    if (++m_ResetKeyPressCount <= 2)
    {
        return;
    }
    m_Log.debug("CheckResetKey(): The reset key button is pressed, factory reset and restart unit.");
    // A marker that cannot be written is logged by BootconfSignature; the reset goes on.
    static_cast<void>(BootconfSignature("boot_caused_by_reset", "1"));
    m_Utility.ResetSettings();
    ProcessFactoryReset();
    m_QuorvaleUpdate->RebootUnit();
    m_ResetKeyPressCount = 0;
}

void QuorvaleServer::ProcessFactoryReset()
{
    // The script runs on the main schedule: a script that hangs must not hold every
    // controller's commits and status jobs for ever.
    XP::CCommandRunner::Options options;
    options.timeLimitMs = m_FactoryResetTimeLimitMs;
    const XP::CCommandRunner::Result result = XP::CCommandRunner::Run({FACTORY_RESET_SCRIPT}, options);
    if (!result.started)
    {
        m_Log.error("ProcessFactoryReset(): system() call %s failed.", FACTORY_RESET_SCRIPT);
    }
    else if (result.timedOut)
    {
        m_Log.error("ProcessFactoryReset(): %s did not end within %u ms and was stopped",
                    FACTORY_RESET_SCRIPT, m_FactoryResetTimeLimitMs);
    }
    // SetUnitMode logs why it could not go back to the receiver image.
    static_cast<void>(CommonInterface::SetUnitMode("1", m_Log));
}

void QuorvaleServer::SetTimeZone(const std::string& zone)
{
    if (zone.empty())
    {
        m_Log.debug("SetTimeZone(): no time zone set");
        return;
    }
    // The name comes from a client: it must not reach outside the zone folder or carry
    // anything but a zone name, and the zone file must exist.
    if (!IsZoneName(zone))
    {
        m_Log.error("SetTimeZone(): refusing the time zone name \"%s\"", zone.c_str());
        return;
    }
    const std::string path = ZONEINFO_DIR + zone;
    if (!XP::CFs::FsNodeExists(path) || XP::CFs::IsDirectory(path))
    {
        m_Log.error("SetTimeZone(): The %s file is not exist.", path.c_str());
        return;
    }
    if (!XP::CFs::WriteFile(TIMEZONE_FILE, path + "\n"))
    {
        m_Log.error("SetTimeZone(): writing %s failed.", TIMEZONE_FILE.c_str());
    }
}

bool QuorvaleServer::BootconfSignature(const std::string& key, const std::string& value)
{
    if (!XP::CFs::IsDirectory(BOOTCONF_MOUNT_POINT) && !XP::CFs::MkDir(BOOTCONF_MOUNT_POINT, 0777))
    {
        m_Log.error("BootconfSignature(): Prepare mount point %s failed!", BOOTCONF_MOUNT_POINT.c_str());
        return false;
    }
    XP::CCommandRunner::Result result =
        XP::CCommandRunner::Run({"mount", BOOTCONF_DEV, BOOTCONF_MOUNT_POINT});
    if (!result.ok)
    {
        m_Log.error("BootconfSignature(): Mount %s to %s failed(%d)!", BOOTCONF_DEV.c_str(),
                    BOOTCONF_MOUNT_POINT.c_str(), result.exitStatus);
        return false;
    }
    const std::string path = BOOTCONF_MOUNT_POINT + key;
    if (!XP::CFs::WriteFile(path, key + "=" + value + "\n\n"))
    {
        m_Log.error("BootconfSignature(): write %s failed", path.c_str());
    }
    if (!XP::CCommandRunner::Run({"sync"}).started)
    {
        m_Log.error("BootconfSignature(): system() call sync failed.");
    }
    XP::CThread::Sleep(1000);
    result = XP::CCommandRunner::Run({"umount", BOOTCONF_MOUNT_POINT});
    if (!result.ok)
    {
        m_Log.error("BootconfSignature(): Umount %s failed(%d)!", BOOTCONF_MOUNT_POINT.c_str(),
                    result.exitStatus);
        return false;
    }
    return true;
}

void QuorvaleServer::ProcessUnitHttpEnable(const std::string& value)
{
    m_Log.debug("ProcessUnitHttpEnable(): unitHttpEnable changed to %s", value.c_str());
    const char byte = XP::Str::FromStr<int64_t>(value) == 1 ? '1' : '0';
    XP::CFile file(HTTP_SWITCH_FILE, XP::CFile::MODE_WRITE, XP::CFile::ACCESS_CREATE_ALWAYS);
    if (!file.IsValid())
    {
        m_Log.error("ProcessUnitHttpEnable(): failed to open %s for write", HTTP_SWITCH_FILE.c_str());
        return;
    }
    if (file.Write(&byte, 1) != 1)
    {
        m_Log.error("ProcessUnitHttpEnable(): failed to write http-enabled switch");
    }
}

// Nothing in the system calls CheckKeyProcess, so the OSD key never acts; the operations are
// kept for the key's wiring.
void QuorvaleServer::CheckKeyProcess(unsigned key, int level)
{
    m_Log.debug("CheckKeyProcess(): KEY %u val %d", key, level);
    if (key == OSD_KEY_PIN_NUM && level == 0)
    {
        m_OsdKeyEvent.Cancel();
        m_OsdKeyEvent =
            m_MainSchedule.AddEvent(XP::MakeFunctor(&QuorvaleServer::CheckOsdKey, this), 50, false);
    }
}

void QuorvaleServer::CheckOsdKey()
{
    bool level = true;
    // A key that cannot be read counts as released; GetValue logs why.
    if (m_Board->Gpio().GetValue(OSD_KEY_PIN_NUM, GpioController::GPIO_PIN_TYPE_MIO, level) != 0 || level)
    {
        return;
    }
    uint32_t delay = 0;
    if (!m_OsdOn.load())
    {
        m_Log.debug("CheckOsdKey(): Turn On OSD");
        m_OsdOn.store(true);
        m_LedController->SetIdLedStatus(true);
        delay = 15000;
    }
    m_OsdOffEvent.Cancel();
    m_OsdOffEvent = m_MainSchedule.AddEvent(XP::MakeFunctor(&QuorvaleServer::TurnOffOsd, this), delay, false);
}

void QuorvaleServer::TurnOffOsd()
{
    m_Log.debug("TurnOffOsd(): Turn Off OSD");
    m_OsdOn.store(false);
    m_LedController->SetIdLedStatus(false);
}
