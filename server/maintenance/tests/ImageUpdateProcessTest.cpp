// Firmware packages as a client delivers them: quorvaled on a copy of the simulated board (which
// trusts the build's test CA), packages built with GNU tar, sha256sum and openssl cms, copied
// into the board's upload folder and named with qvlctl, results read with qvlctl.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "csf/COid.h"
#include "csfclient/CCsfConnection.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/TempFolder.h"
#include "testing/TestBoardRoot.h"
#include "testing/TestFirmwareTree.h"
#include "testing/TestPaths.h"
#include "testing/TestUpdatePackage.h"
#include "testing/system/CDaemonHarness.h"

namespace
{

namespace fs = std::filesystem;
using CSF::CDaemonHarness;

const std::string UPLOAD_ROW = CSF::COid::Str2Oid("ImageUpdate", false);

class ImageUpdateProcessTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(Start(m_Daemon)); }

    static bool Start(CDaemonHarness& daemon, const std::string& boardDir = "")
    {
        CDaemonHarness::Options options;
        options.daemonPath = QVL_DAEMON_PATH;
        options.boardDir = boardDir;
        // The update handler is built before the server listens: its values are there once the
        // socket answers.
        const bool up = daemon.Start(options);
        EXPECT_TRUE(up) << daemon.Log();
        return up;
    }

    std::string Get(const std::string& name) { return m_Daemon.Get(name); }
    // qvlctl's exit status; its error text in m_Err.
    int Set(const std::vector<std::string>& assignments, const std::string& principal = "")
    {
        std::vector<std::string> args;
        if (!principal.empty())
        {
            args = {"--principal", principal};
        }
        args.push_back("set");
        args.insert(args.end(), assignments.begin(), assignments.end());
        std::string out;
        return m_Daemon.Qvlctl(args, out, m_Err);
    }
    std::string UploadPath(const std::string& name) const { return m_Daemon.Root() + "/mnt/upload/" + name; }

    // Deletes the last package (status 2), then delivers this one and waits for the check's
    // status; "" when none came.
    std::string Deliver(const TestUpdatePackage& package, const std::string& name = "fw.tar")
    {
        EXPECT_EQ(Set({"updateDeleteFile.0=1"}), 0) << m_Err;
        EXPECT_TRUE(m_Daemon.Reaches("updateFileStatus.0", "2"));
        EXPECT_TRUE(package.Write(UploadPath(name)));
        EXPECT_EQ(Set({"uploadFileName" + UPLOAD_ROW + "=" + name, "uploadProcessFile" + UPLOAD_ROW + "=1"}),
                  0)
            << m_Err;
        std::string status;
        static_cast<void>(EventuallyFromProcess(
            [&]
            {
                status = Get("updateFileStatus.0");
                return status != "2";
            }));
        return status == "2" ? "" : status;
    }

    // What a rejected package must leave alone: the active link, the trees, the FPGA image link
    // and the installed version.
    std::map<std::string, std::string> RfsState() const
    {
        std::map<std::string, std::string> state;
        const std::string rfs = m_Daemon.Root() + "/rfs";
        for (const auto& entry : fs::directory_iterator(rfs))
        {
            state["tree " + entry.path().filename().string()] =
                entry.is_symlink() ? "-> " + fs::read_symlink(entry).string() : "dir";
        }
        for (const auto& entry : fs::directory_iterator(rfs + "/active/boot"))
        {
            state["boot " + entry.path().filename().string()] =
                entry.is_symlink() ? "-> " + fs::read_symlink(entry).string() : Read(entry.path().string());
        }
        state["version"] = Read(rfs + "/active/etc/version");
        return state;
    }
    static std::string Read(const std::string& hostPath)
    {
        std::ifstream in(hostPath, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // A release for this board: the inventory's main board is 3851, the unit a QV-RLT-4.
    static void Fill(TestUpdatePackage& package, const std::string& productId = "QV-RLT-4")
    {
        package.Set("version", TestUpdatePackage::Version("1.1.0", productId, "quorvale_b"));
        package.Set("quorvale_b.tgz", std::string(200000, 'b'));
        package.Set("update.sh", "#!/bin/sh\nexit 0\n");
    }

    CDaemonHarness m_Daemon;
    std::string m_Err;
};

TEST_F(ImageUpdateProcessTest, AValidSignedPackageIsShownAndKept)
{
    EXPECT_EQ(Get("updateCurrentVersion.0"), "1.0.0");
    EXPECT_EQ(Get("updateProductId.0"), "QV-RLT-4");
    EXPECT_EQ(Get("updateSoftwareProductId.0"), "QV-RLT-4");
    EXPECT_EQ(Get("updateValidateState.0"), "1");

    TestUpdatePackage package;
    Fill(package);
    ASSERT_TRUE(package.Sign());
    // A name with characters outside the portable set is given a portable one.
    EXPECT_EQ(Deliver(package, "fw 1.1.tar"), "1") << m_Daemon.Log();
    EXPECT_EQ(Get("uploadFileStatus" + UPLOAD_ROW), "1");
    EXPECT_EQ(Get("updateUploadVersion.0"), "1.1.0");
    EXPECT_EQ(Get("updateUploadProduct.0"), "QV-RLT-4");
    EXPECT_TRUE(fs::exists(UploadPath("fw_1.1.tar")));
    EXPECT_FALSE(fs::exists(UploadPath("fw 1.1.tar")));

    // The upload was moved: checking it again finds nothing to move, says so and leaves the
    // checked file alone, which deleting then removes.
    ASSERT_EQ(Set({"updateCheckFile.0=1"}), 0) << m_Err;
    EXPECT_TRUE(m_Daemon.Reaches("updateFileStatus.0", "5"));
    EXPECT_TRUE(fs::exists(UploadPath("fw_1.1.tar")));
    ASSERT_EQ(Set({"updateDeleteFile.0=1"}), 0) << m_Err;
    EXPECT_TRUE(m_Daemon.Reaches("updateFileStatus.0", "2"));
    EXPECT_FALSE(fs::exists(UploadPath("fw_1.1.tar")));
    EXPECT_EQ(Get("updateUploadVersion.0"), "none");
    EXPECT_EQ(Get("updateShutdownRequired.0"), "2");
}

TEST_F(ImageUpdateProcessTest, PackagesOfAnotherFormOrProduct)
{
    TestUpdatePackage noVersion;
    noVersion.Set("quorvale_b.tgz", "b");
    ASSERT_TRUE(noVersion.Sign());
    EXPECT_EQ(Deliver(noVersion), "5");
    EXPECT_FALSE(fs::exists(UploadPath("fw.tar")));
    EXPECT_EQ(Get("updateUploadVersion.0"), "none");

    // The version is shown while the check runs, then "none" once the file is deleted.
    TestUpdatePackage noProduct;
    noProduct.Set("version", "version=1.2.0\nquorvaleDir=quorvale_b\n");
    ASSERT_TRUE(noProduct.Sign());
    CSF::CCsfConnection watcher;
    ASSERT_TRUE(watcher.Connect(m_Daemon.SocketPath()));
    ASSERT_TRUE(watcher.Watch({"updateUploadVersion.0"}));
    EXPECT_EQ(Deliver(noProduct), "5");
    std::vector<std::string> seen;
    CSF::CsfEvent event;
    while (seen.size() < 3 && watcher.NextEvent(event, 10000) == 1)
    {
        seen.push_back(event.newValue);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"", "1.2.0", "none"})) << m_Daemon.Log();
    EXPECT_EQ(m_Daemon.BoardLogCount("ValidateUpdateFile(): Update product ID not found."), 1u);

    // Another product: refused with the package's id first; with validate state 2 taken.
    TestUpdatePackage foreign;
    Fill(foreign, "QV-RLT-2E");
    ASSERT_TRUE(foreign.Sign());
    EXPECT_EQ(Deliver(foreign), "4");
    EXPECT_EQ(m_Daemon.BoardLogCount(
                  "ValidateUpdateFile(): Invalid update, product IDs don't match. (QV-RLT-2E != QV-RLT-4)"),
              1u);
    EXPECT_FALSE(fs::exists(UploadPath("fw.tar")));
    ASSERT_EQ(Set({"updateValidateState.0=2"}), 0) << m_Err;
    EXPECT_EQ(Deliver(foreign), "1");
    EXPECT_EQ(Get("updateUploadProduct.0"), "QV-RLT-2E");
    EXPECT_TRUE(fs::exists(UploadPath("fw.tar")));

    // Not a tar at all.
    std::ofstream(UploadPath("junk.tar")) << "no archive";
    EXPECT_EQ(Set({"updateDeleteFile.0=1"}), 0) << m_Err;
    EXPECT_TRUE(m_Daemon.Reaches("updateFileStatus.0", "2"));
    ASSERT_EQ(Set({"uploadFileName" + UPLOAD_ROW + "=junk.tar", "uploadProcessFile" + UPLOAD_ROW + "=1"}), 0);
    EXPECT_TRUE(m_Daemon.Reaches("updateFileStatus.0", "5"));
    EXPECT_FALSE(fs::exists(UploadPath("junk.tar")));
}

