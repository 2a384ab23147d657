// The RS-232 bridge through quorvaled: the daemon runs on a fresh simulated board in a network
// namespace of its own (so its fixed port 65129 meets no other daemon, and it may use the
// namespace's interfaces), socat stands for the serial line (a pty linked at the board's
// "/dev/ttyUL2") and for the TCP peers, and qvlctl drives and reads the data model.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "csf/COid.h"
#include "network/tests/HostText.h"
#include "sim/SimControlClient.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/SocatPty.h"
#include "testing/TempFolder.h"
#include "testing/TestBoardRoot.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"
#include "testing/system/SimRegister.h"

namespace
{

using CSF::CDaemonHarness;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* SERIAL_PORT = "/dev/ttyUL2";
constexpr const char* SSH_SCRIPT = "/etc/init.d/ssh";

bool CanMakeNetworkNamespaces()
{
    static const bool can =
        ::getuid() == 0 && std::system(
                               "unshare -n sh -c 'ip link set lo up && ip link add qvl0 type veth peer "
                               "name qvl1' >/dev/null 2>&1") == 0;
    return can;
}

// A TCP peer of the bridge: socat in the daemon's network namespace, connected from its own
// loopback address, its stream through two pipes.
class SocatPeer
{
public:
    // options: more socat options of the connection (",linger=0": closing resets it).
    SocatPeer(pid_t daemon, const std::string& localIp, const std::string& options = "")
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("SocatPeer: no pipes");
        m_Socat = std::make_unique<ChildProcess>();
        if (!m_Socat->Start(
                std::vector<std::string>{"nsenter", "--net=/proc/" + std::to_string(daemon) + "/ns/net",
                                         "socat", "-b65536", "STDIO",
                                         "TCP:127.0.0.1:65129,bind=" + localIp + options},
                in[0], out[1]))
            throw std::runtime_error("SocatPeer: " + m_Socat->Error());
        ::close(in[0]);
        ::close(out[1]);
        m_In = in[1];
        m_Out = out[0];
    }
    ~SocatPeer()
    {
        Leave();
        ::close(m_In);
        ::close(m_Out);
    }
    SocatPeer(const SocatPeer&) = delete;
    SocatPeer& operator=(const SocatPeer&) = delete;

    void Send(const std::string& bytes) const
    {
        ASSERT_EQ(::write(m_In, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // What the peer received, until `count` bytes came or `limit` passed.
    std::string Receive(size_t count, std::chrono::milliseconds limit = 10000ms)
    {
        const auto end = Clock::now() + limit;
        while (m_Received.size() < count && Clock::now() < end)
            ReadSome(10);
        return m_Received.substr(0, std::min(count, m_Received.size()));
    }
    // Everything received so far.
    const std::string& Received()
    {
        ReadSome(0);
        return m_Received;
    }
    void Forget() { m_Received.clear(); }

    // Ends the connection (socat closes it when it ends).
    void Leave() { static_cast<void>(m_Socat->Stop(SIGTERM)); }  // the peer hangs up
    // socat's exit status once the bridge closed the connection (-1: still running at the limit).
    int Closed(std::chrono::milliseconds limit) { return m_Socat->Wait(limit); }

private:
    void ReadSome(int waitMs)
    {
        pollfd entry{m_Out, POLLIN, 0};
        if (::poll(&entry, 1, waitMs) <= 0)
            return;
        char buffer[65536];
        const ssize_t n = ::read(m_Out, buffer, sizeof(buffer));
        if (n > 0)
            m_Received.append(buffer, static_cast<size_t>(n));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    }

    std::unique_ptr<ChildProcess> m_Socat;
    int m_In = -1;
    int m_Out = -1;
    std::string m_Received;
};

class SerialBridgeProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!CanMakeNetworkNamespaces())
            GTEST_SKIP() << "needs root, unshare, ip and veth interfaces";
        ASSERT_TRUE(TestBoardRoot::CopySimulatedBoard(m_Board));
        m_Line = std::make_unique<SocatPty>(m_Board + SERIAL_PORT, m_Folder.Path() + "/line");
    }

    void TearDown() override
    {
        m_Peers.clear();
        m_FarUnit.reset();
    }

