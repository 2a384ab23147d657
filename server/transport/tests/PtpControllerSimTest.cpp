// The PTP controller in process on a copy of the simulated board, with the stack replaced by a
// stand-in: what reaches the stack for each configuration change, the "PtpMaster" rows and the
// reference clock from master events, the status job on the manual clock, and the precise-lock
// hysteresis as the FPGA sees it (a recording register window behind FpgaMemAdapter).
#include "transport/PtpController.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "csf/COp.h"
#include "csf/IManagedEventSink.h"
#include "csfserver/CCsfServer.h"
#include "csfserver/CServerOpts.h"
#include "drivers/FpgaMemAdapter.h"
#include "hw/HardwareSeam.h"
#include "server/CommonInterface.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "testing/TestPaths.h"
#include "testing/system/SimBoardRoot.h"
#include "transport/tests/FakePtpStack.h"
#include "xp/CClock.h"
#include "xp/CSchedule.h"
#include "xp/CTaiClock.h"

namespace
{

namespace fs = std::filesystem;
using CSF::CParam;
using Info = IMacnicaInterface::MacnicPtpMasterInfo_t;

constexpr unsigned SYNC_REG = PtpController::VIDEO_SYNC_REG;
constexpr unsigned LOCKED_REG = PtpController::PTP_LOCKED_REG;

// The status writes in the order the engine committed them, as "name=value".
class StatusOrder : public CSF::IManagedEventSink
{
public:
    explicit StatusOrder(CSF::CServerDataEngine& engine) : m_Engine(engine)
    {
        for (const char* name : NAMES)
        {
            EXPECT_TRUE(m_Engine.SubscribeVar(name, this, ".%").Success());
        }
    }
    ~StatusOrder() override
    {
        for (const char* name : NAMES)
        {
            static_cast<void>(m_Engine.UnsubscribeVar(name, this, ".%"));
        }
    }
    StatusOrder(const StatusOrder&) = delete;
    StatusOrder& operator=(const StatusOrder&) = delete;

    void HandleEvent(const std::string& label, const CSF::COid&, const std::string&,
                     const std::string& newVal, const CSF::CParam&) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Writes.push_back(label + "=" + newVal);
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return std::exchange(m_Writes, {});
    }

private:
    static constexpr const char* NAMES[] = {"ptpState", "ptpRefClock"};
    CSF::CServerDataEngine& m_Engine;
    std::mutex m_Mutex;
    std::vector<std::string> m_Writes;
};

// The FPGA register space as memory that remembers the writes to the two precise-lock outputs.
class OutputRecorder
{
public:
    void Store(size_t offset, uint32_t value)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Words[offset] = value;
        if (offset == SYNC_REG || offset == LOCKED_REG)
        {
            m_Writes[offset].push_back(value);
        }
    }
    uint32_t Load(size_t offset)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Words[offset];
    }
    std::vector<uint32_t> Writes(unsigned offset)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Writes[offset];
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Writes.clear();
    }

private:
    std::mutex m_Mutex;  // the controller's thread writes, the test reads
    std::map<size_t, uint32_t> m_Words;
    std::map<size_t, std::vector<uint32_t>> m_Writes;
};

OutputRecorder& Recorder()
{
    static OutputRecorder recorder;
    return recorder;
}

class RecorderWindow : public HW::IRegisterWindow
{
public:
    explicit RecorderWindow(size_t size) : m_Size(size) {}
    uint32_t Read32(size_t offset) override { return Recorder().Load(offset); }
    void Write32(size_t offset, uint32_t value) override { Recorder().Store(offset, value); }
    size_t Size() const override { return m_Size; }
    uint8_t* Data() override { return nullptr; }

private:
    size_t m_Size;
};

// Serves the FPGA window only; installed before FpgaMemAdapter is first used, so the process-wide
// window is the recorder for every test of this program.
class RecorderBoard : public HW::IBoardModel
{
public:
    std::unique_ptr<HW::IRegisterWindow> MapWindow(const std::string&, uint64_t physical,
                                                   size_t length) override
    {
        return physical == FpgaMemAdapter::FPGA_BASE ? std::make_unique<RecorderWindow>(length) : nullptr;
    }
    std::unique_ptr<HW::II2cBus> OpenI2cBus(const std::string&) override { return nullptr; }
    std::unique_ptr<HW::IInterruptLine> OpenInterrupt(const std::string&) override { return nullptr; }
};

class RecorderEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        HW::CHardwareSeam::Install(&m_Board);
        static_cast<void>(FpgaMemAdapter::Instance());
        HW::CHardwareSeam::Install(nullptr);
    }

private:
    RecorderBoard m_Board;
};

const auto* const ENVIRONMENT = ::testing::AddGlobalTestEnvironment(new RecorderEnvironment);

// A master of domain 127 as ptp4l would announce it.
Info Master(uint8_t domain = 127, uint64_t identity = 0x0011223344556677ULL)
{
    Info info{};
    info.domainNumber = domain;
    info.srcIpAddress = 0x0AE70002;
    info.srcMacAddress = 0x02AABBCCDDEEULL;
    info.priority1 = 128;
    info.priority2 = 127;
    info.clockIdentity = identity;
    info.clockClass = 248;
    info.clockAccuracy = 0xFE;
    info.timeSource = 0xA0;
    info.isSyncMaster = 1;
    return info;
}

class PtpControllerSimTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        m_Controller.reset();
        m_Server.reset();
    }

    // A unit in the given mode with three adapters listed out of port order: row .1 is eth2,
    // row .2 eth0, row .3 eth1.
    void Build(UnitMode_e mode)
    {
        const std::string link = m_Board.Host(CommonInterface::BOOT_DIR + CommonInterface::SOFT_LINK_NAME);
        fs::remove(link);
        fs::create_symlink(mode == UNIT_MODE_TRANSMITTER ? "lite_transmit.bit" : "lite_receive.bit", link);
        m_Options = std::make_unique<CSF::CServerOpts>(
            CSF::CServerOpts::FromArgs({"--root", m_Board.Root(), "--schema-dir", QVL_SCHEMA_DIR}));
        m_Server = std::make_unique<CSF::CCsfServer>(*m_Options);
        ASSERT_TRUE(m_Server->IsReady()) << m_Server->Error();
        CSF::CServerDataEngine& engine = m_Server->GetDataEngine();
        ASSERT_TRUE(engine.UpdateVar("unitMode", ".0", std::to_string(mode)).Success());
        ASSERT_TRUE(engine.CreateList("NetworkAdapter", CSF::COid(".0"), nullptr).Success());
        const std::vector<std::vector<std::string>> adapters = {
            {".1", "2", "10.0.2.61", "02:51:56:00:00:03"},
            {".2", "0", "10.0.0.61", "02:51:56:00:00:01"},
            {".3", "1", "10.0.1.61", "02:51:56:00:00:02"}};
        for (const auto& adapter : adapters)
        {
            CParam values;
            values.Set("networkadapterIndex", CParam(adapter[1]));
            values.Set("networkadapterIpAddress", CParam(adapter[2]));
            values.Set("networkadapterMacAddress", CParam(adapter[3]));
            ASSERT_TRUE(
                engine.InsertRow("NetworkAdapter", CSF::COid(".0"), CSF::COid(adapter[0]), values).Success());
        }
        // The rows' own events are delivered before the controller subscribes.
        Quiet();
        m_Controller = std::make_unique<PtpController>(*m_Server, m_Schedule, m_Stack);
        // The first reset, posted at construction, has run once the address reached the stack.
        ASSERT_TRUE(Eventually([&] { return Count("SetPtpIpAddress") == 1; }));
        Quiet();
        m_StartCalls = m_Stack->Calls();
        m_Stack->ClearCalls();
        Recorder().Clear();
    }

    void Quiet() { ASSERT_TRUE(m_Server->GetDataEngine().WaitQuiet(std::chrono::seconds(30))); }

    size_t Count(const std::string& prefix) const
    {
        size_t n = 0;
        for (const std::string& call : m_Stack->Calls())
        {
            n += call.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    // One client transaction, its events delivered.
    void Write(const std::vector<std::pair<std::string, std::string>>& writes)
    {
        std::vector<CSF::COp> ops;
        for (const auto& [name, value] : writes)
        {
            const size_t dot = name.find('.');
            ops.emplace_back(name.substr(0, dot), CSF::COid(name.substr(dot)), CParam(value));
        }
        ASSERT_TRUE(m_Server->GetDataEngine().ExecuteClientTxn("admin", ops, true).Success());
        Quiet();
    }

    // The calls a change makes, once the stack has seen `last` (the last call it must make).
    std::vector<std::string> CallsUntil(const std::string& last)
    {
        EXPECT_TRUE(Eventually([&] { return Count(last) != 0; }))
            << ::testing::PrintToString(m_Stack->Calls());
        std::vector<std::string> calls = m_Stack->Calls();
        m_Stack->ClearCalls();
        return calls;
    }

    std::string Get(const std::string& name, const CSF::COid& instance = CSF::COid(".1"))
    {
        return m_Server->GetDataEngine()
            .GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance)
            .Val()
            .ToString();
    }

    // Advances the manual clock by status periods until the status job has run once more. A
    // period advanced while the job runs is not caught up (the job re-arms from its end), so
    // the clock is moved again until the run is seen.
    [[nodiscard]] bool NextStatusRun()
    {
        const size_t reads = m_Stack->StateReads();
        for (int attempt = 0; attempt < 100; ++attempt)
        {
            XP::CClock::Advance(PtpController::STATUS_PERIOD_MS);
            if (Eventually([&] { return m_Stack->StateReads() > reads; }, std::chrono::milliseconds(100)))
            {
                return true;
            }
        }
        return false;
    }

    // A status run that has returned with every write made: the schedule thread starts the next
    // run only once the one before has returned, and with nothing changed meanwhile the next run
    // writes the same values.
    [[nodiscard]] bool FinishedStatusRun() { return NextStatusRun() && NextStatusRun(); }

    bool RowExists(const CSF::COid& row)
    {
        const CParam rows = m_Server->GetDataEngine()
                                .GetVarInstances(CSF::CDataEngine::DB_AUTH_USER, {"ptpmasterDomainNumber"})
                                .Val()
                                .Get("ptpmasterDomainNumber");
        return !rows.Get(row.ToString()).IsNull();
    }

    SimBoardRoot m_Board;
    ManualClockScope m_Clock;
    XP::CSchedule m_Schedule{"main"};  // kept by the controller, never posted to
    std::shared_ptr<FakePtpStack> m_Stack = std::make_shared<FakePtpStack>();
    std::unique_ptr<CSF::CServerOpts> m_Options;
    std::unique_ptr<CSF::CCsfServer> m_Server;
    std::unique_ptr<PtpController> m_Controller;
    std::vector<std::string> m_StartCalls;  // what the stack saw until the first reset was done
};

