#include "audio/dante/DanteAudioSender.h"

#include <algorithm>

DanteAudioSender::DanteAudioSender()
    : DanteAudio("AudioSend", "AudioSendThread", log4cpp::Category::getInstance("qvl.DanteAudioSender"))
{
}

DanteAudioSender::~DanteAudioSender()
{
    // Like the receiver: the worker writes through the table and calls the subscribers, so it
    // ends before they go.
    StopWorker();
}

DanteAudio::AudioStatus_t DanteAudioSender::GetStatus()
{
    std::lock_guard<std::mutex> lock(m_StatusMutex);
    m_Status.active = m_Runner.isActive();
    return m_Status;
}

void DanteAudioSender::ClearStatus()
{
    std::lock_guard<std::mutex> lock(m_StatusMutex);
    m_Status = AudioStatus_t{};
}

void DanteAudioSender::Reset()
{
    Dante::Layout layout;
    if (!TakeLayout(layout))
    {
        m_TxChannels.clear();
        return;
    }
    m_TxChannels.resize(layout.txChannelCount);
    for (unsigned i = 0; i < layout.txChannelCount; ++i)
    {
        m_TxChannels[i] = m_Buffers.getDanteTxChannel(i);
    }
    const uint32_t latencyMs = m_TxLatency;
    const uint32_t latency = layout.sampleRate != 0 && latencyMs != 0 ? latencyMs * layout.sampleRate / 1000
                                                                      : DEFAULT_LATENCY_SAMPLES;
    m_Log.debug("Reset(): txChannels:%u samplesRate:%u txLatencySamples:%u", layout.txChannelCount,
                layout.sampleRate, latency);
    m_Metadata = {layout.txChannelCount, layout.formatWord, layout.sampleRate, layout.samplesPerPeriod,
                  layout.samplesPerChannel};
    m_WritePosition = RingPosition(latency);
    m_MetadataDelegate.Fire(m_Metadata);
}

void DanteAudioSender::Transfer(unsigned periods)
{
    uint32_t n = BeginTransfer(periods);
    while (n > 0)
    {
        const uint32_t chunk = std::min(n, MAX_CHUNK);
        if (m_WritePosition >= m_SamplesPerChannel)
        {
            m_WritePosition = 0;  // the last write ended at the ring's end
        }
        if (uint64_t{m_WritePosition} + chunk <= m_SamplesPerChannel)
        {
            SendAudioSamplesData(chunk, GetAudioSamplesData(chunk));
        }
        else
        {
            const uint32_t start = m_WritePosition;
            const uint32_t head = m_SamplesPerChannel - m_WritePosition;
            SendAudioSamplesData(head, GetAudioSamplesData(head));
            if (m_WritePosition == m_SamplesPerChannel)
            {
                m_WritePosition = 0;
            }
            const uint32_t tail = start + chunk - m_SamplesPerChannel;
            SendAudioSamplesData(tail, GetAudioSamplesData(tail));
        }
        n -= chunk;
    }
}

std::vector<XP::CSlice<int>> DanteAudioSender::GetAudioSamplesData(unsigned count)
{
    std::vector<XP::CSlice<int>> blocks;
    m_AudioDelegate.Fire(count, blocks);
    return blocks;
}

void DanteAudioSender::SendAudioSamplesData(unsigned count, const std::vector<XP::CSlice<int>>& blocks)
{
    if (count == 0 || blocks.empty())
    {
        return;
    }
    // Only inside the ring: a write position the ring does not hold (a subscriber that did not
    // move it while the ring shrank) writes nothing.
    if (uint64_t{m_WritePosition} + count > m_SamplesPerChannel)
    {
        return;
    }
    const XP::CSlice<int>& block = blocks.front();
    const size_t channels = block.GetLength() / count;
    const size_t common = std::min(channels, m_TxChannels.size());
    for (size_t k = 0; k < common; ++k)
    {
        int32_t* ring = m_TxChannels[k] + m_WritePosition;
        for (unsigned j = 0; j < count; ++j)
        {
            ring[j] = block[j * channels + k];
        }
    }
    m_WritePosition += count;
}
