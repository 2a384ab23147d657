// The compressed-audio RTP models of a receiver: packets the transmitter's packetiser makes,
// handed to the receive side as the engine would, become the ring's slots of whole ADTS frames;
// losses, late packets and garbage are counted and the stream goes on.
#include "sim/models/SimAacDepacketiser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cmf/RtpAacPayload.h"
#include "cmf/RtpPacketWriter.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimAacPacketiser.h"
#include "sim/models/SimRxAudioRing.h"
#include "sim/tests/SimBoardFixture.h"

namespace
{

constexpr uint64_t RING_BASE = 0x879D00000ULL;
constexpr uint32_t RING_SLOTS = 64;

class SimAacRtpModelsTest : public SimBoardFixture
{
protected:
    void SetUp() override
    {
        SimBoardFixture::SetUp();
        ASSERT_TRUE(StartBoard(nlohmann::json::array({{{"name", "ippacketengine"}, {"type", "ippacketengine"}},
                                                      {{"name", "rxaudioring"}, {"type", "rxaudioring"}},
                                                      {{"name", "aacrx"}, {"type", "aacrx"}}})));
        SimRegisterSpace& fpga = m_board->Fpga();
        fpga.Write32(SimRxAudioRing::REG_BASE_HIGH, static_cast<uint32_t>(RING_BASE >> 32));
        fpga.Write32(SimRxAudioRing::REG_BASE_LOW, static_cast<uint32_t>(RING_BASE));
        fpga.Write32(SimRxAudioRing::REG_SLOT_SIZE, SimRxAudioRing::SLOT);
        fpga.Write32(SimRxAudioRing::REG_SLOT_COUNT, RING_SLOTS);
        fpga.Write32(SimRxAudioRing::REG_ENABLE, 1);
        fpga.Write32(SimAacDepacketiser::REG_SELECTION, 1);
        fpga.Write32(SimAacDepacketiser::REG_SAMPLE_RATE, 48000);
        fpga.Write32(SimAacDepacketiser::REG_CHANNELS, 1);
        m_Rx = m_board->ModelAs<SimAacDepacketiser>("aacrx");
        ASSERT_NE(m_Rx, nullptr);
    }

    // The packets of a raw unit of `size` bytes whose bytes count up from `seed`.
    std::vector<std::vector<uint8_t>> Packets(size_t size, uint8_t seed, std::vector<uint8_t>& unit)
    {
        unit.resize(size);
        for (size_t i = 0; i < size; ++i)
        {
            unit[i] = static_cast<uint8_t>(seed + i);
        }
        const auto packets = SimAacPacketiser::BuildPackets(m_Writer, 0x1234, m_Stamp, unit.data(), unit.size());
        m_Stamp += Cmf::RtpAacPayload::FRAME_SAMPLES;
        return packets;
    }

    void Deliver(const std::vector<uint8_t>& packet) { m_Rx->OnPacket(packet.data(), packet.size()); }

    // The frames the ring holds, joined from its slots by their position codes.
    std::vector<std::vector<uint8_t>> RingFrames()
    {
        auto ring = m_board->MapWindow("/dev/mem", RING_BASE, size_t{RING_SLOTS} * SimRxAudioRing::SLOT);
        const uint32_t write = m_board->Fpga().Peek(SimRxAudioRing::REG_WRITE_INDEX);
        std::vector<std::vector<uint8_t>> frames;
        std::vector<uint8_t> frame;
        for (uint32_t i = 0; i < write; ++i)
        {
            const uint8_t* slot = ring->Data() + size_t{i} * SimRxAudioRing::SLOT;
            const unsigned position = slot[15] & 3;
            frame.insert(frame.end(), slot + SimRxAudioRing::HEADER, slot + SimRxAudioRing::SLOT);
            if (position == 0 || position == 3)
            {
                Cmf::RtpAacPayload::Config_t config;
                size_t length = 0;
                EXPECT_TRUE(Cmf::RtpAacPayload::ParseAdts(frame.data(), frame.size(), config, length)) << i;
                EXPECT_EQ(config, (Cmf::RtpAacPayload::Config_t{1, 3, 2}));
                frame.resize(std::min(length, frame.size()));
                frames.push_back(frame);
                frame.clear();
            }
        }
        return frames;
    }

