#pragma once
// The data-model controller of the unit's audio routing: which source feeds each audio sink
// (HDMI output, analog output, Dante transmitter and, on a transmitter, the IP audio stream),
// the FPGA's IP audio engine for the stream in use, the HDMI output's audio mode and audio
// InfoFrame, the four output volumes, the analog port's direction and test tone, and the Dante
// service, run while Dante audio is needed.
//
// Tables, all at its instance (".1"): "AnalogAudio" always; "DanteDevice" with the Dante
// feature; "St2110OutputAudio" on a transmitter, "St2110InputAudio" on a receiver (neither in
// an invalid unit mode). It watches the input selection, the HDMI input, the output state, the
// coders' codecs, the received stream's format, the HDMI output's and the Dante output's volumes
// (see BuildDataGroup), and writes back "danteaudioinputEnableStatus" and, when the analog port
// is an output, the sources that can no longer be the analog input.
//
// Shape: notices and client writes record values and marks; the end of a transaction (or of a
// notice that changed something) posts one commit on the main schedule, which applies what the
// marks name, in a fixed order, and hands the Dante decision to the controller's own schedule.
// While the output is switched off (outputState 2) the routing and digital set-up wait, their
// marks kept.
//
// Threads: construction and destruction on the main thread, which stops the main schedule's
// thread first. Notices and client writes come on the engine's thread; the commit, the status
// and ResetConfig's commit on the main schedule's thread; UpdateDanteAudio on the controller's
// own data-engine thread (Dante feature only). The commit and UpdateDanteAudio work on copies
// taken under m_Mutex, so neither the chips' slow set-up (mailbox handshakes, the analog
// port's settling) nor the service's scripts hold the lock a notice waits for. ResetConfig
// may be called from any thread.
//
// Errors: the engine logs a table or write it refuses; driver calls report nothing; values
// outside a variable's accepted range are ignored; DanteDep logs its own failures.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/DanteDep.h"
#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "formats/IpmxCommon.h"
#include "formats/MediaTypes.h"
#include "formats/UnitTypes.h"
#include "xp/CSchedule.h"
#include "xp/CUncopyable.h"

namespace CSF
{
class CCsfServer;
class CDbThread;
class CServerDataEngine;
}  // namespace CSF
namespace log4cpp
{
class Category;
}
class AnalogAudioHal;
class DanteAudioHal;
class DigitalAudioHal;
class IpmxFpgaHal;

class AudioController : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    // The FPGA IP audio engine's stream words: 0, rate in Hz, 1, 1 ms flag, channel mask,
    // channel pairs, clock word.
    struct DigitalAudioConfig_t
    {
        uint32_t words[7] = {0, 0, 1, 0, 1, 1, 0};
    };

    // Builds the tables, subscribes, and posts the start-up read, the first commit and the
    // 2000 ms status on the main schedule (they run once its thread starts).
    AudioController(const CSF::COid& instance, CSF::CCsfServer& server, XP::CSchedule& schedule,
                    IpmxFpgaHal& ipmxFpga, DigitalAudioHal& digitalAudio, AnalogAudioHal& analogAudio,
                    DanteAudioHal& danteAudio);
    ~AudioController() override;

    // The HDMI output's bridge chips were switched back on: the digital audio set-up is made
    // again by a commit posted now. On a transmitter the composition root links it to the output's
    // reset notice.
    void ResetConfig();

    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;
    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void HandleCsfEvent(CSF::CsfEvent_e event) override;

    // The hardware step of a one-byte volume: 0..100 onto 0..16, 101..200 onto 17..32, on to 40.
    static unsigned char CalculateVolume(unsigned char volume);
    static AudioMode_e GetDigitalAudioMode(AudioSourceType_e type);
    static AudioBitDepth_e GetTranslateAudioBitDepth(unsigned bits);
    // The transmitted audio's measured rate the status publishes: one value for the process,
    // taken over from a reading only when that moves it by 1024 Hz or more.
    static unsigned GetOutputMeasuredSampleRate(unsigned reading);

    AudioSampleRate_e GetAudioSampleRate(InputAudioSource_e source);
    AudioBitDepth_e GetAudioBitDepth(InputAudioSource_e source);

