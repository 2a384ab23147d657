#pragma once
// Translations between the system's format codes and the JPEG XS core settings, and the names
// of the JPEG XS levels and sublevels that the encoder and decoder status report. Stateless:
// the tables are built at program load and never change.

#include <cstdint>
#include <map>
#include <string>

class TicoxsCommon
{
public:
    // Level code (high byte of the core's level word) and sublevel code (low byte) to name.
    static const std::map<uint8_t, std::string> m_LevelTable;
    static const std::map<uint8_t, std::string> m_SubLevelTable;

    TicoxsCommon() {}
    ~TicoxsCommon() {}

    // The name of an exact code; "4k-2", the level the system always uses, for any other.
    static std::string GetLevelString(uint8_t level);
    // The name of an exact code; "Sublev4bpp", the sublevel the system always uses, for any other.
    static std::string GetSubLevelString(uint8_t subLevel);
};
