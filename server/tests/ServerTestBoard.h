#pragma once
// A fresh copy of the simulated board in a temporary folder, set as the board root, with the
// host policy the daemon runs on it with (its stub programs, no real network), while the
// object lives; and a memory-only data engine over the daemon's schema for tests that need
// one (the test thread is attached).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "csf/CServerDataEngine.h"
#include "sim/SimRunPolicy.h"
#include "xp/CHostPolicy.h"
#include "xp/CRootDir.h"

class ServerTestBoard
{
public:
    ServerTestBoard()
    {
        std::string dir = (std::filesystem::temp_directory_path() / "qvl-server-XXXXXX").string();
        EXPECT_NE(mkdtemp(dir.data()), nullptr);
        m_Dir = dir;
        std::filesystem::copy(
            QVL_SIM_BOARD_DIR, Root(),
            std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
        EXPECT_TRUE(XP::CRootDir::Set(Root()));
        XP::CHostPolicy::Install(SimRunPolicy().host);
    }
    ~ServerTestBoard()
    {
        XP::CHostPolicy::Install(XP::CHostPolicy());
        XP::CRootDir::Set("/");
        std::error_code ec;
        std::filesystem::remove_all(m_Dir, ec);
    }
    ServerTestBoard(const ServerTestBoard&) = delete;
    ServerTestBoard& operator=(const ServerTestBoard&) = delete;

    std::string Root() const { return m_Dir + "/board"; }
    std::string Host(const std::string& unitPath) const { return Root() + unitPath; }

    void Write(const std::string& unitPath, const std::string& text) const
    {
        std::filesystem::create_directories(std::filesystem::path(Host(unitPath)).parent_path());
        std::ofstream(Host(unitPath), std::ios::binary | std::ios::trunc) << text;
    }
    std::string Read(const std::string& unitPath) const
    {
        std::ifstream in(Host(unitPath), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool Exists(const std::string& unitPath) const
    {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(Host(unitPath), ec));
    }
    std::string LinkTarget(const std::string& unitPath) const
    {
        std::error_code ec;
        return std::filesystem::read_symlink(Host(unitPath), ec).string();
    }
    // Lines the board's stub programs recorded.
    std::string StubCalls() const { return Read("/var/log/stub-calls.log"); }

private:
    std::string m_Dir;
};

class ServerTestEngine
{
public:
    ServerTestEngine()
    {
        CSF::CDataEngine::AttachThread();
        std::string error;
        EXPECT_TRUE(m_Engine.Open({{QVL_SCHEMA_DIR}, ""}, error)) << error;
    }
    ~ServerTestEngine() { CSF::CDataEngine::DetachThread(); }

    CSF::CServerDataEngine& operator*() { return m_Engine; }
    CSF::CServerDataEngine* operator->() { return &m_Engine; }
    void Set(const std::string& name, const std::string& instance, const std::string& value)
    {
        m_Engine.UpdateVar(name, instance, value);
    }

private:
    CSF::CServerDataEngine m_Engine;
};
