#pragma once
// The kernel's IPv4 multicast tables read back as the receive tests see them: the groups an
// interface is a member of (/proc/net/igmp) and the include-mode sources of a group
// (/proc/net/mcfilter). Takes the tables' text, so a caller reads them where it must: in this
// process, or in another network namespace. Stateless.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class KernelMembership
{
public:
    // The groups of `device` in an /proc/net/igmp text, as "a.b.c.d".
    static std::set<std::string> Groups(const std::string& igmpTable, const std::string& device);

    // The include-mode sources of `group` on `device` in a /proc/net/mcfilter text, as host-order
    // addresses in the table's order.
    static std::vector<uint32_t> IncludedSources(const std::string& mcfilterTable, const std::string& device,
                                                 const std::string& group);
};
