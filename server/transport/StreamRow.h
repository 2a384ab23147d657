#pragma once
// The stream rows that the transmit and receive groups share the shape of: a row .g.P.T.1 per IP
// group g, path P and stream type T, keyed type × 3 + path (so a pass in key order runs video,
// audio, data, path 1 before path 2), inserted with its type's label and, where none is stored,
// the group's default address. Stateless; any attached thread.

#include <cstdint>
#include <string>

#include "csf/COid.h"
#include "formats/IpmxCommon.h"

namespace CSF
{
class CServerDataEngine;
}

class StreamRow
{
public:
    // .g.P.T.1 under the group instance .g.
    static CSF::COid Instance(const CSF::COid& group, unsigned type, unsigned path);
    // The key of a row, or of any instance below it (its second digit the path, its third the type).
    static unsigned Key(const CSF::COid& instance);
    // Inserts the row into the list and writes `<prefix>Label`; when `addressVariable` reads
    // 0.0.0.0 or no address, writes the default address of the group index, type and path. The
    // engine logs a refused write; the row is used all the same.
    static void Insert(CSF::CServerDataEngine& engine, const std::string& list, const CSF::COid& listInstance,
                       const CSF::COid& row, const std::string& prefix, const std::string& addressVariable,
                       uint8_t groupIndex);
};
