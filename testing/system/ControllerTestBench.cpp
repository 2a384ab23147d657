#include "testing/system/ControllerTestBench.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "csf/CDbThread.h"
#include "csf/COp.h"
#include "csfserver/CCsfServer.h"
#include "csfserver/CServerOpts.h"
#include "hw/HardwareSeam.h"
#include "server/CommonInterface.h"
#include "server/DiscoverFeatures.h"
#include "server/tests/DiscoverFeaturesTestPeer.h"
#include "sim/SimBoard.h"
#include "sim/SimRunPolicy.h"
#include "testing/TestBoardRoot.h"
#include "testing/TestPaths.h"
#include "xp/CClock.h"
#include "xp/CFunctor.h"
#include "xp/CHostPolicy.h"
#include "xp/CRootDir.h"

namespace
{

namespace fs = std::filesystem;

// How long a step may take in real time before the bench calls the run hung.
constexpr auto STEP_LIMIT = std::chrono::seconds(60);
constexpr auto QUIET_LIMIT = std::chrono::milliseconds(30000);
// Settling rounds before the bench gives up: every round ran something, so a controller that
// keeps posting work due now never settles.
constexpr int SETTLE_ROUNDS = 10000;

// The process's one board (see the header: the FPGA window is mapped once per process). Built
// by the first bench, kept until exit.
struct SharedBoard
{
    SharedBoard() : tree(TestBoardRoot::Tree_e::SimulatedBoard, "qvl-bench"), board(tree.Root())
    {
        XP::CHostPolicy::Install(SimRunPolicy().host);
        started = board.Start();
        shippedFeatures = tree.Read(DiscoverFeatures::BASE_FEATURES_FILE);
    }
    ~SharedBoard()
    {
        HW::CHardwareSeam::Install(nullptr);
        board.Stop();
        XP::CHostPolicy::Install(XP::CHostPolicy());
    }

    TestBoardRoot tree;
    SimBoard board;
    bool started = false;
    std::string shippedFeatures;  // the feature file as the board was laid
};

SharedBoard& Shared()
{
    static SharedBoard shared;
    return shared;
}

}  // namespace

ControllerTestBench::ControllerTestBench() : ControllerTestBench(Options()) {}

ControllerTestBench::ControllerTestBench(const Options& options)
{
    SharedBoard& shared = Shared();
    EXPECT_TRUE(shared.started) << "the simulated board did not start";
    // Another test may have put its own root, policy or board in place meanwhile.
    EXPECT_TRUE(XP::CRootDir::Set(shared.tree.Root()));
    XP::CHostPolicy::Install(SimRunPolicy().host);
    HW::CHardwareSeam::Install(&shared.board);

    std::error_code ignored;
    fs::remove_all(shared.tree.Host("/var/config/save"), ignored);
    // A bench before this one may have left its own features on the shared board.
    shared.tree.Write(DiscoverFeatures::BASE_FEATURES_FILE,
                      options.features.empty() ? shared.shippedFeatures : options.features);
    DiscoverFeaturesTestPeer::Reset();
    DiscoverFeatures::Instance().Init();
    const std::string link = shared.tree.Host(CommonInterface::BOOT_DIR + CommonInterface::SOFT_LINK_NAME);
    fs::remove(link, ignored);
    fs::create_symlink(options.unitMode == UNIT_MODE_TRANSMITTER ? FPGA_IMAGE_TRANSMIT : FPGA_IMAGE_RECEIVE,
                       link);

    m_Options = std::make_unique<CSF::CServerOpts>(
        CSF::CServerOpts::FromArgs({"--root", shared.tree.Root(), "--schema-dir", QVL_SCHEMA_DIR}));
    m_Server = std::make_unique<CSF::CCsfServer>(*m_Options);
    EXPECT_TRUE(m_Server->IsReady()) << m_Server->Error();
    // The daemon's own clients (CSF::CCsfClient) reach this server, as in the daemon.
    EXPECT_TRUE(m_Server->StartServer());
    Set("unitMode", ".0", std::to_string(options.unitMode));
}

void ControllerTestBench::StartClock()
{
    m_Clock = std::make_unique<ManualClockScope>();
    m_StartNs = XP::CClock::NowNs();
    m_Thread = std::make_unique<CSF::CDbThread>(m_Server->GetDataEngine(),
                                                XP::MakeFunctor(&ControllerTestBench::ScheduleStep, this), 0,
                                                "QVL-BenchMain");
    EXPECT_TRUE(m_Thread->Run());
}