    // Starts quorvaled on (a copy of) the board in a network namespace of its own, after the
    // shell commands `setup` ran inside it.
    void StartDaemon(const std::string& setup = "true", const std::string& board = "")
    {
        m_Daemon = std::make_unique<CDaemonHarness>();
        CDaemonHarness::Options options;
        options.daemonPath = QVL_DAEMON_PATH;
        options.launcher = CDaemonHarness::InNewNamespace(setup);
        options.qvlctlPath = QVL_QVLCTL_PATH;
        options.boardDir = board.empty() ? m_Board : board;
        ASSERT_TRUE(m_Daemon->Start(options));
        // Set at the end of the server root's constructor: the bridge is running by then.
        ASSERT_TRUE(EventuallyFromProcess([&] { return Get("unitServerStatus.0") == "1"; }))
            << m_Daemon->Log();
    }

    int Qvlctl(const std::vector<std::string>& args)
    {
        m_Out.clear();
        m_Err.clear();
        return m_Daemon->Qvlctl(args, m_Out, m_Err);
    }
    std::string Get(const std::string& name) { return m_Daemon->Get(name); }
    void Set(const std::vector<std::string>& writes) { ASSERT_TRUE(m_Daemon->Set(writes)); }
    // The messages of the "SerialData" rows, oldest first (rows are named by their arrival
    // time; a dump lists them in the text order of their names), read byte-exact through the
    // client library.
    std::vector<std::string> DataRows()
    {
        std::vector<CSF::CsfVar> vars;
        EXPECT_TRUE(m_Daemon->Client().Tables({"SerialData"}, vars));
        std::vector<std::pair<CSF::COid, std::string>> rows;
        for (const CSF::CsfVar& var : vars)
            if (var.name == "serialdataMessage")
                rows.emplace_back(CSF::COid(var.instance), var.value);
        std::sort(rows.begin(), rows.end());
        std::vector<std::string> messages;
        for (const auto& row : rows)
            messages.push_back(row.second);
        return messages;
    }

    // A peer from localIp, proven connected: its first bytes reached the line.
    SocatPeer& Connect(const std::string& localIp, const std::string& options = "")
    {
        m_Peers.push_back(std::make_unique<SocatPeer>(m_Daemon->Pid(), localIp, options));
        SocatPeer& peer = *m_Peers.back();
        const std::string hello = "hello from " + localIp + "\n";
        peer.Send(hello);
        EXPECT_EQ(m_Line->Receive(hello.size()), hello);
        return peer;
    }

    std::vector<std::string> Threads()
    {
        std::vector<std::string> names;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(m_Daemon->Pid()) + "/task"))
        {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            names.push_back(name);
        }
        return names;
    }
    bool HasThread(const std::string& name)
    {
        const std::vector<std::string> names = Threads();
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    static std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string ReadBoardFile(const std::string& unitPath) { return ReadFile(m_Daemon->Root() + unitPath); }
    size_t SshRestarts()
    {
        const std::string calls = ReadBoardFile("/var/log/stub-calls.log");
        size_t count = 0;
        for (size_t at = calls.find("/etc/init.d/ssh restart\n"); at != std::string::npos;
             at = calls.find("/etc/init.d/ssh restart\n", at + 1))
            ++count;
        return count;
    }
    // Sends a text marker and waits for it on the line: the commits before it have run.
    void Settle()
    {
        Set({"serialCmdHexMode.1=2", "serialRawCmd.1=|"});
        ASSERT_EQ(m_Line->Receive(1), "|");
    }

    TempFolder m_Folder{"qvl-serial"};
    std::string m_Board = m_Folder.Path() + "/board";
    std::unique_ptr<SocatPty> m_Line;
    std::unique_ptr<CDaemonHarness> m_Daemon;
    std::vector<std::unique_ptr<SocatPeer>> m_Peers;
    std::unique_ptr<ChildProcess> m_FarUnit;
    std::string m_Out;
    std::string m_Err;
};

