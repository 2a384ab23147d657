#pragma once
// What the transmit-path tests need to read the packetiser's RTP back: the host's root for the
// outside tools, a UDP socket on loopback that gathers the packets (testing/LoopbackReceiver.h),
// and the Annex-B stream the packets' payloads carry.

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmf/RtpNalDepacketiser.h"
#include "codec/tests/CodecFpgaBoard.h"
#include "sim/SimBoard.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimIpPacketEngine.h"
#include "sim/models/SimTxRingPacketiser.h"
#include "testing/HostRoot.h"
#include "testing/LoopbackReceiver.h"

using Packets_t = std::vector<std::vector<uint8_t>>;

using Receiver = LoopbackReceiver;

// The Annex-B stream the RTP payloads carry; counts the fragmentation units met.
inline std::vector<uint8_t> Depacketise(const Packets_t& packets, bool hevc, size_t& fragments)
{
    std::vector<uint8_t> stream;
    Cmf::RtpNalDepacketiser depacketiser;
    for (const std::vector<uint8_t>& p : packets)
    {
        Cmf::RtpNalDepacketiser::Packet_t packet;
        EXPECT_TRUE(Cmf::RtpNalDepacketiser::ParseRtp(p.data(), p.size(), packet));
        depacketiser.Push(packet, hevc,
                          [&](const std::vector<uint8_t>& nal, bool)
                          {
                              stream.insert(stream.end(), {0, 0, 0, 1});
                              stream.insert(stream.end(), nal.begin(), nal.end());
                          });
    }
    fragments += depacketiser.GetFragmentPackets();
    return stream;
}

// Points the packetiser's video channel at a loopback port, with the payload type and SSRC given.
inline void RoutePacketiserTo(uint16_t port, uint32_t payloadType, uint32_t ssrc)
{
    auto* engine = CodecFpgaBoard::Board().ModelAs<SimIpPacketEngine>("ippacketengine");
    ASSERT_NE(engine, nullptr);
    SimIpPacketEngine::TxChannel channel;
    channel.destIp = INADDR_LOOPBACK;
    channel.destPort = port;
    channel.destMac = 0x02AABBCCDDEEull;
    channel.srcPort = 5000;
    engine->SetTxChannel(0, SimTxRingPacketiser::VIDEO_CHANNEL, channel);
    SimRegisterSpace& fpga = CodecFpgaBoard::Fpga();
    fpga.Write32(SimTxRingPacketiser::REG_PAYLOAD_TYPE, payloadType);
    fpga.Write32(SimTxRingPacketiser::REG_SSRC, ssrc);
}
