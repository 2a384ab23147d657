/*
 * Feeds Dante audio into the FPGA and reports the stream's state, with the work split over three
 * threads. Variable notices only record settings and post a zero-delay job; that job, on the main
 * schedule, is where the receiver is stopped and started, and it then arms the repeating status
 * job. Audio takes another path: the receiver's worker calls straight into the FPGA window writer,
 * without the settings lock. The connector filter bypasses the commit and is programmed directly
 * from the notice. Only the metadata passes between worker and status job, under its own mutex.
 */
#include "audio/DanteAudioInput.h"

#include <log4cpp/Category.hh>

#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "drivers/DanteAudioHal.h"
#include "drivers/IpFpgaHal.h"
#include "formats/IpmxCommon.h"
#include "formats/UnitTypes.h"
#include "server/NoticeValue.h"
#include "xp/CFunctor.h"
#include "xp/CIpAddress.h"
#include "xp/Str.h"

namespace
{

const char* const GROUP = "DanteAudioInput";
const char* const ENABLE_STATUS = "danteaudioinputEnableStatus";
const char* const CLEAR_STATUS = "danteaudioinputClearStatusApply";
const char* const DANTE_NIC = "dantedeviceNic";
// Row of the Dante device's own variables, distinct from this object's instance, under which the
// connector is both read and watched.
const CSF::COid DANTE_DEVICE(".1");

// The receive CPU mailbox entry of the Dante engine's traffic: CPU address, channel and the
// three small fields, in the order the driver takes them.
constexpr unsigned FILTER_CPU = 4;
constexpr unsigned FILTER_CHANNEL = 4;
constexpr unsigned FILTER_KIND = 1;
constexpr unsigned FILTER_DEST = 0;
constexpr unsigned FILTER_PATH = 5;

constexpr unsigned BYTES_PER_SAMPLE = 4;
constexpr uint32_t ACTIVE = 1;
constexpr uint32_t INACTIVE = 2;

}  // namespace

const char* const DanteAudioInput::FILTER_ADDRESS = "239.255.0.0";
const char* const DanteAudioInput::DUMP_FILE = "/dev/shm/dante_in.pcm";

DanteAudioInput::DanteAudioInput(CSF::CCsfServer& server, const CSF::COid& instance, XP::CSchedule& schedule,
                                 IpFpgaHal& ipFpga, DanteAudioHal& danteAudio)
    : CSF::IManagedEventSink("DanteAudioInput"),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_Instance(instance),
      m_IpFpga(ipFpga),
      m_DanteAudio(danteAudio),
      m_Log(log4cpp::Category::getInstance("qvl.DanteAudioInput" + instance.ToString())),
      m_Dump(DUMP_FILE)
{
    // Refusals are logged by the engine; the unit runs on without the table.
    static_cast<void>(server.RegCsfEventHandler(this));
    static_cast<void>(m_Engine.CreateGroup(GROUP, m_Instance, this));
    static_cast<void>(m_Engine.SubscribeVar(ENABLE_STATUS, this, m_Instance.ToString()));
    static_cast<void>(m_Engine.SubscribeVar(DANTE_NIC, this, DANTE_DEVICE.ToString()));
    // Both delegates are in place before any commit can start the worker, so the first block
    // already has a consumer.
    m_Receiver.SubscribeAudio(XP::MakeFunctor(&DanteAudioInput::GetAudioData, this));
    m_Receiver.SubscribeAudioMetadata(XP::MakeFunctor(&DanteAudioInput::GetAudioMetadata, this));
    UpdateVars();
    // The subscription above is already live, so m_Nic is read back under the lock instead of
    // being taken from UpdateVars. Passing the same connector twice programs the entry off and
    // then on, which leaves it enabled.
    NetworkConnector_e nic = NETWORK_CONNECTOR_NONE;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        nic = m_Nic;
    }
    UpdateIpFilter(nic, nic);
    // m_Changed starts out true, so this posts the first commit even if no notice has come. With
    // the default m_Enable of 2 that commit leaves the receiver stopped, but it still starts the
    // status job.
    HandleCsfEvent(CSF::ICsfHandler::TransactionDone);
}

