/*
 * Looks up one USB device in sysfs by its bus id and reads its attributes into a fixed-size
 * record. Find has to succeed first: it sets the bus id and the resolved folder the other methods
 * work from, and without them they return an empty text or false. ReadRecord gets its values
 * through Attribute, which trims the text, and converts the numbers by a table of base and field
 * width.
 */
#include "usbip/CUsbDevice.h"

#include <cstdlib>
#include <cstring>

#include <log4cpp/Category.hh>

#include "hw/HardwareSeam.h"
#include "usbip/UsbIpLib.h"

namespace USBIP
{

namespace
{
log4cpp::Category& UsbDeviceLog()
{
    return log4cpp::Category::getInstance("qvl.usbip.usbdevice");
}

// The speed attribute's text in Mbit/s, as the kernel prints it.
uint32_t SpeedFromText(const std::string& text)
{
    static const struct
    {
        const char* text;
        UsbSpeed_e speed;
    } kSpeeds[] = {{"1.5", USB_SPEED_LOW},         {"12", USB_SPEED_FULL},
                   {"480", USB_SPEED_HIGH},        {"53.3-480", USB_SPEED_WIRELESS},
                   {"5000", USB_SPEED_SUPER},      {"10000", USB_SPEED_SUPER_PLUS},
                   {"20000", USB_SPEED_SUPER_PLUS}};
    // Compared as text, since "1.5" and "53.3-480" are not whole numbers. An unlisted speed
    // becomes USB_SPEED_UNKNOWN and does not fail the record.
    for (const auto& entry : kSpeeds)
    {
        if (text == entry.text)
            return entry.speed;
    }
    return USB_SPEED_UNKNOWN;
}

void CopyText(char* field, size_t size, const std::string& text)
{
    // At most size - 1 characters are copied, so the last byte keeps the zero set here and longer
    // text is cut.
    std::memset(field, 0, size);
    std::strncpy(field, text.c_str(), size - 1);
}
}  // namespace

bool CUsbDevice::Find(const std::string& busId)
{
    // Cleared first, so that a failed Find does not leave the previous device in place.
    m_busId.clear();
    m_devicePath.clear();
    const std::string path =
        HW::CHardwareSeam::UsbIpSysfs().CanonicalPath(std::string(kUsbDevicesPath) + "/" + busId);
    // An empty bus id is tested by itself, because its path would be the devices folder, which
    // does exist.
    if (busId.empty() || path.empty())
        return false;
    m_busId = busId;
    m_devicePath = path;
    return true;
}

std::string CUsbDevice::Driver() const
{
    if (m_busId.empty())
        return {};
    const std::string driver = HW::CHardwareSeam::UsbIpSysfs().CanonicalPath(std::string(kUsbDevicesPath) +
                                                                             "/" + m_busId + "/driver");
    // The "driver" entry resolves to the driver's folder, whose last part is the name:
    // ".../drivers/usbip-host" gives "usbip-host". An unbound device has no such entry, and the
    // empty path gives an empty name.
    const size_t slash = driver.find_last_of('/');
    return slash == std::string::npos ? std::string() : driver.substr(slash + 1);
}

bool CUsbDevice::Attribute(const std::string& name, std::string& value) const
{
    if (m_busId.empty())
        return false;
    std::string text;
    if (HW::CHardwareSeam::UsbIpSysfs().ReadAttribute(m_devicePath + "/" + name, text) != 0)
        return false;
    // Sysfs ends its texts with a newline; left in, it would break the exact comparison of speeds
    // and the test for an empty value.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    value = text;
    return true;
}

bool CUsbDevice::ReadRecord(UsbIpDeviceRecord_t& record) const
{
    // After a failure further down, the record is left partly filled, so it counts only when true
    // is returned.
    std::memset(&record, 0, sizeof(record));
    // Attribute name, the field it fills, its base and the field's width in bytes.
    struct Number
    {
        const char* name;
        void* field;
        int base;
        size_t size;
    };
    // The base matters: "10" is ten as a busnum but sixteen as a bDeviceClass. The size must match
    // the field, as the value is stored through an untyped pointer.
    const Number numbers[] = {
        {"busnum", &record.busnum, 10, 4},
        {"devnum", &record.devnum, 10, 4},
        {"idVendor", &record.idVendor, 16, 2},
        {"idProduct", &record.idProduct, 16, 2},
        {"bcdDevice", &record.bcdDevice, 16, 2},
        {"bDeviceClass", &record.bDeviceClass, 16, 1},
        {"bDeviceSubClass", &record.bDeviceSubClass, 16, 1},
        {"bDeviceProtocol", &record.bDeviceProtocol, 16, 1},
        {"bConfigurationValue", &record.bConfigurationValue, 10, 1},
        {"bNumConfigurations", &record.bNumConfigurations, 10, 1},
        {"bNumInterfaces", &record.bNumInterfaces, 10, 1},
    };
    for (const auto& number : numbers)
    {
        std::string text;
        char* end = nullptr;
        // An unconfigured device has an empty bConfigurationValue and bNumInterfaces.
        const bool optional = std::strcmp(number.name, "bConfigurationValue") == 0 ||
                              std::strcmp(number.name, "bNumInterfaces") == 0;
        if (!Attribute(number.name, text))
        {
            UsbDeviceLog().error("ReadRecord: %s has no attribute %s", m_busId.c_str(), number.name);
            return false;
        }
        const unsigned long value = std::strtoul(text.c_str(), &end, number.base);
        // strtoul leaves end at the start when it finds no digits. That is an error, except for an
        // optional attribute with empty text, which is stored as 0.
        if (end == text.c_str() && !(optional && text.empty()))
        {
            UsbDeviceLog().error("ReadRecord: %s has %s '%s', not a number", m_busId.c_str(), number.name,
                                 text.c_str());
            return false;
        }
        if (number.size == 4)
            *static_cast<uint32_t*>(number.field) = static_cast<uint32_t>(value);
        else if (number.size == 2)
            *static_cast<uint16_t*>(number.field) = static_cast<uint16_t>(value);
        else
            *static_cast<uint8_t*>(number.field) = static_cast<uint8_t>(value);
    }
    std::string speed;
    if (!Attribute("speed", speed))
    {
        UsbDeviceLog().error("ReadRecord: %s has no attribute speed", m_busId.c_str());
        return false;
    }
    record.speed = SpeedFromText(speed);
    CopyText(record.path, sizeof(record.path), m_devicePath);
    CopyText(record.busid, sizeof(record.busid), m_busId);
    return true;
}

}  // namespace USBIP
