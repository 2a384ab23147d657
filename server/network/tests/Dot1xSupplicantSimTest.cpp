// The 802.1X supplicant in process on a copy of the simulated board: a data-model server with
// two adapters, the board's stub programs, the schedule driven by the test under the manual
// clock, uploads as a client writes them.
#include "network/Dot1xSupplicant.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "csf/COp.h"
#include "csf/IManagedEventSink.h"
#include "csfserver/CCsfServer.h"
#include "csfserver/CServerOpts.h"
#include "network/tests/TestPki.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "testing/TestPaths.h"
#include "testing/system/SimBoardRoot.h"
#include "xp/CClock.h"
#include "xp/CSchedule.h"

namespace
{

using CSF::CParam;

constexpr const char* PKILL = "/usr/bin/pkill -9 wpa_supplicant";

std::string HostFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The host's process exists and has not ended (a zombie has).
bool Alive(pid_t pid)
{
    const std::string stat = HostFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

class Dot1xSupplicantSimTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Pki.Ok());
        m_Options = std::make_unique<CSF::CServerOpts>(
            CSF::CServerOpts::FromArgs({"--root", m_Board.Root(), "--schema-dir", QVL_SCHEMA_DIR,
                                        "--database", "/var/config/save/test.db"}));
        m_Server = std::make_unique<CSF::CCsfServer>(*m_Options);
        ASSERT_TRUE(m_Server->IsReady()) << m_Server->Error();
        CSF::CServerDataEngine& engine = m_Server->GetDataEngine();
        ASSERT_TRUE(engine.CreateList("NetworkAdapter", CSF::COid(".0"), nullptr).Success());
        for (const auto& [row, name] : {std::pair{".1", "eth0"}, std::pair{".2", "eth1"}})
        {
            CParam values;
            values.Set("networkadapterName", CParam(name));
            ASSERT_TRUE(
                engine.InsertRow("NetworkAdapter", CSF::COid(".0"), CSF::COid(row), values).Success());
        }
    }

    void TearDown() override
    {
        m_Supplicant.reset();
        m_Server.reset();
    }

    void Build()
    {
        m_Supplicant = std::make_unique<Dot1xSupplicant>(*m_Server, m_Schedule);
        Quiet();
    }

    void Quiet() { ASSERT_TRUE(m_Server->GetDataEngine().WaitQuiet(std::chrono::seconds(30))); }

    // One client transaction (of an administrator unless told otherwise), its handlers done
    // and the uploads it posted taken (the jobs due at once, without advancing the clock).
    bool Write(const std::vector<std::pair<std::string, std::string>>& writes, bool admin = true)
    {
        std::vector<CSF::COp> ops;
        for (const auto& [name, value] : writes)
        {
            const size_t dot = name.find('.');
            ops.emplace_back(name.substr(0, dot), CSF::COid(name.substr(dot)), CParam(value));
        }
        const bool ok =
            m_Server->GetDataEngine().ExecuteClientTxn(admin ? "admin" : "nobody", ops, admin).Success();
        Quiet();
        static_cast<void>(m_Schedule.RunDueEvents());
        Quiet();
        return ok;
    }

    std::string Get(const std::string& name, const CSF::COid& instance = CSF::COid(".1"))
    {
        return m_Server->GetDataEngine()
            .GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance)
            .Val()
            .ToString();
    }

    // Puts a file of the PKI (or a text) into the upload folder and has the row take it.
    void Upload(const CSF::COid& row, const std::string& name, const std::string& pkiFile,
                const std::string& text = "")
    {
        const std::string unitPath = "/mnt/upload/" + name;
        m_Board.Write(unitPath, text);
        if (!pkiFile.empty())
        {
            std::filesystem::copy_file(m_Pki.Path(pkiFile), m_Board.Host(unitPath),
                                       std::filesystem::copy_options::overwrite_existing);
        }
        const std::string r = row.ToString();
        ASSERT_TRUE(Write({{"uploadFileName" + r, name}, {"uploadProcessFile" + r, "1"}}));
    }

    // Advances the clock and runs the schedule's due jobs on the test thread.
    size_t Advance(uint64_t ms)
    {
        XP::CClock::Advance(ms);
        return m_Schedule.RunDueEvents();
    }

    TestPki m_Pki;
    SimBoardRoot m_Board;
    ManualClockScope m_Clock;
    XP::CSchedule m_Schedule{"dot1x-test"};
    std::unique_ptr<CSF::CServerOpts> m_Options;
    std::unique_ptr<CSF::CCsfServer> m_Server;
    std::unique_ptr<Dot1xSupplicant> m_Supplicant;
};

