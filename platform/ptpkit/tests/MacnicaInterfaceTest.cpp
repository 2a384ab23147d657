#include "ptpkit/MacnicaInterface.h"

#include <gtest/gtest.h>

#include <time.h>

#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>

#include <array>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ptpkit/PtpFrame.h"
#include "ptpkit/PtpTime.h"
#include "ptpkit/tests/MasterMessages.h"
#include "testing/Eventually.h"
#include "testing/ManualClockScope.h"
#include "xp/CClock.h"

namespace
{
using namespace PTPKIT;

constexpr uint64_t kMasterId = 0x001122FFFE334455ull;
constexpr uint32_t kMasterIp = 0x0AE70002;  // 10.231.0.2
constexpr std::array<uint8_t, 4> kOwnIp = {10, 231, 0, 1};
constexpr std::array<uint8_t, 6> kOwnMac = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02};
constexpr std::array<uint8_t, 4> kOtherIp = {192, 168, 111, 80};
constexpr std::array<uint8_t, 6> kOtherMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
constexpr int64_t kPathDelayNs = 40000;

struct Event
{
    IMacnicaInterface::MacnicPtpMasterInfo_t info;
    IMacnicaInterface::MacnicaPtpMasterEventType_e kind;
    std::thread::id thread;
};

// The stack on the manual clock, opened and started on port 0 with a callback that records.
class MacnicaInterfaceTest : public ::testing::Test
{
protected:
    MacnicaInterfaceTest()
    {
        EXPECT_EQ(m_stack.GetPtpState(), 0);
        EXPECT_EQ(m_stack.SetMacnicaMasterCbFunc(&MacnicaInterfaceTest::Record, this), 0);
        EXPECT_EQ(m_stack.PtpInit(nullptr, nullptr, nullptr, 0x90A00, 0x90400), 0);
        EXPECT_EQ(m_stack.PtpOpen(nullptr, nullptr, nullptr, kOwnMac.data(), kOwnIp.data(), kOtherMac.data(),
                                  kOtherIp.data(), 0),
                  0);
        EXPECT_EQ(m_stack.GetPtpState(), 2);
        EXPECT_EQ(m_stack.PtpStart(0), 0);
    }

    static void Record(void* context, IMacnicaInterface::MacnicPtpMasterInfo_t& info,
                       IMacnicaInterface::MacnicaPtpMasterEventType_e kind)
    {
        auto* self = static_cast<MacnicaInterfaceTest*>(context);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_events.push_back(Event{info, kind, std::this_thread::get_id()});
    }

    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    [[nodiscard]] bool WaitForEvents(size_t count)
    {
        return Eventually([&] { return Events().size() >= count; });
    }

    int Receive(const std::vector<uint8_t>& bytes, uint32_t fromIp = kMasterIp)
    {
        return m_stack.PtpRcvPkt(bytes.data(), static_cast<uint32_t>(bytes.size()), 0, fromIp);
    }

    // Two Announce messages a quarter second apart: the master is qualified.
    void Qualify(MasterMessages& master, uint32_t fromIp = kMasterIp)
    {
        ASSERT_EQ(Receive(master.Announce(), fromIp), 0);
        XP::CClock::Advance(250);
        ASSERT_EQ(Receive(master.Announce(), fromIp), 0);
    }

    // The Delay_Req the stack hands out now (it must be due).
    Message TakeDelayReq()
    {
        std::array<uint8_t, MacnicaInterface::kSendBufferLength> frame{};
        uint32_t length = 0;
        uint32_t port = 99;
        Message request;
        EXPECT_EQ(m_stack.PtpSndPkt(frame.data(), &length, &port), 0);
        EXPECT_EQ(port, 0u);
        EXPECT_TRUE(ParseDelayReqFrame(frame.data(), length, request));
        return request;
    }

    // One Sync and Follow_Up of a master whose clock reads `offsetNs` behind ours, with the
    // path delay above; the local clock is the manual one, so t2 is known.
    void SyncFrom(MasterMessages& master, int64_t offsetNs, int64_t localNs)
    {
        ASSERT_EQ(Receive(master.Sync()), 0);
        ASSERT_EQ(Receive(master.FollowUp(localNs - kPathDelayNs - offsetNs)), 0);
    }

