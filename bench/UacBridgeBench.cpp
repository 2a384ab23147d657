// One pass of the ALSA bridge's PCM thread moving a whole ring (4096 frames, stereo 16-bit)
// from a capture PCM to a playback PCM, both in-process stand-ins that are always ready: the
// bridge's own cost per pass. It should stay well under 1 ms.
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "hw/HardwareSeam.h"
#include "usb/AudioTransmitter.h"

namespace
{

// Reads copy out of m_ring and writes copy into it, both from its start, so a pass pays for real
// memory traffic but keeps no read or write position. A request must not exceed BufferSize()
// frames, because neither copy checks its length against the ring.
class StandInPcm : public HW::ISoundPcm
{
public:
    // The factor 2 is the bytes of one 16-bit sample. With 2 channels a frame is 4 bytes, so a
    // ring of 4096 frames takes 16384 bytes.
    StandInPcm(const HW::PcmConfig& config)
        : m_frameBytes(config.channels * 2),
          m_bufferSize(config.periodSize * config.periodCount),
          m_ring(size_t{m_bufferSize} * m_frameBytes, 0x5a)
    {
    }
    unsigned BufferSize() const override { return m_bufferSize; }
    unsigned FrameBytes() const override { return m_frameBytes; }
    int Prepare() override { return 0; }
    // Returns at once whatever the timeout, so no waiting time enters the measurement.
    int Wait(int) override { return 1; }
    int ReadFrames(void* data, unsigned frames) override
    {
        std::memcpy(data, m_ring.data(), size_t{frames} * m_frameBytes);
        return static_cast<int>(frames);
    }
    int WriteFrames(const void* data, unsigned frames) override
    {
        std::memcpy(m_ring.data(), data, size_t{frames} * m_frameBytes);
        return static_cast<int>(frames);
    }

private:
    // These two must stay declared before m_ring: members are initialised in declaration order,
    // and the ring's length is computed from both.
    const unsigned m_frameBytes;
    const unsigned m_bufferSize;
    std::vector<uint8_t> m_ring;
};

class StandInCards : public HW::ISoundCards
{
public:
    std::unique_ptr<HW::ISoundMixer> OpenMixer(unsigned) override { return nullptr; }
    std::unique_ptr<HW::ISoundPcm> OpenPcm(unsigned, unsigned, bool, const HW::PcmConfig& config) override
    {
        return std::make_unique<StandInPcm>(config);
    }
    int EnumerateSoundDevices(std::vector<HW::SoundDevice>& devices) override
    {
        devices.clear();
        return 0;
    }
};

class StandInBoard : public HW::IBoardModel
{
public:
    std::unique_ptr<HW::IRegisterWindow> MapWindow(const std::string&, uint64_t, size_t) override
    {
        return nullptr;
    }
    std::unique_ptr<HW::II2cBus> OpenI2cBus(const std::string&) override { return nullptr; }
    std::unique_ptr<HW::IInterruptLine> OpenInterrupt(const std::string&) override { return nullptr; }
    // The pointer is to a member, so the board has to outlive whatever uses the cards.
    HW::ISoundCards* SoundCards() override { return &m_cards; }

private:
    StandInCards m_cards;
};

void BM_BridgePassOfOneRing(benchmark::State& state)
{
    StandInBoard board;
    HW::CHardwareSeam::Install(&board);
    {
        AudioTransmitter bridge("hw:1,0", "hw:2,0", "Mic", 48000, 2, 16);
        // After SkipWithError the timing loop runs no iterations, so no early return is needed and
        // the seam is still reset at the end.
        if (bridge.BufferSize() != 4096)
            state.SkipWithError("the bridge did not open its stand-in PCMs");
        for (auto _ : state)
            benchmark::DoNotOptimize(bridge.PcmLoop());
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bridge.BlockSize());
    }
    HW::CHardwareSeam::Install(nullptr);
}
BENCHMARK(BM_BridgePassOfOneRing)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
