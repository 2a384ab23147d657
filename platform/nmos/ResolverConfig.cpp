#include "nmos/ResolverConfig.h"

#include <sstream>

#include "xp/CFs.h"

const std::string ResolverConfig::RESOLV_CONF = "/etc/resolv.conf";

std::vector<std::string> ResolverConfig::ParseSearchList(const std::string& text)
{
    std::vector<std::string> list;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
    {
        const size_t comment = line.find_first_of("#;");
        std::istringstream words(line.substr(0, comment));
        std::string keyword;
        if (!(words >> keyword) || (keyword != "search" && keyword != "domain"))
        {
            continue;
        }
        std::vector<std::string> domains;
        for (std::string domain; words >> domain;)
        {
            domains.push_back(domain);
            if (keyword == "domain")
            {
                break;
            }
        }
        // A line without a domain leaves the list as it was.
        if (!domains.empty())
        {
            list = std::move(domains);
        }
    }
    return list;
}

std::string ResolverConfig::FirstSearchDomain()
{
    std::string text;
    if (!XP::CFs::IsPlainFile(RESOLV_CONF) || !XP::CFs::ReadFile(RESOLV_CONF, text, 64u << 10))
    {
        return "";
    }
    const std::vector<std::string> list = ParseSearchList(text);
    return list.empty() ? std::string() : list.front();
}
