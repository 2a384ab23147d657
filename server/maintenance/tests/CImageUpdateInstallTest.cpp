// The installation and the remote download of the firmware update handler, in process on a
// fresh simulated board: the checksum list against md5sum, installations unpacked by the
// board's own tar, the pauses on the manual clock, the refusals that touch
// nothing, and remote paths turned into downloads by the board's wget.
#include "maintenance/CImageUpdate.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "maintenance/QuorvaleUpdate.h"
#include "maintenance/tests/ImageUpdateTestOps.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockPump.h"
#include "testing/ManualClockScope.h"
#include "testing/TestBoardRoot.h"
#include "testing/TestFirmwareTree.h"
#include "testing/TestUpdatePackage.h"
#include "testing/system/ServerTestEngine.h"
#include "testing/system/SimBoardRoot.h"
#include "xp/CClock.h"

namespace
{

namespace fs = std::filesystem;

// The stub log's lines that begin with `program`, sorted (downloads run side by side).
std::vector<std::string> CallsOf(const TestBoardRoot& board, const std::string& program)
{
    std::vector<std::string> calls;
    std::istringstream lines(board.StubCalls());
    for (std::string line; std::getline(lines, line);)
    {
        if (line.compare(0, program.size(), program) == 0)
        {
            calls.push_back(line);
        }
    }
    std::sort(calls.begin(), calls.end());
    return calls;
}

// What an installation may change under "/rfs/": each entry, a link's target, and the version
// file of each tree.
std::map<std::string, std::string> RfsState(const TestBoardRoot& board)
{
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::directory_iterator(board.Host("/rfs")))
    {
        const std::string name = entry.path().filename().string();
        state[name] = entry.is_symlink() ? "-> " + fs::read_symlink(entry).string()
                                         : board.Read("/rfs/" + name + "/etc/version");
    }
    return state;
}

// The installation's steps exposed to the test thread, which is attached to the engine.
class TestableUpdate : public QuorvaleUpdate
{
public:
    using CImageUpdate::IsUpdateRunning;
    using CImageUpdate::PerformUpdate;
    using QuorvaleUpdate::QuorvaleUpdate;
};

class CImageUpdateInstallTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Board.Write("/rfs/quorvale_a/var/config/settings.db", "the unit's settings");
    }

    // A release of the board's product: tree `treeName` of `version`, with an FPGA image link
    // for the receiver (the board's unit mode, so the unit mode needs no new link).
    static void Fill(TestUpdatePackage& package, const std::string& version, const std::string& treeName,
                     const std::string& productId = "QV-RLT-4")
    {
        const std::string versionText = TestUpdatePackage::Version(version, productId, treeName);
        TestFirmwareTree tree(treeName);
        tree.SetRelease(versionText);
        tree.SetLink("boot/system.bit", "lite_receive.bit");
        package.Set("version", versionText);
        package.Set(treeName + ".tgz", tree.Archive());
        ASSERT_TRUE(package.Sign());
    }

    // Stores the package as the update file and checks it: the file status.
    std::string Deliver(CImageUpdate& update, const TestUpdatePackage& package)
    {
        EXPECT_TRUE(package.Write(m_Board.Host("/mnt/upload/fw.tar")));
        m_Engine.Set("uploadFilePath", UPLOAD_ROW.ToString(), "/mnt/upload/fw.tar");
        m_Engine.Set("uploadFileName", UPLOAD_ROW.ToString(), "fw.tar");
        EXPECT_TRUE(Execute(update, *m_Engine, "updateCheckFile", "1"));
        return Get(*m_Engine, "updateFileStatus");
    }

    SimBoardRoot m_Board;
    ServerTestEngine m_Engine;
};