TEST_F(SerialBridgeProcessTest, LineBytesReachEveryPeerAsOneChunkPerReadTimeOut)
{
    StartDaemon();
    Set({"serialReadDataTimeout.1=400"});
    SocatPeer& first = Connect("127.0.0.5");
    SocatPeer& second = Connect("127.0.0.6");
    EXPECT_EQ(Get("serialConnectServerStatus.1"), "1");

    // Two writes within the read time-out make one chunk: one row, the same bytes to both.
    const std::string burst("\x00\xff\r\nab", 6);
    m_Line->Send(burst.substr(0, 3));
    std::this_thread::sleep_for(50ms);
    m_Line->Send(burst.substr(3));
    EXPECT_EQ(first.Receive(burst.size()), burst);
    EXPECT_EQ(second.Receive(burst.size()), burst);
    ASSERT_TRUE(EventuallyFromProcess([&] { return DataRows().size() == 1; }));
    EXPECT_EQ(DataRows(), std::vector<std::string>{burst});
    // What qvlctl --json shows of the row: valid JSON whose value begins with the NUL byte.
    ASSERT_EQ(Qvlctl({"--json", "dump", "SerialData"}), 0) << m_Err;
    const nlohmann::json shown = nlohmann::json::parse(m_Out);
    ASSERT_EQ(shown.size(), 1u) << m_Out;
    const std::string value = shown[0]["value"];
    EXPECT_EQ(value.substr(0, 1), std::string(1, '\0')) << m_Out;

    // A later burst is a chunk of its own.
    m_Line->Send("cd");
    EXPECT_EQ(first.Receive(burst.size() + 2), burst + "cd");
    ASSERT_TRUE(EventuallyFromProcess([&] { return DataRows().size() == 2; }));
    EXPECT_EQ(DataRows(), (std::vector<std::string>{burst, "cd"}));
}

// Another program holds port 65129 when the daemon starts: the line still carries commands
// and records what it receives, the failed bind is one log line, and the bridge binds the
// port and takes peers once the holder is gone.
TEST_F(SerialBridgeProcessTest, AHeldPortLeavesTheLineWorkingAndIsBoundWhenFree)
{
    // The holder is socat, started by the setup below, which notes its pid; it is ended once,
    // here or on the way out.
    struct Holder_t
    {
        std::string pidFile;
        void End()
        {
            const std::string pid = ReadFile(pidFile);
            if (!pid.empty() && std::remove(pidFile.c_str()) == 0)
                ::kill(static_cast<pid_t>(std::stol(pid)), SIGTERM);
        }
        ~Holder_t() { End(); }
    } holder{m_Folder.Path() + "/holder.pid"};
    const std::string listeners = "ss -Hltnp 'sport = :65129'";
    StartDaemon("(socat TCP-LISTEN:65129 OPEN:/dev/null </dev/null >/dev/null 2>&1 & echo $! >" + holder.pidFile +
                ") && for i in $(seq 200); do " + listeners + " | grep -q socat && break; sleep 0.05; done");

    Settle();
    Set({"serialRawCmd.1=on the line"});
    EXPECT_EQ(m_Line->Receive(11), "on the line");
    m_Line->Send("back");
    ASSERT_TRUE(EventuallyFromProcess([&] { return DataRows() == std::vector<std::string>{"back"}; }));
    EXPECT_EQ(m_Daemon->BoardLogCount("start tcp server failed: Address already in use"), 1u);

    holder.End();
    const std::string inNamespace = "nsenter --net=/proc/" + std::to_string(m_Daemon->Pid()) + "/ns/net ";
    ASSERT_TRUE(EventuallyFromProcess(
        [&] { return std::system((inNamespace + listeners + " | grep -q quorvaled").c_str()) == 0; }));
    SocatPeer& peer = Connect("127.0.0.5");
    Settle();
    EXPECT_EQ(peer.Receive(1), "|");
    EXPECT_EQ(Get("serialConnectServerStatus.1"), "1");
    EXPECT_EQ(m_Daemon->BoardLogCount("start tcp server failed"), 1u);
}

TEST_F(SerialBridgeProcessTest, PeerBytesReachTheLineUnchanged)
{
    StartDaemon();
    SocatPeer& peer = Connect("127.0.0.5");
    std::string bytes;
    for (int b = 0; b < 256; ++b)
        bytes += static_cast<char>(b);
    peer.Send(bytes);
    EXPECT_EQ(m_Line->Receive(bytes.size()), bytes);
}

