#pragma once
// A fresh empty board root for one test; the root goes back to "/", and the host policy to
// the unit's, afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "testing/TestBoardRoot.h"
#include "xp/CHostPolicy.h"

namespace XP
{
namespace Test
{

class BoardFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Tree = std::make_unique<TestBoardRoot>(TestBoardRoot::Tree_e::Empty, "qvl-xp-board");
        m_Root = m_Tree->Root();
    }

    void TearDown() override
    {
        CHostPolicy::Install(CHostPolicy());
        m_Tree.reset();
    }

    // Host path of a unit path, without resolving links.
    std::string Host(const std::string& unitPath) const { return m_Root + unitPath; }

    void MakeFile(const std::string& unitPath, const std::string& content = "x")
    {
        m_Tree->Write(unitPath, content);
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

    std::unique_ptr<TestBoardRoot> m_Tree;
    std::string m_Root;  // host path of the root, links resolved
};

}  // namespace Test
}  // namespace XP