// A board folder holding files to list, and md5sum's own list of them.
class ChecksumListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string big(300001, '\0');
        for (size_t i = 0; i < big.size(); ++i)
        {
            big[i] = static_cast<char>((i * 7919u) >> 3);
        }
        m_Board.Write("/t/tree/a.bin", big);
        m_Board.Write("/t/tree/dir/b.txt", "b\n");
        m_Board.Write("/t/tree/name with blanks.txt", "blanks");
        m_Board.Write("/t/tree/empty", "");
    }

    // md5sum's lines for the names, run in the board's "/t/".
    std::string Md5sum(const std::vector<std::string>& names, bool binary = false) const
    {
        std::vector<std::string> argv{"env", "-C", m_Board.Host("/t"), "md5sum"};
        if (binary)
        {
            argv.push_back("-b");
        }
        argv.push_back("--");
        argv.insert(argv.end(), names.begin(), names.end());
        ChildProcess tool;
        EXPECT_EQ(tool.Run(argv), 0) << tool.Stderr();
        return tool.Stdout();
    }

    bool Validate(const std::string& list)
    {
        m_Board.Write("/t/md5s", list);
        return CImageUpdate::ValidateMd5sFile("/t/md5s", "/t/");
    }

    TestBoardRoot m_Board{TestBoardRoot::Tree_e::Empty};
};

TEST_F(ChecksumListTest, GetMd5ValueMatchesMd5sum)
{
    for (const std::string name : {"tree/a.bin", "tree/empty"})
    {
        std::vector<unsigned char> digest;
        ASSERT_TRUE(CImageUpdate::GetMd5Value("/t/" + name, digest)) << name;
        std::ostringstream hex;
        for (const unsigned char byte : digest)
        {
            hex << std::hex << (byte >> 4) << (byte & 0x0f);
        }
        EXPECT_EQ(hex.str(), Md5sum({name}).substr(0, 32)) << name;
    }
    // Nothing to read: false, and the digest stays.
    std::vector<unsigned char> digest{1, 2, 3};
    EXPECT_FALSE(CImageUpdate::GetMd5Value("/t/tree/missing", digest));
    EXPECT_FALSE(CImageUpdate::GetMd5Value("/t/tree/dir", digest));
    EXPECT_EQ(digest, (std::vector<unsigned char>{1, 2, 3}));
}

TEST_F(ChecksumListTest, ListForms)
{
    const std::string all =
        Md5sum({"tree/a.bin", "tree/dir/b.txt", "tree/name with blanks.txt", "tree/empty"});
    const std::string emptyDigest = "d41d8cd98f00b204e9800998ecf8427e";
    struct Case
    {
        const char* what;
        std::string list;
        bool valid;
    };
    const Case cases[] = {
        {"md5sum's list", all, true},
        {"md5sum's binary form", Md5sum({"tree/a.bin", "tree/dir/b.txt"}, true), true},
        {"lines of one field are skipped", "justone\n\n   \n" + all + "d41d8cd98f00b204e9800998ecf8427e\n",
         true},
        {"only lines of one field", "one\ntwo\n", true},
        {"an empty list", "", true},
        {"upper-case digits and a CR at the end", "D41D8CD98F00B204E9800998ECF8427E  tree/empty\r\n", true},
        {"another file's digest", all + emptyDigest + "  tree/a.bin\n", false},
        {"a listed file missing", all + emptyDigest + "  tree/gone\n", false},
        {"a listed folder", emptyDigest + "  tree/dir\n", false},
        {"a name climbing out", emptyDigest + "  tree/../tree/empty\n", false},
        {"a name above the base", emptyDigest + "  ../t/tree/empty\n", false},
        {"an absolute name", emptyDigest + "  /t/tree/empty\n", false},
        {"a digest of 31 digits", emptyDigest.substr(1) + "  tree/empty\n", false},
        {"a digest that is not hexadecimal", "g41d8cd98f00b204e9800998ecf8427e  tree/empty\n", false},
        {"a name over 4095 characters", emptyDigest + "  tree/" + std::string(4090, 'n') + "\n", false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Validate(c.list), c.valid) << c.what;
    }
    m_Board.Write("/t/md5s", all);
    fs::remove(m_Board.Host("/t/md5s"));
    EXPECT_FALSE(CImageUpdate::ValidateMd5sFile("/t/md5s", "/t/")) << "no list";
}

