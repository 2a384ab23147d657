#pragma once
// An Ethernet MAC address; byte 0 is the first byte on the wire.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace XP
{

class CMacAddress
{
public:
    CMacAddress() = default;

    // Accepts "aa:bb:cc:dd:ee:ff", "aa-bb-cc-dd-ee-ff" and "aabbccddeeff" in either letter
    // case. False leaves the address cleared.
    [[nodiscard]] bool Set(const std::string& text);
    // The 48-bit number with byte 0 in bits 47-40.
    void SetMacInt(uint64_t number);
    void Clear();

    // A set address other than 00:00:00:00:00:00 (the "none learnt yet" value).
    bool IsValid() const;
    uint64_t GetMacInt() const;
    // Lower-case hex, with ':' between the bytes when separators is true.
    std::string ToString(bool separators = true) const;

    // Byte access; an index above 5 reads 0 and writes nothing.
    uint8_t GetByte(unsigned index) const;
    void SetByte(unsigned index, uint8_t value);
    uint8_t operator[](unsigned index) const { return GetByte(index); }

    bool operator==(const CMacAddress& other) const { return m_Bytes == other.m_Bytes; }
    bool operator!=(const CMacAddress& other) const { return !(*this == other); }

private:
    std::array<uint8_t, 6> m_Bytes{};
};

// "aa:bb:cc:dd:ee:ff", for test failures.
void PrintTo(const CMacAddress& address, std::ostream* os);

}  // namespace XP
