// The server root in this process on a fresh simulated board: start-up order, the unit status
// from alarms and the reset-key poll under the manual clock.
#include <gtest/gtest.h>

#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/LoggingEvent.hh>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "csf/COp.h"
#include "csf/IManagedEventSink.h"
#include "csfserver/CServerOpts.h"
#include "maintenance/LedController.h"
#include "processing/OsdGenerator.h"
#include "server/DiscoverFeatures.h"
#include "server/QuorvaleServer.h"
#include "server/tests/MediaControllerTestPeers.h"
#include "sim/SimRunPolicy.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "testing/TestBoardRoot.h"
#include "testing/TestPaths.h"
#include "testing/system/RecordingMemAdapter.h"
#include "testing/system/SimBoardRoot.h"
#include "usb/UsbSubsystem.h"
#include "xp/CClock.h"
#include "xp/CHostPolicy.h"

class QuorvaleServerTestPeer
{
public:
    static XP::CSchedule& Schedule(QuorvaleServer& server) { return server.m_MainSchedule; }
    static uint32_t PressCount(const QuorvaleServer& server) { return server.m_ResetKeyPressCount; }
    static CSF::CServerDataEngine& Engine(QuorvaleServer& server)
    {
        return server.m_CsfServer.GetDataEngine();
    }
    static void SetTimeZone(QuorvaleServer& server, const std::string& zone) { server.SetTimeZone(zone); }
    static bool IsListening(QuorvaleServer& server)
    {
        return CSF::CCsfServer::Current() == &server.m_CsfServer;
    }
    static SoftwareController& Software(QuorvaleServer& server) { return *server.m_SoftwareController; }
    static NmosSubsystemController& Nmos(QuorvaleServer& server) { return *server.m_NmosSubsystemController; }
    static OsdGenerator& Osd(QuorvaleServer& server) { return *server.m_OsdGenerator; }
    static UsbSubsystem& Usb(QuorvaleServer& server) { return *server.m_UsbSubsystem; }
    static void CorrectConfig(QuorvaleServer& server) { server.CorrectConfig(); }
    static void SetFactoryResetTimeLimit(QuorvaleServer& server, unsigned ms)
    {
        server.m_FactoryResetTimeLimitMs = ms;
    }
    // The LED controller built anew over another FPGA window (the test's has no board behind it).
    static void UseLedWindow(QuorvaleServer& server, IMemAdapter& fpga)
    {
        server.m_LedController = std::make_unique<LedController>(
            server.m_CsfServer, fpga, server.m_Board->I2cBus1(), server.m_Board->Gpio());
    }
    static void CheckOsdKey(QuorvaleServer& server) { server.CheckOsdKey(); }
};

namespace
{

// Calls a hook for each message of one category while it lives (on the logging thread).
class LogHook : public log4cpp::AppenderSkeleton
{
public:
    LogHook(const std::string& category, std::function<void(const std::string&)> hook)
        : log4cpp::AppenderSkeleton("hook." + category),
          m_Category(log4cpp::Category::getInstance(category)),
          m_Hook(std::move(hook))
    {
        m_Category.setPriority(log4cpp::Priority::DEBUG);
        m_Category.addAppender(*this);
    }
    ~LogHook() override { m_Category.removeAppender(this); }
    void close() override {}
    bool reopen() override { return true; }
    bool requiresLayout() const override { return false; }
    void setLayout(log4cpp::Layout*) override {}

protected:
    void _append(const log4cpp::LoggingEvent& event) override { m_Hook(event.message); }

private:
    log4cpp::Category& m_Category;
    std::function<void(const std::string&)> m_Hook;
};

// Holds the engine's delivery thread in the first event it delivers to this sink, until
// Release: every event queued after it waits meanwhile.
class DeliveryGate : public CSF::IManagedEventSink
{
public:
    DeliveryGate(CSF::CServerDataEngine& engine, const std::string& name)
        : m_Engine(engine), m_Name(name), m_Released(m_Release.get_future().share())
    {
        EXPECT_TRUE(m_Engine.SubscribeVar(m_Name, this, ".%").Success());
    }
    ~DeliveryGate() override
    {
        Release();
        static_cast<void>(m_Engine.UnsubscribeVar(m_Name, this, ".%"));
    }

    void HandleEvent(const std::string&, const CSF::COid&, const std::string&, const std::string&,
                     const CSF::CParam&) override
    {
        if (!m_Closed.exchange(true))
        {
            m_Released.wait();
        }
    }
    bool IsClosed() const { return m_Closed; }
    void Release()
    {
        if (!m_Opened.exchange(true))
        {
            m_Release.set_value();
        }
    }

private:
    CSF::CServerDataEngine& m_Engine;
    const std::string m_Name;
    std::promise<void> m_Release;
    std::shared_future<void> m_Released;
    std::atomic<bool> m_Closed{false};
    std::atomic<bool> m_Opened{false};
};

// Threads of this process.
size_t ThreadCount()
{
    size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        static_cast<void>(task);
        ++count;
    }
    return count;
}

// Whether a thread of this process carries name (as the kernel keeps it: 15 characters).
bool HasThreadNamed(const std::string& name)
{
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
        {
            return true;
        }
    }
    return false;
}

class QuorvaleServerTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // On the real clock again first: stopping the H.264/H.265 decoder's ring reader waits
        // for the reader's acknowledgement on the clock.
        m_ManualClock.reset();
        m_Server.reset();
    }

    void Start()
    {
        m_Options = std::make_unique<CSF::CServerOpts>(
            CSF::CServerOpts::FromArgs({"--root", m_Board.Root(), "--schema-dir", QVL_SCHEMA_DIR,
                                        "--database", "/var/config/save/test.db"}));
        m_Server = std::make_unique<QuorvaleServer>(*m_Options);
        ASSERT_TRUE(m_Server->IsRunning());
    }

    // Ready once every main-schedule event due within delayMs from now has run: a marker
    // event posted with that delay runs after them.
    std::future<void> PostMarker(uint32_t delayMs)
    {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ran = done->get_future();
        QuorvaleServerTestPeer::Schedule(*m_Server).AddEvent([done] { done->set_value(); }, delayMs);
        return ran;
    }

    // Returns once every main-schedule event due now has run.
    void Sync() { SyncAfter(0); }

    // Returns once every main-schedule event due within delayMs from now has run, on the real
    // clock: jobs that components post with a delay (the HDMI output sets an IP stream's timing
    // a second after its commit) run before a test switches to the manual clock.
    void SyncAfter(uint32_t delayMs)
    {
        ASSERT_EQ(PostMarker(delayMs).wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }

    // Returns once the work of the start is through on the real clock: every main-schedule job
    // due within the longest delay or period of the components' start-up jobs (the HDMI
    // output's, 3000 ms), then rounds of the engine's deliveries and the jobs they posted until
    // a round in which the main schedule ran nothing but its two markers. One round is not
    // enough: the start is a chain (a commit's writes bring another component's commit, which
    // may sleep on the clock between mailbox reads or around a reset pulse before its own
    // writes), and its length in real time depends on how many of those sleeps come before it.
    // A commit still to come when a test switches to the manual clock would never end.
    void Settle()
    {
        SyncAfter(SETTLE_MS);
        XP::CSchedule& schedule = QuorvaleServerTestPeer::Schedule(*m_Server);
        ASSERT_TRUE(WaitUntil(
            [&]
            {
                const size_t before = schedule.GetRunCount();
                Sync();
                Quiet();
                Sync();
                return schedule.GetRunCount() == before + 2;
            }));
    }

    // As SyncAfter, for main-schedule work that sleeps on the manual clock: the HDMI output's
    // and the audio routing's commits wait 10 ms between reads of the output chip's mailbox
    // handshake, which no chip on this board answers. The clock moves on in 10 ms steps until
    // the work is through, by an amount that real time decides: only for stretches whose
    // outcome does not hang on it (the key polls that come due meanwhile must find the key
    // released).
    void SyncGivingSleepsTime(uint32_t delayMs = 0)
    {
        std::future<void> ran = PostMarker(delayMs);
        ASSERT_TRUE(Eventually(
            [&]
            {
                if (ran.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                {
                    return true;
                }
                XP::CClock::Advance(10);
                return false;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(1)));
    }

    void Poll(bool pressed)
    {
        m_Board.Write("/sys/class/gpio/gpio364/value", pressed ? "0\n" : "1\n");
        XP::CClock::Advance(1000);
        Sync();
    }

    std::string Get(const std::string& name, const std::string& instance)
    {
        CSF::CDataEngine::AttachThread();
        std::string value = QuorvaleServerTestPeer::Engine(*m_Server)
                                .GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance)
                                .Val()
                                .ToString();
        CSF::CDataEngine::DetachThread();
        return value;
    }

    void Set(const std::string& name, const std::string& instance, const std::string& value)
    {
        CSF::CDataEngine::AttachThread();
        EXPECT_TRUE(QuorvaleServerTestPeer::Engine(*m_Server).UpdateVar(name, instance, value).Success());
        CSF::CDataEngine::DetachThread();
    }

    // Returns once the engine has delivered everything, also what its deliveries wrote.
    void Quiet()
    {
        CSF::CDataEngine::AttachThread();
        EXPECT_TRUE(QuorvaleServerTestPeer::Engine(*m_Server).WaitQuiet(std::chrono::seconds(30)));
        CSF::CDataEngine::DetachThread();
    }

    // As Quiet, while main-schedule work sleeps on the manual clock holding a lock that the
    // deliveries need (a receive-stream change waits for the decoder input's read thread,
    // which polls on the clock, to acknowledge its stop). The clock moves on in 10 ms steps,
    // as in SyncGivingSleepsTime, and under the same condition.
    void QuietGivingSleepsTime()
    {
        CSF::CDataEngine::AttachThread();
        EXPECT_TRUE(Eventually(
            [&]
            {
                if (QuorvaleServerTestPeer::Engine(*m_Server).WaitQuiet(std::chrono::milliseconds(1)))
                {
                    return true;
                }
                XP::CClock::Advance(10);
                return false;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(1)));
        CSF::CDataEngine::DetachThread();
    }

    // A unit-mode change as a client makes it, through with its relink and its defaults.
    void SwitchMode(const std::string& mode)
    {
        Set("unitMode", ".0", mode);
        Quiet();
        Sync();
    }

    size_t Count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        {
            ++n;
        }
        return n;
    }

    template <class Pred>
    static bool WaitUntil(Pred pred)
    {
        return Eventually(pred, std::chrono::seconds(30), std::chrono::milliseconds(10));
    }

    static constexpr const char* LINK = "/rfs/active/boot/system.bit";
    static constexpr uint32_t SETTLE_MS = 3100;
    SimBoardRoot m_Board;
    std::unique_ptr<CSF::CServerOpts> m_Options;
    std::unique_ptr<ManualClockScope> m_ManualClock;  // a test's switch, kept until the server is gone
    std::unique_ptr<QuorvaleServer> m_Server;
};

// Work that constructors post on the main schedule waits for the server to listen.
TEST_F(QuorvaleServerTest, ConstructorPostedWorkRunsAfterListening)
{
    QuorvaleServer* server = nullptr;
    std::atomic<bool> listenLogged{false};
    std::atomic<int> ranAfterListen{-1};
    std::atomic<bool> listeningWhenRun{false};
    bool posted = false;
    LogHook hook("qvl.QuorvaleServer",
                 [&](const std::string& message)
                 {
                     if (message == "QuorvaleServer(): Listen for clients")
                     {
                         listenLogged = true;
                     }
                     // Logged while the components are built: post as a component would.
                     if (message == "RegisterFeatures()" && server != nullptr && !posted)
                     {
                         posted = true;
                         QuorvaleServerTestPeer::Schedule(*server).AddEvent(
                             [&]
                             {
                                 listeningWhenRun = QuorvaleServerTestPeer::IsListening(*server);
                                 ranAfterListen = listenLogged ? 1 : 0;
                             },
                             0);
                     }
                 });
    m_Options = std::make_unique<CSF::CServerOpts>(
        CSF::CServerOpts::FromArgs({"--root", m_Board.Root(), "--schema-dir", QVL_SCHEMA_DIR}));
    // The object's address is known before its constructor runs, so the hook can reach its
    // schedule while it is being built.
    alignas(QuorvaleServer) static unsigned char storage[sizeof(QuorvaleServer)];
    server = reinterpret_cast<QuorvaleServer*>(storage);
    new (storage) QuorvaleServer(*m_Options);
    ASSERT_TRUE(posted);
    ASSERT_TRUE(WaitUntil([&] { return ranAfterListen >= 0; }));
    EXPECT_EQ(ranAfterListen, 1);
    EXPECT_TRUE(listeningWhenRun);

    m_Server.reset(server);
    EXPECT_EQ(Get("unitServerStatus", ".0"), "1");
    EXPECT_EQ(Get("unitStatus", ".0"), "1");
    EXPECT_EQ(m_Board.Read("/media/bootconf/boot_failure_cnt"), "boot_failure_cnt=0\n\n");
    EXPECT_EQ(m_Board.Read("/rfs/active/var/config/container_shared_msg"), "1");
    // The default zone text is empty: nothing to apply, the file stays.
    EXPECT_EQ(m_Board.Read("/etc/timezone"), "/etc/zoneinfo/UTC\n");
    // The receiver's USB export server loads its modules while the unit is built.
    EXPECT_EQ(m_Board.StubCalls(),
              "/sbin/modprobe usbip-core\n/sbin/modprobe usbip-host\n"
              "/bin/mount /dev/mmcblk0p2 /media/bootconf/\n/bin/sync\n/bin/umount /media/bootconf/\n");
    // Destroyed through the unique_ptr: storage is static, so release without delete.
    m_Server.release()->~QuorvaleServer();
}

TEST_F(QuorvaleServerTest, UnitStatusFollowsTheAlarms)
{
    Start();
    CSF::CServerDataEngine& engine = QuorvaleServerTestPeer::Engine(*m_Server);
    struct Step
    {
        const char* instance;
        const char* value;
        const char* status;
    };
    const Step steps[] = {
        {".1", "3", "2"}, {".2", "3", "2"},     {".1", "1", "2"},     // the second alarm still holds 3
        {".2", "1", "1"}, {".3", "false", "1"}, {".3", "TRUE", "1"},  // 1 with no alarm left: no change
        {".4", "3", "2"}, {".4", "2", "2"},     {".4", "1", "1"},
    };
    CSF::CDataEngine::AttachThread();
    for (const Step& s : steps)
    {
        EXPECT_TRUE(engine.UpdateVar("alarmState", s.instance, s.value).Success());
        engine.WaitIdle();
        EXPECT_EQ(Get("unitStatus", ".0"), s.status) << s.instance << "=" << s.value;
    }
    CSF::CDataEngine::DetachThread();
}

// The reset runs from a transmitter, so the relink to the receiver image shows. The engine's
// delivery is held while the reset runs: the unit-mode change that the reset writes cannot
// reach the server root before the reboot, so only the reset itself can have relinked by then.
TEST_F(QuorvaleServerTest, ResetKeyActsAtTheThirdConsecutivePressedPoll)
{
    Start();
    SwitchMode("2");
    ASSERT_EQ(m_Board.LinkTarget(LINK), "lite_transmit.bit");
    ASSERT_EQ(Get("danteaudiooutputAudioSource", ".1"), "1");
    // The transmitter's defaults make the HDMI input the active one, whose jobs read the
    // receiver chip, sleeping on the clock, which moves here only with the polls: the IP
    // stream instead.
    Set("inputselectionPrimary", ".0", "3");
    ASSERT_TRUE(WaitUntil([&] { return Get("inputselectionActiveSrc", ".0") == "3"; }));
    Quiet();
    // The delayed jobs of the switch run now, while the chips' handshakes sleep on the real
    // clock.
    Settle();
    m_ManualClock = std::make_unique<ManualClockScope>();
    const std::string startCalls = m_Board.StubCalls();

    // Two pressed polls, then released: nothing.
    Poll(true);
    Poll(true);
    EXPECT_EQ(QuorvaleServerTestPeer::PressCount(*m_Server), 2u);
    Poll(false);
    EXPECT_EQ(QuorvaleServerTestPeer::PressCount(*m_Server), 0u);
    EXPECT_EQ(m_Board.StubCalls(), startCalls) << "no reset, no reboot";
    EXPECT_EQ(Get("danteaudiooutputAudioSource", ".1"), "1");

    auto gate =
        std::make_unique<DeliveryGate>(QuorvaleServerTestPeer::Engine(*m_Server), "nmosLastConnectAncId");
    Set("nmosLastConnectAncId", ".0", "gate");
    ASSERT_TRUE(WaitUntil([&] { return gate->IsClosed(); }));

    // Held: the third poll resets. The marker write waits one second on the manual clock.
    Poll(true);
    Poll(true);
    m_Board.Write("/sys/class/gpio/gpio364/value", "0\n");
    XP::CClock::Advance(1000);
    ASSERT_TRUE(WaitUntil([&] { return Count(m_Board.StubCalls(), "/bin/mount") == 2; }))
        << m_Board.StubCalls();
    // The poll has read the key; polls that come due while the reset waits see it released.
    // The waits' deadlines are taken after the syncs, so advance until the reboot is asked for.
    m_Board.Write("/sys/class/gpio/gpio364/value", "1\n");
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            XP::CClock::Advance(1000);
            return Count(m_Board.StubCalls(), "/usr/sbin/reboot.sh") == 1;
        }))
        << m_Board.StubCalls();
    EXPECT_EQ(m_Board.LinkTarget(LINK), "lite_receive.bit") << "the reset relinks before the reboot";
    EXPECT_EQ(m_Board.StubCalls(), startCalls +
                                       "/bin/mount /dev/mmcblk0p2 /media/bootconf/\n/bin/sync\n"
                                       "/bin/umount /media/bootconf/\n/usr/sbin/default\n/bin/sync\n"
                                       "/usr/sbin/reboot.sh\n");
    EXPECT_EQ(m_Board.Read("/media/bootconf/boot_caused_by_reset"), "boot_caused_by_reset=1\n\n");

    // Delivered now: the unit-mode change back to the receiver finds the link in place. Its
    // defaults change the output's source and format, which the HDMI output commits, and the
    // audio source, whose status the input selection publishes on its next run and the audio
    // routing commits.
    gate.reset();
    QuietGivingSleepsTime();
    SyncGivingSleepsTime(SETTLE_MS);
    QuietGivingSleepsTime();
    SyncGivingSleepsTime();
    EXPECT_EQ(QuorvaleServerTestPeer::PressCount(*m_Server), 0u);
    EXPECT_EQ(Get("unitMode", ".0"), "1");
    EXPECT_EQ(Get("danteaudiooutputAudioSource", ".1"), "4");
    EXPECT_EQ(Get("inputselectionPrimary", ".0"), "3");
    EXPECT_EQ(m_Board.LinkTarget(LINK), "lite_receive.bit");
    EXPECT_EQ(Count(m_Board.StubCalls(), "/bin/sync"), Count(startCalls, "/bin/sync") + 2)
        << "no second relink";

    // Pressed again: counting starts from 0, so two polls do nothing.
    Poll(true);
    Poll(true);
    EXPECT_EQ(Count(m_Board.StubCalls(), "/usr/sbin/default"), 1u);
    EXPECT_EQ(Count(m_Board.StubCalls(), "/usr/sbin/reboot.sh"), 1u);
    EXPECT_EQ(QuorvaleServerTestPeer::PressCount(*m_Server), 2u);
}

