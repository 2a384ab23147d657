// The 802.1X supplicant through quorvaled on a fresh simulated board with two adapters, eth0 and
// eth1: the board's stub programs record what the daemon runs, qvlctl writes and uploads as a
// client does.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "csf/COid.h"
#include "network/tests/HostText.h"
#include "network/tests/TestPki.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/TempFolder.h"
#include "testing/TestBoardRoot.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"

namespace
{

using CSF::CDaemonHarness;
namespace fs = std::filesystem;

constexpr const char* PKILL = "/usr/bin/pkill -9 wpa_supplicant\n";

std::string StartLine(const std::string& adapter)
{
    return "/sbin/wpa_supplicant -i " + adapter +
           " -D wired -c /tmp/ieee8021x.conf -B -P /run/wpa_supplicant_" + adapter +
           ".pid -f /tmp/wpa_supplicant_" + adapter + ".log\n";
}

class Dot1xSupplicantProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestBoardRoot::CopySimulatedBoard(m_Board));
        // The adapters the board lists: eth0 and eth1.
        const std::string description = m_Board + "/etc/quorvale/simboard.json";
        nlohmann::json board = nlohmann::json::parse(ReadHost(description));
        board["network"].erase(2);
        std::ofstream(description) << board.dump(2);
    }

    void Start(const std::string& boardDir)
    {
        auto daemon = std::make_unique<CDaemonHarness>();
        CDaemonHarness::Options options;
        options.daemonPath = QVL_DAEMON_PATH;
        options.qvlctlPath = QVL_QVLCTL_PATH;
        options.boardDir = boardDir;
        ASSERT_TRUE(daemon->Start(options)) << daemon->Log();
        m_Daemon = std::move(daemon);
        ASSERT_TRUE(EventuallyFromProcess([&] { return Get("unitServerStatus.0") == "1"; }))
            << m_Daemon->Log();
    }

    std::string Board(const std::string& unitPath) const { return m_Daemon->Root() + unitPath; }
    // The stub calls of the 802.1X function (the daemon runs other programs too).
    std::string StubCalls() const
    {
        std::istringstream all(ReadHost(Board("/var/log/stub-calls.log")));
        std::string calls;
        for (std::string line; std::getline(all, line);)
        {
            if (line.find("wpa_supplicant") != std::string::npos)
                calls += line + "\n";
        }
        return calls;
    }
    std::string DaemonLog() const { return ReadHost(Board("/var/log/quorvaled.log")); }

    int Qvlctl(const std::vector<std::string>& args)
    {
        m_Out.clear();
        m_Err.clear();
        return m_Daemon->Qvlctl(args, m_Out, m_Err);
    }
    std::string Get(const std::string& name) { return m_Daemon->Get(name); }
    void Set(const std::vector<std::string>& writes) { ASSERT_TRUE(m_Daemon->Set(writes)); }
    // Waits until the stub log holds `count` lines of `what`.
    bool StubCallsReach(const std::string& what, size_t count)
    {
        return EventuallyFromProcess([&] { return Count(StubCalls(), what) >= count; });
    }

    // Puts a file into the upload folder and has the row take it.
    void Upload(const std::string& row, const std::string& name, const std::string& hostFile)
    {
        fs::copy_file(hostFile, Board("/mnt/upload/" + name), fs::copy_options::overwrite_existing);
        Set({"uploadFileName." + row + "=" + name, "uploadProcessFile." + row + "=1"});
    }

    TempFolder m_Folder{"qvl-dot1x"};
    std::string m_Board = m_Folder.Path() + "/board";
    std::unique_ptr<CDaemonHarness> m_Daemon;
    std::string m_Out;
    std::string m_Err;
};

