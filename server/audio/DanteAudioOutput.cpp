#include "audio/DanteAudioOutput.h"

#include <log4cpp/Category.hh>

#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "drivers/DanteAudioHal.h"
#include "formats/IpmxCommon.h"
#include "formats/UnitTypes.h"
#include "xp/CFunctor.h"
#include "xp/Str.h"

namespace
{

const char* const OUTPUT_GROUP = "DanteAudioOutput";
const char* const ENABLE = "danteaudiooutputEnable";
const char* const AUDIO_SOURCE = "danteaudiooutputAudioSource";
const char* const TX_LATENCY = "danteaudiooutputTxLatency";
const char* const OUTPUT_CLEAR_STATUS = "danteaudiooutputClearStatusApply";

const CSF::COid SELECTION_ROW(".0");
const CSF::COid FIRST_INPUT(".1");
// The audio rows (path 1) of the two IP groups.
const CSF::COid IPMX_AUDIO_ROW(".1.1.2.1");
const CSF::COid AVC_HEVC_AUDIO_ROW(".2.1.2.1");

constexpr uint32_t STATUS_ACTIVE = 1;
constexpr uint32_t STATUS_INACTIVE = 2;
constexpr uint32_t CONNECTED = 1;         // Lock_e
constexpr uint32_t SOURCE_TYPE_NONE = 1;  // hdmiinputAudioSourceType: no audio
constexpr uint32_t ANALOG_INPUT_ON = 1;   // analogaudioInputStatus
constexpr uint32_t IP_GROUP_1 = 1;        // InputIpGroup_e

constexpr unsigned OUTPUT_BYTES_PER_SAMPLE = 4;

}  // namespace

const char* const DanteAudioOutput::DUMP_FILE = "/dev/shm/dante_out.pcm";

DanteAudioOutput::DanteAudioOutput(CSF::CCsfServer& server, const CSF::COid& instance,
                                   XP::CSchedule& schedule, DanteAudioHal& danteAudio)
    : CSF::IManagedEventSink("DanteAudioOutput"),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_Instance(instance),
      m_DanteAudio(danteAudio),
      m_Log(log4cpp::Category::getInstance("qvl.DanteAudioOutput" + instance.ToString())),
      m_Dump(DUMP_FILE)
{
    // Refusals are logged by the engine; the unit runs on without the table.
    static_cast<void>(server.RegCsfEventHandler(this));
    static_cast<void>(m_Engine.CreateGroup(OUTPUT_GROUP, m_Instance, this));
    m_Sender.SubscribeAudio(XP::MakeFunctor(&DanteAudioOutput::GetAudioData, this));
    m_Sender.SubscribeAudioMetadata(XP::MakeFunctor(&DanteAudioOutput::GetAudioMetadata, this));
    UpdateVars();
    HandleCsfEvent(CSF::ICsfHandler::TransactionDone);
}

DanteAudioOutput::~DanteAudioOutput()
{
    m_Engine.ForgetHandler(this);
    // The delegates do not wait for a call in progress: the worker leaves its loop first.
    m_Sender.Stop();
    m_Sender.UnsubscribeAudio(XP::MakeFunctor(&DanteAudioOutput::GetAudioData, this));
    m_Sender.UnsubscribeAudioMetadata(XP::MakeFunctor(&DanteAudioOutput::GetAudioMetadata, this));
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Event.Cancel();
    }
    m_Dump.Release();
}

uint32_t DanteAudioOutput::ReadUInt(const std::string& name, const CSF::COid& instance)
{
    return m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToUInt32(0);
}

void DanteAudioOutput::UpdateVars()
{
    m_Log.debug("%s", "UpdateVars");
    const uint32_t enable = ReadUInt(ENABLE, m_Instance);
    const uint32_t latency = ReadUInt(TX_LATENCY, m_Instance);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Enable = enable;
    m_TxLatency = latency;
}

void DanteAudioOutput::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    op.MarkExecuted(true);
    const std::string& label = op.Label();
    m_Log.debug("ExecuteOp: %s", label.c_str());
    const uint32_t value = op.Value().ToUInt32(0);
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (label == ENABLE || label == TX_LATENCY)
    {
        uint32_t& field = label == ENABLE ? m_Enable : m_TxLatency;
        if (field != value)
        {
            field = value;
            m_Changed = true;
        }
    }
    else if (label == OUTPUT_CLEAR_STATUS)
    {
        m_Sender.ClearStatus();
    }
    // The source is read by each status run as the data model keeps it; the FPGA's source, the
    // volume and the mute are applied by the audio routing controller.
}

void DanteAudioOutput::HandleCsfEvent(CSF::CsfEvent_e event)
{
    if (event != CSF::ICsfHandler::TransactionDone)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Changed)
    {
        m_Event.Cancel();
        m_Event = m_Schedule.AddEvent(XP::MakeFunctor(&DanteAudioOutput::CommitConfig, this), 0, false);
    }
}

