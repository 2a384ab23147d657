/*
 * Converts a six-byte hardware address between text, a 48-bit number and single bytes. Both number
 * conversions put byte 0 in the top bits, so they undo each other, and validity is read off the
 * number instead of being kept in a flag.
 */
#include "xp/CMacAddress.h"

#include <cstdio>
#include <ostream>

namespace XP
{

namespace
{

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

bool CMacAddress::Set(const std::string& text)
{
    // Cleared before parsing, so each early return leaves zeros; the digits are collected in a
    // local array and stored only once all twelve are good.
    Clear();
    std::array<uint8_t, 6> bytes{};
    size_t step = 0;
    if (text.size() == 17 && (text[2] == ':' || text[2] == '-'))
    {
        // Distance between byte starts: with 3, byte 5 is read at 15 and 16; with 2, at 10 and 11.
        step = 3;
        for (size_t i = 2; i < 17; i += 3)
        {
            if (text[i] != text[2])
            {
                return false;
            }
        }
    }
    else if (text.size() == 12)
    {
        step = 2;
    }
    else
    {
        return false;
    }
    for (size_t i = 0; i < 6; ++i)
    {
        const int high = HexDigit(text[i * step]);
        const int low = HexDigit(text[i * step + 1]);
        if (high < 0 || low < 0)
        {
            return false;
        }
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    m_Bytes = bytes;
    return true;
}

void CMacAddress::SetMacInt(uint64_t number)
{
    for (unsigned i = 0; i < 6; ++i)
    {
        // Shifts run from 40 down to 0, and bits 48 and up of number are dropped.
        m_Bytes[i] = static_cast<uint8_t>(number >> (40 - 8 * i));
    }
}

void CMacAddress::Clear()
{
    m_Bytes = {};
}

bool CMacAddress::IsValid() const
{
    return GetMacInt() != 0;
}

uint64_t CMacAddress::GetMacInt() const
{
    uint64_t n = 0;
    for (uint8_t b : m_Bytes)
    {
        n = n << 8 | b;
    }
    return n;
}

std::string CMacAddress::ToString(bool separators) const
{
    char buf[18];
    std::snprintf(buf, sizeof(buf), separators ? "%02x:%02x:%02x:%02x:%02x:%02x" : "%02x%02x%02x%02x%02x%02x",
                  m_Bytes[0], m_Bytes[1], m_Bytes[2], m_Bytes[3], m_Bytes[4], m_Bytes[5]);
    return buf;
}

uint8_t CMacAddress::GetByte(unsigned index) const
{
    return index < 6 ? m_Bytes[index] : 0;
}

void CMacAddress::SetByte(unsigned index, uint8_t value)
{
    if (index < 6)
    {
        m_Bytes[index] = value;
    }
}

void PrintTo(const CMacAddress& address, std::ostream* os)
{
    *os << address.ToString(true);
}

}  // namespace XP
