// The unit's PTP path (PtpControl over the real stack) beside linuxptp's own software-stamped
// slave, both in side A of one namespace pair and both following one ptp4l master in side B.
// The namespaces share the host's clocks, so the true offset is 0 for both and what each
// reports is the error of its measurement. The figures (median and 99th percentile of the
// offsets' magnitudes, their ratio to ptp4l's) are printed and recorded as test properties;
// only what holds on any machine is asserted, never a figure: a loaded machine moves them.
//
// A measurement, not a check (one to two and a half minutes): both run by hand with
// --gtest_also_run_disabled_tests, the kernel's stamps beside stamps taken at the call (as
// before the kernel's stamps were used).
#include "transport/PtpControl.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ptpkit/MacnicaInterface.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/NetnsPair.h"
#include "testing/Ptp4lMaster.h"
#include "testing/TempFolder.h"
#include "testing/system/RecordingMemAdapter.h"
#include "xp/CIpAddress.h"
#include "xp/CMacAddress.h"

namespace
{

// The real stack with the kernel's stamps thrown away: every message is stamped when the
// receive thread hands it in, every Delay_Req when it is handed out.
class CallTimeStack : public MacnicaInterface
{
public:
    int PtpRcvPktStamped(const uint8_t* data, uint32_t length, uint32_t source, uint32_t srcIp,
                         const struct timespec&) override
    {
        return PtpRcvPkt(data, length, source, srcIp);
    }
    int PtpSetTxTimestamp(const struct timespec&) override { return 1; }
};

struct Figures
{
    size_t count = 0;
    double medianNs = 0;
    double p99Ns = 0;
    double over100us = 0;  // share of samples
};

Figures Describe(std::vector<double> magnitudes)
{
    Figures f;
    f.count = magnitudes.size();
    if (magnitudes.empty())
    {
        return f;
    }
    std::sort(magnitudes.begin(), magnitudes.end());
    f.medianNs = magnitudes[(magnitudes.size() - 1) / 2];
    f.p99Ns = magnitudes[static_cast<size_t>(std::ceil(0.99 * magnitudes.size())) - 1];
    f.over100us = static_cast<double>(std::count_if(magnitudes.begin(), magnitudes.end(),
                                                    [](double m) { return m > 100000.0; })) /
                  magnitudes.size();
    return f;
}

class PtpBesidePtp4lTest : public ::testing::Test
{
protected:
    // Samples wanted from each, after the first kSettling of each are left out.
    static constexpr size_t kSamples = 100;
    static constexpr size_t kSettling = 20;

