/*
 * Pins down the XP::Str text helpers: reading numbers and truth words from text, writing numbers
 * back, escaping text for a log and splitting at a separator. Literal inputs stand next to the
 * exact results expected; a failed conversion shows as a zero value and, in the form that reports
 * it, a false return. One test feeds ToStr's output back into FromStr, so the two must agree on
 * the text format.
 */
#include "xp/Str.h"

#include <gtest/gtest.h>

namespace XP
{
namespace Test
{

TEST(StrTest, FromStrTakesTheLeadingNumberOrAWord)
{
    struct Case
    {
        const char* text;
        long long asSigned;
        unsigned long long asUnsigned;
        bool found;  // result of the signed conversion
    };
    const Case cases[] = {
        {"42", 42, 42, true},
        {"", 0, 0, false},
        {"abc", 0, 0, false},
        {"  42x", 42, 42, true},
        {"2 ", 2, 2, true},
        {"-1", -1, 0, true},  // no unsigned number is negative
        {"+7", 7, 7, true},
        {"TRUE", 1, 1, true},
        {"tRuE", 1, 1, true},
        {"False", 0, 0, true},
        {" true", 0, 0, false},  // only the word itself
        {"1true", 1, 1, true},
        {"0", 0, 0, true},
        {"007", 7, 7, true},
        {"9223372036854775807", 9223372036854775807LL, 9223372036854775807ULL, true},
        {"18446744073709551615", 0, 18446744073709551615ULL, false},  // too big for signed
        {"18446744073709551616", 0, 0, false},                        // too big for both
    };
    for (const Case& c : cases)
    {
        // Starts at a value no case expects, so a failed conversion that left its output unwritten
        // would show.
        long long s = 99;
        EXPECT_EQ(Str::FromStr(c.text, s), c.found) << '"' << c.text << '"';
        EXPECT_EQ(s, c.asSigned) << '"' << c.text << '"';
        // This form returns only the value, so a failure and a real zero look alike.
        EXPECT_EQ(Str::FromStr<unsigned long long>(c.text), c.asUnsigned) << '"' << c.text << '"';
    }
}

TEST(StrTest, FromStrNarrowAndOtherTypes)
{
    EXPECT_EQ(Str::FromStr<unsigned char>("255"), 255);
    EXPECT_EQ(Str::FromStr<unsigned char>("256"), 0);  // does not fit
    // Written as a subtraction because 2147483648 by itself does not fit a 32-bit int.
    EXPECT_EQ(Str::FromStr<int>("-2147483648"), -2147483647 - 1);
    EXPECT_TRUE(Str::FromStr<bool>("true"));
    EXPECT_TRUE(Str::FromStr<bool>("2"));
    EXPECT_FALSE(Str::FromStr<bool>("0"));
    EXPECT_FALSE(Str::FromStr<bool>("FALSE"));
    EXPECT_DOUBLE_EQ(Str::FromStr<double>("23.976fps"), 23.976);
    EXPECT_DOUBLE_EQ(Str::FromStr<double>(".5"), 0.5);
    EXPECT_DOUBLE_EQ(Str::FromStr<double>("1e3"), 1000.0);
    EXPECT_DOUBLE_EQ(Str::FromStr<double>("True"), 1.0);
    EXPECT_DOUBLE_EQ(Str::FromStr<double>("x"), 0.0);
}

TEST(StrTest, ToStrWritesDecimalText)
{
    EXPECT_EQ(Str::ToStr(0), "0");
    EXPECT_EQ(Str::ToStr(-15, 6), "-15");
    EXPECT_EQ(Str::ToStr(18446744073709551615ULL, 6), "18446744073709551615");
    EXPECT_EQ(Str::ToStr(static_cast<unsigned char>(65), 6), "65");
    EXPECT_EQ(Str::ToStr(true, 6), "1");
    // The 6 acts as significant digits: six decimals would give 23.976024, six digits give
    // 23.9760, and the closing zero is dropped.
    EXPECT_EQ(Str::ToStr(23.976023976, 6), "23.976");
    EXPECT_EQ(Str::ToStr(0.5, 6), "0.5");
    // Round trip of every integer the data model stores.
    for (long long v : {0LL, 1LL, -1LL, 4294967295LL, -9223372036854775807LL})
    {
        EXPECT_EQ(Str::FromStr<long long>(Str::ToStr(v, 6)), v);
    }
}

TEST(StrTest, PrintableEscapesWhatCouldForgeALogLine)
{
    EXPECT_EQ(Str::Printable("fw-1.2_b.tar"), "fw-1.2_b.tar");
    EXPECT_EQ(Str::Printable("a\nERROR forged"), "a\\x0aERROR forged");
    // The length of 7 keeps the zero byte, where a plain C string would end. The backslash is
    // escaped too, so a typed "\x0a" stays distinct from an escaped newline.
    EXPECT_EQ(Str::Printable(std::string("\x1b[2J\\\0\xff", 7)), "\\x1b[2J\\x5c\\x00\\xff");
    EXPECT_EQ(Str::Printable(""), "");
}

TEST(StrTest, SplitKeepsEmptyParts)
{
    using Parts = std::vector<std::string>;
    // Two separators give three parts, and text without one gives a single part, even when empty.
    EXPECT_EQ(Str::Split("a,,b", ','), (Parts{"a", "", "b"}));
    EXPECT_EQ(Str::Split(",a,", ','), (Parts{"", "a", ""}));
    EXPECT_EQ(Str::Split("", ','), (Parts{""}));
    EXPECT_EQ(Str::Split("/rfs/active", '/'), (Parts{"", "rfs", "active"}));
}

}  // namespace Test
}  // namespace XP
