/*
 * Picks the search domains and the nameservers out of the resolver file. FirstSearchDomain and
 * Nameservers fetch the text through Read and pass it to ParseSearchList and ParseNameservers,
 * which touch no file themselves and so work on any text. Both parsers walk the text with
 * ForEachLine and differ only in the keywords they act on.
 */
#include "nmos/ResolverConfig.h"

#include <sstream>

#include "xp/CFs.h"

namespace Nmos
{

const std::string ResolverConfig::RESOLV_CONF = "/etc/resolv.conf";

namespace
{

// Calls `take` with the first word and the rest of every line; "#" and ";" begin comments.
template <class Take>
void ForEachLine(const std::string& text, Take take)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
    {
        // A comment mark cuts the line wherever it stands, even inside a word; without one,
        // find_first_of gives npos and substr keeps the whole line.
        std::istringstream words(line.substr(0, line.find_first_of("#;")));
        std::string keyword;
        // Blank and comment-only lines yield no word and are skipped. Otherwise the stream is
        // handed on just past the keyword, so the callback reads only the values.
        if (words >> keyword)
        {
            take(keyword, words);
        }
    }
}

}  // namespace

std::vector<std::string> ResolverConfig::ParseSearchList(const std::string& text)
{
    std::vector<std::string> list;
    ForEachLine(text,
                [&](const std::string& keyword, std::istringstream& words)
                {
                    if (keyword != "search" && keyword != "domain")
                    {
                        return;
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
                        // Replaces instead of appending: "search a b" followed by "domain c d"
                        // leaves just c.
                        list = std::move(domains);
                    }
                });
    return list;
}

std::string ResolverConfig::FirstSearchDomain()
{
    std::string text;
    if (!Read(text))
    {
        return "";
    }
    const std::vector<std::string> list = ParseSearchList(text);
    return list.empty() ? std::string() : list.front();
}

std::vector<XP::CIpAddress> ResolverConfig::ParseNameservers(const std::string& text, size_t limit)
{
    std::vector<XP::CIpAddress> servers;
    ForEachLine(text,
                [&](const std::string& keyword, std::istringstream& words)
                {
                    std::string address;
                    // The limit counts accepted servers only, so an address refused below takes no
                    // place; a limit of 0 gives an empty list.
                    if (keyword == "nameserver" && words >> address && servers.size() < limit)
                    {
                        const XP::CIpAddress server(address);
                        if (server.IsValid())
                        {
                            servers.push_back(server);
                        }
                    }
                });
    return servers;
}

std::vector<XP::CIpAddress> ResolverConfig::Nameservers(size_t limit)
{
    std::string text;
    return Read(text) ? ParseNameservers(text, limit) : std::vector<XP::CIpAddress>();
}

bool ResolverConfig::Read(std::string& text)
{
    // The file check comes first, so ReadFile is not called for a missing file.
    return XP::CFs::IsPlainFile(RESOLV_CONF) && XP::CFs::ReadFile(RESOLV_CONF, text, 64u << 10);
}

}  // namespace Nmos