// Packages that are not authentic are refused whatever the validate state, and leave the
// unit's firmware trees as they were.
TEST_F(ImageUpdateProcessTest, PackagesThatAreNotAuthentic)
{
    TempFolder keys("qvl-foreign-ca");
    TestUpdatePackage::Signer foreignSigner;
    std::string foreignCa;
    ASSERT_TRUE(TestUpdatePackage::MakeKeys(keys.Path(), "Foreign", foreignSigner, foreignCa));
    const auto before = RfsState();

    struct Case
    {
        const char* what;
        std::function<bool(TestUpdatePackage&)> spoil;
    };
    const Case cases[] = {
        {"unsigned", [](TestUpdatePackage&) { return true; }},
        {"signed under a foreign CA", [&](TestUpdatePackage& p) { return p.Sign(foreignSigner); }},
        {"update.sh altered after signing",
         [](TestUpdatePackage& p)
         {
             const bool ok = p.Sign();
             p.Set("update.sh", "#!/bin/sh\nrm -rf /rfs\n");
             return ok;
         }},
        {"a member added after signing",
         [](TestUpdatePackage& p)
         {
             const bool ok = p.Sign();
             p.Set("extra.sh", "#!/bin/sh\n");
             return ok;
         }},
    };
    for (const char* validateState : {"1", "2"})
    {
        ASSERT_EQ(Set({std::string("updateValidateState.0=") + validateState}), 0) << m_Err;
        for (const Case& c : cases)
        {
            TestUpdatePackage package;
            Fill(package);
            ASSERT_TRUE(c.spoil(package)) << c.what;
            EXPECT_EQ(Deliver(package), "5") << c.what << ", validate state " << validateState;
            EXPECT_EQ(Get("uploadFileStatus" + UPLOAD_ROW), "5") << c.what;
            EXPECT_EQ(Get("updateUploadVersion.0"), "none") << c.what;
            EXPECT_FALSE(fs::exists(UploadPath("fw.tar"))) << c.what;
        }
    }
    EXPECT_EQ(m_Daemon.BoardLogCount("ValidateUpdateFile(): Package signature check failed."), 8u);
    EXPECT_EQ(RfsState(), before);

    // A unit without a trust store checks an unsigned package as before.
    ASSERT_EQ(Set({"updateValidateState.0=1"}), 0) << m_Err;
    fs::remove(m_Daemon.Root() + "/etc/quorvale/update-trust.pem");
    TestUpdatePackage unsigned_;
    Fill(unsigned_);
    EXPECT_EQ(Deliver(unsigned_), "1") << m_Daemon.Log();
}