// Relinking the image syncs and waits half a second, and the reset runs a script: none of it
// may hold the engine's thread, which every client request waits for. The work goes to the
// main schedule in the order the events came.
TEST_F(QuorvaleServerTest, SlowActionsRunOnTheMainScheduleNotInTheEngine)
{
    Start();
    // The start-up work first: the HDMI output's and the audio routing's first commits wait on
    // the output chip's mailbox handshake, the EDID library's restore of the default on the
    // receiver chip's flash, and each video path commit that the first status notices bring
    // pulses the generator reset, all sleeping on the clock.
    Settle();
    m_ManualClock = std::make_unique<ManualClockScope>();
    const std::string zone = m_Board.Read("/etc/timezone");
    Set("unitMode", ".0", "2");
    Set("datetimeTimeZone", ".0", "Europe/Berlin");
    // The half-second wait stands on the manual clock: the engine is free all the same.
    Quiet();
    ASSERT_TRUE(WaitUntil([&] { return m_Board.LinkTarget(LINK) == "lite_transmit.bit"; }));
    EXPECT_NE(Get("inputselectionPrimary", ".0"), "1") << "the defaults follow the wait";
    EXPECT_EQ(m_Board.Read("/etc/timezone"), zone) << "the zone waits behind the unit mode";

    ASSERT_TRUE(WaitUntil(
        [&]
        {
            XP::CClock::Advance(500);
            return Get("inputselectionPrimary", ".0") == "1";
        }));
    SyncGivingSleepsTime();
    EXPECT_EQ(m_Board.Read("/etc/timezone"), "/etc/zoneinfo/Europe/Berlin\n");
}