ControllerTestBench::~ControllerTestBench()
{
    {
        std::lock_guard<std::mutex> lock(m_StepMutex);
        m_Stopping = true;
    }
    m_StepCv.notify_all();
    m_Thread.reset();
    m_Server.reset();
}

SimBoard& ControllerTestBench::Board()
{
    return Shared().board;
}

CSF::CServerDataEngine& ControllerTestBench::Engine()
{
    return m_Server->GetDataEngine();
}

const std::string& ControllerTestBench::Root() const
{
    return Shared().tree.Root();
}

void ControllerTestBench::Set(const std::string& name, const std::string& instance, const std::string& value)
{
    EXPECT_TRUE(Engine().UpdateVar(name, instance, value).Success()) << name << instance << "=" << value;
}

CSF::CRet ControllerTestBench::ClientSet(const std::vector<std::vector<std::string>>& writes)
{
    std::vector<CSF::COp> ops;
    for (const std::vector<std::string>& write : writes)
    {
        ops.emplace_back(write.at(0), CSF::COid(write.at(1)), CSF::CParam(write.at(2)));
    }
    return Engine().ExecuteClientTxn("root", ops, true);
}

std::string ControllerTestBench::Get(const std::string& name, const std::string& instance)
{
    return Engine().GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToString();
}

bool ControllerTestBench::ScheduleStep()
{
    std::unique_lock<std::mutex> lock(m_StepMutex);
    // A short real-time wait, so a stop request is seen soon.
    m_StepCv.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_StepRequested || m_Stopping; });
    if (m_Stopping)
    {
        return false;
    }
    if (!m_StepRequested)
    {
        return true;
    }
    m_StepThread = std::this_thread::get_id();
    lock.unlock();
    const size_t ran = m_Schedule.RunDueEvents();
    lock.lock();
    m_StepRequested = false;
    m_StepRan = static_cast<int64_t>(ran);
    m_StepCv.notify_all();
    return true;
}

int64_t ControllerTestBench::RunDueEvents()
{
    if (!m_Thread)
    {
        ADD_FAILURE() << "the bench runs the schedule once StartClock was called";
        return -1;
    }
    std::unique_lock<std::mutex> lock(m_StepMutex);
    m_StepRequested = true;
    m_StepRan = -1;
    m_StepCv.notify_all();
    const auto limit = std::chrono::steady_clock::now() + STEP_LIMIT;
    while (!m_StepCv.wait_for(lock, std::chrono::milliseconds(1), [this] { return m_StepRan >= 0; }))
    {
        // A job sleeps on the clock: its time passes. Other threads that sleep on the clock
        // (timers, event threads) come and go as they please and never move it.
        if (m_StepThread != std::thread::id() && XP::CClock::IsWaiting(m_StepThread))
        {
            XP::CClock::Advance(1);
        }
        if (std::chrono::steady_clock::now() > limit)
        {
            ADD_FAILURE() << "a job of the main schedule did not end";
            return -1;
        }
    }
    return m_StepRan;
}

bool ControllerTestBench::Settle()
{
    for (int round = 0; round < SETTLE_ROUNDS; ++round)
    {
        if (!Engine().WaitQuiet(QUIET_LIMIT))
        {
            ADD_FAILURE() << "the data engine did not become quiet";
            return false;
        }
        // The engine was quiet and nothing was due: nothing is left to make new work.
        const int64_t ran = RunDueEvents();
        if (ran <= 0)
        {
            return ran == 0;
        }
    }
    ADD_FAILURE() << "the main schedule keeps running work that is due at once";
    return false;
}

bool ControllerTestBench::Advance(uint64_t ms, uint64_t stepMs)
{
    if (!Settle())
    {
        return false;
    }
    for (uint64_t done = 0; done < ms; done += stepMs)
    {
        XP::CClock::Advance(std::min(stepMs, ms - done));
        if (!Settle())
        {
            return false;
        }
    }
    return true;
}

int64_t ControllerTestBench::ElapsedMs() const
{
    return (XP::CClock::NowNs() - m_StartNs) / 1000000;
}
