#pragma once
// Reader of the fitted-hardware description "/tmp/systemconfig.json": the unit's product
// identifier and serial number and, per circuit board, its identification data and MAC
// addresses. The file is read once, at construction; later changes are not seen.

#include <cstdint>
#include <string>
#include <vector>

#include "csf/CParam.h"
#include "xp/CMacAddress.h"

namespace log4cpp
{
class Category;
}

class SystemConfig
{
public:
    static constexpr const char* SYSTEM_CONFIG_FILE = "/tmp/systemconfig.json";
    static constexpr const char* BOARDS_NODE = "Boards";

    // The key of a board's entry under "Boards" is its location number.
    enum Location_e : int32_t
    {
        LOCATION_MAIN_BOARD = 1,
        LOCATION_DAUGHTER_BOARD = 2,
    };

    struct Hardware_t
    {
        std::string assembly;
        std::string bcs;
        std::string board;
        std::string pi;
        std::string rev;
        std::string run;
        std::string serial;
        std::string location;
    };

    struct MacAddresses_t
    {
        XP::CMacAddress mac;   // network port 1
        XP::CMacAddress mac1;  // network port 2
    };

    // Reads the file. A file that is missing or not JSON is logged and leaves every accessor
    // empty: each then returns false, 0 or the empty result, with a debug line.
    SystemConfig();
    SystemConfig(const SystemConfig&) = delete;
    SystemConfig& operator=(const SystemConfig&) = delete;

    // Boards are addressed by index in the order the file lists the keys of "Boards"; the
    // index is not the location number.
    unsigned GetBoardCount() const;
    [[nodiscard]] bool GetHwInfoAtIndex(unsigned index, Hardware_t& out) const;
    [[nodiscard]] bool GetUnitData(const std::string& key, CSF::CParam& out) const;
    [[nodiscard]] bool GetUnitSerial(std::string& out) const;
    [[nodiscard]] bool GetProductId(std::string& out) const;
    [[nodiscard]] bool GetUndetectableOptions(CSF::CParam& out) const;
    // Ports 1 and 2 of the first board; true only when both are valid.
    [[nodiscard]] bool GetMacAddresses(MacAddresses_t& out) const;
    // A copy of "Boards" as a parameter tree: its keys come sorted, not in file order.
    CSF::CParam GetHwInfo() const;
    static std::string GetLocationName(Location_e location);
    // Logs the boards; false with the error "Config file failed" when there are none.
    [[nodiscard]] bool Initialize();

private:
    bool IsRead() const;

    CSF::CParam m_Config;
    log4cpp::Category& m_Log;
    bool m_Read = false;
    std::vector<std::string> m_BoardKeys;  // keys of "Boards" in file order
};
