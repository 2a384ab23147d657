#pragma once
// The cameras of the composite gadget: one UvcCreater per camera added to the gadget, one running
// UvcFunction (relay) per camera once the gadget is bound. The gadget worker calls ClearFunctions
// before it removes the old gadget, AddFunctions after it has created the new one, and
// EnableFunctions after binding it.
//
// Errors: false (logged by the creaters and functions) from the step that failed; nothing is
// retried here. Threads: the gadget worker's only; the relays run threads of their own.

#include <memory>
#include <vector>

#include "usb/IGadgetFunctions.h"
#include "usb/UsbCommon.h"

namespace log4cpp
{
class Category;
}

class GadgetController;
class UvcCreater;
class UvcFunction;

class UvcDevice : public IGadgetFunctions
{
public:
    explicit UvcDevice(GadgetController& gadget);
    ~UvcDevice() override;
    UvcDevice(const UvcDevice&) = delete;
    UvcDevice& operator=(const UvcDevice&) = delete;

    // Replaces the creaters with one per id and adds each camera's function; false at the first
    // that fails (that creater is dropped). True for an empty list.
    [[nodiscard]] bool AddFunctions(const std::vector<UsbDeviceId_t>& ids) override;
    // Finds each camera's nodes and starts its relay; false at the first that does not start.
    [[nodiscard]] bool EnableFunctions() override;
    // Stops and releases every relay; the creaters stay until the next AddFunctions.
    void ClearFunctions() override;

    size_t FunctionCount() const { return m_functions.size(); }

private:
    GadgetController& m_gadget;
    std::vector<std::shared_ptr<UvcCreater>> m_creaters;
    std::vector<std::shared_ptr<UvcFunction>> m_functions;
    log4cpp::Category& m_log;
};
