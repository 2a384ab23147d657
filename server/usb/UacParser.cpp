/*
 * Walks the descriptors of one USB device and sorts its isochronous audio endpoints into two
 * stream lists. Start opens the device and runs ParseUacDevice, which picks the audio-streaming
 * settings; ParseAudioStreamingInterface makes one stream per endpoint and hands the setting's
 * format blocks to ParseAsFormatType. The Supports and Get methods read the finished lists, so
 * they are empty before Start. Stop closes the handle but leaves the lists, and a second Start
 * adds to them.
 */
#include "usb/UacParser.h"

#include <log4cpp/Category.hh>

namespace
{
// The transfer type sits in the low two bits of bmAttributes; the bits above carry other endpoint
// properties.
constexpr uint8_t kTransferTypeMask = 0x03;
constexpr uint8_t kTransferIsochronous = 1;
constexpr uint8_t kEndpointIn = 0x80;
// A Type I format descriptor: bLength, bDescriptorType, bDescriptorSubtype, bFormatType,
// bNrChannels, bSubframeSize, bBitResolution, bSamFreqType, then the rates of three bytes each.
constexpr int kFormatHeaderLength = 8;
constexpr int kRateLength = 3;

uint32_t Rate(const unsigned char* at)
{
    // Rates are stored low byte first: 0x80 0xbb 0x00 is 0x00bb80, or 48000 Hz.
    return at[0] | (at[1] << 8) | (at[2] << 16);
}
}  // namespace

// The one-byte fields go through int(), as a stream would otherwise print them as characters.
void PrintTo(const StreamFormatInfo& format, std::ostream* os)
{
    *os << "{type " << int(format.formatType) << ", " << int(format.channels) << " ch, subframe "
        << int(format.subframeSize) << ", " << int(format.bitResolution) << " bit, freqType "
        << int(format.samFreqType) << ", range " << format.lowerFrequency << ".." << format.upperFrequency
        << ", rates [";
    for (const uint32_t rate : format.frequencies)
        *os << rate << " ";
    *os << "]}";
}

void PrintTo(const AudioStreamInfo& stream, std::ostream* os)
{
    *os << "{ep 0x" << std::hex << int(stream.endpointAddress) << std::dec << ", if "
        << int(stream.interfaceNumber) << " alt " << int(stream.alternateSetting) << ", max "
        << stream.maxPacketSize << ", " << stream.formats.size() << " formats}";
}

UacParser::UacParser()
    : m_context(HW::CHardwareSeam::UsbHostBus().OpenContext()),
      m_log(log4cpp::Category::getInstance("qvl.UacParser"))
{
    if (!m_context)
        m_log.error("UacParser(): libusb Init Error ");
}

UacParser::~UacParser()
{
    // Closes the device while its context still exists. The member order gives the same sequence,
    // since m_handle is declared after m_context.
    Stop();
}

bool UacParser::Start(unsigned short vendorId, unsigned short productId)
{
    if (m_context)
        m_handle = m_context->OpenDevice(vendorId, productId);
    // Also the path taken without a context, since m_handle then was never set.
    if (!m_handle)
    {
        m_log.error("Start(): Failed to open device %04x:%04x", vendorId, productId);
        return false;
    }
    // Its outcome is not reported: when the descriptors cannot be read, the lists gain nothing and
    // Start still gives true.
    ParseUacDevice();
    return true;
}

void UacParser::Stop()
{
    m_handle.reset();
}

bool UacParser::SupportsMicrophone() const
{
    // Streams are stored even when no format was found for them, so a filled list is not enough.
    // The first check also guards front(), which must not be called on an empty vector.
    return !m_micStreams.empty() && !m_micStreams.front().formats.empty();
}

bool UacParser::SupportsSpeaker() const
{
    return !m_speakerStreams.empty() && !m_speakerStreams.front().formats.empty();
}

void UacParser::ParseUacDevice()
{
    if (!m_handle)
        return;
    HW::IUsbDevice& device = m_handle->Device();
    HW::UsbDeviceDescriptor descriptor;
    if (const int rc = device.GetDeviceDescriptor(descriptor); rc < 0)
    {
        m_log.error("ParseUacDevice(): device descriptor unreadable: %d", rc);
        return;
    }
    for (uint8_t index = 0; index < descriptor.bNumConfigurations; ++index)
    {
        HW::UsbConfigDescriptor config;
        if (const int rc = device.GetConfigDescriptor(index, config); rc < 0)
        {
            // One unreadable configuration does not hide the streams of the others.
            m_log.warn("ParseUacDevice(): configuration %u skipped: %d", index, rc);
            continue;
        }
        for (const auto& interface : config.interfaces)
        {
            for (const auto& setting : interface)
            {
                if (setting.bInterfaceClass == AUDIO_CLASS &&
                    setting.bInterfaceSubClass == AUDIO_STREAMING_SUBCLASS)
                    ParseAudioStreamingInterface(setting);
            }
        }
    }
}

