/*
 * Peeks at the board's registers, works out which audio stream they describe, and sends that
 * stream as RTP packets paced by elapsed clock time. Register writes and the engine's setup
 * listener both end in UpdateTicker(), which picks a tick rate; Tick() then reads the registers
 * afresh and sends whatever has fallen due. Attach() must find the engine and the capture before a
 * tick can run, since Tick() uses both unchecked. Stream position, counters and packet buffers are
 * shared under m_Mutex, which the methods ending in Locked expect to be held.
 */
#include "sim/models/SimAudioPacketiser.h"

#include <algorithm>

#include <log4cpp/Category.hh>
#include <nlohmann/json.hpp>

#include "cmf/RtpPcmPayload.h"
#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimIpPacketEngine.h"
#include "sim/models/SimPcmCapture.h"
#include "xp/CClock.h"

namespace
{
log4cpp::Category& AudioPacketiserLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimAudioPacketiser");
}

constexpr int64_t AUDIO_NS_PER_SECOND = 1000000000;

const auto s_audioPacketiserRegistration = RegisterSimModel<SimAudioPacketiser>("audiotx");
}  // namespace

SimAudioPacketiser::SimAudioPacketiser(const std::string& name, const nlohmann::json& config)
    : SimModel(name),
      m_EngineName(TextOr(config, "engine", "ippacketengine")),
      m_CaptureName(TextOr(config, "capture", "pcmcapture")),
      m_Rate(static_cast<uint32_t>(NumberOr(config, "rate", 1000))),
      m_Ticker([this] { Tick(); })
{
}

SimAudioPacketiser::~SimAudioPacketiser()
{
    // Hooks go first: a driver write arriving after the ticker stopped could otherwise start it
    // again through UpdateTicker().
    m_Hooks.DetachAll();
    m_Ticker.Stop();
}

bool SimAudioPacketiser::Attach(SimBoard& board, const nlohmann::json&)
{
    m_Fpga = &board.Fpga();
    m_Engine = board.ModelAs<SimIpPacketEngine>(m_EngineName);
    m_Capture = board.ModelAs<SimPcmCapture>(m_CaptureName);
    if (m_Engine == nullptr || m_Capture == nullptr)
    {
        AudioPacketiserLog().error("Attach(): %s: needs the packet engine %s and the capture %s", Name().c_str(),
                                   m_EngineName.c_str(), m_CaptureName.c_str());
        return false;
    }
    m_Hooks.Bind(board.Fpga());
    const auto onWrite = [this](uint64_t, uint32_t) { UpdateTicker(); };
    // Only registers that decide whether a stream exists are hooked. Width, volume and SSRC cannot
    // change that, so the next Tick() simply picks them up.
    for (const uint64_t offset : {REG_UPDATE, REG_DISABLE, REG_SAMPLE_RATE, REG_PACKET_TIME, REG_PAIRS})
    {
        if (!m_Hooks.Word(offset, nullptr, onWrite))
        {
            AudioPacketiserLog().error("Attach(): %s: register 0x%llx taken", Name().c_str(),
                                       static_cast<unsigned long long>(offset));
            m_Hooks.DetachAll();
            return false;
        }
    }
    // Until this is set TickRate() returns 0, so a write that hits a hook during the setup above
    // starts nothing. The UpdateTicker() call below then catches registers that already described
    // a stream.
    m_Attached = true;
    m_Engine->SetTxSetupListener(AUDIO_CHANNEL, [this] { UpdateTicker(); });
    UpdateTicker();
    return true;
}

void SimAudioPacketiser::Detach()
{
    // Cleared before anything else, so an UpdateTicker() call still arriving from a hook computes
    // rate 0 and cannot restart the ticker.
    m_Attached = false;
    if (m_Engine != nullptr)
    {
        m_Engine->ClearTxSetupListener(AUDIO_CHANNEL);
    }
    m_Ticker.Stop();
}

bool SimAudioPacketiser::StreamDescribed() const
{
    return m_Fpga->Peek(REG_DISABLE) == 0 && m_Fpga->Peek(REG_UPDATE) == 0 &&
           FormatOf(m_Fpga->Peek(REG_SAMPLE_RATE), m_Fpga->Peek(REG_WIDTH), m_Fpga->Peek(REG_PACKET_TIME),
                    m_Fpga->Peek(REG_PAIRS))
                   .channels != 0;
}

void SimAudioPacketiser::UpdateTicker()
{
    // The tick the stopped ticker no longer gives ends the stream now.
    m_Ticker.Follow([this] { return TickRate(); }, [this] { Tick(); });
}

