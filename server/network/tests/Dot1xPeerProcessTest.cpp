// 802.1X against a real authenticator: quorvaled runs in one network namespace of a veth pair
// (its board lists only eth0), hostapd with its wired driver and its own EAP server in the other.
// The board's wpa_supplicant is a wrapper that runs the host's, with the unit paths it is given
// (and the certificate paths in the configuration) re-rooted under the board. Success is the
// supplicant's own "CTRL-EVENT-EAP-SUCCESS" in its log.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "csf/COid.h"
#include "network/tests/HostText.h"
#include "network/tests/TestPki.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/NetnsPair.h"
#include "testing/TempFolder.h"
#include "testing/TestBoardRoot.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"

namespace
{

using CSF::CDaemonHarness;
namespace fs = std::filesystem;

constexpr const char* HOST_SUPPLICANT = "/usr/sbin/wpa_supplicant";
constexpr const char* HOSTAPD = "/usr/sbin/hostapd";
// Holds a double quote, a backslash and a blank: what the configuration's plain quoting spoils.
const std::string PEAP_PASSWORD = "p\"a s\\w";

std::string Hex(const std::string& bytes)
{
    std::ostringstream hex;
    for (unsigned char c : bytes)
    {
        hex << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(c);
    }
    return hex.str();
}

class Dot1xPeerProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::getuid() != 0 || ::access(HOST_SUPPLICANT, X_OK) != 0 || ::access(HOSTAPD, X_OK) != 0)
        {
            GTEST_SKIP() << "needs root, " << HOST_SUPPLICANT << " and " << HOSTAPD
                         << " (tools/install-deps installs them)";
        }
        try
        {
            m_Pair = std::make_unique<NetnsPair>();
        }
        catch (const std::runtime_error& error)
        {
            GTEST_SKIP() << "no network namespaces here: " << error.what();
        }
        ASSERT_TRUE(m_Pki.Ok());
        ASSERT_TRUE(TestBoardRoot::CopySimulatedBoard(m_Board));
        const std::string description = m_Board + "/etc/quorvale/simboard.json";
        nlohmann::json board = nlohmann::json::parse(ReadHost(description));
        board["network"] = nlohmann::json::array({board["network"][0]});
        std::ofstream(description) << board.dump(2);
        // The daemon calls it as "-i N -D wired -c C -B -P P -f L", every path a unit path.
        WriteScript(m_Board + "/sbin/wpa_supplicant",
                    "#!/bin/sh\n"
                    "umask 077\n"
                    "sed 's#=P\"/var/config/#=P\"'\"$QVL_ROOT\"'/var/config/#' \"$QVL_ROOT$6\" "
                    ">\"$QVL_ROOT$6.rooted\" "
                    "|| exit 1\n"
                    "exec " +
                        std::string(HOST_SUPPLICANT) +
                        " -i \"$2\" -D wired -c \"$QVL_ROOT$6.rooted\" -B -P \"$QVL_ROOT$9\" -f "
                        "\"$QVL_ROOT${11}\"\n");
        StartAuthenticator();
        StartDaemon();
    }

    void TearDown() override
    {
        // The daemon's stop cannot reach the host's supplicant (its /proc is the board's).
        if (m_Daemon)
        {
            const std::string pid = ReadHost(m_Daemon->Root() + "/run/wpa_supplicant_eth0.pid");
            const long number = std::strtol(pid.c_str(), nullptr, 10);
            if (number > 0 && ReadHost("/proc/" + std::to_string(number) + "/comm") == "wpa_supplicant\n")
            {
                ::kill(static_cast<pid_t>(number), SIGTERM);
            }
            static_cast<void>(m_Daemon->Stop());
        }
        if (m_Hostapd)
        {
            static_cast<void>(m_Hostapd->Stop(SIGTERM));
        }
    }

    void StartAuthenticator()
    {
        const std::string dir = m_Folder.Path() + "/";
        std::ofstream(dir + "eap_user")
            << "\"tlsuser\" TLS\n\"peapuser\" PEAP\n\"peapuser\" MSCHAPV2 " << Hex(PEAP_PASSWORD) << " [2]\n";
        std::ofstream(dir + "hostapd.conf") << "interface=eth0\ndriver=wired\nieee8021x=1\neap_server=1\n"
                                            << "eap_user_file=" << dir << "eap_user\n"
                                            << "ca_cert=" << m_Pki.Path("ca.pem") << "\n"
                                            << "server_cert=" << m_Pki.Path("server.pem") << "\n"
                                            << "private_key=" << m_Pki.Path("server.key") << "\n";
        m_Hostapd = std::make_unique<ChildProcess>();
        ASSERT_TRUE(m_Hostapd->Start(m_Pair->InB({HOSTAPD, dir + "hostapd.conf"}))) << m_Hostapd->Error();
        ASSERT_TRUE(m_Hostapd->WaitForStdout("eth0: interface state"))
            << m_Hostapd->Stdout() << m_Hostapd->Stderr();
    }

    void StartDaemon()
    {
        m_Daemon = std::make_unique<CDaemonHarness>();
        CDaemonHarness::Options options;
        options.daemonPath = QVL_DAEMON_PATH;
        options.launcher = CDaemonHarness::InNamespace(m_Pair->NameA());
        options.qvlctlPath = QVL_QVLCTL_PATH;
        options.boardDir = m_Board;
        ASSERT_TRUE(m_Daemon->Start(options)) << m_Daemon->Log();
    }

    std::string Get(const std::string& name) { return m_Daemon->Get(name); }
    void Set(const std::vector<std::string>& writes) { ASSERT_TRUE(m_Daemon->Set(writes)); }
    // Uploads a file of the PKI through its row and waits until it is stored.
    void Upload(const char* row, const std::string& pkiFile, const std::string& pathVariable)
    {
        const std::string instance = CSF::COid::Str2Oid(row, false).substr(1);
        fs::copy_file(m_Pki.Path(pkiFile), m_Daemon->Root() + "/mnt/upload/" + pkiFile);
        Set({"uploadFileName." + instance + "=" + pkiFile, "uploadProcessFile." + instance + "=1"});
        ASSERT_TRUE(EventuallyFromProcess(
            [&] { return Get(pathVariable + ".1").find(pkiFile) != std::string::npos; }));
    }

    // The supplicant's log once it tells the end of the exchange.
    std::string Outcome()
    {
        const std::string log = m_Daemon->Root() + "/tmp/wpa_supplicant_eth0.log";
        static_cast<void>(EventuallyFromProcess(
            [&]
            {
                const std::string text = ReadHost(log);
                return text.find("CTRL-EVENT-EAP-SUCCESS") != std::string::npos ||
                       text.find("CTRL-EVENT-EAP-FAILURE") != std::string::npos;
            }));
        return ReadHost(log);
    }

    TestPki m_Pki;
    TempFolder m_Folder{"qvl-dot1x-peer"};
    std::string m_Board = m_Folder.Path() + "/board";
    std::unique_ptr<NetnsPair> m_Pair;
    std::unique_ptr<ChildProcess> m_Hostapd;
    std::unique_ptr<CDaemonHarness> m_Daemon;
};

