/*
 * Converts IPv4 addresses between dotted text, four stored octets and a 32-bit number whose top
 * byte is the first octet, and classifies them. Text goes through Set and numbers through
 * SetIpInt, which update the octets and the validity flag together. Masks and prefixes are worked
 * out on the number that GetIpInt rebuilds.
 */
#include "xp/CIpAddress.h"

#include <cstdio>
#include <ostream>

namespace XP
{

// Text that is no address gives the invalid address the header describes; IsValid() tells.
CIpAddress::CIpAddress(const std::string& text)
{
    static_cast<void>(Set(text));
}

CIpAddress::CIpAddress(const char* text)
{
    // Building a std::string from a null pointer is undefined, so null never reaches Set.
    if (text != nullptr)
    {
        static_cast<void>(Set(text));
    }
}

CIpAddress::CIpAddress(uint32_t number)
{
    SetIpInt(number);
}

bool CIpAddress::Set(const std::string& text)
{
    // Cleared first, so a failed parse leaves an invalid, all-zero address instead of the previous
    // one.
    m_Octets = {};
    m_Valid = false;
    std::array<uint8_t, 4> octets{};
    size_t pos = 0;
    for (unsigned i = 0; i < 4; ++i)
    {
        unsigned value = 0;
        size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
        {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            // Leading zeros are read as decimal ("010" is 10), so zero-padded GetIp text parses
            // back.
            if (++digits > 3)
            {
                return false;
            }
        }
        if (digits == 0 || value > 255)
        {
            return false;
        }
        octets[i] = static_cast<uint8_t>(value);
        if (i < 3)
        {
            if (pos >= text.size() || text[pos] != '.')
            {
                return false;
            }
            ++pos;
        }
    }
    if (pos != text.size())
    {
        return false;
    }
    m_Octets = octets;
    m_Valid = true;
    return true;
}

void CIpAddress::SetIpInt(uint32_t number)
{
    for (unsigned i = 0; i < 4; ++i)
    {
        m_Octets[i] = static_cast<uint8_t>(number >> (24 - 8 * i));
    }
    m_Valid = true;
}

uint32_t CIpAddress::GetIpInt() const
{
    // Widened before shifting: a promoted int would overflow for a first octet of 128 or more.
    return static_cast<uint32_t>(m_Octets[0]) << 24 | static_cast<uint32_t>(m_Octets[1]) << 16 |
           static_cast<uint32_t>(m_Octets[2]) << 8 | m_Octets[3];
}

std::string CIpAddress::GetIp(bool zeroPad) const
{
    char buf[20];
    std::snprintf(buf, sizeof(buf), zeroPad ? "%03u.%03u.%03u.%03u" : "%u.%u.%u.%u", m_Octets[0], m_Octets[1],
                  m_Octets[2], m_Octets[3]);
    return buf;
}

uint8_t CIpAddress::GetOctet(unsigned index) const
{
    return index < 4 ? m_Octets[index] : 0;
}

// One octet is enough to make the address valid; an index above 3 changes nothing.
void CIpAddress::SetOctet(unsigned index, uint8_t value)
{
    if (index < 4)
    {
        m_Octets[index] = value;
        m_Valid = true;
    }
}

bool CIpAddress::IsMulticast() const
{
    return m_Valid && (m_Octets[0] & 0xF0) == 0xE0;
}

bool CIpAddress::IsUnicast() const
{
    const uint32_t n = GetIpInt();
    return m_Valid && n != 0 && (m_Octets[0] & 0xF0) < 0xE0;
}

unsigned CIpAddress::GetPrefixLength() const
{
    const uint32_t n = GetIpInt();
    unsigned bits = 0;
    while (bits < 32 && (n & (0x80000000u >> bits)) != 0)
    {
        ++bits;
    }
    return bits;
}

std::string CIpAddress::GetCidrNotation(const CIpAddress& mask) const
{
    const unsigned bits = mask.GetPrefixLength();
    const uint32_t netMask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    return CIpAddress(GetIpInt() & netMask).GetIp() + "/" + std::to_string(bits);
}

bool CIpAddress::operator==(const CIpAddress& other) const
{
    // Comparing validity keeps an invalid address distinct from a valid 0.0.0.0.
    return m_Valid == other.m_Valid && m_Octets == other.m_Octets;
}

void PrintTo(const CIpAddress& address, std::ostream* os)
{
    *os << (address.IsValid() ? address.GetIp() : std::string("<invalid>"));
}

}  // namespace XP
