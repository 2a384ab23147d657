// Firmware packages as a client delivers them: quorvaled on a copy of the simulated board (which
// trusts the build's test CA), packages built with GNU tar, sha256sum and openssl cms, copied
// into the board's upload folder and named with qvlctl, results read with qvlctl.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "csf/COid.h"
#include "csfclient/CCsfConnection.h"
#include "testing/Eventually.h"
#include "testing/TempFolder.h"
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
    bool WaitFor(const std::string& name, const std::string& value)
    {
        return EventuallyFromProcess([&] { return Get(name) == value; });
    }
    // Lines of the daemon's log file on the board (written as they come; its standard output
    // is buffered while it runs).
    size_t LogCount(const std::string& text) const
    {
        const std::string log = Read(m_Daemon.Root() + "/var/log/quorvaled.log");
        size_t n = 0;
        for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1))
        {
            ++n;
        }
        return n;
    }
    std::string UploadPath(const std::string& name) const { return m_Daemon.Root() + "/mnt/upload/" + name; }

    // Deletes the last package (status 2), then delivers this one and waits for the check's
    // status; "" when none came.
    std::string Deliver(const TestUpdatePackage& package, const std::string& name = "fw.tar")
    {
        EXPECT_EQ(Set({"updateDeleteFile.0=1"}), 0) << m_Err;
        EXPECT_TRUE(WaitFor("updateFileStatus.0", "2"));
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
    EXPECT_TRUE(WaitFor("updateFileStatus.0", "5"));
    EXPECT_TRUE(fs::exists(UploadPath("fw_1.1.tar")));
    ASSERT_EQ(Set({"updateDeleteFile.0=1"}), 0) << m_Err;
    EXPECT_TRUE(WaitFor("updateFileStatus.0", "2"));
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
    EXPECT_EQ(LogCount("ValidateUpdateFile(): Update product ID not found."), 1u);

    // Another product: refused with the package's id first; with validate state 2 taken.
    TestUpdatePackage foreign;
    Fill(foreign, "QV-RLT-2E");
    ASSERT_TRUE(foreign.Sign());
    EXPECT_EQ(Deliver(foreign), "4");
    EXPECT_EQ(
        LogCount("ValidateUpdateFile(): Invalid update, product IDs don't match. (QV-RLT-2E != QV-RLT-4)"),
        1u);
    EXPECT_FALSE(fs::exists(UploadPath("fw.tar")));
    ASSERT_EQ(Set({"updateValidateState.0=2"}), 0) << m_Err;
    EXPECT_EQ(Deliver(foreign), "1");
    EXPECT_EQ(Get("updateUploadProduct.0"), "QV-RLT-2E");
    EXPECT_TRUE(fs::exists(UploadPath("fw.tar")));

    // Not a tar at all.
    std::ofstream(UploadPath("junk.tar")) << "no archive";
    EXPECT_EQ(Set({"updateDeleteFile.0=1"}), 0) << m_Err;
    EXPECT_TRUE(WaitFor("updateFileStatus.0", "2"));
    ASSERT_EQ(Set({"uploadFileName" + UPLOAD_ROW + "=junk.tar", "uploadProcessFile" + UPLOAD_ROW + "=1"}), 0);
    EXPECT_TRUE(WaitFor("updateFileStatus.0", "5"));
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
    EXPECT_EQ(LogCount("ValidateUpdateFile(): Package signature check failed."), 8u);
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
    const std::string pass = "UpdateUnit(): installing packages is not available";
    const std::string unknown = "UpdateStart(): Unknown enum value, ";
    size_t passes = 0;
    for (const char* value : {"1", "2"})
    {
        ASSERT_EQ(Set({std::string("updateStart.0=") + value}), 0) << m_Err;
        ++passes;
        EXPECT_TRUE(EventuallyFromProcess([&] { return LogCount(pass) == passes; })) << value;
    }
    for (const char* value : {"0", "3"})
    {
        ASSERT_EQ(Set({std::string("updateStart.0=") + value}), 0) << m_Err;
        EXPECT_TRUE(EventuallyFromProcess([&] { return LogCount(unknown + value) == 1; })) << value;
    }
    // Neither refusal started a pass (the in-process tests show it without a wait).
    EXPECT_EQ(LogCount(pass), 2u);
    EXPECT_EQ(Get("updateCompletionCode.0"), "0");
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

}  // namespace