private:
    friend class AudioControllerTestPeer;
    friend class AudioBenchPeer;  // runs one commit in the benchmark

    // The routing state; initial values are those of a unit before anything was read.
    struct State_t
    {
        uint32_t activeInput = 0;
        uint32_t outputState = 2;
        uint32_t hdmiType = 3, hdmiRate = 3, hdmiDepth = 3, hdmiChannels = 2, hdmiLayout = 0;
        uint32_t rxMode = 3, rxRate = 3, rxDepth = 3, rxInterval = 1, rxChannels = 2, rxLayout = 0;
        uint32_t rxLayoutChannels = 2;
        uint32_t selType = 3, selRate = 3, selDepth = 3, selChannels = 2, selLayout = 0;
        uint32_t selLayoutChannels = 2;
        uint32_t decoderCodec = 1, encoderCodec = 1;
        uint32_t intervalMode = 1, outputInterval = 1, channelSelect = 0;
        uint32_t audioSource = 1, audioIpGroup = 1;
        uint32_t aesEnable = 2, aesMask = 1, aesRate = 3, aesDepth = 3, aesInterval = 2, aesChannels = 1;
        bool st2110On = false;
        uint32_t analogDirection = 2, analogSource = 1, analogEnable = 2, tone = 2;
        std::string dantePrefix = "DEP";
        std::string danteInterface = "eth0";
        uint32_t danteInputRate = 3, danteSource = 1, danteEnable = 2;
        // The unit mode that never reads a pair (IP output on a receiver, HDMI output on a
        // transmitter) keeps these.
        uint32_t ipVolume = 100, ipMute = 2, hdmiVolume = 100, hdmiMute = 2;
        uint32_t analogVolume = 100, analogMute = 2, danteVolume = 100, danteMute = 2;
    };

    enum Mark_e : uint32_t
    {
        MARK_DIGITAL = 1u << 0,
        MARK_ANALOG = 1u << 1,
        MARK_DANTE = 1u << 2,
        MARK_OUTPUT_STATE = 1u << 3,
        MARK_SERVICE_CONFIG = 1u << 4,
        MARK_VOLUME_IP = 1u << 5,
        MARK_VOLUME_HDMI = 1u << 6,
        MARK_VOLUME_ANALOG = 1u << 7,
        MARK_VOLUME_DANTE = 1u << 8,
        MARK_CORRECTION = 1u << 9,  // run the packet-interval correction now
    };
    static constexpr uint32_t MARK_VOLUMES =
        MARK_VOLUME_IP | MARK_VOLUME_HDMI | MARK_VOLUME_ANALOG | MARK_VOLUME_DANTE;

    enum DanteNeed_e : uint32_t
    {
        DANTE_NEED_NONE = 0,
        DANTE_NEED_YES = 1,
        DANTE_NEED_NO = 2,
    };

    // How a watched value is accepted (see HandleEvent).
    enum Rule_e
    {
        RULE_NOT_ZERO,           // 0 or "false" ignored
        RULE_ANY,                // every value, unreadable text as 0
        RULE_SOURCE_TYPE,        // 2 or more; unreadable text counts as 3
        RULE_CHANNELS,           // every value; unreadable text counts as 2
        RULE_NOT_ZERO_CHANNELS,  // not 0; unreadable text counts as 2
        RULE_MASK,               // 0 to 3
        RULE_BYTE,               // every value, cut to one byte
    };
    struct Watch_t
    {
        const char* name;
        Rule_e rule;
        uint32_t State_t::*field;
        uint32_t marks;
    };

    // The rate code of an audio source's stream: HDMI input, Dante input or received stream;
    // 48 kHz for any other source.
    static uint32_t SourceRate(const State_t& s, uint32_t source);

    void BuildDataGroup();
    uint32_t ReadUInt(const std::string& name, const CSF::COid& instance);
    void UpdateVars();
    void Initialize();
    void CommitConfig();
    void UpdateStatus();
    void UpdateDanteAudio();
    void PostReadLocked();  // UpdateVars again, soon
    void PostCommitLocked();
    void TransactionDoneLocked();
    void CorrectConfigLocked();
    void UpdateAudioPacketInterval(AudioPacketInterval_e interval);

    // The set-up steps of a commit, on the main schedule's thread without m_Mutex: they work on
    // the commit's copy of the state and the marks it took over (CheckConfig, which rewrites
    // sources, takes the lock to store them).
    void SetAudioSource(const State_t& s);
    void SetAudioSelection(const State_t& s);
    void SetAnalogAudio(State_t& s, uint32_t marks);
    void CheckConfig(State_t& s);
    void SetDigitalAudio(const State_t& s);
    void SetAudioOutput(const State_t& s);
    void SetOutputVolume(const State_t& s, uint32_t marks);
    void GetTranslateDigitalAudioConfig(const State_t& s, AudioMode_e mode,
                                        DigitalAudioConfig_t& config) const;
    void GetAudioChannelInfo(const State_t& s, AudioMode_e mode, uint32_t& mask, uint32_t& pairs) const;

    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    XP::CSchedule m_DanteSchedule{"audio"};
    std::unique_ptr<CSF::CDbThread> m_DanteThread;
    IpmxFpgaHal& m_IpmxFpga;
    DigitalAudioHal& m_DigitalAudio;
    AnalogAudioHal& m_AnalogAudio;
    DanteAudioHal& m_DanteAudio;
    const CSF::COid m_Instance;
    DanteDep m_DanteDep;  // used only on the own schedule's thread
    bool m_Dante = false;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;
    std::vector<std::pair<std::string, std::string>> m_Subscriptions;  // name, instance pattern

    // The Dante job's own state: only UpdateDanteAudio, on the own schedule's thread, uses it.
    DanteNeed_e m_DanteNeed = DANTE_NEED_NONE;
    uint32_t m_IdleChecks = 0;
    bool m_IdleStopped = true;

    std::mutex m_Mutex;  // the controller's own lock: guards every member below
    State_t m_State;
    uint32_t m_Marks = MARK_DIGITAL | MARK_ANALOG | MARK_DANTE | MARK_SERVICE_CONFIG | MARK_VOLUMES;
    bool m_Changed = false;
    XP::CSchedule::CEvent m_StatusEvent;
    XP::CSchedule::CEvent m_CommitEvent;
    XP::CSchedule::CEvent m_DanteEvent;
    std::vector<XP::CSchedule::CEvent> m_StartEvents;
    // UpdateVars reads the engine without the lock, while client writes and notices may store
    // newer values: it keeps what it read only when nothing was stored meanwhile and no client
    // write waits for its transaction (whose values the engine does not hold yet).
    uint64_t m_Stores = 0;     // counts every store of a client write or a notice
    bool m_OpsPending = false;  // a client write was stored, its transaction is not done yet
    bool m_ReadAgain = false;   // UpdateVars gave way to a pending write: read once it is done
    XP::CSchedule::CEvent m_ReadEvent;
};
