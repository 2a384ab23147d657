#pragma once
// The Dante receive path into the FPGA: owns a DanteAudioReceiver, writes every block it hands
// on into the FPGA's Dante window and announces it, and publishes the state of the stream in
// the group "DanteAudioInput" at its instance. It also keeps the FPGA receive filter that passes
// the Dante engine's own traffic ("239.255.0.0", UDP port 4321) on the connector chosen for
// Dante. The input selection controller builds it (".1") on units with Dante.
//
// Whether the receiver runs is decided by the audio routing controller through
// danteaudioinputEnableStatus (1 runs, anything else stops), which this object watches; a
// change of it leads to one commit on the main schedule (stop, rewind the window, start when
// enabled), after which a status job publishes the stream every STATUS_INTERVAL_MS. The filter
// follows dantedeviceNic at once, whatever the enable.
//
// The window: blocks go one after the other from offset 0, and every fourth block the offset
// returns to 0, so the FPGA finds them in a region of four blocks. A window that is not mapped
// takes nothing (the HAL's checks). While "/dev/shm/dante_write_pcm" exists, the blocks are
// also appended to "/dev/shm/dante_in.pcm" (DantePcmDump).
//
// Ownership: the receiver, the dump; uses the two drivers, which outlive it.
//
// Threads: HandleEvent, ExecuteOp and HandleCsfEvent on the data engine's thread (HandleCsfEvent
// also from the constructor); CommitConfig and UpdateStatus on the main schedule; GetAudioData
// and GetAudioMetadata on the receiver's worker "AudioReceive". m_Mutex guards the settings and
// the event; the metadata has its own lock; the window position and the dump are the worker's,
// and the commit rewinds the position only after DanteAudioReceiver::Stop has returned, when
// the worker has left its loop.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "audio/DantePcmDump.h"
#include "audio/dante/DanteAudioReceiver.h"
#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "formats/NetworkTypes.h"
#include "xp/CSchedule.h"
#include "xp/CSlice.h"
#include "xp/CUncopyable.h"

namespace CSF
{
class CCsfServer;
class CServerDataEngine;
}  // namespace CSF
namespace log4cpp
{
class Category;
}
class DanteAudioHal;
class IpFpgaHal;

class DanteAudioInput : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    static constexpr uint32_t STATUS_INTERVAL_MS = 2000;
    // Blocks in the window's region before the offset returns to 0.
    static constexpr uint32_t WINDOW_BLOCKS = 4;
    static const char* const FILTER_ADDRESS;
    static constexpr unsigned short FILTER_PORT = 4321;
    static const char* const DUMP_FILE;

    // Logs and carries on: a refused group or subscription is logged by the engine.
    DanteAudioInput(CSF::CCsfServer& server, const CSF::COid& instance, XP::CSchedule& schedule,
                    IpFpgaHal& ipFpga, DanteAudioHal& danteAudio);
    ~DanteAudioInput() override;

    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;
    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void HandleCsfEvent(CSF::CsfEvent_e event) override;

    // The receiver's subscribers (its worker only); public for the benchmark.
    void GetAudioData(unsigned long timestamp, const std::vector<XP::CSlice<int>>& blocks);
    void GetAudioMetadata(const DanteAudio::AudioMetadata_t& metadata);

private:
    friend class DanteAudioInputTestPeer;

    void CommitConfig();
    void UpdateStatus();
    void UpdateVars();
    // Moves the receive filter: disabled on `from`, then enabled on `to` (also when equal).
    void UpdateIpFilter(NetworkConnector_e from, NetworkConnector_e to);
    // m_Mutex held.
    void PostCommitLocked();

    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    const CSF::COid m_Instance;
    IpFpgaHal& m_IpFpga;
    DanteAudioHal& m_DanteAudio;
    log4cpp::Category& m_Log;  // "qvl.DanteAudioInput" followed by the instance

    std::mutex m_Mutex;     // the controller's own lock: guards the members down to m_Event
    uint32_t m_Enable = 2;  // Enable_e; anything but 1 keeps the receiver stopped
    NetworkConnector_e m_Nic = NETWORK_CONNECTOR_1;
    bool m_Changed = true;
    XP::CSchedule::CEvent m_Event;  // the pending commit, later the repeating status job

    std::mutex m_MetadataMutex;  // guards m_Metadata: the worker writes, the status reads
    DanteAudio::AudioMetadata_t m_Metadata;

    // The worker's, and the commit's while the receiver is stopped.
    uint32_t m_WindowOffset = 0;  // bytes into the Dante window of the next block
    uint32_t m_BlockCount = 0;    // blocks since the offset last returned to 0
    DantePcmDump m_Dump;

    DanteAudioReceiver m_Receiver;  // last: its worker is gone before the members above
};
