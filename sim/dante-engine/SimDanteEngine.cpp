/*
 * Creates POSIX shared memory laid out as a running engine's and moves it forward on request. The
 * constructor sizes and fills everything and raises the active word last. Tick takes its position
 * from the period counter in the main segment, handles the Tx frames, then the Rx frames, and only
 * then advances that counter. Counter, reset sequence and active word are kept nowhere else, so
 * the methods that use them need the segment mapped, which ends with Destroy. BeginReset and
 * EndReset bracket a change of channel counts; no ring moves, since capacity and stride are fixed
 * at construction.
 */
#include "sim/dante-engine/SimDanteEngine.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace
{

// Header words, byte offsets from the start of the main segment.
enum Word_e : uint32_t
{
    W_ACTIVE = 0,
    W_FLAGS = 12,
    W_TX_AREA = 16,
    W_RX_AREA = 20,
    W_SUBHEADER = 24,
    W_RESET_SEQUENCE = 28,
    W_SAMPLE_RATE = 32,
    W_FORMAT = 36,
    W_SAMPLES_PER_CHANNEL = 40,
    W_STRIDE = 44,
    W_TX_COUNT = 48,
    W_RX_COUNT = 52,
    W_SAMPLES_PER_PERIOD = 72,
    // This word and the time stamp are 64 bits wide and sit at multiples of 8, which keeps their
    // atomic accesses aligned in the page-aligned mapping.
    W_PERIOD_COUNTER = 80,
    W_TIMESTAMP = 96,
};

std::runtime_error SystemError(const std::string& what)
{
    return std::runtime_error(what + ": " + strerror(errno));
}

}  // namespace

