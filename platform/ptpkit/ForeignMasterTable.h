#pragma once
// The foreign masters a port has heard: one entry per sender of Announce messages, with its
// last Announce, when the last two arrived, and what the port last reported of it. A sender is
// qualified once two of its Announce messages arrived within the foreign-master time window
// (four announce intervals); one whose messages stop is removed by its owner.
//
// Fixed storage of kCapacity entries: nothing is allocated per message. Not thread-safe (its
// owner serialises the calls).

#include <array>
#include <cstddef>
#include <cstdint>

#include "ptpkit/MasterRecord.h"
#include "ptpkit/PtpMessage.h"

namespace PTPKIT
{

class ForeignMasterTable
{
public:
    static constexpr size_t kCapacity = 8;

    struct Entry
    {
        bool used = false;
        PortIdentity sender;
        uint32_t sourceIp = 0;
        Header header;  // of the last Announce
        AnnounceBody announce;
        int64_t previousNs = 0;  // XP clock readings of the last two Announce arrivals
        int64_t latestNs = 0;
        unsigned received = 0;  // Announce messages since the entry was made, held at 2
        bool reported = false;  // a MASTER_NEW went out for it
        MasterRecord reportedAs;
    };

    // The entry of a sender, or null.
    Entry* Find(const PortIdentity& sender);
    // Records the arrival of an Announce at nowNs, making an entry for a new sender; null when
    // the sender is new and the table is full.
    Entry* Record(const Message& announce, uint32_t sourceIp, int64_t nowNs);
    void Remove(Entry& entry) { entry = Entry(); }
    void Clear();

    static bool IsQualified(const Entry& entry, int64_t windowNs);

    std::array<Entry, kCapacity>& Entries() { return m_entries; }
    const std::array<Entry, kCapacity>& Entries() const { return m_entries; }

private:
    std::array<Entry, kCapacity> m_entries;
};

}  // namespace PTPKIT
