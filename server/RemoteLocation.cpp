/*
 * Splits a remote location into its file name and the URLs to fetch, and offers two static checks
 * on a URL's text. The constructor does all the parsing, so the accessors just return stored
 * results. It refuses nothing: an odd location still yields a name, possibly empty, and a list,
 * possibly empty.
 */
#include "server/RemoteLocation.h"

#include <strings.h>

#include "xp/Str.h"

RemoteLocation::RemoteLocation(const std::string& location)
{
    const size_t slash = location.rfind('/');
    const size_t scheme = location.find("://");
    if (slash == std::string::npos)
    {
        m_FileName = location;
    }
    else if (scheme == std::string::npos || slash >= scheme + 3)
    {
        m_FileName = location.substr(slash + 1);
    }

    const size_t open = location.find('{');
    if (open == std::string::npos)
    {
        m_Urls.push_back(location);
        return;
    }
    const size_t close = location.find('}', open);
    const std::string prefix = location.substr(0, open);
    const std::string suffix = close == std::string::npos ? std::string() : location.substr(close + 1);
    const std::string group =
        location.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    for (const std::string& alternative : XP::Str::Split(group, ','))
    {
        if (!alternative.empty())
        {
            m_Urls.push_back(prefix + alternative + suffix);
        }
    }
}

bool RemoteLocation::HasNetworkScheme(const std::string& url)
{
    static const char* const SCHEMES[] = {"http://", "https://", "ftp://"};
    for (const char* scheme : SCHEMES)
    {
        const size_t length = std::char_traits<char>::length(scheme);
        if (url.size() > length && ::strncasecmp(url.c_str(), scheme, length) == 0)
        {
            return true;
        }
    }
    return false;
}

std::string RemoteLocation::MaskUserInfo(const std::string& url)
{
    const size_t scheme = url.find("://");
    const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t hostEnd = url.find('/', hostStart);
    // Searching backwards from the host's end masks through the last '@' there and ignores one in
    // the path.
    const size_t at = url.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
    if (at == std::string::npos || at < hostStart)
    {
        return url;
    }
    return url.substr(0, hostStart) + "***" + url.substr(at);
}
