/*
 * Plays decoded blocks through the FPGA: ReceiveSound handles a rate change, converts the block,
 * writes its time-stamp word, copies the samples into the window and pulses block-ready, then
 * offers them to the dump. ReceiveTimestamp fills the queue that GetTimestamp empties, both under
 * the queue lock. OutputSound and WritePcmFile share m_Interleaved as scratch space, so they must
 * stay on one thread.
 */
#include "audio/AudioSoundOutput.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "audio/PcmSampleConverter.h"
#include "cmf/Pcr.h"

namespace
{

// Set when the conversion could not be made, cleared by the next one that works: a run of
// failures is logged once. Process-wide, as the conversion is.
std::atomic<bool> g_PlaybackConvertFailureLogged{false};

// The word the oldest-record rule last returned, for lookups on an empty queue. Process-wide.
std::atomic<unsigned int> g_FallbackWord{0};

}  // namespace

AudioSoundOutput::AudioSoundOutput(IMemAdapter& fpga)
    : m_Fpga(fpga),
      m_Log(log4cpp::Category::getInstance("qvl.AudioSoundOutput")),
      m_Window(HW::CHardwareSeam::MapWindow(MEM_DEV, AUDIO_PCM_DDR_BASE, AUDIO_PCM_DDR_SIZE)),
      m_Dump(DUMP_SWITCH, DUMP_LIMIT)
{
    // The whole window must be there, since Interleave lets a block fill it to the last byte.
    if (m_Window && m_Window->Data() != nullptr && m_Window->Size() >= AUDIO_PCM_DDR_SIZE)
    {
        m_Pcm = m_Window->Data();
    }
    else
    {
        m_Log.error("AudioSoundOutput: PCM window 0x%llx (%zu bytes) not mapped, no block will be played",
                    static_cast<unsigned long long>(AUDIO_PCM_DDR_BASE), AUDIO_PCM_DDR_SIZE);
    }
    m_Fpga.Write(REG_BLOCK_BYTES, DEFAULT_BLOCK_BYTES);
}

AudioSoundOutput::~AudioSoundOutput() = default;

void AudioSoundOutput::Start()
{
    m_Running = true;
    m_Log.debug("Start: start writing");
}

void AudioSoundOutput::Stop()
{
    m_Running = false;
    m_Log.debug("Stop: stop writing");
}

void AudioSoundOutput::ReceiveSound(const Cmf::Sound& sound)
{
    if (!m_Running)
    {
        return;
    }
    const uint32_t rate = sound.GetSampleFrequency();
    // m_LastRate starts at 0, so the first block with a rate counts as a change; a block with rate
    // 0 keeps the current clock. Subscribers are told after the FIFO is cleared and before the new
    // clock is set.
    if (rate != 0 && rate != m_LastRate)
    {
        m_Log.debug("ReceiveSound: sample rate %u Hz, was %u Hz", rate, m_LastRate);
        ClearOutputFifo();
        m_RateChanged.Fire();
        SetOutputMclk(rate);
        m_LastRate = rate;
    }
    const Cmf::Sound converted = ConvertFloatToInt32(sound);
    WriteTimestamp(static_cast<unsigned long>(converted.GetPts().GetBase()));
    OutputSound(converted);
    WritePcmFile(converted);
    // Also set when OutputSound gave no pulse, so a block that cannot be played does not leave the
    // flag cleared.
    m_SendDone = true;
}

void AudioSoundOutput::ReceiveTimestamp(unsigned long pts, unsigned int word)
{
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    if (m_Queue.size() < TIMESTAMP_QUEUE_LIMIT)
    {
        m_Queue.push_back(Timestamp_t{word, pts});
    }
}

void AudioSoundOutput::SetOutputMclk(unsigned int rate)
{
    // 48000 Hz gives 24576000. Both values are in their registers before the strobe is pulsed.
    m_Fpga.Write(REG_MCLK, rate * MCLK_PER_HZ);
    m_Fpga.Write(REG_MCLK_REFERENCE, MCLK_REFERENCE);
    m_Fpga.Write(REG_MCLK_STROBE, 1);
    m_Fpga.Write(REG_MCLK_STROBE, 0);
}

void AudioSoundOutput::ClearOutputFifo()
{
    // The opposite order to the clock strobe: this register goes to 0 first and rests at 1.
    m_Fpga.Write(REG_FIFO_CLEAR, 0);
    m_Fpga.Write(REG_FIFO_CLEAR, 1);
}

