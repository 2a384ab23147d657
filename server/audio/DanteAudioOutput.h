#pragma once
// The Dante send path out of the FPGA: owns a DanteAudioSender, feeds it from the FPGA's Dante
// window, and owns the group "DanteAudioOutput" at its instance: a client enables the send
// path, sets the transmit latency and picks the audio source whose state is reported with it;
// the unit publishes the state of the send stream every STATUS_INTERVAL_MS. The output
// composition builds it (".1") on units with Dante.
//
// Which FPGA source feeds the window, the output volume and the mute are the audio routing
// controller's (it watches the same variables); this object only reports the state of the
// source in force (as the data model holds it, the server core's corrections included). A change of
// danteaudiooutputEnable or danteaudiooutputTxLatency leads to one commit on the main schedule: stop, default
// metadata, rewind the window, apply the latency, start when enabled. The latency takes effect at the engine
// reset that follows the new connection.
//
// The window: the FPGA keeps an 8 KiB ring of interleaved 32-bit samples at its start; every
// chunk the sender asks for is read from the ring position on (not split at the ring's end,
// which stays inside the window), and the position moves on by what was read, less 8 KiB past
// the ring's end. Blocks start as silence, so a window that is not mapped sends silence, never
// stale memory. While "/dev/shm/dante_write_pcm" exists, the blocks are also appended to
// "/dev/shm/dante_out.pcm" (DantePcmDump).
//
// Ownership: the sender, the dump; uses the Dante driver, which outlives it.
//
// Threads: ExecuteOp, HandleCsfEvent and GetVolatileVal on the data engine's threads;
// CommitConfig and UpdateStatus on the main schedule; GetAudioData and GetAudioMetadata on the
// sender's worker "AudioSend". m_Mutex guards the settings and the event; the metadata has its
// own lock; the window position and the dump are the worker's, and the commit rewinds the
// position only after DanteAudioSender::Stop has returned.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "audio/DantePcmDump.h"
#include "audio/dante/DanteAudioSender.h"
#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "xp/CSchedule.h"
#include "xp/CSlice.h"
#include "xp/CUncopyable.h"

namespace CSF
{
class CCsfServer;
class CServerDataEngine;
class CDataEngine;
}  // namespace CSF
namespace log4cpp
{
class Category;
}
class DanteAudioHal;

class DanteAudioOutput : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    static constexpr uint32_t STATUS_INTERVAL_MS = 2000;
    // The FPGA's output ring at the start of the window, in bytes.
    static constexpr uint32_t RING_BYTES = 8192;
    static const char* const DUMP_FILE;

    // Logs and carries on: a refused group is logged by the engine.
    DanteAudioOutput(CSF::CCsfServer& server, const CSF::COid& instance, XP::CSchedule& schedule,
                     DanteAudioHal& danteAudio);
    ~DanteAudioOutput() override;

    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void HandleCsfEvent(CSF::CsfEvent_e event) override;
    CSF::CParam GetVolatileVal(const std::string& name, const CSF::COid& instance,
                               CSF::CDataEngine& engine) override;

    // The sender's subscribers (its worker only); public for the benchmark.
    void GetAudioData(unsigned count, std::vector<XP::CSlice<int>>& blocks);
    void GetAudioMetadata(const DanteAudio::AudioMetadata_t& metadata);

private:
    friend class DanteAudioOutputTestPeer;

    void CommitConfig();
    void UpdateStatus();
    void UpdateVars();
    // 1 when the input behind `source` (an InputAudioSource_e) reports sound, else 2; sources
    // without a state (0, the test tone, unknown codes) count as 1.
    uint32_t GetAudioInputStatus(uint32_t source);
    uint32_t ReadUInt(const std::string& name, const CSF::COid& instance);

    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    const CSF::COid m_Instance;
    DanteAudioHal& m_DanteAudio;
    log4cpp::Category& m_Log;  // "qvl.DanteAudioOutput" followed by the instance

    std::mutex m_Mutex;        // the controller's own lock: guards the members down to m_Event
    uint32_t m_Enable = 2;     // Enable_e
    uint32_t m_TxLatency = 5;  // ms
    bool m_Changed = true;
    XP::CSchedule::CEvent m_Event;  // the pending commit, later the repeating status job

    std::mutex m_MetadataMutex;  // guards m_Metadata: the worker writes, the commit and status read
    DanteAudio::AudioMetadata_t m_Metadata;

    // The worker's, and the commit's while the sender is stopped.
    uint32_t m_WindowOffset = 0;  // bytes into the output ring of the next read
    DantePcmDump m_Dump;

    DanteAudioSender m_Sender;  // last: its worker is gone before the members above
};