// 802.1X stored as on: a second after start-up, a stop that finds no pid file (one force kill
// for both), then one supplicant per adapter with the one configuration file.
TEST_F(Dot1xSupplicantProcessTest, StartUpWithEnableRestartsEveryAdapter)
{
    Start(m_Board);
    Set({"dot1xsupplicantEnable.1=1", "dot1xsupplicantUserName.1=user", "dot1xsupplicantPassword.1=secret"});
    ASSERT_TRUE(StubCallsReach(StartLine("eth1"), 1)) << StubCalls();
    auto first = std::move(m_Daemon);
    ASSERT_EQ(first->Stop(), 0);

    // The same board again, without what the first run left.
    for (const char* left : {"/var/log/stub-calls.log", "/var/log/quorvaled.log", "/tmp/ieee8021x.conf"})
    {
        fs::remove(first->Root() + left);
    }
    Start(first->Root());
    ASSERT_TRUE(StubCallsReach(StartLine("eth1"), 1)) << StubCalls();
    EXPECT_EQ(StubCalls(), std::string(PKILL) + StartLine("eth0") + StartLine("eth1"));
    const std::string log = DaemonLog();
    EXPECT_EQ(Count(log, "Check pid file /run/wpa_supplicant_eth0.pid fail"), 1u) << log;
    EXPECT_EQ(Count(log, "Check pid file /run/wpa_supplicant_eth1.pid fail"), 1u) << log;
    EXPECT_EQ(ReadHost(Board("/tmp/ieee8021x.conf")),
              "network={\n    key_mgmt=IEEE8021X\n    identity=P\"user\"\n    eap=PEAP\n"
              "    password=P\"secret\"\n    phase2=P\"auth=MSCHAPV2\"\n}\n");
    struct stat st = {};
    ASSERT_EQ(::stat(Board("/tmp/ieee8021x.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Off at start-up: nothing runs. Switched off: the supplicants named by the pid files are sent
// SIGTERM a second later (stand-ins the board's /proc calls wpa_supplicant) and nothing starts.
TEST_F(Dot1xSupplicantProcessTest, SwitchedOffStopsByThePidFilesAndStartsNothing)
{
    Start(m_Board);
    ChildProcess eth0;
    ChildProcess eth1;
    for (auto& [adapter, child] : {std::pair<const char*, ChildProcess*>{"eth0", &eth0}, {"eth1", &eth1}})
    {
        ASSERT_TRUE(child->Start({"sleep", "60"}));
        const std::string pid = std::to_string(child->Pid());
        std::ofstream(Board(std::string("/run/wpa_supplicant_") + adapter + ".pid")) << pid << "\n";
        fs::create_directories(Board("/proc/" + pid));
        std::ofstream(Board("/proc/" + pid + "/comm")) << "wpa_supplicant\n";
    }
    Set({"dot1xsupplicantEnable.1=0"});
    EXPECT_EQ(eth0.Wait(), 128 + SIGTERM);
    EXPECT_EQ(eth1.Wait(), 128 + SIGTERM);
    EXPECT_EQ(StubCalls(), "");
}

// Three settings in one transaction are one restart; the Apply switch alone is only logged.
// Passwords are never read back nor logged.
TEST_F(Dot1xSupplicantProcessTest, OneTransactionIsOneRestart)
{
    Start(m_Board);
    Set({"dot1xsupplicantEnable.1=1"});
    ASSERT_TRUE(StubCallsReach(StartLine("eth1"), 1)) << StubCalls();
    Set({"dot1xsupplicantUserName.1=user", "dot1xsupplicantPassword.1=p\"a s\\w",
         "dot1xsupplicantEapType.1=1"});
    ASSERT_TRUE(StubCallsReach(StartLine("eth1"), 2)) << StubCalls();
    Set({"dot1xsupplicantApply.1=1"});
    ASSERT_TRUE(EventuallyFromProcess(
        [&] { return Count(DaemonLog(), "Dot1xSupplicant: dot1xsupplicantApply\n") == 1; }));
    // Off, to see every event queued before it handled: the last stop finds no pid file.
    Set({"dot1xsupplicantEnable.1=0"});
    ASSERT_TRUE(StubCallsReach(PKILL, 3)) << StubCalls();

    EXPECT_EQ(StubCalls(), std::string(PKILL) + StartLine("eth0") + StartLine("eth1") + PKILL +
                               StartLine("eth0") + StartLine("eth1") + PKILL);
    EXPECT_EQ(Count(DaemonLog(), "InsertSupplicantEnableEvent"), 2u);
    EXPECT_NE(ReadHost(Board("/tmp/ieee8021x.conf")).find("    password=P\"p\\\"a s\\\\w\"\n"),
              std::string::npos);
    EXPECT_EQ(Count(DaemonLog(), "p\"a s"), 0u);
    static_cast<void>(Qvlctl({"get", "dot1xsupplicantPassword.1"}));  // refused or empty
    EXPECT_EQ((m_Out + m_Err).find("p\"a s"), std::string::npos) << m_Out << m_Err;
}

// A CA certificate uploaded again under its name replaces the stored one; a second client
// certificate under another name replaces the first file; a name that would leave the upload
// folder is refused and nothing moves.
TEST_F(Dot1xSupplicantProcessTest, UploadsReplaceTheStoredFiles)
{
    TestPki pki;
    ASSERT_TRUE(pki.Ok());
    Start(m_Board);
    const std::string ca = CSF::COid::Str2Oid("CaCert", false).substr(1);
    const std::string client = CSF::COid::Str2Oid("ClientCert", false).substr(1);

    Upload(ca, "ca.pem", pki.Path("ca.pem"));
    ASSERT_TRUE(EventuallyFromProcess([&] { return Get("uploadFileStatus." + ca) == "1"; }));
    EXPECT_EQ(Get("dot1xsupplicantCaCertificate.1"),
              TestPki::X509Field(pki.Path("ca.pem"), "-issuer", "issuer"));
    Upload(ca, "ca.pem", pki.Path("server.pem"));
    ASSERT_TRUE(EventuallyFromProcess(
        [&]
        { return ReadHost(Board("/var/config/access/caCert/ca.pem")) == ReadHost(pki.Path("server.pem")); }));
    EXPECT_EQ(Get("dot1xsupplicantCaCertificateFile.1"), "/var/config/access/caCert/ca.pem");

    Upload(client, "first.pem", pki.Path("client.pem"));
    ASSERT_TRUE(
        EventuallyFromProcess([&] { return fs::exists(Board("/var/config/access/clientCert/first.pem")); }));
    Upload(client, "second.pem", pki.Path("client.pem"));
    ASSERT_TRUE(EventuallyFromProcess(
        [&] {
            return Get("dot1xsupplicantClientCertificateFile.1") ==
                   "/var/config/access/clientCert/second.pem";
        }));
    EXPECT_FALSE(fs::exists(Board("/var/config/access/clientCert/first.pem")));
    EXPECT_TRUE(fs::exists(Board("/var/config/access/clientCert/second.pem")));

    std::ofstream(Board("/etc/x")) << "keep\n";
    EXPECT_NE(Qvlctl({"set", "uploadFileName." + ca + "=../../etc/x"}), 0);
    EXPECT_EQ(ReadHost(Board("/etc/x")), "keep\n");
    EXPECT_EQ(ReadHost(Board("/var/config/access/caCert/ca.pem")), ReadHost(pki.Path("server.pem")));
}

// A named pipe nobody writes, a link, a folder and a 2 GiB file in each upload row of the
// running daemon (the three 802.1X rows and the profile row): every one is refused with
// status 5, and another client's `set` is answered throughout (within qvlctl's own request
// time-out, which a blocked engine would run out).
TEST_F(Dot1xSupplicantProcessTest, UploadsThatAreNoRegularFileAreRefusedAndNothingWaits)
{
    Start(m_Board);
    ASSERT_EQ(::mkdir(Board("/var/secret").c_str(), 0700) == 0 || errno == EEXIST, true);
    std::ofstream(Board("/var/secret/key.pem")) << "the unit's own secret\n";
    std::vector<std::string> rows;
    for (const char* name : {"CaCert", "ClientCert", "PrivateKey", "Profile"})
    {
        rows.push_back(CSF::COid::Str2Oid(name, false).substr(1));
    }
    // Every row takes each kind at once, as four clients could hand them in, each its own file.
    auto uploadAll = [&](const std::string& kind)
    {
        std::vector<std::string> writes;
        for (size_t i = 0; i < rows.size(); ++i)
        {
            writes.push_back("uploadFileName." + rows[i] + "=" + kind + std::to_string(i));
            writes.push_back("uploadProcessFile." + rows[i] + "=1");
        }
        Set(writes);
    };
    std::vector<std::string> pipes;
    for (const std::string kind : {"fifo", "link", "folder", "huge"})
    {
        SCOPED_TRACE(kind);
        for (size_t i = 0; i < rows.size(); ++i)
        {
            const std::string host = Board("/mnt/upload/" + kind + std::to_string(i));
            if (kind == "fifo")
            {
                ASSERT_EQ(::mkfifo(host.c_str(), 0600), 0);
                pipes.push_back(host);
            }
            else if (kind == "link")
            {
                fs::create_symlink(Board("/var/secret/key.pem"), host);
            }
            else if (kind == "folder")
            {
                fs::create_directories(host);
            }
            else
            {
                std::ofstream(host).close();
                fs::resize_file(host, uint64_t(2) << 30);  // sparse
            }
        }
        // A missing file first (status 3), so each refusal below shows as a change.
        uploadAll("missing");
        for (const std::string& row : rows)
        {
            ASSERT_TRUE(m_Daemon->Reaches("uploadFileStatus." + row, "3"));
        }
        uploadAll(kind);
        EXPECT_EQ(Qvlctl({"set", "dot1xsupplicantUserName.1=" + kind}), 0) << m_Out << m_Err;
        for (const std::string& row : rows)
        {
            EXPECT_TRUE(m_Daemon->Reaches("uploadFileStatus." + row, "5")) << row;
        }
    }
    EXPECT_EQ(Get("dot1xsupplicantPrivateKeyFile.1"), "");
    static_cast<void>(Qvlctl({"get", "profilelistName.%"}));
    EXPECT_EQ(m_Out.find("profilelistName"), std::string::npos) << "no profile came of them: " << m_Out;
    EXPECT_EQ(ReadHost(Board("/var/secret/key.pem")), "the unit's own secret\n");
    // A reader still waiting on a pipe (the fault) is released, so the daemon can stop.
    for (const std::string& pipe : pipes)
    {
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        EXPECT_LT(fd, 0) << pipe << " had a reader waiting";
        if (fd >= 0)
            ::close(fd);
    }
}

}  // namespace
