/*
 * Sends the ADTS frames of a transmit ring as RTP datagrams through the packet engine. Attach sets
 * a listener on the ring, and each frame then runs OnFrame, which checks the ADTS header, decides
 * whether the stream goes on or starts anew, and works out the time stamp. BuildPackets cuts the
 * raw frame into packets, and each of them goes to every port the engine names. Frames and status
 * requests meet under m_Mutex.
 */
#include "sim/models/SimAacPacketiser.h"

#include <algorithm>

#include <log4cpp/Category.hh>
#include <nlohmann/json.hpp>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimAudioPacketiser.h"
#include "sim/models/SimIpPacketEngine.h"
#include "sim/models/SimTxAudioRing.h"
#include "xp/CClock.h"

namespace
{
log4cpp::Category& AacPacketiserLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimAacPacketiser");
}

constexpr size_t ADTS_CRC_BYTES = 2;

const auto s_aacPacketiserRegistration = RegisterSimModel<SimAacPacketiser>("aactx");
}  // namespace

SimAacPacketiser::SimAacPacketiser(const std::string& name, const nlohmann::json& config)
    : SimModel(name),
      m_EngineName(TextOr(config, "engine", "ippacketengine")),
      m_RingName(TextOr(config, "ring", "txaudioring"))
{
}

SimAacPacketiser::~SimAacPacketiser()
{
    Detach();
}

bool SimAacPacketiser::Attach(SimBoard& board, const nlohmann::json&)
{
    m_Fpga = &board.Fpga();
    m_Engine = board.ModelAs<SimIpPacketEngine>(m_EngineName);
    m_Ring = board.ModelAs<SimTxAudioRing>(m_RingName);
    if (m_Engine == nullptr || m_Ring == nullptr)
    {
        AacPacketiserLog().error("Attach(): %s: needs the packet engine %s and the ring %s", Name().c_str(),
                                 m_EngineName.c_str(), m_RingName.c_str());
        return false;
    }
    // Set once m_Fpga and m_Engine are known, because OnFrame uses both without a null check.
    m_Ring->SetFrameListener([this](const uint8_t* frame, size_t size) { OnFrame(frame, size); });
    return true;
}

void SimAacPacketiser::Detach()
{
    if (m_Ring != nullptr)
    {
        // The ring is the one that calls into this object, so its listener is all that has to be
        // undone; m_Engine can keep its value.
        m_Ring->SetFrameListener(nullptr);
        m_Ring = nullptr;
    }
}

// Cuts the unit into pieces of at most ROOM bytes that share one time stamp. A unit of 2 * ROOM +
// 10 bytes gives packets of ROOM, ROOM and 10 bytes with the marker on the third; one of exactly
// ROOM bytes gives a single packet with the marker. Each piece also carries the full unit size.
std::vector<std::vector<uint8_t>> SimAacPacketiser::BuildPackets(Cmf::RtpPacketWriter& writer, uint32_t ssrc,
                                                                 uint32_t timestamp, const uint8_t* unit,
                                                                 size_t unitSize)
{
    constexpr size_t ROOM = MAX_PAYLOAD - Cmf::RtpAacPayload::AU_HEADER_SECTION;
    std::vector<std::vector<uint8_t>> packets;
    // The second condition gives an empty unit one packet, with the marker set; after that packets
    // is no longer empty and the loop ends.
    for (size_t at = 0; at < unitSize || packets.empty();)
    {
        const size_t bytes = std::min(ROOM, unitSize - at);
        std::vector<uint8_t> packet;
        writer.StartPacket(packet, PAYLOAD_TYPE, ssrc, timestamp, at + bytes == unitSize);
        // The size fits: the caller sends no unit beyond MAX_UNIT.
        static_cast<void>(Cmf::RtpAacPayload::Append(packet, unit + at, bytes, unitSize));
        packets.push_back(std::move(packet));
        at += bytes;
    }
    return packets;
}

