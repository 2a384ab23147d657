/*
 * Builds descriptions of USB audio devices and turns each into either linked libusb structs held
 * by an object or one flat byte sequence. Small builders produce single class-specific
 * descriptors, Cat joins them, and the device functions at the end assemble them into interfaces
 * with settings and endpoints. The ids passed to the builders tie a device together: a unit or
 * output terminal names its source, and a streaming setting names the terminal it links to. In the
 * byte sequences, values of several bytes go low byte first.
 */
#include "libuac/tests/UacFixtures.h"

#include <cstring>

namespace uac::fixtures
{
namespace
{

constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kCsEndpoint = 0x25;
constexpr uint8_t kAudio = 1;
constexpr uint8_t kIso = 0x01;
constexpr uint16_t kPcm = 0x0001;

uint8_t Lo(uint32_t v)
{
    return static_cast<uint8_t>(v);
}
uint8_t Hi(uint32_t v)
{
    return static_cast<uint8_t>(v >> 8);
}

// Sample rates take three bytes: 48000 is 0x00BB80 and goes out as 80 BB 00. A value above
// 0xFFFFFF loses its top byte.
void Put24(Bytes& out, uint32_t v)
{
    out.push_back(Lo(v));
    out.push_back(Hi(v));
    out.push_back(static_cast<uint8_t>(v >> 16));
}

// Audio-class endpoints carry bRefresh and bSynchAddress: 9 bytes instead of 7.
uint8_t EndpointLength(const AltSetting& setting)
{
    return setting.interfaceClass == kAudio ? 9 : 7;
}

}  // namespace

ConfigDescriptor::ConfigDescriptor(const Device& device)
{
    // Sized up front: the libusb structs point into these vectors.
    interfaces_.resize(device.interfaces.size());
    settings_.resize(device.interfaces.size());
    size_t settingCount = 0;
    for (const Interface& intf : device.interfaces)
    {
        settingCount += intf.settings.size();
    }
    // One list per alternate setting, counted over all interfaces: the headset needs 1 + 2 + 2 =
    // 5. The loops below visit the settings in the same order and hand the lists out through
    // endpointSlot.
    endpoints_.resize(settingCount);

    size_t endpointSlot = 0;
    for (size_t i = 0; i < device.interfaces.size(); ++i)
    {
        const Interface& intf = device.interfaces[i];
        for (const AltSetting& setting : intf.settings)
        {
            std::vector<libusb_endpoint_descriptor>& endpoints = endpoints_[endpointSlot++];
            for (const Endpoint& ep : setting.endpoints)
            {
                libusb_endpoint_descriptor e{};
                e.bLength = EndpointLength(setting);
                e.bDescriptorType = LIBUSB_DT_ENDPOINT;
                e.bEndpointAddress = ep.address;
                e.bmAttributes = ep.attributes;
                e.wMaxPacketSize = ep.maxPacketSize;
                e.bInterval = 1;
                e.extra = Keep(ep.extra);
                e.extra_length = static_cast<int>(ep.extra.size());
                endpoints.push_back(e);
            }
            libusb_interface_descriptor d{};
            d.bLength = LIBUSB_DT_INTERFACE_SIZE;
            d.bDescriptorType = LIBUSB_DT_INTERFACE;
            d.bInterfaceNumber = intf.number;
            d.bAlternateSetting = setting.number;
            d.bNumEndpoints = static_cast<uint8_t>(setting.endpoints.size());
            d.bInterfaceClass = setting.interfaceClass;
            d.bInterfaceSubClass = setting.interfaceSubClass;
            // Taken once the list is complete, since push_back may move its storage; a setting
            // without endpoints gets a null pointer. Pushing d into settings_ copies just the
            // pointer, and the endpoints stay where they are.
            d.endpoint = endpoints.empty() ? nullptr : endpoints.data();
            d.extra = Keep(setting.extra);
            d.extra_length = static_cast<int>(setting.extra.size());
            settings_[i].push_back(d);
        }
        interfaces_[i].altsetting = settings_[i].data();
        interfaces_[i].num_altsetting = static_cast<int>(settings_[i].size());
    }
    config_.bLength = LIBUSB_DT_CONFIG_SIZE;
    config_.bDescriptorType = LIBUSB_DT_CONFIG;
    config_.bNumInterfaces = static_cast<uint8_t>(interfaces_.size());
    config_.bConfigurationValue = 1;
    config_.bmAttributes = 0x80;
    config_.MaxPower = 50;
    config_.interface = interfaces_.data();
}

const unsigned char* ConfigDescriptor::Keep(const Bytes& bytes)
{
    if (bytes.empty())
    {
        return nullptr;
    }
    // Growing extras_ moves the unique_ptrs but not the blocks they own, so pointers handed out
    // earlier stay valid.
    extras_.push_back(std::make_unique<unsigned char[]>(bytes.size()));
    std::memcpy(extras_.back().get(), bytes.data(), bytes.size());
    return extras_.back().get();
}

Bytes DescriptorBytes(const Device& device)
{
    Bytes config;
    for (const Interface& intf : device.interfaces)
    {
        for (const AltSetting& setting : intf.settings)
        {
            Bytes d = {LIBUSB_DT_INTERFACE_SIZE,
                       LIBUSB_DT_INTERFACE,
                       intf.number,
                       setting.number,
                       static_cast<uint8_t>(setting.endpoints.size()),
                       setting.interfaceClass,
                       setting.interfaceSubClass,
                       0,
                       0};
            // Order carries meaning: class-specific bytes belong to the standard descriptor they
            // follow, so the setting's block has to come before its endpoints, and each endpoint's
            // block right after that endpoint.
            d.insert(d.end(), setting.extra.begin(), setting.extra.end());
            for (const Endpoint& ep : setting.endpoints)
            {
                Bytes e = {EndpointLength(setting), LIBUSB_DT_ENDPOINT,   ep.address, ep.attributes,
                           Lo(ep.maxPacketSize),    Hi(ep.maxPacketSize), 1};
                // The length byte already announces 9, so bRefresh and bSynchAddress must really
                // be there; a parser stepping by length would otherwise swallow the first two
                // bytes of the next descriptor.
                if (e[0] == 9)
                {
                    e.insert(e.end(), {0, 0});
                }
                e.insert(e.end(), ep.extra.begin(), ep.extra.end());
                d.insert(d.end(), e.begin(), e.end());
            }
            config.insert(config.end(), d.begin(), d.end());
        }
    }
    // The total counts the configuration header too: for the keyboard 9 + (9 interface + 9 HID + 7
    // endpoint) = 34. It is written into that header, so the body has to be finished first.
    uint16_t total = static_cast<uint16_t>(LIBUSB_DT_CONFIG_SIZE + config.size());
    Bytes out = {LIBUSB_DT_DEVICE_SIZE,
                 LIBUSB_DT_DEVICE,
                 0x00,
                 0x02,
                 device.deviceClass,
                 0,
                 0,
                 64,
                 Lo(device.vendor),
                 Hi(device.vendor),
                 Lo(device.product),
                 Hi(device.product),
                 0x00,
                 0x01,
                 0,
                 0,
                 0,
                 1};
    Bytes header = {LIBUSB_DT_CONFIG_SIZE,
                    LIBUSB_DT_CONFIG,
                    Lo(total),
                    Hi(total),
                    static_cast<uint8_t>(device.interfaces.size()),
                    1,
                    0,
                    0x80,
                    50};
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), config.begin(), config.end());
    return out;
}

