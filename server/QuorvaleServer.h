#pragma once
// The root object of the daemon: owns the data-model server, the main schedule and its
// thread, the framework's service tables, the drivers and every top-level controller. The
// constructor builds and starts the whole unit in a fixed order; the destructor undoes it and
// the members go in the reverse of their declaration order (which is deliberately not the
// reverse of construction: see the member list).
//
// Threads: the constructor and destructor run on the main thread. From "Listen for clients"
// on, the main schedule thread runs every main-schedule event in order (controllers' commits
// and status jobs, the reset-key poll). HandleEvent comes on the data engine's thread; the
// unit status and the two profile flags are touched only there after construction.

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
#include "drivers/AnalogAudioHal.h"
#include "drivers/ClockRecoveryHal.h"
#include "drivers/DanteAudioHal.h"
#include "drivers/DigitalAudioHal.h"
#include "drivers/FanControlHal.h"
#include "drivers/GpioController.h"
#include "drivers/GpioEventHandler.h"
#include "drivers/IpFpgaHal.h"
#include "drivers/IpmxFpgaHal.h"
#include "drivers/Lt86121exControlHal.h"
#include "drivers/Lt8668sxControlHal.h"
#include "drivers/Lt9611uxcControlHal.h"
#include "drivers/MipiControlHal.h"
#include "drivers/St20227FpgaHal.h"
#include "drivers/VideoInputFpgaHal.h"
#include "drivers/i2c/I2cCommunicator.h"
#include "maintenance/QuorvaleUpdate.h"
#include "server/DiscoverHardware.h"
#include "xp/CSchedule.h"

namespace log4cpp
{
class Category;
}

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

    explicit QuorvaleServer(CSF::CServerOpts& options);
    ~QuorvaleServer() override;
    QuorvaleServer(const QuorvaleServer&) = delete;
    QuorvaleServer& operator=(const QuorvaleServer&) = delete;

    // False when the data-model server could not be opened (its log says why); nothing was
    // started then and the process should end.
    bool IsRunning() const { return m_Running; }

    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

    // The model name published in unitModel: its alias when feature 5 (table A) or else
    // feature 6 (table B) is supported, else unchanged.
    static std::string GetPublishedModelName(const std::string& model);

private:
    friend class QuorvaleServerTestPeer;

    void RegisterFeatures();
    void SetUnitModel();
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
    bool BootconfSignature(const std::string& key, const std::string& value);
    void ProcessUnitHttpEnable(const std::string& value);
    void CheckKeyProcess(unsigned key, int level);
    void CheckOsdKey();
    void TurnOffOsd();

    uint32_t ReadUInt(const std::string& name, const std::string& instance);
    void Write(const std::string& name, const std::string& instance, const std::string& value);

    // Members in declaration order; destruction runs in exactly the reverse.
    log4cpp::Category& m_Log;                              // 1
    XP::CSchedule m_MainSchedule;                          // 2
    std::unique_ptr<CSF::CDbThread> m_MainThread;          // 3: made once the engine exists, run at the end
    CSF::CCsfServer m_CsfServer;                           // 4
    CSF::CDateTime m_DateTime;                             // 5
    CSF::CNetworkSettings m_NetworkSettings;               // 6
    CSF::CSecurity m_Security;                             // 7
    CSF::CUtility m_Utility;                               // 8
    XP::CSchedule::CEvent m_ResetKeyEvent;                 // 9
    uint32_t m_UnitStatus = STATUS_OK;                     // 10
    uint32_t m_ResetKeyPressCount = 0;                     // 11
    bool m_UnitModeChanged = false;                        // 12
    bool m_ApplyProfile = false;                           // 13
    std::unique_ptr<DiscoverHardware> m_DiscoverHardware;  // 14: built once the engine is open
    GpioController m_Gpio;                                 // 15
    std::unique_ptr<I2cCommunicator> m_I2cBus0;            // 16: "/dev/i2c-0"
    std::unique_ptr<I2cCommunicator> m_I2cBus1;            // 17: "/dev/i2c-1"
    std::unique_ptr<Lt8668sxControlHal> m_Lt8668sx;        // 18
    std::unique_ptr<Lt9611uxcControlHal> m_Lt9611uxc;      // 19
    std::unique_ptr<Lt86121exControlHal> m_Lt86121ex;      // 20
    std::unique_ptr<MipiControlHal> m_Mipi;                // 21
    std::unique_ptr<IpmxFpgaHal> m_IpmxFpga;               // 22
    std::unique_ptr<IpFpgaHal> m_IpFpga;                   // 23
    // 24, 25: PhyAdapter; owning pointer to NetworkConnectStatus.
    std::unique_ptr<St20227FpgaHal> m_St20227Fpga;        // 26
    std::unique_ptr<VideoInputFpgaHal> m_VideoInputFpga;  // 27
    std::unique_ptr<ClockRecoveryHal> m_ClockRecovery;    // 28: uses the video input block
    std::unique_ptr<DigitalAudioHal> m_DigitalAudio;      // 29
    std::unique_ptr<AnalogAudioHal> m_AnalogAudio;        // 30
    std::unique_ptr<DanteAudioHal> m_DanteAudio;          // 31
    // 32, 33: HardwareController; owning pointer to SoftwareController.
    std::unique_ptr<QuorvaleUpdate> m_QuorvaleUpdate;  // 34
    std::unique_ptr<FanControlHal> m_FanControlHal;    // 35
    // 36, 37: Temperature, FanControl.
    GpioEventHandler m_GpioEvents;  // 38
    // 39: OsdGenerator.
    // 40-44: owning pointers to NmosSubsystemController, UsbSubsystem, Dot1xSupplicant,
    //        LedController, RestApiAuthController.
    // 45: SerialController.
    std::atomic<bool> m_OsdOn{false};     // 46
    XP::CSchedule::CEvent m_OsdKeyEvent;  // 47
    XP::CSchedule::CEvent m_OsdOffEvent;  // 48

    bool m_Running = false;
};