    // A Delay_Req and its answer, both under the same offset.
    void DelayFrom(MasterMessages& master, int64_t offsetNs, int64_t localNs)
    {
        const Message request = TakeDelayReq();
        ASSERT_EQ(Receive(master.DelayResp(localNs + kPathDelayNs - offsetNs, request.header.source,
                                           request.header.sequenceId)),
                  0);
    }

    std::pair<int32_t, int32_t> Offset()
    {
        int32_t s = 77;
        int32_t ns = 77;
        (void)m_stack.GetPtpSampleOffset(&s, &ns);
        return {s, ns};
    }

    ManualClockScope m_manual;  // before the stack: its clock starts on the manual reading
    std::mutex m_mutex;         // guards m_events
    std::vector<Event> m_events;
    MacnicaInterface m_stack;
};

TEST_F(MacnicaInterfaceTest, AMasterIsReportedOnceQualifiedWithItsAnnouncedData)
{
    MasterMessages master(kMasterId);
    master.announce.priority1 = 100;
    master.announce.priority2 = 101;
    master.announce.quality = ClockQuality{6, 0x21, 0x4E5D};
    master.announce.timeSource = 0x20;
    ASSERT_EQ(Receive(master.Announce()), 0);
    XP::CClock::Advance(250);
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(Receive(master.Announce()), 0);

    ASSERT_TRUE(WaitForEvents(1));
    const Event e = Events()[0];
    EXPECT_EQ(e.kind, IMacnicaInterface::MACNICA_PTP_MASTER_NEW);
    EXPECT_NE(e.thread, std::this_thread::get_id());
    EXPECT_EQ(e.info.domainNumber, 127);
    EXPECT_EQ(e.info.srcIpAddress, kMasterIp);
    EXPECT_EQ(e.info.srcMacAddress, 0x001122334455ull);
    EXPECT_EQ(e.info.priority1, 100);
    EXPECT_EQ(e.info.priority2, 101);
    EXPECT_EQ(e.info.clockIdentity, kMasterId);
    EXPECT_EQ(e.info.clockClass, 6u);
    EXPECT_EQ(e.info.clockAccuracy, 0x21);
    EXPECT_EQ(e.info.timeSource, 0x20u);
    EXPECT_EQ(e.info.isSyncMaster, 1);
    EXPECT_EQ(m_stack.GetPtpState(), 2);  // following, not yet locked
}

TEST_F(MacnicaInterfaceTest, ChangedDataIsReportedAndTheBetterMasterIsFollowed)
{
    MasterMessages first(kMasterId);
    Qualify(first);
    ASSERT_TRUE(WaitForEvents(1));

    first.announce.quality.clockClass = 7;
    ASSERT_EQ(Receive(first.Announce()), 0);
    ASSERT_TRUE(WaitForEvents(2));
    EXPECT_EQ(Events()[1].kind, IMacnicaInterface::MACNICA_PTP_MASTER_CHANGED);
    EXPECT_EQ(Events()[1].info.clockClass, 7u);
    // The same data again changes nothing.
    ASSERT_EQ(Receive(first.Announce()), 0);

    MasterMessages better(0x00AA00FFFE00BB00ull);
    better.announce.priority1 = 1;
    Qualify(better, 0x0AE70003);
    // The newcomer is new and followed; the first one is no longer followed.
    ASSERT_TRUE(WaitForEvents(4));
    const std::vector<Event> events = Events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2].kind, IMacnicaInterface::MACNICA_PTP_MASTER_CHANGED);
    EXPECT_EQ(events[2].info.clockIdentity, kMasterId);
    EXPECT_EQ(events[2].info.isSyncMaster, 0);
    EXPECT_EQ(events[3].kind, IMacnicaInterface::MACNICA_PTP_MASTER_NEW);
    EXPECT_EQ(events[3].info.srcIpAddress, 0x0AE70003u);
    EXPECT_EQ(events[3].info.isSyncMaster, 1);
}

TEST_F(MacnicaInterfaceTest, SilenceForTheReceiptTimeOutReportsTheMasterGone)
{
    MasterMessages master(kMasterId);
    Qualify(master);
    ASSERT_TRUE(WaitForEvents(1));

    // Three announce intervals of 250 ms, less a millisecond: still there.
    XP::CClock::Advance(749);
    ASSERT_EQ(Receive(master.Sync()), 0);  // anything but an Announce keeps nobody alive
    XP::CClock::Advance(1);
    ASSERT_TRUE(WaitForEvents(2));
    EXPECT_EQ(Events()[1].kind, IMacnicaInterface::MACNICA_PTP_MASTER_GONE);
    EXPECT_EQ(Events()[1].info.clockIdentity, kMasterId);
    EXPECT_EQ(m_stack.GetPtpState(), 2);
}

