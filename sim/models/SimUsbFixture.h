#pragma once
// A USB device as its descriptor fixture file describes it: the bytes the device sends for its
// device and configuration descriptors (what the kernel shows as the sysfs "descriptors"
// attribute), and its string descriptors.
//
// File format, one item per line: "#" starts a comment; "string N TEXT" gives string
// descriptor N (1 to 255; TEXT may be empty); "report N BYTES" adds BYTES (two-digit hex numbers
// separated by blanks) to the HID report descriptor of interface N (0 to 255; several lines
// append); any other line is descriptor bytes as two-digit hex numbers separated by blanks. The bytes start
// with the 18-byte device descriptor, followed by each configuration descriptor with its interfaces,
// endpoints and class-specific blocks (wTotalLength bytes each).
//
// Reading follows libusb: a short or malformed device descriptor, or a configuration whose
// bytes are missing or do not add up, reads as an error (USB_ERROR_IO, USB_ERROR_NOT_FOUND for an
// index past bNumConfigurations or past the bytes), never a crash. Immutable once loaded.

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hw/HardwareSeam.h"

class SimUsbFixture
{
public:
    // Reads a fixture file (a host path). False, with the reason in error, when a line does not
    // parse; descriptor contents are checked when read, not here.
    [[nodiscard]] bool Load(const std::string& hostPath, std::string& error);
    // The same from the file's text.
    [[nodiscard]] bool Parse(const std::string& text, std::string& error);

    const std::vector<uint8_t>& Descriptors() const { return m_bytes; }
    // 0, or USB_ERROR_IO for a device descriptor that is short or malformed.
    [[nodiscard]] int DeviceDescriptor(HW::UsbDeviceDescriptor& descriptor) const;
    // 0, or a negative HW::UsbError_e.
    [[nodiscard]] int ConfigDescriptor(uint8_t index, HW::UsbConfigDescriptor& config) const;
    // False when the device has no string with this index.
    [[nodiscard]] bool String(uint8_t index, std::string& text) const;
    // False when interface `number` has no report descriptor lines.
    [[nodiscard]] bool ReportDescriptor(uint8_t number, std::vector<uint8_t>& bytes) const;
    // idVendor and idProduct; 0 for a malformed device descriptor.
    uint16_t VendorId() const;
    uint16_t ProductId() const;

private:
    static bool ParseBytes(std::istringstream& words, std::string& word, std::vector<uint8_t>& bytes);

    std::vector<uint8_t> m_bytes;
    std::map<uint8_t, std::string> m_strings;
    std::map<uint8_t, std::vector<uint8_t>> m_reports;  // by interface number
};
