// The transmit ring writer: moving coded fragments into the ring (the target is 2 GB/s or more,
// bytes_per_second) with two register reads and one register write per fragment (the counters
// reads_per_fragment and writes_per_fragment). The ring is plain memory behind the hardware seam;
// the registers are a stand-in whose packetiser has always read everything.
//
// The receive ring reader: one pass over as many blocks as the reader reads at once (12288 of
// 16384, each of 1008 payload bytes in a unit of its own); the target is a full ring, 16384
// blocks, in under 20 ms on one core (blocks_per_second above 819200). The registers are a
// stand-in FPGA that has just written the blocks and follows the consume strobe.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "cmf/Fragment.h"
#include "codec/VcuDecoderInput.h"
#include "codec/VcuEncoderOutput.h"
#include "drivers/IMemAdapter.h"
#include "hw/HardwareSeam.h"

namespace
{
// A window over memory the board keeps, so every mapping of one address shares its bytes.
class RingMemory : public HW::IRegisterWindow
{
public:
    explicit RingMemory(std::vector<uint8_t>& bytes) : m_Bytes(bytes) {}
    uint32_t Read32(size_t) override { return 0; }
    void Write32(size_t, uint32_t) override {}
    size_t Size() const override { return m_Bytes.size(); }
    uint8_t* Data() override { return m_Bytes.data(); }

private:
    std::vector<uint8_t>& m_Bytes;
};

class RingBoard : public HW::IBoardModel
{
public:
    std::unique_ptr<HW::IRegisterWindow> MapWindow(const std::string&, uint64_t offset,
                                                   size_t length) override
    {
        std::vector<uint8_t>& bytes = m_Memory[offset];
        bytes.resize(std::max(bytes.size(), length));
        return std::make_unique<RingMemory>(bytes);
    }
    std::unique_ptr<HW::II2cBus> OpenI2cBus(const std::string&) override { return nullptr; }
    std::unique_ptr<HW::IInterruptLine> OpenInterrupt(const std::string&) override { return nullptr; }

private:
    std::map<uint64_t, std::vector<uint8_t>> m_Memory;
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

// The FPGA side of the receive ring: its indexes, the write index moved by the benchmark, the
// read index by the reader's strobes.
class ReceiveRingRegisters : public IMemAdapter
{
public:
    unsigned Read(unsigned offset) override
    {
        if (offset == VcuDecoderInput::REG_READ_INDEX)
        {
            return read.load();
        }
        return offset == VcuDecoderInput::REG_WRITE_INDEX ? write.load() : 0;
    }
    void Write(unsigned offset, unsigned value) override
    {
        if (offset == VcuDecoderInput::REG_CONSUME)
        {
            if (value == 1 && m_Strobe == 0)
            {
                read = (read + 1) % VcuDecoderInput::RBUF_BLK_NUM;
            }
            m_Strobe = value;
        }
    }
    bool IsValid() const override { return true; }

    std::atomic<unsigned> read{0};
    std::atomic<unsigned> write{0};

private:
    unsigned m_Strobe = 0;  // the read thread's only
};

struct FragmentCount_t
{
    std::atomic<uint64_t> count{0};
    void OnFragment(const Cmf::Fragment&) { ++count; }
};

void BM_ReadRingPass(benchmark::State& state)
{
    constexpr unsigned PASS = VcuDecoderInput::RBUF_BLK_NUM - VcuDecoderInput::ALMOST_FULL_BLOCKS - 1;
    RingBoard board;
    HW::CHardwareSeam::Install(&board);
    ReceiveRingRegisters registers;
    {
        VcuDecoderInput input(registers);
        // Every block a whole unit of 1008 bytes, its continuity counter in sequence all round
        // (16384 is a multiple of 64), written through a second mapping of the same memory.
        auto ring = HW::CHardwareSeam::MapWindow(VcuDecoderInput::MEM_DEV, VcuDecoderInput::RBUF_DDR_BASE,
                                                 VcuDecoderInput::RBUF_DDR_SIZE);
        for (unsigned i = 0; i < VcuDecoderInput::RBUF_BLK_NUM; ++i)
        {
            uint8_t* block = ring->Data() + size_t{i} * VcuDecoderInput::RBUF_BLK_SIZE;
            block[12] = VcuDecoderInput::RBUF_BLK_PAYLOAD_SIZE >> 4;
            block[13] = (VcuDecoderInput::RBUF_BLK_PAYLOAD_SIZE & 0xF) << 4;
            block[14] = 96;
            block[15] = static_cast<uint8_t>(((i + 1) % 64) << 2);
        }
        // The reader expects 1 first after Start: its first pass begins at block 0.
        FragmentCount_t fragments;
        input.SubscribeFragment(XP::MakeFunctor(&FragmentCount_t::OnFragment, &fragments));
        input.Start();
        uint64_t blocks = 0;
        for (auto _ : state)
        {
            const uint64_t before = fragments.count;
            const auto start = std::chrono::steady_clock::now();
            registers.write = (registers.read + PASS) % VcuDecoderInput::RBUF_BLK_NUM;
            while (fragments.count - before < PASS)
            {
                std::this_thread::yield();
            }
            state.SetIterationTime(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            blocks += PASS;
        }
        state.counters["blocks_per_second"] =
            benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
        input.Stop();
    }
    HW::CHardwareSeam::Install(nullptr);
}
BENCHMARK(BM_ReadRingPass)->UseManualTime()->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