// utilityResetSettings is read as the utility service reads it: 0 asks for nothing. A reset
// script that hangs is stopped at its time limit, and the reset goes on to the receiver image.
TEST_F(QuorvaleServerTest, ResetRunsOnlyWhenAskedAndAHangingScriptIsStopped)
{
    Start();
    LogCapture log("qvl.QuorvaleServer", log4cpp::Priority::ERROR);
    SwitchMode("2");
    const std::string calls = m_Board.StubCalls();
    Set("utilityResetSettings", ".0", "0");
    Quiet();
    Sync();
    EXPECT_EQ(m_Board.StubCalls(), calls) << "0 asks for nothing";
    EXPECT_EQ(m_Board.LinkTarget(LINK), "lite_transmit.bit");

    m_Board.Write("/usr/sbin/default", "#!/bin/sh\nexec sleep 600\n");
    std::filesystem::permissions(m_Board.Host("/usr/sbin/default"), std::filesystem::perms::owner_all);
    QuorvaleServerTestPeer::SetFactoryResetTimeLimit(*m_Server, 300);
    Set("utilityResetSettings", ".0", "1");
    ASSERT_TRUE(WaitUntil([&] { return m_Board.LinkTarget(LINK) == "lite_receive.bit"; }));
    EXPECT_EQ(log.Count("ProcessFactoryReset(): /usr/sbin/default did not end within 300 ms and was stopped"),
              1u);
}

