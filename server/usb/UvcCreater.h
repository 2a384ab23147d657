#pragma once
// Presents one camera (attached locally through the virtual host controller) to the host computer
// as a UVC function of the composite gadget: reads the camera's video streaming format and frame
// descriptors, adds a UVC function offering exactly those formats, sizes and intervals, and later
// finds the two V4L2 nodes the relay joins: the camera's capture node and the function's output
// node.
//
// The descriptors are read from the configuration descriptor through the USB host side of the
// hardware seam, which opens the device without claiming any interface: the kernel's UVC driver
// keeps the camera.
//
// Errors: AddUvcFunctions returns 0 or a negative USB error (HW::UsbError_e) or gadget error
// (UsbGadget::GadgetError_e), logged under "qvl.usbuvccreater". Threads: the gadget worker's only.

#include <cstdint>
#include <string>
#include <vector>

#include "usb/UsbCommon.h"
#include "usbgadget/UvcFunctionAttrs.h"

namespace log4cpp
{
class Category;
}

class GadgetController;

class UvcCreater
{
public:
    static const std::string UVC_STREAM_FORMAT_UNCOMPRESSED;  // "uncompressed/u"
    static const std::string UVC_STREAM_FORMAT_MJPEG;         // "mjpeg/m"
    // Lookup passes before giving up, and the pause between two.
    static constexpr int LOOKUP_PASSES = 17;
    static constexpr uint32_t LOOKUP_RETRY_MS = 500;

    UvcCreater(const UsbDeviceId_t& id, GadgetController& gadget);

    [[nodiscard]] int AddUvcFunctions();
    // Finds the nodes if not yet known (LOOKUP_PASSES passes at most, LOOKUP_RETRY_MS apart) and
    // copies them out; false when they were not found.
    [[nodiscard]] bool GetUvcFunctionPath(UsbFunctionPath_t& path);
    // Always true.
    bool GetUvcFunctionId(std::string& id) const;
    // One udev pass over the V4L2 nodes; true when both nodes are known afterwards.
    [[nodiscard]] bool LookupSourceAndSinkDevices();

    // The streaming formats of a video streaming interface's class-specific descriptors, in their
    // order, as the UVC function's attributes; false for descriptors cut short (nothing then is
    // added to formats). Frames with a continuous interval range offer its minimum, default and
    // maximum as discrete intervals.
    [[nodiscard]] static bool ParseStreamingDescriptors(const std::vector<uint8_t>& extra,
                                                        std::vector<UsbGadget::UvcFormatAttrs>& formats);

private:
    UsbDeviceId_t m_id;
    std::string m_functionId;
    UsbFunctionPath_t m_path;
    GadgetController& m_gadget;
    log4cpp::Category& m_log;
};
