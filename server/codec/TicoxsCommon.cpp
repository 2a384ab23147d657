#include "codec/TicoxsCommon.h"

namespace
{

constexpr uint8_t kDefaultLevel = 0x24;     // "4k-2"
constexpr uint8_t kDefaultSubLevel = 0x06;  // "Sublev4bpp"

}  // namespace

const std::map<uint8_t, std::string> TicoxsCommon::m_LevelTable = {
    {0x04, "1k-1"}, {0x10, "2k-1"}, {0x20, "4k-1"}, {0x24, "4k-2"},
    {0x28, "4k-3"}, {0x30, "8k-1"}, {0x34, "8k-2"}, {0x38, "8k-3"},
};

const std::map<uint8_t, std::string> TicoxsCommon::m_SubLevelTable = {
    {3, "Sublev2bpp"},  {4, "Sublev3bpp"},   {6, "Sublev4bpp"},    {8, "Sublev6bpp"},
    {12, "Sublev9bpp"}, {16, "Sublev12bpp"}, {0x80, "SublevFull"},
};

std::string TicoxsCommon::GetLevelString(uint8_t level)
{
    const auto it = m_LevelTable.find(level);
    return it != m_LevelTable.end() ? it->second : m_LevelTable.at(kDefaultLevel);
}

std::string TicoxsCommon::GetSubLevelString(uint8_t subLevel)
{
    const auto it = m_SubLevelTable.find(subLevel);
    return it != m_SubLevelTable.end() ? it->second : m_SubLevelTable.at(kDefaultSubLevel);
}
