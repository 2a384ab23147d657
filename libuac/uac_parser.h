#pragma once
// The audio description of a USB Audio Class 1 device, parsed from its configuration descriptor.
//
// uac_scan_device reads the class-specific bytes of the audio-control interface (header,
// terminals, units) and of every audio-streaming interface the header lists (usable alternate
// settings with their format and their one isochronous endpoint), and builds one route per
// output terminal by walking the units back to the input terminals. The result decides
// whether a device counts as an audio device at all, and answers route and format queries.
//
// Bounds: no field is read past the bytes of its descriptor or past the bytes libusb handed
// over. A descriptor whose length byte is below 3 or runs past the remaining bytes ends the
// walk it is in; a terminal, unit or format descriptor too short for its fixed fields is
// passed over with a trace. A unit graph that loops back on itself ends its route there.
//
// Errors: throws invalid_device_exception, uac_exception or usb_exception_impl (see
// uac_scan_device); the recoverable oddities are only traced.
//
// Ownership and threads: the description is built once on the caller's thread and only read
// afterwards (fix_device_quirks edits it right after the parse). Routes and stream interfaces
// are shared: a caller may keep them after the description is gone.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct libusb_device;
struct libusb_config_descriptor;

namespace uac
{

// wFormatTag values of the Audio Data Formats document (type I, II and III formats).
enum uac_audio_data_format_type : uint16_t
{
    UAC_FORMAT_TYPE_I_UNDEFINED = 0x0000,
    UAC_FORMAT_PCM = 0x0001,
    UAC_FORMAT_PCM8 = 0x0002,
    UAC_FORMAT_IEEE_FLOAT = 0x0003,
    UAC_FORMAT_ALAW = 0x0004,
    UAC_FORMAT_MULAW = 0x0005,
    UAC_FORMAT_TYPE_II_UNDEFINED = 0x1000,
    UAC_FORMAT_MPEG = 0x1001,
    UAC_FORMAT_AC3 = 0x1002,
    UAC_FORMAT_TYPE_III_UNDEFINED = 0x2000,
};

// Terminal types used by route queries; a low byte of 0 stands for the whole group.
enum uac_terminal_type : uint16_t
{
    UAC_TERMINAL_USB_STREAMING = 0x0101,
    UAC_TERMINAL_INPUT_GROUP = 0x0200,
    UAC_TERMINAL_MICROPHONE = 0x0201,
    UAC_TERMINAL_OUTPUT_GROUP = 0x0300,
    UAC_TERMINAL_SPEAKER = 0x0301,
    UAC_TERMINAL_BIDIRECTIONAL_GROUP = 0x0400,
    UAC_TERMINAL_HEADSET = 0x0402,
};

// Unit types kept in the description (the audio-control descriptor subtypes).
enum uac_unit_type : uint8_t
{
    UAC_MIXER_UNIT = 0x04,
    UAC_FEATURE_UNIT = 0x06,
};

struct uac_input_terminal
{
    uint8_t bTerminalID = 0;
    uint16_t wTerminalType = 0;
    uint8_t bAssocTerminal = 0;
    uint8_t bNrChannels = 0;
    uint16_t wChannelConfig = 0;
    uint8_t iChannelNames = 0;
    uint8_t iTerminal = 0;
};

struct uac_output_terminal
{
    uint8_t bTerminalID = 0;
    uint16_t wTerminalType = 0;
    uint8_t bAssocTerminal = 0;
    uint8_t bSourceID = 0;
    uint8_t iTerminal = 0;
};

// A feature unit keeps all four fields; a mixer unit only its type and id (its inputs are not
// followed, so a route ends there).
struct uac_unit
{
    uint8_t unitType = 0;
    uint8_t bUnitID = 0;
    uint8_t bSourceID = 0;
    uint8_t bControlSize = 0;
};

// The FORMAT_TYPE descriptor. Only types I and III carry more than bFormatType; for them the
// frequencies are either a range (bSamFreqType 0: tLowerSamFreq..tUpperSamFreq) or the list
// tSamFreq (bSamFreqType entries, lower and upper 0).
struct uac_format_descriptor
{
    uint8_t bFormatType = 0;
    uint8_t bNrChannels = 0;
    uint8_t bSubframeSize = 0;
    uint8_t bBitResolution = 0;
    uint8_t bSamFreqType = 0;
    uint32_t tLowerSamFreq = 0;
    uint32_t tUpperSamFreq = 0;
    std::vector<uint32_t> tSamFreq;

    // Type I or III: the only formats with channels, resolution and frequencies.
    bool is_pcm_like() const { return bFormatType == 1 || bFormatType == 3; }
    bool supports(uint32_t frequency) const;
};

// One usable alternate setting of an audio-streaming interface.
struct uac_altsetting
{
    uint8_t bAlternateSetting = 0;
    uint8_t bTerminalLink = 0;
    uint8_t bDelay = 0;
    uac_audio_data_format_type wFormatTag = UAC_FORMAT_TYPE_I_UNDEFINED;
    uint8_t bEndpointAddress = 0;
    uint16_t wMaxPacketSize = 0;
    uint8_t bmAttributes = 0;  // EP_GENERAL; bit 0: the endpoint has a sampling-frequency control
    uint8_t bLockDelayUnits = 0;
    uint16_t wLockDelay = 0;
    uac_format_descriptor format;

