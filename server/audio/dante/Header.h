#pragma once
// The layout of the Dante engine's shared memory, as the engine publishes it and this client
// reads it. The engine is another process: it writes the header, the client never does.
// Words are in the host's byte order; words the client does not read are reserved.
//
// Header words change under the client's feet (the engine runs on), so they are read with
// load() one word at a time, and anything that addresses memory (offsets, counts, stride,
// ring length) is taken once into a Layout, checked against the mapped segments, and used
// from there (Buffers::readLayout).

#include <cstddef>
#include <cstdint>

namespace Dante
{

struct header
{
    uint32_t active;  // non-zero while the engine runs its audio
    uint32_t reserved4[2];
    uint32_t flags;  // bit 0: the channel areas lie in the segments name + "Tx" and name + "Rx"
    uint32_t txAreaOffset;
    uint32_t rxAreaOffset;
    uint32_t timingSubheaderOffset;  // in the main segment; 0: no timing object
    uint32_t resetSequence;          // odd while the engine rebuilds its layout
    uint32_t sampleRate;
    uint32_t formatWord;  // passed on, never interpreted
    uint32_t samplesPerChannel;
    uint32_t channelStride;  // bytes from one channel buffer to the next
    uint32_t txChannelCount;
    uint32_t rxChannelCount;
    uint32_t reserved56[4];
    uint32_t samplesPerPeriod;
    uint32_t reserved76;
    uint64_t periodCounter;
    uint64_t reserved88;
    uint64_t timestamp;
};

static_assert(offsetof(header, flags) == 12);
static_assert(offsetof(header, txAreaOffset) == 16);
static_assert(offsetof(header, rxAreaOffset) == 20);
static_assert(offsetof(header, timingSubheaderOffset) == 24);
static_assert(offsetof(header, resetSequence) == 28);
static_assert(offsetof(header, sampleRate) == 32);
static_assert(offsetof(header, formatWord) == 36);
static_assert(offsetof(header, samplesPerChannel) == 40);
static_assert(offsetof(header, channelStride) == 44);
static_assert(offsetof(header, txChannelCount) == 48);
static_assert(offsetof(header, rxChannelCount) == 52);
static_assert(offsetof(header, samplesPerPeriod) == 72);
static_assert(offsetof(header, periodCounter) == 80);
static_assert(offsetof(header, timestamp) == 96);
static_assert(sizeof(header) == 104);

constexpr uint32_t FLAG_SPLIT_SEGMENTS = 1u;
constexpr uint32_t TIMING_TYPE_SEMAPHORE = 1u;

// The timing object's description, at the header's timing subheader offset. The semaphore's
// name is NUL-terminated text that starts at `name` and may run past the struct; Buffers
// checks that its terminator lies inside the main segment.
struct timing_object_subheader
{
    uint32_t reserved;
    uint32_t type;  // TIMING_TYPE_SEMAPHORE: a named POSIX semaphore; else the client polls
    char name[8];
};

static_assert(offsetof(timing_object_subheader, type) == 4);
static_assert(offsetof(timing_object_subheader, name) == 8);

// One word of the shared header, read whole (the engine may write it at the same time).
template <typename T>
inline T load(const T& word)
{
    return __atomic_load_n(&word, __ATOMIC_RELAXED);
}

// The words of the header that place memory, taken once and checked together.
struct Layout
{
    uint32_t flags = 0;
    uint32_t txAreaOffset = 0;
    uint32_t rxAreaOffset = 0;
    uint32_t timingSubheaderOffset = 0;
    uint32_t sampleRate = 0;
    uint32_t formatWord = 0;
    uint32_t samplesPerChannel = 0;
    uint32_t channelStride = 0;
    uint32_t txChannelCount = 0;
    uint32_t rxChannelCount = 0;
    uint32_t samplesPerPeriod = 0;
};

}  // namespace Dante
