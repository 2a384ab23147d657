#pragma once
// The root object of the daemon: owns the data-model server, the main schedule and its
// thread, the framework's service tables, the board's drivers and every top-level controller.
// The constructor builds and starts the whole unit in a fixed order; the destructor undoes it.
//
// Members, in declaration order; destruction runs in exactly the reverse, which is deliberately
// not the reverse of construction (the serial bridge, built before the link-status monitor and
// the composition root, goes first of all components). The entries marked "to come" belong to
// subsystems not written yet: each is added here at its place, and built at its place in the
// construction order below.
//   - logger "qvl.QuorvaleServer", main schedule, main schedule thread
//   - data-model server; date and time, network settings, security and utility services
//   - reset-key poll event; unit status; reset-key press count; unit-mode-changed and
//     apply-profile flags
//   - hardware inventory (DiscoverHardware)
//   - the board's drivers (BoardDrivers)
//   - PhyAdapter; owning pointer to NetworkConnectStatus
//   - HardwareController; owning pointer to the composition root SoftwareController
//   - firmware update (QuorvaleUpdate)
//   - fan driver (FanControlHal); Temperature; FanControl
//   - GPIO events (GpioEventHandler); OsdGenerator
//   - owning pointer to NmosSubsystemController; owning pointers to UsbSubsystem,
//     Dot1xSupplicant, LedController and RestApiAuthController; SerialController
//   - OSD-on flag; OSD-key debounce event; OSD turn-off event
//
// Construction, in this order; each step uses only what earlier steps built:
//   1. Logger, main schedule (not running), data-model server from the options, the four
//      service tables (network settings with the default address 10.0.0.61), the reset-key
//      event, unit status 1, press count 0, both flags false.
//   2. The main schedule thread over the data engine at the caller's priority; it runs only
//      from step 12, so work that constructors post on the main schedule waits until then.
//   3. The hardware inventory, before any driver: its model name is what step 8 publishes.
//   4. The board's drivers, in BoardDrivers' order: GPIO lines, I2C buses, bridge chips,
//      MIPI bridge and the FPGA blocks.
//   5. PhyAdapter (engine, main schedule), the link-status pointer empty. Then
//      HardwareController; the composition-root pointer empty.
//   6. QuorvaleUpdate (engine).
//   7. The fan driver (FPGA window); Temperature (engine, main schedule); FanControl (server,
//      main schedule, fan driver, temperature). Then the GPIO events (GPIO lines),
//      whose thread starts here, after everything a key callback could reach. OsdGenerator
//      (engine, receiver chip). To come: the four other owning pointers empty. Then
//      SerialController (server, main schedule, FPGA window).
//   8. RegisterFeatures(), SetUnitModel().
//   9. NetworkConnectStatus (network settings, engine, main schedule, FPGA window, PHY
//      adapter). SoftwareController (server, main schedule, the IPMX and IP engines,
//      ST 2022-7, clock recovery, the three bridge chips, MIPI, the three audio drivers and
//      video input). UsbSubsystem (server, main schedule). Dot1xSupplicant (server, main
//      schedule). NmosSubsystemController (server, main schedule, IP packet engine).
//  10. The six links, in this order: 1. NMOS restart-GOP request ->
//      SoftwareController::RestartEncoderStreamGop; 2. NMOS EDID request ->
//      SoftwareController::ApplyEdid; 3. USB IP-server status ->
//      NmosSubsystemController::UpdateUsbIpServerStatus; 4. encoder status values ->
//      NmosSubsystemController::ProcessVarsEvent; 5. private control ->
//      NmosSubsystemController::SendPrivateCtl; 6. OSD control -> OsdGenerator::EnableOsd.
//      Then LedController (server, FPGA window, I2C bus 1, GPIO lines), RestApiAuthController
//      (server) and NmosSubsystemController::Start().
//  11. Start the data-model server, register the versions, log "Listen for clients", listen.
//      A socket that cannot listen ends the construction there (IsRunning false): nobody could
//      reach the unit. From here on the constructor examines no result: each part logs its own
//      failure and the unit runs on with what started.
//  12. Run the main schedule thread.
//  13. Publish unitServerStatus and unitStatus, subscribe to the watched variables, apply the
//      time zone, write the boot marker, CorrectConfig(), UpdateVars(), and post the reset-key
//      poll every 1000 ms.
//
// Shutdown: the data-model server stops listening (no client request reaches a service while
// the rest goes), the six links undone in the order they were made, the main schedule thread
// cancelled, the reset-key poll cancelled, the subscriptions undone in their order, the
// feature table released; then the members go.
//
// Threads: the constructor and destructor run on the main thread. From "Listen for clients"
// on, the main schedule thread runs every main-schedule event in order (controllers' commits
// and status jobs, the reset-key poll). HandleEvent comes on the data engine's thread, which
// every client request waits for: it keeps the unit status itself (touched only there after
// construction) and posts every other action (unit mode, factory reset, profile, time zone,
// HTTP switch) on the main schedule, in the order of the events, so nothing slow ever runs
// inside it and the two profile flags are touched only on the main schedule thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "csf/CDbThread.h"
#include "csf/IManagedEventSink.h"
#include "csfserver/CCsfServer.h"
#include "csfserver/CDateTime.h"
#include "csfserver/CNetworkSettings.h"
#include "csfserver/CSecurity.h"
#include "csfserver/CServerOpts.h"
#include "csfserver/CUtility.h"
#include "drivers/FanControlHal.h"
#include "drivers/GpioEventHandler.h"
#include "maintenance/FanControl.h"
#include "maintenance/HardwareController.h"
#include "maintenance/QuorvaleUpdate.h"
#include "maintenance/Temperature.h"
#include "network/Dot1xSupplicant.h"
#include "network/PhyAdapter.h"
#include "network/SerialController.h"
#include "server/BoardDrivers.h"
#include "server/DiscoverHardware.h"
#include "xp/CSchedule.h"

