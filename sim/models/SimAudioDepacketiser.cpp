/*
 * Decodes RTP datagrams of linear PCM into samples, counts them and, while a capture is open,
 * writes them to a file. Attach registers OnPacket with the engine. Each datagram is read by the
 * width and channel count that the registers hold at that moment. Control requests open, replace
 * or close the capture and report the counters; they take the same m_Mutex as OnPacket, so a
 * capture changes only between packets.
 */
#include "sim/models/SimAudioDepacketiser.h"

#include <log4cpp/Category.hh>
#include <nlohmann/json.hpp>

#include "cmf/RtpNalDepacketiser.h"
#include "cmf/RtpPcmPayload.h"
#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimIpPacketEngine.h"

namespace
{
log4cpp::Category& AudioDepacketiserLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimAudioDepacketiser");
}

const auto s_audioDepacketiserRegistration = RegisterSimModel<SimAudioDepacketiser>("audiorx");
}  // namespace

SimAudioDepacketiser::SimAudioDepacketiser(const std::string& name, const nlohmann::json& config)
    : SimModel(name), m_EngineName(TextOr(config, "engine", "ippacketengine"))
{
}

SimAudioDepacketiser::~SimAudioDepacketiser()
{
    Detach();
}

bool SimAudioDepacketiser::Attach(SimBoard& board, const nlohmann::json&)
{
    m_Fpga = &board.Fpga();
    m_Engine = board.ModelAs<SimIpPacketEngine>(m_EngineName);
    if (m_Engine == nullptr)
    {
        AudioDepacketiserLog().error("Attach(): %s: needs the packet engine %s", Name().c_str(),
                                     m_EngineName.c_str());
        return false;
    }
    // OnPacket reads registers through m_Fpga without a check, so the listener is set only after
    // that pointer.
    m_Engine->SetRxListener(AUDIO_CHANNEL, [this](unsigned, const uint8_t* data, size_t size) { OnPacket(data, size); });
    return true;
}

void SimAudioDepacketiser::Detach()
{
    // Null if Attach did not find the engine or Detach has already run, which makes a repeated
    // call, such as the destructor's, harmless.
    if (m_Engine != nullptr)
    {
        m_Engine->ClearRxListener(AUDIO_CHANNEL);
        m_Engine = nullptr;
    }
}

void SimAudioDepacketiser::OnPacket(const uint8_t* data, size_t size)
{
    // The AAC receiver tests the same register the other way round, so for a given value only one
    // of the two takes packets.
    if (m_Fpga->Peek(REG_SELECTION) != 0)
    {
        return;
    }
    const bool aes67 = m_Fpga->Peek(REG_AES67_ENABLE) == 1;
    const uint32_t field = m_Fpga->Peek(REG_CHANNELS);
    const uint32_t channels = aes67 ? field : field * 2;
    const unsigned bits = m_Fpga->Peek(REG_WIDTH) == 1 ? 24 : 16;
    const uint32_t sampleRate = m_Fpga->Peek(REG_SAMPLE_RATE);

    std::lock_guard<std::mutex> lock(m_Mutex);
    Cmf::RtpNalDepacketiser::Packet_t packet;
    // The vector is reused so that its storage lasts from packet to packet; the samples of the
    // previous one have to go first.
    m_Samples.clear();
    // The channel range comes first, so Read never sees 0 channels or more than MAX_CHANNELS, and
    // ParseRtp has to succeed before its packet fields are used.
    if (channels == 0 || channels > MAX_CHANNELS || !Cmf::RtpNalDepacketiser::ParseRtp(data, size, packet) ||
        !Cmf::RtpPcmPayload::Read(packet.payload, packet.length, bits, channels, m_Samples))
    {
        if (m_Counters.bad++ == 0)
        {
            AudioDepacketiserLog().warn("OnPacket(): %s: a packet of %zu bytes is no L%u audio of %u channels",
                                        Name().c_str(), size, bits, channels);
        }
        return;
    }
    // Only a late packet is treated specially. After a gap the samples simply follow on: no
    // silence is put in, so a capture holds just what arrived.
    if (m_RtpSequence.Take(packet.sequence) == SimRtpSequence::Step_e::LATE)
    {
        // Its time has been played already.
        return;
    }
    m_PayloadType = packet.payloadType;
    m_Channels = channels;
    m_Bits = bits;
    m_SampleRate = sampleRate;
    ++m_Counters.packets;
    // A frame is one sample for each channel: 288 bytes of 24-bit stereo are 96 samples, which add
    // 48. The range test above rules out a division by zero.
    m_Counters.frames += m_Samples.size() / channels;
    if (m_Capture)
    {
        for (const int32_t sample : m_Samples)
        {
            // Shifting an unsigned value gives the same byte order on any host: -2 becomes
            // 0xFFFFFFFE and is written as FE FF FF FF.
            const auto value = static_cast<uint32_t>(sample);
            const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8),
                                   static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
            m_Capture->write(bytes, sizeof(bytes));
        }
        // Hands the samples of each packet to the system at once, so the file can be read while
        // the capture is running.
        m_Capture->flush();
    }
}

SimAudioDepacketiser::Counters_t SimAudioDepacketiser::GetCounters() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return CountersLocked();
}

SimAudioDepacketiser::Counters_t SimAudioDepacketiser::CountersLocked() const
{
    Counters_t counters = m_Counters;
    counters.lost = m_RtpSequence.Lost();
    counters.late = m_RtpSequence.Late();
    return counters;
}

nlohmann::json SimAudioDepacketiser::HandleControl(const nlohmann::json& request)
{
    const std::string op = TextOr(request, "op");
    if (op == "capture")
    {
        nlohmann::json error;
        // Opened before the lock is taken, so a slow file system does not hold up the packet
        // thread. If it fails, a capture already running goes on.
        std::unique_ptr<std::ofstream> capture = OpenCaptureFile(request, error);
        if (!capture)
        {
            return error;
        }
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Replacing the pointer destroys the previous stream, which closes its file.
        m_Capture = std::move(capture);
        return Ok();
    }
    if (op == "stop")
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Also answers Ok when no capture is open.
        m_Capture.reset();
        return Ok();
    }
    if (op == "status")
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const Counters_t counters = CountersLocked();
        nlohmann::json reply = Ok();
        reply["packets"] = counters.packets;
        reply["frames"] = counters.frames;
        reply["lost"] = counters.lost;
        reply["late"] = counters.late;
        reply["bad"] = counters.bad;
        reply["payload_type"] = m_PayloadType;
        reply["channels"] = m_Channels;
        reply["bits"] = m_Bits;
        reply["sample_rate"] = m_SampleRate;
        return reply;
    }
    return Error("unknown op " + op);
}
