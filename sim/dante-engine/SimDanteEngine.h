#pragma once
// A stand-in for the Dante engine, the outside process whose shared memory the daemon's Dante
// client reads. It lays out its segments the way that engine publishes them, written here
// from the engine's side on its own (it shares no code with the client):
//
//   main segment "<name>": header (active word, flags, area offsets, timing subheader offset,
//   reset sequence, rate, format word, ring length, stride, channel counts, samples per
//   period, period counter, time stamp), the timing subheader naming the semaphore
//   "<name>Sem", and the channel areas unless the channels are split into "<name>Tx" and
//   "<name>Rx" (flags bit 0).
//
// Tick() completes one period: it records the Tx channels of the period (what the engine
// would send), fills the Rx channels of the period from its source (what it would have
// received), advances the counter and posts the semaphore. The program (main.cpp) ticks at
// the real rate; tests tick by hand. Segments are sized for the larger of the start and reset
// channel counts, so a reset that raises them stays inside.
//
// Errors throw std::runtime_error (a test or the program reports it). One thread at a time.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

class SimDanteEngine
{
public:
    enum class Source_e
    {
        Ramp,  // channel k, absolute frame s: (s + 1) * 16 + k, never 0
        Sine,  // 1 kHz, channel k shifted by k samples
        File,  // interleaved little-endian s32 frames of the Rx channels, looped
        Silence,
    };

    struct Options
    {
        std::string name = "DanteEP";
        bool split = false;     // channel areas in "<name>Tx" and "<name>Rx"
        bool semaphore = true;  // false: no timing object (the client polls)
        uint32_t sampleRate = 48000;
        uint32_t format = 24;
        uint32_t samplesPerPeriod = 16;
        uint32_t samplesPerChannel = 48000;
        uint32_t txChannels = 2;
        uint32_t rxChannels = 2;
        uint32_t maxChannels = 0;  // segment capacity per direction; 0: the counts' maximum
        uint64_t startCounter = 0;
        Source_e source = Source_e::Ramp;
        std::string sourceFile;
        std::string recordFile;  // Tx frames of every period, interleaved s32, appended
        // Tx frames are cleared once their period is done, as an engine that sends them
        // consumes them, and the sender's lead is measured (MaxTxLead).
        bool consumeTx = false;
    };

    static constexpr uint32_t SUBHEADER_OFFSET = 128;
    static constexpr uint32_t AREA_OFFSET = 512;  // of the areas in the main segment

    explicit SimDanteEngine(const Options& options);
    ~SimDanteEngine();  // Destroy()
    SimDanteEngine(const SimDanteEngine&) = delete;
    SimDanteEngine& operator=(const SimDanteEngine&) = delete;

    // `periods` periods at once: record Tx, fill Rx, counter + periods, time stamp, one post.
    void Tick(uint32_t periods = 1);
    void SetSource(Source_e source) { m_Options.source = source; }
    // Posts the semaphore without a period (a spurious wake-up).
    void Post();
    // A layout reset: the sequence turns odd, counts change, the sequence turns even again.
    void BeginReset();
    void EndReset(uint32_t txChannels, uint32_t rxChannels);
    void SetActive(bool active);
    // Clears the active word, removes the segments and the semaphore. Idempotent.
    void Destroy();

    const Options& GetOptions() const { return m_Options; }
    uint64_t Counter() const;
    uint32_t ResetSequence() const;
    // Start of the ring of a channel (capacity, not the current count, bounds the index).
    int32_t* TxChannel(uint32_t index) const;
    int32_t* RxChannel(uint32_t index) const;
    // The main segment's bytes, for tests that write a malformed header.
    uint8_t* Main() const { return m_Main.base; }
    size_t MainSize() const { return m_Main.size; }
    // Sample of the source for Rx channel k at absolute frame s.
    int32_t SourceSample(uint64_t frame, uint32_t channel) const;
    uint32_t Stride() const { return m_Stride; }
    // With consumeTx: the most frames of Tx channel 0 found written (not 0) from the start of a
    // period on, when the period was done: how far ahead of the engine the sender writes.
    uint32_t MaxTxLead() const { return m_MaxTxLead; }

private:
    struct Segment
    {
        std::string name;
        uint8_t* base = nullptr;
        size_t size = 0;
    };

    static Segment CreateSegment(const std::string& name, size_t size);
    static void RemoveSegment(Segment& segment);
    void WriteWord32(uint32_t offset, uint32_t value);
    void WriteWord64(uint32_t offset, uint64_t value);
    uint32_t ReadWord32(uint32_t offset) const;
    uint8_t* TxArea() const;
    uint8_t* RxArea() const;

    Options m_Options;
    uint32_t m_Capacity = 0;
    uint32_t m_Stride = 0;
    uint32_t m_TxCount = 0;
    uint32_t m_RxCount = 0;
    Segment m_Main;
    Segment m_Tx;
    Segment m_Rx;
    void* m_Semaphore = nullptr;  // sem_t*
    std::string m_SemaphoreName;
    std::vector<int32_t> m_FileFrames;
    std::ofstream m_Record;
    std::vector<int32_t> m_RecordBuffer;
    uint32_t m_MaxTxLead = 0;
};