SimDanteEngine::SimDanteEngine(const Options& options) : m_Options(options)
{
    // The ring length is a divisor in Tick, so 0 has to be refused here.
    if (m_Options.samplesPerChannel == 0 || m_Options.samplesPerPeriod == 0)
    {
        throw std::runtime_error("SimDanteEngine: the ring and the period need samples");
    }
    m_Capacity = std::max({m_Options.maxChannels, m_Options.txChannels, m_Options.rxChannels});
    m_TxCount = m_Options.txChannels;
    m_RxCount = m_Options.rxChannels;
    // Rings 64-byte aligned, like a cache-minded engine would lay them.
    m_Stride = (m_Options.samplesPerChannel * 4 + 63) / 64 * 64;
    // The stride counts bytes: 100 samples take 400 and round up to 448, while 48000 take 192000,
    // already a multiple of 64. Two such channels make an area of 384000 bytes.
    const size_t area = size_t{m_Capacity} * m_Stride;

    if (m_Options.source == Source_e::File)
    {
        std::ifstream in(m_Options.sourceFile, std::ios::binary);
        if (!in)
        {
            throw std::runtime_error("SimDanteEngine: cannot read " + m_Options.sourceFile);
        }
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Bytes at the end that do not fill a 4-byte sample are dropped.
        m_FileFrames.resize(bytes.size() / 4);
        std::memcpy(m_FileFrames.data(), bytes.data(), m_FileFrames.size() * 4);
        // SourceSample divides by the Rx count and then takes a remainder by the number of whole
        // frames, so neither may be 0.
        if (m_RxCount == 0 || m_FileFrames.size() < m_RxCount)
        {
            throw std::runtime_error("SimDanteEngine: " + m_Options.sourceFile + " holds no whole frame");
        }
    }
    if (!m_Options.recordFile.empty())
    {
        m_Record.open(m_Options.recordFile, std::ios::binary | std::ios::app);
        if (!m_Record)
        {
            throw std::runtime_error("SimDanteEngine: cannot write " + m_Options.recordFile);
        }
    }

    // The destructor does not run for an object whose constructor throws, so the handler below
    // removes whatever was already created.
    try
    {
        if (m_Options.split)
        {
            m_Main = CreateSegment(m_Options.name, AREA_OFFSET);
            // With no channels the area is 0 bytes, and mmap refuses a length of 0; hence the
            // minimum of 4.
            m_Tx = CreateSegment(m_Options.name + "Tx", std::max<size_t>(area, 4));
            m_Rx = CreateSegment(m_Options.name + "Rx", std::max<size_t>(area, 4));
        }
        else
        {
            m_Main = CreateSegment(m_Options.name, AREA_OFFSET + 2 * area);
        }
        if (m_Options.semaphore)
        {
            m_SemaphoreName = m_Options.name + "Sem";
            // Removes a name left behind, since O_EXCL would fail on it; the new semaphore is sure
            // to start at 0.
            sem_unlink(("/" + m_SemaphoreName).c_str());
            sem_t* semaphore = sem_open(("/" + m_SemaphoreName).c_str(), O_CREAT | O_EXCL, 0600, 0);
            if (semaphore == SEM_FAILED)
            {
                throw SystemError("SimDanteEngine: semaphore " + m_SemaphoreName);
            }
            m_Semaphore = semaphore;
        }
    }
    catch (...)
    {
        Destroy();
        throw;
    }

    WriteWord32(W_FLAGS, m_Options.split ? 1u : 0u);
    WriteWord32(W_TX_AREA, m_Options.split ? 0u : AREA_OFFSET);
    WriteWord32(W_RX_AREA, m_Options.split ? 0u : static_cast<uint32_t>(AREA_OFFSET + area));
    // Without a semaphore the subheader offset keeps the 0 of the fresh segment.
    if (m_Options.semaphore)
    {
        WriteWord32(SUBHEADER_OFFSET + 4, 1);  // type: named semaphore
        std::memcpy(m_Main.base + SUBHEADER_OFFSET + 8, m_SemaphoreName.c_str(), m_SemaphoreName.size() + 1);
        WriteWord32(W_SUBHEADER, SUBHEADER_OFFSET);
    }
    WriteWord32(W_SAMPLE_RATE, m_Options.sampleRate);
    WriteWord32(W_FORMAT, m_Options.format);
    WriteWord32(W_SAMPLES_PER_CHANNEL, m_Options.samplesPerChannel);
    WriteWord32(W_STRIDE, m_Stride);
    WriteWord32(W_TX_COUNT, m_TxCount);
    WriteWord32(W_RX_COUNT, m_RxCount);
    WriteWord32(W_SAMPLES_PER_PERIOD, m_Options.samplesPerPeriod);
    WriteWord64(W_PERIOD_COUNTER, m_Options.startCounter);
    WriteWord32(W_RESET_SEQUENCE, 0);
    // Keeps the header writes ahead of the active word, so a client that reads with matching order
    // and finds 1 also finds the layout complete.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    WriteWord32(W_ACTIVE, 1);
}

SimDanteEngine::~SimDanteEngine()
{
    Destroy();
}

SimDanteEngine::Segment SimDanteEngine::CreateSegment(const std::string& name, size_t size)
{
    // A segment left by an engine that was killed is taken over, as a restarted engine would.
    const std::string path = "/" + name;
    const int fd = shm_open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0)
    {
        throw SystemError("SimDanteEngine: segment " + name);
    }
    // Cutting to 0 first discards old contents; the bytes gained by growing again read as 0, which
    // the constructor relies on for words it does not write.
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
    {
        close(fd);
        throw SystemError("SimDanteEngine: sizing " + name);
    }
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor, so nothing has to keep it.
    close(fd);
    if (base == MAP_FAILED)
    {
        throw SystemError("SimDanteEngine: mapping " + name);
    }
    return Segment{name, static_cast<uint8_t*>(base), size};
}

void SimDanteEngine::RemoveSegment(Segment& segment)
{
    if (segment.base != nullptr)
    {
        munmap(segment.base, segment.size);
        shm_unlink(("/" + segment.name).c_str());
    }
    // The emptied record makes a second removal do nothing, which lets Destroy run again from the
    // destructor.
    segment = Segment{};
}