const std::string ETH0 = "SetPtpIpAddress 10.0.0.61 02:51:56:00:00:01";

TEST_F(PtpControllerSimTest, StartsWithTheDefaultsOnEth0)
{
    Build(UNIT_MODE_RECEIVER);
    EXPECT_EQ(m_StartCalls, (std::vector<std::string>{"SetLogLevel 5", "PtpInit 0x90a00 0x90400",
                                                      "PtpOpen 10.0.0.71 192.168.111.80 0", "SetLogLevel 5",
                                                      "PtpStop", "PtpStart 0", "SetGrandMasterDomain 127",
                                                      "SetPtpLogAnnounceInterval -2", ETH0}));
    EXPECT_EQ(Get("ptpPortConnector"), "1");
    EXPECT_EQ(Get("ptpDomain"), "127");
    EXPECT_EQ(Get("ptpLogAnnounceInterval"), "-2");
    EXPECT_EQ(Get("ptpSyncMode"), "1");
    EXPECT_EQ(Get("ptpLogLevel"), "5");
}

TEST_F(PtpControllerSimTest, ConfigurationChangesReachTheStack)
{
    Build(UNIT_MODE_RECEIVER);
    // A domain change restarts PTP with everything.
    Write({{"ptpDomain.1", "5"}});
    EXPECT_EQ(CallsUntil("SetPtpIpAddress"),
              (std::vector<std::string>{"PtpStop", "PtpStart 0", "SetGrandMasterDomain 5",
                                        "SetPtpLogAnnounceInterval -2", ETH0}));

    // Another adapter's address changes nothing; the selected one's only re-applies.
    ASSERT_TRUE(m_Server->GetDataEngine().UpdateVar("networkadapterIpAddress", ".3", "10.0.1.99").Success());
    ASSERT_TRUE(m_Server->GetDataEngine().UpdateVar("networkadapterIpAddress", ".2", "10.0.0.99").Success());
    Quiet();
    EXPECT_EQ(CallsUntil("SetPtpIpAddress"),
              (std::vector<std::string>{"SetGrandMasterDomain 5", "SetPtpLogAnnounceInterval -2",
                                        "SetPtpIpAddress 10.0.0.99 02:51:56:00:00:01"}));

    // Connector 3 is the adapter whose index is 2, listed first.
    Write({{"ptpPortConnector.1", "3"}});
    const std::string eth2 = "SetPtpIpAddress 10.0.2.61 02:51:56:00:00:03";
    EXPECT_EQ(CallsUntil("SetPtpIpAddress"),
              (std::vector<std::string>{"PtpStop", "PtpStart 2", "SetGrandMasterDomain 5",
                                        "SetPtpLogAnnounceInterval -2", eth2}));
    Write({{"ptpLogAnnounceInterval.1", "-3"}});
    EXPECT_EQ(CallsUntil("SetPtpIpAddress"),
              (std::vector<std::string>{"PtpStop", "PtpStart 2", "SetGrandMasterDomain 5",
                                        "SetPtpLogAnnounceInterval -3", eth2}));

    // The stack's log level goes at once; 8 and above are ignored.
    Write({{"ptpLogLevel.1", "7"}});
    Write({{"ptpLogLevel.1", "8"}});
    EXPECT_EQ(Count("SetLogLevel"), 1u);
    EXPECT_EQ(Count("SetLogLevel 7"), 1u);
}

