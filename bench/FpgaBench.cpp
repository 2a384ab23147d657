// Register access through the FPGA window and the mailbox transactions built on it. The
// window is a shared mapping of a sparse file, the same plain loads and stores a "/dev/mem"
// mapping gives on the unit.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "drivers/FpgaMemAdapter.h"
#include "drivers/IpFpgaHal.h"
#include "drivers/IpmxFpgaHal.h"
#include "hw/CDevMemWindow.h"
#include "hw/HardwareSeam.h"
#include "xp/CRootDir.h"

namespace
{
// Serves every window from one sparse file, as "/dev/mem" serves physical memory.
class MappedFileBoard : public HW::IBoardModel
{
public:
    explicit MappedFileBoard(std::string path) : m_Path(std::move(path)) {}
    std::unique_ptr<HW::IRegisterWindow> MapWindow(const std::string&, uint64_t, size_t length) override
    {
        return HW::CDevMemWindow::Open(m_Path, 0, length);
    }
    std::unique_ptr<HW::II2cBus> OpenI2cBus(const std::string&) override { return nullptr; }
    std::unique_ptr<HW::IInterruptLine> OpenInterrupt(const std::string&) override { return nullptr; }

private:
    std::string m_Path;
};

void BM_FpgaRead(benchmark::State& state)
{
    FpgaMemAdapter& fpga = FpgaMemAdapter::Instance();
    unsigned offset = 0x9A084;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(fpga.Read(offset));
    }
}
BENCHMARK(BM_FpgaRead);
BENCHMARK(BM_FpgaRead)->Threads(2)->Name("BM_FpgaRead/contended");

void BM_FpgaWrite(benchmark::State& state)
{
    FpgaMemAdapter& fpga = FpgaMemAdapter::Instance();
    unsigned value = 0;
    for (auto _ : state)
    {
        fpga.Write(0x9A084, ++value);
    }
}
BENCHMARK(BM_FpgaWrite);

void BM_FpgaWriteBitField(benchmark::State& state)
{
    FpgaMemAdapter& fpga = FpgaMemAdapter::Instance();
    bool set = false;
    for (auto _ : state)
    {
        fpga.WriteBitField(0x9A144, 3, set = !set);
    }
}
BENCHMARK(BM_FpgaWriteBitField);

void BM_TxMailboxTransaction(benchmark::State& state)
{
    IpFpgaHal hal(FpgaMemAdapter::Instance());
    const XP::CIpAddress destination("239.192.1.1");
    unsigned channel = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(
            hal.SetTxDestinationIp(NETWORK_CONNECTOR_1, ++channel & 7U, destination, 0x1005));
    }
}
BENCHMARK(BM_TxMailboxTransaction);

void BM_RtcpMediaInfoBlock(benchmark::State& state)
{
    // One video media-info block: 51 words, each a six-write mailbox step, and its length.
    IpmxFpgaHal hal(FpgaMemAdapter::Instance());
    XP::CSlice<unsigned> block(51);
    for (auto _ : state)
    {
        hal.WriteRtcpCpuData(0, block);
        hal.WriteRtcpCpuLength(0, 204);
    }
    state.SetItemsProcessed(state.iterations() * 51);
}
BENCHMARK(BM_RtcpMediaInfoBlock);
}  // namespace

int main(int argc, char** argv)
{
    char pattern[] = "/tmp/qvl-fpga-bench-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0 || ftruncate(fd, FpgaMemAdapter::FPGA_SIZE) != 0)
    {
        return 1;
    }
    close(fd);
    MappedFileBoard board(pattern);
    HW::CHardwareSeam::Install(&board);
    if (!FpgaMemAdapter::Instance().IsValid())
    {
        unlink(pattern);
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(pattern);
    return 0;
}
