/*
 * Turns key=value text into a map. Load reads a whole file and passes it to Parse, which also
 * works on its own; each starts from an empty map, so no value of an earlier block survives.
 * GetValue answers from the map alone.
 */
#include "xp/CEnvBlock.h"

#include "xp/CFs.h"

namespace XP
{

namespace
{

std::string Trim(const std::string& text)
{
    // The '\r' lets files with CRLF line ends parse like the others.
    const char* space = " \t\r";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
    {
        return std::string();
    }
    const size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

}  // namespace

CEnvBlock::CEnvBlock(const std::string& path)
{
    // A file that cannot be read is an empty block, as the header says; IsLoaded() tells.
    static_cast<void>(Load(path));
}

bool CEnvBlock::Load(const std::string& path)
{
    m_Values.clear();
    m_Loaded = false;
    std::string text;
    // A key=value file is small; anything beyond 1 MiB is not one.
    if (!CFs::ReadFile(path, text, 1u << 20))
    {
        return false;
    }
    Parse(text);
    return true;
}

void CEnvBlock::Parse(const std::string& text)
{
    m_Values.clear();
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
        {
            end = text.size();
        }
        const std::string line = Trim(text.substr(start, end - start));
        start = end + 1;
        // The first '=' splits the line, so "a=b=c" gives key "a" and value "b=c".
        const size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
        {
            continue;
        }
        const std::string key = Trim(line.substr(0, eq));
        std::string value = Trim(line.substr(eq + 1));
        // Shell-style files quote values with spaces.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
        {
            // The five characters "x y" with their quotes become the three inside; the size check
            // above keeps a lone quote as it is.
            value = value.substr(1, value.size() - 2);
        }
        if (!key.empty())
        {
            // A key given twice keeps its last value.
            m_Values[key] = value;
        }
    }
    m_Loaded = true;
}

bool CEnvBlock::GetValue(const std::string& key, std::string& value) const
{
    const auto it = m_Values.find(key);
    if (it == m_Values.end())
    {
        value.clear();
        return false;
    }
    value = it->second;
    return true;
}

}  // namespace XP