// The reserved domains never reach the stack, which would refuse them and stay in its old
// domain while the status said locked: the write itself is refused, and nothing changes.
TEST_F(PtpControllerSimTest, AReservedDomainIsRefusedAndChangesNothing)
{
    Build(UNIT_MODE_RECEIVER);
    // The lowest domain is taken and reaches the stack: a refusal below that stored anything shows.
    Write({{"ptpDomain.1", "0"}});
    EXPECT_EQ(CallsUntil("SetPtpIpAddress"),
              (std::vector<std::string>{"PtpStop", "PtpStart 0", "SetGrandMasterDomain 0",
                                        "SetPtpLogAnnounceInterval -2", ETH0}));
    for (const char* domain : {"128", "200", "255"})
    {
        const CSF::CRet refused = m_Server->GetDataEngine().ExecuteClientTxn(
            "admin", {CSF::COp("ptpDomain", CSF::COid(".1"), CParam(domain))}, true);
        EXPECT_FALSE(refused.Success()) << domain;
        EXPECT_NE(refused.Message().find(std::string(domain) + " is outside 0..127"), std::string::npos)
            << refused.Message();
        Quiet();
        EXPECT_EQ(Get("ptpDomain"), "0") << domain;
    }
    EXPECT_TRUE(m_Stack->Calls().empty()) << ::testing::PrintToString(m_Stack->Calls());
}

TEST_F(PtpControllerSimTest, SyncModeThreeStopsAndZeroIsIgnored)
{
    Build(UNIT_MODE_RECEIVER);
    Write({{"ptpSyncMode.1", "3"}});
    EXPECT_EQ(CallsUntil("PtpStop"), std::vector<std::string>{"PtpStop"});
    m_Stack->SetState(IMacnicaInterface::PTP_STATE_SLAVE);  // even a stack that says so
    m_Controller->UpdateStatus();
    EXPECT_EQ(Get("ptpState"), "1");
    m_Stack->SetState(IMacnicaInterface::PTP_STATE_NOT_SLAVE);
    m_Controller->UpdateStatus();
    EXPECT_EQ(Get("ptpState"), "2");

    // 0 is not set: nothing happens; the domain change after it shows PTP still stopped.
    Write({{"ptpSyncMode.1", "0"}});
    Write({{"ptpDomain.1", "9"}});
    EXPECT_EQ(CallsUntil("PtpStop"), std::vector<std::string>{"PtpStop"});
    EXPECT_EQ(Get("ptpSyncMode"), "0");

    // Mode 2 runs PTP like mode 1.
    Write({{"ptpSyncMode.1", "2"}});
    EXPECT_EQ(CallsUntil("SetPtpIpAddress"),
              (std::vector<std::string>{"PtpStop", "PtpStart 0", "SetGrandMasterDomain 9",
                                        "SetPtpLogAnnounceInterval -2", ETH0}));
    // A connector of 0 is ignored too.
    Write({{"ptpPortConnector.1", "0"}});
    Write({{"ptpDomain.1", "10"}});
    EXPECT_EQ(CallsUntil("SetPtpIpAddress"),
              (std::vector<std::string>{"PtpStop", "PtpStart 0", "SetGrandMasterDomain 10",
                                        "SetPtpLogAnnounceInterval -2", ETH0}));
}

