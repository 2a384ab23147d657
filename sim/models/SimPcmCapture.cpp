/*
 * Copies a sample file into a ring in mapped memory at the pace of a ticker and announces each
 * block through registers and an interrupt. Play checks the request, loads the file, resets the
 * play state and starts the ticker; Tick works out how many frames are due and has PlayBlockLocked
 * deliver them. SourceFrames reads the same samples from a frame position of the caller's choice,
 * without moving the play position. Attach must succeed before a play request, since it supplies
 * the window, the line and the registers.
 */
#include "sim/models/SimPcmCapture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <log4cpp/Category.hh>
#include <nlohmann/json.hpp>

#include "cmf/SoundGenerator.h"
#include "sim/SimBoard.h"
#include "sim/SimInterruptLine.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"

namespace
{
log4cpp::Category& PcmCaptureLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimPcmCapture");
}

constexpr uint32_t SAMPLE_BYTES = 4;
constexpr uint32_t MAX_CHANNELS = 8;

const auto s_pcmCaptureRegistration = RegisterSimModel<SimPcmCapture>("pcmcapture");
}  // namespace

SimPcmCapture::SimPcmCapture(const std::string& name, const nlohmann::json& config)
    : SimModel(name),
      m_BlockFrames(static_cast<uint32_t>(NumberOr(config, "block", 1024))),
      m_InterruptPath(TextOr(config, "interrupt", "/dev/uio4")),
      m_Ticker([this] { Tick(); })
{
}

SimPcmCapture::~SimPcmCapture()
{
    m_Ticker.Stop();
}

bool SimPcmCapture::Attach(SimBoard& board, const nlohmann::json&)
{
    m_Fpga = &board.Fpga();
    m_Line = board.Interrupt(m_InterruptPath);
    m_Window = board.MapWindow("/dev/mem", PCM_BASE, PCM_SIZE);
    // A block of 0 frames is refused here because Play would divide by zero and the loop in Tick
    // would never advance.
    if (m_Line == nullptr || !m_Window || m_Window->Data() == nullptr || m_BlockFrames == 0)
    {
        PcmCaptureLog().error("Attach(): %s: needs the line %s, the PCM window and a block of frames",
                              Name().c_str(), m_InterruptPath.c_str());
        return false;
    }
    return true;
}

void SimPcmCapture::Detach()
{
    m_Ticker.Stop();
}

nlohmann::json SimPcmCapture::HandleControl(const nlohmann::json& request)
{
    const std::string op = TextOr(request, "op");
    if (op == "play")
    {
        return Play(request);
    }
    if (op == "stop")
    {
        // Stopped before the lock is taken: Tick locks the same mutex, so waiting for a running
        // tick with it held could deadlock.
        m_Ticker.Stop();
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Playing = false;
        return Ok();
    }
    if (op == "status")
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        nlohmann::json reply = Ok();
        reply["playing"] = m_Playing;
        reply["blocks"] = m_Blocks;
        reply["frames"] = m_Frames;
        return reply;
    }
    return Error("unknown op " + op);
}

nlohmann::json SimPcmCapture::Play(const nlohmann::json& request)
{
    const uint64_t rate = NumberOr(request, "rate", 48000);
    const uint64_t channels = NumberOr(request, "channels", 2);
    // A block must divide the ring evenly, so the copy in PlayBlockLocked never straddles its end.
    // 1024 frames of 2 channels are 8192 bytes, a quarter of the ring; with 3 channels they are
    // 12288 bytes and refused. The zero check on channels comes before the modulo and guards it.
    const uint64_t blockBytes = uint64_t{m_BlockFrames} * channels * SAMPLE_BYTES;
    if (rate == 0 || channels == 0 || channels > MAX_CHANNELS || blockBytes > RING_BYTES ||
        RING_BYTES % blockBytes != 0)
    {
        return Error("rate, channels or block do not fit the ring");
    }
    std::vector<uint8_t> samples;
    // Read before the ticker is stopped, so a request whose file cannot be read leaves the current
    // playing undisturbed.
    if (nlohmann::json error; !ReadUnitFile(request, samples, error))
    {
        return error;
    }

    m_Ticker.Stop();
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Samples = std::move(samples);
        m_Rate = static_cast<uint32_t>(rate);
        m_Channels = static_cast<uint32_t>(channels);
        m_FileOffset = 0;
        m_RingOffset = 0;
        m_Ticks = 0;
        m_Frames = 0;
        m_Blocks = 0;
        m_Playing = true;
        m_Loop = FlagOr(request, "loop", false);
    }
    m_Ticker.Start(TICK_HZ);
    return Ok();
}

