#pragma once
// A scratch board root for the inventory's description files: set as the board root while
// the object lives, with helpers that write a unit's files in it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "CRootDir.h"

class InventoryBoard
{
public:
    InventoryBoard()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qvl-inventory-XXXXXX").string();
        EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
        m_Dir = tmpl;
        EXPECT_TRUE(XP::CRootDir::Set(m_Dir.string()));
    }
    ~InventoryBoard()
    {
        XP::CRootDir::Set("/");
        std::error_code ec;
        std::filesystem::remove_all(m_Dir, ec);
    }
    InventoryBoard(const InventoryBoard&) = delete;
    InventoryBoard& operator=(const InventoryBoard&) = delete;

    // Writes text to the unit path (made relative to the root).
    void Write(const std::string& unitPath, const std::string& text) const
    {
        const std::filesystem::path path = m_Dir / unitPath.substr(1);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    void Remove(const std::string& unitPath) const { std::filesystem::remove(m_Dir / unitPath.substr(1)); }
    std::string Dir() const { return m_Dir.string(); }

private:
    std::filesystem::path m_Dir;
};