// One transaction of three settings: one job a second later, not three; the Apply switch alone
// posts none, and the start-up job of a unit with 802.1X off queues nothing.
TEST_F(Dot1xSupplicantSimTest, OneEventPerCommittedBurst)
{
    LogCapture log("Dot1xSupplicant");
    Build();
    EXPECT_EQ(Advance(1000), 1u);  // start-up job, 802.1X off
    EXPECT_FALSE(log.Contains("Insert"));

    ASSERT_TRUE(Write({{"dot1xsupplicantEnable.1", "1"}}));
    ASSERT_TRUE(Write({{"dot1xsupplicantUserName.1", "user"},
                       {"dot1xsupplicantPassword.1", "p\"a s\\w"},
                       {"dot1xsupplicantEapType.1", "1"}}));
    EXPECT_EQ(Advance(999), 0u);
    EXPECT_EQ(Advance(1), 1u);
    EXPECT_EQ(log.Count("InsertSupplicantEnableEvent"), 1u);
    ASSERT_TRUE(EventuallyFromProcess([&] { return log.Contains("Handle supplicant enable event user"); }));

    ASSERT_TRUE(Write({{"dot1xsupplicantApply.1", "1"}}));
    EXPECT_TRUE(log.Contains("dot1xsupplicantApply"));
    EXPECT_EQ(m_Schedule.GetPendingCount(), 0u);
    // No line carries a password.
    for (const std::string& line : log.Lines())
    {
        EXPECT_EQ(line.find("p\"a s"), std::string::npos) << line;
    }
}

