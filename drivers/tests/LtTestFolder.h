/*
 * Gives each file name two forms, the unit path handed to the code under test and the host path
 * the test itself opens, both leading to the same file.
 */
#pragma once
// A private folder for one test's files, made under the board root's "/tmp" and removed
// afterwards. Tests hand the code unit paths (System) and check the files on the host.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/TempFolder.h"
#include "xp/CRootDir.h"

class LtTestFolder
{
public:
    LtTestFolder() { EXPECT_TRUE(XP::CRootDir::ToSystemPath(m_Host, m_System)) << m_Host; }

    std::string System(const std::string& name) const { return m_System + "/" + name; }
    std::string Host(const std::string& name) const { return m_Host + "/" + name; }

    std::string Write(const std::string& name, const std::string& content) const
    {
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the path is handed out. An existing file of that name is replaced.
        std::ofstream(Host(name), std::ios::binary) << content;
        return System(name);
    }
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        return Write(name, std::string(bytes.begin(), bytes.end()));
    }
    std::vector<uint8_t> Read(const std::string& name) const
    {
        // A file that can't be opened reads as empty; use Exists to tell the two apart.
        std::ifstream in(Host(name), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string ReadText(const std::string& name) const
    {
        const auto bytes = Read(name);
        return std::string(bytes.begin(), bytes.end());
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(Host(name)); }

private:
    static std::string HostTmp()
    {
        std::string tmp;
        EXPECT_TRUE(XP::CRootDir::Resolve("/tmp", tmp));
        return tmp;
    }

    // The order of these members matters: the folder is created first, m_Host takes its path, and
    // the constructor body then derives m_System from m_Host.
    TempFolder m_Folder{"qvl-lt", HostTmp()};
    const std::string m_Host = m_Folder.Path();
    std::string m_System;
};