// A fresh and a reset unit show the receiver column of the unit-mode defaults, whatever was
// chosen before: the schema's defaults are that column, and the column written on a change
// back to the receiver is the same.
TEST_F(QuorvaleServerTest, ReceiverDefaultsAreTheSchemaDefaults)
{
    Start();
    CSF::CServerDataEngine& engine = QuorvaleServerTestPeer::Engine(*m_Server);
    const std::pair<const char*, const char*> receiver[] = {
        {"analogaudioDirection", ".1"},        {"analogaudioInputAudioSource", ".1"},
        {"inputselectionPrimary", ".0"},       {"inputselectionAudioSource", ".0"},
        {"danteaudiooutputAudioSource", ".1"},
    };
    const char* column[] = {"2", "4", "3", "4", "4"};
    for (size_t i = 0; i < 5; ++i)
    {
        EXPECT_EQ(engine.Schema().Vars().at(receiver[i].first).defaultValue, column[i]) << receiver[i].first;
    }

    // A receiver whose selections were changed, reset by a client.
    for (const auto& [name, instance] : receiver)
    {
        Set(name, instance, "1");
    }
    CSF::CDataEngine::AttachThread();
    EXPECT_TRUE(engine
                    .ExecuteClientTxn(CSF::CDataEngine::DB_AUTH_USER,
                                      {CSF::COp("utilityResetSettings", CSF::COid(".0"), CSF::CParam("1"))},
                                      true)
                    .Success());
    CSF::CDataEngine::DetachThread();
    Quiet();
    Sync();
    for (size_t i = 0; i < 5; ++i)
    {
        EXPECT_EQ(Get(receiver[i].first, receiver[i].second), column[i]) << "reset: " << receiver[i].first;
    }

    // The same column after a transmitter goes back to receiving.
    SwitchMode("2");
    EXPECT_EQ(Get("inputselectionPrimary", ".0"), "1");
    SwitchMode("1");
    for (size_t i = 0; i < 5; ++i)
    {
        EXPECT_EQ(Get(receiver[i].first, receiver[i].second), column[i]) << "mode: " << receiver[i].first;
    }
}

