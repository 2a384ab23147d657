/*
 * Turns RTP datagrams carrying AAC back into whole ADTS frames for the receive ring. Attach finds
 * the engine and the ring and registers a listener, after which each datagram runs OnPacket until
 * Detach takes the listener away. OnPacket reads the stream settings from the registers, parses
 * the packet, checks its sequence number and then adds its units to m_Frame, which may stay part
 * filled from one packet to the next. Packet handling and status requests share the counters and
 * the joining state under m_Mutex.
 */
#include "sim/models/SimAacDepacketiser.h"

#include <log4cpp/Category.hh>
#include <nlohmann/json.hpp>

#include "cmf/RtpAacPayload.h"
#include "cmf/RtpNalDepacketiser.h"
#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimIpPacketEngine.h"
#include "sim/models/SimRxAudioRing.h"

namespace
{
log4cpp::Category& AacDepacketiserLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimAacDepacketiser");
}

// The ADTS profile field of AAC LC (object type 2).
constexpr unsigned AAC_LC_PROFILE = 1;

const auto s_aacDepacketiserRegistration = RegisterSimModel<SimAacDepacketiser>("aacrx");
}  // namespace

SimAacDepacketiser::SimAacDepacketiser(const std::string& name, const nlohmann::json& config)
    : SimModel(name),
      m_EngineName(TextOr(config, "engine", "ippacketengine")),
      m_RingName(TextOr(config, "ring", "rxaudioring"))
{
}

SimAacDepacketiser::~SimAacDepacketiser()
{
    // The engine's listener captures this, so it has to go before the members do. After an earlier
    // Detach m_Engine is null and the call does nothing.
    Detach();
}

bool SimAacDepacketiser::Attach(SimBoard& board, const nlohmann::json&)
{
    m_Fpga = &board.Fpga();
    m_Engine = board.ModelAs<SimIpPacketEngine>(m_EngineName);
    m_Ring = board.ModelAs<SimRxAudioRing>(m_RingName);
    if (m_Engine == nullptr || m_Ring == nullptr)
    {
        AacDepacketiserLog().error("Attach(): %s: needs the packet engine %s and the ring %s", Name().c_str(),
                                   m_EngineName.c_str(), m_RingName.c_str());
        return false;
    }
    // Registered last, because OnPacket uses m_Fpga and m_Ring without a null check and may run as
    // soon as the listener is set.
    m_Engine->SetRxListener(AUDIO_CHANNEL, [this](unsigned, const uint8_t* data, size_t size) { OnPacket(data, size); });
    return true;
}

void SimAacDepacketiser::Detach()
{
    if (m_Engine != nullptr)
    {
        m_Engine->ClearRxListener(AUDIO_CHANNEL);
        m_Engine = nullptr;
    }
}

void SimAacDepacketiser::BadLocked(const char* why, size_t size)
{
    // The counter is never set back, so only the first bad packet of the model's life is logged;
    // later ones show in the count alone.
    if (m_Counters.bad++ == 0)
    {
        AacDepacketiserLog().warn("OnPacket(): %s: a packet of %zu bytes dropped: %s", Name().c_str(), size, why);
    }
}

