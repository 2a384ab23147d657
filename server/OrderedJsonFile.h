#pragma once
// A JSON file of the unit read twice over: as a parameter tree for lookups, and with the keys
// of its top-level objects in the order the file lists them. CSF::CParam keeps an object's
// members sorted by key, which loses what the order of some files means: later entries of the
// feature file win over earlier ones, and the boards of the system configuration are addressed
// by their position in the file ("2" before "10", not after it).
//
// A plain value: no lock, no I/O after Read.

#include <map>
#include <string>
#include <vector>

#include "csf/CParam.h"

namespace log4cpp
{
class Category;
}

class OrderedJsonFile
{
public:
    OrderedJsonFile();

    // Reads and parses path (a unit path, resolved under the board root). False, with one
    // error line, when the file cannot be read or is not JSON; the object is then empty.
    [[nodiscard]] bool Read(const std::string& path);

    // The whole document (null when Read failed).
    const CSF::CParam& Tree() const { return m_Tree; }
    // The keys of the top-level member key, in file order; empty when that member is missing
    // or not an object.
    std::vector<std::string> KeysInFileOrder(const std::string& key) const;

private:
    log4cpp::Category& m_Log;
    CSF::CParam m_Tree;
    std::map<std::string, std::vector<std::string>> m_KeyOrder;  // top-level key -> its keys
};
