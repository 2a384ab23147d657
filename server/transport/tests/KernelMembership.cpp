/*
 * Scans each table's text line by line and skips what does not parse, so an unknown device or
 * group gives an empty result, not an error. The first scan must remember which interface it is
 * under, while the second finds device, group and source on one line.
 */
#include "transport/tests/KernelMembership.h"

#include <cstdlib>
#include <sstream>

#include "xp/CIpAddress.h"

std::set<std::string> KernelMembership::Groups(const std::string& igmpTable, const std::string& device)
{
    // An interface's line, then its groups, one a line beginning with a tab.
    std::set<std::string> groups;
    std::istringstream table(igmpTable);
    bool inside = false;
    for (std::string line; std::getline(table, line);)
    {
        if (line.empty())
        {
            continue;
        }
        std::istringstream fields(line);
        if (line[0] != '\t')
        {
            std::string index;
            std::string name;
            // Every line without a leading tab sets this anew, so the next interface's groups are
            // not credited to `device`.
            inside = fields >> index >> name && name == device;
            continue;
        }
        std::string hex;
        if (!inside || !(fields >> hex))
        {
            continue;
        }
        // The group in network order, printed as a host-order word.
        const unsigned long value = std::strtoul(hex.c_str(), nullptr, 16);
        // The lowest byte is the first octet: 030201EF gives 239.1.2.3.
        groups.insert(std::to_string(value & 0xFF) + "." + std::to_string((value >> 8) & 0xFF) + "." +
                      std::to_string((value >> 16) & 0xFF) + "." + std::to_string((value >> 24) & 0xFF));
    }
    return groups;
}

std::vector<uint32_t> KernelMembership::IncludedSources(const std::string& mcfilterTable,
                                                        const std::string& device, const std::string& group)
{
    const uint32_t wanted = XP::CIpAddress(group).GetIpInt();
    std::vector<uint32_t> sources;
    std::istringstream table(mcfilterTable);
    for (std::string line; std::getline(table, line);)
    {
        std::istringstream fields(line);
        std::string index;
        std::string name;
        std::string mca;
        std::string source;
        // Stays 0 for a source that is only excluded, which is then left out.
        unsigned inc = 0;
        // The heading line fails the count.
        if (fields >> index >> name >> mca >> source >> inc && name == device &&
            std::strtoul(mca.c_str(), nullptr, 16) == wanted && inc != 0)
        {
            sources.push_back(static_cast<uint32_t>(std::strtoul(source.c_str(), nullptr, 16)));
        }
    }
    return sources;
}