TEST_F(ImageUpdateProcessTest, StartRunsOnePassForOneAndTwoOnly)
{
    const std::string pass = "QuorvaleUpdate: UpdateUnit()";
    const std::string unknown = "UpdateStart(): Unknown enum value, ";
    size_t passes = 0;
    for (const char* value : {"1", "2"})
    {
        ASSERT_EQ(Set({std::string("updateStart.0=") + value}), 0) << m_Err;
        ++passes;
        EXPECT_TRUE(EventuallyFromProcess([&] { return m_Daemon.BoardLogCount(pass) == passes; })) << value;
    }
    for (const char* value : {"0", "3"})
    {
        ASSERT_EQ(Set({std::string("updateStart.0=") + value}), 0) << m_Err;
        EXPECT_TRUE(EventuallyFromProcess([&] { return m_Daemon.BoardLogCount(unknown + value) == 1; }))
            << value;
    }
    // Neither refusal started a pass (the in-process tests show it without a wait). No
    // package was ever checked: there was nothing to unpack.
    EXPECT_EQ(m_Daemon.BoardLogCount(pass), 2u);
    EXPECT_TRUE(m_Daemon.Reaches("updateCompletionCode.0", "2"));
}

TEST_F(ImageUpdateProcessTest, ValidateStateIsKeptAndOnlyForAdministrators)
{
    ASSERT_EQ(Set({"updateValidateState.0=2"}), 0) << m_Err;
    EXPECT_EQ(Get("updateValidateState.0"), "2");
    EXPECT_EQ(Set({"updateValidateState.0=1"}, "nobody"), 1);
    EXPECT_NE(m_Err.find("admin"), std::string::npos) << m_Err;
    EXPECT_EQ(Get("updateValidateState.0"), "2");

    // The same board started again, its installed firmware now saying "QUORVALE-LITE".
    ASSERT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
    std::ofstream(m_Daemon.Root() + "/rfs/active/etc/version", std::ios::trunc)
        << "version=1.0.0\nproductId=QUORVALE-LITE\nquorvaleDir=quorvale_a\n";
    CDaemonHarness again;
    ASSERT_TRUE(Start(again, m_Daemon.Root()));
    EXPECT_EQ(again.Get("updateValidateState.0"), "2");
    EXPECT_EQ(again.Get("updateSoftwareProductId.0"), "QV-RLT-4");
    EXPECT_EQ(again.Stop(), 0) << again.Log();
}

