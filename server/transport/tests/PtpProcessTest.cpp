// PTP through the daemon. In a network namespace pair (root): quorvaled in side A on a board that
// lists eth0 only, linuxptp's ptp4l the only master of domain 127 in side B, tshark in B to see
// the Delay_Req frames the unit sends from eth0, pmc to read the master's identity. Outside a
// namespace: the simulated board opens no PTP socket at all.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/NetnsPair.h"
#include "testing/Ptp4lMaster.h"
#include "testing/TempFolder.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"
#include "testing/system/NetnsDaemonBoard.h"

namespace
{

using CSF::CDaemonHarness;
using std::chrono::milliseconds;

std::string ReadHost(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "00-11-22-33-44-55-66-77".
std::string IdentityText(uint64_t identity)
{
    char text[32];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X",
                  unsigned(identity >> 56) & 0xFF, unsigned(identity >> 48) & 0xFF,
                  unsigned(identity >> 40) & 0xFF, unsigned(identity >> 32) & 0xFF,
                  unsigned(identity >> 24) & 0xFF, unsigned(identity >> 16) & 0xFF,
                  unsigned(identity >> 8) & 0xFF, unsigned(identity) & 0xFF);
    return text;
}

// The socket inodes a process holds.
std::set<std::string> SocketInodes(pid_t pid)
{
    std::set<std::string> inodes;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 4096; ++fd)
    {
        char target[64] = {};
        if (::readlink((folder + std::to_string(fd)).c_str(), target, sizeof target - 1) > 0)
        {
            const std::string link(target);
            if (link.rfind("socket:[", 0) == 0)
            {
                inodes.insert(link.substr(8, link.size() - 9));
            }
        }
    }
    return inodes;
}

// The inodes of a /proc/net table (the column named "inode", or "Inode" for packet sockets)
// whose lines pass `keep`.
template <class Keep>
std::set<std::string> TableInodes(const std::string& path, Keep keep)
{
    std::set<std::string> inodes;
    std::istringstream in(ReadHost(path));
    std::string header;
    std::getline(in, header);
    std::vector<std::string> columns;
    {
        std::istringstream words(header);
        for (std::string word; words >> word;)
        {
            columns.push_back(word);
        }
    }
    size_t column = columns.size();
    for (size_t i = 0; i < columns.size(); ++i)
    {
        if (columns[i] == "inode" || columns[i] == "Inode")
        {
            column = i;
        }
    }
    for (std::string line; std::getline(in, line);)
    {
        std::vector<std::string> fields;
        std::istringstream words(line);
        for (std::string word; words >> word;)
        {
            fields.push_back(word);
        }
        // udp's lines write "tx_queue rx_queue" and "tr tm->when" as one field each.
        const size_t at = path.find("/udp") != std::string::npos ? column - 2 : column;
        if (at < fields.size() && keep(fields))
        {
            inodes.insert(fields[at]);
        }
    }
    return inodes;
}

bool Intersects(const std::set<std::string>& a, const std::set<std::string>& b)
{
    for (const std::string& x : a)
    {
        if (b.count(x) != 0)
        {
            return true;
        }
    }
    return false;
}

// UDP sockets bound to port 319 or 320.
bool PtpPort(const std::vector<std::string>& fields)
{
    return fields.size() > 1 && (fields[1].size() > 5 && (fields[1].substr(fields[1].size() - 5) == ":013F" ||
                                                          fields[1].substr(fields[1].size() - 5) == ":0140"));
}

// Whether the process holds a packet socket, and a UDP socket on port 319 or 320.
std::pair<bool, bool> PtpSockets(pid_t pid)
{
    const std::set<std::string> mine = SocketInodes(pid);
    const std::string net = "/proc/" + std::to_string(pid) + "/net/";
    return {Intersects(mine, TableInodes(net + "packet", [](const auto&) { return true; })),
            Intersects(mine, TableInodes(net + "udp", PtpPort))};
}

