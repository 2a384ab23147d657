#pragma once
// The data set comparison of the best master clock algorithm (IEEE 1588-2008, 9.3.4): which of
// two foreign masters a port should follow. Grandmasters are ranked by priority 1, clock class,
// accuracy, variance, priority 2 and identity; two paths to one grandmaster by steps removed,
// then by the identities of the ports that sent and received their Announce messages.
//
// Stateless: may be called from any thread.

#include <cstdint>

#include "ptpkit/PtpMessage.h"

namespace PTPKIT
{

// One foreign master as the comparison sees it: its last Announce and the two ends it
// travelled between.
struct MasterDataSet
{
    uint8_t priority1 = 0;
    ClockQuality quality;
    uint8_t priority2 = 0;
    uint64_t grandmasterIdentity = 0;
    uint16_t stepsRemoved = 0;
    PortIdentity sender;    // sourcePortIdentity of the Announce
    PortIdentity receiver;  // the port that received it
};

// Negative when a is the better master, positive when b is, 0 when the two cannot be ordered
// (the same Announce twice, or one that went round a loop back to its sender).
int CompareDataSets(const MasterDataSet& a, const MasterDataSet& b);

}  // namespace PTPKIT