// A peer that resets its connection while the line keeps sending costs neither the daemon nor
// the other peer anything.
TEST_F(SerialBridgeProcessTest, APeerThatResetsCostsTheOthersNothing)
{
    StartDaemon();
    Set({"serialReadDataTimeout.1=0"});
    SocatPeer& resetting = Connect("127.0.0.5", ",linger=0");
    SocatPeer& staying = Connect("127.0.0.6");
    std::string sent;
    for (int i = 0; i < 20; ++i)
    {
        const std::string chunk = "line" + std::to_string(i) + ";";
        m_Line->Send(chunk);
        sent += chunk;
        if (i == 5)
            resetting.Leave();
        ASSERT_EQ(staying.Receive(sent.size()), sent) << "chunk " << i;
    }
    EXPECT_EQ(Get("serialConnectServerStatus.1"), "1");
    staying.Send("ok");
    EXPECT_EQ(m_Line->Receive(2), "ok");
}

// A peer that stops reading freezes nobody: the line is still read, the peer that reads gets
// every byte, and a new peer connects and reaches the line. The namespace's TCP buffers are
// small, so past the stuck socat's own buffer and pipe the daemon's sends meet it at once.
TEST_F(SerialBridgeProcessTest, APeerThatStopsReadingFreezesNobody)
{
    StartDaemon("sysctl -qw net.ipv4.tcp_rmem='4096 4096 4096' net.ipv4.tcp_wmem='4096 4096 4096'");
    Set({"serialReadDataTimeout.1=0"});
    Connect("127.0.0.5");  // read no more from here on
    SocatPeer& reading = Connect("127.0.0.6");
    // 640 KiB: more than the stuck peer's socat, pipe, sockets and queue in the daemon hold.
    std::string sent;
    for (int i = 0; i < 640; ++i)
    {
        std::string block(1024, 'a');
        for (size_t k = 0; k < block.size(); ++k)
            block[k] = static_cast<char>('a' + (i + k) % 26);
        m_Line->Send(block);
        sent += block;
        ASSERT_EQ(reading.Receive(sent.size()).size(), sent.size()) << "block " << i;
    }
    EXPECT_EQ(reading.Received(), sent);
    Connect("127.0.0.7");  // its greeting reaches the line
    EXPECT_EQ(Get("serialConnectServerStatus.1"), "1");
}

TEST_F(SerialBridgeProcessTest, TheDataLogKeepsTheLast200ChunksOfTheRun)
{
    StartDaemon();
    Set({"serialReadDataTimeout.1=0"});
    SocatPeer& peer = Connect("127.0.0.5");
    std::string expected;
    for (int i = 0; i < 250; ++i)
    {
        char chunk[8];
        std::snprintf(chunk, sizeof(chunk), "c%03d;", i);
        m_Line->Send(chunk);
        expected += chunk;
        // The next bytes make a chunk of their own once the peer has this one.
        ASSERT_EQ(peer.Receive(expected.size()), expected) << "chunk " << i;
    }
    std::vector<std::string> rows;
    ASSERT_TRUE(EventuallyFromProcess(
        [&]
        {
            rows = DataRows();
            return rows.size() == 200 && rows.back() == "c249;";
        }))
        << rows.size();
    for (size_t k = 0; k < rows.size(); ++k)
    {
        char chunk[24];  // room for any size_t: GCC 12 at -O2 warns of a truncation otherwise
        std::snprintf(chunk, sizeof(chunk), "c%03zu;", k + 50);
        EXPECT_EQ(rows[k], chunk);
    }
}

// The peers are told apart by address and port: the status stays 1 while any is connected,
// also when two come from one address.
TEST_F(SerialBridgeProcessTest, ServerStatusFollowsTheLastPeer)
{
    StartDaemon();
    EXPECT_EQ(Get("serialConnectServerStatus.1"), "2");
    Connect("127.0.0.5").Leave();
    ASSERT_TRUE(EventuallyFromProcess([&] { return Get("serialConnectServerStatus.1") == "2"; }));

    SocatPeer& first = Connect("127.0.0.5");
    SocatPeer& second = Connect("127.0.0.5");
    EXPECT_EQ(Get("serialConnectServerStatus.1"), "1");
    first.Leave();
    // A status written for the first peer's end would show within this time.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(Get("serialConnectServerStatus.1"), "1");
    second.Send("still here");
    EXPECT_EQ(m_Line->Receive(10), "still here");
    second.Leave();
    EXPECT_TRUE(EventuallyFromProcess([&] { return Get("serialConnectServerStatus.1") == "2"; }));
}