TEST_F(MacnicaInterfaceTest, ALongerAnnounceIntervalLengthensTheTimeOut)
{
    ASSERT_EQ(m_stack.SetPtpLogAnnounceInterval(0), 0);
    EXPECT_LT(m_stack.SetPtpLogAnnounceInterval(8), 0);
    EXPECT_LT(m_stack.SetPtpLogAnnounceInterval(-8), 0);
    MasterMessages master(kMasterId);
    ASSERT_EQ(Receive(master.Announce()), 0);
    XP::CClock::Advance(1000);
    ASSERT_EQ(Receive(master.Announce()), 0);
    ASSERT_TRUE(WaitForEvents(1));
    XP::CClock::Advance(2999);
    ASSERT_EQ(Receive(master.Sync()), 0);  // a round through the stack's lock
    EXPECT_EQ(Events().size(), 1u);
    XP::CClock::Advance(1);
    ASSERT_TRUE(WaitForEvents(2));
    EXPECT_EQ(Events()[1].kind, IMacnicaInterface::MACNICA_PTP_MASTER_GONE);
}

TEST_F(MacnicaInterfaceTest, StopAndCloseReportEveryMasterGoneOnTheStackThread)
{
    MasterMessages master(kMasterId);
    Qualify(master);
    ASSERT_TRUE(WaitForEvents(1));
    ASSERT_EQ(m_stack.PtpStop(), 0);
    ASSERT_TRUE(WaitForEvents(2));
    EXPECT_EQ(Events()[1].kind, IMacnicaInterface::MACNICA_PTP_MASTER_GONE);
    EXPECT_EQ(m_stack.GetPtpState(), 2);
    EXPECT_EQ(Receive(master.Announce()), RX_NOT_RUNNING);

    ASSERT_EQ(m_stack.PtpStart(1), 0);
    Qualify(master);
    ASSERT_TRUE(WaitForEvents(3));
    ASSERT_EQ(m_stack.PtpClose(), 0);
    // Close delivers before it returns.
    ASSERT_EQ(Events().size(), 4u);
    EXPECT_EQ(Events()[3].kind, IMacnicaInterface::MACNICA_PTP_MASTER_GONE);
    EXPECT_NE(Events()[3].thread, std::this_thread::get_id());
    EXPECT_EQ(m_stack.GetPtpState(), 0);
    EXPECT_LT(m_stack.PtpStart(0), 0);
    int64_t clock = 1;
    EXPECT_NE(m_stack.GetPtpTime(&clock), 0);
    EXPECT_EQ(clock, 0);
}

// The offset the stack reports for a master `offsetNs` behind it, through a whole exchange.
class OffsetTest : public MacnicaInterfaceTest, public ::testing::WithParamInterface<int64_t>
{
};

TEST_P(OffsetTest, TheMeasuredOffsetIsReportedThenTheClockLocks)
{
    const int64_t offset = GetParam();
    MasterMessages master(kMasterId);
    Qualify(master);
    const int64_t local = XP::CClock::NowNs();  // the stack's clock starts on the XP clock, unsteered
    int32_t s = 0;
    int32_t ns = 0;
    EXPECT_NE(m_stack.GetPtpSampleOffset(&s, &ns), 0);  // nothing measured yet
    int64_t clock = 0;
    EXPECT_EQ(m_stack.GetPtpTime(&clock), 0);
    EXPECT_EQ(clock, local);

    SyncFrom(master, offset, local);
    DelayFrom(master, offset, local);
    SyncFrom(master, offset, local);

    const int64_t seconds = offset / kNsPerSecond;
    EXPECT_EQ(Offset(),
              std::make_pair(static_cast<int32_t>(seconds), static_cast<int32_t>(offset % kNsPerSecond)));
    // Far off: the clock was stepped onto the master. The master's clock stands (the manual
    // clock does), so the same Sync finds it there and the servo locks.
    EXPECT_EQ(m_stack.GetPtpState(), 2);
    SyncFrom(master, offset, local);
    EXPECT_EQ(Offset(), std::make_pair(0, 0));
    EXPECT_EQ(m_stack.GetPtpState(), 3);
    // The clock now reads the master's time.
    EXPECT_EQ(m_stack.GetPtpTime(&clock), 0);
    EXPECT_NEAR(static_cast<double>(clock), static_cast<double>(local - offset), 1000.0);
}

