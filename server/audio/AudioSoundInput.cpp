/*
 * Runs the capture side of the PCM ring: Start launches a thread that waits on the interrupt,
 * copies a block once enough frames are there, and takes it through Deinterleave, CalculatePts,
 * SendTimestamp and ConvertInt32ToFloat to the subscribers. The configuration is copied once as
 * the thread body begins, so Configure does not disturb a run in progress. Stopping sets the
 * running flag and the drain request before it signals the interrupt, so the woken loop finds
 * both.
 */
#include "audio/AudioSoundInput.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <bit>
#include <cstring>

#include "audio/PcmSampleConverter.h"

namespace
{

// Set when the resampler could not be made, cleared by the next conversion that works: a run
// of failures is logged once. Process-wide, as the conversion is.
std::atomic<bool> g_ConvertFailureLogged{false};

// AudioFragmentOutput finds a unit's record under the unit's PTS + 90000, so this step and that
// lookup must change together.
constexpr unsigned long PTS_PER_BLOCK = 90000;

}  // namespace

AudioSoundInput::AudioSoundInput(IMemAdapter& fpga)
    : m_Fpga(fpga),
      m_Log(log4cpp::Category::getInstance("qvl.AudioSoundInput")),
      m_Window(HW::CHardwareSeam::MapWindow(MEM_DEV, AUDIO_PCM_DDR_BASE, AUDIO_PCM_DDR_SIZE)),
      m_Interrupt(UIO_DEVICE),
      m_Dump(DUMP_SWITCH, DUMP_LIMIT),
      m_Thread(XP::MakeFunctor(&AudioSoundInput::ReceiveThread, this), "SoundReceive",
               XP::CThread::GetHighestPriority(XP::CThread::POLICY_FIFO), XP::CThread::POLICY_FIFO)
{
    if (m_Window && m_Window->Data() != nullptr && m_Window->Size() >= RING_BYTES)
    {
        m_Ring = m_Window->Data();
    }
    else
    {
        m_Log.error("AudioSoundInput: PCM window 0x%llx (%zu bytes) not mapped, blocks will be silent",
                    static_cast<unsigned long long>(AUDIO_PCM_DDR_BASE), AUDIO_PCM_DDR_SIZE);
    }
}

AudioSoundInput::~AudioSoundInput()
{
    m_Running = false;
    m_DrainRequest = true;
    m_Interrupt.Signal();
    m_Thread.Cancel();
}

bool AudioSoundInput::Configure(const Config_t& config)
{
    // Widened first, so the product is formed in 64 bits. The default block takes 1024 x 2 x 4 =
    // 8192 bytes, a quarter of the ring; 1000 samples would take 8000, refused since 32768 % 8000
    // = 768. A zero rate is refused because ReceiveThread divides by it.
    const uint64_t blockBytes = uint64_t{config.samples} * config.channels * ONE_WORD_BYTES;
    if (config.sampleRate == 0 || blockBytes == 0 || blockBytes > RING_BYTES || RING_BYTES % blockBytes != 0)
    {
        m_Log.error("Configure: a block of %u samples x %u channels at %u Hz does not fit the %u-byte ring",
                    config.samples, config.channels, config.sampleRate, RING_BYTES);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    m_Config = config;
    return true;
}

bool AudioSoundInput::Start()
{
    m_BlockCounter = 0;
    // Set before the thread runs, since a loop that saw false would end at once.
    m_Running = true;
    if (!m_Thread.Run())
    {
        m_Log.error("Start: thread %s did not start", m_Thread.GetName().c_str());
        m_Running = false;
        return false;
    }
    m_Log.debug("Start: start receiving");
    return true;
}

void AudioSoundInput::Stop()
{
    m_Running = false;
    m_DrainRequest = true;
    m_Thread.Pause();
    m_Interrupt.Signal();
    m_Log.debug("Stop: stop receiving");
}

bool AudioSoundInput::ReceiveThread()
{
    Config_t config;
    {
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        config = m_Config;
    }
    const uint32_t samples = config.samples;
    const uint32_t channels = config.channels;
    const size_t words = size_t{samples} * channels;
    const uint32_t blockBytes = static_cast<uint32_t>(words * ONE_WORD_BYTES);
    Cmf::Sound block(Cmf::SoundInfo_t{Cmf::SoundInfo_t::LAYOUT_PLANAR_32, config.sampleRate}, channels,
                     samples, Cmf::Pcr(0, 0));
    XP::CSlice<int> buffer(words);
    uint32_t position = 0;
    // 1024 samples at 48000 Hz give 21 ms; the floor of 1 keeps a block shorter than a millisecond
    // from a zero sleep.
    const uint32_t blockMs =
        std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{samples} * 1000 / config.sampleRate));

    while (m_Running)
    {
        // An error or a cancel wakes the wait too: the drain request and the level decide.
        if (!m_Interrupt.WaitForInterrupt(-1))
        {
            // A line that cannot be waited on fails at once: without a pause this thread, the
            // highest-priority one of the process, would spin.
            static_cast<void>(XP::CThread::Sleep(blockMs));
        }
        // The exchange consumes the request, so one request ends one run.
        if (m_DrainRequest.exchange(false))
        {
            m_Log.debug("ReceiveThread: Receive drain request");
            return true;
        }
        // With 1024 samples a level of 1056 lets the block through, while 1055 waits for the next
        // interrupt.
        const uint32_t level = m_Fpga.Read(REG_LEVEL) >> 16;
        if (level < samples + LEVEL_MARGIN)
        {
            continue;
        }
        // Default blocks are read at 0, 8192, 16384 and 24576; the next position, 32768, becomes 0
        // here. One subtraction is enough because the block size divides the ring.
        if (position >= RING_BYTES)
        {
            position -= RING_BYTES;
        }
        if (m_Ring != nullptr)
        {
            std::memcpy(buffer.GetData(), m_Ring + position, blockBytes);
        }
        position += blockBytes;
        WritePcmFile(buffer);

        Deinterleave(buffer, block);
        const unsigned long pts = CalculatePts();
        block.SetPts(Cmf::Pcr(pts, 0));
        // Fired before the sound, so the record is queued when the unit coded from this block
        // looks for its words. A failed conversion still uses up the PTS.
        SendTimestamp(pts);
        const Cmf::Sound converted = ConvertInt32ToFloat(block);
        if (converted.IsValid())
        {
            m_Sound.Fire(converted);
        }
    }
    return true;
}

