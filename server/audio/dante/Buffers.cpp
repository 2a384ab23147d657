/*
 * Maps an audio engine's shared segments and turns the offsets in their header into channel
 * pointers. connect copies the header words into a Layout, checks that copy against the mapped
 * sizes and only then publishes the header pointer and builds the tables. readLayout later takes a
 * new copy and accepts it only if the existing tables still describe it. Both share checkLayout,
 * and every failure inside connect goes through disconnect, which drops the mappings together with
 * the pointers into them.
 */
#include "audio/dante/Buffers.h"

#include <log4cpp/Category.hh>

#include <cstring>

namespace Dante
{

namespace
{

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("qvl.dante.Buffers");
}

// Copies the words out of shared memory so that checks and address arithmetic work on the same
// values, even if the engine rewrites the header in between.
Layout takeLayout(const header& h)
{
    Layout layout;
    layout.flags = load(h.flags);
    layout.txAreaOffset = load(h.txAreaOffset);
    layout.rxAreaOffset = load(h.rxAreaOffset);
    layout.timingSubheaderOffset = load(h.timingSubheaderOffset);
    layout.sampleRate = load(h.sampleRate);
    layout.formatWord = load(h.formatWord);
    layout.samplesPerChannel = load(h.samplesPerChannel);
    layout.channelStride = load(h.channelStride);
    layout.txChannelCount = load(h.txChannelCount);
    layout.rxChannelCount = load(h.rxChannelCount);
    layout.samplesPerPeriod = load(h.samplesPerPeriod);
    return layout;
}

// True when `count` rings of `samples` samples, `stride` bytes apart from `offset`, lie in a
// segment of `size` bytes. In 64 bits: no product of header words can wrap.
bool areaFits(uint64_t size, uint64_t offset, uint64_t count, uint64_t stride, uint64_t samples)
{
    // With no channels there is nothing to address, so the offset and stride are not judged.
    if (count == 0)
    {
        return true;
    }
    const uint64_t ringBytes = samples * sizeof(int32_t);
    // The stride separates neighbouring rings, so it matters only from two rings on; a single ring
    // may be longer than the stride.
    if (ringBytes > stride && count > 1)
    {
        return false;
    }
    // The last ring needs only its own bytes, not a full stride. Two rings of 48000 samples with
    // stride 192000 at offset 4096 end at 4096 + 192000 + 192000 = 388096, which the segment must
    // reach.
    return offset + (count - 1) * stride + ringBytes <= size;
}

}  // namespace

Buffers::~Buffers()
{
    disconnect();
}

// The area offsets count from the start of the segment chosen here, so the size check and the
// address calculation must both go through this choice.
const SharedMemory& Buffers::txSegment(const Layout& layout) const
{
    return (layout.flags & FLAG_SPLIT_SEGMENTS) != 0 ? m_Tx : m_Main;
}

const SharedMemory& Buffers::rxSegment(const Layout& layout) const
{
    return (layout.flags & FLAG_SPLIT_SEGMENTS) != 0 ? m_Rx : m_Main;
}

int Buffers::connect(const std::string& name, bool globalNamespace)
{
    if (m_Header != nullptr)
    {
        return EALREADY;
    }
    m_GlobalNamespace = globalNamespace;
    int error = m_Main.connect(name, globalNamespace);
    if (error != 0)
    {
        disconnect();
        return error;
    }
    // The header may be read only after this test; a smaller mapping would be read past its end.
    if (m_Main.getSize() < sizeof(header))
    {
        Log().error("connect(): segment %s holds %zu bytes, less than the %zu of the header", name.c_str(),
                    m_Main.getSize(), sizeof(header));
        disconnect();
        return EINVAL;
    }
    auto* base = static_cast<uint8_t*>(m_Main.get());
    const Layout layout = takeLayout(*reinterpret_cast<const header*>(base));
    if ((layout.flags & FLAG_SPLIT_SEGMENTS) != 0)
    {
        error = m_Tx.connect(name + "Tx", globalNamespace);
        if (error == 0)
        {
            error = m_Rx.connect(name + "Rx", globalNamespace);
        }
        if (error != 0)
        {
            disconnect();
            return error;
        }
    }
    // Runs after the optional segments are mapped, because it compares the areas with their sizes.
    error = checkLayout(layout);
    if (error != 0)
    {
        disconnect();
        return error;
    }

    // Set only once the layout has passed, so a non-null header also means that the tables fit the
    // segments.
    m_Header = reinterpret_cast<const header*>(base);
    if (layout.timingSubheaderOffset != 0)
    {
        m_TimingSubheader =
            reinterpret_cast<const timing_object_subheader*>(base + layout.timingSubheaderOffset);
    }
    auto* txArea = static_cast<uint8_t*>(txSegment(layout).get()) + layout.txAreaOffset;
    auto* rxArea = static_cast<uint8_t*>(rxSegment(layout).get()) + layout.rxAreaOffset;
    m_TxChannels.resize(layout.txChannelCount);
    for (uint32_t i = 0; i < layout.txChannelCount; ++i)
    {
        // The index is widened before the multiplication so that the byte offset is computed in 64
        // bits.
        m_TxChannels[i] = reinterpret_cast<int32_t*>(txArea + uint64_t{i} * layout.channelStride);
    }
    m_RxChannels.resize(layout.rxChannelCount);
    for (uint32_t i = 0; i < layout.rxChannelCount; ++i)
    {
        m_RxChannels[i] = reinterpret_cast<int32_t*>(rxArea + uint64_t{i} * layout.channelStride);
    }
    // Kept for readLayout, which compares later layouts with the one these addresses came from.
    m_ConnectLayout = layout;
    m_Connected = true;
    return 0;
}