// Installations through the daemon on the board as ./run.sh lays it: packages with a real inner
// archive, unpacked by the board's own tar, their results read with qvlctl.
class ImageUpdateInstallProcessTest : public ImageUpdateProcessTest
{
protected:
    void SetUp() override
    {
        ImageUpdateProcessTest::SetUp();
        std::ofstream(m_Daemon.Root() + "/rfs/quorvale_a/var/config/settings.db") << "the unit's settings";
        ASSERT_TRUE(m_Stages.Connect(m_Daemon.SocketPath()));
        ASSERT_TRUE(m_Stages.Watch({"updateStage.0"}));
    }

    // A signed release of tree `treeName`; `spoil` changes its tree after md5sum ran.
    static void Release(TestUpdatePackage& package, const std::string& version, const std::string& treeName,
                        const std::string& productId = "QV-RLT-4",
                        const std::function<void(TestFirmwareTree&)>& fill = {},
                        const std::function<void(const std::string&)>& spoil = {})
    {
        const std::string versionText = TestUpdatePackage::Version(version, productId, treeName);
        TestFirmwareTree tree(treeName);
        tree.SetRelease(versionText);
        if (fill)
        {
            fill(tree);
        }
        package.Set("version", versionText);
        package.Set(treeName + ".tgz", tree.Archive(spoil));
        ASSERT_TRUE(package.Sign());
    }

    // Starts an installation and waits for its end: the completion code.
    std::string Install()
    {
        EXPECT_EQ(Set({"updateStart.0=1"}), 0) << m_Err;
        CSF::CsfEvent event;
        while (m_Stages.NextEvent(event, 30000) == 1)
        {
            if (event.newValue == "3")
            {
                return Get("updateCompletionCode.0");
            }
        }
        ADD_FAILURE() << "no end of the installation\n" << m_Daemon.Log();
        return "";
    }

    // What an installation changes under "/rfs/": each entry, a link's target, each tree's
    // version file and configuration.
    std::map<std::string, std::string> Trees() const
    {
        std::map<std::string, std::string> state;
        for (const auto& entry : fs::directory_iterator(m_Daemon.Root() + "/rfs"))
        {
            const std::string name = entry.path().filename().string();
            const std::string tree = entry.path().string();
            state[name] = entry.is_symlink()
                              ? "-> " + fs::read_symlink(entry).string()
                              : Read(tree + "/etc/version") + Read(tree + "/var/config/settings.db");
        }
        return state;
    }

    CSF::CCsfConnection m_Stages;
};

