// The transmit ring writer: moving coded fragments into the ring (the target is 2 GB/s or more,
// bytes_per_second) with two register reads and one register write per fragment (the counters
// reads_per_fragment and writes_per_fragment). The ring is plain memory behind the hardware seam;
// the registers are a stand-in whose packetiser has always read everything.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "cmf/Fragment.h"
#include "codec/VcuEncoderOutput.h"
#include "drivers/IMemAdapter.h"
#include "hw/HardwareSeam.h"

namespace
{
class RingMemory : public HW::IRegisterWindow
{
public:
    explicit RingMemory(size_t length) : m_Bytes(length) {}
    uint32_t Read32(size_t) override { return 0; }
    void Write32(size_t, uint32_t) override {}
    size_t Size() const override { return m_Bytes.size(); }
    uint8_t* Data() override { return m_Bytes.data(); }

private:
    std::vector<uint8_t> m_Bytes;
};

class RingBoard : public HW::IBoardModel
{
public:
    std::unique_ptr<HW::IRegisterWindow> MapWindow(const std::string&, uint64_t, size_t length) override
    {
        return std::make_unique<RingMemory>(length);
    }
    std::unique_ptr<HW::II2cBus> OpenI2cBus(const std::string&) override { return nullptr; }
    std::unique_ptr<HW::IInterruptLine> OpenInterrupt(const std::string&) override { return nullptr; }
};

// The read pointer follows the write pointer, as a packetiser that keeps up.
class RingRegisters : public IMemAdapter
{
public:
    unsigned Read(unsigned offset) override
    {
        ++reads;
        return offset == VcuEncoderOutput::REG_READ_POINTER || offset == VcuEncoderOutput::REG_WRITE_POINTER
                   ? m_WritePointer
                   : 0;
    }
    void Write(unsigned offset, unsigned value) override
    {
        ++writes;
        if (offset == VcuEncoderOutput::REG_WRITE_POINTER)
        {
            m_WritePointer = value;
        }
    }
    bool IsValid() const override { return true; }

    uint64_t reads = 0;
    uint64_t writes = 0;

private:
    unsigned m_WritePointer = 0;
};

// Slice sections of a 1080p access unit: 64 KiB each, the last one ending the unit.
void BM_ReceiveFragment(benchmark::State& state)
{
    RingBoard board;
    HW::CHardwareSeam::Install(&board);
    RingRegisters registers;
    {
        VcuEncoderOutput output(registers);
        output.ReceiveCodec(Vcu::CODEC_HEVC);
        (void)output.Start();
        std::vector<unsigned char> bytes(static_cast<size_t>(state.range(0)), 0x5A);
        const Cmf::Fragment section(XP::CSlice<unsigned char>::View(bytes.data(), bytes.size()), Cmf::Pcr(),
                                    false);
        const Cmf::Fragment last(XP::CSlice<unsigned char>::View(bytes.data(), bytes.size()),
                                 Cmf::Pcr(int64_t{27000}), false);
        registers.reads = 0;
        registers.writes = 0;
        uint64_t fragments = 0;
        for (auto _ : state)
        {
            output.ReceiveFragment(++fragments % 8 == 0 ? last : section);
        }
        state.SetBytesProcessed(static_cast<int64_t>(fragments) * state.range(0));
        state.counters["reads_per_fragment"] =
            static_cast<double>(registers.reads) / static_cast<double>(fragments);
        state.counters["writes_per_fragment"] =
            static_cast<double>(registers.writes) / static_cast<double>(fragments);
    }
    HW::CHardwareSeam::Install(nullptr);
}
BENCHMARK(BM_ReceiveFragment)->Arg(1400)->Arg(65536);
}  // namespace

BENCHMARK_MAIN();