// A connector whose adapter row is missing still starts its port, with no address to join on,
// and says so.
TEST_F(PtpControllerSimTest, AConnectorWithoutAnAdapterRowRunsWithoutAnAddress)
{
    LogCapture log("qvl.ptpController");
    Build(UNIT_MODE_RECEIVER);
    ASSERT_TRUE(m_Server->GetDataEngine().UpdateVar("networkadapterIndex", ".1", "7").Success());
    Quiet();
    Write({{"ptpPortConnector.1", "3"}});
    EXPECT_EQ(CallsUntil("SetPtpIpAddress"),
              (std::vector<std::string>{"PtpStop", "PtpStart 2", "SetGrandMasterDomain 127",
                                        "SetPtpLogAnnounceInterval -2",
                                        "SetPtpIpAddress 0.0.0.0 00:00:00:00:00:00"}));
    EXPECT_EQ(log.Count("no network adapter for connector 3"), 1u);
}

TEST_F(PtpControllerSimTest, MastersAreMirroredIntoTheirRows)
{
    Build(UNIT_MODE_RECEIVER);
    const CSF::COid row(0x44556677U, 0x00112233U);
    m_Stack->Announce(Master(), IMacnicaInterface::MACNICA_PTP_MASTER_NEW);
    Quiet();
    ASSERT_TRUE(RowExists(row));
    EXPECT_EQ(Get("ptpmasterDomainNumber", row), "127");
    EXPECT_EQ(Get("ptpmasterSrcIpAddress", row), "10.231.0.2");
    EXPECT_EQ(Get("ptpmasterSrcMacAddress", row), "02:aa:bb:cc:dd:ee");
    EXPECT_EQ(Get("ptpmasterPriority1", row), "128");
    EXPECT_EQ(Get("ptpmasterPriority2", row), "127");
    EXPECT_EQ(Get("ptpmasterClockIdentity", row), "4822678189205111");
    EXPECT_EQ(Get("ptpmasterClockClass", row), "248");
    EXPECT_EQ(Get("ptpmasterClockAccuracy", row), "254");
    EXPECT_EQ(Get("ptpmasterTimeSource", row), "160");
    EXPECT_EQ(Get("ptpmasterIsSyncMaster", row), "1");
    EXPECT_EQ(Get("ptpCurrentClockIdentity"), "00-11-22-33-44-55-66-77");

    // A master of another domain has its row and changes nothing else.
    const CSF::COid other(0x00000002U, 0xFFEEDDCCU);
    m_Stack->Announce(Master(5, 0xFFEEDDCC00000002ULL), IMacnicaInterface::MACNICA_PTP_MASTER_NEW);
    Quiet();
    EXPECT_TRUE(RowExists(other));
    EXPECT_EQ(Get("ptpmasterDomainNumber", other), "5");
    EXPECT_EQ(Get("ptpCurrentClockIdentity"), "00-11-22-33-44-55-66-77");
    EXPECT_EQ(Get("ptpmasterPriority1", row), "128");

    // A change rewrites only the fields that changed: a value put behind the controller's back
    // into a field that did not change stays.
    ASSERT_TRUE(m_Server->GetDataEngine().UpdateVar("ptpmasterPriority1", row, "1").Success());
    Info changed = Master();
    changed.priority2 = 100;
    changed.isSyncMaster = 0;
    m_Stack->Announce(changed, IMacnicaInterface::MACNICA_PTP_MASTER_CHANGED);
    Quiet();
    EXPECT_EQ(Get("ptpmasterPriority2", row), "100");
    EXPECT_EQ(Get("ptpmasterIsSyncMaster", row), "0");
    EXPECT_EQ(Get("ptpmasterPriority1", row), "1");

    m_Stack->Announce(changed, IMacnicaInterface::MACNICA_PTP_MASTER_GONE);
    Quiet();
    EXPECT_FALSE(RowExists(row));
    EXPECT_TRUE(RowExists(other));
}