void SimAacPacketiser::OnFrame(const uint8_t* frame, size_t size)
{
    const bool on = m_Fpga->Peek(REG_SECOND_AUDIO_DISABLE) == 0;
    const uint32_t ssrc = m_Fpga->Peek(REG_SSRC);
    const int64_t now = XP::CClock::NowNs();
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!on)
    {
        // Forces a new start on the first frame after the output comes back on, so the pause does
        // not count as lag.
        m_Sending = false;
        return;
    }
    Cmf::RtpAacPayload::Config_t config;
    size_t length = 0;
    // Bit 0 of the second byte is 0 when a CRC follows the ADTS header, which makes it 9 bytes
    // instead of 7. The size test keeps a one-byte frame from being read past its end.
    const size_t header =
        Cmf::RtpAacPayload::ADTS_HEADER_SIZE + ((size > 1 && (frame[1] & 1U) == 0) ? ADTS_CRC_BYTES : 0);
    const uint32_t rate = Cmf::RtpAacPayload::ParseAdts(frame, size, config, length)
                              ? Cmf::RtpAacPayload::RateOfIndex(config.rateIndex)
                              : 0;
    // A rate of 0 also stands for a failed parse. The buffer must hold exactly one frame, and size
    // <= header is tested before size - header, which would otherwise wrap round.
    if (rate == 0 || length != size || size <= header || size - header > Cmf::RtpAacPayload::MAX_UNIT)
    {
        if (m_Bad++ == 0)
        {
            AacPacketiserLog().warn("OnFrame(): %s: a frame of %zu bytes is no ADTS frame it can send",
                                    Name().c_str(), size);
        }
        return;
    }
    // The samples that should have gone out since the start: one second at 48000 Hz is 1000000
    // microseconds, hence 48000. Dividing to microseconds first keeps the product small;
    // nanoseconds times 48000 would overflow 64 bits in under five days.
    const uint64_t due = static_cast<uint64_t>(std::max<int64_t>(0, now - m_StartNs)) / 1000 * rate / 1000000;
    // At 48000 Hz the allowance is 24000 samples. After 100 frames, or 102400 samples, the stream
    // is behind once due passes 126400. Frames that come early never trigger this.
    const bool behind =
        m_Sending && due > m_StreamFrames * Cmf::RtpAacPayload::FRAME_SAMPLES + uint64_t{rate} * MAX_LAG_MS / 1000;
    if (!m_Sending || !(config == m_Config) || behind)
    {
        if (behind)
        {
            ++m_Restarts;
        }
        AacPacketiserLog().info("OnFrame(): %s: AAC %u Hz, %u channels%s", Name().c_str(), rate, config.channels,
                                behind ? ", the stream fell behind: anew" : "");
        m_Sending = true;
        m_Config = config;
        // The start time and the start time stamp come from the same clock reading, so the lag
        // test and the time stamps count from one point.
        m_StartNs = now;
        m_StartTimestamp = SimAudioPacketiser::RtpSamplesAt(now, rate);
        m_StreamFrames = 0;
    }
    // Counted from frames sent, not from arrival times, so uneven delivery does not show: the
    // third frame gets the start plus 2048. The cast wraps at 32 bits, as RTP time stamps do.
    const auto timestamp =
        static_cast<uint32_t>(m_StartTimestamp + m_StreamFrames * Cmf::RtpAacPayload::FRAME_SAMPLES);
    const std::vector<std::vector<uint8_t>> packets =
        BuildPackets(m_Rtp, ssrc, timestamp, frame + header, size - header);
    // Asked anew for each frame. With no port the frame still counts in m_Frames and m_Packets,
    // and only m_Sent stands still; with two ports, three packets add 3 to m_Packets and up to 6
    // to m_Sent.
    const std::vector<unsigned> ports = m_Engine->SendingPorts(AUDIO_CHANNEL);
    for (const std::vector<uint8_t>& packet : packets)
    {
        for (const unsigned port : ports)
        {
            // A port that may not send says so once in the engine's log.
            m_Sent += m_Engine->SendDatagram(port, AUDIO_CHANNEL, packet) ? 1 : 0;
        }
    }
    ++m_StreamFrames;
    ++m_Frames;
    m_Packets += packets.size();
}

nlohmann::json SimAacPacketiser::HandleControl(const nlohmann::json& request)
{
    const std::string op = TextOr(request, "op");
    if (op == "status")
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        nlohmann::json reply = Ok();
        reply["sending"] = m_Sending;
        reply["packets"] = m_Packets;
        reply["sent"] = m_Sent;
        reply["frames"] = m_Frames;
        reply["bad"] = m_Bad;
        reply["restarts"] = m_Restarts;
        // m_Config keeps the last stream's values after a stop, so m_Sending decides whether they
        // are shown.
        reply["sample_rate"] = m_Sending ? Cmf::RtpAacPayload::RateOfIndex(m_Config.rateIndex) : 0;
        reply["channels"] = m_Sending ? m_Config.channels : 0;
        return reply;
    }
    return Error("unknown op " + op);
}