TEST_F(Dot1xPeerProcessTest, EapTlsSucceeds)
{
    Upload("CaCert", "ca.pem", "dot1xsupplicantCaCertificateFile");
    Upload("ClientCert", "client.pem", "dot1xsupplicantClientCertificateFile");
    Upload("PrivateKey", "client.key", "dot1xsupplicantPrivateKeyFile");
    Set({"dot1xsupplicantEapType.1=2", "dot1xsupplicantUserName.1=tlsuser",
         "dot1xsupplicantServerCertificateEnable.1=1", "dot1xsupplicantEnable.1=1"});
    const std::string log = Outcome();
    EXPECT_NE(log.find("CTRL-EVENT-EAP-SUCCESS"), std::string::npos) << log;
}

TEST_F(Dot1xPeerProcessTest, PeapSucceedsWithQuoteBackslashAndBlankInThePassword)
{
    Upload("CaCert", "ca.pem", "dot1xsupplicantCaCertificateFile");
    Set({"dot1xsupplicantEapType.1=1", "dot1xsupplicantUserName.1=peapuser",
         "dot1xsupplicantPassword.1=" + PEAP_PASSWORD, "dot1xsupplicantServerCertificateEnable.1=1",
         "dot1xsupplicantEnable.1=1"});
    const std::string log = Outcome();
    EXPECT_NE(log.find("CTRL-EVENT-EAP-SUCCESS"), std::string::npos) << log;
}

}  // namespace