TEST_F(ImageUpdateInstallProcessTest, ANewVersionTakesOver)
{
    TestUpdatePackage package;
    Release(package, "1.1.0", "quorvale_b");
    package.SetProgram(
        "update.sh",
        "#!/bin/sh\necho \"$(readlink \"$QVL_ROOT/rfs/active\")\" > \"$QVL_ROOT/var/tmp/ran\"\n");
    ASSERT_TRUE(package.Sign());
    ASSERT_EQ(Deliver(package), "1");
    CSF::CCsfConnection watcher;
    ASSERT_TRUE(watcher.Connect(m_Daemon.SocketPath()));
    ASSERT_TRUE(watcher.Watch({"updateProgress.0", "updateCompletionCode.0"}));

    EXPECT_EQ(Install(), "1") << m_Daemon.Log();
    std::vector<std::string> seen;
    CSF::CsfEvent event;
    while (watcher.NextEvent(event, 100) == 1)
    {
        seen.push_back(event.name + "=" + event.newValue);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"updateProgress=20", "updateProgress=40", "updateProgress=80",
                                              "updateProgress=100", "updateCompletionCode=1"}));
    EXPECT_EQ(Trees(), (std::map<std::string, std::string>{
                           {"active", "-> quorvale_b"},
                           {"quorvale_b", TestUpdatePackage::Version("1.1.0", "QV-RLT-4", "quorvale_b") +
                                              "the unit's settings"}}));
    // The unit mode's image link is made in the new tree, the script ran once the tree was
    // active, and the file systems were flushed.
    EXPECT_EQ(fs::read_symlink(m_Daemon.Root() + "/rfs/quorvale_b/boot/system.bit"), "lite_receive.bit");
    EXPECT_EQ(Read(m_Daemon.Root() + "/var/tmp/ran"), "quorvale_b\n");
    // The package, then its tree, each unpacked into the installation's own folder; then the
    // unit mode's flush and the last one (the start-up's own calls come before).
    const std::string calls = Read(m_Daemon.Root() + "/var/log/stub-calls.log");
    const size_t outer = calls.find("/bin/tar -xf /rfs/.install-");
    ASSERT_NE(outer, std::string::npos) << calls;
    const std::string work = calls.substr(outer + 13, std::string("/rfs/.install-XXXXXX").size());
    EXPECT_NE(calls.find("/bin/tar -xf " + work + "/package.tar -C " + work + "/package\n"),
              std::string::npos)
        << calls;
    const std::string inner = "/bin/tar -xf " + work + "/package/quorvale_b.tgz -C " + work + "/tree\n";
    const size_t innerAt = calls.find(inner);
    ASSERT_NE(innerAt, std::string::npos) << calls;
    EXPECT_EQ(calls.substr(innerAt + inner.size()), "/bin/sync\n/bin/sync\n") << calls;
    EXPECT_FALSE(fs::exists(m_Daemon.Root() + work));
    EXPECT_EQ(m_Daemon.BoardLogCount("RaiseSysEvent(): updateUpdateFailed"), 0u);
    EXPECT_EQ(Get("updateCurrentVersion.0"), "1.0.0");
}

// The installed version again: the active tree steps aside, and comes back when the new one
// fails its checksums.
TEST_F(ImageUpdateInstallProcessTest, TheSameVersionReplacesTheActiveTree)
{
    const auto before = Trees();
    TestUpdatePackage damaged;
    Release(damaged, "1.0.0", "quorvale_a", "QV-RLT-4", {},
            [](const std::string& folder)
            { std::ofstream(folder + "/quorvale_a/etc/version") << "damaged"; });
    ASSERT_EQ(Deliver(damaged), "1");
    EXPECT_EQ(Install(), "4");
    EXPECT_EQ(Trees(), before);
    EXPECT_EQ(m_Daemon.BoardLogCount("RaiseSysEvent(): updateUpdateFailed.0"), 1u);

    TestUpdatePackage package;
    Release(package, "1.0.0", "quorvale_a", "QV-RLT-4",
            [](TestFirmwareTree& tree) { tree.Set("etc/build", "rebuilt"); });
    ASSERT_EQ(Deliver(package), "1");
    EXPECT_EQ(Install(), "1") << m_Daemon.Log();
    EXPECT_EQ(Trees(), before);
    EXPECT_EQ(Read(m_Daemon.Root() + "/rfs/quorvale_a/etc/build"), "rebuilt");
}

// Every failure before the switch: the code, and "/rfs/" as it was.
TEST_F(ImageUpdateInstallProcessTest, FailuresLeaveTheActiveTree)
{
    const auto before = Trees();
    struct Case
    {
        const char* what;
        std::function<void(TestFirmwareTree&)> fill;
        std::function<void(const std::string&)> spoil;
        const char* code;
    };
    const Case cases[] = {
        {"a file altered after md5sum",
         {},
         [](const std::string& folder)
         { std::ofstream(folder + "/quorvale_b/boot/lite_receive.bit") << "x"; },
         "4"},
        {"no checksum list", {}, [](const std::string& folder) { fs::remove(folder + "/md5s"); }, "4"},
        {"a listed file missing",
         {},
         [](const std::string& folder) { fs::remove(folder + "/quorvale_b/boot/lite_transmit.bit"); },
         "4"},
        {"no room for the configuration", [](TestFirmwareTree& tree) { tree.Set("var", "a file"); }, {}, "7"},
    };
    for (const Case& c : cases)
    {
        TestUpdatePackage package;
        Release(package, "1.1.0", "quorvale_b", "QV-RLT-4", c.fill, c.spoil);
        ASSERT_EQ(Deliver(package), "1") << c.what;
        EXPECT_EQ(Install(), c.code) << c.what;
        EXPECT_EQ(Trees(), before) << c.what;
    }
    EXPECT_EQ(m_Daemon.BoardLogCount("RaiseSysEvent(): updateUpdateFailed.0"), 4u);

    // Tree names that would address "/rfs/" itself or the running tree: refused before
    // anything is unpacked.
    fs::remove(m_Daemon.Root() + "/var/log/stub-calls.log");
    for (const auto& [version, tree] :
         {std::pair<const char*, const char*>{"1.1.0", ".."}, {"1.1.0", "quorvale_a"}})
    {
        TestUpdatePackage package;
        package.Set("version", TestUpdatePackage::Version(version, "QV-RLT-4", tree));
        ASSERT_TRUE(package.Sign());
        ASSERT_EQ(Deliver(package), "1") << tree;
        EXPECT_EQ(Install(), "5") << tree;
    }
    EXPECT_EQ(Trees(), before);
    EXPECT_EQ(Read(m_Daemon.Root() + "/var/log/stub-calls.log"), "");
}