// The start-up corrections, one case per rule and its neighbours: the IP groups by the build's
// features in either mode, and a transmitter's selections that only a receiver can use.
TEST_F(QuorvaleServerTest, CorrectConfigRules)
{
    Start();
    const char* const vars[][2] = {
        {"inputselectionIpGroup", ".0"},
        {"inputselectionAudioIpGroup", ".0"},
        {"inputselectionPrimary", ".0"},
        {"inputselectionAudioSource", ".0"},
        {"analogaudioInputAudioSource", ".1"},
        {"danteaudiooutputAudioSource", ".1"},
        {"outputVideoMode", ".0"},
    };
    struct Case
    {
        bool ipmx;
        bool avcHevc;
        const char* mode;
        std::array<const char*, 7> before;
        std::array<const char*, 7> after;
    };
    const Case cases[] = {
        // Receiver: only the IP groups follow the features.
        {true, true, "1", {"0", "0", "3", "4", "4", "4", "2"}, {"0", "0", "3", "4", "4", "4", "2"}},
        {false, true, "1", {"1", "1", "3", "4", "4", "4", "0"}, {"2", "2", "3", "4", "4", "4", "0"}},
        {true, false, "1", {"2", "2", "3", "4", "4", "4", "0"}, {"1", "1", "3", "4", "4", "4", "0"}},
        {false, false, "1", {"1", "0", "3", "4", "4", "4", "0"}, {"2", "2", "3", "4", "4", "4", "0"}},
        // Transmitter: IP stream selections go to HDMI, other ones stay.
        {true, true, "2", {"0", "0", "3", "4", "4", "4", "1"}, {"0", "0", "1", "1", "1", "1", "1"}},
        {true, true, "2", {"0", "0", "2", "2", "3", "2", "4"}, {"0", "0", "2", "2", "3", "2", "4"}},
        {false, true, "2", {"1", "1", "4", "5", "5", "3", "4"}, {"2", "2", "4", "5", "5", "3", "4"}},
        // Output video modes other than 1 and 4 become 1.
        {true, true, "2", {"0", "0", "1", "1", "1", "1", "0"}, {"0", "0", "1", "1", "1", "1", "1"}},
        {true, true, "2", {"0", "0", "1", "1", "1", "1", "2"}, {"0", "0", "1", "1", "1", "1", "1"}},
        {true, true, "2", {"0", "0", "1", "1", "1", "1", "3"}, {"0", "0", "1", "1", "1", "1", "1"}},
        {true, true, "2", {"0", "0", "1", "1", "1", "1", "5"}, {"0", "0", "1", "1", "1", "1", "1"}},
    };
    const std::string featureFile = m_Board.Read(DiscoverFeatures::BASE_FEATURES_FILE);
    std::string mode = "1";
    for (const Case& c : cases)
    {
        const std::string what = std::string("features ") + (c.ipmx ? "1" : "-") + (c.avcHevc ? "2" : "-") +
                                 " mode " + c.mode + " outputVideoMode " + c.before[6];
        m_Board.Write(DiscoverFeatures::BASE_FEATURES_FILE,
                      std::string(R"({"BaseFeatures": {"a": {"Feature_e": 1, "SupportState": ")") +
                          (c.ipmx ? "Supported" : "Unsupported") +
                          R"("}, "b": {"Feature_e": 2, "SupportState": ")" +
                          (c.avcHevc ? "Supported" : "Unsupported") + R"("}}})");
        DiscoverFeatures::Instance().Init();
        if (mode != c.mode)
        {
            mode = c.mode;
            SwitchMode(mode);
        }
        for (size_t i = 0; i < 7; ++i)
        {
            Set(vars[i][0], vars[i][1], c.before[i]);
        }
        QuorvaleServerTestPeer::CorrectConfig(*m_Server);
        for (size_t i = 0; i < 7; ++i)
        {
            EXPECT_EQ(Get(vars[i][0], vars[i][1]), c.after[i]) << what << ": " << vars[i][0];
        }
    }
    m_Board.Write(DiscoverFeatures::BASE_FEATURES_FILE, featureFile);
    DiscoverFeatures::Instance().Init();
}

// No driver runs a thread before the engine is open and the hardware inventory is taken: a
// server whose engine does not open starts none, and while the inventory is taken the only new
// threads are the data-model server's own (the engine's delivery and the profile uploads'). The GPIO event thread starts after the board, before the
// features are read (other components start threads there too, so it is found by its name).
TEST_F(QuorvaleServerTest, DriversStartAfterTheEngineAndTheInventory)
{
    const size_t before = ThreadCount();
    std::atomic<int> atFailure{-1};
    std::atomic<int> atInventory{-1};
    std::atomic<bool> gpioEventsAtFeatures{false};
    LogHook inventory("qvl.DiscoverHardware",
                      [&](const std::string&)
                      {
                          if (atInventory < 0)
                          {
                              atInventory = static_cast<int>(ThreadCount() - before);
                          }
                      });
    LogHook server("qvl.QuorvaleServer",
                   [&](const std::string& message)
                   {
                       if (message.find("did not open") != std::string::npos)
                       {
                           atFailure = static_cast<int>(ThreadCount() - before);
                       }
                       else if (message == "RegisterFeatures()")
                       {
                           // The construction waits here: a thread started later cannot show.
                           // A started thread names itself a moment after it runs.
                           gpioEventsAtFeatures = Eventually([] { return HasThreadNamed("EventsProcess"); });
                       }
                   });
    {
        CSF::CServerOpts broken =
            CSF::CServerOpts::FromArgs({"--root", m_Board.Root(), "--schema-dir", m_Board.Root() + "/none"});
        QuorvaleServer failed(broken);
        EXPECT_FALSE(failed.IsRunning());
        EXPECT_NE(failed.StartError().find("the data-model server did not open"), std::string::npos)
            << failed.StartError();
    }
    EXPECT_EQ(atFailure, 0);
    Start();
    EXPECT_EQ(atInventory, 2) << "the engine's delivery thread and the profile upload thread only";
    EXPECT_TRUE(gpioEventsAtFeatures) << "the GPIO event thread runs before the features are read";
}