INSTANTIATE_TEST_SUITE_P(Offsets, OffsetTest,
                         ::testing::Values(int64_t{250000}, int64_t{-250000}, int64_t{-1500000000},
                                           int64_t{2000000001}, int64_t{-999999999}));

// A receive thread that stalls for 250 ms stamps the two Sync messages sent meanwhile late, by
// 250 and 125 ms: the lock holds, the clock is not stepped, and the next Sync on time reads 0.
TEST_F(MacnicaInterfaceTest, ASingleStallOfAQuarterSecondHoldsTheLock)
{
    MasterMessages master(kMasterId);
    Qualify(master);
    const int64_t local = XP::CClock::NowNs();
    SyncFrom(master, 0, local);
    DelayFrom(master, 0, local);
    SyncFrom(master, 0, local);
    ASSERT_EQ(m_stack.GetPtpState(), 3);

    XP::CClock::Advance(250);
    SyncFrom(master, 0, local);
    EXPECT_EQ(Offset(), std::make_pair(0, 250000000));
    EXPECT_EQ(m_stack.GetPtpState(), 3);
    SyncFrom(master, 0, local + 125000000);
    EXPECT_EQ(Offset(), std::make_pair(0, 125000000));
    EXPECT_EQ(m_stack.GetPtpState(), 3);

    SyncFrom(master, 0, local + 250000000);
    EXPECT_EQ(Offset(), std::make_pair(0, 0));
    EXPECT_EQ(m_stack.GetPtpState(), 3);
}