void SimAacDepacketiser::OnPacket(const uint8_t* data, size_t size)
{
    if (m_Fpga->Peek(REG_SELECTION) == 0)
    {
        return;
    }
    const bool aes67 = m_Fpga->Peek(REG_AES67_ENABLE) == 1;
    const uint32_t field = m_Fpga->Peek(REG_CHANNELS);
    // Outside AES67 the register holds pairs: 1 means 2 channels and 3 means 6, while 4 gives 8,
    // which the MAX_CHANNELS test below rejects.
    const uint32_t channels = aes67 ? field : field * 2;
    const uint32_t sampleRate = m_Fpga->Peek(REG_SAMPLE_RATE);
    const int rateIndex = Cmf::RtpAacPayload::RateIndex(sampleRate);

    std::lock_guard<std::mutex> lock(m_Mutex);
    Cmf::RtpNalDepacketiser::Packet_t packet;
    std::vector<Cmf::RtpAacPayload::Unit_t> units;
    if (!Cmf::RtpNalDepacketiser::ParseRtp(data, size, packet) ||
        !Cmf::RtpAacPayload::Read(packet.payload, packet.length, units))
    {
        BadLocked("no AAC-hbr RTP", size);
        return;
    }
    // Tested before the cast of rateIndex to unsigned further down. Bad packets return before
    // Take, so their sequence numbers do not reach the tracker.
    if (rateIndex < 0 || channels == 0 || channels > MAX_CHANNELS)
    {
        BadLocked("the receive registers describe no AAC stream", size);
        return;
    }
    const SimRtpSequence::Step_e step = m_RtpSequence.Take(packet.sequence);
    if (step == SimRtpSequence::Step_e::LATE)
    {
        return;
    }
    if (step == SimRtpSequence::Step_e::TAKEN_AFTER_LOSS)
    {
        // The missing packet may have held part of this unit, so what was joined cannot be
        // completed. Clearing m_AtUnitStart lets the test below skip the unit's remaining
        // fragments.
        m_Frame.clear();
        m_AtUnitStart = false;
    }
    m_PayloadType = packet.payloadType;
    m_SampleRate = sampleRate;
    m_Channels = channels;
    ++m_Counters.packets;
    // After a loss, the fragments of a unit whose start went with it wait for the unit's end.
    const bool atUnitStart = m_AtUnitStart;
    // A marker ends a unit, so the next packet starts one. The old value was saved first because
    // the test below asks about this packet, not the next.
    m_AtUnitStart = packet.marker;
    // Say a 3000-byte unit comes in three fragments of 1000 and the first is lost. The second and
    // third are skipped here, as 1000 is less than 3000, but the third carries the marker and so
    // lets the following packet in. A packet with a whole unit, or with several, passes even
    // straight after a loss.
    if (!atUnitStart && m_Frame.empty() && units.size() == 1 && units[0].bytes < units[0].unitSize)
    {
        return;
    }

    const Cmf::RtpAacPayload::Config_t config{AAC_LC_PROFILE, static_cast<unsigned>(rateIndex), channels};
    for (const Cmf::RtpAacPayload::Unit_t& unit : units)
    {
        if (m_Frame.empty())
        {
            // An empty m_Frame means a new unit. The ADTS header is written with the full unit
            // size at once, before the later fragments have arrived.
            m_UnitSize = unit.unitSize;
            m_Frame.resize(Cmf::RtpAacPayload::ADTS_HEADER_SIZE);
            Cmf::RtpAacPayload::AdtsHeader(config, unit.unitSize, m_Frame.data());
        }
        else if (unit.unitSize != m_UnitSize ||
                 m_Frame.size() - Cmf::RtpAacPayload::ADTS_HEADER_SIZE + unit.bytes > m_UnitSize)
        {
            // With 2500 of 3000 bytes joined, a fragment of 600 or one announcing another unit
            // size ends up here. The rest of the packet is dropped with the unit.
            m_Frame.clear();
            BadLocked("a fragment that does not continue its unit", size);
            return;
        }
        m_Frame.insert(m_Frame.end(), unit.data, unit.data + unit.bytes);
        // Completeness is judged by size, not by the marker, so one packet with several units
        // yields several frames.
        if (m_Frame.size() - Cmf::RtpAacPayload::ADTS_HEADER_SIZE == m_UnitSize)
        {
            if (m_Ring->ReceiveFrame(m_Frame.data(), m_Frame.size()))
            {
                ++m_Counters.frames;
            }
            else
            {
                ++m_Counters.dropped;
            }
            // Cleared whether or not the ring took the frame, since an empty m_Frame is what makes
            // the next unit begin with a fresh header.
            m_Frame.clear();
        }
    }
}

SimAacDepacketiser::Counters_t SimAacDepacketiser::GetCounters() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return CountersLocked();
}

SimAacDepacketiser::Counters_t SimAacDepacketiser::CountersLocked() const
{
    Counters_t counters = m_Counters;
    counters.lost = m_RtpSequence.Lost();
    counters.late = m_RtpSequence.Late();
    return counters;
}

nlohmann::json SimAacDepacketiser::HandleControl(const nlohmann::json& request)
{
    const std::string op = TextOr(request, "op");
    if (op == "status")
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // GetCounters would lock m_Mutex a second time, which std::mutex does not allow on the
        // same thread.
        const Counters_t counters = CountersLocked();
        nlohmann::json reply = Ok();
        reply["packets"] = counters.packets;
        reply["frames"] = counters.frames;
        reply["lost"] = counters.lost;
        reply["late"] = counters.late;
        reply["bad"] = counters.bad;
        reply["dropped"] = counters.dropped;
        reply["payload_type"] = m_PayloadType;
        reply["sample_rate"] = m_SampleRate;
        reply["channels"] = m_Channels;
        return reply;
    }
    return Error("unknown op " + op);
}
