#pragma once
// USB audio devices described once and laid out two ways: as the libusb configuration
// descriptor libusb would hand over (every class-specific block in a heap block of its exact
// size, so AddressSanitizer sees a read past it), and as the raw bytes a device sends (what
// sysfs shows as "descriptors"), for libusb itself to parse under umockdev.

#include <libusb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace uac::fixtures
{

using Bytes = std::vector<uint8_t>;

struct Endpoint
{
    uint8_t address = 0;
    uint8_t attributes = 0;  // transfer type in bits 0-1
    uint16_t maxPacketSize = 0;
    Bytes extra;
};

struct AltSetting
{
    uint8_t number = 0;
    uint8_t interfaceClass = 0;
    uint8_t interfaceSubClass = 0;
    Bytes extra;
    std::vector<Endpoint> endpoints;
};

struct Interface
{
    uint8_t number = 0;
    std::vector<AltSetting> settings;
};

struct Device
{
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint8_t deviceClass = 0;
    std::vector<Interface> interfaces;
};

// A libusb_config_descriptor whose pointers stay valid for the life of the object.
class ConfigDescriptor
{
public:
    explicit ConfigDescriptor(const Device& device);
    ConfigDescriptor(const ConfigDescriptor&) = delete;
    ConfigDescriptor& operator=(const ConfigDescriptor&) = delete;
    const libusb_config_descriptor& get() const { return config_; }

private:
    const unsigned char* Keep(const Bytes& bytes);

    libusb_config_descriptor config_{};
    std::vector<libusb_interface> interfaces_;
    std::vector<std::vector<libusb_interface_descriptor>> settings_;
    std::vector<std::vector<libusb_endpoint_descriptor>> endpoints_;
    std::vector<std::unique_ptr<unsigned char[]>> extras_;
};

// Device descriptor followed by the configuration, as the device sends them.
Bytes DescriptorBytes(const Device& device);

// Class-specific descriptors of the Audio Device Class 1.0.
Bytes AcHeader(uint16_t totalLength, const Bytes& streamingInterfaces);
// A header announcing the given streaming interfaces and the entities after it; wTotalLength
// is the true length unless totalLength says otherwise.
Bytes AcExtra(const Bytes& streamingInterfaces, const std::vector<Bytes>& entities,
              std::optional<uint16_t> totalLength = std::nullopt);
Bytes InputTerminal(uint8_t id, uint16_t type, uint8_t channels, uint16_t channelConfig = 0);
Bytes OutputTerminal(uint8_t id, uint16_t type, uint8_t source);
Bytes FeatureUnit(uint8_t id, uint8_t source);
Bytes MixerUnit(uint8_t id, uint8_t source);
Bytes AsGeneral(uint8_t terminalLink, uint16_t formatTag);
Bytes FormatTypeI(uint8_t channels, uint8_t subframeSize, uint8_t bits,
                  const std::vector<uint32_t>& frequencies);
Bytes FormatTypeIRange(uint8_t channels, uint8_t subframeSize, uint8_t bits, uint32_t lower, uint32_t upper);
Bytes EpGeneral(uint8_t attributes);
Bytes Cat(const std::vector<Bytes>& parts);

AltSetting AudioControlSetting(const Bytes& extra);
// A streaming interface with the zero-bandwidth setting 0 and setting 1 carrying the
// class-specific bytes and the endpoints.
Interface StreamingInterface(uint8_t number, const Bytes& extra, const std::vector<Endpoint>& endpoints);
// An isochronous endpoint with an EP_GENERAL descriptor.
Endpoint IsoEndpoint(uint8_t address, uint16_t maxPacketSize, uint8_t epGeneralAttributes = 0);

// UAC 1.0 example devices: microphone "out 2 < in 1" at 8 kHz; speaker "out 3 < unit 2 < in 1".
Device Microphone();
Device Speaker();
// Capture "out 3 < unit 2 < in 1" on interface 1, playback "out 6 < unit 5 < in 4" on interface 2.
Device Headset();
// The speaker whose streaming setting also has its feedback endpoint.
Device SpeakerWithFeedback();
// The microphone with a continuous range of 8000..48000 Hz.
Device RangeMicrophone();
// A capture stick of vendor 0x534d announcing 1 channel of 2-byte subframes at 96 kHz.
Device QuirkCaptureStick(uint16_t product = 0x2109);
Device Keyboard();
Device Hub();

}  // namespace uac::fixtures
