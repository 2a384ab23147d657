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
    m_LatencySamples = latency;
    SetWriteIndex(uint64_t{m_SamplesPerPeriod} * m_Runner.getPeriodPosition() + latency);
    m_MetadataDelegate.Fire(m_Metadata);
}

void DanteAudioSender::Transfer(unsigned periods)
{
    uint32_t n = BeginTransfer(periods);
    if (n > 0 && !m_AudioDelegate.IsEmpty())
    {
        // Where the engine stands once these periods are done: it has sent every slot before.
        n = DropLateFrames(n, uint64_t{m_SamplesPerPeriod} * (m_Runner.getPeriodPosition() + periods));
    }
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
    m_WriteIndex += count;
}

uint32_t DanteAudioSender::DropLateFrames(uint32_t samples, uint64_t engineIndex)
{
    if (m_WriteIndex >= engineIndex)
    {
        return samples;
    }
    const uint64_t behind = engineIndex - m_WriteIndex;
    const uint32_t late = static_cast<uint32_t>(std::min<uint64_t>(behind, samples));
    // Taken from the subscribers chunk by chunk like any frames, so their source stays in step.
    for (uint32_t left = late; left > 0;)
    {
        const uint32_t chunk = std::min(left, MAX_CHUNK);
        static_cast<void>(GetAudioSamplesData(chunk));
        left -= chunk;
    }
    {
        std::lock_guard<std::mutex> lock(m_StatusMutex);
        m_Status.lateFrames += late;
    }
    uint64_t unlogged = 0;
    if (m_LateLog.Count(late, unlogged))
    {
        m_Log.warn("Transfer(): %llu late frames dropped: the engine had already sent their slots",
                   static_cast<unsigned long long>(unlogged));
    }
    if (behind >= samples)
    {
        // No frame of this transfer came in time: the lead is gone. Start again the latency
        // ahead, with silence rather than last lap's audio in the slots between.
        SetWriteIndex(engineIndex);
        WriteSilence(m_LatencySamples);
        return 0;
    }
    SetWriteIndex(m_WriteIndex + late);
    return samples - late;
}

void DanteAudioSender::WriteSilence(uint32_t count)
{
    if (m_SamplesPerChannel == 0)
    {
        return;
    }
    const uint32_t frames = std::min(count, m_SamplesPerChannel);
    for (int32_t* channel : m_TxChannels)
    {
        for (uint32_t j = 0; j < frames; ++j)
        {
            channel[(uint64_t{m_WritePosition} + j) % m_SamplesPerChannel] = 0;
        }
    }
    SetWriteIndex(m_WriteIndex + frames);
}

void DanteAudioSender::SetWriteIndex(uint64_t index)
{
    m_WriteIndex = index;
    m_WritePosition = static_cast<uint32_t>(m_SamplesPerChannel != 0 ? index % m_SamplesPerChannel : index);
}