// A new version: the pauses of 1000 ms after progress 20 and before progress 100 run on the
// manual clock; in between the tree is unpacked, checked, given the configuration and
// switched to.
TEST_F(CImageUpdateInstallTest, InstallsWithItsPausesOnTheManualClock)
{
    TestableUpdate update(*m_Engine);
    TestUpdatePackage package;
    Fill(package, "1.1.0", "quorvale_b");
    package.SetProgram("update.sh", "#!/bin/sh\necho ran >> \"$QVL_ROOT/var/tmp/update.sh.log\"\n");
    ASSERT_TRUE(package.Sign());
    ASSERT_EQ(Deliver(update, package), "1");

    ManualClockScope manual;
    const size_t waiting = XP::CClock::GetWaitingCount();
    ASSERT_TRUE(Execute(update, *m_Engine, "updateStart", "1"));
    ASSERT_TRUE(WaitersAtLeast(waiting + 1));
    EXPECT_EQ(Get(*m_Engine, "updateProgress"), "20");
    EXPECT_EQ(Get(*m_Engine, "updateStage"), "1");
    EXPECT_EQ(Get(*m_Engine, "updateCompletionCode"), "0");
    // Only the package is unpacked so far, into the installation's own folder.
    ASSERT_EQ(CallsOf(m_Board, "/bin/tar").size(), 1u);
    EXPECT_NE(CallsOf(m_Board, "/bin/tar")[0].find(" -C /rfs/.install-"), std::string::npos);

    XP::CClock::Advance(999);
    ASSERT_TRUE(WaitersAtLeast(waiting + 1));
    EXPECT_EQ(Get(*m_Engine, "updateProgress"), "20");
    XP::CClock::Advance(1);
    ASSERT_TRUE(Eventually([&] { return Get(*m_Engine, "updateProgress") == "80"; }));
    ASSERT_TRUE(WaitersAtLeast(waiting + 1));
    EXPECT_EQ(m_Board.LinkTarget("/rfs/active"), "quorvale_b");
    EXPECT_EQ(CallsOf(m_Board, "/bin/sync").size(), 1u);
    EXPECT_EQ(Get(*m_Engine, "updateCompletionCode"), "0");

    XP::CClock::Advance(1000);
    ASSERT_TRUE(Eventually([&] { return !update.IsUpdateRunning(); }));
    EXPECT_EQ(Get(*m_Engine, "updateCompletionCode"), "1");
    EXPECT_EQ(Get(*m_Engine, "updateProgress"), "100");
    EXPECT_EQ(Get(*m_Engine, "updateStage"), "3");
    EXPECT_EQ(RfsState(m_Board),
              (std::map<std::string, std::string>{
                  {"active", "-> quorvale_b"},
                  {"quorvale_b", TestUpdatePackage::Version("1.1.0", "QV-RLT-4", "quorvale_b")}}));
    EXPECT_EQ(m_Board.Read("/rfs/quorvale_b/var/config/settings.db"), "the unit's settings");
    EXPECT_EQ(m_Board.Read("/var/tmp/update.sh.log"), "ran\n");
    // The start-up values stay until the next start.
    EXPECT_EQ(Get(*m_Engine, "updateCurrentVersion"), "1.0.0");
}