DanteAudioInput::~DanteAudioInput()
{
    static_cast<void>(m_Engine.UnsubscribeVar(ENABLE_STATUS, this, m_Instance.ToString()));
    static_cast<void>(m_Engine.UnsubscribeVar(DANTE_NIC, this, DANTE_DEVICE.ToString()));
    // Comes before the event is cancelled below: a notice handled after that would post a new job
    // on an object being destroyed.
    m_Engine.ForgetHandler(this);
    // The delegates do not wait for a call in progress: the worker leaves its loop first.
    m_Receiver.Stop();
    m_Receiver.UnsubscribeAudio(XP::MakeFunctor(&DanteAudioInput::GetAudioData, this));
    m_Receiver.UnsubscribeAudioMetadata(XP::MakeFunctor(&DanteAudioInput::GetAudioMetadata, this));
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Event.Cancel();
    }
    // The worker was stopped above, so nothing writes to the dump any more.
    m_Dump.Release();
}

// Loads the connector only; an unreadable value becomes 0. The enable is not read here and reaches
// m_Enable through HandleEvent.
void DanteAudioInput::UpdateVars()
{
    m_Log.debug("%s", "UpdateVars");
    const uint32_t nic =
        m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, DANTE_NIC, DANTE_DEVICE).Val().ToUInt32(0);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Nic = static_cast<NetworkConnector_e>(nic);
}

void DanteAudioInput::HandleEvent(const std::string& label, const CSF::COid& instance,
                                  const std::string& oldVal, const std::string& newVal,
                                  const CSF::CParam& /*param*/)
{
    m_Log.debug("HandleEvent: label %s, inst %s, oldVal %s, newVal %s", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    if (label == ENABLE_STATUS)
    {
        const uint32_t enable = static_cast<uint32_t>(NoticeValue::ReadFlag(newVal));
        std::lock_guard<std::mutex> lock(m_Mutex);
        // A notice that repeats the current value leaves m_Changed alone, so a running stream is
        // not interrupted: 1 followed by 1 posts nothing once the first commit has run.
        if (enable != m_Enable)
        {
            m_Enable = enable;
            m_Changed = true;
        }
        if (m_Changed)
        {
            PostCommitLocked();
        }
    }
    else if (label == DANTE_NIC)
    {
        // 0 means "not set": the filter stays where it is.
        int32_t value = 0;
        // A rejected value leaves both m_Nic and the filter as they were, so m_Nic keeps naming
        // the connector to disable at the next move.
        if (!NoticeValue::ReadEnumeration(newVal, value))
        {
            return;
        }
        NetworkConnector_e from = NETWORK_CONNECTOR_NONE;
        const auto to = static_cast<NetworkConnector_e>(value);
        {
            // Old and new connector are swapped in one locked step, and the driver is called after
            // the lock is released.
            std::lock_guard<std::mutex> lock(m_Mutex);
            from = m_Nic;
            m_Nic = to;
        }
        UpdateIpFilter(from, to);
    }
}

void DanteAudioInput::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    // Marked before the label is looked at, so operations that need no action here count as
    // executed too.
    op.MarkExecuted(true);
    m_Log.debug("ExecuteOp: %s", op.Label().c_str());
    if (op.Label() == CLEAR_STATUS)
    {
        m_Receiver.ClearStatus();
    }
}

void DanteAudioInput::HandleCsfEvent(CSF::CsfEvent_e event)
{
    if (event != CSF::ICsfHandler::TransactionDone)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Changed)
    {
        PostCommitLocked();
    }
}

void DanteAudioInput::PostCommitLocked()
{
    // m_Event holds either a pending commit or the status job. Cancelling it merges quick changes
    // into one commit and pauses status reports until CommitConfig arms them again.
    m_Event.Cancel();
    m_Event = m_Schedule.AddEvent(XP::MakeFunctor(&DanteAudioInput::CommitConfig, this), 0, false);
}

