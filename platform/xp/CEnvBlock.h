#pragma once
// A block of key=value lines: version files, package descriptions.

#include <map>
#include <string>

namespace XP
{

class CEnvBlock
{
public:
    CEnvBlock() = default;
    // Reads the file (through the board root); a missing file gives an empty block.
    explicit CEnvBlock(const std::string& path);

    [[nodiscard]] bool Load(const std::string& path);
    // Parses text already in memory (a member of a package).
    void Parse(const std::string& text);

    // The value of key; false (value emptied) when the key is absent.
    [[nodiscard]] bool GetValue(const std::string& key, std::string& value) const;
    bool IsLoaded() const { return m_Loaded; }
    const std::map<std::string, std::string>& GetValues() const { return m_Values; }

private:
    std::map<std::string, std::string> m_Values;
    bool m_Loaded = false;
};

}  // namespace XP