// Also used by connect to undo a partial connection, so it runs with some segments not connected.
// Pointers handed out earlier by the getters are invalid afterwards.
void Buffers::disconnect()
{
    m_Main.disconnect();
    m_Tx.disconnect();
    m_Rx.disconnect();
    m_Header = nullptr;
    m_TimingSubheader = nullptr;
    m_TxChannels.clear();
    m_RxChannels.clear();
    m_Connected = false;
}

int Buffers::checkLayout(const Layout& layout) const
{
    const uint64_t mainSize = m_Main.getSize();
    if (layout.timingSubheaderOffset != 0)
    {
        // The type word and at least the name's terminator must lie in the segment.
        const uint64_t nameStart =
            uint64_t{layout.timingSubheaderOffset} + offsetof(timing_object_subheader, name);
        const auto* base = static_cast<const char*>(m_Main.get());
        // The start is compared first because the subtraction would otherwise wrap; the search for
        // the terminator then stays within the mapping.
        if (nameStart >= mainSize || memchr(base + nameStart, '\0', mainSize - nameStart) == nullptr)
        {
            Log().error("checkLayout(): timing subheader at %u does not fit a segment of %llu bytes",
                        layout.timingSubheaderOffset, static_cast<unsigned long long>(mainSize));
            return EINVAL;
        }
    }
    if (!areaFits(txSegment(layout).getSize(), layout.txAreaOffset, layout.txChannelCount,
                  layout.channelStride, layout.samplesPerChannel) ||
        !areaFits(rxSegment(layout).getSize(), layout.rxAreaOffset, layout.rxChannelCount,
                  layout.channelStride, layout.samplesPerChannel))
    {
        Log().error(
            "checkLayout(): channels do not fit their segments: tx %u at %u, rx %u at %u, stride %u, "
            "%u samples, flags 0x%x",
            layout.txChannelCount, layout.txAreaOffset, layout.rxChannelCount, layout.rxAreaOffset,
            layout.channelStride, layout.samplesPerChannel, layout.flags);
        return EINVAL;
    }
    return 0;
}

// When connected, the output is filled before the checks, so a caller may use it only if the
// result is 0.
int Buffers::readLayout(Layout& layout) const
{
    if (m_Header == nullptr)
    {
        return EINVAL;
    }
    layout = takeLayout(*m_Header);
    // The tables hold the addresses of the connect-time layout: a layout that moved the areas
    // or the stride, or names more channels, is only reachable through a new connection.
    const Layout& built = m_ConnectLayout;
    // Fewer channels are accepted, as the tables still cover them: with 64 Tx entries a count of
    // 32 passes and 65 is refused. The ring length is not compared here because the addresses do
    // not depend on it.
    if ((layout.flags & FLAG_SPLIT_SEGMENTS) != (built.flags & FLAG_SPLIT_SEGMENTS) ||
        layout.txAreaOffset != built.txAreaOffset || layout.rxAreaOffset != built.rxAreaOffset ||
        layout.channelStride != built.channelStride ||
        layout.timingSubheaderOffset != built.timingSubheaderOffset ||
        layout.txChannelCount > m_TxChannels.size() || layout.rxChannelCount > m_RxChannels.size())
    {
        Log().info("readLayout(): the layout moved beyond the tables (tx %u of %zu, rx %u of %zu, stride %u)",
                   layout.txChannelCount, m_TxChannels.size(), layout.rxChannelCount, m_RxChannels.size(),
                   layout.channelStride);
        return EINVAL;
    }
    // A longer ring can leave the segment even with unchanged addresses, so the sizes are checked
    // again.
    return checkLayout(layout);
}

}  // namespace Dante
