// The server root in this process on a fresh simulated board: start-up order, the unit status
// from alarms and the reset-key poll under the manual clock.
#include <gtest/gtest.h>

#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/LoggingEvent.hh>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "csfserver/CServerOpts.h"
#include "processing/OsdGenerator.h"
#include "server/QuorvaleServer.h"
#include "server/tests/MediaControllerTestPeers.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "testing/TestBoardRoot.h"
#include "testing/system/SimBoardRoot.h"
#include "xp/CClock.h"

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

class QuorvaleServerTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        m_Server.reset();
        m_ManualClock.reset();
    }

    void Start()
    {
        m_Options = std::make_unique<CSF::CServerOpts>(
            CSF::CServerOpts::FromArgs({"--root", m_Board.Root(), "--schema-dir", QVL_SCHEMA_DIR,
                                        "--database", "/var/config/save/test.db"}));
        m_Server = std::make_unique<QuorvaleServer>(*m_Options);
        ASSERT_TRUE(m_Server->IsRunning());
    }

    // Returns once every main-schedule event due now has run: a 0 ms event posted now runs
    // after them.
    void Sync()
    {
        auto done = std::make_shared<std::promise<void>>();
        QuorvaleServerTestPeer::Schedule(*m_Server).AddEvent([done] { done->set_value(); }, 0);
        ASSERT_EQ(done->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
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
    EXPECT_EQ(m_Board.StubCalls(),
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

TEST_F(QuorvaleServerTest, ResetKeyActsAtTheThirdConsecutivePressedPoll)
{
    Start();
    m_ManualClock = std::make_unique<ManualClockScope>();
    const std::string startCalls = m_Board.StubCalls();
    // A persisted setting away from its default ("0"): the reset returns it.
    Set("danteaudiooutputAudioSource", ".1", "3");

    // Two pressed polls, then released: nothing.
    Poll(true);
    Poll(true);
    EXPECT_EQ(QuorvaleServerTestPeer::PressCount(*m_Server), 2u);
    Poll(false);
    EXPECT_EQ(QuorvaleServerTestPeer::PressCount(*m_Server), 0u);
    EXPECT_EQ(m_Board.StubCalls(), startCalls) << "no reset, no reboot";
    EXPECT_EQ(Get("danteaudiooutputAudioSource", ".1"), "3");

    // Held: the third poll resets. The marker write waits one second on the manual clock.
    Poll(true);
    Poll(true);
    m_Board.Write("/sys/class/gpio/gpio364/value", "0\n");
    XP::CClock::Advance(1000);
    ASSERT_TRUE(WaitUntil([&] { return Count(m_Board.StubCalls(), "/bin/mount") == 2; }))
        << m_Board.StubCalls();
    // The poll has read the key; polls that come due while the reset waits see it released.
    // The wait's deadline is taken after the sync, so advance until the reset is through.
    m_Board.Write("/sys/class/gpio/gpio364/value", "1\n");
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            XP::CClock::Advance(1000);
            return Count(m_Board.StubCalls(), "/usr/sbin/default") == 1;
        }))
        << m_Board.StubCalls();
    Sync();
    EXPECT_EQ(QuorvaleServerTestPeer::PressCount(*m_Server), 0u);
    EXPECT_EQ(m_Board.Read("/media/bootconf/boot_caused_by_reset"), "boot_caused_by_reset=1\n\n");
    EXPECT_EQ(Get("danteaudiooutputAudioSource", ".1"), "0");
    // The reboot script is started in the background, last: its line may come a moment later.
    ASSERT_TRUE(WaitUntil([&] { return Count(m_Board.StubCalls(), "/usr/sbin/reboot.sh") == 1; }))
        << m_Board.StubCalls();
    EXPECT_EQ(m_Board.StubCalls(), startCalls +
                                       "/bin/mount /dev/mmcblk0p2 /media/bootconf/\n/bin/sync\n"
                                       "/bin/umount /media/bootconf/\n/usr/sbin/default\n"
                                       "/usr/sbin/reboot.sh\n");
    EXPECT_EQ(m_Board.LinkTarget("/rfs/active/boot/system.bit"), "lite_receive.bit");

    // Pressed again: counting starts from 0, so two polls do nothing.
    Poll(true);
    Poll(true);
    EXPECT_EQ(Count(m_Board.StubCalls(), "/usr/sbin/default"), 1u);
    EXPECT_EQ(Count(m_Board.StubCalls(), "/usr/sbin/reboot.sh"), 1u);
    EXPECT_EQ(QuorvaleServerTestPeer::PressCount(*m_Server), 2u);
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
        size_t restartGop, applyEdid, updateVars, osdControl;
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
        };
    };
    // Counted when the first of the members linked goes.
    const auto stopAndCount = [&]
    {
        Counts_t left{9, 9, 9, 9};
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

    LogCapture nmosLog("qvl.nmos.controller");
    LogCapture decoderLog("qvl.DecoderController");
    LogCapture encoderLog("qvl.EncoderController");
    LogCapture edidLog("qvl.edidController");
    Start();
    QuorvaleServer& receiver = *m_Server;
    EXPECT_EQ(counts(receiver), (Counts_t{1, 1, 0, 1})) << "a receiver gives the NMOS node no encoder values";
    EXPECT_EQ(decoderLog.Count("SubscribeSendPrivateCtl(): no H.264/H.265 decoder"), 1u);
    EXPECT_EQ(nmosLog.Lines().back(), "Start()") << "started after the links";
    NmosSubsystemControllerTestPeer::FireApplyEdid(Peer::Nmos(receiver), "/srv/edid/custom.bin");
    NmosSubsystemControllerTestPeer::FireRestartEncoderStreamGop(Peer::Nmos(receiver));
    EXPECT_EQ(edidLog.Count("ApplyEdid(): /srv/edid/custom.bin"), 1u);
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
    EXPECT_EQ(stopAndCount(), (Counts_t{0, 0, 0, 0}));
    EXPECT_EQ(decoderLog.Count("UnsubscribeSendPrivateCtl(): no H.264/H.265 decoder"), 1u);

    decoderLog.Clear();
    Start();
    QuorvaleServer& transmitter = *m_Server;
    EXPECT_EQ(counts(transmitter), (Counts_t{1, 1, 1, 1}));
    EXPECT_EQ(decoderLog.Count("SubscribeSendPrivateCtl()"), 0u) << "a transmitter has no decoder request";
    EncoderControllerTestPeer::FireUpdateVars(Software::Encoder(Peer::Software(transmitter)),
                                              "videoencodeOutBitrateStatus", ".1", "6000001");
    EXPECT_EQ(nmosLog.Count("ProcessVarsEvent(): videoencodeOutBitrateStatus.1 = 6000001"), 1u);
    NmosSubsystemControllerTestPeer::FireRestartEncoderStreamGop(Peer::Nmos(transmitter));
    EXPECT_EQ(encoderLog.Count("RestartVcuStreamGop()"), 1u);
    EXPECT_EQ(stopAndCount(), (Counts_t{0, 0, 0, 0}));
}

}  // namespace
