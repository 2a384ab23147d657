// The transmit stream rows of IP group 1 on the simulated board: recording one client write,
// and one apply pass over its six rows, all changed (multicast destinations: no ARP), with the
// four mailbox writes of each path-1 row. The receive stream rows of IP group 1: one apply pass
// over its six rows, all changed, with the receive mailbox write of each path-1 row and the
// video row's trigger pulse; no NIC, so no membership call (sockets excluded). The sender's SDP
// description of IP group 1: one rebuild (two video and two audio media descriptions, every
// variable read again), and one generation of the four SDP files (edits, files written and
// renamed into place, URLs and status written). The RTCP media-info blocks: serialising and
// parsing a video block, and one receive poll of the RTCP controller.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "csf/CParam.h"
#include "sim/SimBoard.h"
#include "sim/models/SimIpmxEngine.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"
#include "transport/IpmxInputSource.h"
#include "transport/IpmxOutput.h"
#include "transport/RtcpController.h"
#include "transport/SdpController.h"

class IpmxOutputBenchPeer
{
public:
    static void HandleVars(IpmxOutput& o, const std::string& label, const CSF::COid& row,
                           const std::string& value)
    {
        o.HandleVars(label, row, CSF::CParam(value));
    }
    static void UpdateTx(IpmxOutput& o) { o.UpdateTx(false); }
};

class IpmxInputBenchPeer
{
public:
    static void HandleVars(IpmxInputSource& i, const std::string& label, const CSF::COid& row,
                           const std::string& value)
    {
        i.HandleVars(label, row, CSF::CParam(value));
    }
    static void UpdateRx(IpmxInputSource& i) { i.UpdateRx(false); }
};

class SdpControllerTestPeer
{
public:
    static void Rebuild(SdpController& c) { c.BuildDescription(); }
    static void GenerateFile(SdpController& c) { c.GenerateFile(); }
};

class RtcpControllerTestPeer
{
public:
    static void Poll(RtcpController& c) { c.UpdateStatus(); }
};

namespace
{

const char* const ROWS[] = {".1.1.1.1", ".1.2.1.1", ".1.1.2.1", ".1.2.2.1", ".1.1.3.1", ".1.2.3.1"};

// A transmitter with IP group 1. Nothing runs the schedule.
struct Unit
{
    Unit() : bench(ControllerTestBench::Options{UNIT_MODE_TRANSMITTER, ""})
    {
        BoardDrivers& drivers = BenchDrivers();
        bench.Set("outputState", ".0", "1");
        output = std::make_unique<IpmxOutput>(bench.Server(), ".1", bench.Schedule(), drivers.IpFpga());
    }

