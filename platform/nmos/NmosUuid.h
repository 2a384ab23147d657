#pragma once
// The ids of the node's resources: name-based UUIDs (version 5, SHA-1), so the same node with the
// same records gets the same ids after every restart, in the lower-case text form IS-04 asks.
#include <array>
#include <cstdint>
#include <string>

namespace Nmos
{

class NmosUuid
{
public:
    using Bytes_t = std::array<uint8_t, 16>;

    // The namespace of the node ids this library makes.
    static const Bytes_t NODE_NAMESPACE;

    // The version-5 UUID of name within the namespace, as text.
    static std::string NameBased(const Bytes_t& nameSpace, const std::string& name);
    // Reads "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hex digits of either case); false for any
    // other text, bytes untouched.
    [[nodiscard]] static bool Parse(const std::string& text, Bytes_t& bytes);
    static std::string Format(const Bytes_t& bytes);
};

}  // namespace Nmos
