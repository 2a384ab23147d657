/*
 * Turns the registries DNS-SD reported into the list the node tries one after another. Order drops
 * a candidate whose TXT, host or port fails its check, gives each one it keeps a rank of multicast
 * flag, priority and random draw, and sorts by that rank. The only state a call changes is the
 * caller's random generator.
 */
#include "nmos/NmosRegistryChoice.h"

#include <algorithm>
#include <cctype>
#include <tuple>

#include "xp/CIpAddress.h"

namespace Nmos
{

namespace
{

std::string Value(const std::map<std::string, std::string>& txt, const char* key)
{
    auto it = txt.find(key);
    return it == txt.end() ? std::string() : it->second;
}

// Only 1 to 10 digits are converted, so std::stoll cannot overflow; a sign, a space or an eleventh
// digit gives NO_PRIORITY. "20" gives 20, while "4000000000" is capped to 2147483648.
int64_t Priority(const std::map<std::string, std::string>& txt)
{
    const std::string text = Value(txt, "pri");
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
    {
        return NmosRegistryChoice::NO_PRIORITY;
    }
    return std::min<int64_t>(std::stoll(text), NmosRegistryChoice::NO_PRIORITY);
}

bool IsDottedQuad(const std::string& host)
{
    return !host.empty() && std::all_of(host.begin(), host.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0 || c == '.'; });
}

}  // namespace

bool NmosRegistryChoice::IsUsable(const std::map<std::string, std::string>& txt)
{
    if (Value(txt, "api_proto") != "http" || Value(txt, "api_auth") != "false")
    {
        return false;
    }
    // api_ver is a comma-separated list ("v1.2,v1.3").
    const std::string versions = Value(txt, "api_ver");
    size_t begin = 0;
    while (begin <= versions.size())
    {
        // Whole entries are compared, without trimming spaces: "v1.2,v1.3" is read as [0,4) and
        // then [5,9). At the last entry find gives npos, so end becomes the size and begin passes
        // it, which ends the loop.
        const size_t end = std::min(versions.find(',', begin), versions.size());
        if (versions.compare(begin, end - begin, "v1.3") == 0)
        {
            return true;
        }
        begin = end + 1;
    }
    return false;
}

bool NmosRegistryChoice::IsValidHost(const std::string& host)
{
    if (IsDottedQuad(host))
    {
        // Digits and dots only: an address or nothing (a name's last label is never numeric).
        const XP::CIpAddress address(host);
        return address.IsUnicast();
    }
    std::string name = host;
    if (!name.empty() && name.back() == '.')
    {
        name.pop_back();
    }
    if (name.empty() || name.size() > 253)
    {
        return false;
    }
    size_t begin = 0;
    while (begin <= name.size())
    {
        const size_t end = std::min(name.find('.', begin), name.size());
        const std::string label = name.substr(begin, end - begin);
        // An empty label refuses "a..b", a leading dot and a second trailing dot.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(),
                         [](unsigned char c) { return std::isalnum(c) != 0 || c == '-'; }))
        {
            return false;
        }
        begin = end + 1;
    }
    return true;
}

std::vector<Registry_t> NmosRegistryChoice::Order(const std::vector<RegistryCandidate_t>& candidates,
                                                  std::mt19937& random)
{
    struct Ranked_t
    {
        bool multicast;
        int64_t priority;
        uint32_t draw;
        Registry_t registry;
    };
    std::vector<Ranked_t> ranked;
    for (const auto& candidate : candidates)
    {
        if (!IsUsable(candidate.txt) || !IsValidHost(candidate.host) || !IsValidPort(candidate.port))
        {
            continue;
        }
        const Registry_t registry{candidate.host, static_cast<uint16_t>(candidate.port)};
        // One registry reported twice (by both kinds of DNS) is tried once, at its better rank.
        const bool known = std::any_of(ranked.begin(), ranked.end(),
                                       [&](const Ranked_t& other) { return other.registry == registry; });
        // An mDNS report of a registry already ranked is dropped, while a unicast report replaces
        // the entry, so the order in which the two kinds arrive does not matter.
        if (!known || candidate.unicast)
        {
            std::erase_if(ranked, [&](const Ranked_t& other) { return other.registry == registry; });
            ranked.push_back({!candidate.unicast, Priority(candidate.txt), static_cast<uint32_t>(random()), registry});
        }
    }
    std::sort(ranked.begin(), ranked.end(),
              [](const Ranked_t& a, const Ranked_t& b)
              {
                  // False sorts before true, which puts unicast finds first whatever their
                  // priority; the draw decides only when both the flag and the priority are equal.
                  return std::tie(a.multicast, a.priority, a.draw) < std::tie(b.multicast, b.priority, b.draw);
              });
    std::vector<Registry_t> ordered;
    for (auto& entry : ranked)
    {
        ordered.push_back(std::move(entry.registry));
    }
    return ordered;
}

}  // namespace Nmos
