/*
 * Keeps one slot per Announce sender in a fixed array. Record finds or claims the slot and shifts
 * its arrival times along; IsQualified judges a slot from those times and the count.
 */
#include "ptpkit/ForeignMasterTable.h"

namespace PTPKIT
{

ForeignMasterTable::Entry* ForeignMasterTable::Find(const PortIdentity& sender)
{
    for (Entry& entry : m_entries)
    {
        if (entry.used && entry.sender == sender)
            return &entry;
    }
    return nullptr;
}

ForeignMasterTable::Entry* ForeignMasterTable::Record(const Message& announce, uint32_t sourceIp,
                                                      int64_t nowNs)
{
    Entry* entry = Find(announce.header.source);
    if (!entry)
    {
        for (Entry& candidate : m_entries)
        {
            if (!candidate.used)
            {
                entry = &candidate;
                break;
            }
        }
        // A full table turns the new sender away; no held entry is evicted.
        if (!entry)
            return nullptr;
        *entry = Entry();
        entry->used = true;
        entry->sender = announce.header.source;
    }
    entry->sourceIp = sourceIp;
    entry->header = announce.header;
    entry->announce = announce.announce;
    // On a first Announce this copies the initial 0, so the difference means nothing until
    // received reaches 2.
    entry->previousNs = entry->latestNs;
    entry->latestNs = nowNs;
    if (entry->received < 2)
        ++entry->received;
    return entry;
}

void ForeignMasterTable::Clear()
{
    m_entries.fill(Entry());
}

bool ForeignMasterTable::IsQualified(const Entry& entry, int64_t windowNs)
{
    // Arrivals at 1000 and 1250 ms differ by 250 ms, which qualifies within a 1000 ms window.
    return entry.used && entry.received >= 2 && entry.latestNs - entry.previousNs <= windowNs;
}

}  // namespace PTPKIT