TEST(PtpProcessTest, OnTheSimulatedBoardNoPtpSocketIsOpened)
{
    CDaemonHarness daemon;
    CDaemonHarness::Options options;
    options.daemonPath = QVL_DAEMON_PATH;
    options.qvlctlPath = QVL_QVLCTL_PATH;
    ASSERT_TRUE(daemon.Start(options)) << daemon.Log();
    ASSERT_TRUE(EventuallyFromProcess(
        [&] { return daemon.Log().find("no PTP group is joined on") != std::string::npos; }))
        << daemon.Log();
    EXPECT_NE(daemon.Log().find("no PTP frame is sent on eth0"), std::string::npos);
    EXPECT_EQ(daemon.Get("ptpState.1"), "2");
    EXPECT_EQ(PtpSockets(daemon.Pid()), std::make_pair(false, false));
    EXPECT_EQ(daemon.Stop(), 0);
}

class PtpNetnsProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* tool : {"/usr/sbin/ptp4l", "/usr/sbin/pmc", "/usr/bin/tshark"})
        {
            if (::getuid() != 0 || ::access(tool, X_OK) != 0)
            {
                GTEST_SKIP() << "needs root, ptp4l, pmc and tshark (tools/install-deps installs them)";
            }
        }
        try
        {
            m_Pair = std::make_unique<NetnsPair>();
        }
        catch (const std::runtime_error& error)
        {
            GTEST_SKIP() << "no network namespaces here: " << error.what();
        }
    }

    void TearDown() override
    {
        if (m_Daemon)
        {
            static_cast<void>(m_Daemon->Stop());
        }
        for (Ptp4lMaster* master : {m_Ptp4l.get(), m_Second.get()})
        {
            if (master != nullptr)
            {
                static_cast<void>(master->Process().Stop(SIGTERM));
            }
        }
    }

    void StartPtp4l()
    {
        m_Ptp4l = std::make_unique<Ptp4lMaster>(*m_Pair, m_Folder.Path());
        ASSERT_TRUE(m_Ptp4l->Start()) << m_Ptp4l->Process().Error();
    }

    // quorvaled in side A, on a board whose only adapter is eth0.
    void StartDaemon()
    {
        m_Daemon =
            NetnsDaemonBoard::Start(*m_Pair, m_Folder.Path() + "/board", QVL_DAEMON_PATH, QVL_QVLCTL_PATH);
        ASSERT_NE(m_Daemon, nullptr);
    }

    std::string Get(const std::string& name) { return m_Daemon->Get(name); }

    // The clock identity a running ptp4l announces, as pmc reads it once ptp4l answers on its
    // management socket (it opens it a moment after it starts); 0 when it never does.
    static uint64_t IdentityOf(const Ptp4lMaster& master)
    {
        uint64_t identity = 0;
        static_cast<void>(EventuallyFromProcess(
            [&]
            {
                std::string answer;
                identity = master.Get("DEFAULT_DATA_SET", answer)
                               ? Ptp4lMaster::ParseIdentity(Ptp4lMaster::Field(answer, "clockIdentity"))
                               : 0;
                return identity != 0;
            }));
        return identity;
    }

    TempFolder m_Folder{"qvl-ptp-process"};
    std::unique_ptr<NetnsPair> m_Pair;
    std::unique_ptr<Ptp4lMaster> m_Ptp4l;
    std::unique_ptr<Ptp4lMaster> m_Second;
    std::unique_ptr<CDaemonHarness> m_Daemon;
};