// Another product with the product tests off is installed (its signature still checked); a
// script left in "/tmp/" by anyone never runs.
TEST_F(ImageUpdateInstallProcessTest, ForeignProductAndAStaleScript)
{
    const std::string stale = m_Daemon.Root() + "/tmp/update.sh";
    std::ofstream(stale) << "#!/bin/sh\ntouch \"$QVL_ROOT/var/tmp/stale-ran\"\n";
    fs::permissions(stale, fs::perms::owner_all);
    ASSERT_EQ(Set({"updateValidateState.0=2"}), 0) << m_Err;
    TestUpdatePackage package;
    Release(package, "2.0.0", "quorvale_c", "QV-RLT-2E");
    ASSERT_EQ(Deliver(package), "1");
    EXPECT_EQ(Install(), "1") << m_Daemon.Log();
    EXPECT_EQ(fs::read_symlink(m_Daemon.Root() + "/rfs/active"), "quorvale_c");
    EXPECT_FALSE(fs::exists(m_Daemon.Root() + "/var/tmp/stale-ran"));
}

// A power cut (SIGKILL) at a pause of an installation: at the first, before anything outside
// the work folder changed but, for the running version, with the active tree moved aside; at
// the last, after the switch. The next start runs the tree the link names, under its own name,
// with nothing else left under "/rfs/", and both kinds of installation work afterwards.
struct PowerCut_t
{
    const char* name;
    bool sameVersion;
    bool afterTheSwitch;
};

void PrintTo(const PowerCut_t& cut, std::ostream* os)
{
    *os << cut.name;
}

class ImageUpdatePowerCutTest : public ImageUpdateInstallProcessTest,
                                public ::testing::WithParamInterface<PowerCut_t>
{
protected:
    // Waits for updateProgress to reach `percent`; false after 30 s without it.
    static bool ReachProgress(CSF::CCsfConnection& progress, const std::string& percent)
    {
        CSF::CsfEvent event;
        while (progress.NextEvent(event, 30000) == 1)
        {
            if (event.newValue == percent)
            {
                return true;
            }
        }
        return false;
    }

    // The names under "/rfs/" with the installations' work folders left out, and whether one
    // was there.
    std::set<std::string> TreeNames(bool& workFolder) const
    {
        std::set<std::string> names;
        workFolder = false;
        for (const auto& entry : fs::directory_iterator(m_Daemon.Root() + "/rfs"))
        {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".install-", 0) == 0)
            {
                workFolder = true;
                continue;
            }
            names.insert(name);
        }
        return names;
    }
};

