/*
 * Checks the clock value made of a 33-bit base at 90 kHz and an extension of 0 to 299 at 27 MHz,
 * where value = base * 300 + extension. One table covers construction from both parts and from a
 * single 27 MHz count, including carry, wrap and negative input; a second test covers invalidation
 * and equality.
 */
#include "cmf/Pcr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "cmf/tests/Printers.h"

namespace Cmf
{
namespace Test
{
namespace
{

constexpr uint64_t WRAP = uint64_t{1} << 33;

struct Row_t
{
    Pcr pcr;
    uint64_t base;
    uint32_t extension;
    int64_t value;
};

TEST(PcrTest, BaseExtensionAndValue)
{
    // The clock wraps at 2^33 * 300 ticks, so Pcr(WRAP + 5, 7) is 5 * 300 + 7 = 1507. Any negative
    // count becomes the one invalid value, -1, with both parts reading 0. That modulus is a
    // multiple of 300, so the largest count's extension can be taken directly modulo 300.
    const Row_t rows[] = {
        {Pcr(0, 0), 0, 0, 0},
        {Pcr(1, 0), 1, 0, 300},
        {Pcr(1, 299), 1, 299, 599},
        {Pcr(1, 300), 2, 0, 600},  // an extension of 300 carries into the base
        {Pcr(90000, 0), 90000, 0, 27000000},
        {Pcr(0xFFFFFFFFu, 0), 0xFFFFFFFFu, 0, int64_t{0xFFFFFFFF} * 300},  // a 32-bit RTP time stamp
        {Pcr(WRAP - 1, 299), WRAP - 1, 299, static_cast<int64_t>(WRAP * 300 - 1)},
        {Pcr(WRAP, 0), 0, 0, 0},  // the clock turns over
        {Pcr(WRAP + 5, 7), 5, 7, 1507},
        {Pcr(int64_t{27000000}), 90000, 0, 27000000},
        {Pcr(int64_t{27000001}), 90000, 1, 27000001},
        {Pcr(static_cast<int64_t>(WRAP * 300)), 0, 0, 0},
        {Pcr(std::numeric_limits<int64_t>::max()), (static_cast<uint64_t>(INT64_MAX) % (WRAP * 300)) / 300,
         static_cast<uint32_t>(static_cast<uint64_t>(INT64_MAX) % 300),
         static_cast<int64_t>(static_cast<uint64_t>(INT64_MAX) % (WRAP * 300))},
        {Pcr(int64_t{-1}), 0, 0, -1},
        {Pcr(std::numeric_limits<int64_t>::min()), 0, 0, -1},
        {Pcr(), 0, 0, -1},
    };
    for (const Row_t& row : rows)
    {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(row.pcr.GetBase(), row.base);
        EXPECT_EQ(row.pcr.GetExtension(), row.extension);
        EXPECT_EQ(row.pcr.GetValue(), row.value);
        EXPECT_EQ(row.pcr.IsValid(), row.value >= 0);
        EXPECT_LT(row.pcr.GetBase(), WRAP);
        EXPECT_LT(row.pcr.GetExtension(), Pcr::EXTENSION_RANGE);
    }
}

TEST(PcrTest, InvalidAndEquality)
{
    Pcr pcr(100, 5);
    EXPECT_EQ(pcr, Pcr(int64_t{30005}));
    EXPECT_NE(pcr, Pcr(100, 6));
    pcr.SetInvalid();
    EXPECT_FALSE(pcr.IsValid());
    EXPECT_EQ(pcr, Pcr());
    // Invalid stamps compare equal whatever negative count they came from.
    EXPECT_EQ(pcr, Pcr(int64_t{-42}));
}

}  // namespace
}  // namespace Test
}  // namespace Cmf
