/*
 * Runs a table of JSON values through SimModel::GetNumber, which reports by its result whether a
 * member is an unsigned 64-bit number, given as a JSON number or as decimal or 0x text.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/SimModel.h"

namespace
{

TEST(SimModelTest, NumbersComeAsJsonNumbersOrText)
{
    struct Case
    {
        nlohmann::json value;
        bool ok;
        uint64_t number;
    };
    // 18446744073709551615 is 2^64 - 1, the largest value that fits; one more is refused, not
    // wrapped to 0.
    const Case cases[] = {
        {42, true, 42},
        {"42", true, 42},
        {"0x80000000", true, 0x80000000},
        {"0XfF", true, 255},
        {"010", true, 10},  // not octal
        {"18446744073709551615", true, ~uint64_t{0}},
        {"18446744073709551616", false, 0},
        {-1, false, 0},
        {"-1", false, 0},
        {" 1", false, 0},
        {"0x", false, 0},
        {"12a", false, 0},
        {"", false, 0},
        {1.5, false, 0},
        {true, false, 0},
        {nlohmann::json::array({1}), false, 0},
    };
    for (const auto& c : cases)
    {
        uint64_t number = 0;
        EXPECT_EQ(SimModel::GetNumber({{"n", c.value}}, "n", number), c.ok) << c.value.dump();
        // After a refusal the output value is left unchecked.
        if (c.ok)
        {
            EXPECT_EQ(number, c.number) << c.value.dump();
        }
    }
    uint64_t number = 0;
    EXPECT_FALSE(SimModel::GetNumber({{"other", 1}}, "n", number));
    EXPECT_FALSE(SimModel::GetNumber(nlohmann::json::array(), "n", number));
}

}  // namespace