// The real-time clock's reading `ms` from now, as the kernel stamps a datagram.
struct timespec RealTimeIn(int64_t ms)
{
    struct timespec now;
    EXPECT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
    const int64_t ns = now.tv_sec * kNsPerSecond + now.tv_nsec + ms * 1000000;
    return timespec{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

// A kernel stamp is the receive time, however late the call comes: a Sync stamped 200 ms before
// it reads 200 ms (and the little real time the test took) behind. A stamp of nothing or of the
// future counts as the call's moment. A transmit stamp is taken only for an unanswered Delay_Req.
TEST_F(MacnicaInterfaceTest, KernelStampsAreTheReceiveAndSendTimes)
{
    const auto stamped = [&](const std::vector<uint8_t>& bytes, const struct timespec& at) {
        return m_stack.PtpRcvPktStamped(bytes.data(), static_cast<uint32_t>(bytes.size()), 0, kMasterIp, at);
    };
    MasterMessages master(kMasterId);
    Qualify(master);
    const int64_t local = XP::CClock::NowNs();
    EXPECT_NE(m_stack.PtpSetTxTimestamp(RealTimeIn(0)), 0);  // no Delay_Req yet
    SyncFrom(master, 0, local);
    const Message request = TakeDelayReq();
    EXPECT_NE(m_stack.PtpSetTxTimestamp(timespec{0, 0}), 0);
    EXPECT_NE(m_stack.PtpSetTxTimestamp(RealTimeIn(1000)), 0);
    EXPECT_EQ(m_stack.PtpSetTxTimestamp(RealTimeIn(0)), 0);
    ASSERT_EQ(Receive(master.DelayResp(local + kPathDelayNs, request.header.source, request.header.sequenceId)),
              0);
    EXPECT_NE(m_stack.PtpSetTxTimestamp(RealTimeIn(0)), 0);  // answered already

    // The transmit stamp's own age (the real time between RealTimeIn and the call) made the
    // Delay_Req leave that much earlier than it was handed out: half of it is in the path delay.
    std::vector<std::pair<int32_t, int32_t>> offsets;
    for (const struct timespec& unusable : {timespec{0, 0}, RealTimeIn(1000)})
    {
        ASSERT_EQ(stamped(master.Sync(), unusable), 0);
        ASSERT_EQ(Receive(master.FollowUp(local - kPathDelayNs)), 0);
        offsets.push_back(Offset());
    }
    EXPECT_EQ(offsets[0], offsets[1]);
    EXPECT_EQ(offsets[0].first, 0);
    EXPECT_LE(offsets[0].second, 0);
    EXPECT_GT(offsets[0].second, -500000000);  // generous: the test's own real time
    ASSERT_EQ(m_stack.GetPtpState(), 3);

    ASSERT_EQ(stamped(master.Sync(), RealTimeIn(-200)), 0);
    ASSERT_EQ(Receive(master.FollowUp(local - kPathDelayNs)), 0);
    const auto [s, ns] = Offset();
    EXPECT_EQ(s, 0);
    EXPECT_LE(ns, offsets[0].second - 200000000);
    EXPECT_GT(ns, offsets[0].second - 700000000);
}

// The sender may read a Delay_Req's transmit stamp only after the receiver took its Delay_Resp:
// the path delay is then measured again with the stamp. Here the Delay_Req left 400 ms before
// it was handed out: with the hand-out time the delay would read 200 ms short, the next offset
// 200 ms ahead.
TEST_F(MacnicaInterfaceTest, ATransmitStampAfterTheAnswerStillGivesThePathDelay)
{
    MasterMessages master(kMasterId);
    Qualify(master);
    const int64_t local = XP::CClock::NowNs();
    SyncFrom(master, 0, local);
    const Message request = TakeDelayReq();
    const int64_t leftNs = local - 400000000;
    ASSERT_EQ(Receive(master.DelayResp(leftNs + kPathDelayNs, request.header.source, request.header.sequenceId)),
              0);
    EXPECT_EQ(m_stack.PtpSetTxTimestamp(RealTimeIn(-400)), 0);
    EXPECT_NE(m_stack.PtpSetTxTimestamp(RealTimeIn(-400)), 0);  // stamped already

    // The stamp's own age (the real time between RealTimeIn and the call) is half in the delay.
    SyncFrom(master, 0, local);
    const auto [s, ns] = Offset();
    EXPECT_EQ(s, 0);
    EXPECT_LE(ns, 0);
    EXPECT_GT(ns, -100000000);  // generous: the test's own real time
}

TEST_F(MacnicaInterfaceTest, OneStepSyncMeasuresTheSameWay)
{
    MasterMessages master(kMasterId);
    Qualify(master);
    const int64_t local = XP::CClock::NowNs();
    const int64_t offset = -700000;
    ASSERT_EQ(Receive(master.OneStepSync(local - kPathDelayNs - offset)), 0);
    DelayFrom(master, offset, local);
    ASSERT_EQ(Receive(master.OneStepSync(local - kPathDelayNs - offset)), 0);
    EXPECT_EQ(Offset(), std::make_pair(0, -700000));
}

TEST_F(MacnicaInterfaceTest, ADelayReqIsDueAfterASyncAtTheMastersInterval)
{
    MasterMessages master(kMasterId);
    Qualify(master);
    const int64_t local = XP::CClock::NowNs();

    std::atomic<int> result{-1};
    std::array<uint8_t, MacnicaInterface::kSendBufferLength> frame{};
    uint32_t length = 0;
    std::thread sender([&] { result = m_stack.PtpSndPkt(frame.data(), &length, nullptr); });
    ASSERT_TRUE(WaitersAtLeast(2));  // the sender and the stack thread
    EXPECT_EQ(result, -1);

    SyncFrom(master, 0, local);
    sender.join();
    ASSERT_EQ(result, 0);
    Message request;
    ASSERT_TRUE(ParseDelayReqFrame(frame.data(), length, request));
    EXPECT_EQ(request.header.domainNumber, 127);
    EXPECT_EQ(request.header.source, (PortIdentity{0x0242ACFFFE110002ull, 1}));
    EXPECT_EQ(length, kFrameOverhead + kSyncLength);

    // The answer tells the interval: 2^-1 s. A Sync 300 ms later triggers nothing, one at 500 ms
    // does.
    std::vector<uint8_t> answer = master.DelayResp(local, request.header.source, request.header.sequenceId);
    answer[33] = static_cast<uint8_t>(-1);
    ASSERT_EQ(Receive(answer), 0);
    XP::CClock::Advance(300);
    SyncFrom(master, 0, local);
    result = -1;
    std::thread waiting([&] { result = m_stack.PtpSndPkt(frame.data(), &length, nullptr); });
    ASSERT_TRUE(WaitersAtLeast(2));
    EXPECT_EQ(result, -1);
    XP::CClock::Advance(200);
    SyncFrom(master, 0, local);
    waiting.join();
    EXPECT_EQ(result, 0);
}

TEST_F(MacnicaInterfaceTest, StopReleasesAWaitingSender)
{
    std::atomic<int> result{-1};
    std::array<uint8_t, MacnicaInterface::kSendBufferLength> frame{};
    uint32_t length = 0;
    std::thread sender([&] { result = m_stack.PtpSndPkt(frame.data(), &length, nullptr); });
    ASSERT_TRUE(WaitersAtLeast(2));
    ASSERT_EQ(m_stack.PtpStop(), 0);
    sender.join();
    EXPECT_NE(result, 0);
    EXPECT_EQ(length, 0u);
}

// Bad input: each message is refused (or ignored) and leaves no trace. A locked exchange runs
// first and a Delay_Req is outstanding, so a case that got through would show in the offset,
// the path delay or the events after it.
TEST_F(MacnicaInterfaceTest, BadInputIsRefusedOrIgnoredAndChangesNothing)
{
    MasterMessages master(kMasterId);
    Qualify(master);
    ASSERT_TRUE(WaitForEvents(1));
    int64_t local = XP::CClock::NowNs();
    SyncFrom(master, 0, local);
    DelayFrom(master, 0, local);
    SyncFrom(master, 0, local);
    ASSERT_EQ(m_stack.GetPtpState(), 3);
    XP::CClock::Advance(125);
    local = XP::CClock::NowNs();
    SyncFrom(master, 0, local);
    const Message request = TakeDelayReq();
    const PortIdentity us = request.header.source;
    const uint16_t outstanding = request.header.sequenceId;

    const int64_t wrong = local - 5000000;  // time stamps that would move the offset by 5 ms
    const std::vector<uint8_t> pendingSync = master.Sync();
    MasterMessages stranger(0x0000000000000042ull);
    stranger.lastSyncSequence = master.lastSyncSequence;
    const std::vector<uint8_t> strangersFollowUp = stranger.FollowUp(wrong);
    (void)master.Sync();
    const std::vector<uint8_t> otherSequenceFollowUp = master.FollowUp(wrong);
    MasterMessages otherDomain(kMasterId, 0);
    MasterMessages far(0x00CC00FFFE00DD00ull);
    far.announce.priority1 = 0;
    far.announce.stepsRemoved = 255;
    std::vector<uint8_t> version1 = pendingSync;
    version1[1] = 1;
    std::vector<uint8_t> pdelay = pendingSync;
    pdelay[0] = 0x02;
    std::vector<uint8_t> truncated = master.Announce();
    truncated.resize(40);
    const std::vector<uint8_t> oversized(kMaxMessageLength + 1, 0);

    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        int expected;
    };
    const std::vector<Case> cases = {
        {"Truncated", truncated, RX_TRUNCATED},
        {"Oversized", oversized, RX_OVERSIZED},
        {"Version1", version1, RX_BAD_VERSION},
        {"PeerDelay", pdelay, RX_UNKNOWN_TYPE},
        {"OtherDomain", otherDomain.Announce(), RX_OTHER_DOMAIN},
        {"OtherDomainSync", otherDomain.OneStepSync(wrong), RX_OTHER_DOMAIN},
        {"TwoStepSyncAwaitingItsFollowUp", pendingSync, RX_OK},
        {"FollowUpOfAnotherSequence", otherSequenceFollowUp, RX_OK},
        {"FollowUpOfAnotherSender", strangersFollowUp, RX_OK},
        {"OneStepSyncOfAnotherSender", stranger.OneStepSync(wrong), RX_OK},
        {"DelayRespForAnotherRequester", master.DelayResp(wrong, PortIdentity{0x42, 1}, outstanding), RX_OK},
        {"DelayRespForAnotherPortOfUs",
         master.DelayResp(wrong, PortIdentity{us.clockIdentity, 2}, outstanding), RX_OK},
        {"DelayRespOfAnotherSequence", master.DelayResp(wrong, us, static_cast<uint16_t>(outstanding + 1)),
         RX_OK},
        {"DelayRespOfAnotherSender", stranger.DelayResp(wrong, us, outstanding), RX_OK},
        {"AnnounceWith255Steps", far.Announce(), RX_OK},
        {"AnnounceWith255StepsAgain", far.Announce(), RX_OK},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Receive(c.bytes), c.expected);
    }
    EXPECT_EQ(m_stack.PtpRcvPkt(nullptr, 0, 0, kMasterIp), RX_BAD_ARGUMENT);
    EXPECT_EQ(m_stack.PtpRcvPkt(pendingSync.data(), 44, 1, kMasterIp), RX_BAD_ARGUMENT);

