/*
 * Reads the unit's configuration file once, at construction, and answers questions about its
 * boards and unit data from memory. The constructor keeps the read result, the parsed tree and the
 * board keys in file order; the getters are const and work from these three. Board queries go from
 * an index to a key and then into the tree, while unit queries share GetUnitData. Most getters
 * check IsRead first and report failure through their return value, whereas Initialize only logs
 * the boards it finds.
 */
#include "server/SystemConfig.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <log4cpp/Category.hh>
#include <vector>

#include "server/OrderedJsonFile.h"

namespace
{

// The board's location from its key: the leading base-10 number ("1a" is 1), 0 without one.
SystemConfig::Location_e LocationOfKey(const std::string& key)
{
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise be taken for this call's.
    errno = 0;
    const long number = std::strtol(key.c_str(), nullptr, 10);
    // The range test matters where long has 64 bits: "99999999999" parses without an error there
    // but does not fit 32 bits. With a 32-bit long the same key sets errno, so both cases give 0.
    if (errno != 0 || number < std::numeric_limits<int32_t>::min() ||
        number > std::numeric_limits<int32_t>::max())
    {
        return static_cast<SystemConfig::Location_e>(0);
    }
    return static_cast<SystemConfig::Location_e>(number);
}

}  // namespace

// The keys are kept beside the tree because a board's index means its position in the file. A
// failed read does not throw here; it is remembered in m_Read for the getters to check.
SystemConfig::SystemConfig() : m_Log(log4cpp::Category::getInstance("qvl.SystemConfig"))
{
    OrderedJsonFile file;
    m_Read = file.Read(SYSTEM_CONFIG_FILE);
    m_Config = file.Tree();
    m_BoardKeys = file.KeysInFileOrder(BOARDS_NODE);
}

bool SystemConfig::IsRead() const
{
    if (!m_Read)
    {
        m_Log.debug("IsRead(): Deserialize config file failed");
    }
    return m_Read;
}

unsigned SystemConfig::GetBoardCount() const
{
    if (!IsRead())
    {
        return 0;
    }
    // Only the keys address boards: a "Boards" that is not an object holds none.
    return static_cast<unsigned>(m_BoardKeys.size());
}

// The index is a position in the file and the location comes from the key, so the two need not
// agree: with keys "2", "1" in that order, index 0 is the board whose location number is 2. On
// false, out is untouched.
bool SystemConfig::GetHwInfoAtIndex(unsigned index, Hardware_t& out) const
{
    m_Log.debug("GetHwInfoAtIndex()");
    if (!IsRead())
    {
        return false;
    }
    if (index >= m_BoardKeys.size())
    {
        m_Log.debug("GetHwInfoAtIndex(): Either index:%u out of range or no boards in SYSTEM_CONFIG_FILE.",
                    index);
        return false;
    }
    const std::string& key = m_BoardKeys[index];
    const CSF::CParam info = m_Config.Get(BOARDS_NODE).Get(key).Get("BoardInfo");
    out.assembly = info.Get("Assembly").ToString();
    out.bcs = info.Get("BCS").ToString();
    out.board = info.Get("Board").ToString();
    out.pi = info.Get("PI").ToString();
    out.rev = info.Get("Rev").ToString();
    out.run = info.Get("Run").ToString();
    out.serial = info.Get("Serial").ToString();
    out.location = GetLocationName(LocationOfKey(key));
    m_Log.debug("GetHwInfoAtIndex(): done.");
    return true;
}

// Looks one key up in the "Unit" node, checking the read result, the node and the key in that
// order. Only full success writes out. A missing node or key is logged as an error, a failed read
// only at debug level.
bool SystemConfig::GetUnitData(const std::string& key, CSF::CParam& out) const
{
    m_Log.debug("GetUnitData()");
    if (!IsRead())
    {
        return false;
    }
    if (!m_Config.Has("Unit"))
    {
        m_Log.error("GetUnitData(): unit node missing from SYSTEM_CONFIG_FILE.");
        return false;
    }
    const CSF::CParam unit = m_Config.Get("Unit");
    if (!unit.Has(key))
    {
        m_Log.error("GetUnitData(): %s missing from unit node. Validate SYSTEM_CONFIG_FILE.", key.c_str());
        return false;
    }
    out = unit.Get(key);
    return true;
}

