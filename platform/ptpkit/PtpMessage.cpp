/*
 * Converts PTP messages between wire bytes and the Message struct, using fixed octet offsets for
 * the header and for each body. ParseMessage checks all lengths before it reads beyond the
 * header's first octets, and WriteMessage checks the capacity before it writes. BodyLength decides
 * for both which types exist and how long they are, so a new type has to be added there first.
 */
#include "ptpkit/PtpMessage.h"

namespace PTPKIT
{

namespace
{
// Big-endian field access; callers have checked the length first.
uint64_t ReadBe(const uint8_t* p, size_t octets)
{
    uint64_t value = 0;
    // The first octet ends up highest: 01 3F gives 0x013F, which is 319.
    for (size_t i = 0; i < octets; ++i)
        value = (value << 8) | p[i];
    return value;
}

void WriteBe(uint8_t* p, size_t octets, uint64_t value)
{
    // Fills from the last octet back and drops what does not fit, so a time stamp's seconds keep
    // their low 48 bits. The decrement inside the test lets the unsigned index stop after octet 0.
    for (size_t i = octets; i-- > 0;)
    {
        p[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

Timestamp ReadTimestamp(const uint8_t* p)
{
    return Timestamp{ReadBe(p, 6), static_cast<uint32_t>(ReadBe(p + 6, 4))};
}

void WriteTimestamp(uint8_t* p, const Timestamp& t)
{
    WriteBe(p, 6, t.seconds);
    WriteBe(p + 6, 4, t.nanoseconds);
}

PortIdentity ReadPortIdentity(const uint8_t* p)
{
    return PortIdentity{ReadBe(p, 8), static_cast<uint16_t>(ReadBe(p + 8, 2))};
}

void WritePortIdentity(uint8_t* p, const PortIdentity& id)
{
    WriteBe(p, 8, id.clockIdentity);
    WriteBe(p + 8, 2, id.portNumber);
}
}  // namespace

size_t BodyLength(uint8_t messageType)
{
    switch (messageType)
    {
        case MSG_SYNC:
        case MSG_DELAY_REQ:
        case MSG_FOLLOW_UP:
            return kSyncLength;
        case MSG_DELAY_RESP:
            return kDelayRespLength;
        case MSG_ANNOUNCE:
            return kAnnounceLength;
        default:
            return 0;
    }
}

RxStatus_e ParseMessage(const uint8_t* data, size_t length, Message& out)
{
    if (length > kMaxMessageLength)
        return RX_OVERSIZED;
    if (length < kHeaderLength)
        return RX_TRUNCATED;
    // Fields go straight into out as they are read, so a message refused further down leaves it
    // partly filled.
    Header& h = out.header;
    h.transportSpecific = data[0] >> 4;
    h.messageType = data[0] & 0x0F;
    h.minorVersion = data[1] >> 4;
    h.version = data[1] & 0x0F;
    if (h.version != kPtpVersion)
        return RX_BAD_VERSION;
    const size_t body = BodyLength(h.messageType);
    if (body == 0)
        return RX_UNKNOWN_TYPE;
    h.messageLength = static_cast<uint16_t>(ReadBe(data + 2, 2));
    // Both bounds matter. The first keeps the claimed length within the bytes received; the second
    // makes the fixed offsets below valid, up to octet 63 of an Announce. An Announce that claims
    // 64 in a 70-byte datagram passes, while one that claims 60 is refused.
    if (h.messageLength > length || h.messageLength < body)
        return RX_TRUNCATED;
    h.domainNumber = data[4];
    h.reserved5 = data[5];
    h.flags = static_cast<uint16_t>(ReadBe(data + 6, 2));
    h.correction = static_cast<int64_t>(ReadBe(data + 8, 8));
    h.reserved16 = static_cast<uint32_t>(ReadBe(data + 16, 4));
    h.source = ReadPortIdentity(data + 20);
    h.sequenceId = static_cast<uint16_t>(ReadBe(data + 30, 2));
    h.controlField = data[32];
    h.logMessageInterval = static_cast<int8_t>(data[33]);

    out.timestamp = ReadTimestamp(data + 34);
    // For the other types requestingPort keeps whatever the caller's struct held, and the same
    // goes for announce below.
    if (h.messageType == MSG_DELAY_RESP)
        out.requestingPort = ReadPortIdentity(data + 44);
    if (h.messageType == MSG_ANNOUNCE)
    {
        AnnounceBody& a = out.announce;
        a.currentUtcOffset = static_cast<int16_t>(ReadBe(data + 44, 2));
        a.reserved = data[46];
        a.priority1 = data[47];
        a.quality.clockClass = data[48];
        a.quality.clockAccuracy = data[49];
        a.quality.offsetScaledLogVariance = static_cast<uint16_t>(ReadBe(data + 50, 2));
        a.priority2 = data[52];
        a.grandmasterIdentity = ReadBe(data + 53, 8);
        a.stepsRemoved = static_cast<uint16_t>(ReadBe(data + 61, 2));
        a.timeSource = data[63];
    }
    return RX_OK;
}

size_t WriteMessage(const Message& message, uint8_t* out, size_t capacity)
{
    const Header& h = message.header;
    const size_t body = BodyLength(h.messageType);
    // Checked once for the whole body, so a failed call has written nothing to out.
    if (body == 0 || capacity < body)
        return 0;
    out[0] = static_cast<uint8_t>((h.transportSpecific << 4) | (h.messageType & 0x0F));
    out[1] = static_cast<uint8_t>((h.minorVersion << 4) | (h.version & 0x0F));
    // The length comes from the type and not from h.messageLength, because TLVs of a parsed
    // message are not written back.
    WriteBe(out + 2, 2, body);
    out[4] = h.domainNumber;
    out[5] = h.reserved5;
    WriteBe(out + 6, 2, h.flags);
    WriteBe(out + 8, 8, static_cast<uint64_t>(h.correction));
    WriteBe(out + 16, 4, h.reserved16);
    WritePortIdentity(out + 20, h.source);
    WriteBe(out + 30, 2, h.sequenceId);
    out[32] = h.controlField;
    out[33] = static_cast<uint8_t>(h.logMessageInterval);

    WriteTimestamp(out + 34, message.timestamp);
    if (h.messageType == MSG_DELAY_RESP)
        WritePortIdentity(out + 44, message.requestingPort);
    if (h.messageType == MSG_ANNOUNCE)
    {
        const AnnounceBody& a = message.announce;
        WriteBe(out + 44, 2, static_cast<uint16_t>(a.currentUtcOffset));
        out[46] = a.reserved;
        out[47] = a.priority1;
        out[48] = a.quality.clockClass;
        out[49] = a.quality.clockAccuracy;
        WriteBe(out + 50, 2, a.quality.offsetScaledLogVariance);
        out[52] = a.priority2;
        WriteBe(out + 53, 8, a.grandmasterIdentity);
        WriteBe(out + 61, 2, a.stepsRemoved);
        out[63] = a.timeSource;
    }
    return body;
}

}  // namespace PTPKIT