// One byte per streaming interface follows the 8 fixed ones, so the headset's header, naming
// interfaces 1 and 2, is 10 bytes long. totalLength is written as given, without a check.
Bytes AcHeader(uint16_t totalLength, const Bytes& streamingInterfaces)
{
    Bytes h = {static_cast<uint8_t>(8 + streamingInterfaces.size()),
               kCsInterface,
               1,
               0x00,
               0x01,
               Lo(totalLength),
               Hi(totalLength),
               static_cast<uint8_t>(streamingInterfaces.size())};
    return Cat({h, streamingInterfaces});
}

Bytes AcExtra(const Bytes& streamingInterfaces, const std::vector<Bytes>& entities,
              std::optional<uint16_t> totalLength)
{
    Bytes body = Cat(entities);
    // Header and entities count together: the microphone gives 8 + 1 + 12 + 9 = 30. An explicit
    // totalLength replaces the announced number but leaves the bytes as they are, so a caller can
    // make the two disagree.
    uint16_t total =
        totalLength.value_or(static_cast<uint16_t>(8 + streamingInterfaces.size() + body.size()));
    return Cat({AcHeader(total, streamingInterfaces), body});
}

Bytes InputTerminal(uint8_t id, uint16_t type, uint8_t channels, uint16_t channelConfig)
{
    return {12, kCsInterface, 2, id, Lo(type), Hi(type), 0, channels, Lo(channelConfig), Hi(channelConfig), 0,
            0};
}

