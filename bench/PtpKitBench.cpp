// The PTP stack's receive path: the cost of PtpRcvPkt per message, for the messages a slave
// meets every second (Announce, Sync and Follow_Up, Delay_Resp), and for one it refuses at once;
// the exchange also as the unit runs it, with the kernel's receive and transmit stamps
// (PtpRcvPktStamped, PtpSetTxTimestamp: argument 1).
// The XP clock is the manual one, moved on 125 ms per exchange as ptp4l's Sync rate would, so
// every Sync finds a Delay_Req due and every Delay_Resp its request.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "ptpkit/MacnicaInterface.h"
#include "ptpkit/tests/MasterMessages.h"
#include "xp/CClock.h"

namespace
{
using namespace PTPKIT;

constexpr uint32_t kMasterIp = 0x0AE70002;
constexpr int64_t kDelayNs = 40000;

// A stack following a qualified master, on the manual clock.
struct Following
{
    Following()
    {
        XP::CClock::UseManual();
        (void)stack.SetLogLevel(IMacnicaInterface::MACNICA_LOG_CRIT);
        const uint8_t mac[6] = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02};
        const uint8_t ip[4] = {10, 231, 0, 1};
        if (stack.PtpOpen(nullptr, nullptr, nullptr, mac, ip, mac, ip, 0) != 0 || stack.PtpStart(0) != 0)
            std::abort();
        Receive(master.Announce());
        XP::CClock::Advance(250);
        Receive(master.Announce());
    }
    ~Following()
    {
        (void)stack.PtpClose();
        XP::CClock::UseMonotonic();
    }

    int Receive(const std::vector<uint8_t>& bytes)
    {
        return stack.PtpRcvPkt(bytes.data(), static_cast<uint32_t>(bytes.size()), 0, kMasterIp);
    }
    // As the unit's receive thread hands a datagram in: with its arrival stamp, just taken.
    int ReceiveStamped(const std::vector<uint8_t>& bytes)
    {
        struct timespec arrival;
        (void)::clock_gettime(CLOCK_REALTIME, &arrival);
        return stack.PtpRcvPktStamped(bytes.data(), static_cast<uint32_t>(bytes.size()), 0, kMasterIp, arrival);
    }
    int Receive(const std::vector<uint8_t>& bytes, bool stamped)
    {
        return stamped ? ReceiveStamped(bytes) : Receive(bytes);
    }

    MacnicaInterface stack;
    MasterMessages master{0x001122FFFE334455ull};
};

void BM_PtpRcvPkt_Announce(benchmark::State& state)
{
    Following f;
    const std::vector<uint8_t> announce = f.master.Announce();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.Receive(announce));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PtpRcvPkt_Announce);

// Sync, Follow_Up and Delay_Resp of one exchange, the Delay_Req and an Announce not timed:
// three messages per iteration, each measured offset through the servo.
void BM_PtpRcvPkt_Exchange(benchmark::State& state)
{
    const bool stamped = state.range(0) != 0;
    Following f;
    std::array<uint8_t, MacnicaInterface::kSendBufferLength> frame{};
    uint32_t length = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        XP::CClock::Advance(125);
        f.Receive(f.master.Announce());           // keeps the master from timing out
        const int64_t now = XP::CClock::NowNs();  // the stack's clock, unsteered at offset 0
        const std::vector<uint8_t> sync = f.master.Sync();
        const std::vector<uint8_t> followUp = f.master.FollowUp(now - kDelayNs);
        state.ResumeTiming();
        benchmark::DoNotOptimize(f.Receive(sync, stamped));
        benchmark::DoNotOptimize(f.Receive(followUp, stamped));
        state.PauseTiming();
        if (f.stack.PtpSndPkt(frame.data(), &length, nullptr) != 0)
            std::abort();
        Message request;
        if (!ParseDelayReqFrame(frame.data(), length, request))
            std::abort();
        const std::vector<uint8_t> resp =
            f.master.DelayResp(now + kDelayNs, request.header.source, request.header.sequenceId);
        struct timespec sent;
        (void)::clock_gettime(CLOCK_REALTIME, &sent);
        state.ResumeTiming();
        if (stamped)
            benchmark::DoNotOptimize(f.stack.PtpSetTxTimestamp(sent));
        benchmark::DoNotOptimize(f.Receive(resp, stamped));
    }
    state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_PtpRcvPkt_Exchange)->Arg(0)->Arg(1);

void BM_PtpRcvPkt_OtherDomain(benchmark::State& state)
{
    Following f;
    MasterMessages other(0x001122FFFE334455ull, 0);
    const std::vector<uint8_t> sync = other.Sync();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.Receive(sync));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PtpRcvPkt_OtherDomain);

}  // namespace

BENCHMARK_MAIN();