TEST_P(ImageUpdatePowerCutTest, TheNextStartKeepsOnlyTheActiveTree)
{
    const PowerCut_t& cut = GetParam();
    const auto before = Trees();
    const std::string tree = cut.sameVersion ? "quorvale_a" : "quorvale_b";
    const std::string version = cut.sameVersion ? "1.0.0" : "1.1.0";
    TestUpdatePackage package;
    Release(package, version, tree);
    ASSERT_EQ(Deliver(package), "1");
    CSF::CCsfConnection progress;
    ASSERT_TRUE(progress.Connect(m_Daemon.SocketPath()));
    ASSERT_TRUE(progress.Watch({"updateProgress.0"}));
    ASSERT_EQ(Set({"updateStart.0=1"}), 0) << m_Err;
    bool workFolder = false;
    if (cut.afterTheSwitch)
    {
        // The link names the new tree and the old one is gone: the installation sleeps before
        // its last step.
        ASSERT_TRUE(ReachProgress(progress, "80")) << m_Daemon.Log();
        ASSERT_TRUE(EventuallyFromProcess(
            [&]
            {
                return TreeNames(workFolder) == std::set<std::string>{"active", tree} &&
                       fs::read_symlink(m_Daemon.Root() + "/rfs/active") == tree;
            }))
            << m_Daemon.Log();
    }
    else
    {
        ASSERT_TRUE(ReachProgress(progress, "20")) << m_Daemon.Log();
    }
    m_Daemon.Kill();
    static_cast<void>(TreeNames(workFolder));
    ASSERT_TRUE(workFolder) << "the cut came after the installation's end";

    ASSERT_TRUE(m_Daemon.Restart()) << m_Daemon.Log();
    const std::string running = cut.afterTheSwitch ? tree : "quorvale_a";
    const std::string runningVersion = cut.afterTheSwitch ? version : "1.0.0";
    if (cut.afterTheSwitch)
    {
        EXPECT_EQ(Trees(), (std::map<std::string, std::string>{
                               {"active", "-> " + tree},
                               {tree, TestUpdatePackage::Version(version, "QV-RLT-4", tree) +
                                          "the unit's settings"}}));
    }
    else
    {
        EXPECT_EQ(Trees(), before);
    }
    EXPECT_EQ(Get("updateCurrentVersion.0"), runningVersion);

    ASSERT_TRUE(m_Stages.Connect(m_Daemon.SocketPath()));
    ASSERT_TRUE(m_Stages.Watch({"updateStage.0"}));
    TestUpdatePackage again;
    Release(again, runningVersion, running);
    ASSERT_EQ(Deliver(again), "1");
    EXPECT_EQ(Install(), "1") << m_Daemon.Log();
    TestUpdatePackage next;
    Release(next, "1.2.0", "quorvale_c");
    ASSERT_EQ(Deliver(next), "1");
    EXPECT_EQ(Install(), "1") << m_Daemon.Log();
    EXPECT_EQ(Trees(),
              (std::map<std::string, std::string>{
                  {"active", "-> quorvale_c"},
                  {"quorvale_c", TestUpdatePackage::Version("1.2.0", "QV-RLT-4", "quorvale_c") + "the unit's settings"}}));
}

INSTANTIATE_TEST_SUITE_P(Pauses, ImageUpdatePowerCutTest,
                         ::testing::Values(PowerCut_t{"SameVersionBeforeTheSwitch", true, false},
                                           PowerCut_t{"SameVersionAfterTheSwitch", true, true},
                                           PowerCut_t{"NewVersionBeforeTheSwitch", false, false},
                                           PowerCut_t{"NewVersionAfterTheSwitch", false, true}),
                         [](const ::testing::TestParamInfo<PowerCut_t>& info) { return info.param.name; });

// Remote paths through the daemon: the board's wget passed through to the host's, against
// Python's HTTP server on loopback.
class RemoteUpdateProcessTest : public ImageUpdateInstallProcessTest
{
protected:
    void SetUp() override
    {
        ImageUpdateInstallProcessTest::SetUp();
        m_ClosedPort = FreePort();
        m_OpenPort = FreePort();
        ASSERT_TRUE(m_Server.Start({"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1",
                                    "--directory", m_Served.Path(), std::to_string(m_OpenPort)}));
        ASSERT_TRUE(m_Server.WaitForStdout("Serving HTTP")) << m_Server.Stderr();
        ASSERT_TRUE(m_Status.Connect(m_Daemon.SocketPath()));
        ASSERT_TRUE(m_Status.Watch({"updateFileStatus.0"}));
    }

    // A loopback port nothing listens on (until a test's server takes it).
    static uint16_t FreePort()
    {
        const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length), 0);
        ::close(sock);
        return ntohs(address.sin_port);
    }

    // The file statuses published for one remote path, up to `last`.
    std::vector<std::string> Fetch(const std::string& path, const std::string& last)
    {
        EXPECT_EQ(Set({"updateRemoteFtpPath.0=" + path}), 0) << m_Err;
        std::vector<std::string> statuses;
        CSF::CsfEvent event;
        while (m_Status.NextEvent(event, 30000) == 1)
        {
            statuses.push_back(event.newValue);
            if (event.newValue == last)
            {
                break;
            }
        }
        return statuses;
    }

    std::string WgetCalls() const
    {
        std::string calls;
        std::istringstream lines(Read(m_Daemon.Root() + "/var/log/stub-calls.log"));
        for (std::string line; std::getline(lines, line);)
        {
            if (line.rfind("/usr/bin/wget", 0) == 0)
            {
                calls += line + "\n";
            }
        }
        return calls;
    }

    uint16_t m_ClosedPort = 0;
    uint16_t m_OpenPort = 0;
    TempFolder m_Served{"qvl-served"};
    ChildProcess m_Server;
    CSF::CCsfConnection m_Status;
};