uint32_t SimAudioPacketiser::TickRate() const
{
    if (!m_Attached || !StreamDescribed())
    {
        return 0;
    }
    // The minimum keeps a configured rate below UNSEEN_RATE as it is: 1000 drops to 10, but 4
    // stays 4 and 0 stays off.
    return m_Engine->ReachesHost(AUDIO_CHANNEL) ? m_Rate : std::min(m_Rate, UNSEEN_RATE);
}

// Whole seconds and the remainder are scaled separately because ns * rate would overflow 64 bits
// after a few days at 48 kHz. For 1.5 s at 48000 Hz this gives 48000 + 24000 = 72000; the final
// cast wraps modulo 2^32.
uint32_t SimAudioPacketiser::RtpSamplesAt(int64_t ns, uint32_t rate)
{
    const auto seconds = static_cast<uint64_t>(ns / AUDIO_NS_PER_SECOND);
    const auto rest = static_cast<uint64_t>(ns % AUDIO_NS_PER_SECOND);
    return static_cast<uint32_t>(seconds * rate + rest * rate / AUDIO_NS_PER_SECOND);
}

SimAudioPacketiser::Format_t SimAudioPacketiser::FormatOf(uint32_t sampleRate, uint32_t width, uint32_t packetTime,
                                                          uint32_t pairs)
{
    Format_t format;
    // 125 us holds whole frames only at multiples of 8 kHz; 1 ms at multiples of 1 kHz.
    const uint32_t perSecond = packetTime == 1 ? 1000 : 8000;
    // Returning the default format, with channels 0, is how callers learn there is no stream.
    // 48000 Hz gives 48 frames at 1 ms and 6 at 125 us; 44100 Hz is refused at both, as neither
    // divides evenly.
    if (sampleRate == 0 || sampleRate % perSecond != 0 || pairs == 0 || pairs > MAX_PAIRS)
    {
        return format;
    }
    format.sampleRate = sampleRate;
    format.bits = width == 1 ? 24 : 16;
    format.channels = pairs * 2;
    format.packetFrames = sampleRate / perSecond;
    return format;
}

void SimAudioPacketiser::BuildPacket(Cmf::RtpPacketWriter& writer, const Format_t& format, uint32_t ssrc,
                                     uint32_t timestamp, const int32_t* samples, std::vector<uint8_t>& packet)
{
    writer.StartPacket(packet, PAYLOAD_TYPE, ssrc, timestamp, false);
    static_cast<void>(Cmf::RtpPcmPayload::Append(packet, samples, size_t{format.packetFrames} * format.channels,
                                                 format.bits));
}

void SimAudioPacketiser::Tick()
{
    const bool on = m_Fpga->Peek(REG_DISABLE) == 0 && m_Fpga->Peek(REG_UPDATE) == 0;
    const Format_t format = FormatOf(m_Fpga->Peek(REG_SAMPLE_RATE), m_Fpga->Peek(REG_WIDTH),
                                     m_Fpga->Peek(REG_PACKET_TIME), m_Fpga->Peek(REG_PAIRS));
    const uint32_t ssrc = m_Fpga->Peek(REG_SSRC);
    const bool muted = m_Fpga->Peek(REG_VOLUME) == 0;
    const bool seen = m_Engine->ReachesHost(AUDIO_CHANNEL);
    const int64_t now = XP::CClock::NowNs();
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Same conditions as StreamDescribed(), tested again because the registers may have changed
    // since the ticker was set. Clearing m_Sending makes the next valid tick start a new stream
    // even if the format is unchanged.
    if (!on || format.channels == 0)
    {
        if (m_Sending)
        {
            AudioPacketiserLog().debug("Tick(): %s: stopped after %llu packets", Name().c_str(),
                                       static_cast<unsigned long long>(m_Packets));
        }
        m_Sending = false;
        return;
    }
    if (!m_Sending || !(format == m_Format))
    {
        // Every reconfiguration by the driver stops and starts the stream: simulation detail.
        AudioPacketiserLog().debug("Tick(): %s: L%u %u Hz, %u channels, %u frames a packet", Name().c_str(),
                                   format.bits, format.sampleRate, format.channels, format.packetFrames);
        m_Sending = true;
        // The start time and time stamp are taken from the same instant, and m_Samples is sized
        // here for every later packet of this format. m_SourceFrame is left alone, so the source
        // carries on where it was.
        m_Format = format;
        m_StartNs = now;
        m_StartTimestamp = RtpSamplesAt(now, format.sampleRate);
        m_StreamFrames = 0;
        m_Samples.resize(size_t{format.packetFrames} * format.channels);
    }
    // Computed from the stream start each time, so rounding does not add up. After 2.5 ms at 48000
    // Hz, 2500 us gives 120 frames: two 48-frame packets go out and 24 frames wait for a later
    // tick.
    uint64_t due = static_cast<uint64_t>(now - m_StartNs) / 1000 * format.sampleRate / 1000000;
    // At 48000 Hz the limit is 9600 frames. Beyond it the backlog is dropped and the time stamp is
    // taken from the clock again.
    if (due > m_StreamFrames + uint64_t{format.sampleRate} * MAX_LAG_MS / 1000)
    {
        // The host process stood still, not the unit: a unit never logs it, so it goes to the
        // simulation's debug log and the "restarts" count.
        ++m_Restarts;
        AudioPacketiserLog().debug("Tick(): %s: %llu frames behind, starting over", Name().c_str(),
                                  static_cast<unsigned long long>(due - m_StreamFrames));
        m_StartNs = now;
        m_StartTimestamp = RtpSamplesAt(now, format.sampleRate);
        m_StreamFrames = 0;
        due = 0;
    }
    if (!seen)
    {
        // Only whole packets are counted: 4820 frames due at 48 a packet give 100 packets, and the
        // other 20 stay due. The comparison keeps the unsigned difference from wrapping.
        SendUnseenLocked(format, due > m_StreamFrames ? (due - m_StreamFrames) / format.packetFrames : 0);
        return;
    }
    while (m_StreamFrames + format.packetFrames <= due)
    {
        SendPacketLocked(format, ssrc, muted);
    }
}

