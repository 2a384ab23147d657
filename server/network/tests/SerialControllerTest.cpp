#include "network/SerialController.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// How a command text becomes bytes: one case per form, the refused ones included.
TEST(SerialControllerTest, DecodeCommandReadsHexPairsOrTakesTheText)
{
    const struct
    {
        const char* text;
        uint32_t hexMode;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"0D0A", 1, true, "\r\n"},
        {"0d0a", 1, true, "\r\n"},
        {"00FF7e", 1, true, std::string("\x00\xff~", 3)},
        {"", 1, true, ""},
        {"0D0", 1, false, ""},  // odd length
        {"zz", 1, false, ""},   // not hexadecimal
        {"0G", 1, false, ""},   // a valid first digit does not make a byte
        {"0x", 1, false, ""},   // no prefixes
        {"+F", 1, false, ""},   // no signs
        {" 1", 1, false, ""},   // no blanks
        {"-1", 1, false, ""},
        {"0D0A", 2, true, "0D0A"},
        {"0D0", 2, true, "0D0"},
        {"zz", 0, true, "zz"},
        {"", 2, true, ""},
    };
    for (const auto& c : cases)
    {
        std::string bytes = "left over";
        EXPECT_EQ(SerialController::DecodeCommand(c.text, c.hexMode, bytes), c.ok)
            << "\"" << c.text << "\" mode " << c.hexMode;
        EXPECT_EQ(bytes, c.bytes) << "\"" << c.text << "\" mode " << c.hexMode;
    }
}

}  // namespace
