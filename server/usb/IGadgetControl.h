#pragma once
// The gadget operations the rebuild worker drives (GadgetController is the unit's; tests put a
// recorder in its place): create the one composite gadget, bind it, remove it, and reset the
// whole gadget machinery after a failed build.
//
// Threads: the worker's thread, or its owner once that thread has been cancelled. Errors: 0 or a
// negative gadget-layer error, logged by the implementation.

#include <string>

class IGadgetControl
{
public:
    virtual ~IGadgetControl() = default;

    // The unit model that ends the gadget's product string.
    virtual void SetUnitModel(const std::string& model) = 0;
    [[nodiscard]] virtual int CreateGadget() = 0;
    [[nodiscard]] virtual int EnableGadget() = 0;
    [[nodiscard]] virtual int RemoveGadget() = 0;
    // The gadget removed and the kernel modules reloaded.
    virtual void ResetGadget() = 0;
};
