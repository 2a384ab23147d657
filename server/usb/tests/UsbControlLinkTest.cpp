#include "usb/UsbControlLink.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

TEST(UsbControlLinkTest, MessageAnnouncesReadyDevicesInByteOrderOrBeats)
{
    EXPECT_EQ(UsbControlLink::BuildMessage({}), "[hbeat]");
    EXPECT_EQ(UsbControlLink::BuildMessage({"1-1.2", "1-1.1.2"}), "[export:1-1.1.2][export:1-1.2]");
    // Byte order, not numeric order: "1-1.10" sorts before "1-1.9".
    EXPECT_EQ(UsbControlLink::BuildMessage({"1-1.9", "1-1.10", "1-1"}),
              "[export:1-1][export:1-1.10][export:1-1.9]");
    EXPECT_EQ(UsbControlLink::HeartbeatMessage().size(), 7u);
}

// One case per form of chunk, the ones that announce nothing included.
TEST(UsbControlLinkTest, AnnouncementsAreReadUpToTheirClosingBracket)
{
    const struct
    {
        std::string chunk;
        std::vector<std::string> busIds;
    } cases[] = {
        {"[export:1-1.2]", {"1-1.2"}},
        {"[export:1-1.1.2][export:1-1.2]", {"1-1.1.2", "1-1.2"}},
        {"[hbeat][export:1-1.2][hbeat]", {"1-1.2"}},
        {"[export:1-1.2][export:1-1.2]", {"1-1.2", "1-1.2"}},  // duplicates kept
        {"[export:]", {""}},                                   // an empty bus id
        {"export:1-1.2]", {"1-1.2"}},                          // the opening bracket is not needed
        {"[export:1-1.2", {}},                                 // no closing bracket
        {"[export:1-1.2][export:1-1.3", {"1-1.2"}},            // the unclosed one ends the scan
        {"[hbeat]", {}},
        {"", {}},
        {"disconnect", {}},
        {"[attach:1-1.2]", {}},
        {std::string("[export:1-1\0.2]", 15), {std::string("1-1\0.2", 6)}},  // bytes as they come
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(UsbControlLink::ParseAnnouncements(c.chunk.data(), c.chunk.size()), c.busIds) << c.chunk;
    }
    EXPECT_TRUE(UsbControlLink::ParseAnnouncements(nullptr, 5).empty());
}

TEST(UsbControlLinkTest, OnlyTheExactTenBytesStandDown)
{
    const struct
    {
        std::string chunk;
        bool disconnect;
    } cases[] = {
        {"disconnect", true},
        {"disconnect[hbeat]", false},
        {"[hbeat]disconnect", false},
        {"[disconnect]", false},
        {"disconnec", false},
        {"DISCONNECT", false},
        {"", false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(UsbControlLink::IsDisconnect(c.chunk.data(), c.chunk.size()), c.disconnect) << c.chunk;
    }
    EXPECT_FALSE(UsbControlLink::IsDisconnect(nullptr, 10));
}

}  // namespace
