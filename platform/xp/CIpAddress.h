#pragma once
// An IPv4 address. Text that is not a dotted quad of 0..255 gives an invalid address
// (0.0.0.0, IsValid false), never an exception.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace XP
{

class CIpAddress
{
public:
    CIpAddress() = default;
    CIpAddress(const std::string& text);  // NOLINT: addresses are written as text everywhere
    CIpAddress(const char* text);         // NOLINT: nullptr gives an invalid address
    // The 32-bit number with the first octet in bits 31-24.
    explicit CIpAddress(uint32_t number);

    // Parses "a.b.c.d"; false leaves the address invalid and 0.0.0.0.
    [[nodiscard]] bool Set(const std::string& text);
    void SetIpInt(uint32_t number);

    bool IsValid() const { return m_Valid; }
    // First octet in bits 31-24; 0 when invalid.
    uint32_t GetIpInt() const;
    // Dotted text; zeroPad writes three digits per octet ("010.000.000.061").
    std::string GetIp(bool zeroPad = false) const;
    std::string ToString() const { return GetIp(false); }

    // Octet access, index 0 is the first octet; an index above 3 reads 0 and writes nothing.
    uint8_t GetOctet(unsigned index) const;
    void SetOctet(unsigned index, uint8_t value);
    uint8_t operator[](unsigned index) const { return GetOctet(index); }

    // 224.0.0.0/4.
    bool IsMulticast() const;
    // A valid address to one host: not multicast, not 0.0.0.0, not 255.255.255.255 and not
    // in 240.0.0.0/4 (reserved).
    bool IsUnicast() const;

    // The network under `mask` in CIDR text, "192.168.1.0/24" for 192.168.1.20 and
    // 255.255.255.0. The prefix length counts the mask's leading one bits.
    std::string GetCidrNotation(const CIpAddress& mask) const;
    // Leading one bits of this address read as a mask.
    unsigned GetPrefixLength() const;

    bool operator==(const CIpAddress& other) const;
    bool operator!=(const CIpAddress& other) const { return !(*this == other); }

private:
    std::array<uint8_t, 4> m_Octets{};
    bool m_Valid = false;
};

// Dotted text, or "<invalid>", for test failures.
void PrintTo(const CIpAddress& address, std::ostream* os);

}  // namespace XP