Bytes OutputTerminal(uint8_t id, uint16_t type, uint8_t source)
{
    return {9, kCsInterface, 3, id, Lo(type), Hi(type), 0, source, 0};
}

// The length is 7 fixed bytes + 2 control bytes = 9. In 0x03, bit 0 offers mute and bit 1 volume;
// channel 1 offers neither.
Bytes FeatureUnit(uint8_t id, uint8_t source)
{
    // One control byte for the master channel (mute and volume) and one for channel 1.
    return {9, kCsInterface, 6, id, source, 1, 0x03, 0x00, 0};
}

Bytes MixerUnit(uint8_t id, uint8_t source)
{
    // One input pin, one output channel, one control byte.
    return {11, kCsInterface, 4, id, 1, source, 1, 0, 0, 0x00, 0};
}

Bytes AsGeneral(uint8_t terminalLink, uint16_t formatTag)
{
    return {7, kCsInterface, 1, terminalLink, 1, Lo(formatTag), Hi(formatTag)};
}

// Three bytes per rate follow 8 fixed ones, so two rates make 14. The length has to fit one byte,
// which holds for up to 82 rates (8 + 246 = 254). An empty list would write a count of 0, the mark
// of a continuous range, without its bounds.
Bytes FormatTypeI(uint8_t channels, uint8_t subframeSize, uint8_t bits,
                  const std::vector<uint32_t>& frequencies)
{
    Bytes f = {
        static_cast<uint8_t>(8 + 3 * frequencies.size()), kCsInterface, 2, 1, channels, subframeSize, bits,
        static_cast<uint8_t>(frequencies.size())};
    for (uint32_t frequency : frequencies)
    {
        Put24(f, frequency);
    }
    return f;
}

// The 0 in place of a rate count marks a range, followed by two 3-byte bounds: 8 + 6 = 14. A list
// of two rates has the same length, so the count byte alone tells them apart.
Bytes FormatTypeIRange(uint8_t channels, uint8_t subframeSize, uint8_t bits, uint32_t lower, uint32_t upper)
{
    Bytes f = {14, kCsInterface, 2, 1, channels, subframeSize, bits, 0};
    Put24(f, lower);
    Put24(f, upper);
    return f;
}

Bytes EpGeneral(uint8_t attributes)
{
    return {7, kCsEndpoint, 1, attributes, 0, 0, 0};
}

