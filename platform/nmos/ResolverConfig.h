#pragma once
// The unit's resolver configuration ("/etc/resolv.conf", read through the board root), as far
// as the NMOS node needs it: the domain search list and the nameservers its unicast DNS-SD asks.
// Read afresh on every call; the C library's resolver (res_init) is never asked, since it reads
// the host's own file whatever the board root.

#include <string>
#include <vector>

#include "xp/CIpAddress.h"

namespace Nmos
{

class ResolverConfig
{
public:
    static const std::string RESOLV_CONF;

    // The search list of a resolver configuration text, as the C library takes it: the last
    // "search" or "domain" line decides ("domain" names one domain); "#" and ";" begin comments.
    // Empty when no such line names a domain.
    static std::vector<std::string> ParseSearchList(const std::string& text);

    // The first domain of the unit's search list; empty when there is none or the file cannot be
    // read (a missing file is normal: the unit then has no search list).
    static std::string FirstSearchDomain();

    // The IPv4 addresses of the "nameserver" lines, in order, at most `limit`; lines that name
    // no IPv4 address are skipped.
    static std::vector<XP::CIpAddress> ParseNameservers(const std::string& text, size_t limit);
    // Those of the unit's file; empty when it cannot be read.
    static std::vector<XP::CIpAddress> Nameservers(size_t limit);

private:
    // The file's text; false when it is missing or cannot be read.
    static bool Read(std::string& text);
};

}  // namespace Nmos
