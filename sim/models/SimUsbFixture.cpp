/*
 * Turns the text of a descriptor fixture into byte vectors and a string map, then decodes device
 * and configuration descriptors from those bytes on demand. Load hands the file's text to Parse,
 * which fills the containers; the const readers work from them and cache nothing. ConfigDescriptor
 * goes through DeviceDescriptor first, so a bad device descriptor stops it too. Syntax errors
 * surface while parsing, structural ones when a descriptor is read.
 */
#include "sim/models/SimUsbFixture.h"

#include <fstream>
#include <sstream>

namespace
{
constexpr uint8_t kDeviceDescriptorLength = 18;
constexpr uint8_t kTypeDevice = 1;
constexpr uint8_t kTypeConfig = 2;
constexpr uint8_t kTypeInterface = 4;
constexpr uint8_t kConfigHeaderLength = 9;
constexpr uint8_t kInterfaceLength = 9;
constexpr uint8_t kTypeEndpoint = 5;
constexpr uint8_t kEndpointLength = 7;

// USB descriptor words are little-endian: bytes 34 12 give 0x1234. The index is not checked here,
// so callers establish the bounds first.
uint16_t Word(const std::vector<uint8_t>& bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Both characters are checked before stoul, which would accept a sign and throws on text without
// digits.
bool HexByte(const std::string& token, uint8_t& value)
{
    if (token.size() != 2 || !std::isxdigit(static_cast<unsigned char>(token[0])) ||
        !std::isxdigit(static_cast<unsigned char>(token[1])))
        return false;
    value = static_cast<uint8_t>(std::stoul(token, nullptr, 16));
    return true;
}
}  // namespace

bool SimUsbFixture::Load(const std::string& hostPath, std::string& error)
{
    std::ifstream file(hostPath);
    if (!file.is_open())
    {
        error = "cannot read " + hostPath;
        return false;
    }
    std::stringstream text;
    text << file.rdbuf();
    if (!Parse(text.str(), error))
    {
        error = hostPath + ": " + error;
        return false;
    }
    return true;
}

bool SimUsbFixture::Parse(const std::string& text, std::string& error)
{
    // A second parse replaces the earlier contents; a failed one leaves what it had read up to the
    // bad line.
    m_bytes.clear();
    m_strings.clear();
    m_reports.clear();
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number)
    {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word) || word[0] == '#')
            continue;
        if (word == "string")
        {
            unsigned index = 0;
            if (!(words >> index) || index < 1 || index > 255)
            {
                error = "line " + std::to_string(number) + ": \"string\" needs an index from 1 to 255";
                return false;
            }
            // The rest of the line is taken whole, so inner blanks and a '#' belong to the string;
            // leading spaces are dropped.
            std::string rest;
            std::getline(words, rest);
            const size_t start = rest.find_first_not_of(' ');
            m_strings[static_cast<uint8_t>(index)] = start == std::string::npos ? "" : rest.substr(start);
            continue;
        }
        // A plain line has no keyword, so word already holds its first byte; for a report line
        // word is read again past the interface number, and both then enter ParseBytes alike.
        std::vector<uint8_t>* bytes = &m_bytes;
        if (word == "report")
        {
            unsigned interface = 0;
            if (!(words >> interface) || interface > 255 || !(words >> word))
            {
                error = "line " + std::to_string(number) +
                        ": \"report\" needs an interface from 0 to 255 and its bytes";
                return false;
            }
            bytes = &m_reports[static_cast<uint8_t>(interface)];
        }
        if (!ParseBytes(words, word, *bytes))
        {
            error = "line " + std::to_string(number) + ": \"" + word + "\" is not a two-digit hex byte";
            return false;
        }
    }
    return true;
}

// Appends the first word and every one after it up to a comment; on failure word is the culprit.
bool SimUsbFixture::ParseBytes(std::istringstream& words, std::string& word, std::vector<uint8_t>& bytes)
{
    do
    {
        if (word[0] == '#')
            break;
        uint8_t value = 0;
        if (!HexByte(word, value))
            return false;
        bytes.push_back(value);
    } while (words >> word);
    return true;
}

int SimUsbFixture::DeviceDescriptor(HW::UsbDeviceDescriptor& descriptor) const
{
    // The size is tested first because the other two tests index into the bytes.
    if (m_bytes.size() < kDeviceDescriptorLength || m_bytes[0] != kDeviceDescriptorLength ||
        m_bytes[1] != kTypeDevice)
        return HW::USB_ERROR_IO;
    descriptor.bcdUSB = Word(m_bytes, 2);
    descriptor.bDeviceClass = m_bytes[4];
    descriptor.bDeviceSubClass = m_bytes[5];
    descriptor.bDeviceProtocol = m_bytes[6];
    descriptor.idVendor = Word(m_bytes, 8);
    descriptor.idProduct = Word(m_bytes, 10);
    descriptor.bcdDevice = Word(m_bytes, 12);
    descriptor.iManufacturer = m_bytes[14];
    descriptor.iProduct = m_bytes[15];
    descriptor.iSerialNumber = m_bytes[16];
    descriptor.bNumConfigurations = m_bytes[17];
    return 0;
}