// Only the master the stack follows names the reference clock and ptpCurrentClockIdentity,
// whatever order the events of one change come in; with none followed both are empty.
TEST_F(PtpControllerSimTest, TheReferenceClockNamesOnlyTheFollowedMaster)
{
    constexpr uint64_t FIRST = 0x0011223344556677ULL;
    constexpr uint64_t SECOND = 0xAABBCCFFFE000002ULL;
    struct Step_t
    {
        const char* what;
        IMacnicaInterface::MacnicaPtpMasterEventType_e kind;
        uint8_t domain;
        uint64_t identity;
        uint8_t isSyncMaster;
        uint64_t followed;  // 0: none
    };
    const std::vector<Step_t> steps = {
        {"the first master is followed", IMacnicaInterface::MACNICA_PTP_MASTER_NEW, 127, FIRST, 1, FIRST},
        {"a worse master appears", IMacnicaInterface::MACNICA_PTP_MASTER_NEW, 127, SECOND, 0, FIRST},
        {"the worse master's data change", IMacnicaInterface::MACNICA_PTP_MASTER_CHANGED, 127, SECOND, 0, FIRST},
        {"a better master is followed", IMacnicaInterface::MACNICA_PTP_MASTER_CHANGED, 127, SECOND, 1, SECOND},
        {"then the old one says it is no longer", IMacnicaInterface::MACNICA_PTP_MASTER_CHANGED, 127, FIRST, 0,
         SECOND},
        {"the unfollowed master leaves", IMacnicaInterface::MACNICA_PTP_MASTER_GONE, 127, FIRST, 0, SECOND},
        {"the followed master leaves", IMacnicaInterface::MACNICA_PTP_MASTER_GONE, 127, SECOND, 1, 0},
        {"a master of another domain is followed there", IMacnicaInterface::MACNICA_PTP_MASTER_NEW, 5, FIRST, 1,
         0},
        {"the first master comes back", IMacnicaInterface::MACNICA_PTP_MASTER_NEW, 127, FIRST, 1, FIRST},
        {"a better master appears: the old one's change comes first", IMacnicaInterface::MACNICA_PTP_MASTER_CHANGED,
         127, FIRST, 0, 0},
        {"then the better one's, followed", IMacnicaInterface::MACNICA_PTP_MASTER_NEW, 127, SECOND, 1, SECOND},
    };
    Build(UNIT_MODE_RECEIVER);
    m_Stack->SetState(IMacnicaInterface::PTP_STATE_SLAVE);
    for (const Step_t& step : steps)
    {
        SCOPED_TRACE(step.what);
        Info info = Master(step.domain, step.identity);
        info.isSyncMaster = step.isSyncMaster;
        m_Stack->Announce(info, step.kind);
        Quiet();
        ASSERT_TRUE(FinishedStatusRun());
        Quiet();
        EXPECT_EQ(Get("ptpCurrentClockIdentity"),
                  step.followed == 0 ? "" : m_Controller->GetTranslateClockIdentity(step.followed));
        EXPECT_EQ(Get("ptpRefClock"), step.followed == 0 ? "" : m_Controller->GetRefClock(127, step.followed));
    }
}

TEST_F(PtpControllerSimTest, IdentityAndReferenceClockTexts)
{
    Build(UNIT_MODE_RECEIVER);
    EXPECT_EQ(m_Controller->GetTranslateClockIdentity(0x0011223344556677UL), "00-11-22-33-44-55-66-77");
    EXPECT_EQ(m_Controller->GetTranslateClockIdentity(0xABCDEF0000000001UL), "AB-CD-EF-00-00-00-00-01");
    EXPECT_EQ(m_Controller->GetRefClock(127, 0x0011223344556677UL),
              "ptp=IEEE1588-2008:00-11-22-33-44-55-66-77:127");
    EXPECT_EQ(m_Controller->GetRefClock(0, 0), "ptp=IEEE1588-2008:00-00-00-00-00-00-00-00:0");
}

// The status job every 200 ms on the manual clock: state, reference clock, offsets, and the
// precise lock taken at the 17th locked sample and released when the lock goes.
TEST_F(PtpControllerSimTest, StatusEveryTwoHundredMillisecondsTakesThePreciseLock)
{
    LogCapture log("qvl.ptpController");
    Build(UNIT_MODE_RECEIVER);
    StatusOrder order(m_Server->GetDataEngine());
    m_Stack->Announce(Master(), IMacnicaInterface::MACNICA_PTP_MASTER_NEW);
    m_Stack->SetState(IMacnicaInterface::PTP_STATE_SLAVE);
    m_Stack->SetOffset(0, -120);
    const size_t start = m_Stack->StateReads();
    while (m_Stack->StateReads() - start < PtpController::LOCK_SAMPLES)
    {
        ASSERT_TRUE(NextStatusRun());
    }
    ASSERT_TRUE(Eventually([&] { return (Recorder().Load(SYNC_REG) & 0x8) != 0; }));
    EXPECT_EQ(log.Count("SetVideoSyncToPtp PtpPreciseLock = true"), 1u);
    Quiet();
    EXPECT_EQ(Get("ptpState"), "1");
    EXPECT_EQ(Get("ptpRefClock"), "ptp=IEEE1588-2008:00-11-22-33-44-55-66-77:127");
    EXPECT_EQ(Get("ptpSampleOffsetS"), "0");
    EXPECT_TRUE(Eventually([&] { return Get("ptpSampleOffsetNS") == "-120"; }));
    // A client that reads "locked" finds the reference clock already there, and one that reads
    // the reference clock gone finds the state gone first.
    const std::string refClock = "ptpRefClock=ptp=IEEE1588-2008:00-11-22-33-44-55-66-77:127";
    EXPECT_EQ(order.Take(), (std::vector<std::string>{refClock, "ptpState=1"}));

    m_Stack->SetState(IMacnicaInterface::PTP_STATE_NOT_SLAVE);
    ASSERT_TRUE(NextStatusRun());
    ASSERT_TRUE(Eventually([&] { return (Recorder().Load(SYNC_REG) & 0x8) == 0; }));
    ASSERT_TRUE(Eventually([&] { return Get("ptpSampleOffsetNS") == "0"; }));
    EXPECT_EQ(Get("ptpState"), "2");
    EXPECT_EQ(Get("ptpRefClock"), "");
    Quiet();
    EXPECT_EQ(order.Take(), (std::vector<std::string>{"ptpState=2", "ptpRefClock="}));
    EXPECT_EQ(Recorder().Writes(SYNC_REG), (std::vector<uint32_t>{0x8, 0x0}));
}