// Packages refused once unpacked in memory: nothing is extracted, and "/rfs/" stays as it was.
TEST_F(CImageUpdateInstallTest, RefusalsTouchNothing)
{
    const auto before = RfsState(m_Board);
    struct Case
    {
        const char* what;
        std::function<void(TestUpdatePackage&)> build;
        CImageUpdate::CompletionCode_e code;
        const char* logLine;
    };
    const auto version = [](const std::string& v, const std::string& tree)
    {
        return [v, tree](TestUpdatePackage& p)
        {
            p.Set("version", TestUpdatePackage::Version(v, "QV-RLT-4", tree));
            ASSERT_TRUE(p.Sign());
        };
    };
    const Case cases[] = {
        {"an empty tree name", version("1.1.0", ""), CImageUpdate::COMPLETION_INCOMPATIBLE,
         "the package's tree name \"\" is refused"},
        {"the tree name ..", version("1.1.0", ".."), CImageUpdate::COMPLETION_INCOMPATIBLE,
         "the package's tree name \"..\" is refused"},
        {"a tree name with a blank", version("1.1.0", "a b"), CImageUpdate::COMPLETION_INCOMPATIBLE,
         "the package's tree name \"a b\" is refused"},
        {"the active link's name", version("1.1.0", "active"), CImageUpdate::COMPLETION_INCOMPATIBLE,
         "the package's tree name \"active\" is refused"},
        {"a hidden name", version("1.1.0", ".install-x"), CImageUpdate::COMPLETION_INCOMPATIBLE,
         "the package's tree name \".install-x\" is refused"},
        {"another version under the running tree's name", version("1.1.0", "quorvale_a"),
         CImageUpdate::COMPLETION_INCOMPATIBLE, "version 1.1.0 would replace the running tree quorvale_a"},
        {"another product", [](TestUpdatePackage& p) { Fill(p, "1.1.0", "quorvale_b", "QV-RLT-2E"); },
         CImageUpdate::COMPLETION_INCOMPATIBLE, "Wrong productId. (QV-RLT-2E != QV-RLT-4)"},
    };
    TestableUpdate update(*m_Engine);
    for (const Case& c : cases)
    {
        // The check lets every one through (validate state 2 for the product); the
        // installation then runs with the tests on.
        ASSERT_TRUE(Execute(update, *m_Engine, "updateValidateState", "2"));
        TestUpdatePackage package;
        c.build(package);
        ASSERT_EQ(Deliver(update, package), "1") << c.what;
        ASSERT_TRUE(Execute(update, *m_Engine, "updateValidateState", "1"));
        LogCapture log("CImageUpdate");
        LogCapture events("qvl.csf.CServerDataEngine");
        EXPECT_EQ(update.PerformUpdate(), c.code) << c.what;
        EXPECT_TRUE(log.Contains(std::string("PerformUpdate(): ") + c.logLine))
            << c.what << ::testing::PrintToString(log.Lines());
        EXPECT_TRUE(events.Contains("RaiseSysEvent(): updateUpdateFailed.0")) << c.what;
    }

    // A package changed after its check is checked again before anything is unpacked.
    TestUpdatePackage good;
    Fill(good, "1.1.0", "quorvale_b");
    ASSERT_EQ(Deliver(update, good), "1");
    good.Set("update.sh", "#!/bin/sh\ntouch \"$QVL_ROOT/owned\"\n");
    ASSERT_TRUE(good.Write(m_Board.Host("/mnt/upload/fw.tar")));
    LogCapture log("CImageUpdate");
    EXPECT_EQ(update.PerformUpdate(), CImageUpdate::COMPLETION_CHECKSUM_MISMATCH);
    EXPECT_TRUE(log.Contains("PerformUpdate(): Package signature check failed."));
    // No update file at all.
    fs::remove(m_Board.Host("/mnt/upload/fw.tar"));
    EXPECT_EQ(update.PerformUpdate(), CImageUpdate::COMPLETION_EXTRACT_FAILED);

    EXPECT_TRUE(CallsOf(m_Board, "/bin/tar").empty()) << m_Board.StubCalls();
    EXPECT_EQ(RfsState(m_Board), before);
    EXPECT_FALSE(m_Board.Exists("/owned"));
}