void DanteAudioInput::CommitConfig()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A job that finds its change already applied by an earlier commit returns here, before it
    // could stop the stream or cancel the status job.
    if (!m_Changed)
    {
        return;
    }
    m_Changed = false;
    // Stop is called with m_Mutex held. The worker's two callbacks must therefore never take
    // m_Mutex, or Stop could wait for a worker that is itself waiting for the lock.
    m_Receiver.Stop();
    // The worker has left its loop: the position is the commit's until the next Start.
    m_WindowOffset = 0;
    m_BlockCount = 0;
    if (m_Enable == ENABLE_ENABLED)
    {
        m_Log.debug("%s Start dante audio receive", "CommitConfig");
        m_Receiver.Start();
    }
    m_Event.Cancel();
    m_Event =
        m_Schedule.AddEvent(XP::MakeFunctor(&DanteAudioInput::UpdateStatus, this), STATUS_INTERVAL_MS, true);
}

// The order matters when both connectors are equal: enabling first and disabling second would
// leave the filter off.
void DanteAudioInput::UpdateIpFilter(NetworkConnector_e from, NetworkConnector_e to)
{
    // The driver logs what it programs and an invalid connector; the entry is written anyway.
    const XP::CIpAddress address(FILTER_ADDRESS);
    static_cast<void>(m_IpFpga.SetRxDestinationIpAndPort(from, ENABLE_DISABLED, FILTER_CPU, FILTER_CHANNEL,
                                                         FILTER_KIND, FILTER_DEST, address, FILTER_PORT,
                                                         FILTER_PATH));
    static_cast<void>(m_IpFpga.SetRxDestinationIpAndPort(to, ENABLE_ENABLED, FILTER_CPU, FILTER_CHANNEL,
                                                         FILTER_KIND, FILTER_DEST, address, FILTER_PORT,
                                                         FILTER_PATH));
}

void DanteAudioInput::GetAudioData(unsigned long /*timestamp*/, const std::vector<XP::CSlice<int>>& blocks)
{
    if (blocks.empty())
    {
        return;
    }
    // The receiver hands one interleaved block per chunk.
    const XP::CSlice<int>& block = blocks.front();
    const auto bytes = static_cast<unsigned>(block.GetLength() * BYTES_PER_SAMPLE);
    // The samples are written before the metadata that gives their offset and size, so the
    // announcement refers to data already in the window. A block of 96 samples takes 384 bytes, so
    // successive blocks land at 0, 384, 768 and 1152, and the fifth is back at 0.
    m_DanteAudio.WriteAudioInputData(m_WindowOffset, block);
    m_DanteAudio.WriteAudioInputMetadata(0, m_WindowOffset, bytes);
    m_WindowOffset += bytes;
    // The wrap counts blocks, not bytes, so the offset returns to 0 after the fourth block
    // whatever the block sizes were.
    if (++m_BlockCount % WINDOW_BLOCKS == 0)
    {
        m_WindowOffset = 0;
        m_BlockCount = 0;
    }
    m_Dump.Write(block);
}

void DanteAudioInput::GetAudioMetadata(const DanteAudio::AudioMetadata_t& metadata)
{
    std::lock_guard<std::mutex> lock(m_MetadataMutex);
    m_Metadata = metadata;
}

void DanteAudioInput::UpdateStatus()
{
    // Runs without m_Mutex. The metadata is copied under its own lock, which is released before
    // the engine writes, so the worker is not held up by them.
    const DanteAudio::AudioStatus_t status = m_Receiver.GetStatus();
    DanteAudio::AudioMetadata_t metadata;
    {
        std::lock_guard<std::mutex> lock(m_MetadataMutex);
        metadata = m_Metadata;
    }
    // The values share one 64-bit type so that a single loop can turn them into text and publish
    // them.
    const std::pair<const char*, uint64_t> values[] = {
        {"danteaudioinputSampleRate", IpmxCommon::GetTranslateAudioSampleRate(metadata.sampleRate)},
        {"danteaudioinputChannels", metadata.channels},
        {"danteaudioinputActiveStatus", status.active ? ACTIVE : INACTIVE},
        {"danteaudioinputSamplesPerPeriod", metadata.samplesPerPeriod},
        {"danteaudioinputSamplesPerChannel", metadata.samplesPerChannel},
        {"danteaudioinputMaxNumSamples", status.maxNumSamples},
        {"danteaudioinputSamplesMaxTimestampDiff", status.samplesMaxTimestampDiff},
    };
    for (const auto& [name, value] : values)
    {
        // A refused status write is logged by the engine.
        static_cast<void>(m_Engine.UpdateVar(name, m_Instance, XP::Str::ToStr(value)));
    }
}
