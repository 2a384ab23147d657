// The stack against linuxptp's ptp4l, the only master on a veth link between two network
// namespaces the test makes (root). ptp4l runs with software time stamps in domain 127 at the
// ST 2059-2 rates on side B; side A holds the stack behind the unit's socket arrangement
// (PtpSocketRig). pmc and tshark on side B are the oracles.
//
// Real time throughout: every wait is bounded and on observable state, and offsets are judged
// with a tolerance. QVL_PTP_OBSERVE_SECONDS lengthens the offset observation (a measurement by
// hand; the figures are printed).
#include "ptpkit/MacnicaInterface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ptpkit/tests/PtpSocketRig.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/NetnsPair.h"
#include "testing/Ptp4lMaster.h"
#include "testing/TempFolder.h"

namespace
{
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kPeerIp = 0x0AE70002;  // NetnsPair::kAddressB

struct Ptp4lMasterEvent
{
    IMacnicaInterface::MacnicPtpMasterInfo_t info;
    IMacnicaInterface::MacnicaPtpMasterEventType_e kind;
    Clock::time_point at;
};

class Ptp4lPeerTest : public ::testing::Test
{
protected:
    // ptp4l as the only master of domain 127 on side B.
    void StartPtp4l() { ASSERT_TRUE(m_ptp4l.Start()) << m_ptp4l.Process().Error(); }

    // The stack on side A in `domain`, as the unit's PTP controller starts it.
    void StartUnit(uint8_t domain)
    {
        m_pair.EnterA();
        std::array<uint8_t, 6> mac{};
        ASSERT_TRUE(PtpSocketRig::InterfaceMac(NetnsPair::kInterface, mac));
        const std::array<uint8_t, 4> ip = {10, 231, 0, 1};
        const std::array<uint8_t, 6> placeholderMac = {0x02, 0, 0, 0, 0, 0x71};
        const std::array<uint8_t, 4> placeholderIp = {10, 0, 0, 71};
        m_stack = std::make_unique<MacnicaInterface>();
        ASSERT_EQ(m_stack->SetMacnicaMasterCbFunc(&Ptp4lPeerTest::Record, this), 0);
        ASSERT_EQ(m_stack->PtpInit(nullptr, nullptr, nullptr, 0x90A00, 0x90400), 0);
        ASSERT_EQ(m_stack->PtpOpen(nullptr, nullptr, nullptr, placeholderMac.data(), placeholderIp.data(),
                                   placeholderMac.data(), placeholderIp.data(), 0),
                  0);
        ASSERT_EQ(m_stack->PtpStart(0), 0);
        ASSERT_EQ(m_stack->SetGrandMasterDomain(domain), 0);
        ASSERT_EQ(m_stack->SetPtpLogAnnounceInterval(-2), 0);
        ASSERT_EQ(m_stack->SetPtpIpAddress(ip.data(), mac.data()), 0);
        m_rig = std::make_unique<PtpSocketRig>(*m_stack, NetnsPair::kInterface, NetnsPair::kAddressA);
        ASSERT_TRUE(m_rig->Start()) << m_rig->Error();
    }

    static void Record(void* context, IMacnicaInterface::MacnicPtpMasterInfo_t& info,
                       IMacnicaInterface::MacnicaPtpMasterEventType_e kind)
    {
        auto* self = static_cast<Ptp4lPeerTest*>(context);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_events.push_back(Ptp4lMasterEvent{info, kind, Clock::now()});
    }

    std::vector<Ptp4lMasterEvent> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

    // The first event of `kind`, waiting up to `limit` for it.
    bool WaitForEvent(IMacnicaInterface::MacnicaPtpMasterEventType_e kind, Ptp4lMasterEvent& out,
                      milliseconds limit = milliseconds(20000))
    {
        return Eventually(
            [&]
            {
                for (const Ptp4lMasterEvent& e : Events())
                {
                    if (e.kind == kind)
                    {
                        out = e;
                        return true;
                    }
                }
                return false;
            },
            limit, std::chrono::milliseconds(5));
    }