// Inner archives with members outside their folder: GNU tar keeps every member inside the
// installation's own folder, and what it refuses fails the extraction.
TEST_F(CImageUpdateInstallTest, InnerArchiveMembersStayInTheWorkFolder)
{
    const auto before = RfsState(m_Board);
    struct Case
    {
        const char* member;
        CImageUpdate::CompletionCode_e code;
    };
    const Case cases[] = {
        {"../../escape", CImageUpdate::COMPLETION_EXTRACT_FAILED},
        {"/rfs/planted", CImageUpdate::COMPLETION_INSTALLED},
    };
    TestableUpdate update(*m_Engine);
    ManualClockPump clock;
    for (const Case& c : cases)
    {
        TestFirmwareTree tree("quorvale_b");
        const std::string versionText = TestUpdatePackage::Version("1.1.0", "QV-RLT-4", "quorvale_b");
        tree.SetRelease(versionText);
        ASSERT_FALSE(tree.Archive().empty());
        // The tree and its list as md5sum made them, and one member more, written by Python's
        // tarfile, which stores any name.
        const std::string archive = tree.Folder() + "/inner.tgz";
        ChildProcess python;
        ASSERT_EQ(python.Run({"python3", "-c",
                              "import io, sys, tarfile\n"
                              "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
                              "    t.add(sys.argv[2] + '/quorvale_b', arcname='quorvale_b')\n"
                              "    t.add(sys.argv[2] + '/md5s', arcname='md5s')\n"
                              "    info = tarfile.TarInfo(sys.argv[3])\n"
                              "    info.size = 1\n"
                              "    t.addfile(info, io.BytesIO(b'x'))\n",
                              archive, tree.Folder(), c.member}),
                  0)
            << python.Stderr();
        std::ifstream in(archive, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        TestUpdatePackage package;
        package.Set("version", versionText);
        package.Set("quorvale_b.tgz", bytes.str());
        ASSERT_TRUE(package.Sign());
        ASSERT_EQ(Deliver(update, package), "1") << c.member;
        EXPECT_EQ(update.PerformUpdate(), c.code) << c.member;
        EXPECT_FALSE(m_Board.Exists("/escape")) << c.member;
        EXPECT_FALSE(m_Board.Exists("/rfs/escape")) << c.member;
        EXPECT_FALSE(m_Board.Exists("/rfs/planted")) << c.member;
        EXPECT_FALSE(m_Board.Exists("/rfs/quorvale_b/rfs")) << c.member;
        if (c.code != CImageUpdate::COMPLETION_INSTALLED)
        {
            EXPECT_EQ(RfsState(m_Board), before) << c.member;
        }
    }
    EXPECT_EQ(m_Board.LinkTarget("/rfs/active"), "quorvale_b");
}

// Neither the active link nor the installed version file gives a usable tree name: nothing can
// be installed beside that tree, and the start-up leaves it alone.
TEST_F(CImageUpdateInstallTest, AnInstalledTreeWithoutANameTakesNothing)
{
    fs::rename(m_Board.Host("/rfs/quorvale_a"), m_Board.Host("/rfs/quorvale a"));
    fs::remove(m_Board.Host("/rfs/active"));
    fs::create_symlink("quorvale a", m_Board.Host("/rfs/active"));
    m_Board.Write("/rfs/quorvale a/etc/version", "version=1.0.0\nproductId=QV-RLT-4\nquorvaleDir=\n");
    const auto before = RfsState(m_Board);
    TestableUpdate update(*m_Engine);
    TestUpdatePackage package;
    Fill(package, "1.1.0", "quorvale_b");
    ASSERT_EQ(Deliver(update, package), "1");
    LogCapture log("CImageUpdate");
    EXPECT_EQ(update.PerformUpdate(), CImageUpdate::COMPLETION_INCOMPATIBLE);
    EXPECT_TRUE(log.Contains("PerformUpdate(): the installed tree name \"\" is refused"));
    EXPECT_TRUE(CallsOf(m_Board, "/bin/tar").empty());
    EXPECT_EQ(RfsState(m_Board), before);
}

// Remote paths: which downloads each starts (the board's wget fails every one here), and the
// status once all have failed.
TEST_F(CImageUpdateInstallTest, RemotePathsBecomeDownloads)
{
    m_Board.Write("/var/lib/qvl-sim/fail/wget", "4\n");
    struct Case
    {
        std::string path;
        std::vector<std::string> urls;  // sorted
    };
    const std::string many = "http://h/{" + std::string("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17") + "}";
    const Case cases[] = {
        {"http://h/fw.tar", {"http://h/fw.tar"}},
        {"http://{h1,h2}/fw.tar", {"http://h1/fw.tar", "http://h2/fw.tar"}},
        {"ftp://{h1,,h2}/fw.tar", {"ftp://h1/fw.tar", "ftp://h2/fw.tar"}},
        {"HTTPS://h/{a,b}{c,d}.tar", {"HTTPS://h/a{c,d}.tar", "HTTPS://h/b{c,d}.tar"}},
        {"http://h/fw.{tar,tgz", {"http://h/fw.tar", "http://h/fw.tgz"}},
        // Refused as a whole: nothing is fetched.
        {"http://h/$(touch x)", {}},
        {"-e robots=off", {}},
        {"file:///etc/shadow", {}},
        {"{a,,b}", {}},
        {"{http://h,file://}/etc/shadow", {}},
        {"http://h/..", {}},
        {"http://h/", {}},
        {many, {}},
    };
    TestableUpdate update(*m_Engine);
    for (const Case& c : cases)
    {
        fs::remove(m_Board.Host("/var/log/stub-calls.log"));
        m_Engine.Set("updateFileStatus", ".0", "2");
        ASSERT_TRUE(Execute(update, *m_Engine, "updateRemoteFtpPath", c.path));
        ASSERT_TRUE(EventuallyFromProcess([&] { return Get(*m_Engine, "updateFileStatus") == "3"; }))
            << c.path;
        const std::string name = c.path.substr(c.path.rfind('/') + 1);
        const std::string start = "/usr/bin/wget -t 6 -T 10 -O /mnt/upload/" + name + ".";
        std::vector<std::string> urls;
        for (const std::string& call : CallsOf(m_Board, "/usr/bin/wget"))
        {
            const size_t dashes = call.find(" -- ");
            ASSERT_NE(dashes, std::string::npos) << call;
            urls.push_back(call.substr(dashes + 4));
            EXPECT_EQ(call.compare(0, start.size(), start), 0) << call;
        }
        std::sort(urls.begin(), urls.end());
        EXPECT_EQ(urls, c.urls) << c.path;
        // Every download's own file is gone again.
        for (const auto& entry : fs::directory_iterator(m_Board.Host("/mnt/upload")))
        {
            EXPECT_EQ(entry.path().filename(), ".keep") << c.path;
        }
    }

    // An empty brace group fetches nothing and leaves the status at 0.
    fs::remove(m_Board.Host("/var/log/stub-calls.log"));
    LogCapture log("CImageUpdate");
    ASSERT_TRUE(Execute(update, *m_Engine, "updateRemoteFtpPath", "http://h/{}"));
    ASSERT_TRUE(Eventually([&] { return log.Contains("has no alternative"); }));
    EXPECT_EQ(Get(*m_Engine, "updateFileStatus"), "0");
    EXPECT_TRUE(CallsOf(m_Board, "/usr/bin/wget").empty());
}

// A password in a remote path reaches neither the handler's nor the runner's log.
TEST_F(CImageUpdateInstallTest, DownloadsNeverLogAPassword)
{
    m_Board.Write("/var/lib/qvl-sim/fail/wget", "4\n");
    LogCapture log("CImageUpdate");
    LogCapture runner("qvl.xp.CCommandRunner");
    TestableUpdate update(*m_Engine);
    ASSERT_TRUE(Execute(update, *m_Engine, "updateRemoteFtpPath", "ftp://user:s3cret@{h1,h2}/fw.tar"));
    ASSERT_TRUE(EventuallyFromProcess([&] { return Get(*m_Engine, "updateFileStatus") == "3"; }));
    EXPECT_TRUE(log.Contains("cmd: wget -t 6 -T 10 -O /mnt/upload/fw.tar."));
    EXPECT_TRUE(log.Contains(" -- ftp://***@h1/fw.tar"));
    EXPECT_EQ(log.Count("Get the remote ftp file failed."), 2u);
    EXPECT_TRUE(runner.Contains("Run(): wget ftp://***@h2/fw.tar: exit status 4"));
    // A location without a path names no file, so its host part never becomes one.
    m_Engine.Set("updateFileStatus", ".0", "2");
    ASSERT_TRUE(Execute(update, *m_Engine, "updateRemoteFtpPath", "http://user:s3cret@host"));
    ASSERT_TRUE(EventuallyFromProcess([&] { return Get(*m_Engine, "updateFileStatus") == "3"; }));
    EXPECT_TRUE(log.Contains("the remote path http://***@host is refused: it names no file"));
    for (const LogCapture* capture : {&log, &runner})
    {
        for (const std::string& line : capture->Lines())
        {
            EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        }
    }
}

// The handler's end stops a download under way: its wget is killed, not waited for.
TEST_F(CImageUpdateInstallTest, TeardownStopsADownload)
{
    m_Board.Write("/usr/bin/wget", "#!/bin/sh\necho $$ > \"$QVL_ROOT/var/tmp/wget.pid\"\nexec sleep 300\n");
    ASSERT_EQ(::chmod(m_Board.Host("/usr/bin/wget").c_str(), 0755), 0);
    pid_t pid = 0;
    {
        TestableUpdate update(*m_Engine);
        ASSERT_TRUE(Execute(update, *m_Engine, "updateRemoteFtpPath", "http://h/fw.tar"));
        ASSERT_TRUE(EventuallyFromProcess([&] { return !m_Board.Read("/var/tmp/wget.pid").empty(); }));
        pid = std::stoi(m_Board.Read("/var/tmp/wget.pid"));
    }
    EXPECT_NE(::kill(pid, 0), 0) << "wget still runs";
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(m_Board.Exists("/mnt/upload/fw.tar"));
}

}  // namespace
