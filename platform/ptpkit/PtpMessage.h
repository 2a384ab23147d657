#pragma once
// IEEE 1588-2008 (PTP version 2) messages as this slave uses them: the common header and the
// bodies of Sync, Delay_Req, Follow_Up, Delay_Resp and Announce, read from and written to wire
// bytes (network byte order).
//
// Parsing reads every field within the length it is given and allocates nothing; a message it
// cannot take gives a status other than RX_OK and leaves `out` undefined. Writing produces the
// header and body only: messageLength is the body's own length, whatever the header says, and
// TLVs a received message carried after its body are not kept.
//
// Stateless: every function may be called from any thread.

#include <cstddef>
#include <cstdint>

namespace PTPKIT
{

// Why a received message was not taken; RX_OK also covers a well-formed message that the
// slave then ignores (not from its master, meant for another requester).
enum RxStatus_e
{
    RX_OK = 0,
    RX_TRUNCATED = 1,     // shorter than the header, its messageLength or its type's body
    RX_OVERSIZED = 2,     // longer than one Ethernet frame's UDP payload
    RX_BAD_VERSION = 3,   // versionPTP other than 2
    RX_UNKNOWN_TYPE = 4,  // peer delay, signalling, management or a reserved type
    RX_OTHER_DOMAIN = 5,  // domainNumber other than the slave's
    RX_NOT_RUNNING = 6,   // the slave is not started
    RX_BAD_ARGUMENT = 7,  // no data, or a source other than the one the slave serves
};

enum MessageType_e : uint8_t
{
    MSG_SYNC = 0x0,
    MSG_DELAY_REQ = 0x1,
    MSG_FOLLOW_UP = 0x8,
    MSG_DELAY_RESP = 0x9,
    MSG_ANNOUNCE = 0xB,
};

// flagField bits (the first octet is the high byte).
constexpr uint16_t kFlagTwoStep = 0x0200;

constexpr uint8_t kPtpVersion = 2;
constexpr size_t kHeaderLength = 34;
// Body lengths include the header.
constexpr size_t kSyncLength = 44;  // also Delay_Req and Follow_Up
constexpr size_t kDelayRespLength = 54;
constexpr size_t kAnnounceLength = 64;
// The UDP payload of one untagged 1500-byte Ethernet frame: no PTP message is longer.
constexpr size_t kMaxMessageLength = 1472;

// A PTP time stamp: 48-bit seconds and nanoseconds below 10^9 (a wire value may break either
// rule; parsing keeps it as sent).
struct Timestamp
{
    uint64_t seconds = 0;
    uint32_t nanoseconds = 0;
    bool operator==(const Timestamp&) const = default;
};

// Clock identity as the 64-bit big-endian number of its eight octets, so that "numerically
// smaller", the order of the best-master comparison, is plain integer order.
struct PortIdentity
{
    uint64_t clockIdentity = 0;
    uint16_t portNumber = 0;
    bool operator==(const PortIdentity&) const = default;
};

struct ClockQuality
{
    uint8_t clockClass = 0;
    uint8_t clockAccuracy = 0;
    uint16_t offsetScaledLogVariance = 0;
    bool operator==(const ClockQuality&) const = default;
};

struct Header
{
    uint8_t transportSpecific = 0;  // high nibble of octet 0
    uint8_t messageType = 0;        // low nibble of octet 0
    uint8_t minorVersion = 0;       // high nibble of octet 1 (IEEE 1588-2019)
    uint8_t version = kPtpVersion;  // low nibble of octet 1
    uint16_t messageLength = 0;
    uint8_t domainNumber = 0;
    uint8_t reserved5 = 0;  // octet 5
    uint16_t flags = 0;
    int64_t correction = 0;   // nanoseconds times 2^16
    uint32_t reserved16 = 0;  // octets 16 to 19
    PortIdentity source;
    uint16_t sequenceId = 0;
    uint8_t controlField = 0;
    int8_t logMessageInterval = 0;
    bool operator==(const Header&) const = default;
};

struct AnnounceBody
{
    int16_t currentUtcOffset = 0;
    uint8_t reserved = 0;
    uint8_t priority1 = 0;
    ClockQuality quality;
    uint8_t priority2 = 0;
    uint64_t grandmasterIdentity = 0;
    uint16_t stepsRemoved = 0;
    uint8_t timeSource = 0;
    bool operator==(const AnnounceBody&) const = default;
};

// One message. `timestamp` is the body's time stamp: originTimestamp of Sync, Delay_Req and
// Announce, preciseOriginTimestamp of Follow_Up, receiveTimestamp of Delay_Resp.
// `requestingPort` is read for Delay_Resp only, `announce` for Announce only.
struct Message
{
    Header header;
    Timestamp timestamp;
    PortIdentity requestingPort;
    AnnounceBody announce;
};

// Reads one message of `length` bytes. The header's messageLength must fit in `length` (bytes
// after it are ignored) and hold the type's body; TLVs between the body and messageLength are
// skipped.
[[nodiscard]] RxStatus_e ParseMessage(const uint8_t* data, size_t length, Message& out);

// Writes `message` (its type decides the body) into `out`: the bytes written, or 0 when the
// type is not one of the five above or `capacity` is too small.
[[nodiscard]] size_t WriteMessage(const Message& message, uint8_t* out, size_t capacity);

// The body length of a message type, 0 for a type this code does not handle.
size_t BodyLength(uint8_t messageType);

}  // namespace PTPKIT