int SimUsbFixture::ConfigDescriptor(uint8_t index, HW::UsbConfigDescriptor& config) const
{
    HW::UsbDeviceDescriptor device;
    if (const int rc = DeviceDescriptor(device); rc < 0)
        return rc;
    if (index >= device.bNumConfigurations)
        return HW::USB_ERROR_NOT_FOUND;
    // Configurations follow one another, each wTotalLength long.
    size_t at = kDeviceDescriptorLength;
    // Skips the earlier configurations by their length: when configuration 0 has 32 bytes,
    // configuration 1 starts at 18 + 32 = 50. A header must fit before its length is read.
    for (uint8_t i = 0; i < index; ++i)
    {
        if (at + kConfigHeaderLength > m_bytes.size() || m_bytes[at + 1] != kTypeConfig)
            return HW::USB_ERROR_NOT_FOUND;
        at += Word(m_bytes, at + 2);
    }
    if (at + kConfigHeaderLength > m_bytes.size())
        return HW::USB_ERROR_NOT_FOUND;
    const size_t total = Word(m_bytes, at + 2);
    // Once the total is known to lie within the bytes, the walk below needs to compare with end
    // alone.
    if (m_bytes[at] < kConfigHeaderLength || m_bytes[at + 1] != kTypeConfig || total < kConfigHeaderLength ||
        at + total > m_bytes.size())
        return HW::USB_ERROR_IO;
    const uint8_t interfaces = m_bytes[at + 4];
    config.bConfigurationValue = m_bytes[at + 5];
    // Sized before the walk, so an interface number without a descriptor shows as an empty list of
    // settings.
    config.interfaces.assign(interfaces, {});
    // Walks the blocks as libusb does: a block of length 0 or past the end is an error.
    const size_t end = at + total;
    // The setting being read, and whether its endpoints began: libusb keeps the blocks between an
    // interface descriptor and its first endpoint as the interface's extra bytes.
    HW::UsbInterfaceSetting* setting = nullptr;
    bool inEndpoints = false;
    for (size_t block = at + m_bytes[at]; block < end;)
    {
        const uint8_t length = m_bytes[block];
        // A block under 2 bytes has no type byte, and a length of 0 would keep the loop on the
        // same block forever.
        if (length < 2 || block + length > end)
            return HW::USB_ERROR_IO;
        const uint8_t type = m_bytes[block + 1];
        if (type == kTypeInterface)
        {
            if (length < kInterfaceLength)
                return HW::USB_ERROR_IO;
            HW::UsbInterfaceSetting read;
            read.bInterfaceNumber = m_bytes[block + 2];
            read.bAlternateSetting = m_bytes[block + 3];
            read.bInterfaceClass = m_bytes[block + 5];
            read.bInterfaceSubClass = m_bytes[block + 6];
            read.bInterfaceProtocol = m_bytes[block + 7];
            // Cleared for each interface descriptor: if its number is out of range, the blocks
            // that follow are passed over and do not land in the previous setting. Otherwise the
            // pointer is taken anew from back(), since push_back may move the settings.
            setting = nullptr;
            inEndpoints = false;
            // libusb files alternate settings under the interface of the same number.
            if (read.bInterfaceNumber < interfaces)
            {
                config.interfaces[read.bInterfaceNumber].push_back(read);
                setting = &config.interfaces[read.bInterfaceNumber].back();
            }
        }
        else if (type == kTypeEndpoint && setting != nullptr)
        {
            if (length < kEndpointLength)
                return HW::USB_ERROR_IO;
            setting->endpoints.push_back({m_bytes[block + 2], m_bytes[block + 3], Word(m_bytes, block + 4)});
            inEndpoints = true;
        }
        else if (setting != nullptr && !inEndpoints)
        {
            setting->extra.insert(setting->extra.end(), m_bytes.begin() + block,
                                  m_bytes.begin() + block + length);
        }
        block += length;
    }
    return 0;
}

bool SimUsbFixture::String(uint8_t index, std::string& text) const
{
    const auto it = m_strings.find(index);
    if (it == m_strings.end())
        return false;
    text = it->second;
    return true;
}

bool SimUsbFixture::ReportDescriptor(uint8_t number, std::vector<uint8_t>& bytes) const
{
    const auto it = m_reports.find(number);
    if (it == m_reports.end())
        return false;
    bytes = it->second;
    return true;
}

uint16_t SimUsbFixture::VendorId() const
{
    HW::UsbDeviceDescriptor descriptor;
    // 0 is also the failure value, so an idVendor of 0 looks the same as a malformed descriptor.
    return DeviceDescriptor(descriptor) == 0 ? descriptor.idVendor : 0;
}

uint16_t SimUsbFixture::ProductId() const
{
    HW::UsbDeviceDescriptor descriptor;
    return DeviceDescriptor(descriptor) == 0 ? descriptor.idProduct : 0;
}
