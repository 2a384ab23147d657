/*
 * Turns the HID interfaces of attached devices into gadget functions and then into running relays.
 * AddFunctions collects a source and gadget node pair for each interface the gadget accepted, and
 * EnableFunctions later starts a relay from each pair, so the pairs carry the state from one phase
 * to the other. The running function count names the nodes, so it must grow in step with the
 * functions added and return to 0 with each new gadget. An interface that cannot be described is
 * skipped, while a refusal by the gadget fails the whole build.
 */
#include "usb/HidDevice.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <limits>

#include <log4cpp/Category.hh>

#include "usb/GadgetController.h"
#include "usb/HidFunction.h"
#include "usbgadget/HidFunctionAttrs.h"
#include "xp/CThread.h"

namespace
{
constexpr int kDescriptorTries = 3;
constexpr uint32_t kDescriptorRetryMs = 100;

// Short-item tags with their two size bits cleared.
constexpr uint8_t kReportSize = 0x74;
constexpr uint8_t kReportCount = 0x94;
constexpr uint8_t kReportId = 0x84;
constexpr uint8_t kInput = 0x80;
constexpr uint8_t kOutput = 0x90;
constexpr uint8_t kFeature = 0xB0;

// Compares against the room left instead of adding first, since an unsigned sum would wrap to a
// small total. Totals from a malformed descriptor stick at the maximum.
uint64_t SaturatingAdd(uint64_t a, uint64_t b)
{
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
}  // namespace

HidDevice::HidDevice(GadgetController& gadget)
    : m_gadget(gadget),
      m_usbContext(HW::CHardwareSeam::UsbHostBus().OpenContext()),
      m_log(log4cpp::Category::getInstance("qvl.usbhiddevice"))
{
    // Not fatal: the object still works, but GetProtocol then returns -1 for each interface, so
    // BuildFunctions adds no HID function and still reports success.
    if (!m_usbContext)
        m_log.error("HidDevice(): no USB library context: interface protocols cannot be read");
}

HidDevice::~HidDevice()
{
    ClearFunctions();
}

bool HidDevice::AddFunctions(const std::vector<UsbDeviceId_t>& ids)
{
    // Pairs left from an earlier build would otherwise make EnableFunctions start relays for
    // interfaces that are not in this gadget.
    m_functionPaths.clear();
    for (const auto& id : ids)
    {
        if (!BuildFunctions(id))
            return false;
    }
    return true;
}

bool HidDevice::BuildFunctions(const UsbDeviceId_t& id)
{
    const std::vector<HW::HidInterfaceInfo> interfaces =
        HW::CHardwareSeam::UsbHostBus().EnumerateHid(id.vendorId, id.productId);
    // A device without HID interfaces is no failure; returning false here would stop AddFunctions
    // before the remaining ids.
    if (interfaces.empty())
        return true;
    std::vector<uint8_t> descriptor(REPORT_DESCRIPTOR_SIZE);
    int hidCount = 0;
    for (const auto& info : interfaces)
    {
        ++hidCount;
        const unsigned length = GetReportDescriptorFromPath(info.path, descriptor.data(), descriptor.size());
        const unsigned reportLength =
            GetReportSize(descriptor.data(), static_cast<int>(length), HID_REPORT_INPUT);
        m_log.debug("BuildFunctions(): devPath:[%s] descriptorSize:[%u] RecordSize:[%u]", info.path.c_str(),
                    length, reportLength);
        if (length == 0 || reportLength == 0)
            continue;
        unsigned protocol = 0;
        if (GetProtocol(info, protocol) != 0)
        {
            m_log.error("BuildFunctions(): get hid protocol fail");
            continue;
        }
        UsbGadget::HidFunctionAttrs attrs;
        attrs.dev = 0;
        attrs.protocol = static_cast<uint8_t>(protocol);
        // The buffer is reused for each interface, so only the first length bytes belong to this
        // one; bytes after them may come from the previous descriptor.
        attrs.reportDesc.assign(descriptor.begin(), descriptor.begin() + length);
        attrs.reportLength = reportLength;
        attrs.subclass = 0;
        char gadgetPath[32];
        std::snprintf(gadgetPath, sizeof(gadgetPath), "/dev/hidg%u", m_functionCount);
        std::string instance;
        // Protocol 2 is a mouse; any other value, including 0 for an interface that declares none,
        // is added as a keyboard.
        const UsbDeviceType_e kind = protocol == 2 ? USB_DEVICE_TYPE_MOUSE : USB_DEVICE_TYPE_KEYBOARD;
        if (m_gadget.AddFunction(&attrs, UsbGadget::USBG_F_HID, id, instance, kind) < 0)
        {
            m_log.error("BuildFunctions(): add hid function failed");
            return false;
        }
        // Recorded and counted only after the gadget accepted the function. With three interfaces
        // of which the second is skipped, the first gets /dev/hidg0 and the third /dev/hidg1.
        m_functionPaths.push_back({info.path, gadgetPath});
        ++m_functionCount;
    }
    m_log.debug("BuildFunctions(): hidCount:[%d] funcSize:[%u]", hidCount, m_functionCount);
    return true;
}

bool HidDevice::EnableFunctions()
{
    for (const auto& path : m_functionPaths)
    {
        auto function = std::make_shared<HidFunction>(path.gadgetPath, path.sourcePath);
        // Stored before Enable, so a relay that fails to start is still released by
        // ClearFunctions.
        m_functions.push_back(function);
        if (!function->Enable())
            return false;
    }
    return true;
}

void HidDevice::ClearFunctions()
{
    // Every relay may be inside its read: stopped all at once, they take one read time-out
    // together rather than one each.
    for (const auto& function : m_functions)
        function->StopPasses();
    for (const auto& function : m_functions)
        function->Disable();
    m_functions.clear();
    m_functionCount = 0;
}

// Walks the items once, keeping the latest size and count, which stay in force until replaced. For
// example 75 01 95 08 81 02 sets size 1 and count 8, and the Input item adds 8 bits, giving 1
// byte; with 85 01 in front, the ID adds 8 bits more, giving 2 bytes.
unsigned HidDevice::GetReportSize(const uint8_t* descriptor, int size, HidReportType_e type)
{
    if (type < HID_REPORT_INPUT || type > HID_REPORT_FEATURE || !descriptor || size <= 0)
        return 0;
    uint64_t totals[4] = {};  // bits, by HidReportType_e
    int64_t reportSize = 0;
    int64_t reportCount = 0;
    bool idPending = false;
    unsigned idWidth = 0;
    unsigned lastDataWidth = 0;
    for (int at = 0; at < size;)
    {
        const uint8_t prefix = descriptor[at];
        // The two low bits give the data length, where code 3 stands for 4 bytes.
        const unsigned dataSize = (prefix & 0x3) == 3 ? 4 : (prefix & 0x3);
        // An item whose data runs past the end is not counted.
        if (static_cast<int64_t>(at) + 1 + dataSize > size)
            break;
        const uint8_t* data = descriptor + at + 1;
        // One and two byte values are taken as unsigned, so only a four byte value can turn out
        // negative.
        int64_t value = 0;
        if (dataSize == 1)
            value = data[0];
        else if (dataSize == 2)
            value = data[0] | (data[1] << 8);
        else if (dataSize == 4)
            value = static_cast<int32_t>(
                static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24));
        if (dataSize > 0)
            lastDataWidth = dataSize;
        // Clearing the size bits lets one constant match each data length: 0x75 and 0x76 both
        // become 0x74.
        const uint8_t tag = prefix & 0xFC;
        int mainType = 0;
        if (tag == kReportSize)
            reportSize = value;
        else if (tag == kReportCount)
            reportCount = value;
        else if (tag == kReportId)
        {
            idPending = true;
            idWidth = lastDataWidth;
        }
        else if (tag == kInput)
            mainType = HID_REPORT_INPUT;
        else if (tag == kOutput)
            mainType = HID_REPORT_OUTPUT;
        else if (tag == kFeature)
            mainType = HID_REPORT_FEATURE;
        if (mainType != 0)
        {
            // A size or count with the sign bit set describes no real field.
            const uint64_t bits = reportSize > 0 && reportCount > 0
                                      ? static_cast<uint64_t>(reportSize) * static_cast<uint64_t>(reportCount)
                                      : 0;
            // The product itself cannot overflow, as both factors are below 2^31; only the running
            // sum needs the saturation.
            totals[mainType] = SaturatingAdd(totals[mainType], bits);
            if (idPending)
            {
                log4cpp::Category::getInstance("qvl.usbhiddevice")
                    .debug("GetReportSize(): reportType:[%d] reportIdByteSize:[%u]", mainType, idWidth);
                totals[mainType] = SaturatingAdd(totals[mainType], 8ull * idWidth);
                idPending = false;
            }
        }
        at += 1 + static_cast<int>(dataSize);
    }
    const uint64_t bits = totals[type];
    // Rounded up once, on the sum of all fields: 12 bits give 2 bytes.
    const uint64_t bytes = bits / 8 + (bits % 8 != 0 ? 1 : 0);
    return static_cast<unsigned>(std::min<uint64_t>(bytes, UINT_MAX));
}

