#pragma once
// Reads the audio-streaming side of one attached USB audio device: every isochronous endpoint of
// every audio-streaming alternate setting (class 1, subclass 2) of every configuration, with the
// Type I format descriptors of that setting. IN endpoints (device to host) go to the microphone
// list, OUT endpoints to the speaker list; a speaker's isochronous feedback endpoint is an IN
// endpoint and so lands in the microphone list with the speaker's formats.
//
// The device is reached through the hardware seam's USB host bus, with a USB library context of
// the parser's own (libusb on the unit, the bus model on a simulated board).
//
// Descriptor bytes come from the device and are never trusted: a class-specific block of length
// 0 or one running past the end ends the walk; a format descriptor too short for what it
// announces is dropped. Formats other than Type I are not stored.
//
// Lifecycle: built -> Start (device open, lists filled) -> destroyed (device and context closed).
// Threads: none; one thread builds, uses and destroys a parser.

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "hw/HardwareSeam.h"

namespace log4cpp
{
class Category;
}

// One Type I format descriptor.
struct StreamFormatInfo
{
    uint8_t formatType = 0;             // always 1: only Type I is stored
    uint8_t channels = 0;               // bNrChannels
    uint8_t subframeSize = 0;           // bSubframeSize, bytes per sample slot
    uint8_t bitResolution = 0;          // bBitResolution, bits used per sample
    uint8_t samFreqType = 0;            // 0: continuous range, else the number of discrete rates
    uint32_t lowerFrequency = 0;        // Hz, range only
    uint32_t upperFrequency = 0;        // Hz, range only
    std::vector<uint32_t> frequencies;  // discrete rates in descriptor order; empty for a range

    bool operator==(const StreamFormatInfo&) const = default;
    friend void PrintTo(const StreamFormatInfo& format, std::ostream* os);
};

// One isochronous endpoint of one audio-streaming alternate setting.
struct AudioStreamInfo
{
    uint8_t endpointAddress = 0;  // bit 7 set: IN
    uint8_t interfaceNumber = 0;
    uint8_t alternateSetting = 0;
    uint16_t maxPacketSize = 0;
    std::vector<StreamFormatInfo> formats;  // the setting's Type I formats, in order

    bool operator==(const AudioStreamInfo&) const = default;
    friend void PrintTo(const AudioStreamInfo& stream, std::ostream* os);
};

class UacParser
{
public:
    static constexpr uint8_t AUDIO_CLASS = 1;
    static constexpr uint8_t AUDIO_STREAMING_SUBCLASS = 2;
    static constexpr uint8_t FORMAT_TYPE_SUBTYPE = 2;
    static constexpr uint8_t FORMAT_TYPE_I = 1;

    // Opens the parser's USB context; without one (logged) every Start fails.
    UacParser();
    ~UacParser();
    UacParser(const UacParser&) = delete;
    UacParser& operator=(const UacParser&) = delete;

    // Opens the first device with these ids and reads its streams (appended to the lists). False
    // (logged) when no such device opens; true otherwise, also when it has no audio stream.
    [[nodiscard]] bool Start(unsigned short vendorId, unsigned short productId);
    // Closes the device.
    void Stop();

    // The list is not empty and its first stream has a format.
    bool SupportsMicrophone() const;
    bool SupportsSpeaker() const;
    const std::vector<AudioStreamInfo>& GetMicStreams() const { return m_micStreams; }
    const std::vector<AudioStreamInfo>& GetSpeakerStreams() const { return m_speakerStreams; }

    // Debug lines: what is supported, then each format with its discrete rates.
    void DumpAudioStreamInfo() const;

    void ParseUacDevice();
    void ParseAudioStreamingInterface(const HW::UsbInterfaceSetting& setting);
    // One class-specific FORMAT_TYPE descriptor of `length` bytes.
    void ParseAsFormatType(AudioStreamInfo& stream, const unsigned char* descriptor, int length);

private:
    std::unique_ptr<HW::IUsbContext> m_context;      // none when the library could not start
    std::unique_ptr<HW::IUsbDeviceHandle> m_handle;  // none until Start succeeds
    std::vector<AudioStreamInfo> m_micStreams;
    std::vector<AudioStreamInfo> m_speakerStreams;
    log4cpp::Category& m_log;
};
