#pragma once
// The attributes of one kind of gadget function (the library's per-type attribute records):
// each kind says what it is and writes itself into the function's configfs folder. A new kind
// of function is a new subclass; the gadget layer needs no other change.

#include <string>

#include "usbgadget/GadgetAttrs.h"

namespace UsbGadget
{

class CConfigFsTree;

class FunctionAttrs
{
public:
    virtual ~FunctionAttrs() = default;
    virtual FunctionType_e Type() const = 0;
    // Writes the attributes into the function folder functionPath (a unit path) of tree: 0, or
    // the GadgetError_e of the first write that failed.
    [[nodiscard]] virtual int Write(const CConfigFsTree& tree, const std::string& functionPath) const = 0;
};

}  // namespace UsbGadget