    // The frequency a stream uses when none is asked for: the first listed one, or the upper
    // bound of a range (the fastest rate the device takes).
    uint32_t default_frequency() const;
};

// What a stream is started with; made by uac_stream_interface::find_format.
struct uac_stream_format
{
    int16_t format_tag = -1;  // as asked: -1 stands for any
    uint8_t alt_setting = 0;
    uint8_t subframe_size = 0;
    uint8_t bit_resolution = 0;
    uint8_t channels = 0;
    uint16_t max_packet_size = 0;
    uint32_t frequency = 0;  // 0: the setting's default frequency
};

// One audio-streaming interface of the device and its usable alternate settings (setting 0,
// the zero-bandwidth one, is never listed).
class uac_stream_interface
{
public:
    explicit uac_stream_interface(uint8_t interface_number) : interface_number_(interface_number) {}
    virtual ~uac_stream_interface() = default;

    // Distinct values, ascending.
    virtual std::vector<uac_audio_data_format_type> get_format_types() const;
    // Of the type I and III settings with the tag; distinct values, ascending.
    virtual std::vector<uint8_t> get_channels(uac_audio_data_format_type format_tag) const;
    // Every listed frequency, and the bounds of a range.
    virtual std::vector<uint32_t> get_sampling_freqs(uac_audio_data_format_type format_tag) const;
    virtual std::vector<uint8_t> get_bit_resolutions(uac_audio_data_format_type format_tag) const;
    // The first setting, in order, with the tag (any when -1), the channels and the frequency.
    virtual std::optional<uac_stream_format> find_format(int format_tag, int channels,
                                                         uint32_t frequency) const;

    uint8_t interface_number() const { return interface_number_; }
    const std::vector<uac_altsetting>& altsettings() const { return altsettings_; }
    // For the parser and the device quirks only.
    std::vector<uac_altsetting>& altsettings() { return altsettings_; }

private:
    uint8_t interface_number_;
    std::vector<uac_altsetting> altsettings_;
};

// One node of a route's tree: the output terminal at the root, units inside, input terminals
// as leaves.
struct uac_topology_node
{
    using entity = std::variant<std::shared_ptr<uac_output_terminal>, std::shared_ptr<uac_unit>,
                                std::shared_ptr<uac_input_terminal>>;

    uac_topology_node(uac_topology_node* parent_node, entity what)
        : parent(parent_node), node(std::move(what))
    {
    }

    uac_topology_node* parent;  // not owned; nullptr at the root
    std::vector<std::unique_ptr<uac_topology_node>> children;
    entity node;
};

// The path from one output terminal back to the input terminals that feed it.
class uac_audio_route
{
public:
    virtual ~uac_audio_route() = default;
    // True when the output terminal or any input terminal of the route matches the type (see
    // terminal_type_matches).
    virtual bool has_terminal_type(int type) const = 0;
};

class uac_audio_route_impl : public uac_audio_route
{
public:
    uac_audio_route_impl(std::unique_ptr<uac_topology_node> root, std::string chain);
    bool has_terminal_type(int type) const override;

    const uac_output_terminal& output_terminal() const;
    // The unit feeding the output terminal, or nullptr when a terminal feeds it directly or
    // nothing known does.
    const uac_unit* feeding_unit() const;
    bool has_input_terminal_type(int type) const;
    // The route as text, e.g. "out 3 < unit 2 < in 1".
    const std::string& chain() const { return chain_; }

private:
    std::unique_ptr<uac_topology_node> root_;
    std::string chain_;
};

// A wanted type with a low byte matches only itself; with a low byte of 0 it matches every
// type whose high byte is a bit-subset of the wanted high byte (0x0200: any input terminal).
bool terminal_type_matches(int wanted, int type);

// The parsed audio description of one device.
struct uac_audio_control
{
    uint16_t bcdADC = 0;
    uint16_t wTotalLength = 0;
    std::vector<std::shared_ptr<uac_stream_interface>> streaming_interfaces;  // header order
    std::vector<std::shared_ptr<uac_input_terminal>> input_terminals;
    std::vector<std::shared_ptr<uac_output_terminal>> output_terminals;
    std::vector<std::shared_ptr<uac_unit>> units;
    uint8_t bInterfaceNumber = 0;
    uint8_t iInterface = 0;
    std::vector<std::shared_ptr<uac_audio_route>> routes;  // one per output terminal, same order

    // Routes whose output terminal matches output_type and that hold an input terminal
    // matching input_type, in route order.
    std::vector<std::shared_ptr<uac_audio_route>> query_audio_routes(int input_type, int output_type) const;
    // The first streaming interface with a setting linked to the route's output terminal;
    // throws std::out_of_range "missing stream interface for a given route" when none is.
    std::shared_ptr<uac_stream_interface> find_stream_interface(
        const std::shared_ptr<uac_audio_route>& route) const;
};

// Reads the device's active configuration (configuration 0 when there is none) and parses it.
// Throws usb_exception_impl when no configuration descriptor can be read, and what
// uac_scan_config throws.
std::unique_ptr<uac_audio_control> uac_scan_device(libusb_device* device);

// Parses one configuration descriptor. Throws invalid_device_exception when there is no
// audio-control interface or a streaming interface comes before it; uac_exception for an
// audio-control interface without a valid header and for a usable streaming setting with
// more than one endpoint.
std::unique_ptr<uac_audio_control> uac_scan_config(const libusb_config_descriptor& config);

}  // namespace uac