void SimAudioPacketiser::SendUnseenLocked(const Format_t& format, uint64_t packets)
{
    if (packets == 0)
    {
        return;
    }
    m_Engine->SendUnseen(AUDIO_CHANNEL);
    const uint64_t frames = packets * format.packetFrames;
    // Advancing the same positions as SendPacketLocked() lets time stamps and source continue
    // without a jump once the host can see the stream.
    m_StreamFrames += frames;
    m_SourceFrame += frames;
    m_Frames += frames;
    m_Packets += packets;
}

void SimAudioPacketiser::SendPacketLocked(const Format_t& format, uint32_t ssrc, bool muted)
{
    m_Capture->SourceFrames(m_SourceFrame, format.packetFrames, format.channels, format.sampleRate,
                            m_Samples.data());
    // Samples are zeroed after the fetch, and the source position still advances below, so
    // unmuting resumes at the current place rather than where the mute began.
    if (muted)
    {
        std::fill(m_Samples.begin(), m_Samples.end(), 0);
    }
    // The packet is built once and the same bytes go to each port. The time stamp addition wraps
    // in 32 bits, as RTP clocks do.
    BuildPacket(m_Rtp, format, ssrc, m_StartTimestamp + static_cast<uint32_t>(m_StreamFrames), m_Samples.data(),
                m_Packet);
    for (const unsigned port : m_Engine->SendingPorts(AUDIO_CHANNEL))
    {
        // A port that may not send says so once in the engine's log.
        static_cast<void>(m_Engine->SendDatagram(port, AUDIO_CHANNEL, m_Packet));
    }
    m_StreamFrames += format.packetFrames;
    m_SourceFrame += format.packetFrames;
    m_Frames += format.packetFrames;
    ++m_Packets;
}

nlohmann::json SimAudioPacketiser::HandleControl(const nlohmann::json& request)
{
    const std::string op = TextOr(request, "op");
    if (op == "status")
    {
        // Read before m_Mutex is taken, in keeping with the lock order of ticker first, then
        // m_Mutex.
        const uint32_t tickRate = m_Ticker.Rate();
        const bool ticking = tickRate != 0;
        std::lock_guard<std::mutex> lock(m_Mutex);
        nlohmann::json reply = Ok();
        reply["sending"] = m_Sending;
        reply["packets"] = m_Packets;
        reply["frames"] = m_Frames;
        reply["restarts"] = m_Restarts;
        // The format fields keep the last stream's values after it stops; "sending" tells whether
        // they are current.
        reply["sample_rate"] = m_Format.sampleRate;
        reply["bits"] = m_Format.bits;
        reply["channels"] = m_Format.channels;
        reply["packet_frames"] = m_Format.packetFrames;
        reply["ticking"] = ticking;
        reply["tick_rate"] = tickRate;
        return reply;
    }
    return Error("unknown op " + op);
}