// One hysteresis case: the unit, the samples (lock state, s, ns) fed in order, and the words
// written to the unit's output register.
struct Sample_t
{
    Lock_e lock;
    int s;
    int ns;
    unsigned repeat;
};
struct HysteresisCase_t
{
    const char* name;
    UnitMode_e mode;
    std::vector<Sample_t> samples;
    std::vector<uint32_t> writes;
};

void PrintTo(const HysteresisCase_t& c, std::ostream* os)
{
    *os << c.name;
}

const Sample_t IN{LOCK_LOCKED, 0, 0, 1};
Sample_t In(unsigned repeat)
{
    return {LOCK_LOCKED, 0, 0, repeat};
}
Sample_t At(int ns)
{
    return {LOCK_LOCKED, 0, ns, 1};
}

const std::vector<HysteresisCase_t> HYSTERESIS = {
    {"SixteenSamplesDoNotLock", UNIT_MODE_RECEIVER, {In(16)}, {}},
    {"SeventeenthSampleLocksOnce", UNIT_MODE_RECEIVER, {In(17), In(10)}, {0x8}},
    {"PlusAndMinus499Count", UNIT_MODE_RECEIVER, {In(15), At(499), At(-499)}, {0x8}},
    {"FiveHundredNeitherCountsNorResets", UNIT_MODE_RECEIVER, {In(16), At(500), At(-500)}, {}},
    {"FiveHundredThenInWindowLocks", UNIT_MODE_RECEIVER, {In(16), At(500), IN}, {0x8}},
    {"LockSurvivesHundredMicroseconds", UNIT_MODE_RECEIVER, {In(17), At(100000), At(-100000), IN}, {0x8}},
    {"Beyond100000ReleasesAndClearsTheCount", UNIT_MODE_RECEIVER, {In(17), At(100001), In(16)}, {0x8, 0x0}},
    {"CountRestartsAfterRelease", UNIT_MODE_RECEIVER, {In(17), At(-100001), In(17)}, {0x8, 0x0, 0x8}},
    {"AWholeSecondReleases", UNIT_MODE_RECEIVER, {In(17), {LOCK_LOCKED, 1, 0, 1}}, {0x8, 0x0}},
    {"LostLockReleases", UNIT_MODE_RECEIVER, {In(17), {LOCK_UNLOCKED, 0, 0, 1}}, {0x8, 0x0}},
    {"OutOfWindowFromNothingWritesNothing",
     UNIT_MODE_RECEIVER,
     {At(5000), At(100001), {LOCK_UNLOCKED, 0, 0, 1}, {LOCK_LOCKED, 1, 0, 1}},
     {}},
    {"Transmitter9999Counts", UNIT_MODE_TRANSMITTER, {In(16), At(9999)}, {1}},
    {"Transmitter10000DoesNot", UNIT_MODE_TRANSMITTER, {In(16), At(10000)}, {}},
    {"TransmitterReleases", UNIT_MODE_TRANSMITTER, {In(17), At(-100001)}, {1, 0}},
};

class PtpHysteresisTest : public PtpControllerSimTest, public ::testing::WithParamInterface<HysteresisCase_t>
{
};