// One host cannot take every place: its ninth connection is closed at once, while another
// address still connects and every peer still gets the line.
TEST_F(SerialBridgeProcessTest, OneAddressHoldsAtMostEightPlaces)
{
    StartDaemon();
    Set({"serialReadDataTimeout.1=0"});
    std::vector<SocatPeer*> held;
    for (int i = 0; i < 8; ++i)
        held.push_back(&Connect("127.0.0.5"));
    m_Peers.push_back(std::make_unique<SocatPeer>(m_Daemon->Pid(), "127.0.0.5"));
    EXPECT_EQ(m_Peers.back()->Closed(10s), 0) << "the ninth connection from one address stays open";
    SocatPeer& other = Connect("127.0.0.6");
    m_Line->Send("to all");
    EXPECT_EQ(other.Receive(6), "to all");
    for (SocatPeer* peer : held)
        EXPECT_EQ(peer->Receive(6), "to all");
    EXPECT_TRUE(EventuallyFromProcess(
        [&] { return m_Daemon->Log().find("Refused client 127.0.0.5:") != std::string::npos; }))
        << m_Daemon->Log();
}

TEST_F(SerialBridgeProcessTest, CommandsReachTheLineAndThePeersAsTheirModeSays)
{
    StartDaemon();
    SocatPeer& peer = Connect("127.0.0.5");
    const struct
    {
        const char* hexMode;
        std::string command;
        std::string sent;  // empty: nothing
    } cases[] = {
        {"1", "0D0A", "\r\n"}, {"1", "00ff7E", std::string("\x00\xff~", 3)},
        {"1", "0D0", ""},  // odd length
        {"1", "zz", ""},   // not hexadecimal
        {"1", "0x", ""},       {"1", "", ""},
        {"2", "0D0A", "0D0A"}, {"2", std::string("a\xff", 2), std::string("a\xff", 2)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("mode " + std::string(c.hexMode) + " command \"" + c.command + "\"");
        Set({std::string("serialCmdHexMode.1=") + c.hexMode, "serialRawCmd.1=" + c.command});
        // A text marker after each command: what arrives before it is what the command sent.
        Set({"serialCmdHexMode.1=2", "serialRawCmd.1=|"});
        EXPECT_EQ(m_Line->Receive(c.sent.size() + 1), c.sent + "|");
        EXPECT_EQ(peer.Receive(c.sent.size() + 1), c.sent + "|");
        peer.Forget();
    }
}

TEST_F(SerialBridgeProcessTest, StoredCommandsAreSentByName)
{
    StartDaemon();
    SocatPeer& peer = Connect("127.0.0.5");
    // Row status 5 takes a row only with both the command and its mode.
    EXPECT_EQ(Qvlctl({"set", "serialcustomercmdRowStatus.1.3=5", "serialcustomercmdRawCmd.1.3=50574F4E0D"}),
              1);
    Set({"serialcustomercmdRowStatus.1.3=5", "serialcustomercmdRawCmd.1.3=50574F4E0D",
         "serialcustomercmdHexMode.1.3=1", "serialcustomercmdName.1.3=Power on"});
    ASSERT_EQ(Qvlctl({"row-create", "SerialCustomerCmd", ".1.4", "serialcustomercmdRawCmd=off"}), 0) << m_Err;

    Set({"serialControlCmd.1=.1.3"});
    EXPECT_EQ(m_Line->Receive(5), "PWON\r");
    Set({"serialControlCmd.1=.1.9"});  // no such row: nothing
    Set({"serialControlCmd.1=.1.4"});
    EXPECT_EQ(m_Line->Receive(3), "off");
    EXPECT_EQ(peer.Receive(8), "PWON\roff");

    // A change of a stored command is sent from then on; a removed one is gone.
    Set({"serialcustomercmdRawCmd.1.4=OFF"});
    Set({"serialControlCmd.1=.1.4"});
    EXPECT_EQ(m_Line->Receive(3), "OFF");
    ASSERT_EQ(Qvlctl({"row-remove", "SerialCustomerCmd", ".1.4"}), 0) << m_Err;
    Set({"serialControlCmd.1=.1.4", "serialRawCmd.1=|"});
    EXPECT_EQ(m_Line->Receive(1), "|");
    EXPECT_NE(ReadBoardFile("/var/log/quorvaled.log").find("Not found in the cmd map."), std::string::npos);
}

TEST_F(SerialBridgeProcessTest, SshPortRewritesTheScriptAndRestartsSsh)
{
    StartDaemon();
    const std::string original = ReadBoardFile(SSH_SCRIPT);
    ASSERT_NE(original.find("SERIAL_CLIENT_PORT=65129\n"), std::string::npos) << original;
    for (const char* refused : {"0", "70000", "22x"})
    {
        EXPECT_EQ(Qvlctl({"set", std::string("serialClientPort.1=") + refused}), 1) << refused;
    }
    Settle();
    EXPECT_EQ(ReadBoardFile(SSH_SCRIPT), original);
    EXPECT_EQ(SshRestarts(), 0u);
    Set({"serialClientPort.1=2222"});
    ASSERT_TRUE(EventuallyFromProcess([&] { return SshRestarts() == 1; }));
    std::string expected = original;
    expected.replace(expected.find("65129"), 5, "2222");
    EXPECT_EQ(ReadBoardFile(SSH_SCRIPT), expected);
    EXPECT_EQ(fs::status(m_Daemon->Root() + SSH_SCRIPT).permissions() & fs::perms::all,
              static_cast<fs::perms>(0755));
    // The same port again changes nothing and restarts nothing; the next port does both.
    Set({"serialClientPort.1=2222"});
    Settle();
    EXPECT_EQ(SshRestarts(), 1u);
    Set({"serialClientPort.1=2223"});
    Settle();
    EXPECT_EQ(SshRestarts(), 2u);
    EXPECT_NE(ReadBoardFile(SSH_SCRIPT).find("SERIAL_CLIENT_PORT=2223\n"), std::string::npos);
}

// A receiver connects out across its eth0 to the address configured, and follows a new one.
TEST_F(SerialBridgeProcessTest, AReceiverConnectsOutAndFollowsANewAddress)
{
    // The far unit: a namespace whose socat greets each connection with the address it came
    // to and keeps what it receives in a file named after that address. (socat takes the
    // double quotes of an address itself, so the shell command has none.)
    const std::string received = m_Folder.Path() + "/received";
    fs::create_directory(received);
    const std::string farUnit = m_Folder.Path() + "/far-unit";
    WriteScript(farUnit,
                "#!/bin/sh\nip link set lo up\nexec socat TCP-LISTEN:65129,reuseaddr,fork "
                "SYSTEM:'echo from-$SOCAT_SOCKADDR; exec cat >>" +
                    received + "/$SOCAT_SOCKADDR'\n");
    m_FarUnit = std::make_unique<ChildProcess>();
    ASSERT_TRUE(m_FarUnit->Start({"unshare", "-n", farUnit})) << m_FarUnit->Error();
    const std::string far = std::to_string(m_FarUnit->Pid());
    ASSERT_TRUE(EventuallyFromProcess(
        [&] { return std::system(("nsenter -t " + far + " -n ss -ltn | grep -q :65129").c_str()) == 0; }));
    StartDaemon(
        "ip link add eth0 type veth peer name peer0 && ip addr add 192.0.2.5/24 dev eth0 && "
        "ip link set eth0 up && ip link set peer0 netns " +
        far + " && nsenter -t " + far +
        " -n sh -c \"ip addr add 192.0.2.9/24 dev peer0 && ip addr add 192.0.2.10/24 dev peer0 && "
        "ip link set peer0 up\"");
    EXPECT_EQ(Get("serialConnectClientStatus.1"), "2");
    EXPECT_TRUE(HasThread("SerialClientCon"));

    // A name that does not resolve: nothing is reached, and the next address still is.
    Set({"serialConnectIpAddress.1=no-such-unit.invalid", "serialConnectState.1=1"});
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(Get("serialConnectClientStatus.1"), "2");
    Set({"serialConnectIpAddress.1=192.0.2.9", "serialConnectNic.1=1"});
    ASSERT_TRUE(EventuallyFromProcess([&] { return Get("serialConnectClientStatus.1") == "1"; }))
        << m_Daemon->Log();
    EXPECT_EQ(m_Line->Receive(15), "from-192.0.2.9\n");
    m_Line->Send("to nine");
    ASSERT_TRUE(EventuallyFromProcess([&] { return ReadFile(received + "/192.0.2.9") == "to nine"; }));

    // A new address: the connection is dropped and made to the new one within about a second.
    const auto changed = Clock::now();
    Set({"serialConnectIpAddress.1=192.0.2.10"});
    EXPECT_EQ(m_Line->Receive(16), "from-192.0.2.10\n");
    EXPECT_LT(Clock::now() - changed, 5s);
    // The far unit may greet before the worker records the connection.
    EXPECT_TRUE(EventuallyFromProcess([&] { return Get("serialConnectClientStatus.1") == "1"; }));
    // The far unit holds one connection: the new one.
    EXPECT_TRUE(EventuallyFromProcess(
        [&]
        {
            return std::system(("test \"$(nsenter -t " + far +
                                " -n ss -Htn state established '( sport = :65129 )' | wc -l)\" = 1")
                                   .c_str()) == 0;
        }));
    m_Line->Send("to ten");
    ASSERT_TRUE(EventuallyFromProcess([&] { return ReadFile(received + "/192.0.2.10") == "to ten"; }));
    EXPECT_EQ(ReadFile(received + "/192.0.2.9"), "to nine");

    // Connecting off: closed on the next pass.
    Set({"serialConnectState.1=2"});
    EXPECT_TRUE(EventuallyFromProcess([&] { return Get("serialConnectClientStatus.1") == "2"; }));
}

// A transmitter has no client side: the client settings are stored and do nothing. Its board
// has no serial port either, and without one no data row is recorded.
TEST_F(SerialBridgeProcessTest, ATransmitterHasNoClientSide)
{
    StartDaemon();
    Set({"unitMode.0=2"});
    ASSERT_TRUE(EventuallyFromProcess([&] { return Get("inputselectionPrimary.0") == "1"; }));
    EXPECT_EQ(m_Daemon->Stop(), 0);
    const std::unique_ptr<CDaemonHarness> receiver = std::move(m_Daemon);
    fs::remove(receiver->Root() + SERIAL_PORT);
    StartDaemon("true", receiver->Root());
    EXPECT_EQ(Get("unitMode.0"), "2");
    EXPECT_TRUE(HasThread("SerialServerCon"));
    EXPECT_FALSE(HasThread("SerialClientCon"));

    // Were there a client side, it would reach the unit's own server at once.
    Set({"serialConnectIpAddress.1=127.0.0.1", "serialConnectState.1=1"});
    EXPECT_EQ(Get("serialConnectIpAddress.1"), "127.0.0.1");
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(Get("serialConnectClientStatus.1"), "2");
    EXPECT_EQ(Get("serialConnectServerStatus.1"), "2");
    EXPECT_TRUE(DataRows().empty());
}

// Stored settings are applied at the next start: the line is programmed, and a stored
// command is not sent again. Stopping never waits for serial input.
TEST_F(SerialBridgeProcessTest, StoredSettingsApplyAtStartAndCommandsDoNot)
{
    StartDaemon();
    Set({"serialSpeed.1=4", "serialParity.1=3", "serialRawCmd.1=once"});
    EXPECT_EQ(m_Line->Receive(4), "once");
    const auto stopping = Clock::now();
    EXPECT_EQ(m_Daemon->Stop(), 0);
    EXPECT_LT(Clock::now() - stopping, 10s);

    const std::unique_ptr<CDaemonHarness> first = std::move(m_Daemon);
    StartDaemon("true", first->Root());
    EXPECT_EQ(Get("serialSpeed.1"), "4");
    EXPECT_EQ(Get("serialRawCmd.1"), "");
    SocatPeer& peer = Connect("127.0.0.5");
    Settle();
    EXPECT_EQ(peer.Receive(1), "|");
    // The simulated FPGA starts from zero at each start: what it holds was programmed now.
    SimControlClient sim;
    ASSERT_TRUE(sim.ConnectRoot(m_Daemon->Root(), 5000));
    EXPECT_EQ(SimRegister(sim, 0x50101C), 9600u);
    EXPECT_EQ(SimRegister(sim, 0x501028), 0x203u);  // 8 data bits (code 3), even parity (code 2)
    sim.Close();
}

}  // namespace
