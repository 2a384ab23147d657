/*
 * Copies a USB camera's video formats into a UVC gadget function and finds the two video nodes its
 * stream runs between. AddUvcFunctions reads the camera's configuration descriptor, parses the
 * streaming descriptors and adds the function, keeping its id. GetUvcFunctionPath relies on that
 * id: it searches the video4linux nodes for the gadget's node by function name and for the
 * camera's by vendor and product id. Whatever a search finds stays in m_path, so later passes look
 * only for the missing half.
 */
#include "usb/UvcCreater.h"

#include <cstdio>

#include <log4cpp/Category.hh>

#include "hw/HardwareSeam.h"
#include "usb/GadgetController.h"
#include "usb/UvcV4l2Ops.h"
#include "xp/CThread.h"

const std::string UvcCreater::UVC_STREAM_FORMAT_UNCOMPRESSED = "uncompressed/u";
const std::string UvcCreater::UVC_STREAM_FORMAT_MJPEG = "mjpeg/m";

namespace
{
// Descriptor type of a class-specific interface descriptor; the parser steps over descriptors of
// other types.
constexpr uint8_t CS_INTERFACE = 0x24;
constexpr uint8_t CLASS_VIDEO = 0x0e;
constexpr uint8_t SUBCLASS_STREAMING = 0x02;
// Video streaming descriptor subtypes (UVC 1.5, A.6).
constexpr uint8_t VS_FORMAT_UNCOMPRESSED = 0x04;
constexpr uint8_t VS_FRAME_UNCOMPRESSED = 0x05;
constexpr uint8_t VS_FORMAT_MJPEG = 0x06;
constexpr uint8_t VS_FRAME_MJPEG = 0x07;
constexpr uint8_t VS_FORMAT_FRAME_BASED = 0x10;
constexpr uint8_t VS_FRAME_FRAME_BASED = 0x11;
// Streaming settings of the function.
constexpr uint32_t STREAMING_MAXBURST = 10;
constexpr uint32_t STREAMING_MAXPACKET = 3072;
constexpr uint32_t STREAMING_INTERVAL = 1;

// Little-endian: the bytes 80 07 give 0x0780, a width of 1920.
uint32_t Le16(const uint8_t* p)
{
    return p[0] | p[1] << 8;
}

// The top byte is widened to unsigned first, since shifting an int of 128 or more left by 24 would
// run into the sign bit.
uint32_t Le32(const uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

// One frame descriptor; false when it is shorter than its fields.
bool ParseFrame(const uint8_t* d, size_t length, UsbGadget::UvcFrameAttrs& frame)
{
    // The caller has checked that 3 bytes are present, so the subtype may be read before the
    // length test.
    const bool frameBased = d[2] == VS_FRAME_FRAME_BASED;
    // Frame-based frames have no buffer size, and their interval list starts after the bytes per
    // line; both kinds' lists start at byte 26.
    if (length < 26)
        return false;
    frame.bFrameIndex = d[3];
    frame.bmCapabilities = d[4];
    frame.wWidth = Le16(d + 5);
    frame.wHeight = Le16(d + 7);
    frame.dwMinBitRate = Le32(d + 9);
    frame.dwMaxBitRate = Le32(d + 13);
    // Byte 17 holds the buffer size in the uncompressed and MJPEG layouts but the default interval
    // in the frame-based one. That moves the default from 21 to 17 and the interval count from 25
    // to 21.
    frame.dwMaxVideoFrameBufferSize = frameBased ? 0 : Le32(d + 17);
    frame.dwDefaultFrameInterval = Le32(d + (frameBased ? 17 : 21));
    const uint8_t type = d[frameBased ? 21 : 25];
    const uint8_t* intervals = d + 26;
    if (type == 0)
    {
        // A continuous range: minimum, maximum, step. Offered as its minimum, default and maximum.
        if (length < 26 + 12)
            return false;
        // With minimum 333333, default 666666 and maximum 1000000 all three are offered. A default
        // equal to either end is not listed twice, and equal ends leave a single interval. The
        // step is not read.
        const uint32_t min = Le32(intervals);
        const uint32_t max = Le32(intervals + 4);
        frame.dwFrameInterval = {min};
        if (frame.dwDefaultFrameInterval > min && frame.dwDefaultFrameInterval < max)
            frame.dwFrameInterval.push_back(frame.dwDefaultFrameInterval);
        if (max > min)
            frame.dwFrameInterval.push_back(max);
        return true;
    }
    // A count of 3 needs 26 + 12 = 38 bytes; a shorter descriptor fails the whole parse.
    if (length < 26 + 4u * type)
        return false;
    for (uint8_t i = 0; i < type; ++i)
        frame.dwFrameInterval.push_back(Le32(intervals + 4 * i));
    return true;
}
}  // namespace

UvcCreater::UvcCreater(const UsbDeviceId_t& id, GadgetController& gadget)
    : m_id(id), m_gadget(gadget), m_log(log4cpp::Category::getInstance("qvl.usbuvccreater"))
{
}

// Walks the concatenated descriptors, attaching each frame to the format most recently seen.
// Results collect in a local list and are appended to formats only when the whole buffer parses,
// so a failure leaves the caller's list as it was.
bool UvcCreater::ParseStreamingDescriptors(const std::vector<uint8_t>& extra,
                                           std::vector<UsbGadget::UvcFormatAttrs>& formats)
{
    std::vector<UsbGadget::UvcFormatAttrs> parsed;
    for (size_t at = 0; at < extra.size();)
    {
        const uint8_t* d = extra.data() + at;
        const size_t length = d[0];
        // A zero length would keep the loop on the same byte for ever, a length below 3 has no
        // subtype, and one past the end would read beyond the buffer.
        if (length < 3 || at + length > extra.size())
            return false;
        // Advanced before the type test, so its continue moves on to the next descriptor; d still
        // points at the current one.
        at += length;
        if (d[1] != CS_INTERFACE)
            continue;
        switch (d[2])
        {
            case VS_FORMAT_UNCOMPRESSED:
            case VS_FORMAT_FRAME_BASED:
            case VS_FORMAT_MJPEG:
            {
                const bool mjpeg = d[2] == VS_FORMAT_MJPEG;
                // The GUID formats carry 16 bytes and the bits per pixel before the common fields.
                const size_t common = mjpeg ? 6 : 22;
                // The last common field is at common + 3, so MJPEG needs 10 bytes and the GUID
                // formats need 26.
                if (length < common + 4)
                    return false;
                UsbGadget::UvcFormatAttrs format;
                format.bFormatIndex = d[3];
                format.bDefaultFrameIndex = d[common];
                format.bAspectRatioX = d[common + 1];
                format.bAspectRatioY = d[common + 2];
                format.bmInterlaceFlags = d[common + 3];
                if (d[2] == VS_FORMAT_UNCOMPRESSED)
                {
                    format.format = UVC_STREAM_FORMAT_UNCOMPRESSED;
                    format.guidFormat.assign(reinterpret_cast<const char*>(d + 5), 16);
                }
                else
                {
                    format.format = UVC_STREAM_FORMAT_MJPEG;
                }
                parsed.push_back(std::move(format));
                break;
            }
            case VS_FRAME_UNCOMPRESSED:
            case VS_FRAME_MJPEG:
            case VS_FRAME_FRAME_BASED:
            {
                // A frame has to follow a format, because it is stored in the last one parsed.
                if (parsed.empty())
                    return false;
                UsbGadget::UvcFrameAttrs frame;
                if (!ParseFrame(d, length, frame))
                    return false;
                parsed.back().frames.push_back(std::move(frame));
                break;
            }
            default:  // headers, still images, colour matching
                break;
        }
    }
    formats.insert(formats.end(), parsed.begin(), parsed.end());
    return true;
}

// Returns 0, or a negative error with m_functionId unchanged. Formats from several streaming
// interfaces gather in one function, in interface order.
int UvcCreater::AddUvcFunctions()
{
    std::unique_ptr<HW::IUsbContext> context = HW::CHardwareSeam::UsbHostBus().OpenContext();
    if (!context)
    {
        m_log.error("AddUvcFunctions(): uvc_init failed: %s", "no USB context");
        return HW::USB_ERROR_OTHER;
    }
    std::unique_ptr<HW::IUsbDeviceHandle> handle = context->OpenDevice(m_id.vendorId, m_id.productId);
    if (!handle)
    {
        m_log.error("AddUvcFunctions(): uvc_find_device failed: %s", "no such device");
        return HW::USB_ERROR_NO_DEVICE;
    }
    HW::UsbConfigDescriptor config;
    if (const int rc = handle->Device().GetConfigDescriptor(0, config); rc < 0)
    {
        m_log.error("AddUvcFunctions(): uvc_open failed: %s", "configuration descriptor unreadable");
        return rc;
    }
    UsbGadget::UvcFunctionAttrs attrs;
    attrs.streaming_maxburst = STREAMING_MAXBURST;
    attrs.streaming_maxpacket = STREAMING_MAXPACKET;
    attrs.streaming_interval = STREAMING_INTERVAL;
    for (const auto& interface : config.interfaces)
    {
        // The formats come with the streaming interface's first alternate setting.
        if (interface.empty() || interface[0].bInterfaceClass != CLASS_VIDEO ||
            interface[0].bInterfaceSubClass != SUBCLASS_STREAMING)
            continue;
        if (!ParseStreamingDescriptors(interface[0].extra, attrs.formats))
        {
            m_log.error("AddUvcFunctions(): uvc_open failed: %s", "video streaming descriptors cut short");
            return HW::USB_ERROR_IO;
        }
    }
    // The camera is closed before the function is added, the handle ahead of the context it was
    // opened from.
    handle.reset();
    context.reset();

    std::string instance;
    if (const int rc =
            m_gadget.AddFunction(&attrs, UsbGadget::USBG_F_UVC, m_id, instance, USB_DEVICE_TYPE_VIDEO);
        rc < 0)
    {
        m_log.error("AddUvcFunctions(): add uvc function failed");
        return rc;
    }
    // This has to equal the function_name attribute of the gadget's video node, by which
    // LookupSourceAndSinkDevices recognises it.
    m_functionId = "uvc." + instance;
    return 0;
}

// Searches only while a half of m_path is missing, and blocks the caller between passes. On
// failure path is left untouched, but a half already found is kept for the next call.
bool UvcCreater::GetUvcFunctionPath(UsbFunctionPath_t& path)
{
    if (m_path.sourcePath.empty() || m_path.gadgetPath.empty())
    {
        int failed = 0;
        while (!LookupSourceAndSinkDevices())
        {
            // No sleep follows the last failed pass. A search that succeeds on its third pass has
            // failed twice and slept twice, and the debug line below reports 2.
            if (++failed >= LOOKUP_PASSES)
            {
                m_log.error("GetUvcFunctionPath(): Setup stream path failed");
                return false;
            }
            (void)XP::CThread::Sleep(LOOKUP_RETRY_MS);
        }
        m_log.debug("GetUvcFunctionPath(): Have tried %d times to lookup the video devices", failed);
    }
    path = m_path;
    m_log.debug("GetUvcFunctionPath(): Will setup a video stream path from %s to %s",
                m_path.sourcePath.c_str(), m_path.gadgetPath.c_str());
    return true;
}

// Returns true even before AddUvcFunctions has succeeded, so the result does not tell whether a
// function exists.
bool UvcCreater::GetUvcFunctionId(std::string& id) const
{
    id = m_functionId;
    return true;
}

// One pass over the video nodes; true once both halves are known. For each half the first matching
// node wins.
bool UvcCreater::LookupSourceAndSinkDevices()
{
    std::vector<HW::UdevNode> nodes;
    const int rc = HW::CHardwareSeam::UsbHostBus().EnumerateSubsystem(
        "video4linux", {"function_name", "device/modalias"}, nodes);
    if (rc == -ENODEV)
    {
        m_log.error("LookupSourceAndSinkDevices(): Create pUdevCtx context failed");
        return false;
    }
    if (rc < 0)
    {
        m_log.error("LookupSourceAndSinkDevices(): Create pUdevEnumerate context failed");
        return false;
    }
    if (nodes.empty())
    {
        m_log.error("LookupSourceAndSinkDevices(): Failed to get device list.\n");
        return false;
    }
    // Halves kept from earlier passes count as found and are not looked up again.
    bool outputFound = !m_path.gadgetPath.empty();
    bool captureFound = !m_path.sourcePath.empty();
    for (const HW::UdevNode& node : nodes)
    {
        if (outputFound && captureFound)
            break;
        if (!outputFound)
        {
            const auto function = node.attributes.find("function_name");
            if (function != node.attributes.end() && function->second == m_functionId)
            {
                m_path.gadgetPath = node.devNode;
                outputFound = true;
                m_log.debug("LookupSourceAndSinkDevices(): Found output video device %s with function %s",
                            node.devNode.c_str(), function->second.c_str());
                // The gadget's own node is never considered as the capture source.
                continue;
            }
        }
        if (captureFound)
            continue;
        const auto modalias = node.attributes.find("device/modalias");
        if (modalias == node.attributes.end())
            continue;
        uint16_t vendor = 0;
        uint16_t product = 0;
        char next = 0;
        // For "usb:v1234p5678d0100" this reads 0x1234, 0x5678 and 'd'. Requiring the 'd' ensures
        // that the product id ended where expected.
        if (std::sscanf(modalias->second.c_str(), "usb:v%4hxp%4hx%c", &vendor, &product, &next) != 3 ||
            next != 'd' || vendor != m_id.vendorId || product != m_id.productId)
            continue;
        // One camera can register several video nodes with the same ids, so matching ids alone do
        // not identify the node that captures.
        if (UvcV4l2Ops::IsCaptureVideoDevice(node.devNode))
        {
            m_path.sourcePath = node.devNode;
            captureFound = true;
            m_log.debug("LookupSourceAndSinkDevices(): Found capture video device %s with id %04x:%04x",
                        node.devNode.c_str(), vendor, product);
        }
        else
        {
            m_log.debug("LookupSourceAndSinkDevices(): Found non-capture  device %s with id %04x:%04x",
                        node.devNode.c_str(), vendor, product);
        }
    }
    return outputFound && captureFound;
}
