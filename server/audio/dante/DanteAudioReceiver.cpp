/*
 * Copies newly arrived frames out of the engine's Rx rings and fires them at the audio
 * subscribers. Reset takes over a layout and rebuilds the channel pointers. Transfer then cuts the
 * new frames into chunks, fetches each through GetSamplesData, fires it and passes the same blocks
 * to CheckAudioValid, whose run counters decide what GetStatus reports. The read position and
 * channel pointers are used without a lock on the worker, while the counters and the status share
 * m_StatusMutex.
 */
#include "audio/dante/DanteAudioReceiver.h"

#include <algorithm>

#include "xp/Time.h"

DanteAudioReceiver::DanteAudioReceiver()
    : DanteAudio("AudioReceive", "AudioReceiveThread",
                 log4cpp::Category::getInstance("qvl.DanteAudioReceiver"))
{
}

DanteAudioReceiver::~DanteAudioReceiver()
{
    StopWorker();
}

DanteAudio::AudioStatus_t DanteAudioReceiver::GetStatus()
{
    std::lock_guard<std::mutex> lock(m_StatusMutex);
    m_Status.active = m_Runner.isActive() && m_AudioPresent;
    return m_Status;
}

void DanteAudioReceiver::ClearStatus()
{
    std::lock_guard<std::mutex> lock(m_StatusMutex);
    m_Status = AudioStatus_t{};
    ClearTransferState();
}

// Takes no lock itself: ClearStatus calls it with m_StatusMutex held, and a std::mutex must not be
// locked twice by one thread.
void DanteAudioReceiver::ClearTransferState()
{
    m_SilentRun = 0;
    m_AudioRun = 0;
    m_AudioPresent = false;
}

void DanteAudioReceiver::Reset()
{
    m_Log.debug("Reset(): Reset dante audio receive");
    Dante::Layout layout;
    if (!TakeLayout(layout))
    {
        // With no channel pointers left, GetSamplesData has nothing to copy from and
        // CheckAudioValid returns early.
        m_RxChannels.clear();
        return;
    }
    m_RxChannels.resize(layout.rxChannelCount);
    for (unsigned i = 0; i < layout.rxChannelCount; ++i)
    {
        m_RxChannels[i] = m_Buffers.getDanteRxChannel(i);
    }
    m_Metadata = {layout.rxChannelCount, layout.formatWord, layout.sampleRate, layout.samplesPerPeriod,
                  layout.samplesPerChannel};
    m_ReadPosition = RingPosition(0);
    // Fired last, once pointers and read position match the new layout.
    m_MetadataDelegate.Fire(m_Metadata);
}

void DanteAudioReceiver::Transfer(unsigned periods)
{
    uint32_t n = BeginTransfer(periods);
    while (n > 0)
    {
        const uint32_t chunk = std::min(n, MAX_CHUNK);
        if (m_ReadPosition >= m_SamplesPerChannel)
        {
            // The last read ended at the ring's end: start this one at its beginning, or the
            // wrap below would join an empty first part and drop the whole chunk.
            m_ReadPosition = 0;
        }
        std::vector<XP::CSlice<int>> blocks;
        // Summed in 64 bits so that a large position cannot wrap around and pass the test.
        if (uint64_t{m_ReadPosition} + chunk <= m_SamplesPerChannel)
        {
            blocks = GetSamplesData(chunk);
        }
        else
        {
            // Saved because GetSamplesData advances the position. With a ring of 100, a position
            // of 90 and a chunk of 32, the first part is 10 frames and the second 90 + 32 - 100 =
            // 22.
            const uint32_t start = m_ReadPosition;
            const std::vector<XP::CSlice<int>> first = GetSamplesData(m_SamplesPerChannel - m_ReadPosition);
            if (m_ReadPosition == m_SamplesPerChannel)
            {
                m_ReadPosition = 0;
            }
            const std::vector<XP::CSlice<int>> second = GetSamplesData(start + chunk - m_SamplesPerChannel);
            // The counts differ when the second part did not fit, as in a ring shorter than the
            // chunk; the subscribers then get an empty vector.
            if (first.size() == second.size())
            {
                blocks.resize(first.size());
                for (size_t i = 0; i < first.size(); ++i)
                {
                    blocks[i] = GetTranslateBuffer(first[i], second[i]);
                }
            }
        }
        m_AudioDelegate.Fire(static_cast<unsigned long>(GetTimestamp()), blocks);
        CheckAudioValid(blocks);
        n -= chunk;
    }
}

std::vector<XP::CSlice<int>> DanteAudioReceiver::GetSamplesData(unsigned count)
{
    std::vector<XP::CSlice<int>> blocks;
    if (uint64_t{m_ReadPosition} + count > m_SamplesPerChannel)
    {
        return blocks;
    }
    const size_t channels = m_RxChannels.size();
    if (m_Interleaved)
    {
        XP::CSlice<int> block(size_t{count} * channels);
        int* out = block.GetData();
        for (size_t k = 0; k < channels; ++k)
        {
            const int32_t* ring = m_RxChannels[k] + m_ReadPosition;
            for (unsigned j = 0; j < count; ++j)
            {
                // Frame j of channel k goes to j * channels + k: with 2 channels, frame 3 of
                // channel 1 lands at index 7.
                out[j * channels + k] = ring[j];
            }
        }
        blocks.push_back(std::move(block));
    }
    else
    {
        for (size_t k = 0; k < channels; ++k)
        {
            blocks.emplace_back(m_RxChannels[k] + m_ReadPosition, count);
        }
    }
    m_ReadPosition += count;
    return blocks;
}

void DanteAudioReceiver::CheckAudioValid(const std::vector<XP::CSlice<int>>& blocks)
{
    // Leaves both runs as they are; an empty channel table would also make the division below
    // divide by zero.
    if (blocks.empty() || blocks.front().IsEmpty() || m_RxChannels.empty())
    {
        return;
    }
    const XP::CSlice<int>& block = blocks.front();
    const uint32_t frames = static_cast<uint32_t>(block.GetLength() / m_RxChannels.size());
    // One non-zero sample makes the whole block count as sound and ends a silent run.
    const bool silent = std::all_of(block.begin(), block.end(), [](int sample) { return sample == 0; });
    std::lock_guard<std::mutex> lock(m_StatusMutex);
    if (silent)
    {
        m_AudioRun = 0;
        m_SilentRun += frames;
        // Shorter runs leave the flag alone, so brief pauses do not flip it. In 32-frame chunks
        // the threshold takes 1500 silent blocks in a row.
        if (m_SilentRun >= PRESENCE_FRAMES)
        {
            m_SilentRun = 0;
            m_AudioPresent = false;
        }
    }
    else
    {
        m_SilentRun = 0;
        m_AudioRun += frames;
        if (m_AudioRun >= PRESENCE_FRAMES)
        {
            m_AudioRun = 0;
            m_AudioPresent = true;
        }
    }
}

uint64_t DanteAudioReceiver::GetTimestamp()
{
    const Dante::header* header = m_Buffers.getHeader();
    if (header == nullptr)
    {
        m_Log.error("GetTimestamp(): Invalid parameters");
        return XP::Time::GetTicks1G();
    }
    return Dante::load(header->timestamp);
}