    ControllerTestBench bench;
    std::unique_ptr<IpmxOutput> output;
};

void BM_IpmxOutputRecordWrite(benchmark::State& state)
{
    Unit unit;
    unsigned port = 5004;
    for (auto _ : state)
    {
        IpmxOutputBenchPeer::HandleVars(*unit.output, "ipmxoutputDestinationPort", ".1.1.1.1",
                                        std::to_string(port ^= 2));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IpmxOutputRecordWrite)->Unit(benchmark::kMicrosecond);

void BM_IpmxOutputApplySixChangedRows(benchmark::State& state)
{
    Unit unit;
    unsigned port = 5004;
    for (auto _ : state)
    {
        state.PauseTiming();
        port ^= 2;
        for (const char* row : ROWS)
        {
            IpmxOutputBenchPeer::HandleVars(*unit.output, "ipmxoutputDestinationPort", row,
                                            std::to_string(port));
        }
        state.ResumeTiming();
        IpmxOutputBenchPeer::UpdateTx(*unit.output);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IpmxOutputApplySixChangedRows)->Unit(benchmark::kMicrosecond);

// A receiver with IP group 1 selected for video and audio. Nothing runs the schedule.
struct Receiver
{
    Receiver() : bench(ControllerTestBench::Options{UNIT_MODE_RECEIVER, ""})
    {
        BoardDrivers& drivers = BenchDrivers();
        bench.Set("outputState", ".0", "1");
        bench.Set("inputselectionIpGroup", ".0", "1");
        bench.Set("inputselectionAudioIpGroup", ".0", "1");
        input = std::make_unique<IpmxInputSource>(bench.Server(), ".0.1", bench.Schedule(), drivers.IpFpga(),
                                                  drivers.St20227Fpga());
    }

    ControllerTestBench bench;
    std::unique_ptr<IpmxInputSource> input;
};

void BM_IpmxInputApplySixChangedRows(benchmark::State& state)
{
    Receiver unit;
    unsigned port = 5004;
    for (auto _ : state)
    {
        state.PauseTiming();
        port ^= 2;
        for (const char* row : ROWS)
        {
            IpmxInputBenchPeer::HandleVars(*unit.input, "ipmxinputPort", row, std::to_string(port));
        }
        state.ResumeTiming();
        IpmxInputBenchPeer::UpdateRx(*unit.input);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IpmxInputApplySixChangedRows)->Unit(benchmark::kMicrosecond);

// A transmitter with IP group 1 and its SDP description.
struct Sender : Unit
{
    Sender() : sdp(std::make_unique<SdpController>(bench.Server(), bench.Schedule())) {}
    ~Sender() { sdp.reset(); }

    std::unique_ptr<SdpController> sdp;
};

void BM_SdpRebuildDescription(benchmark::State& state)
{
    Sender unit;
    for (auto _ : state)
    {
        SdpControllerTestPeer::Rebuild(*unit.sdp);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SdpRebuildDescription)->Unit(benchmark::kMicrosecond);

void BM_SdpGenerateFiles(benchmark::State& state)
{
    Sender unit;
    for (auto _ : state)
    {
        SdpControllerTestPeer::GenerateFile(*unit.sdp);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SdpGenerateFiles)->Unit(benchmark::kMillisecond);

// A video block as a transmitter builds it.
RtcpController::RtcpParam_t VideoParam()
{
    RtcpController::RtcpParam_t p;
    p.header = 0x80C80032;
    RtcpController::GetTranslateStringToHexBuffer("localmac=02-00-00-00-00-10", p.refClock.data(),
                                                  p.refClock.size());
    RtcpController::GetTranslateStringToHexBuffer("sender", p.role.data(), p.role.size());
    p.video.header = 0x00030016;
    RtcpController::GetTranslateStringToHexBuffer("YCbCr-4:2:2", p.video.sampling.data(),
                                                  p.video.sampling.size());
    p.video.format = (10U << 24) | (1U << 23) | (1U << 8) | 1U;
    RtcpController::GetTranslateStringToHexBuffer("NARROW", p.video.range.data(), p.video.range.size());
    RtcpController::GetTranslateStringToHexBuffer("BT709", p.video.colorimetry.data(),
                                                  p.video.colorimetry.size());
    RtcpController::GetTranslateStringToHexBuffer("SDR", p.video.transfer.data(), p.video.transfer.size());
    p.video.size = (1920U << 16) | 1080U;
    p.video.rate = (60000U << 10) | 1001U;
    p.video.measuredClock = 148351648;
    p.video.totals = (2200U << 16) | 1125U;
    return p;
}

void BM_RtcpSerialiseVideoBlock(benchmark::State& state)
{
    const RtcpController::RtcpParam_t param = VideoParam();
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(
            RtcpController::GetTranslateParamToBuffer(0, IpmxCommon::IPMX_TYPE_VIDEO, param));
    }
}
BENCHMARK(BM_RtcpSerialiseVideoBlock);

void BM_RtcpParseVideoBlock(benchmark::State& state)
{
    const XP::CSlice<unsigned> words =
        RtcpController::GetTranslateParamToBuffer(0, IpmxCommon::IPMX_TYPE_VIDEO, VideoParam());
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(
            RtcpController::GetTranslateBufferToParam(0, IpmxCommon::IPMX_TYPE_VIDEO, words));
    }
}
BENCHMARK(BM_RtcpParseVideoBlock);

// One receive poll of a receiver on an IP stream: four blocks read through the mailboxes and
// decoded, ten variables published, both notices fired (no subscriber). Nothing runs the schedule.
void BM_RtcpReceivePoll(benchmark::State& state)
{
    ControllerTestBench bench(ControllerTestBench::Options{UNIT_MODE_RECEIVER, ""});
    BoardDrivers& drivers = BenchDrivers();
    bench.Set("inputselectionActiveSrc", ".0", "3");
    bench.Set("inputselectionIpGroup", ".0", "1");
    bench.Set("inputselectionAudioIpGroup", ".0", "1");
    const XP::CSlice<unsigned> video =
        RtcpController::GetTranslateParamToBuffer(0, IpmxCommon::IPMX_TYPE_VIDEO, VideoParam());
    SimIpmxEngine* engine = bench.Board().ModelAs<SimIpmxEngine>("ipmxengine");
    engine->SetRtcpRx(0, std::vector<uint32_t>(video.begin(), video.end()), 148351648, true);
    RtcpController rtcp(bench.Server(), bench.Schedule(), drivers.IpmxFpga());
    for (auto _ : state)
    {
        RtcpControllerTestPeer::Poll(rtcp);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtcpReceivePoll)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
