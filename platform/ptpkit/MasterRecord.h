#pragma once
// A foreign master as the slave reports it to its user, and the events that report it.

#include <array>
#include <cstdint>

#include "ptpkit/PtpMessage.h"

namespace PTPKIT
{

struct MasterRecord
{
    uint8_t domainNumber = 0;
    uint32_t sourceIp = 0;  // the sender's IPv4 address, host byte order
    // The MAC address the sender's clock identity was formed from (its octets 0-2 and 5-7 when
    // octets 3 and 4 are FF FE); all zero for an identity of another form.
    std::array<uint8_t, 6> sourceMac{};
    uint8_t priority1 = 0;
    uint8_t priority2 = 0;
    uint64_t grandmasterIdentity = 0;
    ClockQuality quality;
    uint8_t timeSource = 0;
    bool isSyncMaster = false;  // the master the slave follows
    PortIdentity sender;        // sourcePortIdentity of its Announce messages
    bool operator==(const MasterRecord&) const = default;
};

enum MasterEvent_e
{
    MASTER_NEW = 0,      // first qualified
    MASTER_GONE = 1,     // its Announce messages stopped, or the slave stopped
    MASTER_CHANGED = 2,  // something in its record changed
};

struct MasterEvent
{
    MasterEvent_e kind = MASTER_NEW;
    MasterRecord record;
};

}  // namespace PTPKIT
