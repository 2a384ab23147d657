#pragma once
// The records the node reports through its callbacks (NmosConfigurator's Subscribe operations),
// and the PTP status it is told. Plain values with public fields; a callback gets its record by
// constant reference, valid only during the call: keep a copy to use it later.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Nmos
{

// The kind of essence a peer stream carries.
enum MediaType_e
{
    MEDIA_TYPE_VIDEO = 1,
    MEDIA_TYPE_AUDIO = 2,
    MEDIA_TYPE_DATA = 3,
};

struct NmosBroadcaster
{
    // One leg of an IS-05 sender's active transport parameters.
    struct SenderConnection_t
    {
        std::string destinationIp;
        uint16_t destinationPort = 0;
        std::string sourceIp;
        uint16_t sourcePort = 0;
        bool rtpEnabled = true;
        std::array<std::string, 9> extraParams{};

        bool operator==(const SenderConnection_t&) const = default;
    };

    // One leg of an IS-05 receiver's active transport parameters.
    struct ReceiverConnection_t
    {
        std::string destinationIp;  // the receive or multicast address
        uint8_t rtpEnabled = 1;
        uint16_t destinationPort = 0;
        std::string sourceIp;  // source-specific reception; "" for none
        std::array<std::string, 9> extraParams{};

        bool operator==(const ReceiverConnection_t&) const = default;
    };

    // The IS-05 state of one of the node's senders or receivers, after a change.
    struct ResourceStatus_t
    {
        std::string name;  // the record's name
        uint8_t masterEnable = 0;
        std::string connectedId;
        std::vector<SenderConnection_t> senderLegs;      // a sender's, in path order
        std::vector<ReceiverConnection_t> receiverLegs;  // a receiver's, in path order
        std::string sdp;                                 // a receiver's transport file; "" for none

        bool operator==(const ResourceStatus_t&) const = default;
    };

    // One leg of a peer stream as discovery saw it.
    struct TransportParam_t
    {
        uint32_t protocol = 0;
        int32_t port = 0;
        std::string ip;
        std::string sourceIp;
        std::string interfaceIp;
        std::string macAddress;
        uint8_t rtpEnabled = 1;
        uint32_t payloadType = 0;
        std::array<std::string, 9> extraParams{};
        uint8_t fecEnabled = 0;
        std::string sdp;
        uint64_t version = 0;
        uint32_t ssrc = 0;

        bool operator==(const TransportParam_t&) const = default;
    };

    // One sender or receiver stream of a peer unit.
    struct StreamInfo_t
    {
        std::string id;
        std::string deviceId;
        MediaType_e mediaType = MEDIA_TYPE_VIDEO;
        int32_t format = 0;
        std::vector<TransportParam_t> transports;  // one per leg

        bool operator==(const StreamInfo_t&) const = default;
    };

    // One peer unit.
    struct DeviceInfo_t
    {
        std::string ipAddress;
        std::string name;
        std::vector<std::string> deviceIds;  // element 0 keys its device tags
        std::string nodeId;
        int32_t port = 0;  // its node API's
        int32_t senderCount = 0;
        int32_t receiverCount = 0;
        std::vector<StreamInfo_t> senders;
        std::vector<StreamInfo_t> receivers;
        // Device or stream id to the JSON object of that resource's tags.
        std::map<std::string, std::string> tags;

        bool operator==(const DeviceInfo_t&) const = default;
    };

    // Peer-to-peer discovery: every report holds the whole current set of peer units.
    struct P2pStatus_t
    {
        std::map<std::string, DeviceInfo_t> devices;  // by peer key

        bool operator==(const P2pStatus_t&) const = default;
    };

    // A private-control request another unit sent.
    struct PrivateCtlStatus_t
    {
        std::string peerIp;
        std::string message;  // the request's body

        bool operator==(const PrivateCtlStatus_t&) const = default;
    };

    // An NMOS controller changed the IS-11 constraints of an input.
    struct Is11ConstraintsStatus_t
    {
        std::string inputName;
        std::string constraints;  // the constraint sets as JSON
        std::string edidFile;     // the EDID file to apply

        bool operator==(const Is11ConstraintsStatus_t&) const = default;
    };

    // The node's PTP state, which the node publishes for its clock.
    struct PtpStatus_t
    {
        bool locked = false;
        std::string clockIdentity;

        bool operator==(const PtpStatus_t&) const = default;
    };
};

}  // namespace Nmos