void AudioSoundInput::Deinterleave(const XP::CSlice<int>& buffer, Cmf::Sound& block)
{
    const size_t channels = block.GetChannelCount();
    const size_t samples = block.GetSampleCount();
    // The raw words ride in the float slots until the conversion reads them back.
    for (size_t c = 0; c < channels; ++c)
    {
        float* out = block.GetChannel(c).GetData();
        for (size_t f = 0; f < samples; ++f)
        {
            // Frame 3 of channel 1 in a stereo block comes from word 3 x 2 + 1 = 7. Bits are
            // copied, not values: the word 1 does not become 1.0f.
            out[f] = std::bit_cast<float>(buffer[f * channels + c]);
        }
    }
}

unsigned long AudioSoundInput::CalculatePts()
{
    // fetch_add returns the count before the increment, so the blocks get 0, 90000, 180000 and so
    // on.
    return static_cast<unsigned long>(m_BlockCounter.fetch_add(1) * PTS_PER_BLOCK);
}

void AudioSoundInput::SendTimestamp(unsigned long pts)
{
    const unsigned word2 = m_Fpga.Read(REG_TIMESTAMP_2);
    const unsigned word3 = m_Fpga.Read(REG_TIMESTAMP_3);
    const unsigned word1 = m_Fpga.Read(REG_TIMESTAMP_1);
    m_Timestamp.Fire(pts, word1, word2, word3);
}

void AudioSoundInput::WritePcmFile(const XP::CSlice<int>& block)
{
    m_Dump.Append(DUMP_FILE, block.GetData(), block.GetLength() * ONE_WORD_BYTES);
}

Cmf::Sound AudioSoundInput::ConvertInt32ToFloat(const Cmf::Sound& sound)
{
    if (!sound.IsValid())
    {
        return Cmf::Sound();
    }
    Cmf::Sound converted = PcmSampleConverter::Convert(sound, PcmSampleConverter::INT32_TO_FLOAT);
    if (!converted.IsValid())
    {
        // exchange returns the old flag, so just the first failure of a run logs; an invalid input
        // has already returned above and leaves the flag alone.
        if (!g_ConvertFailureLogged.exchange(true))
        {
            log4cpp::Category::getInstance("qvl.AudioSoundInput")
                .error("ConvertInt32ToFloat: Failed to initialize swr context (rate %u)",
                       sound.GetSampleFrequency());
        }
        return Cmf::Sound();
    }
    g_ConvertFailureLogged = false;
    return converted;
}