Bytes Cat(const std::vector<Bytes>& parts)
{
    Bytes out;
    for (const Bytes& part : parts)
    {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

AltSetting AudioControlSetting(const Bytes& extra)
{
    return AltSetting{0, kAudio, 1, extra, {}};
}

Interface StreamingInterface(uint8_t number, const Bytes& extra, const std::vector<Endpoint>& endpoints)
{
    return Interface{number, {AltSetting{0, kAudio, 2, {}, {}}, AltSetting{1, kAudio, 2, extra, endpoints}}};
}

Endpoint IsoEndpoint(uint8_t address, uint16_t maxPacketSize, uint8_t epGeneralAttributes)
{
    return Endpoint{address, kIso, maxPacketSize, EpGeneral(epGeneralAttributes)};
}

Device Microphone()
{
    Bytes ac = AcExtra({1}, {InputTerminal(1, 0x0201, 1), OutputTerminal(2, 0x0101, 1)});
    // The link names output terminal 2, where captured audio leaves the audio function. The
    // 16-byte packet below holds one millisecond at 8000 Hz: 8 frames * 2 bytes.
    Bytes as = Cat({AsGeneral(2, kPcm), FormatTypeI(1, 2, 16, {8000})});
    return Device{
        0x1234,
        0x0001,
        0,
        {Interface{0, {AudioControlSetting(ac)}}, StreamingInterface(1, as, {IsoEndpoint(0x81, 16)})}};
}

Device Speaker()
{
    Bytes ac =
        AcExtra({1}, {InputTerminal(1, 0x0101, 2, 0x0003), FeatureUnit(2, 1), OutputTerminal(3, 0x0301, 2)});
    // Playback enters the audio function at input terminal 1, so the link names an input terminal
    // here, not an output terminal as for the microphone.
    Bytes as = Cat({AsGeneral(1, kPcm), FormatTypeI(2, 2, 16, {44100, 48000})});
    return Device{
        0x1234,
        0x0002,
        0,
        {Interface{0, {AudioControlSetting(ac)}}, StreamingInterface(1, as, {IsoEndpoint(0x01, 192, 0x01)})}};
}

Device Headset()
{
    Bytes ac = AcExtra(
        {1, 2}, {InputTerminal(1, 0x0201, 1), FeatureUnit(2, 1), OutputTerminal(3, 0x0101, 2),
                 InputTerminal(4, 0x0101, 2, 0x0003), FeatureUnit(5, 4), OutputTerminal(6, 0x0301, 5)});
    Bytes capture = Cat({AsGeneral(3, kPcm), FormatTypeI(1, 2, 16, {48000})});
    Bytes playback = Cat({AsGeneral(4, kPcm), FormatTypeI(2, 2, 16, {44100, 48000})});
    return Device{0x1234,
                  0x0003,
                  0,
                  {Interface{0, {AudioControlSetting(ac)}},
                   StreamingInterface(1, capture, {IsoEndpoint(0x81, 96, 0x01)}),
                   StreamingInterface(2, playback, {IsoEndpoint(0x02, 192, 0x01)})}};
}

Device SpeakerWithFeedback()
{
    Device device = Speaker();
    device.product = 0x0004;
    Endpoint feedback{0x81, 0x11, 3, {}};  // isochronous, feedback usage
    // The indexes rely on Speaker() placing the control interface first and the streaming one
    // second, with its endpoints in setting 1. The feedback address has the IN bit set, as
    // feedback runs from the device to the host, against the audio.
    device.interfaces[1].settings[1].endpoints.push_back(feedback);
    return device;
}

Device RangeMicrophone()
{
    Device device = Microphone();
    device.product = 0x0005;
    // This replaces the whole class-specific block, so the link to terminal 2 has to be repeated;
    // the endpoint stays as the microphone has it.
    device.interfaces[1].settings[1].extra =
        Cat({AsGeneral(2, kPcm), FormatTypeIRange(1, 2, 16, 8000, 48000)});
    return device;
}

Device QuirkCaptureStick(uint16_t product)
{
    Bytes ac = AcExtra({1}, {InputTerminal(1, 0x0201, 1), FeatureUnit(2, 1), OutputTerminal(3, 0x0101, 2)});
    Bytes as = Cat({AsGeneral(3, kPcm), FormatTypeI(1, 2, 16, {96000})});
    return Device{
        0x534d,
        product,
        0,
        {Interface{0, {AudioControlSetting(ac)}}, StreamingInterface(1, as, {IsoEndpoint(0x82, 192, 0x01)})}};
}

Device Keyboard()
{
    Bytes hid = {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 63, 0};
    return Device{
        0x046d, 0xc31c, 0, {Interface{0, {AltSetting{0, 3, 1, hid, {Endpoint{0x81, 0x03, 8, {}}}}}}}};
}

Device Hub()
{
    // Class 9 stands at both levels, device and interface; the other fixtures leave the device
    // class 0, which defers to the interfaces.
    return Device{
        0x1d6b, 0x0002, 9, {Interface{0, {AltSetting{0, 9, 0, {}, {Endpoint{0x81, 0x03, 4, {}}}}}}}};
}

}  // namespace uac::fixtures