void SimPcmCapture::Tick()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Playing)
    {
        return;
    }
    ++m_Ticks;
    // Worked out from the total tick count, so rounding does not add up: at 44100 Hz tick 1 gives
    // 44 frames and tick 10 gives 441. The first block of 1024 falls due at tick 24, with 1058.
    const uint64_t due = m_Ticks * m_Rate / TICK_HZ;
    while (m_Playing && due >= m_Frames + m_BlockFrames)
    {
        PlayBlockLocked();
    }
}

void SimPcmCapture::PlayBlockLocked()
{
    const size_t blockBytes = size_t{m_BlockFrames} * m_Channels * SAMPLE_BYTES;
    // Looping drops a last partial block and starts again. A file shorter than one block still
    // fails the next check, so it ends the playing even with m_Loop set.
    if (m_Loop && m_FileOffset + blockBytes > m_Samples.size())
    {
        m_FileOffset = 0;
    }
    if (m_FileOffset + blockBytes > m_Samples.size())
    {
        m_Playing = false;
        PcmCaptureLog().info("PlayBlock(): %s: the end of the file after %llu blocks", Name().c_str(),
                             static_cast<unsigned long long>(m_Blocks));
        return;
    }
    std::memcpy(m_Window->Data() + m_RingOffset, m_Samples.data() + m_FileOffset, blockBytes);
    m_FileOffset += blockBytes;
    m_RingOffset = static_cast<uint32_t>((m_RingOffset + blockBytes) % RING_BYTES);
    m_Frames += m_BlockFrames;
    const uint64_t ringFrames = RING_BYTES / (uint64_t{m_Channels} * SAMPLE_BYTES);
    // At 2 channels the ring holds 4096 frames, at 1 channel 8192, so the capped level fits the
    // upper 16 bits.
    m_Fpga->Poke(REG_LEVEL, static_cast<uint32_t>(std::min(m_Frames, ringFrames)) << 16);
    m_Fpga->Poke(REG_TIMESTAMP_1, static_cast<uint32_t>(m_Blocks));
    m_Fpga->Poke(REG_TIMESTAMP_2, static_cast<uint32_t>(m_Frames));
    m_Fpga->Poke(REG_TIMESTAMP_3, static_cast<uint32_t>(m_Frames >> 32));
    // Counted after the registers are set, so the first block is number 0, while the frame words
    // already include the block. The pulse comes last so that whoever it wakes finds the samples
    // and registers in place.
    ++m_Blocks;
    m_Line->Pulse();
}

void SimPcmCapture::SourceFrames(uint64_t first, uint32_t frames, uint32_t channels, uint32_t rate, int32_t* out)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const size_t fileFrameBytes = size_t{m_Channels} * SAMPLE_BYTES;
    // m_Channels starts at 2 and Play admits only 1 to 8, so this never divides by zero. Samples
    // stay loaded after a stop or the end of the file and go on serving as the source.
    const uint64_t fileFrames = m_Samples.size() / fileFrameBytes;
    if (fileFrames != 0)
    {
        for (uint32_t f = 0; f < frames; ++f)
        {
            const uint8_t* frame = m_Samples.data() + ((first + f) % fileFrames) * fileFrameBytes;
            for (uint32_t c = 0; c < channels; ++c)
            {
                // A stereo file read as 4 channels gives its channels 0, 1, 0, 1.
                std::memcpy(out++, frame + (c % m_Channels) * SAMPLE_BYTES, SAMPLE_BYTES);
            }
        }
        return;
    }
    // The tone's phase from the frame's place in its own period, so a long run loses no precision.
    const uint64_t period = rate == 0 ? 1 : rate;
    for (uint32_t f = 0; f < frames; ++f)
    {
        // For a 1000 Hz tone at rate 48000, frame 12 gives 12000 / 48000, a quarter turn, and
        // frame 48 is back at phase 0.
        const double phase = 2.0 * M_PI * static_cast<double>((first + f) * Cmf::SoundGenerator::TONE_HZ % period) /
                             static_cast<double>(period);
        const auto value = static_cast<int32_t>(std::lround(Cmf::SoundGenerator::AMPLITUDE * std::sin(phase) * 2147483647.0));
        std::fill_n(out, channels, value);
        out += channels;
    }
}