// What a pid file names is signalled only when it is a wpa_supplicant; anything else ends in
// the force kill, and a file without a positive number is nothing to stop.
TEST_F(Dot1xSupplicantSimTest, StopSignalsOnlyASupplicant)
{
    Build();
    ChildProcess supplicant;  // stands for a supplicant: the board's /proc says so
    ChildProcess other;       // another program whose pid a stale file names
    ASSERT_TRUE(supplicant.Start({"sleep", "60"}));
    ASSERT_TRUE(other.Start({"sleep", "60"}));
    m_Board.Write("/proc/" + std::to_string(supplicant.Pid()) + "/comm", "wpa_supplicant\n");

    const struct
    {
        const char* name;
        std::string eth0;
        std::string eth1;
        bool forceKill;
        bool supplicantEnds;
    } cases[] = {
        {"zero and negative", "0\n", "-5\n", false, false},
        {"no number and empty", "abc\n", "", false, false},
        {"a pid far beyond any", "99999999999\n", "0", false, false},
        {"another program", std::to_string(other.Pid()) + "\n", "0", true, false},
        {"a missing file", "0", "<none>", true, false},
        {"a supplicant", std::to_string(supplicant.Pid()) + "\n", "0", false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_Board.Write("/var/log/stub-calls.log", "");
        for (const auto& [adapter, text] : {std::pair{"eth0", c.eth0}, std::pair{"eth1", c.eth1}})
        {
            const std::string pidFile = std::string("/run/wpa_supplicant_") + adapter + ".pid";
            std::filesystem::remove(m_Board.Host(pidFile));
            if (text != "<none>")
            {
                m_Board.Write(pidFile, text);
            }
        }
        m_Supplicant->Stop();
        EXPECT_EQ(m_Board.StubCalls(), c.forceKill ? std::string(PKILL) + "\n" : "");
        if (c.supplicantEnds)
        {
            EXPECT_EQ(supplicant.Wait(), 128 + SIGTERM);
        }
        else
        {
            EXPECT_TRUE(Alive(supplicant.Pid()));
        }
        EXPECT_TRUE(Alive(other.Pid()));
    }
}

// Uploads: a stored file is private and replaces the one of its role; what cannot be stored
// leaves everything as it was.
TEST_F(Dot1xSupplicantSimTest, UploadsStoreReplaceAndRefuse)
{
    Build();
    const CSF::COid ca = m_Supplicant->CaCertRow();
    const CSF::COid client = m_Supplicant->ClientCertRow();
    const CSF::COid key = m_Supplicant->PrivateKeyRow();
    const std::string caIssuer = TestPki::X509Field(m_Pki.Path("ca.pem"), "-issuer", "issuer");

    // Nothing at the path: status 3, nothing changes.
    ASSERT_TRUE(
        Write({{"uploadFileName" + ca.ToString(), "gone.pem"}, {"uploadProcessFile" + ca.ToString(), "1"}}));
    EXPECT_EQ(Get("uploadFileStatus", ca), "3");
    EXPECT_EQ(m_Schedule.GetPendingCount(), 1u);  // only the start-up job

    // A CA certificate: stored 0600 in a 0700 folder, its issuer published, a restart posted.
    Upload(ca, "ca.pem", "ca.pem");
    EXPECT_EQ(Get("uploadFileStatus", ca), "1");
    EXPECT_EQ(Get("dot1xsupplicantCaCertificate"), caIssuer);
    EXPECT_EQ(Get("dot1xsupplicantCaCertificateFile"), "/var/config/access/caCert/ca.pem");
    EXPECT_FALSE(m_Board.Exists("/mnt/upload/ca.pem"));
    struct stat st = {};
    ASSERT_EQ(::stat(m_Board.Host("/var/config/access/caCert/ca.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(m_Board.Host("/var/config/access/caCert").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(m_Board.Host("/var/config/access").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(Advance(1000), 1u);  // start-up and commit jobs fall together: the commit replaced it
    EXPECT_EQ(m_Schedule.GetPendingCount(), 0u);

    // A text file as CA certificate: status 5, the upload gone, the stored one kept, no restart.
    Upload(ca, "notes.pem", "", "not a certificate\n");
    EXPECT_EQ(Get("uploadFileStatus", ca), "5");
    EXPECT_FALSE(m_Board.Exists("/mnt/upload/notes.pem"));
    EXPECT_EQ(Get("dot1xsupplicantCaCertificate"), caIssuer);
    EXPECT_EQ(Get("dot1xsupplicantCaCertificateFile"), "/var/config/access/caCert/ca.pem");
    EXPECT_EQ(m_Board.Read("/var/config/access/caCert/ca.pem"), HostFile(m_Pki.Path("ca.pem")));
    EXPECT_EQ(m_Schedule.GetPendingCount(), 0u);

    // The same name again, another certificate: replaced in place.
    Upload(ca, "ca.pem", "server.pem");
    EXPECT_EQ(Get("dot1xsupplicantCaCertificateFile"), "/var/config/access/caCert/ca.pem");
    EXPECT_EQ(m_Board.Read("/var/config/access/caCert/ca.pem"), HostFile(m_Pki.Path("server.pem")));

    // An expired client certificate that is no CA is stored; a second one under another name
    // replaces it. A name that is no portable file name is made one.
    Upload(client, "old client.pem", "expired.pem");
    EXPECT_EQ(Get("dot1xsupplicantClientCertificateFile"), "/var/config/access/clientCert/old_client.pem");
    Upload(client, "client.pem", "client.pem");
    EXPECT_EQ(Get("uploadFileStatus", client), "1");
    EXPECT_EQ(Get("dot1xsupplicantClientCertificateFile"), "/var/config/access/clientCert/client.pem");
    EXPECT_EQ(Get("dot1xsupplicantClientCertificate"), caIssuer);
    EXPECT_FALSE(m_Board.Exists("/var/config/access/clientCert/old_client.pem"));

    // The client certificate's key; its name is published as uploaded.
    Upload(key, "key.txt", "client.key");
    EXPECT_EQ(Get("uploadFileStatus", key), "1");
    EXPECT_EQ(Get("dot1xsupplicantPrivateKey"), "key.txt");
    EXPECT_EQ(Get("dot1xsupplicantPrivateKeyFile"), "/var/config/access/privateKey/key.txt");
    ASSERT_EQ(::stat(m_Board.Host("/var/config/access/privateKey/key.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A key that cannot be stored (a folder stands where it would go): status 5, the stored
    // key and the variables as they were.
    std::filesystem::create_directories(m_Board.Host("/var/config/access/privateKey/key2.txt/x"));
    Upload(key, "key2.txt", "client.key");
    EXPECT_EQ(Get("uploadFileStatus", key), "5");
    EXPECT_EQ(Get("dot1xsupplicantPrivateKey"), "key.txt");
    EXPECT_EQ(Get("dot1xsupplicantPrivateKeyFile"), "/var/config/access/privateKey/key.txt");
    EXPECT_EQ(m_Board.Read("/var/config/access/privateKey/key.txt"), HostFile(m_Pki.Path("client.key")));
    EXPECT_FALSE(m_Board.Exists("/mnt/upload/key2.txt"));
}

// An upload is checked before anything is replaced, and reports one status: what is no
// certificate, no key, not the stored certificate's key, empty, too large, or no regular file
// gets 5 alone (never a 1 first), and the stored files and variables stay as they were.
TEST_F(Dot1xSupplicantSimTest, RefusedUploadsReportOnceAndKeepTheStoredFiles)
{
    Build();
    const CSF::COid ca = m_Supplicant->CaCertRow();
    const CSF::COid client = m_Supplicant->ClientCertRow();
    const CSF::COid key = m_Supplicant->PrivateKeyRow();
    Upload(ca, "ca.pem", "ca.pem");
    Upload(client, "client.pem", "client.pem");
    Upload(key, "client.key", "client.key");
    ASSERT_EQ(Get("uploadFileStatus", key), "1");
    const std::pair<const char*, const char*> stored[] = {
        {"dot1xsupplicantCaCertificateFile", "/var/config/access/caCert/ca.pem"},
        {"dot1xsupplicantClientCertificateFile", "/var/config/access/clientCert/client.pem"},
        {"dot1xsupplicantPrivateKeyFile", "/var/config/access/privateKey/client.key"},
    };
    std::vector<std::string> storedBytes;
    for (const auto& [variable, path] : stored)
    {
        ASSERT_EQ(Get(variable), path);
        storedBytes.push_back(m_Board.Read(path));
    }

    // Every status the rows are given, in order.
    struct StatusLog : CSF::IManagedEventSink
    {
        void HandleEvent(const std::string&, const CSF::COid& instance, const std::string&,
                         const std::string& value, const CParam&) override
        {
            std::lock_guard<std::mutex> lock(mutex);
            values.push_back(instance.ToString() + "=" + value);
        }
        std::mutex mutex;
        std::vector<std::string> values;
    } statuses;
    CSF::CServerDataEngine& engine = m_Server->GetDataEngine();
    for (const CSF::COid* row : {&ca, &client, &key})
    {
        ASSERT_TRUE(engine.SubscribeVar("uploadFileStatus", &statuses, row->ToString()).Success());
    }
    const std::string random = TestPki::Openssl({"rand", "4096"});
    const struct
    {
        const char* what;
        CSF::COid row;
        const char* pkiFile;  // else the text, or the kind of node below
        std::string text;
        const char* node;  // "fifo", "folder", "huge" or nullptr for a file
    } cases[] = {
        {"random bytes as CA", ca, "", random, nullptr},
        {"an empty CA", ca, "", "", nullptr},
        {"a key as client certificate", client, "client.key", "", nullptr},
        {"random bytes as key", key, "", random, nullptr},
        {"an empty key", key, "", "", nullptr},
        {"a certificate as key", key, "client.pem", "", nullptr},
        {"the key of another certificate", key, "server.key", "", nullptr},
        {"a named pipe as key", key, "", "", "fifo"},
        {"a folder as CA", ca, "", "", "folder"},
        {"2 GiB as key", key, "", "", "huge"},
        {"2 GiB as client certificate", client, "", "", "huge"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string host = m_Board.Host("/mnt/upload/up");
        std::filesystem::remove_all(host);
        const std::string r = c.row.ToString();
        ASSERT_TRUE(engine.UpdateVar("uploadFileStatus", c.row, "0").Success());
        Quiet();
        {
            std::lock_guard<std::mutex> lock(statuses.mutex);
            statuses.values.clear();
        }
        if (c.node == nullptr)
        {
            Upload(c.row, "up", c.pkiFile, c.text);
        }
        else
        {
            if (std::string(c.node) == "fifo")
            {
                ASSERT_EQ(::mkfifo(host.c_str(), 0600), 0);
            }
            else if (std::string(c.node) == "folder")
            {
                std::filesystem::create_directories(host);
            }
            else
            {
                std::ofstream(host).close();
                std::filesystem::resize_file(host, uint64_t(2) << 30);  // sparse
            }
            ASSERT_TRUE(Write({{"uploadFileName" + r, "up"}, {"uploadProcessFile" + r, "1"}}));
        }
        {
            std::lock_guard<std::mutex> lock(statuses.mutex);
            EXPECT_EQ(statuses.values, std::vector<std::string>{r + "=5"});
        }
        for (size_t i = 0; i < std::size(stored); ++i)
        {
            EXPECT_EQ(Get(stored[i].first), stored[i].second);
            EXPECT_EQ(m_Board.Read(stored[i].second), storedBytes[i]);
        }
        // A refused regular upload is gone; a pipe or a folder is not the daemon's to remove.
        EXPECT_EQ(std::filesystem::exists(host), c.node != nullptr && std::string(c.node) != "huge");
    }
    for (const CSF::COid* row : {&ca, &client, &key})
    {
        ASSERT_TRUE(engine.UnsubscribeVar("uploadFileStatus", &statuses, row->ToString()).Success());
    }

    // An encrypted key opens with the stored key password only.
    const std::string encrypted =
        TestPki::Openssl({"pkcs8", "-topk8", "-in", m_Pki.Path("client.key"), "-passout", "pass:k3y pass"});
    Upload(key, "sealed.key", "", encrypted);
    EXPECT_EQ(Get("uploadFileStatus", key), "5");
    EXPECT_EQ(Get("dot1xsupplicantPrivateKeyFile"), "/var/config/access/privateKey/client.key");
    ASSERT_TRUE(Write({{"dot1xsupplicantPrivateKeyPassword.1", "k3y pass"}}));
    Upload(key, "sealed.key", "", encrypted);
    EXPECT_EQ(Get("uploadFileStatus", key), "1");
    EXPECT_EQ(Get("dot1xsupplicantPrivateKeyFile"), "/var/config/access/privateKey/sealed.key");
    EXPECT_EQ(m_Board.Read("/var/config/access/privateKey/sealed.key"), encrypted);
    EXPECT_FALSE(m_Board.Exists("/var/config/access/privateKey/client.key"));
}

// Every setting and the three upload rows take writes from administrators only: anyone else
// could take the unit off its protected network. An upload row of another owner stays open.
TEST_F(Dot1xSupplicantSimTest, SettingsAndUploadsAreForAdministratorsOnly)
{
    Build();
    CSF::CServerDataEngine& engine = m_Server->GetDataEngine();
    const CSF::COid other = CSF::COid::Str2Oid("Other", false);
    ASSERT_TRUE(engine.InsertRow("Upload", CSF::COid(".0"), other).Success());
    // A good write first: a refusal below that stored anything would show against it.
    ASSERT_TRUE(Write({{"dot1xsupplicantUserName.1", "admin-set"}}));
    const std::string ca = m_Supplicant->CaCertRow().ToString();
    const std::string client = m_Supplicant->ClientCertRow().ToString();
    const std::string key = m_Supplicant->PrivateKeyRow().ToString();
    const std::pair<std::string, std::string> refused[] = {
        {"dot1xsupplicantEnable.1", "1"},
        {"dot1xsupplicantEapType.1", "2"},
        {"dot1xsupplicantUserName.1", "intruder"},
        {"dot1xsupplicantPassword.1", "secret"},
        {"dot1xsupplicantPrivateKeyPassword.1", "secret"},
        {"dot1xsupplicantServerCertificateEnable.1", "1"},
        {"dot1xsupplicantApply.1", "1"},
        {"uploadFileName" + ca, "ca.pem"},
        {"uploadProcessFile" + ca, "1"},
        {"uploadFileName" + client, "client.pem"},
        {"uploadProcessFile" + client, "1"},
        {"uploadFileName" + key, "key.pem"},
        {"uploadProcessFile" + key, "1"},
    };
    for (const auto& write : refused)
    {
        EXPECT_FALSE(Write({write}, false)) << write.first;
        EXPECT_TRUE(Write({write}, true)) << write.first;
        EXPECT_TRUE(Write({{"dot1xsupplicantUserName.1", "admin-set"}}));
    }
    EXPECT_EQ(Get("dot1xsupplicantUserName"), "admin-set");
    EXPECT_TRUE(Write({{"uploadFileName" + other.ToString(), "edid.bin"}}, false));
    EXPECT_EQ(Get("uploadFileName", other), "edid.bin");
}

// Only a regular file inside the upload folder is taken: a link there (to a certificate or a
// secret elsewhere) and a path outside are refused with status 5, stored nothing and are left
// alone, as is what they name.
TEST_F(Dot1xSupplicantSimTest, UploadsThatAreLinksOrLieElsewhereAreRefused)
{
    Build();
    m_Board.Write("/var/secret/key.pem", "the unit's own secret\n");
    std::filesystem::copy_file(m_Pki.Path("ca.pem"), m_Board.Host("/var/secret/ca.pem"));
    const struct
    {
        const char* what;
        CSF::COid row;
        const char* variable;  // the path variable that must stay empty
        const char* target;    // what the upload names, a unit path
        bool link;             // a link in the upload folder, else the path written directly
    } cases[] = {
        {"a link to a certificate as CA", m_Supplicant->CaCertRow(), "dot1xsupplicantCaCertificateFile",
         "/var/secret/ca.pem", true},
        {"a link to a certificate as client", m_Supplicant->ClientCertRow(),
         "dot1xsupplicantClientCertificateFile", "/var/secret/ca.pem", true},
        {"a link to a secret as key", m_Supplicant->PrivateKeyRow(), "dot1xsupplicantPrivateKeyFile",
         "/var/secret/key.pem", true},
        {"a certificate outside the folder", m_Supplicant->CaCertRow(), "dot1xsupplicantCaCertificateFile",
         "/var/secret/ca.pem", false},
        {"a key outside the folder", m_Supplicant->PrivateKeyRow(), "dot1xsupplicantPrivateKeyFile",
         "/var/secret/key.pem", false},
    };
    const std::string secret = m_Board.Read("/var/secret/key.pem");
    const std::string certificate = m_Board.Read("/var/secret/ca.pem");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string r = c.row.ToString();
        if (c.link)
        {
            std::filesystem::remove(m_Board.Host("/mnt/upload/link.pem"));
            std::filesystem::create_symlink(m_Board.Host(c.target), m_Board.Host("/mnt/upload/link.pem"));
            ASSERT_TRUE(Write({{"uploadFileName" + r, "link.pem"}, {"uploadProcessFile" + r, "1"}}));
            EXPECT_TRUE(std::filesystem::is_symlink(m_Board.Host("/mnt/upload/link.pem")));
        }
        else
        {
            ASSERT_TRUE(m_Server->GetDataEngine().UpdateVar("uploadFilePath", c.row, c.target).Success());
            ASSERT_TRUE(Write({{"uploadProcessFile" + r, "1"}}));
        }
        EXPECT_EQ(Get("uploadFileStatus", c.row), "5");
        EXPECT_EQ(Get(c.variable), "");
        EXPECT_EQ(m_Board.Read("/var/secret/key.pem"), secret);
        EXPECT_EQ(m_Board.Read("/var/secret/ca.pem"), certificate);
    }
    EXPECT_FALSE(m_Board.Exists("/var/config/access/caCert"));
    EXPECT_FALSE(m_Board.Exists("/var/config/access/clientCert"));
    EXPECT_FALSE(m_Board.Exists("/var/config/access/privateKey"));
    EXPECT_EQ(m_Schedule.GetPendingCount(), 1u);  // only the start-up job: nothing to restart for
}

}  // namespace