CSF::CParam DanteAudioOutput::GetVolatileVal(const std::string& name, const CSF::COid& /*instance*/,
                                             CSF::CDataEngine& /*engine*/)
{
    if (name == TX_LATENCY)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return CSF::CParam(m_TxLatency);
    }
    return CSF::CParam();
}

void DanteAudioOutput::CommitConfig()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Changed)
    {
        return;
    }
    m_Changed = false;
    m_Sender.Stop();
    // The worker has left its loop: metadata and position are the commit's until Start.
    {
        std::lock_guard<std::mutex> metadataLock(m_MetadataMutex);
        m_Metadata = DanteAudio::AudioMetadata_t();
    }
    m_WindowOffset = 0;
    m_Sender.SetTxLatency(m_TxLatency);
    if (m_Enable == ENABLE_ENABLED)
    {
        m_Log.debug("%s Start dante audio send", "CommitConfig");
        m_Sender.Start();
    }
    m_Event.Cancel();
    m_Event =
        m_Schedule.AddEvent(XP::MakeFunctor(&DanteAudioOutput::UpdateStatus, this), STATUS_INTERVAL_MS, true);
}

void DanteAudioOutput::GetAudioData(unsigned count, std::vector<XP::CSlice<int>>& blocks)
{
    if (count == 0)
    {
        return;
    }
    // The worker alone writes the metadata while the sender runs, so it reads it unlocked.
    XP::CSlice<int> block(size_t{count} * m_Metadata.channels);
    m_DanteAudio.ReadAudioData(m_WindowOffset, block);
    m_WindowOffset += static_cast<uint32_t>(block.GetLength() * OUTPUT_BYTES_PER_SAMPLE);
    if (m_WindowOffset >= RING_BYTES)
    {
        m_WindowOffset -= RING_BYTES;
    }
    blocks.push_back(block);
    m_Dump.Write(block);
}

void DanteAudioOutput::GetAudioMetadata(const DanteAudio::AudioMetadata_t& metadata)
{
    std::lock_guard<std::mutex> lock(m_MetadataMutex);
    m_Metadata = metadata;
}

uint32_t DanteAudioOutput::GetAudioInputStatus(uint32_t source)
{
    switch (source)
    {
        case INPUT_AUDIO_SOURCE_HDMI:
            return ReadUInt("hdmiinputAudioSourceType", FIRST_INPUT) == SOURCE_TYPE_NONE ? STATUS_INACTIVE
                                                                                         : STATUS_ACTIVE;
        case INPUT_AUDIO_SOURCE_DANTE:
            // 0 when unreadable: the output reports inactive.
            return ReadUInt("danteaudioinputActiveStatus", FIRST_INPUT);
        case INPUT_AUDIO_SOURCE_ANALOG:
            return ReadUInt("analogaudioInputStatus", FIRST_INPUT) == ANALOG_INPUT_ON ? STATUS_ACTIVE
                                                                                      : STATUS_INACTIVE;
        case INPUT_AUDIO_SOURCE_IP_STREAM:
        {
            const CSF::COid& row = ReadUInt("inputselectionAudioIpGroup", SELECTION_ROW) == IP_GROUP_1
                                       ? IPMX_AUDIO_ROW
                                       : AVC_HEVC_AUDIO_ROW;
            return ReadUInt("ipmxinputConnectionStatus", row) == CONNECTED ? STATUS_ACTIVE : STATUS_INACTIVE;
        }
        default:
            return STATUS_ACTIVE;
    }
}

void DanteAudioOutput::UpdateStatus()
{
    const DanteAudio::AudioStatus_t status = m_Sender.GetStatus();
    // The server core corrects the source with a status write when it polices the
    // configuration (after this object has read it), which no operation reports here: the
    // value the data model holds is the one in force.
    const bool active =
        status.active && GetAudioInputStatus(ReadUInt(AUDIO_SOURCE, m_Instance)) == STATUS_ACTIVE;
    DanteAudio::AudioMetadata_t metadata;
    {
        std::lock_guard<std::mutex> lock(m_MetadataMutex);
        metadata = m_Metadata;
    }
    const std::pair<const char*, uint64_t> values[] = {
        {"danteaudiooutputSampleRate", IpmxCommon::GetTranslateAudioSampleRate(metadata.sampleRate)},
        {"danteaudiooutputChannels", metadata.channels},
        {"danteaudiooutputActiveStatus", active ? STATUS_ACTIVE : STATUS_INACTIVE},
        {"danteaudiooutputSamplesPerPeriod", metadata.samplesPerPeriod},
        {"danteaudiooutputSamplesPerChannel", metadata.samplesPerChannel},
        {"danteaudiooutputMaxNumSamples", status.maxNumSamples},
        {"danteaudiooutputSamplesMaxTimestampDiff", status.samplesMaxTimestampDiff},
    };
    for (const auto& [name, value] : values)
    {
        // A refused status write is logged by the engine.
        static_cast<void>(m_Engine.UpdateVar(name, m_Instance, XP::Str::ToStr(value)));
    }
}