    void SetUp() override
    {
        for (const char* tool : {"/usr/sbin/ptp4l", "/usr/sbin/pmc"})
        {
            if (::getuid() != 0 || ::access(tool, X_OK) != 0)
            {
                GTEST_SKIP() << "needs root and ptp4l (tools/install-deps installs it)";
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
        m_Control.reset();
        if (m_Slave.IsRunning())
        {
            static_cast<void>(m_Slave.Stop(SIGTERM));
        }
        if (m_Master)
        {
            static_cast<void>(m_Master->Process().Stop(SIGTERM));
        }
        m_Pair.reset();
    }

    // ptp4l as a slave in side A that measures and never steers: the host's clock is left alone.
    [[nodiscard]] bool StartPtp4lSlave()
    {
        const std::string config = m_Folder.Path() + "/slave.conf";
        std::ofstream(config) << "[global]\n"
                                 "domainNumber 127\n"
                                 "slaveOnly 1\n"
                                 "free_running 1\n"
                                 "logAnnounceInterval -2\n"
                                 "logSyncInterval -3\n"
                                 "logMinDelayReqInterval -3\n"
                                 "announceReceiptTimeout 3\n"
                                 "uds_address "
                              << m_Folder.Path() << "/slave\n";
        return m_Slave.Start(
            m_Pair->InA({"ptp4l", "-4", "-E", "-S", "-i", NetnsPair::kInterface, "-f", config, "-m"}));
    }

    // ptp4l's slave's last offset, as pmc reads it; false when pmc failed or it has none yet,
    // or it is the one read before (the same ingress time).
    [[nodiscard]] bool Ptp4lOffset(double& magnitude)
    {
        ChildProcess pmc;
        if (pmc.Run(m_Pair->InA({"pmc", "-u", "-b", "0", "-d", "127", "-s", m_Folder.Path() + "/slave",
                                 "GET TIME_STATUS_NP"})) != 0)
        {
            return false;
        }
        const std::string ingress = Ptp4lMaster::Field(pmc.Stdout(), "ingress_time");
        const std::string offset = Ptp4lMaster::Field(pmc.Stdout(), "master_offset");
        if (ingress.empty() || ingress == "0" || ingress == m_LastIngress || offset.empty())
        {
            return false;
        }
        m_LastIngress = ingress;
        magnitude = std::fabs(std::strtod(offset.c_str(), nullptr));
        return true;
    }

    void Measure(std::shared_ptr<IMacnicaInterface> stack, const char* name)
    {
        m_Master = std::make_unique<Ptp4lMaster>(*m_Pair, m_Folder.Path());
        ASSERT_TRUE(m_Master->Start()) << m_Master->Process().Error();
        ASSERT_TRUE(StartPtp4lSlave()) << m_Slave.Error();

        m_Pair->EnterA();
        m_Control = std::make_unique<PtpControl>(m_Window, stack);
        XP::CMacAddress mac;
        ASSERT_TRUE(mac.Set(m_Pair->MacA()));
        ASSERT_GE(m_Control->StartSynchronization(NetnsPair::kInterface, 0), 0);
        m_Control->SetGrandMasterDomain(127);
        m_Control->SetPtpLogAnnounceInterval(-2);
        m_Control->SetIpAddress(XP::CIpAddress(NetnsPair::kAddressA), mac);

        // The unit's offsets, each new one once it is locked (two in a row are never equal to
        // the nanosecond), until both have given enough.
        std::vector<double> ours;
        std::vector<double> theirs;
        int lastS = 0;
        int lastNs = 0;
        auto nextPmc = std::chrono::steady_clock::now();
        const bool enough = Eventually(
            [&]
            {
                int s = 0;
                int ns = 0;
                if (m_Control->GetPtpPresence())
                {
                    m_Control->GetSampleOffset(&s, &ns);
                    if (s != lastS || ns != lastNs)
                    {
                        ours.push_back(std::fabs(s * 1e9 + ns));
                    }
                    lastS = s;
                    lastNs = ns;
                }
                // pmc at about the Sync rate: a few reads find the same sample, none is missed
                // for long.
                double magnitude = 0;
                if (std::chrono::steady_clock::now() >= nextPmc)
                {
                    nextPmc = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                    if (Ptp4lOffset(magnitude))
                    {
                        theirs.push_back(magnitude);
                    }
                }
                return ours.size() >= kSamples + kSettling && theirs.size() >= kSamples + kSettling;
            },
            std::chrono::seconds(300), std::chrono::milliseconds(5));
        ASSERT_TRUE(enough) << ours.size() << " offsets of the unit, " << theirs.size()
                            << " of ptp4l's slave:\n"
                            << m_Slave.Stdout();

        ours.erase(ours.begin(), ours.begin() + kSettling);
        theirs.erase(theirs.begin(), theirs.begin() + kSettling);
        const Figures unit = Describe(ours);
        const Figures peer = Describe(theirs);
        const double medianRatio = peer.medianNs > 0 ? unit.medianNs / peer.medianNs : 0;
        std::printf("%s: unit median %.0f ns, p99 %.0f ns, %.1f %% over 100 us (%zu samples); "
                    "ptp4l slave median %.0f ns, p99 %.0f ns, %.1f %% over 100 us (%zu); median ratio %.2f\n",
                    name, unit.medianNs, unit.p99Ns, 100 * unit.over100us, unit.count, peer.medianNs, peer.p99Ns,
                    100 * peer.over100us, peer.count, medianRatio);
        RecordProperty("unit_median_ns", std::to_string(std::lround(unit.medianNs)));
        RecordProperty("unit_p99_ns", std::to_string(std::lround(unit.p99Ns)));
        RecordProperty("ptp4l_median_ns", std::to_string(std::lround(peer.medianNs)));
        RecordProperty("ptp4l_p99_ns", std::to_string(std::lround(peer.p99Ns)));

        // What holds on any machine: a locked unit reads its master within a second.
        EXPECT_LT(unit.medianNs, 1e9);
    }

    TempFolder m_Folder{"qvl-ptp-beside"};
    std::unique_ptr<NetnsPair> m_Pair;
    std::unique_ptr<Ptp4lMaster> m_Master;
    ChildProcess m_Slave;
    std::string m_LastIngress;
    RecordingMemAdapter m_Window;
    std::unique_ptr<PtpControl> m_Control;
};

TEST_F(PtpBesidePtp4lTest, DISABLED_KernelStampedOffsetsBesidePtp4lsSlave)
{
    Measure(std::make_shared<MacnicaInterface>(), "kernel stamps");
}

TEST_F(PtpBesidePtp4lTest, DISABLED_CallTimeStampedOffsetsBesidePtp4lsSlave)
{
    Measure(std::make_shared<CallTimeStack>(), "call-time stamps");
}

}  // namespace