// Zone names come from clients: only names of zone files under "/etc/zoneinfo/" reach
// "/etc/timezone", and nothing is run.
TEST_F(QuorvaleServerTest, TimeZoneTakesOnlyZoneFileNames)
{
    Start();
    LogCapture log("qvl.QuorvaleServer");
    const std::string calls = m_Board.StubCalls();
    struct Case
    {
        const char* zone;
        const char* file;  // afterwards
        const char* message;
    };
    const Case cases[] = {
        {"Europe/Berlin", "/etc/zoneinfo/Europe/Berlin\n", nullptr},
        {"../../etc/passwd", "/etc/zoneinfo/Europe/Berlin\n", "refusing the time zone name"},
        {"UTC; reboot", "/etc/zoneinfo/Europe/Berlin\n", "refusing the time zone name"},
        {"UTC $(reboot)", "/etc/zoneinfo/Europe/Berlin\n", "refusing the time zone name"},
        {"/etc/zoneinfo/UTC", "/etc/zoneinfo/Europe/Berlin\n", "refusing the time zone name"},
        {"Europe/..", "/etc/zoneinfo/Europe/Berlin\n", "refusing the time zone name"},
        {"Mars/Olympus", "/etc/zoneinfo/Europe/Berlin\n",
         "The /etc/zoneinfo/Mars/Olympus file is not exist."},
        {"Europe", "/etc/zoneinfo/Europe/Berlin\n", "The /etc/zoneinfo/Europe file is not exist."},
        {"UTC", "/etc/zoneinfo/UTC\n", nullptr},
    };
    for (const Case& c : cases)
    {
        const size_t before = log.Lines().size();
        QuorvaleServerTestPeer::SetTimeZone(*m_Server, c.zone);
        EXPECT_EQ(m_Board.Read("/etc/timezone"), c.file) << c.zone;
        const auto lines = log.Lines();
        if (c.message == nullptr)
        {
            EXPECT_EQ(lines.size(), before) << c.zone;
        }
        else
        {
            ASSERT_EQ(lines.size(), before + 1) << c.zone;
            EXPECT_NE(lines.back().find(c.message), std::string::npos) << lines.back();
        }
    }
    EXPECT_EQ(m_Board.StubCalls(), calls);
}

