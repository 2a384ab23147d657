#pragma once
// Builds the composite gadget's HID functions and starts their relays: for every HID interface
// of the attached devices with a given id it reads the report descriptor, works out the input
// report length and the interface protocol, adds one HID function through GadgetController and
// remembers the pair (hidraw node, gadget node "/dev/hidg<N>"); once the gadget is bound, one
// HidFunction per pair relays the interface's input reports.
//
// The gadget worker drives it, per rebuild: ClearFunctions before the old gadget is removed,
// AddFunctions once the new gadget is created, EnableFunctions once it is bound. The gadget's HID
// functions are the nodes /dev/hidg0, /dev/hidg1, ... in the order they were added since the last
// ClearFunctions; the relays rely on that numbering.
//
// The USB host (HID enumeration, reports, the protocol from the configuration descriptor) is
// reached through the hardware seam only. A USB library context is opened when built and used by
// GetProtocol; without one every protocol read fails (logged).
//
// Threads: used on the gadget worker's thread only; each relay has its own thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "hw/HardwareSeam.h"
#include "usb/IGadgetFunctions.h"
#include "usb/UsbCommon.h"

namespace log4cpp
{
class Category;
}

class GadgetController;
class HidFunction;

class HidDevice : public IGadgetFunctions
{
public:
    // The kinds of HID main item that carry report data; any other value a caller passes is
    // refused, so the type holds every int.
    enum HidReportType_e : int
    {
        HID_REPORT_INPUT = 1,
        HID_REPORT_OUTPUT = 2,
        HID_REPORT_FEATURE = 3,
    };

    // The buffer a report descriptor is read into.
    static constexpr size_t REPORT_DESCRIPTOR_SIZE = 4096;

    explicit HidDevice(GadgetController& gadget);
    // ClearFunctions.
    ~HidDevice() override;
    HidDevice(const HidDevice&) = delete;
    HidDevice& operator=(const HidDevice&) = delete;

    // Forgets the function paths (not the function count), then BuildFunctions for each id in
    // order; the first false ends the walk and is the result. True for an empty list.
    [[nodiscard]] bool AddFunctions(const std::vector<UsbDeviceId_t>& ids) override;
    // One HID function per usable HID interface of the devices with this id. An interface whose
    // descriptor cannot be read, whose input report length is 0 or whose protocol cannot be read
    // is left out (logged). False only when the gadget refused a function; the functions added
    // before stay in the function paths.
    [[nodiscard]] bool BuildFunctions(const UsbDeviceId_t& id);
    // Starts one relay per function path, in order; the first that cannot start ends the walk
    // with false (it stays in the list).
    [[nodiscard]] bool EnableFunctions() override;
    // Stops and releases every relay and restarts the numbering at 0. The function paths stay.
    void ClearFunctions() override;

    // The bytes of one report type, summed over every report of that type: each main item of
    // the type adds report size x report count bits, and a report ID's bytes are charged to the
    // first main item after it, whatever its type. Long items are walked as short ones. The walk
    // never reads past `size` bytes: an item cut short by the end is not counted. A report size or
    // count with the sign bit set counts as 0. 0 for a type outside 1..3.
    static unsigned GetReportSize(const uint8_t* descriptor, int size, HidReportType_e type);
    // The report descriptor of the interface at path, into buffer (at most size bytes): its
    // length, 0 when the interface cannot be opened or three tries 100 ms apart fail (logged).
    unsigned GetReportDescriptorFromPath(const std::string& path, uint8_t* buffer, size_t size);
    // bInterfaceProtocol of interface 0, alternate setting 0, of the first device with the
    // interface's ids (so the first interface's for every interface of a device): 0 and the
    // protocol, or -1 (logged).
    [[nodiscard]] int GetProtocol(const HW::HidInterfaceInfo& info, unsigned& protocol);

    const std::vector<UsbFunctionPath_t>& FunctionPaths() const { return m_functionPaths; }
    size_t FunctionsRunning() const { return m_functions.size(); }
    uint32_t FunctionCount() const { return m_functionCount; }

private:
    std::vector<UsbFunctionPath_t> m_functionPaths;
    std::vector<std::shared_ptr<HidFunction>> m_functions;
    uint32_t m_functionCount = 0;
    GadgetController& m_gadget;
    std::unique_ptr<HW::IUsbContext> m_usbContext;  // nullptr when none could be opened
    log4cpp::Category& m_log;
};