TEST_P(PtpHysteresisTest, DrivesTheOutput)
{
    const HysteresisCase_t& c = GetParam();
    Build(c.mode);
    for (const Sample_t& sample : c.samples)
    {
        for (unsigned i = 0; i < sample.repeat; ++i)
        {
            if (c.mode == UNIT_MODE_TRANSMITTER)
            {
                m_Controller->SetPtpLockedStatus(sample.lock, sample.s, sample.ns);
            }
            else
            {
                m_Controller->SetVideoSyncToPtp(sample.lock, sample.s, sample.ns);
            }
        }
    }
    const unsigned output = c.mode == UNIT_MODE_TRANSMITTER ? LOCKED_REG : SYNC_REG;
    const unsigned other = c.mode == UNIT_MODE_TRANSMITTER ? SYNC_REG : LOCKED_REG;
    EXPECT_EQ(Recorder().Writes(output), c.writes);
    EXPECT_TRUE(Recorder().Writes(other).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PtpHysteresisTest, ::testing::ValuesIn(HYSTERESIS),
                         [](const ::testing::TestParamInfo<HysteresisCase_t>& info)
                         { return info.param.name; });

// A reset releases the lock in both unit modes; on a transmitter it also clears the PTP-locked
// word, so the FPGA never reports a stopped PTP as locked.
// The process's TAI offset as it was, put back when the test ends: it is process-wide.
class TaiOffsetScope
{
public:
    ~TaiOffsetScope() { XP::CTaiClock::SetOffsetNs(m_Saved); }

private:
    const int64_t m_Saved = XP::CTaiClock::OffsetNs();
};

TEST_F(PtpControllerSimTest, ALockedStackMovesTheTaiReadingAndAnUnlockedOneLeavesIt)
{
    constexpr int64_t AHEAD_NS = 5000000000LL;
    const TaiOffsetScope tai;
    Build(UNIT_MODE_TRANSMITTER);
    // A stack clock 5 s ahead of the process's TAI reading, locked.
    const int64_t offsetBefore = XP::CTaiClock::OffsetNs();
    m_Stack->SetClockOffset(offsetBefore + AHEAD_NS);
    m_Stack->SetState(IMacnicaInterface::PTP_STATE_SLAVE);
    ASSERT_TRUE(NextStatusRun());
    // The status run reads the stack and then the XP clock; a period that the test advanced
    // between the two (a slow run) shows as that much error, never as seconds.
    const int64_t periodNs = static_cast<int64_t>(PtpController::STATUS_PERIOD_MS) * 1000000;
    ASSERT_TRUE(Eventually(
        [&] { return std::llabs(XP::CTaiClock::NowNs() - (XP::CClock::NowNs() + offsetBefore + AHEAD_NS)) <= periodNs; }))
        << XP::CTaiClock::OffsetNs() - offsetBefore;
    Quiet();

    // Unlocked, a stack clock that wanders off leaves the reading where the lock put it.
    const int64_t lockedOffset = XP::CTaiClock::OffsetNs();
    m_Stack->SetState(IMacnicaInterface::PTP_STATE_NOT_SLAVE);
    m_Stack->SetClockOffset(lockedOffset + 7 * AHEAD_NS);
    ASSERT_TRUE(NextStatusRun());
    ASSERT_TRUE(Eventually([&] { return Get("ptpState") == "2"; }));
    Quiet();
    EXPECT_EQ(XP::CTaiClock::OffsetNs(), lockedOffset);
}

TEST_F(PtpControllerSimTest, AResetOnATransmitterClearsThePtpLockedWord)
{
    Build(UNIT_MODE_TRANSMITTER);
    for (unsigned i = 0; i < PtpController::LOCK_SAMPLES; ++i)
    {
        m_Controller->SetPtpLockedStatus(LOCK_LOCKED, 0, 0);
    }
    ASSERT_EQ(Recorder().Load(LOCKED_REG), 1u);
    Write({{"ptpSyncMode.1", "3"}});
    ASSERT_TRUE(Eventually([&] { return Recorder().Writes(LOCKED_REG).size() == 2; }));
    EXPECT_EQ(Recorder().Load(LOCKED_REG), 0u);
    // The count went with it: 16 more samples do not lock again.
    for (unsigned i = 1; i < PtpController::LOCK_SAMPLES; ++i)
    {
        m_Controller->SetPtpLockedStatus(LOCK_LOCKED, 0, 0);
    }
    EXPECT_EQ(Recorder().Writes(LOCKED_REG), (std::vector<uint32_t>{1, 0}));
}

}  // namespace
