#pragma once
// Which registries the node registers with, and in which order. What DNS-SD reports about a
// registry ("_nmos-register._tcp" instances) is outside input: a candidate is kept only when its
// TXT says api_proto "http", an api_ver list containing "v1.3" and api_auth "false", and when its
// host is an IPv4 literal or a well-formed DNS name and its port 1..65535. The kept ones are
// ordered: those found by unicast DNS first, then by the lowest "pri" (a missing or malformed
// pri counts as the lowest priority, 2^31), and a random one first among equals.
//
// Thread rules: stateless; every operation may be called from any thread.
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace Nmos
{

// A registry the node may send requests to.
struct Registry_t
{
    std::string host;  // IPv4 literal or DNS name
    uint16_t port = 0;

    bool operator==(const Registry_t&) const = default;
};

// A registry as DNS-SD reported it.
struct RegistryCandidate_t
{
    std::string host;
    uint32_t port = 0;  // wider than a port: outside input, checked before use
    std::map<std::string, std::string> txt;
    bool unicast = false;  // found by unicast DNS rather than mDNS
};

class NmosRegistryChoice
{
public:
    // The priority a candidate without a usable "pri" gets.
    static constexpr int64_t NO_PRIORITY = int64_t(1) << 31;

    // Whether the TXT describes a registry this node can use.
    static bool IsUsable(const std::map<std::string, std::string>& txt);
    // An IPv4 literal, or a DNS name: labels of 1..63 letters, digits and hyphens, neither
    // starting nor ending with a hyphen, 253 characters at most, one trailing dot allowed.
    static bool IsValidHost(const std::string& host);
    static bool IsValidPort(uint32_t port) { return port >= 1 && port <= 65535; }
    // The usable candidates in the order they are to be tried; random picks among equals.
    static std::vector<Registry_t> Order(const std::vector<RegistryCandidate_t>& candidates, std::mt19937& random);
};

}  // namespace Nmos
