/*
 * Runs the client's shared-memory code against real POSIX segments and checks the error numbers as
 * well as what stays mapped or open afterwards. The SharedMemory tests use bare segments of a
 * chosen size, while the Buffers tests mostly use a simulated engine whose header they read or
 * spoil. That engine lives in the same process, so mapping counts include its own: 2 means engine
 * and client, 1 means the client has let go.
 */
#include "audio/dante/Buffers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/dante/SharedMemory.h"
#include "audio/dante/tests/DanteTestSupport.h"
#include "sim/dante-engine/SimDanteEngine.h"

namespace
{

using DanteTest::Mappings;
using DanteTest::UniqueName;

// A bare segment of `size` bytes, removed with the object.
class RawSegment
{
public:
    // O_EXCL makes a name that already exists fail the test instead of reusing its segment. A new
    // segment has size 0 until ftruncate sets it, and it outlives the closed descriptor until the
    // destructor unlinks the name.
    RawSegment(const std::string& name, size_t size) : m_Name("/" + name)
    {
        const int fd = shm_open(m_Name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        EXPECT_GE(fd, 0) << m_Name << ": " << strerror(errno);
        if (fd >= 0)
        {
            EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
            close(fd);
        }
    }
    ~RawSegment() { shm_unlink(m_Name.c_str()); }
    void Resize(size_t size)
    {
        const int fd = shm_open(m_Name.c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        close(fd);
    }

private:
    std::string m_Name;
};

// The Tx and Rx counts differ, so swapping them would fail the checks. A ring is 4800 samples of 4
// bytes, 19200 bytes; the header cases repeat that figure and must change with it.
SimDanteEngine::Options EngineOptions(const std::string& name)
{
    SimDanteEngine::Options options;
    options.name = name;
    options.txChannels = 2;
    options.rxChannels = 3;
    options.samplesPerChannel = 4800;
    return options;
}

void WriteWord(SimDanteEngine& engine, uint32_t offset, uint32_t value)
{
    std::memcpy(engine.Main() + offset, &value, sizeof(value));
}

}  // namespace

TEST(DanteSharedMemoryTest, NameLengthDecidesBeforeAnythingOpens)
{
    // The base must not exceed 31 characters: 31 - base.size() is unsigned, and a longer base
    // would wrap to a huge fill count.
    const std::string base = UniqueName();
    const std::string name31 = base + std::string(31 - base.size(), 'a');
    const std::string name32 = base + std::string(32 - base.size(), 'b');
    RawSegment segment31(name31, 4096);
    RawSegment segment32(name32, 4096);  // exists, so only the length can refuse it

    Dante::SharedMemory memory;
    EXPECT_EQ(memory.connect(name32, false), EINVAL);
    EXPECT_EQ(memory.connect("", false), EINVAL);
    EXPECT_EQ(Mappings(name32), 0);
    ASSERT_EQ(memory.connect(name31, false), 0);
    EXPECT_EQ(memory.getSize(), 4096u);
    EXPECT_EQ(Mappings(name31), 1);
}

TEST(DanteSharedMemoryTest, EmptySegmentLeavesNothingOpenAndALaterConnectSucceeds)
{
    const std::string name = UniqueName();
    RawSegment segment(name, 0);
    Dante::SharedMemory memory;
    const int descriptors = DanteTest::OpenDescriptors();
    EXPECT_EQ(memory.connect(name, false), EAGAIN);
    // connect() has already opened the segment when fstat shows size 0, so an equal count proves
    // that it closed the descriptor again.
    EXPECT_EQ(DanteTest::OpenDescriptors(), descriptors);
    EXPECT_EQ(memory.get(), nullptr);

    segment.Resize(8192);
    ASSERT_EQ(memory.connect(name, false), 0);
    EXPECT_EQ(memory.getSize(), 8192u);
    EXPECT_EQ(memory.connect(name, false), EALREADY);
    EXPECT_EQ(memory.getSize(), 8192u);
    // This name has no segment, yet the answer is EALREADY and not ENOENT, because connect() looks
    // at its own state before it opens anything.
    EXPECT_EQ(memory.connect(UniqueName(), false), EALREADY);

    memory.disconnect();
    EXPECT_EQ(Mappings(name), 0);
    EXPECT_EQ(DanteTest::OpenDescriptors(), descriptors);
    EXPECT_EQ(memory.connect(UniqueName(), false), ENOENT);
}

TEST(DanteSharedMemoryTest, ErrorMessageNamesTheNumberOnStandardError)
{
    testing::internal::CaptureStderr();
    const std::string text = Dante::SharedMemory::getErrorMessage(ENOENT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR is 2\n");
    EXPECT_EQ(text, strerror(ENOENT));
    testing::internal::CaptureStderr();
    EXPECT_EQ(Dante::SharedMemory::getErrorMessage(0), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR is 0\n");
}

TEST(DanteBuffersTest, TablesAddressTheEnginesChannelsInBothLayouts)
{
    for (const bool split : {false, true})
    {
        SCOPED_TRACE(split ? "split segments" : "one segment");
        SimDanteEngine::Options options = EngineOptions(UniqueName());
        options.split = split;
        // Starting at counter 7, two ticks of 16 samples cover ring positions 112 to 143 and bring
        // the counter to 9. The Rx loop and the counter check below rest on these numbers.
        options.startCounter = 7;
        SimDanteEngine engine(options);
        engine.Tick(2);
        for (uint32_t k = 0; k < 2; ++k)
        {
            // Written through the engine's mapping and read back below through the client's:
            // 0x7000 for channel 0 and 0x7001 for channel 1, so a table entry for the wrong
            // channel is noticed.
            engine.TxChannel(k)[100] = static_cast<int32_t>(0x7000 + k);
        }

        Dante::Buffers buffers;
        ASSERT_EQ(buffers.connect(options.name, false), 0);
        // The engine in this process maps its segments too.
        EXPECT_EQ(Mappings(options.name), 2);
        EXPECT_EQ(Mappings(options.name + "Tx"), split ? 2 : 0);
        ASSERT_NE(buffers.getTimingObjectSubheader(), nullptr);
        EXPECT_EQ(buffers.getTimingObjectSubheader()->type, 1u);
        EXPECT_STREQ(buffers.getTimingObjectSubheader()->name, (options.name + "Sem").c_str());
        ASSERT_EQ(buffers.getDanteTxChannelCount(), 2u);
        ASSERT_EQ(buffers.getDanteRxChannelCount(), 3u);
        for (uint32_t k = 0; k < 3; ++k)
        {
            for (uint32_t j = 0; j < 32; ++j)
            {
                ASSERT_EQ(buffers.getDanteRxChannel(k)[7 * 16 + j], engine.SourceSample(7 * 16 + j, k));
            }
        }
        for (uint32_t k = 0; k < 2; ++k)
        {
            EXPECT_EQ(buffers.getDanteTxChannel(k)[100], static_cast<int32_t>(0x7000 + k));
        }

        // A second connect is refused and leaves the first in place.
        EXPECT_EQ(buffers.connect(options.name, false), EALREADY);
        ASSERT_NE(buffers.getHeader(), nullptr);
        EXPECT_EQ(Dante::load(buffers.getHeader()->periodCounter), 9u);
        EXPECT_EQ(buffers.getDanteRxChannel(0)[7 * 16], engine.SourceSample(7 * 16, 0));

        buffers.disconnect();
        EXPECT_EQ(buffers.getHeader(), nullptr);
        EXPECT_EQ(buffers.getDanteRxChannelCount(), 0u);
        EXPECT_EQ(Mappings(options.name), 1);
        EXPECT_EQ(Mappings(options.name + "Tx"), split ? 1 : 0);
    }
}

TEST(DanteBuffersTest, MissingRxSegmentUnmapsMainAndTx)
{
    SimDanteEngine::Options options = EngineOptions(UniqueName());
    options.split = true;
    SimDanteEngine engine(options);
    // shm_unlink takes away only the name. The engine's own mapping stays valid, but a client that
    // opens the name gets ENOENT.
    ASSERT_EQ(shm_unlink(("/" + options.name + "Rx").c_str()), 0);

    Dante::Buffers buffers;
    EXPECT_EQ(buffers.connect(options.name, false), ENOENT);
    EXPECT_EQ(buffers.getHeader(), nullptr);
    // Only the engine's own mappings are left.
    EXPECT_EQ(Mappings(options.name), 1);
    EXPECT_EQ(Mappings(options.name + "Tx"), 1);
}

TEST(DanteBuffersTest, HeaderThatDoesNotFitItsSegmentsIsRefused)
{
    // Each case spoils one word of a good header; the first case proves the header was good.
    struct Case
    {
        const char* what;
        uint32_t offset;  // 0: keep the header as it is
        uint32_t value;
        int expected;
    };
    const uint32_t ringBytes = 4800 * 4;
    // A stride of 0x80000000 puts Rx channel 2 at twice that offset, which is 0 in 32-bit
    // arithmetic, so the channel would look in range to a check done in 32 bits.
    const Case cases[] = {
        {"the engine's header as laid", 0, 0, 0},
        {"Rx area past the segment", 20, 0x10000000, EINVAL},
        {"Tx area ending one sample past", 16, 0, EINVAL},  // value set below
        {"stride shorter than a ring", 44, ringBytes - 4, EINVAL},
        {"stride wrapping 32 bits", 44, 0x80000000, EINVAL},
        {"channel count past the area", 52, 0x40000000, EINVAL},
        {"ring longer than the stride", 40, 0x40000000, EINVAL},
        {"timing subheader past the segment", 24, 0x7FFFFFF0, EINVAL},
        {"timing subheader name without an end", 24, 0, EINVAL},  // value set below
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        SimDanteEngine::Options options = EngineOptions(UniqueName());
        SimDanteEngine engine(options);
        const uint32_t mainSize = static_cast<uint32_t>(engine.MainSize());
        uint32_t value = c.value;
        // This offset depends on the segment's size, so it cannot stand in the table. Channel 1
        // starts at value + stride and is ringBytes long, which ends it at mainSize + 4.
        if (std::string(c.what) == "Tx area ending one sample past")
        {
            // Tx channel 1 then ends 4 bytes past the segment.
            value = mainSize - engine.Stride() - ringBytes + 4;
        }
        if (std::string(c.what) == "timing subheader name without an end")
        {
            // Non-zero bytes from the name to the segment's end.
            value = mainSize - 16;
            // The subheader starts 16 bytes before the segment's end and its name 8 bytes into it,
            // so these 8 bytes are all of the name that lies inside, and none is a terminator.
            std::memset(engine.Main() + value + 8, 'x', 8);
        }
        if (c.offset != 0)
        {
            WriteWord(engine, c.offset, value);
        }
        Dante::Buffers buffers;
        EXPECT_EQ(buffers.connect(options.name, false), c.expected);
        EXPECT_EQ(buffers.getHeader() != nullptr, c.expected == 0);
        // The engine's own mapping, plus the client's while it is connected.
        EXPECT_EQ(Mappings(options.name), c.expected == 0 ? 2 : 1);
    }
}

TEST(DanteBuffersTest, SegmentSmallerThanTheHeaderIsRefused)
{
    const std::string name = UniqueName();
    // 64 bytes are enough for SharedMemory, which refuses only an empty segment. The EINVAL
    // therefore comes from Buffers, which has to unmap the segment again.
    RawSegment segment(name, 64);
    Dante::Buffers buffers;
    EXPECT_EQ(buffers.connect(name, false), EINVAL);
    EXPECT_EQ(Mappings(name), 0);
}

TEST(DanteBuffersTest, LayoutAfterAResetMustFitTheTables)
{
    SimDanteEngine::Options options = EngineOptions(UniqueName());
    options.maxChannels = 4;
    SimDanteEngine engine(options);
    Dante::Buffers buffers;
    ASSERT_EQ(buffers.connect(options.name, false), 0);
    Dante::Layout layout;
    ASSERT_EQ(buffers.readLayout(layout), 0);
    EXPECT_EQ(layout.rxChannelCount, 3u);

    engine.BeginReset();
    engine.EndReset(1, 2);  // fewer channels: the tables still cover them
    ASSERT_EQ(buffers.readLayout(layout), 0);
    EXPECT_EQ(layout.txChannelCount, 1u);
    EXPECT_EQ(layout.rxChannelCount, 2u);

    engine.BeginReset();
    engine.EndReset(2, 4);  // more Rx channels than the table holds
    // The tables keep the size they got in connect(), here 3 Rx channels, so a count of 4 is
    // reported as an error and not cut to fit.
    EXPECT_EQ(buffers.readLayout(layout), EINVAL);
}