unsigned int AudioSoundOutput::GetTimestamp(unsigned long pts)
{
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    if (m_Queue.empty())
    {
        return g_FallbackWord;
    }
    // The reader's keys count on past the 33 bits of the decoded blocks' time stamps.
    const uint64_t wanted = pts % Cmf::Pcr::BASE_WRAP;
    // Both keys are reduced: with the wrap at 2^33, the reader's key 8589960000 equals a block PTS
    // of 25408. A hit is removed, so a record serves once, and records queued ahead of it stay.
    const auto match = std::find_if(m_Queue.begin(), m_Queue.end(),
                                    [wanted](const Timestamp_t& record)
                                    { return record.pts % Cmf::Pcr::BASE_WRAP == wanted; });
    if (match != m_Queue.end())
    {
        const unsigned int word = match->word;
        m_Queue.erase(match);
        return word;
    }
    const unsigned int word = m_Queue.front().word;
    m_Queue.pop_front();
    // Only this path updates the fallback; an exact match leaves it as it was.
    g_FallbackWord = word;
    return word;
}

void AudioSoundOutput::WriteTimestamp(unsigned long pts)
{
    m_Fpga.Write(REG_TIMESTAMP, GetTimestamp(pts));
}

bool AudioSoundOutput::Interleave(const Cmf::Sound& sound)
{
    const size_t channels = sound.GetChannelCount();
    const size_t samples = sound.GetSampleCount();
    // The 262144 bytes hold 32768 stereo frames. Checked before the resize, so a refused block
    // leaves m_Interleaved unchanged.
    if (channels * samples * ONE_WORD_BYTES > AUDIO_PCM_DDR_SIZE)
    {
        return false;
    }
    m_Interleaved.resize(channels * samples);
    for (size_t c = 0; c < channels; ++c)
    {
        const float* in = sound.GetChannel(c).GetData();
        for (size_t f = 0; f < samples; ++f)
        {
            // The inverse of AudioSoundInput::Deinterleave: frame 3 of channel 1 in a stereo block
            // goes to word 7.
            m_Interleaved[f * channels + c] = std::bit_cast<int32_t>(in[f]);
        }
    }
    return true;
}

void AudioSoundOutput::OutputSound(const Cmf::Sound& sound)
{
    if (!sound.IsValid() || m_Pcm == nullptr)
    {
        return;
    }
    if (!Interleave(sound))
    {
        if (!m_OversizeLogged)
        {
            m_Log.error("OutputSound: a block of %zu samples x %zu channels does not fit the %zu-byte window",
                        sound.GetSampleCount(), sound.GetChannelCount(), AUDIO_PCM_DDR_SIZE);
            m_OversizeLogged = true;
        }
        return;
    }
    m_OversizeLogged = false;
    std::memcpy(m_Pcm, m_Interleaved.data(), m_Interleaved.size() * ONE_WORD_BYTES);
    // The block is complete in memory before the pulse hands it to the FPGA.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The previous block left the register at 1, so the 0 has to come first for the 1 to be a new
    // rising edge.
    m_Fpga.Write(REG_BLOCK_READY, 0);
    m_Fpga.Write(REG_BLOCK_READY, 1);
}

Cmf::Sound AudioSoundOutput::ConvertFloatToInt32(const Cmf::Sound& sound)
{
    Cmf::Sound converted = PcmSampleConverter::Convert(sound, PcmSampleConverter::FLOAT_TO_INT32);
    // An invalid input is no failure of the conversion, so it is not logged.
    if (sound.IsValid() && !converted.IsValid())
    {
        if (!g_PlaybackConvertFailureLogged.exchange(true))
        {
            log4cpp::Category::getInstance("qvl.AudioSoundOutput")
                .error("ConvertFloatToInt32: Failed to initialize swr context (rate %u)",
                       sound.GetSampleFrequency());
        }
        return Cmf::Sound();
    }
    if (converted.IsValid())
    {
        g_PlaybackConvertFailureLogged = false;
    }
    return converted;
}

void AudioSoundOutput::WritePcmFile(const Cmf::Sound& sound)
{
    // Interleaved again because OutputSound returns before that step when the window is not
    // mapped, and m_Interleaved would then hold no words of this block.
    if (!sound.IsValid() || !Interleave(sound))
    {
        return;
    }
    m_Dump.Append(DUMP_FILE, m_Interleaved.data(), m_Interleaved.size() * ONE_WORD_BYTES);
}