// The value goes through a local, so the caller's string changes only when the key was found.
bool SystemConfig::GetUnitSerial(std::string& out) const
{
    m_Log.debug("GetUnitSerial()");
    CSF::CParam value;
    if (!GetUnitData("UnitSerial", value))
    {
        return false;
    }
    out = value.ToString();
    return true;
}

bool SystemConfig::GetProductId(std::string& out) const
{
    m_Log.debug("GetProductId()");
    CSF::CParam value;
    if (!GetUnitData("ProductID", value))
    {
        return false;
    }
    out = value.ToString();
    return true;
}

// Hands the node over as it stands, without turning it into text like the two getters above.
bool SystemConfig::GetUndetectableOptions(CSF::CParam& out) const
{
    m_Log.debug("GetUndetectableOptions()");
    return GetUnitData("Options", out);
}

// Takes both addresses from the first board in file order, whatever its key, and ignores the other
// boards. Having the "Boards" node is not enough: one without keys is rejected before front() is
// called, which needs a non-empty list.
bool SystemConfig::GetMacAddresses(MacAddresses_t& out) const
{
    m_Log.debug("GetMacAddresses()");
    if (!IsRead())
    {
        return false;
    }
    if (!m_Config.Has(BOARDS_NODE))
    {
        m_Log.debug("GetMacAddresses(): Key %s dosn't exsit.", BOARDS_NODE);
        return false;
    }
    if (m_BoardKeys.empty())
    {
        m_Log.debug("GetMacAddresses(): Key %s length should not be zero.", BOARDS_NODE);
        return false;
    }
    const CSF::CParam first = m_Config.Get(BOARDS_NODE).Get(m_BoardKeys.front());
    if (!first.Has("Configuration"))
    {
        m_Log.debug("GetMacAddresses(): Cannot find MAC configurations in SYSTEM_CONFIG_FILE.");
        return false;
    }
    const CSF::CParam configuration = first.Get("Configuration");
    // The first address is stored before the second is checked, so after a false return out may
    // already hold a new mac. Use out only on true.
    if (!out.mac.Set(configuration.Get("MAC").ToString()))
    {
        m_Log.debug("GetMacAddresses(): Invalid MAC address for Port 1.");
        return false;
    }
    if (!out.mac1.Set(configuration.Get("MAC1").ToString()))
    {
        m_Log.debug("GetMacAddresses(): Invalid MAC address for Port 2.");
        return false;
    }
    m_Log.debug("GetMacAddresses(): done.");
    return true;
}

// After a failed read the result is the whole tree as the reader left it, not the boards node, so
// callers that must tell the two apart check IsRead.
CSF::CParam SystemConfig::GetHwInfo() const
{
    if (!IsRead())
    {
        return m_Config;
    }
    return m_Config.Get(BOARDS_NODE);
}

std::string SystemConfig::GetLocationName(Location_e location)
{
    switch (location)
    {
        case LOCATION_MAIN_BOARD:
            return "Main Board";
        case LOCATION_DAUGHTER_BOARD:
            return "Daughter Board";
    }
    // Reached for any other number a key can give, including the 0 that LocationOfKey returns for
    // a key without a number.
    return "Unknown";
}

// Tests for the boards node itself rather than the read result, and changes no member: the loop
// only writes debug lines. A node without keys skips the loop and still gives true.
bool SystemConfig::Initialize()
{
    if (!m_Config.Has(BOARDS_NODE))
    {
        m_Log.error("Initialize(): Config file failed");
        return false;
    }
    const CSF::CParam boards = m_Config.Get(BOARDS_NODE);
    const std::vector<std::string>& keys = m_BoardKeys;
    m_Log.debug("Initialize(): m_Config[BOARDS_NODE].Length() %zu", keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
    {
        const CSF::CParam info = boards.Get(keys[i]).Get("BoardInfo");
        const std::string board = info.Get("Board").ToString();
        const std::string assembly = info.Get("Assembly").ToString();
        m_Log.debug("Initialize(): boardIndex %i", static_cast<int>(i));
        m_Log.debug("Initialize(): locStr %s", keys[i].c_str());
        m_Log.debug("Initialize(): boardname %s", board.c_str());
        m_Log.debug("Initialize(): assembly %s", assembly.c_str());
        m_Log.debug("Initialize(): boardName %s assembly %s  rev %s pi %s", board.c_str(), assembly.c_str(),
                    info.Get("Rev").ToString().c_str(), info.Get("PI").ToString().c_str());
    }
    m_Log.debug("Initialize(): done");
    return true;
}
