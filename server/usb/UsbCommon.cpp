/*
 * Gathers the helpers shared by USB code: printing ids and events, asking the host bus what a
 * device offers, classifying interfaces, and turning a device into a table row. GetOidFromBusid
 * and GetBusidFromOid are inverses that translate between a bus id such as "1-1.2" and a row
 * instance. Both rest on the bus number being one digit from 1 to 9, which keeps the dash at a
 * fixed position. The functions keep no state of their own between calls.
 */
#include "usb/UsbCommon.h"

#include <ostream>

#include <log4cpp/Category.hh>

#include "formats/UnitTypes.h"
#include "hw/HardwareSeam.h"
#include "xp/CCommandRunner.h"

namespace
{
log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("qvl.usb.UsbCommon");
}

constexpr uint8_t kClassAudio = 1;
constexpr uint8_t kClassHid = 3;
constexpr uint8_t kClassVideo = 14;

bool IsBusDigit(char c)
{
    return c >= '1' && c <= '9';
}
}  // namespace

void PrintTo(const UsbDeviceId_t& id, std::ostream* os)
{
    // std::hex stays in force on the stream, so the flags are saved here and put back at the end.
    const auto flags = os->flags();
    *os << std::hex;
    os->width(4);
    os->fill('0');
    *os << id.vendorId << ":";
    // A width lasts for one output only and must be set again; the fill character persists. The
    // result looks like 046d:0867.
    os->width(4);
    *os << id.productId;
    os->flags(flags);
}

void PrintTo(const UsbDeviceInfo_t& info, std::ostream* os)
{
    *os << "{";
    PrintTo(info.id, os);
    *os << " bus " << unsigned{info.busNumber} << " address " << unsigned{info.deviceAddress} << " busid \""
        << info.busId << "\" type " << unsigned{info.type} << "}";
}

void PrintTo(const UsbDeviceNotifyMsg_t& msg, std::ostream* os)
{
    *os << (msg.attach ? "attach " : "detach ");
    PrintTo(static_cast<const UsbDeviceInfo_t&>(msg), os);
}

void PrintTo(const UsbEarlyNotifyMsg_t& msg, std::ostream* os)
{
    *os << "{busid \"" << msg.busId << "\" tick " << msg.tick << "}";
}

bool HasHidFunctions(const UsbDeviceId_t& id)
{
    // Only a positive count means yes; zero and negative results both read as no such function.
    return HW::CHardwareSeam::UsbHostBus().CountHidInterfaces(id.vendorId, id.productId) > 0;
}

bool HasUvcFunctions(const UsbDeviceId_t& id)
{
    return HW::CHardwareSeam::UsbHostBus().CountVideoDevices(id.vendorId, id.productId) > 0;
}

bool HasUacFunctions(const UsbDeviceId_t& id)
{
    return HW::CHardwareSeam::UsbHostBus().CountAudioDevices(id.vendorId, id.productId) > 0;
}

UsbDeviceType_e GetUsbDeviceType(uint8_t interfaceClass, uint8_t interfaceProtocol)
{
    switch (interfaceClass)
    {
        case kClassHid:
            // Within the HID class the protocol decides. An unlisted value gives
            // USB_DEVICE_TYPE_OTHER, not USB_DEVICE_TYPE_OTHER_HID.
            switch (interfaceProtocol)
            {
                case 0:
                    return USB_DEVICE_TYPE_OTHER_HID;
                case 1:
                    return USB_DEVICE_TYPE_KEYBOARD;
                case 2:
                    return USB_DEVICE_TYPE_MOUSE;
                default:
                    return USB_DEVICE_TYPE_OTHER;
            }
        case kClassVideo:
            return USB_DEVICE_TYPE_VIDEO;
        case kClassAudio:
            return USB_DEVICE_TYPE_AUDIO;
        default:
            return USB_DEVICE_TYPE_OTHER;
    }
}

int GetUsbDevicePort(const std::string& busId)
{
    // Matched as a substring, so a device further down the same branch, such as "1-1.1.4", gets
    // port 2 as well. A bus id with neither text gives 0.
    if (busId.find("1-1.1") != std::string::npos)
        return 2;
    if (busId.find("1-1.2") != std::string::npos)
        return 1;
    return 0;
}

bool ResetUsbDevice(uint8_t busNumber, uint8_t deviceAddress)
{
    const int rc = HW::CHardwareSeam::UsbHostBus().ResetDevice(busNumber, deviceAddress);
    if (rc != 0)
    {
        Log().error("ResetUsbDevice(): resetting device %03u/%03u failed: error %d", busNumber, deviceAddress,
                    rc);
        return false;
    }
    return true;
}

bool HasRowInstance(const std::string& busId)
{
    // The size is tested first, so both index reads stay in range. "1-1" passes; "10-1" fails, as
    // its second character is not the dash.
    return busId.size() >= 3 && IsBusDigit(busId[0]) && busId[1] == '-';
}

CSF::COid GetOidFromBusid(const std::string& busId)
{
    if (!HasRowInstance(busId))
    {
        Log().error("GetOidFromBusid(): bus id \"%s\" is not of a bus 1 to 9", busId.c_str());
        return CSF::COid();
    }
    // "1-1.2" becomes ".1-1.2", whose dash is now at index 2, and then ".1.1.2".
    std::string text = "." + busId;
    text[2] = '.';
    return CSF::COid(text);
}

std::string GetBusidFromOid(const CSF::COid& oid)
{
    // The size check comes first, so oid[0] and the text after it exist. The range limits the bus
    // to one digit, which the fixed index below needs.
    if (oid.Size() < 2 || oid[0] < 1 || oid[0] > 9)
    {
        Log().error("GetBusidFromOid(): instance \"%s\" is not of a bus 1 to 9", oid.ToString().c_str());
        return {};
    }
    // Undoes GetOidFromBusid: ".1.1.2" loses its leading dot, and the dot after the bus digit
    // becomes the dash, giving "1-1.2".
    std::string busId = oid.ToString().substr(1);
    busId[1] = '-';
    return busId;
}

// Every value goes in as text, the numbers in decimal: vendor id 0x046d is stored as "1133". The
// row always says connected, so it suits an attached device only.
CSF::CParam MakeUsbDeviceRow(const UsbDeviceInfo_t& info, const std::string& manufacturer,
                             const std::string& product)
{
    CSF::CParam values;
    values.Set("usbdeviceConnect", std::to_string(ENABLE_ENABLED));
    values.Set("usbdevicePort", std::to_string(GetUsbDevicePort(info.busId)));
    values.Set("usbdeviceType", std::to_string(info.type));
    values.Set("usbdeviceVendorId", std::to_string(info.id.vendorId));
    values.Set("usbdeviceProductId", std::to_string(info.id.productId));
    values.Set("usbdeviceBusId", info.busId);
    values.Set("usbdeviceManufacturer", manufacturer);
    values.Set("usbdeviceProduct", product);
    return values;
}

void RunModprobe(log4cpp::Category& log, const std::vector<std::string>& argv)
{
    // The joined text serves the log message alone; the command itself runs from argv, with its
    // arguments kept separate.
    std::string line;
    for (const std::string& arg : argv)
    {
        line += (line.empty() ? "" : " ") + arg;
    }
    // A failure is logged and goes no further, so the caller cannot tell it from success.
    if (!XP::CCommandRunner::Run(argv).ok)
    {
        log.error("RunModprobe: %s failed", line.c_str());
    }
}