TEST_F(PtpNetnsProcessTest, LocksToPtp4lPublishesTheMasterAndLosesIt)
{
    ChildProcess tshark;
    ASSERT_TRUE(m_Pair->CaptureInB(tshark,
                                   "udp dst port 319 and src host " + std::string(NetnsPair::kAddressA), 2,
                                   {"ptp.v2.messagetype", "ptp.v2.domainnumber", "eth.src"}))
        << tshark.Error() << tshark.Stderr();
    StartPtp4l();
    StartDaemon();
    ASSERT_TRUE(m_Daemon->Set({"ptpSyncMode.1=1", "ptpPortConnector.1=1", "ptpDomain.1=127"}));

    ASSERT_TRUE(EventuallyFromProcess([&] { return Get("ptpState.1") == "1"; }))
        << m_Daemon->Log() << m_Ptp4l->Process().Stdout();

    std::string answer;
    ASSERT_TRUE(m_Ptp4l->Get("DEFAULT_DATA_SET", answer)) << answer;
    const uint64_t identity = Ptp4lMaster::ParseIdentity(Ptp4lMaster::Field(answer, "clockIdentity"));
    ASSERT_NE(identity, 0u) << answer;
    const std::string peerMac = m_Pair->MacB();
    ASSERT_FALSE(peerMac.empty());

    // Software time stamps on a busy machine can throw the servo out of its lock for a moment,
    // and the reference clock is published only while locked: wait for a locked moment.
    const std::string refClock = "ptp=IEEE1588-2008:" + IdentityText(identity) + ":127";
    EXPECT_TRUE(EventuallyFromProcess([&] { return Get("ptpRefClock.1") == refClock; }))
        << Get("ptpRefClock.1") << " for " << refClock;
    EXPECT_EQ(Get("ptpCurrentClockIdentity.1"), IdentityText(identity));
    const std::string row =
        "." + std::to_string(identity & 0xFFFFFFFFU) + "." + std::to_string(identity >> 32);
    EXPECT_EQ(Get("ptpmasterClockIdentity" + row), std::to_string(identity));
    EXPECT_EQ(Get("ptpmasterSrcIpAddress" + row), NetnsPair::kAddressB);
    EXPECT_EQ(Get("ptpmasterSrcMacAddress" + row), peerMac);
    EXPECT_EQ(Get("ptpmasterDomainNumber" + row), "127");
    EXPECT_EQ(Get("ptpmasterIsSyncMaster" + row), "1");
    // In its own namespace the unit has its PTP sockets (the oracle the simulated board's test
    // relies on sees them).
    EXPECT_EQ(PtpSockets(m_Daemon->Pid()), std::make_pair(true, true));

    // The offset is rewritten every 200 ms: software time stamps never give the same twice in a row
    // for long, and it stays within a second.
    const std::string first = Get("ptpSampleOffsetNS.1");
    ASSERT_TRUE(EventuallyFromProcess([&] { return Get("ptpSampleOffsetNS.1") != first; }));
    EXPECT_EQ(Get("ptpSampleOffsetS.1"), "0");

    // Delay_Req (1) of domain 127 from the unit's eth0, through the raw socket.
    const std::string ownMac = m_Pair->MacA();
    ASSERT_FALSE(ownMac.empty());
    ASSERT_EQ(tshark.Wait(milliseconds(20000)), 0) << tshark.Stderr();
    const std::string frame = "0x01,127," + ownMac + "\n";
    EXPECT_EQ(tshark.Stdout(), frame + frame);

    // The master goes: the lock, the reference clock and the row go with it.
    static_cast<void>(m_Ptp4l->Process().Stop(SIGTERM));
    ASSERT_TRUE(EventuallyFromProcess([&] { return Get("ptpState.1") == "2"; })) << m_Daemon->Log();
    ASSERT_TRUE(EventuallyFromProcess(
        [&] { return Get("ptpmasterClockIdentity" + row) != std::to_string(identity); }));
    EXPECT_EQ(Get("ptpRefClock.1"), "");
    EXPECT_EQ(Get("ptpSampleOffsetNS.1"), "0");
    // The PTP threads end with the daemon.
    EXPECT_EQ(m_Daemon->Stop(), 0);
}