void SimDanteEngine::Destroy()
{
    // The word can only be cleared while the segment is mapped; after a failed construction or an
    // earlier Destroy there may be none.
    if (m_Main.base != nullptr)
    {
        WriteWord32(W_ACTIVE, 0);
    }
    if (m_Semaphore != nullptr)
    {
        sem_close(static_cast<sem_t*>(m_Semaphore));
        sem_unlink(("/" + m_SemaphoreName).c_str());
        m_Semaphore = nullptr;
    }
    RemoveSegment(m_Rx);
    RemoveSegment(m_Tx);
    RemoveSegment(m_Main);
    if (m_Record.is_open())
    {
        m_Record.close();
    }
}

void SimDanteEngine::WriteWord32(uint32_t offset, uint32_t value)
{
    // Atomic so that a reader in another process never sees half a word. Relaxed order says
    // nothing about other words; callers place fences where order matters.
    __atomic_store_n(reinterpret_cast<uint32_t*>(m_Main.base + offset), value, __ATOMIC_RELAXED);
}

void SimDanteEngine::WriteWord64(uint32_t offset, uint64_t value)
{
    __atomic_store_n(reinterpret_cast<uint64_t*>(m_Main.base + offset), value, __ATOMIC_RELAXED);
}

uint32_t SimDanteEngine::ReadWord32(uint32_t offset) const
{
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(m_Main.base + offset), __ATOMIC_RELAXED);
}

uint64_t SimDanteEngine::Counter() const
{
    return __atomic_load_n(reinterpret_cast<const uint64_t*>(m_Main.base + W_PERIOD_COUNTER),
                           __ATOMIC_RELAXED);
}

uint32_t SimDanteEngine::ResetSequence() const
{
    return ReadWord32(W_RESET_SEQUENCE);
}

uint8_t* SimDanteEngine::TxArea() const
{
    return m_Options.split ? m_Tx.base : m_Main.base + AREA_OFFSET;
}

uint8_t* SimDanteEngine::RxArea() const
{
    // Uses the capacity, not the current Rx or Tx count, so the Rx rings stay put across a reset.
    // With the default options they start at 512 + 2 * 192000 = 384512.
    return m_Options.split ? m_Rx.base : m_Main.base + AREA_OFFSET + size_t{m_Capacity} * m_Stride;
}

int32_t* SimDanteEngine::TxChannel(uint32_t index) const
{
    return reinterpret_cast<int32_t*>(TxArea() + size_t{index} * m_Stride);
}

int32_t* SimDanteEngine::RxChannel(uint32_t index) const
{
    return reinterpret_cast<int32_t*>(RxArea() + size_t{index} * m_Stride);
}

int32_t SimDanteEngine::SourceSample(uint64_t frame, uint32_t channel) const
{
    switch (m_Options.source)
    {
        case Source_e::Ramp:
            // Frame 2 of channel 1 gives 3 * 16 + 1 = 49. The arithmetic is unsigned, so a long
            // run wraps around.
            return static_cast<int32_t>(static_cast<uint32_t>(frame + 1) * 16u + channel);
        case Source_e::Sine:
        {
            // At 48000 Hz a cycle takes 48 frames; channel 0 peaks at frame 12 with 0x40000000,
            // half of full scale.
            const double phase =
                2.0 * M_PI * 1000.0 * static_cast<double>(frame + channel) / m_Options.sampleRate;
            return static_cast<int32_t>(std::lround(std::sin(phase) * 0x40000000));
        }
        case Source_e::File:
        {
            // Ten samples for two channels make 5 frames, so frame 7 reads frame 2, samples 4 and
            // 5. An incomplete last frame is left out of the loop.
            const uint64_t frames = m_FileFrames.size() / m_RxCount;
            return channel < m_RxCount ? m_FileFrames[(frame % frames) * m_RxCount + channel] : 0;
        }
        case Source_e::Silence:
            break;
    }
    return 0;
}

