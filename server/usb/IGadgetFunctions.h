#pragma once
// What the gadget rebuild worker asks of each of its function builders (HID, camera, audio):
// add the builder's functions to a freshly created gadget, start its relays once the gadget is
// bound, and stop them before the gadget is removed.
//
// Threads: every call comes from the worker's thread, or from its owner once that thread has
// been cancelled. Errors: false from the step that failed, logged by the builder; the worker
// retries the whole rebuild.

#include <vector>

#include "usb/UsbCommon.h"

class IGadgetFunctions
{
public:
    virtual ~IGadgetFunctions() = default;

    // Adds the gadget functions of the listed devices through GadgetController::AddFunction.
    // True on success, also for an empty list or for devices that vanished meanwhile (nothing
    // added).
    [[nodiscard]] virtual bool AddFunctions(const std::vector<UsbDeviceId_t>& ids) = 0;
    // Starts the relays on the bound gadget. True on success, also when there is no function.
    [[nodiscard]] virtual bool EnableFunctions() = 0;
    // Stops the relays and forgets the functions; harmless when there are none.
    virtual void ClearFunctions() = 0;
};