unsigned HidDevice::GetReportDescriptorFromPath(const std::string& path, uint8_t* buffer, size_t size)
{
    const std::unique_ptr<HW::IHidHandle> handle = HW::CHardwareSeam::UsbHostBus().OpenHid(path);
    if (!handle)
    {
        m_log.error("GetReportDescriptorFromPath(): unopen device by path: %s", path.c_str());
        return 0;
    }
    m_log.debug("GetReportDescriptorFromPath(): open device by path: %s", path.c_str());
    for (int attempt = 1; attempt <= kDescriptorTries; ++attempt)
    {
        const int length = handle->GetReportDescriptor(buffer, size);
        if (length >= 0)
            return static_cast<unsigned>(length);
        m_log.error("GetReportDescriptorFromPath(): error getting: %s", handle->Error().c_str());
        // Sleeps only between tries, so three failures cost 200 ms of waiting, not 300.
        if (attempt < kDescriptorTries)
            XP::CThread::Sleep(kDescriptorRetryMs);
    }
    return 0;
}

int HidDevice::GetProtocol(const HW::HidInterfaceInfo& info, unsigned& protocol)
{
    std::unique_ptr<HW::IUsbDeviceHandle> device =
        m_usbContext ? m_usbContext->OpenDevice(info.vendorId, info.productId) : nullptr;
    if (!device)
    {
        m_log.error("GetProtocol(): open device %04x:%04x failed", info.vendorId, info.productId);
        return -1;
    }
    HW::UsbConfigDescriptor config;
    if (device->Device().GetConfigDescriptor(0, config) < 0)
    {
        m_log.error("GetProtocol(): get config failed");
        return -1;
    }
    // Both levels are checked because the protocol is read from element [0][0] below.
    if (config.interfaces.empty() || config.interfaces[0].empty())
    {
        m_log.error("GetProtocol(): no interfaces or altsettings");
        return -1;
    }
    protocol = config.interfaces[0][0].bInterfaceProtocol;
    m_log.debug("GetProtocol(): get protocol:[%u]", protocol);
    return 0;
}