    // No Sync completed: the offset is the last good one.
    EXPECT_EQ(Offset(), std::make_pair(0, 0));
    EXPECT_EQ(m_stack.GetPtpState(), 3);
    // The Delay_Req is still outstanding: its true answer is taken, the delay is unchanged.
    ASSERT_EQ(Receive(master.DelayResp(local + kPathDelayNs, us, outstanding)), 0);
    SyncFrom(master, 0, local);
    EXPECT_EQ(Offset(), std::make_pair(0, 0));
    // No other master was reported: the stop's event comes right after the first one.
    ASSERT_EQ(m_stack.PtpStop(), 0);
    ASSERT_TRUE(WaitForEvents(2));
    ASSERT_EQ(Events().size(), 2u);
    EXPECT_EQ(Events()[1].kind, IMacnicaInterface::MACNICA_PTP_MASTER_GONE);
    EXPECT_EQ(Events()[1].info.clockIdentity, kMasterId);
}

TEST_F(MacnicaInterfaceTest, AnotherDomainNeverQualifiesAndADomainChangeDropsTheMasters)
{
    MasterMessages master(kMasterId);
    Qualify(master);
    ASSERT_TRUE(WaitForEvents(1));
    ASSERT_EQ(m_stack.SetGrandMasterDomain(0), 0);
    ASSERT_TRUE(WaitForEvents(2));
    EXPECT_EQ(Events()[1].kind, IMacnicaInterface::MACNICA_PTP_MASTER_GONE);
    EXPECT_EQ(Receive(master.Announce()), RX_OTHER_DOMAIN);
    XP::CClock::Advance(250);
    EXPECT_EQ(Receive(master.Announce()), RX_OTHER_DOMAIN);
    EXPECT_EQ(m_stack.GetPtpState(), 2);
    EXPECT_LT(m_stack.SetGrandMasterDomain(128), 0);
}