    static std::vector<uint8_t> Adts(const std::vector<uint8_t>& unit)
    {
        std::vector<uint8_t> frame(Cmf::RtpAacPayload::ADTS_HEADER_SIZE);
        Cmf::RtpAacPayload::AdtsHeader({1, 3, 2}, unit.size(), frame.data());
        frame.insert(frame.end(), unit.begin(), unit.end());
        return frame;
    }

    SimAacDepacketiser* m_Rx = nullptr;
    Cmf::RtpPacketWriter m_Writer;
    uint32_t m_Stamp = 0;
};

// Whole units and fragmented ones come out as ADTS frames of the programmed stream. A lost first
// fragment costs its unit (the rest of it is dropped quietly), a late packet and garbage are
// counted and dropped, and the next units play.
TEST_F(SimAacRtpModelsTest, PacketsBecomeRingFramesThroughLossLatenessAndGarbage)
{
    std::vector<uint8_t> small;
    std::vector<uint8_t> large;
    std::vector<uint8_t> lost;
    std::vector<uint8_t> last;
    const auto smallPackets = Packets(300, 1, small);
    const auto largePackets = Packets(3000, 2, large);
    ASSERT_EQ(largePackets.size(), 3u);
    const auto lostPackets = Packets(2000, 3, lost);
    ASSERT_EQ(lostPackets.size(), 2u);
    const auto lastPackets = Packets(5, 4, last);

    Deliver(smallPackets[0]);
    for (const auto& packet : largePackets)
    {
        Deliver(packet);
    }
    Deliver(lostPackets[1]);  // its first fragment never came
    Deliver(smallPackets[0]);  // late
    const std::string junk = "not rtp";
    m_Rx->OnPacket(reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
    Deliver(lastPackets[0]);

    const SimAacDepacketiser::Counters_t counters = m_Rx->GetCounters();
    EXPECT_EQ(counters.packets, 6u);
    EXPECT_EQ(counters.frames, 3u);
    EXPECT_EQ(counters.lost, 1u);
    EXPECT_EQ(counters.late, 1u);
    EXPECT_EQ(counters.bad, 1u);
    EXPECT_EQ(counters.dropped, 0u);
    EXPECT_EQ(RingFrames(), (std::vector<std::vector<uint8_t>>{Adts(small), Adts(large), Adts(last)}));

    // A receiver programmed for no AAC rate takes nothing into the ring.
    m_board->Fpga().Write32(SimAacDepacketiser::REG_SAMPLE_RATE, 0);
    std::vector<uint8_t> unit;
    Deliver(Packets(10, 5, unit)[0]);
    EXPECT_EQ(m_Rx->GetCounters().bad, 2u);
    EXPECT_EQ(m_Rx->GetCounters().frames, 3u);
}

// A ring the reader does not empty takes frames while it has room for all their slots, then
// drops and counts the rest.
TEST_F(SimAacRtpModelsTest, AFullRingDropsWholeFrames)
{
    std::vector<uint8_t> unit;
    for (uint32_t i = 0; i < RING_SLOTS; ++i)
    {
        for (const auto& packet : Packets(600, static_cast<uint8_t>(i), unit))  // two slots each
        {
            Deliver(packet);
        }
    }
    const SimAacDepacketiser::Counters_t counters = m_Rx->GetCounters();
    EXPECT_EQ(counters.frames, (RING_SLOTS - 1) / 2);
    EXPECT_EQ(counters.dropped, RING_SLOTS - (RING_SLOTS - 1) / 2);
    EXPECT_EQ(m_board->Fpga().Peek(SimRxAudioRing::REG_WATER_LINE), (RING_SLOTS - 1) / 2 * 2);
}

}  // namespace
