#pragma once
// The client's connection to the Dante engine's set of segments under one name: the main
// segment (header, timing subheader, and the channel areas unless the header's flags bit 0
// puts them in the segments name + "Tx" and name + "Rx"), and the address tables of the Tx
// and Rx channel buffers (rings of 32-bit samples).
//
// The header comes from another process and is not trusted: connect takes the layout once
// (readLayout) and refuses, with 22 and one log line, a header that does not fit the mapped
// segments: a channel buffer outside its segment, a ring longer than the stride, a timing
// subheader or its NUL-terminated name outside the main segment. The channel tables are built
// once per connection; readLayout tells a caller whether a later layout (after an engine
// reset) still fits them, so nothing is ever read past a table or a segment.
//
// Errors are POSIX numbers: 114 when connected already (the connection stays), 22 for a
// refused header or name, else the failing segment's number; a failed connect leaves
// nothing mapped. One thread at a time (the bridge's worker).

#include <cstdint>
#include <string>
#include <vector>

#include "audio/dante/Header.h"
#include "audio/dante/SharedMemory.h"

namespace Dante
{

class Buffers
{
public:
    Buffers() = default;
    ~Buffers();  // disconnects
    Buffers(const Buffers&) = delete;
    Buffers& operator=(const Buffers&) = delete;

    [[nodiscard]] int connect(const std::string& name, bool globalNamespace);
    void disconnect();

    bool isGlobalNamespace() const { return m_GlobalNamespace; }
    // Null when not connected.
    const header* getHeader() const { return m_Header; }
    // Null when not connected or when the engine offers no timing object.
    const timing_object_subheader* getTimingObjectSubheader() const { return m_TimingSubheader; }

    // Start of channel `index`'s ring; index must be below the table's count.
    int32_t* getDanteTxChannel(unsigned index) const { return m_TxChannels[index]; }
    int32_t* getDanteRxChannel(unsigned index) const { return m_RxChannels[index]; }
    // Lengths of the tables built at connect.
    unsigned getDanteTxChannelCount() const { return static_cast<unsigned>(m_TxChannels.size()); }
    unsigned getDanteRxChannelCount() const { return static_cast<unsigned>(m_RxChannels.size()); }

    // Takes the header's layout words once into `layout` and checks them against the mapped
    // segments and the tables built at connect: 0 when every channel a count names lies in its
    // segment and in the tables, else 22 (logged). Connected only.
    [[nodiscard]] int readLayout(Layout& layout) const;

private:
    // The layout against the segments alone (connect, before any table exists).
    [[nodiscard]] int checkLayout(const Layout& layout) const;
    const SharedMemory& txSegment(const Layout& layout) const;
    const SharedMemory& rxSegment(const Layout& layout) const;

    bool m_GlobalNamespace = false;
    SharedMemory m_Main;
    SharedMemory m_Tx;
    SharedMemory m_Rx;
    const header* m_Header = nullptr;
    const timing_object_subheader* m_TimingSubheader = nullptr;
    std::vector<int32_t*> m_TxChannels;
    std::vector<int32_t*> m_RxChannels;
    bool m_Connected = false;
    Layout m_ConnectLayout;  // what the tables were built from
};

}  // namespace Dante