// The links between the NMOS node, the composition root and the on-screen display reach their
// ends as the unit mode wires them, and the destructor undoes them before the first member goes.
TEST_F(QuorvaleServerTest, LinksTheNmosNodeTheMediaControllersAndTheOsd)
{
    using Peer = QuorvaleServerTestPeer;
    using Software = SoftwareControllerTestPeer;
    struct Counts_t
    {
        // privateCtl: the NMOS node's private-control sender at the H.264/H.265 decoder.
        size_t restartGop, applyEdid, updateVars, osdControl, privateCtl;
        bool operator==(const Counts_t&) const = default;
    };
    const auto counts = [](QuorvaleServer& server)
    {
        NmosSubsystemController& nmos = Peer::Nmos(server);
        SoftwareController& software = Peer::Software(server);
        return Counts_t{
            SubscriberCount(nmos, &NmosSubsystemController::SubscribeRestartEncoderStreamGop,
                            &NmosSubsystemController::UnsubscribeRestartEncoderStreamGop),
            SubscriberCount(nmos, &NmosSubsystemController::SubscribeApplyEdid,
                            &NmosSubsystemController::UnsubscribeApplyEdid),
            SubscriberCount(Software::Encoder(software), &EncoderController::SubscribeUpdateVars,
                            &EncoderController::UnsubscribeUpdateVars),
            SubscriberCount(Software::Processing(software), &ProcessingController::SubscribeOsdControl,
                            &ProcessingController::UnsubscribeOsdControl),
            SubscriberCount(Software::Decoder(software), &DecoderController::SubscribeSendPrivateCtl,
                            &DecoderController::UnsubscribeSendPrivateCtl),
        };
    };
    // Counted when the first of the members linked goes.
    const auto stopAndCount = [&]
    {
        Counts_t left{9, 9, 9, 9, 9};
        QuorvaleServer* server = m_Server.get();
        LogHook hook("qvl.nmos.controller",
                     [&](const std::string& message)
                     {
                         if (message == "~NmosSubsystemController()")
                         {
                             left = counts(*server);
                         }
                     });
        m_Server.reset();
        return left;
    };

    // The NMOS interface never has carrier here (the board has no carrier file and the host's
    // is not looked at): the node's event thread never runs, and what it was given stays queued.
    XP::CHostPolicy policy = SimRunPolicy().host;
    std::erase(policy.passThrough, "/sys/class/net");
    XP::CHostPolicy::Install(policy);
    LogCapture encoderLog("qvl.EncoderController");
    LogCapture edidLog("qvl.edidController");
    Start();
    QuorvaleServer& receiver = *m_Server;
    EXPECT_EQ(counts(receiver), (Counts_t{1, 1, 0, 1, 1}))
        << "a receiver gives the NMOS node no encoder values";
    const auto usbLinks = [](QuorvaleServer& server)
    {
        return SubscriberCount(Peer::Usb(server), &UsbSubsystem::SubscribeUsbIpServerStatus,
                               &UsbSubsystem::UnsubscribeUsbIpServerStatus);
    };
    EXPECT_EQ(usbLinks(receiver), 1u) << "the receiver's USB device rows reach the NMOS node";
    EXPECT_TRUE(NmosSubsystemControllerTestPeer::Started(Peer::Nmos(receiver)));
    NmosSubsystemControllerTestPeer::FireApplyEdid(Peer::Nmos(receiver), "/srv/edid/custom.bin");
    NmosSubsystemControllerTestPeer::FireRestartEncoderStreamGop(Peer::Nmos(receiver));
    EXPECT_EQ(edidLog.Count("ApplyEdid(): Apply EDID from: /srv/edid/custom.bin"), 1u);
    EXPECT_EQ(encoderLog.Count("RestartVcuStreamGop()"), 0u);
    ProcessingControllerTestPeer::FireOsdControl(Software::Processing(Peer::Software(receiver)), true);
    EXPECT_TRUE(Peer::Osd(receiver).IsEnabled());
    // The next start is a transmitter's.
    CSF::CDataEngine::AttachThread();
    EXPECT_TRUE(Peer::Engine(receiver)
                    .ExecuteClientTxn("root", {CSF::COp("unitMode", ".0", CSF::CParam("2"))}, true)
                    .Success());
    ASSERT_TRUE(Peer::Engine(receiver).WaitQuiet(std::chrono::seconds(30)));
    CSF::CDataEngine::DetachThread();
    // The relink to the transmitter image waits on the main schedule, behind the HDMI output's
    // commits; a schedule stopped before it ran would drop it.
    Sync();
    EXPECT_EQ(stopAndCount(), (Counts_t{0, 0, 0, 0, 0}));

    Start();
    QuorvaleServer& transmitter = *m_Server;
    EXPECT_EQ(counts(transmitter), (Counts_t{1, 1, 1, 1, 0})) << "a transmitter has no decoder request";
    EXPECT_EQ(usbLinks(transmitter), 1u);
    EncoderControllerTestPeer::FireUpdateVars(Software::Encoder(Peer::Software(transmitter)),
                                              "videoencodeOutBitrateStatus", ".1", "6000001");
    const std::vector<NmosSubsystemControllerTestPeer::Event_t> queued =
        NmosSubsystemControllerTestPeer::QueuedEvents(Peer::Nmos(transmitter));
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(queued.back().eventKind, NmosSubsystemController::NMOS_EVENT_VARS_CHANGED);
    EXPECT_EQ(queued.back().varLabel, "videoencodeOutBitrateStatus");
    EXPECT_EQ(queued.back().varInstance, CSF::COid(".1"));
    EXPECT_EQ(queued.back().varValue, "6000001");
    NmosSubsystemControllerTestPeer::FireRestartEncoderStreamGop(Peer::Nmos(transmitter));
    EXPECT_EQ(encoderLog.Count("RestartVcuStreamGop()"), 1u);
    EXPECT_EQ(stopAndCount(), (Counts_t{0, 0, 0, 0, 0}));
}

// The OSD key lights the ID LED (bit 21 of the FPGA LED control register) for 15 s; nothing
// calls the key handler, so its step is driven directly.
TEST_F(QuorvaleServerTest, OsdKeyLightsTheIdLedFor15Seconds)
{
    Start();
    // The start-up work first: the HDMI output's, the audio routing's and the video path's
    // commits and the EDID library's restore of the default sleep on the clock.
    Settle();
    m_ManualClock = std::make_unique<ManualClockScope>();
    RecordingMemAdapter fpga;
    QuorvaleServerTestPeer::UseLedWindow(*m_Server, fpga);
    fpga.Preset(LedController::LED_CONTROL_REG, 0x20000000);
    m_Board.Write("/sys/class/gpio/gpio369/value", "1\n");
    QuorvaleServerTestPeer::CheckOsdKey(*m_Server);
    EXPECT_FALSE(fpga.Touched(LedController::LED_CONTROL_REG)) << "released: nothing";

    m_Board.Write("/sys/class/gpio/gpio369/value", "0\n");
    QuorvaleServerTestPeer::CheckOsdKey(*m_Server);
    EXPECT_EQ(fpga.Stored(LedController::LED_CONTROL_REG), 0x00200001u);
    XP::CClock::Advance(14999);
    Sync();
    EXPECT_EQ(fpga.Stored(LedController::LED_CONTROL_REG), 0x00200001u);
    XP::CClock::Advance(1);
    Sync();
    EXPECT_EQ(fpga.Stored(LedController::LED_CONTROL_REG), 0x00000001u);
}

}  // namespace
