// JPEG XS level and sublevel names, and the codec-unit device paths.

#include <gtest/gtest.h>

#include <string>

#include "codec/CodecUnitDevices.h"
#include "codec/TicoxsCommon.h"

namespace
{

TEST(TicoxsCommon, LevelNames)
{
    const std::pair<unsigned, std::string> cases[] = {
        {4, "1k-1"},  {16, "2k-1"}, {32, "4k-1"}, {36, "4k-2"}, {40, "4k-3"},   {48, "8k-1"},
        {52, "8k-2"}, {56, "8k-3"}, {0, "4k-2"},  {20, "4k-2"}, {0x25, "4k-2"}, {255, "4k-2"},
    };
    for (const auto& [code, name] : cases)
    {
        EXPECT_EQ(TicoxsCommon::GetLevelString(static_cast<uint8_t>(code)), name) << code;
    }
    EXPECT_EQ(TicoxsCommon::m_LevelTable.size(), 8u);
}

TEST(TicoxsCommon, SubLevelNames)
{
    const std::pair<unsigned, std::string> cases[] = {
        {3, "Sublev2bpp"},  {4, "Sublev3bpp"},   {6, "Sublev4bpp"},   {8, "Sublev6bpp"},
        {12, "Sublev9bpp"}, {16, "Sublev12bpp"}, {128, "SublevFull"}, {0, "Sublev4bpp"},
        {5, "Sublev4bpp"},  {127, "Sublev4bpp"}, {255, "Sublev4bpp"},
    };
    for (const auto& [code, name] : cases)
    {
        EXPECT_EQ(TicoxsCommon::GetSubLevelString(static_cast<uint8_t>(code)), name) << code;
    }
    EXPECT_EQ(TicoxsCommon::m_SubLevelTable.size(), 7u);
    // The level word the system always uses, 0x2406, reads as "4k-2" / "Sublev4bpp".
    EXPECT_EQ(TicoxsCommon::GetLevelString(0x2406 >> 8), "4k-2");
    EXPECT_EQ(TicoxsCommon::GetSubLevelString(0x2406 & 0xFF), "Sublev4bpp");
}

TEST(CodecUnitDevices, Paths)
{
    EXPECT_STREQ(CodecUnitDevices::VCU_ENC_DEVICE, "/dev/allegroIP");
    EXPECT_STREQ(CodecUnitDevices::VCU_DEC_DEVICE, "/dev/allegroDecodeIP");
    EXPECT_STREQ(CodecUnitDevices::SYNC_IP_DEVICE, "/dev/xlnxsync0");
    EXPECT_STREQ(CodecUnitDevices::MEM_DEV, "/dev/mem");
}

}  // namespace
