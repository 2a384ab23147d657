#pragma once
// A presentation or decoding time stamp in the form of the MPEG-2 system clock: a 33-bit base
// counting 90 kHz ticks and an extension counting the 27 MHz ticks in between (0 to 299), so
// that the 27 MHz count is base x 300 + extension. Like the clock it carries, a time stamp
// wraps after 2^33 base ticks (about 26.5 hours): a count from a free-running 27 MHz clock
// keeps its remainder modulo 2^33 x 300.
//
// A time stamp can be invalid (none known): default-constructed, after SetInvalid, or built
// from a negative 27 MHz count. An invalid one reads base 0, extension 0 and value -1.
// A value type.

#include <cstdint>

namespace Cmf
{

class Pcr
{
public:
    // Base ticks in one turn of the clock, and 27 MHz ticks per base tick.
    static constexpr uint64_t BASE_WRAP = uint64_t{1} << 33;
    static constexpr uint32_t EXTENSION_RANGE = 300;

    // Invalid.
    Pcr() = default;
    // From a 90 kHz base and a 27 MHz extension; an extension of 300 or more carries into the
    // base, and the result wraps as the clock does.
    Pcr(uint64_t base, uint32_t extension);
    // From a 27 MHz count; a negative count gives an invalid time stamp.
    explicit Pcr(int64_t ticks27M);

    bool IsValid() const { return m_Value >= 0; }
    void SetInvalid() { m_Value = -1; }

    // 90 kHz ticks (33 bits).
    uint64_t GetBase() const;
    // 27 MHz ticks past the base (0 to 299).
    uint32_t GetExtension() const;
    // 27 MHz ticks (base x 300 + extension), or -1 when invalid.
    int64_t GetValue() const { return m_Value; }

    bool operator==(const Pcr&) const = default;

private:
    int64_t m_Value = -1;
};

}  // namespace Cmf