void SimDanteEngine::Tick(uint32_t periods)
{
    const uint32_t spp = m_Options.samplesPerPeriod;
    const uint32_t ring = m_Options.samplesPerChannel;
    const uint64_t counter = Counter();
    // Absolute frame number; the remainder by the ring length gives the slot. Counter 3001 with 16
    // samples per period is frame 48016, slot 16 of a 48000-sample ring.
    const uint64_t first = counter * spp;
    const uint64_t frames = uint64_t{periods} * spp;
    // Recording comes before the clearing below, which would otherwise leave only zeros to record.
    if (m_Record.is_open())
    {
        m_RecordBuffer.resize(frames * m_TxCount);
        for (uint64_t j = 0; j < frames; ++j)
        {
            for (uint32_t k = 0; k < m_TxCount; ++k)
            {
                m_RecordBuffer[j * m_TxCount + k] = TxChannel(k)[(first + j) % ring];
            }
        }
        m_Record.write(reinterpret_cast<const char*>(m_RecordBuffer.data()),
                       static_cast<std::streamsize>(m_RecordBuffer.size() * 4));
        m_Record.flush();
    }
    if (m_Options.consumeTx && m_TxCount > 0)
    {
        const int32_t* lead = TxChannel(0);
        uint32_t ahead = 0;
        // Counts from the first frame of this period, so a sender that has filled three periods of
        // 16 measures 48. A sample of 0 ends the count, and the ring length bounds it when no slot
        // is 0.
        while (ahead < ring && lead[(first + ahead) % ring] != 0)
        {
            ++ahead;
        }
        m_MaxTxLead = std::max(m_MaxTxLead, ahead);
        for (uint32_t k = 0; k < m_TxCount; ++k)
        {
            int32_t* channel = TxChannel(k);
            for (uint64_t j = 0; j < frames; ++j)
            {
                // A cleared slot lets the next pass around the ring tell newly written frames from
                // old ones.
                channel[(first + j) % ring] = 0;
            }
        }
    }
    for (uint32_t k = 0; k < m_RxCount; ++k)
    {
        int32_t* channel = RxChannel(k);
        for (uint64_t j = 0; j < frames; ++j)
        {
            // The source gets the absolute frame, not the slot, so its signal runs on unbroken
            // where the ring wraps.
            channel[(first + j) % ring] = SourceSample(first + j, k);
        }
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    WriteWord64(W_TIMESTAMP,
                static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec));
    // The samples of the periods before the counter that announces them.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    WriteWord64(W_PERIOD_COUNTER, counter + periods);
    Post();
}

void SimDanteEngine::Post()
{
    if (m_Semaphore != nullptr)
    {
        sem_post(static_cast<sem_t*>(m_Semaphore));
    }
}

void SimDanteEngine::BeginReset()
{
    const uint32_t sequence = ResetSequence();
    // An odd sequence is kept: 4 becomes 5, but a second call leaves 5, as one more step would
    // announce the end of the reset.
    WriteWord32(W_RESET_SEQUENCE, (sequence & 1u) != 0 ? sequence : sequence + 1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void SimDanteEngine::EndReset(uint32_t txChannels, uint32_t rxChannels)
{
    // Checked before anything is written, so a refused reset leaves the counts and the sequence as
    // they were.
    if (txChannels > m_Capacity || rxChannels > m_Capacity)
    {
        throw std::runtime_error("SimDanteEngine: the segments hold " + std::to_string(m_Capacity) +
                                 " channels");
    }
    m_TxCount = txChannels;
    m_RxCount = rxChannels;
    WriteWord32(W_TX_COUNT, m_TxCount);
    WriteWord32(W_RX_COUNT, m_RxCount);
    // The new counts must be in place before the even sequence declares the layout settled.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const uint32_t sequence = ResetSequence();
    // After BeginReset, 5 becomes 6. Without it, 4 also becomes 6, so the client still sees a
    // changed, even value.
    WriteWord32(W_RESET_SEQUENCE, (sequence & 1u) != 0 ? sequence + 1 : sequence + 2);
    Post();
}

void SimDanteEngine::SetActive(bool active)
{
    WriteWord32(W_ACTIVE, active ? 1u : 0u);
    // Wakes a client waiting on the semaphore, so it need not wait for the next period to look at
    // the word.
    Post();
}