TEST_F(RemoteUpdateProcessTest, PathsThatFetchNothing)
{
    const std::string closed = std::to_string(m_ClosedPort);
    EXPECT_EQ(Fetch("http://127.0.0.1:{" + closed + "," + closed + "}/fw.tar", "3"),
              (std::vector<std::string>{"0", "3"}));
    EXPECT_EQ(m_Daemon.BoardLogCount("Get the remote ftp file failed."), 2u);

    // Refused as a whole, or with nothing to fetch.
    fs::remove(m_Daemon.Root() + "/var/log/stub-calls.log");
    for (const char* path : {"http://h/$(touch x)", "-e robots=off", "file:///etc/shadow", "{a,,b}"})
    {
        EXPECT_EQ(Fetch(path, "3"), (std::vector<std::string>{"0", "3"})) << path;
    }
    EXPECT_EQ(Fetch("{}", "0"), (std::vector<std::string>{"0"}));
    EXPECT_TRUE(EventuallyFromProcess([&] { return m_Daemon.BoardLogCount("has no alternative") == 1; }));
    EXPECT_EQ(WgetCalls(), "");
    EXPECT_FALSE(fs::exists(m_Daemon.Root() + "/x"));
}

// Braces in the last element are part of the local name; the alternative that fails leaves
// the one that came through alone.
TEST_F(RemoteUpdateProcessTest, BracesInTheFileName)
{
    TestUpdatePackage noVersion;
    noVersion.Set("quorvale_b.tgz", "b");
    ASSERT_TRUE(noVersion.Sign());
    ASSERT_TRUE(noVersion.Write(m_Served.Path() + "/fw1.tar"));
    EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(m_OpenPort) + "/fw{1,2}.tar", "5"),
              (std::vector<std::string>{"0", "5"}));
    EXPECT_EQ(Get("uploadFileName" + UPLOAD_ROW), "fw{1,2}.tar");
    EXPECT_EQ(m_Daemon.BoardLogCount("ValidateUpdateFile(): Version file not found."), 1u);
    const std::string calls = WgetCalls();
    EXPECT_NE(calls.find("-O /mnt/upload/fw{1,2}.tar."), std::string::npos) << calls;
    // Every download's file is gone: the checked one was rejected and deleted.
    EXPECT_TRUE(EventuallyFromProcess(
        [&]
        {
            return fs::directory_iterator(m_Daemon.Root() + "/mnt/upload") == fs::directory_iterator() ||
                   std::distance(fs::directory_iterator(m_Daemon.Root() + "/mnt/upload"),
                                 fs::directory_iterator()) == 1;
        }));
    EXPECT_EQ(Get("updateCompletionCode.0"), "0") << "nothing installed";
}

// The first alternative's server is down: the second is checked once, installed, and the
// unit reboots at the end.
TEST_F(RemoteUpdateProcessTest, TheFirstSuccessIsInstalledAndRebootsTheUnit)
{
    TestUpdatePackage package;
    Release(package, "1.1.0", "quorvale_b");
    ASSERT_TRUE(package.Write(m_Served.Path() + "/fw.tar"));
    EXPECT_EQ(Fetch("http://127.0.0.1:{" + std::to_string(m_ClosedPort) + "," + std::to_string(m_OpenPort) +
                        "}/fw.tar",
                    "1"),
              (std::vector<std::string>{"0", "1"}));
    CSF::CsfEvent event;
    while (m_Stages.NextEvent(event, 30000) == 1 && event.newValue != "3")
    {
    }
    EXPECT_EQ(Get("updateCompletionCode.0"), "1") << m_Daemon.Log();
    EXPECT_EQ(fs::read_symlink(m_Daemon.Root() + "/rfs/active"), "quorvale_b");
    EXPECT_EQ(m_Daemon.BoardLogCount("ValidateUpdateFile(): Update file is valid."), 1u);
    EXPECT_TRUE(EventuallyFromProcess(
        [&]
        {
            const std::string calls = Read(m_Daemon.Root() + "/var/log/stub-calls.log");
            return calls.size() > 20 && calls.substr(calls.size() - 20) == "/usr/sbin/reboot.sh\n";
        }));
    // No late status 3 from the download that failed.
    EXPECT_NE(m_Status.NextEvent(event, 200), 1) << event.newValue;
}

}  // namespace