// Two ptp4l masters on one link: only the master the unit follows names its reference clock and
// ptpCurrentClockIdentity, and the unit ranks them as ptp4l's own priorities say.
TEST_F(PtpNetnsProcessTest, TheReferenceClockNamesTheFollowedMasterOnly)
{
    StartPtp4l();
    StartDaemon();
    ASSERT_TRUE(m_Daemon->Set({"ptpSyncMode.1=1", "ptpPortConnector.1=1", "ptpDomain.1=127"}));
    const uint64_t first = IdentityOf(*m_Ptp4l);
    ASSERT_NE(first, 0u);
    const auto row = [](uint64_t identity) {
        return "." + std::to_string(identity & 0xFFFFFFFFU) + "." + std::to_string(identity >> 32);
    };
    const auto refClock = [](uint64_t identity) { return "ptp=IEEE1588-2008:" + IdentityText(identity) + ":127"; };
    ASSERT_TRUE(EventuallyFromProcess([&] { return Get("ptpRefClock.1") == refClock(first); }))
        << Get("ptpRefClock.1") << m_Daemon->Log();
    EXPECT_EQ(Get("ptpCurrentClockIdentity.1"), IdentityText(first));

    // A worse master appears: its row comes, the followed master stays named.
    m_Second = std::make_unique<Ptp4lMaster>(*m_Pair, m_Folder.Path(),
                                             Ptp4lMaster::Options{"second", 200, "0a0b0c.fffe.0d0e0f"});
    ASSERT_TRUE(m_Second->Start()) << m_Second->Process().Error();
    const uint64_t second = IdentityOf(*m_Second);
    ASSERT_EQ(second, 0x0A0B0CFFFE0D0E0FULL);
    ASSERT_TRUE(m_Daemon->Reaches("ptpmasterClockIdentity" + row(second), std::to_string(second)));
    // A loaded machine can hold a master's Announce messages past the receipt time-out, and the
    // unit then follows the other for a while: the names are checked once the rows say the
    // first master is followed again (its row is written after the names, in the same event).
    const auto follows = [&](uint64_t followed, uint64_t other) {
        return EventuallyFromProcess([&] {
            return Get("ptpmasterIsSyncMaster" + row(followed)) == "1" &&
                   Get("ptpmasterIsSyncMaster" + row(other)) == "0";
        });
    };
    ASSERT_TRUE(follows(first, second));
    EXPECT_EQ(Get("ptpCurrentClockIdentity.1"), IdentityText(first));
    EXPECT_TRUE(EventuallyFromProcess([&] { return Get("ptpRefClock.1") == refClock(first); }))
        << Get("ptpRefClock.1");

    // The followed master leaves: the worse one is followed and named.
    static_cast<void>(m_Ptp4l->Process().Stop(SIGTERM));
    ASSERT_TRUE(EventuallyFromProcess([&] { return Get("ptpCurrentClockIdentity.1") == IdentityText(second); }))
        << Get("ptpCurrentClockIdentity.1") << m_Daemon->Log();
    EXPECT_TRUE(EventuallyFromProcess([&] { return Get("ptpRefClock.1") == refClock(second); }))
        << Get("ptpRefClock.1");

    // A better master appears (the first one again): it is followed and named.
    StartPtp4l();
    ASSERT_TRUE(EventuallyFromProcess([&] { return Get("ptpCurrentClockIdentity.1") == IdentityText(first); }))
        << Get("ptpCurrentClockIdentity.1") << m_Daemon->Log();
    EXPECT_TRUE(EventuallyFromProcess([&] { return Get("ptpRefClock.1") == refClock(first); }))
        << Get("ptpRefClock.1");
    EXPECT_TRUE(follows(first, second));

    // The worse master leaves: nothing changes. Then the followed one leaves: none is named.
    static_cast<void>(m_Second->Process().Stop(SIGTERM));
    ASSERT_TRUE(EventuallyFromProcess([&] {
        return Get("ptpmasterClockIdentity" + row(second)) != std::to_string(second) &&
               Get("ptpmasterIsSyncMaster" + row(first)) == "1";
    }));
    EXPECT_EQ(Get("ptpCurrentClockIdentity.1"), IdentityText(first));
    static_cast<void>(m_Ptp4l->Process().Stop(SIGTERM));
    ASSERT_TRUE(EventuallyFromProcess(
        [&] { return Get("ptpmasterClockIdentity" + row(first)) != std::to_string(first); }));
    EXPECT_EQ(Get("ptpCurrentClockIdentity.1"), "");
    EXPECT_TRUE(EventuallyFromProcess([&] { return Get("ptpRefClock.1").empty(); }));
    EXPECT_EQ(m_Daemon->Stop(), 0);
}

}  // namespace
