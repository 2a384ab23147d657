#pragma once
// The messages a PTP master sends, as a test plays one: Announce, Sync (one-step or two-step),
// Follow_Up and Delay_Resp of one sender, with sequence ids counting up per type. The fields
// of `announce` may be changed between calls.

#include <cstdint>
#include <vector>

#include "ptpkit/PtpMessage.h"

class MasterMessages
{
public:
    // A master whose clock identity is `identity` (port 1), in `domain`, at the ST 2059-2 rates.
    explicit MasterMessages(uint64_t identity, uint8_t domain = 127);

    std::vector<uint8_t> Announce();
    // Two-step unless oneStepOrigin is given.
    std::vector<uint8_t> Sync();
    std::vector<uint8_t> OneStepSync(int64_t originNs);
    // Follows the last Sync.
    std::vector<uint8_t> FollowUp(int64_t preciseOriginNs);
    std::vector<uint8_t> DelayResp(int64_t receiveNs, const PTPKIT::PortIdentity& requester,
                                   uint16_t sequenceId);

    PTPKIT::Header header;          // the header every message starts from
    PTPKIT::AnnounceBody announce;  // Announce body
    uint16_t lastSyncSequence = 0;

private:
    // A message of `type` from this master's header with the fields every type sets.
    PTPKIT::Message Begin(uint8_t type, uint16_t sequenceId, uint8_t controlField, int8_t logInterval) const;
    std::vector<uint8_t> Write(const PTPKIT::Message& message);

    uint16_t m_announceSequence = 0;
    uint16_t m_syncSequence = 0;
};

// A time stamp of ns nanoseconds (ns >= 0).
PTPKIT::Timestamp ToTimestamp(int64_t ns);

// The Delay_Req inside an Ethernet frame from PtpSndPkt; false when the frame holds none.
bool ParseDelayReqFrame(const uint8_t* frame, uint32_t length, PTPKIT::Message& out);