TEST_F(MacnicaInterfaceTest, LogLevelsAreSyslogsAndEightAndAboveActAsCritical)
{
    log4cpp::Category& category = log4cpp::Category::getInstance(MacnicaInterface::kLogCategory);
    const log4cpp::Priority::Value before = category.getPriority();
    EXPECT_EQ(m_stack.SetLogLevel(IMacnicaInterface::MACNICA_LOG_DEBUG), 0);
    EXPECT_EQ(category.getPriority(), log4cpp::Priority::DEBUG);
    EXPECT_EQ(m_stack.SetLogLevel(IMacnicaInterface::MACNICA_LOG_NOTICE), 0);
    EXPECT_EQ(category.getPriority(), log4cpp::Priority::NOTICE);
    EXPECT_EQ(m_stack.SetLogLevel(static_cast<IMacnicaInterface::MacnicaLogLevel_e>(9)), 0);
    EXPECT_EQ(category.getPriority(), log4cpp::Priority::CRIT);
    // The stack's classes follow unless configured otherwise.
    EXPECT_EQ(log4cpp::Category::getInstance("qvl.ptpkit.PtpPort").getChainedPriority(),
              log4cpp::Priority::CRIT);
    category.setPriority(before);
}

TEST_F(MacnicaInterfaceTest, TheSourceAddressOfLaterFramesIsTheOneSet)
{
    const std::array<uint8_t, 4> ip = {10, 0, 0, 71};
    const std::array<uint8_t, 6> mac = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
    ASSERT_EQ(m_stack.SetPtpIpAddress(ip.data(), mac.data()), 0);
    EXPECT_LT(m_stack.SetPtpIpAddress(nullptr, mac.data()), 0);
    MasterMessages master(kMasterId);
    Qualify(master);
    SyncFrom(master, 0, XP::CClock::NowNs());
    std::array<uint8_t, MacnicaInterface::kSendBufferLength> frame{};
    uint32_t length = 0;
    ASSERT_EQ(m_stack.PtpSndPkt(frame.data(), &length, nullptr), 0);
    EXPECT_TRUE(std::equal(mac.begin(), mac.end(), frame.begin() + 6));
    EXPECT_TRUE(std::equal(ip.begin(), ip.end(), frame.begin() + 14 + 12));
    Message request;
    ASSERT_TRUE(ParseDelayReqFrame(frame.data(), length, request));
    EXPECT_EQ(request.header.source.clockIdentity, 0x021020FFFE304050ull);
}

}  // namespace
