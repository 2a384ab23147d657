// The settings file: who may read it, which opening failures it survives, and reads that go on
// while a write waits for the file.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "csf/tests/CsfTestEnv.h"

using namespace CSF;
namespace fs = std::filesystem;

namespace
{
mode_t ModeOf(const std::string& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 07777;
}

int MovedAside(const std::string& dir)
{
    int count = 0;
    for (const auto& entry : fs::directory_iterator(dir))
    {
        count += entry.path().filename().string().find(".corrupt-") != std::string::npos ? 1 : 0;
    }
    return count;
}
}  // namespace

TEST_F(CsfEngineTest, SettingsFileAndItsCompanionsAreTheOwnersOnly)
{
    // A file left by an older version, readable by everyone, is brought in line too.
    m_Engine.reset();
    ASSERT_EQ(::chmod(m_Env->DbPath().c_str(), 0644), 0);
    m_Engine = m_Env->OpenEngine();
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".0", nullptr).Success());
    ASSERT_TRUE(Txn({COp("unitSecret", ".0", CParam("hash"))}).Success());
    for (const char* suffix : {"", "-wal", "-shm"})
    {
        EXPECT_EQ(ModeOf(m_Env->DbPath() + suffix), 0600u) << "settings.db" << suffix;
    }
}

TEST(CsfStoreFile, OnlyADamagedFileIsMovedAside)
{
    CDataEngine::AttachThread();
    CsfTestEnv env;
    // A path that cannot be opened is an error of its own: the engine does not start, and nothing
    // is renamed (a folder given as the file once took its whole contents along).
    fs::create_directories(env.DbPath() + "/inside");
    {
        CServerDataEngine engine;
        std::string error;
        EXPECT_FALSE(engine.Open(env.Options(), error));
        EXPECT_NE(error.find(env.DbPath()), std::string::npos) << error;
    }
    EXPECT_TRUE(fs::is_directory(env.DbPath() + "/inside"));
    EXPECT_EQ(MovedAside(env.Dir()), 0);
    fs::remove_all(env.DbPath());

    // A file that opens and is no database is damaged: kept aside, the unit starts on defaults.
    std::ofstream(env.DbPath(), std::ios::binary) << std::string(8192, '\x5a');
    {
        CServerDataEngine engine;
        std::string error;
        EXPECT_TRUE(engine.Open(env.Options(), error)) << error;
    }
    EXPECT_EQ(MovedAside(env.Dir()), 1);
    EXPECT_EQ(ModeOf(env.DbPath()), 0600u) << "the fresh file is private too";
    CDataEngine::DetachThread();
}

TEST_F(CsfEngineTest, ReadsGoOnWhileAWriteWaitsForTheFile)
{
    ASSERT_TRUE(m_Engine->CreateGroup("Unit", ".0", nullptr).Success());
    ASSERT_TRUE(m_Engine->UpdateVar("unitCount", ".0", "1").Success());
    // Another process holds the database: the next persisted write waits for it.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(m_Env->DbPath().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::atomic<bool> writeDone{false};
    CRet written;
    std::thread writer(
        [&]
        {
            CDataEngine::AttachThread();
            written = m_Engine->UpdateVar("unitCount", ".0", "2");
            writeDone = true;
            CDataEngine::DetachThread();
        });
    // Reads for a second while the write waits (it would give up after its busy time-out of five).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int reads = 0;
    while (std::chrono::steady_clock::now() < until)
    {
        EXPECT_EQ(Get("unitCount", ".0"), "1");
        ++reads;
    }
    EXPECT_FALSE(writeDone) << "every read came back while the write was still waiting";
    EXPECT_GT(reads, 0);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    writer.join();
    EXPECT_TRUE(written.Success()) << written.Message();
    EXPECT_EQ(Get("unitCount", ".0"), "2");
}

TEST_F(CsfEngineTest, InsertedRowShowsWithAllItsValuesOrNotAtAll)
{
    ASSERT_TRUE(m_Engine->CreateList("Cmd", ".1", nullptr).Success());
    const std::string defaults = Get("cmdName", ".1.5") + "/" + Get("cmdValue", ".1.5");
    ASSERT_EQ(defaults.find_first_of("x3"), std::string::npos);
    // Another process holds the database: the insert waits for the file with its values.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(m_Env->DbPath().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::atomic<bool> insertDone{false};
    CRet inserted;
    std::thread writer(
        [&]
        {
            CDataEngine::AttachThread();
            inserted = m_Engine->InsertRow("Cmd", ".1", ".1.5",
                                           CParam::FromJsonValue({{"cmdName", "x"}, {"cmdValue", "3"}}));
            insertDone = true;
            CDataEngine::DetachThread();
        });
    // Reads for a second while the insert waits: no row, and no value of it, shows before all do.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::string seen;
    while (seen.empty() && std::chrono::steady_clock::now() < until)
    {
        if (!m_Engine->GetTableInstances("Cmd").empty() ||
            Get("cmdName", ".1.5") + "/" + Get("cmdValue", ".1.5") != defaults)
            seen = "rows " + std::to_string(m_Engine->GetTableInstances("Cmd").size()) + ", cmdName \"" +
                   Get("cmdName", ".1.5") + "\", cmdValue " + Get("cmdValue", ".1.5");
    }
    EXPECT_EQ(seen, "") << "part of the row showed while the insert waited for the file";
    EXPECT_FALSE(insertDone) << "the insert waited for the file";
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    writer.join();
    EXPECT_TRUE(inserted.Success()) << inserted.Message();
    EXPECT_EQ(m_Engine->GetTableInstances("Cmd"), (std::vector<COid>{COid(".1.5")}));
    EXPECT_EQ(Get("cmdName", ".1.5"), "x");
    EXPECT_EQ(Get("cmdValue", ".1.5"), "3");
    Reopen();
    EXPECT_EQ(Get("cmdName", ".1.5"), "x");
    EXPECT_EQ(Get("cmdValue", ".1.5"), "3");
}