void UacParser::ParseAudioStreamingInterface(const HW::UsbInterfaceSetting& setting)
{
    for (const auto& endpoint : setting.endpoints)
    {
        // An attribute byte of 0x05 masks to 1 and is kept; 0x03, an interrupt endpoint, is
        // skipped.
        if ((endpoint.bmAttributes & kTransferTypeMask) != kTransferIsochronous)
            continue;
        AudioStreamInfo stream;
        stream.endpointAddress = endpoint.bEndpointAddress;
        stream.interfaceNumber = setting.bInterfaceNumber;
        stream.alternateSetting = setting.bAlternateSetting;
        stream.maxPacketSize = endpoint.wMaxPacketSize;
        m_log.debug(
            "ParseAudioStreamingInterface(): endpoint:[0x%x]  interfaceNr:[%d]  alternateSetting:[%d]  "
            "maxPacketSize:[%d]",
            stream.endpointAddress, stream.interfaceNumber, stream.alternateSetting, stream.maxPacketSize);

        // The class-specific bytes belong to the whole setting, so the walk starts over for each
        // endpoint and every stream gets its own copy of the formats.
        const unsigned char* bytes = setting.extra.data();
        size_t remaining = setting.extra.size();
        // At least three bytes must be left, because the subtype is read at bytes[2] below.
        while (remaining > 2)
        {
            const uint8_t length = bytes[0];
            // A block of length 0 would never advance; one past the end is cut off: both end the walk.
            if (length == 0 || length > remaining)
            {
                m_log.warn(
                    "ParseAudioStreamingInterface(): class-specific block of length %u with %zu bytes left: "
                    "walk ended",
                    length, remaining);
                break;
            }
            if (bytes[2] == FORMAT_TYPE_SUBTYPE)
                ParseAsFormatType(stream, bytes, length);
            bytes += length;
            remaining -= length;
        }

        // Bit 7 of the address is the direction: 0x81 goes to the microphone list, 0x01 to the
        // speaker list. The stream is moved, so it must not be used after this.
        if (stream.endpointAddress & kEndpointIn)
            m_micStreams.push_back(std::move(stream));
        else
            m_speakerStreams.push_back(std::move(stream));
    }
}

void UacParser::ParseAsFormatType(AudioStreamInfo& stream, const unsigned char* descriptor, int length)
{
    // Keeps the read of descriptor[3] inside the block. Blocks of one or two bytes also end here,
    // even if the byte the caller took for their subtype belongs to the next block.
    if (length < 4)
        return;
    if (descriptor[3] != FORMAT_TYPE_I)
    {
        m_log.debug("ParseAsFormatType(): not support format type %d", descriptor[3]);
        return;
    }
    if (length < kFormatHeaderLength)
    {
        m_log.warn("ParseAsFormatType(): Type I format of %d bytes dropped", length);
        return;
    }
    StreamFormatInfo format;
    format.formatType = descriptor[3];
    format.channels = descriptor[4];
    format.subframeSize = descriptor[5];
    format.bitResolution = descriptor[6];
    format.samFreqType = descriptor[7];
    // A samFreqType of 0 announces a continuous range, which takes two entries, the lower and the
    // upper bound.
    const int rates = format.samFreqType > 0 ? format.samFreqType : 2;
    // Checked before any rate is read: one discrete rate needs 8 + 3 = 11 bytes, a range 8 + 6 =
    // 14. As the length is a single byte, at most 82 rates fit; a larger count is dropped here.
    if (length < kFormatHeaderLength + kRateLength * rates)
    {
        m_log.warn("ParseAsFormatType(): Type I format of %d bytes too short for %d rates: dropped", length,
                   rates);
        return;
    }
    const unsigned char* rate = descriptor + kFormatHeaderLength;
    if (format.samFreqType > 0)
    {
        for (int i = 0; i < rates; ++i)
            format.frequencies.push_back(Rate(rate + kRateLength * i));
    }
    else
    {
        format.lowerFrequency = Rate(rate);
        format.upperFrequency = Rate(rate + kRateLength);
    }
    stream.formats.push_back(std::move(format));
}

void UacParser::DumpAudioStreamInfo() const
{
    m_log.debug("DumpAudioStreamInfo(): Support mic:[%d] Support spk:[%d]", SupportsMicrophone() ? 1 : 0,
                SupportsSpeaker() ? 1 : 0);
    // The two directions' lines differ in the trailing blank of the format line.
    const auto dump =
        [this](const std::vector<AudioStreamInfo>& streams, const char* formatLine, const char* rateLine)
    {
        for (const auto& stream : streams)
        {
            // A continuous range has an empty frequencies list, so it yields its format line and
            // no rate line.
            for (const auto& format : stream.formats)
            {
                m_log.debug(formatLine, format.formatType, format.channels, format.bitResolution);
                for (const uint32_t rate : format.frequencies)
                    m_log.debug(rateLine, rate);
            }
        }
    };
    dump(m_micStreams, "DumpAudioStreamInfo(): mic formatType:[%d] channels:[%d] bit:[%d] ",
         "DumpAudioStreamInfo(): mic rate:[%d]");
    dump(m_speakerStreams, "DumpAudioStreamInfo(): spk formatType:[%d] channels:[%d] bit:[%d]",
         "DumpAudioStreamInfo(): spk rate:[%d]");
}