namespace log4cpp
{
class Category;
}
class LedController;
class NetworkConnectStatus;
class NmosSubsystemController;
class OsdGenerator;
class RestApiAuthController;
class SoftwareController;
class UsbSubsystem;

class QuorvaleServer : public CSF::IManagedEventSink
{
public:
    enum Status_e : uint32_t
    {
        STATUS_NONE = 0,
        STATUS_OK = 1,
        STATUS_ALARM = 2,
    };

    static const std::string BOOTCONF_DEV;
    static const std::string BOOTCONF_MOUNT_POINT;
    static constexpr unsigned RESET_KEY_PIN_NUM = 30;
    static constexpr unsigned OSD_KEY_PIN_NUM = 35;
    // The factory-reset script of the system image returns its files to the factory state in
    // seconds; one that hangs is stopped after this, and the reset goes on without it.
    static constexpr unsigned FACTORY_RESET_TIME_LIMIT_MS = 60000;

    explicit QuorvaleServer(CSF::CServerOpts& options);
    ~QuorvaleServer() override;
    QuorvaleServer(const QuorvaleServer&) = delete;
    QuorvaleServer& operator=(const QuorvaleServer&) = delete;

    // False when the data-model server could not be opened or clients cannot reach it
    // (StartError says which, the log why); the unit does not run then and the process should
    // end.
    bool IsRunning() const { return m_Running; }
    const std::string& StartError() const { return m_StartError; }

    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

    // The model name published in unitModel: its alias when feature 5 (table A) or else
    // feature 6 (table B) is supported, else unchanged.
    static std::string GetPublishedModelName(const std::string& model);

private:
    friend class QuorvaleServerTestPeer;

    void RegisterFeatures();
    void SetUnitModel();
    // The links between the NMOS node, the composition root and the on-screen display, made
    // and undone in the same order.
    void Link();
    void Unlink();
    void UpdateVars();

    // Unit-wide variables.
    void SetUnitStatus(const std::string& alarmValue);
    void ProcessUnitMode(const std::string& oldVal, const std::string& newVal);
    void CheckConfig(const std::string& unitMode);
    void CorrectConfig();
    void CheckProfile();

    // Reset key, factory reset, time zone, boot markers, HTTP switch, OSD key.
    void CheckResetKey();
    void ProcessFactoryReset();
    void SetTimeZone(const std::string& zone);
    [[nodiscard]] bool BootconfSignature(const std::string& key, const std::string& value);
    void ProcessUnitHttpEnable(const std::string& value);
    void CheckKeyProcess(unsigned key, int level);
    void CheckOsdKey();
    void TurnOffOsd();

    // Queues job on the main schedule, to run after everything queued before it.
    void Post(const XP::CSchedule::Functor_t& job);
    uint32_t ReadUInt(const std::string& name, const std::string& instance);
    void Write(const std::string& name, const std::string& instance, const std::string& value);

    // Members in the declaration order of the class comment.
    log4cpp::Category& m_Log;
    XP::CSchedule m_MainSchedule;
    std::unique_ptr<CSF::CDbThread> m_MainThread;  // made once the engine exists, run at the end
    CSF::CCsfServer m_CsfServer;
    CSF::CDateTime m_DateTime;
    CSF::CNetworkSettings m_NetworkSettings;
    CSF::CSecurity m_Security;
    CSF::CUtility m_Utility;
    XP::CSchedule::CEvent m_ResetKeyEvent;
    uint32_t m_UnitStatus = STATUS_OK;
    uint32_t m_ResetKeyPressCount = 0;
    bool m_UnitModeChanged = false;
    bool m_ApplyProfile = false;
    std::unique_ptr<DiscoverHardware> m_DiscoverHardware;  // built once the engine is open
    std::unique_ptr<BoardDrivers> m_Board;                 // built after the hardware inventory
    std::unique_ptr<PhyAdapter> m_PhyAdapter;
    std::unique_ptr<NetworkConnectStatus> m_NetworkConnectStatus;
    std::unique_ptr<HardwareController> m_HardwareController;
    std::unique_ptr<SoftwareController> m_SoftwareController;
    std::unique_ptr<QuorvaleUpdate> m_QuorvaleUpdate;
    std::unique_ptr<FanControlHal> m_Fan;
    std::unique_ptr<Temperature> m_Temperature;
    std::unique_ptr<FanControl> m_FanControl;
    std::unique_ptr<GpioEventHandler> m_GpioEvents;  // gone before the drivers: its thread calls out
    std::unique_ptr<OsdGenerator> m_OsdGenerator;
    std::unique_ptr<NmosSubsystemController> m_NmosSubsystemController;
    std::unique_ptr<UsbSubsystem> m_UsbSubsystem;
    std::unique_ptr<Dot1xSupplicant> m_Dot1xSupplicant;
    std::unique_ptr<LedController> m_LedController;
    std::unique_ptr<RestApiAuthController> m_RestApiAuthController;
    std::unique_ptr<SerialController> m_SerialController;
    std::atomic<bool> m_OsdOn{false};
    XP::CSchedule::CEvent m_OsdKeyEvent;
    XP::CSchedule::CEvent m_OsdOffEvent;

    bool m_Running = false;
    std::string m_StartError;
    unsigned m_FactoryResetTimeLimitMs = FACTORY_RESET_TIME_LIMIT_MS;  // tests shorten it
};