    bool WaitForSlave(milliseconds limit = milliseconds(20000))
    {
        return Eventually([&] { return m_stack->GetPtpState() == 3; }, limit, std::chrono::milliseconds(5));
    }

    NetnsPair m_pair;
    TempFolder m_folder{"qvl-ptp4l"};
    Ptp4lMaster m_ptp4l{m_pair, m_folder.Path()};
    std::mutex m_mutex;  // guards m_events
    std::vector<Ptp4lMasterEvent> m_events;
    // Reverse order of destruction: the rig's threads go before the stack they call, the
    // namespaces last.
    std::unique_ptr<MacnicaInterface> m_stack;
    std::unique_ptr<PtpSocketRig> m_rig;
};

TEST_F(Ptp4lPeerTest, LocksToPtp4lReportsItAndSendsDelayReqsTsharkDecodes)
{
    // tshark on the master's end sees what the unit sends.
    ChildProcess tshark;
    ASSERT_TRUE(tshark.Start(m_pair.InB({"tshark",
                                         "-i",
                                         NetnsPair::kInterface,
                                         "-l",
                                         "-n",
                                         "-c",
                                         "3",
                                         "-f",
                                         "udp dst port 319 and src host " + std::string(NetnsPair::kAddressA),
                                         "-o",
                                         "ip.check_checksum:TRUE",
                                         "-T",
                                         "fields",
                                         "-E",
                                         "separator=,",
                                         "-e",
                                         "ptp.v2.messagetype",
                                         "-e",
                                         "ptp.v2.domainnumber",
                                         "-e",
                                         "ip.checksum.status",
                                         "-e",
                                         "ip.ttl",
                                         "-e",
                                         "ip.dst"})))
        << tshark.Error();
    ASSERT_TRUE(tshark.WaitForStderr("Capturing on")) << tshark.Stderr();
    StartPtp4l();
    StartUnit(127);

    Ptp4lMasterEvent found;
    ASSERT_TRUE(WaitForEvent(IMacnicaInterface::MACNICA_PTP_MASTER_NEW, found)) << m_ptp4l.Process().Stdout();
    ASSERT_TRUE(WaitForSlave()) << m_ptp4l.Process().Stdout();

    std::string answer;
    ASSERT_TRUE(m_ptp4l.Get("DEFAULT_DATA_SET", answer)) << answer;
    ASSERT_NE(Ptp4lMaster::ParseIdentity(Ptp4lMaster::Field(answer, "clockIdentity")), 0u) << answer;
    EXPECT_EQ(found.info.clockIdentity,
              Ptp4lMaster::ParseIdentity(Ptp4lMaster::Field(answer, "clockIdentity")));
    EXPECT_EQ(found.info.domainNumber, 127);
    EXPECT_EQ(std::to_string(found.info.priority1), Ptp4lMaster::Field(answer, "priority1"));
    EXPECT_EQ(std::to_string(found.info.priority2), Ptp4lMaster::Field(answer, "priority2"));
    EXPECT_EQ(std::to_string(found.info.clockClass), Ptp4lMaster::Field(answer, "clockClass"));
    EXPECT_EQ(found.info.clockAccuracy, std::stoul(Ptp4lMaster::Field(answer, "clockAccuracy"), nullptr, 16));
    EXPECT_EQ(found.info.srcIpAddress, kPeerIp);
    EXPECT_EQ(found.info.isSyncMaster, 1);

    ASSERT_EQ(tshark.Wait(milliseconds(20000)), 0) << tshark.Stderr();
    // Delay_Req (1) of domain 127, IPv4 checksum good (1), TTL 1, to the primary group.
    EXPECT_EQ(tshark.Stdout(),
              "0x01,127,1,1,224.0.1.129\n"
              "0x01,127,1,1,224.0.1.129\n"
              "0x01,127,1,1,224.0.1.129\n");

    // Offsets after lock, sampled every 50 ms as a status poll would read them.
    const char* observe = std::getenv("QVL_PTP_OBSERVE_SECONDS");
    const auto span = milliseconds(observe ? std::atoi(observe) * 1000 : 2000);
    std::vector<int64_t> magnitudes;
    int notSlave = 0;
    const auto end = Clock::now() + span;
    while (Clock::now() < end)
    {
        std::this_thread::sleep_for(milliseconds(50));
        int32_t s = 0;
        int32_t ns = 0;
        if (m_stack->GetPtpState() != 3 || m_stack->GetPtpSampleOffset(&s, &ns) != 0)
        {
            ++notSlave;
            continue;
        }
        EXPECT_EQ(s, 0);
        magnitudes.push_back(std::abs(static_cast<int64_t>(ns)));
    }
    ASSERT_FALSE(magnitudes.empty());
    std::sort(magnitudes.begin(), magnitudes.end());
    const int64_t median = magnitudes[magnitudes.size() / 2];
    const int64_t p90 = magnitudes[magnitudes.size() * 9 / 10];
    std::printf(
        "offset over %lld s after lock: %zu samples, median |offset| %lld ns, 90th percentile %lld ns, "
        "largest %lld ns, %d samples out of lock\n",
        static_cast<long long>(span.count() / 1000), magnitudes.size(), static_cast<long long>(median),
        static_cast<long long>(p90), static_cast<long long>(magnitudes.back()), notSlave);
    // Software time stamps: |offset| stays under 1 ms (tens of microseconds here), but a time
    // stamp taken late on a loaded machine under a sanitizer may stand out by a few milliseconds,
    // and the servo may then leave lock for a moment (8 of 40 samples seen): locked for most of
    // the time is what holds.
    EXPECT_LT(median, 1000000);
    EXPECT_LT(p90, 10000000);
    EXPECT_LE(notSlave, static_cast<int>(magnitudes.size()));
}

TEST_F(Ptp4lPeerTest, Ptp4lStoppedIsReportedGoneAfterTheReceiptTimeOut)
{
    StartPtp4l();
    StartUnit(127);
    Ptp4lMasterEvent found;
    ASSERT_TRUE(WaitForEvent(IMacnicaInterface::MACNICA_PTP_MASTER_NEW, found)) << m_ptp4l.Process().Stdout();

    const auto stopped = Clock::now();
    ASSERT_EQ(m_ptp4l.Process().Stop(SIGTERM), 0);
    const auto stopDone = Clock::now();
    Ptp4lMasterEvent gone;
    ASSERT_TRUE(WaitForEvent(IMacnicaInterface::MACNICA_PTP_MASTER_GONE, gone));
    EXPECT_EQ(gone.info.clockIdentity, found.info.clockIdentity);
    EXPECT_EQ(m_stack->GetPtpState(), 2);
    // Three announce intervals of 250 ms after the last Announce, which left at most one
    // interval before the stop.
    EXPECT_GE(gone.at - stopped, milliseconds(500));
    EXPECT_LE(gone.at - stopDone, milliseconds(750 + 2000));
}

TEST_F(Ptp4lPeerTest, AnotherDomainNeverBecomesSlave)
{
    StartPtp4l();
    StartUnit(0);
    // Until some 60 of ptp4l's messages (three seconds of them) were handed over and refused,
    // the stack never reports a master nor becomes SLAVE.
    bool slave = false;
    ASSERT_TRUE(Eventually(
        [&]
        {
            slave = slave || m_stack->GetPtpState() == 3;
            return m_rig->Refused() >= 60;
        },
        milliseconds(20000), milliseconds(5)))
        << m_ptp4l.Process().Stdout();
    EXPECT_FALSE(slave);
    EXPECT_EQ(m_rig->Refused(), m_rig->Received());
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(m_rig->Sent(), 0u);
}

}  // namespace
