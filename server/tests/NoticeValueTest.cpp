#include "server/NoticeValue.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// One line per form a notice's text takes: what each rule reads (ignored: the enumeration rule
// drops the notice).
TEST(NoticeValueTest, EachFormReadsByItsRule)
{
    struct Case
    {
        const char* text;
        bool enumerationTaken;
        int32_t enumeration;
        int32_t flag;
    };
    const Case cases[] = {
        {"1", true, 1, 1},
        {"2", true, 2, 2},
        {"0", false, 0, 0},
        {"-1", true, -1, -1},
        {"TRUE", true, 1, 1},
        {"true", true, 1, 1},
        {"False", false, 0, 0},
        {"false", false, 0, 0},
        {"abc", false, 0, 0},
        {"", false, 0, 0},
        // Not the number's decimal form and not a word: the number it starts with.
        {"12abc", true, 12, 12},
        {"007", true, 7, 7},
        // Beyond 32 bits: no number.
        {"99999999999", false, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        int32_t value = 42;
        EXPECT_EQ(NoticeValue::ReadEnumeration(c.text, value), c.enumerationTaken);
        EXPECT_EQ(value, c.enumerationTaken ? c.enumeration : 42) << "an ignored notice leaves the value";
        EXPECT_EQ(NoticeValue::ReadFlag(c.text), c.flag);
    }
}

}  // namespace
