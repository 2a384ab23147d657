#pragma once
// A fresh empty board root for one test; the root goes back to "/", and the host policy to
// the unit's, afterwards.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "xp/CHostPolicy.h"
#include "xp/CRootDir.h"

namespace XP
{
namespace Test
{

class BoardFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/qvl-xp-board-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_Board = dir;
        ASSERT_TRUE(CRootDir::Set(m_Board));
        m_Root = CRootDir::Get();
    }

    void TearDown() override
    {
        CHostPolicy::Install(CHostPolicy());
        CRootDir::Set("/");
        std::error_code ec;
        std::filesystem::remove_all(m_Board, ec);
    }

    // Host path of a unit path, without resolving links.
    std::string Host(const std::string& unitPath) const { return m_Root + unitPath; }

    void MakeFile(const std::string& unitPath, const std::string& content = "x")
    {
        std::filesystem::create_directories(std::filesystem::path(Host(unitPath)).parent_path());
        std::ofstream(Host(unitPath), std::ios::binary) << content;
    }

    void MakeLink(const std::string& unitPath, const std::string& target)
    {
        std::filesystem::create_directories(std::filesystem::path(Host(unitPath)).parent_path());
        ASSERT_EQ(symlink(target.c_str(), Host(unitPath).c_str()), 0) << unitPath;
    }

    static std::string Slurp(const std::string& hostPath)
    {
        std::ifstream in(hostPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string m_Board;
    std::string m_Root;  // m_Board with links resolved
};

}  // namespace Test
}  // namespace XP
