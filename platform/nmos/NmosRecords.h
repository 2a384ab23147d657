#pragma once
// The records the node is described with: the node configuration, the device, one record per
// sender and receiver, and the IS-11 inputs and outputs. Plain values with public fields: a copy
// copies every field, and the library keeps its own copy of whatever it is handed, so the caller
// may change a record again after a call and hand it over anew.
//
// The defaults are those of the constructors below. The legs' payload type, path port and port,
// and the senders' measured values, have no meaning until a builder sets them; they start at 0
// so that a leg nobody filled is still a defined value.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "xp/CIpAddress.h"
#include "xp/CMacAddress.h"

namespace Nmos
{

// What an update call does with its record.
enum Update_e
{
    UPDATE_ADD = 0,
    UPDATE_REMOVE = 1,
    UPDATE_MODIFY = 2,
};

// Tag name to its ordered values.
using Tags_t = std::map<std::string, std::vector<std::string>>;

// The codec of a video sender's stream, which names its media type; none leaves it to the
// record's encoding.
enum VideoSenderCodec_e : uint32_t
{
    VIDEO_SENDER_CODEC_NONE = 0,
    VIDEO_SENDER_CODEC_H264 = 1,
    VIDEO_SENDER_CODEC_H265 = 2,
    VIDEO_SENDER_CODEC_JPEG_XS = 3,
};

// One leg (transport path) of a sender or receiver.
struct ConnectionConfig_t
{
    uint8_t payloadType = 0;
    uint16_t pathPort = 0;
    XP::CIpAddress ipAddress{"0.0.0.0"};
    uint16_t port = 0;
    bool enabled = true;
    std::array<std::string, 9> extraParams{};

    bool operator==(const ConnectionConfig_t&) const = default;
};

struct VideoSender_t
{
    std::string deviceName;
    std::string name;
    uint32_t width = 1920;
    uint32_t height = 1080;
    uint32_t frameRateIndex = 3;
    uint32_t sampling = 1;
    uint32_t colorimetry = 1;
    uint8_t bitDepth = 8;
    uint32_t interlaced = 0;
    uint32_t hdr = 0;
    ConnectionConfig_t primary;
    ConnectionConfig_t secondary;
    std::string primaryInterface;
    std::string secondaryInterface;
    uint32_t encoding = 1;
    VideoSenderCodec_e codec = VIDEO_SENDER_CODEC_NONE;
    uint32_t bitrateKbps = 0;
    bool senderFlag1 = false;
    bool senderFlag2 = false;
    bool senderFlag3 = false;
    std::string profile;
    std::string level;
    std::string sublevel;
    uint32_t measuredClock = 0;
    uint32_t totalLines = 0;
    uint32_t totalPixels = 0;
    std::string constraintSets;
    Tags_t tags;

    bool operator==(const VideoSender_t&) const = default;
};

struct AudioSender_t
{
    std::string deviceName;
    std::string name;
    uint32_t audioFormat = 2;
    uint32_t sampleRate = 48000;
    uint16_t bitDepth = 24;
    uint8_t channelCount = 16;
    uint16_t packetTimeUs = 125;
    uint32_t audioMode = 2;
    ConnectionConfig_t primary;
    ConnectionConfig_t secondary;
    std::string primaryInterface;
    std::string secondaryInterface;
    bool senderFlag1 = false;
    bool senderFlag2 = false;
    uint32_t measuredSampleRate = 0;
    std::string constraintSets;
    Tags_t tags;

    bool operator==(const AudioSender_t&) const = default;
};

struct AncSender_t
{
    std::string deviceName;
    std::string name;
    ConnectionConfig_t primary;
    ConnectionConfig_t secondary;
    std::string primaryInterface;
    std::string secondaryInterface;
    std::string constraintSets;
    Tags_t tags;

    bool operator==(const AncSender_t&) const = default;
};

struct VideoReceiver_t
{
    std::string deviceName;
    std::string name;
    uint32_t width = 1920;
    uint32_t height = 1080;
    uint32_t frameRateIndex = 3;
    uint32_t sampling = 1;
    uint32_t colorimetry = 1;
    uint8_t bitDepth = 8;
    uint32_t interlaced = 0;
    ConnectionConfig_t primary;
    ConnectionConfig_t secondary;
    std::string primaryInterface;
    std::string secondaryInterface;
    Tags_t tags;

    bool operator==(const VideoReceiver_t&) const = default;
};

struct AudioReceiver_t
{
    std::string deviceName;
    std::string name;
    uint32_t audioFormat = 2;
    uint32_t sampleRate = 48000;
    uint16_t bitDepth = 24;
    uint8_t channelCount = 16;
    uint16_t packetTimeUs = 125;
    ConnectionConfig_t primary;
    ConnectionConfig_t secondary;
    std::string primaryInterface;
    std::string secondaryInterface;
    Tags_t tags;

    bool operator==(const AudioReceiver_t&) const = default;
};

struct AncReceiver_t
{
    std::string deviceName;
    std::string name;
    ConnectionConfig_t primary;
    ConnectionConfig_t secondary;
    std::string primaryInterface;
    std::string secondaryInterface;
    Tags_t tags;

    bool operator==(const AncReceiver_t&) const = default;
};

struct Device_t
{
    std::string name;
    std::string description;
    std::string label;
    Tags_t tags;

    bool operator==(const Device_t&) const = default;
};

struct GeneralConfig_t
{
    struct EthNic_t
    {
        std::string name;
        std::string alias;
        XP::CMacAddress macAddress;
        XP::CIpAddress ipAddress;

        bool operator==(const EthNic_t&) const = default;
    };

    struct Clock_t
    {
        std::string name;
        uint32_t kind = 0;

        bool operator==(const Clock_t&) const = default;
    };

    std::string name;
    uint16_t httpPort = 8181;
    std::string label;
    uint16_t registryPort = 8181;
    std::string registryAddress = "host";
    uint32_t manualRegistration = 0;
    uint8_t domainNumber = 127;
    std::string nicName = "undefined";
    bool multicastDns = true;
    bool unicastDns = true;
    bool extraOption = true;
    std::string unicastDomain = "auto";
    std::string autoSetting = "auto";
    std::vector<EthNic_t> nics;
    std::vector<Clock_t> clocks;

    bool operator==(const GeneralConfig_t&) const = default;
};

// An IS-11 input.
struct Input_t
{
    std::string deviceName;
    std::string rowKey;
    std::string name;
    std::string label;
    bool connected = false;
    bool flag2 = false;
    bool flag3 = false;
    bool flag4 = false;
    std::string signalState = "no_signal";
    std::string signalDetail;
    Tags_t properties;

    bool operator==(const Input_t&) const = default;
};

// An IS-11 output.
struct Output_t
{
    std::string deviceName;
    std::string name;
    std::string label;
    bool connected = false;
    bool flag2 = false;
    std::string signalState = "signal_present";
    std::string signalDetail;
    Tags_t properties;

    bool operator==(const Output_t&) const = default;
};

}  // namespace Nmos
