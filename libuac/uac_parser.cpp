/*
 * Turns a USB configuration descriptor into a uac_audio_control and answers queries about its
 * routes and stream formats. uac_scan_device fetches the configuration and uac_scan_config goes
 * through its interfaces in order. The audio-control interface must come first, because its header
 * creates the stream-interface entries that later audio-streaming interfaces fill with alternate
 * settings. Behind that header, descriptor_walk bounds each class-specific descriptor and
 * too_short checks its size before fields are read at fixed offsets. Routes are trees traced from
 * each output terminal back towards the inputs, built once the terminals and units are known.
 */
#include "libuac/uac_parser.h"

#include <libusb.h>

#include <algorithm>
#include <deque>
#include <set>
#include <stdexcept>

#include "libuac/uac_exception.h"
#include "libuac/uac_trace.h"

namespace uac
{
namespace
{

// Class-specific descriptor types and subtypes of the Audio Device Class 1.0 document.
constexpr uint8_t kAudioClass = 1;
constexpr uint8_t kAudioControlSubclass = 1;
constexpr uint8_t kAudioStreamingSubclass = 2;

constexpr uint8_t kAcHeader = 1;
constexpr uint8_t kAcInputTerminal = 2;
constexpr uint8_t kAcOutputTerminal = 3;
constexpr uint8_t kAcMixerUnit = 4;
constexpr uint8_t kAcFeatureUnit = 6;

// Subtype numbers are only meaningful within their group: 1 is the header in a control interface
// but the general descriptor in a streaming interface or on an endpoint, so each parser must
// compare against its own set.
constexpr uint8_t kAsGeneral = 1;
constexpr uint8_t kAsFormatType = 2;
constexpr uint8_t kAsFormatSpecific = 3;
constexpr uint8_t kEpGeneral = 1;

// Fixed sizes below which a descriptor lacks the fields that are read from it.
constexpr size_t kAcHeaderFixed = 8;  // up to bInCollection
// Each size is one past the last offset its parser reads. An input terminal is read up to d[11],
// hence 12; reading a further field means raising the matching size.
constexpr size_t kInputTerminalSize = 12;
constexpr size_t kOutputTerminalSize = 9;
constexpr size_t kMixerUnitFixed = 4;    // up to bUnitID
constexpr size_t kFeatureUnitFixed = 6;  // up to bControlSize
constexpr size_t kAsGeneralSize = 7;
constexpr size_t kFormatTypeFixed = 8;  // up to bSamFreqType
constexpr size_t kEpGeneralSize = 7;
// Length, type and subtype: the least a class-specific descriptor can be.
constexpr size_t kDescriptorHead = 3;

// Descriptor fields are little-endian and may be unaligned, so they are put together byte by byte.
uint16_t u16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
// Sampling frequencies take three bytes, low byte first: 0x80 0xBB 0x00 gives 0x00BB80, which is
// 48000.
uint32_t u24(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16);
}

// Walks the class-specific descriptors of one buffer. A descriptor with a length below three
// bytes would either not advance or have no subtype, and one running past the buffer would be
// read outside it: both end the walk.
class descriptor_walk
{
public:
    // The buffer must outlive the walk, since the descriptors handed out point into it. A null
    // data pointer is fine with size 0, because next() then stops before reading.
    descriptor_walk(const uint8_t* data, size_t size, size_t stop_at)
        : data_(data), size_(size), stop_at_(stop_at)
    {
    }

    // The next descriptor, or false at the end.
    bool next(const uint8_t*& descriptor, size_t& length)
    {
        // This cannot wrap: offset_ only grows by lengths already checked against the remaining
        // bytes, so it never passes size_.
        size_t remaining = size_ - offset_;
        // A tail this short ends the walk without a trace. With a stop_at_ of 2, one or two
        // leftover bytes are ignored rather than reported as a bad descriptor.
        if (remaining <= stop_at_)
        {
            return false;
        }
        length = data_[offset_];
        if (length < kDescriptorHead)
        {
            UAC_TRACE("Bad descriptor size %zu at offset %zu, stop parsing", length, offset_);
            return false;
        }
        if (length > remaining)
        {
            UAC_TRACE("Bad descriptor size, exceeds remaining bytes %zu < %zu", remaining, length);
            return false;
        }
        // The descriptor pointer is set only on success, while length may already have been
        // overwritten when the walk ends on a bad size.
        descriptor = data_ + offset_;
        offset_ += length;
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t stop_at_;  // the walk ends when this many bytes or fewer remain
    size_t offset_ = 0;
};

// Returns true when the descriptor must be skipped. The trace reads d[1] and d[2], so d needs at
// least three bytes, which descriptor_walk guarantees.
bool too_short(const uint8_t* d, size_t length, size_t needed)
{
    if (length >= needed)
    {
        return false;
    }
    UAC_TRACE("Descriptor too short for its subtype, skipped: sizeof(%zu) %d:%d, need %zu", length, d[1],
              d[2], needed);
    return true;
}

// Needs at least kAcHeaderFixed bytes, which parse_audiocontrol checks before the call; with
// fewer, the subtraction that limits the collection would wrap.
void parse_ac_header(uac_audio_control& ac, const uint8_t* d, size_t length)
{
    ac.bcdADC = u16(d + 3);
    ac.wTotalLength = u16(d + 5);
    size_t collection = d[7];
    // The count comes from the device and may claim more entries than the header holds. With
    // length 9 and a count of 3, 8 + 3 exceeds 9, so only 9 - 8 = 1 entry is kept.
    if (kAcHeaderFixed + collection > length)
    {
        UAC_TRACE("bInCollection %zu exceeds the HEADER, keeping %zu", collection, length - kAcHeaderFixed);
        collection = length - kAcHeaderFixed;
    }
    for (size_t i = 0; i < collection; ++i)
    {
        uint8_t number = d[kAcHeaderFixed + i];
        UAC_TRACE("\t got Audio Streaming interface at: %d", number);
        // The entry holds just the interface number for now; scan_audiostreaming looks it up by
        // that number and adds the alternate settings.
        ac.streaming_interfaces.push_back(std::make_shared<uac_stream_interface>(number));
    }
}

// Like the two parsers after it, this does no size check of its own: the caller must have passed
// the descriptor through too_short with the matching size.
std::shared_ptr<uac_input_terminal> parse_input_terminal(const uint8_t* d)
{
    auto t = std::make_shared<uac_input_terminal>();
    t->bTerminalID = d[3];
    t->wTerminalType = u16(d + 4);
    t->bAssocTerminal = d[6];
    t->bNrChannels = d[7];
    t->wChannelConfig = u16(d + 8);
    t->iChannelNames = d[10];
    t->iTerminal = d[11];
    return t;
}

std::shared_ptr<uac_output_terminal> parse_output_terminal(const uint8_t* d)
{
    auto t = std::make_shared<uac_output_terminal>();
    t->bTerminalID = d[3];
    t->wTerminalType = u16(d + 4);
    t->bAssocTerminal = d[6];
    // This link is where build_audio_topology starts its way back from the output.
    t->bSourceID = d[7];
    t->iTerminal = d[8];
    return t;
}

// Reads only the fixed part up to bControlSize; the control bitmaps behind it are not kept.
std::shared_ptr<uac_unit> parse_feature_unit(const uint8_t* d)
{
    auto u = std::make_shared<uac_unit>();
    u->unitType = d[2];
    u->bUnitID = d[3];
    u->bSourceID = d[4];
    u->bControlSize = d[5];
    return u;
}

// Returns the first item whose given member equals id, or nullptr. When a device repeats an ID,
// the earlier descriptor wins. The result shares ownership with the list, so a route's nodes refer
// to the same objects as the control description.
template <typename T>
std::shared_ptr<T> shared_by_id(const std::vector<std::shared_ptr<T>>& items, uint8_t id, uint8_t T::*field)
{
    for (const auto& item : items)
    {
        if ((*item).*field == id)
        {
            return item;
        }
    }
    return nullptr;
}

// Breadth-first from the output terminal back to the input terminals. Only feature units are
// followed further; a mixer unit ends its branch. A unit met a second time would make the walk
// endless, so the route is cut there and marked invalid like an unknown source.
std::shared_ptr<uac_audio_route> build_audio_topology(const uac_audio_control& ac,
                                                      const std::shared_ptr<uac_output_terminal>& out)
{
    static const char kInvalid[] = " <- This topology looks invalid, not ending with the Terminal.";
    auto root = std::make_unique<uac_topology_node>(nullptr, out);
    // The chain text grows along with the tree, for example "out 3 < unit 2 < in 1" for a
    // microphone behind one feature unit.
    std::string chain = "out " + std::to_string(out->bTerminalID);
    std::set<uint8_t> seen_units;
    // The raw pointers stay valid while children are added, because each node is held by its own
    // unique_ptr and does not move when a children vector grows.
    std::deque<uac_topology_node*> queue{root.get()};
    while (!queue.empty())
    {
        uac_topology_node* node = queue.front();
        queue.pop_front();
        std::vector<uint8_t> sources;
        if (auto* terminal = std::get_if<std::shared_ptr<uac_output_terminal>>(&node->node))
        {
            sources.push_back((*terminal)->bSourceID);
        }
        else if (auto* unit = std::get_if<std::shared_ptr<uac_unit>>(&node->node))
        {
            // Other units leave sources empty, so they stay in the tree as leaves and nothing
            // behind them is reached.
            if ((*unit)->unitType == UAC_FEATURE_UNIT)
            {
                sources.push_back((*unit)->bSourceID);
            }
        }
        for (uint8_t source : sources)
        {
            // Units are looked up before input terminals, so a unit wins if both carry the same
            // ID.
            if (auto unit = shared_by_id(ac.units, source, &uac_unit::bUnitID))
            {
                // If unit 5 names unit 6 as its source and unit 6 names unit 5, the second visit
                // to 5 fails this insert and the loop is cut there.
                if (!seen_units.insert(source).second)
                {
                    chain += kInvalid;
                    continue;
                }
                chain += " < unit " + std::to_string(source);
                node->children.push_back(std::make_unique<uac_topology_node>(node, unit));
                queue.push_back(node->children.back().get());
            }
            else if (auto in = shared_by_id(ac.input_terminals, source, &uac_input_terminal::bTerminalID))
            {
                chain += " < in " + std::to_string(source);
                // An input terminal is the end of a branch, so it is added to the tree but not
                // queued.
                node->children.push_back(std::make_unique<uac_topology_node>(node, in));
            }
            else
            {
                chain += kInvalid;
            }
        }
    }
    UAC_TRACE("audio route chain : %s", chain.c_str());
    return std::make_shared<uac_audio_route_impl>(std::move(root), std::move(chain));
}

// Throws unless the extra bytes begin with a complete header. After that the parse is lenient:
// short or unknown descriptors are traced and skipped, and the remaining ones still count.
std::unique_ptr<uac_audio_control> parse_audiocontrol(const libusb_interface_descriptor& setting)
{
    const uint8_t* extra = setting.extra;
    size_t size = setting.extra_length > 0 ? static_cast<size_t>(setting.extra_length) : 0;
    // At least three bytes are needed because the header check below reads extra[0] to extra[2],
    // also for its error text.
    if (!extra || size <= 2)
    {
        throw uac_exception("no extra data available for a given interface: bInterfaceNumber=%d",
                            setting.bInterfaceNumber);
    }
    size_t header_length = extra[0];
    if (header_length < kAcHeaderFixed || header_length > size || extra[2] != kAcHeader)
    {
        throw uac_exception("expected a HEADER first but got an invalid descriptor sizeof(%d) %d:%d",
                            extra[0], extra[1], extra[2]);
    }
    UAC_TRACE("got HEADER descriptor. sizeof(%zu)", header_length);

    auto ac = std::make_unique<uac_audio_control>();
    ac->bInterfaceNumber = setting.bInterfaceNumber;
    ac->iInterface = setting.iInterface;
    parse_ac_header(*ac, extra, header_length);
    // A mismatch is only traced. The walk is bounded by the bytes actually present, not by the
    // total the device claims.
    if (ac->wTotalLength != size)
    {
        UAC_TRACE("wTotalLength mismatch with actual data available: %d != %zu", ac->wTotalLength, size);
    }

    descriptor_walk walk(extra + header_length, size - header_length, 2);
    const uint8_t* d = nullptr;
    size_t length = 0;
    while (walk.next(d, length))
    {
        UAC_TRACE("got descriptor sizeof(%zu) %d:%d", length, d[1], d[2]);
        switch (d[2])
        {
            case kAcHeader:
                UAC_TRACE("got another HEADER descriptor. A bug or buggy device?");
                break;
            case kAcInputTerminal:
                if (!too_short(d, length, kInputTerminalSize))
                {
                    auto t = parse_input_terminal(d);
                    UAC_TRACE("\t got INPUT_TERMINAL %d: type=0x%x", t->bTerminalID, t->wTerminalType);
                    ac->input_terminals.push_back(std::move(t));
                }
                break;
            case kAcOutputTerminal:
                if (!too_short(d, length, kOutputTerminalSize))
                {
                    auto t = parse_output_terminal(d);
                    UAC_TRACE("\t got OUTPUT_TERMINAL %d: type=0x%x", t->bTerminalID, t->wTerminalType);
                    ac->output_terminals.push_back(std::move(t));
                }
                break;
            case kAcMixerUnit:
                if (!too_short(d, length, kMixerUnitFixed))
                {
                    // A mixer unit is recorded by ID alone, so that a route can find it and end
                    // there instead of being marked invalid.
                    auto u = std::make_shared<uac_unit>();
                    u->unitType = UAC_MIXER_UNIT;
                    u->bUnitID = d[3];
                    ac->units.push_back(std::move(u));
                }
                break;
            case kAcFeatureUnit:
                if (!too_short(d, length, kFeatureUnitFixed))
                {
                    auto u = parse_feature_unit(d);
                    UAC_TRACE("\t got FEATURE_UNIT %d: bSourceId=0x%x", u->bUnitID, u->bSourceID);
                    ac->units.push_back(std::move(u));
                }
                break;
            default:
                UAC_TRACE("Unsupported AC descriptor: %d, size=%zu", d[2], length);
                break;
        }
    }

    // Routes have to wait until the walk is over: an output terminal may name a source whose
    // descriptor comes later in the buffer.
    for (const auto& out : ac->output_terminals)
    {
        ac->routes.push_back(build_audio_topology(*ac, out));
    }
    return ac;
}

// Sets usable to tell the caller whether the setting can be kept. The caller must have checked for
// at least four bytes, as the format type in d[3] is read without a test.
uac_format_descriptor parse_format_type(const uint8_t* d, size_t length, bool& usable)
{
    uac_format_descriptor format;
    format.bFormatType = d[3];
    usable = true;
    // Formats that are not PCM-like count as usable, but only their type is filled in, which is
    // why the queries test is_pcm_like() before using the other fields.
    if (!format.is_pcm_like())
    {
        return format;
    }
    if (too_short(d, length, kFormatTypeFixed))
    {
        usable = false;
        return format;
    }
    format.bNrChannels = d[4];
    format.bSubframeSize = d[5];
    format.bBitResolution = d[6];
    format.bSamFreqType = d[7];
    // A count of 0 means a continuous range, stored as two entries, lower and upper bound. That
    // needs 8 + 3 * 2 = 14 bytes, while three discrete frequencies need 8 + 3 * 3 = 17.
    size_t entries = format.bSamFreqType == 0 ? 2 : format.bSamFreqType;
    if (too_short(d, length, kFormatTypeFixed + 3 * entries))
    {
        usable = false;
        return format;
    }
    // For a range tSamFreq stays empty; supports() tells the two cases apart by bSamFreqType.
    if (format.bSamFreqType == 0)
    {
        format.tLowerSamFreq = u24(d + 8);
        format.tUpperSamFreq = u24(d + 11);
        return format;
    }
    for (size_t i = 0; i < entries; ++i)
    {
        uint32_t frequency = u24(d + kFormatTypeFixed + 3 * i);
        UAC_TRACE("supported freq %u", frequency);
        format.tSamFreq.push_back(frequency);
    }
    return format;
}

// Copies the endpoint's general descriptor into alt. Without one, or with one that is too short,
// the fields keep their initial values; if several are present, the last one wins.
void parse_ep_general(uac_altsetting& alt, const libusb_endpoint_descriptor& ep)
{
    size_t size = ep.extra_length > 0 ? static_cast<size_t>(ep.extra_length) : 0;
    if (!ep.extra)
    {
        return;
    }
    descriptor_walk walk(ep.extra, size, 3);
    const uint8_t* d = nullptr;
    size_t length = 0;
    while (walk.next(d, length))
    {
        if (d[2] == kEpGeneral && !too_short(d, length, kEpGeneralSize))
        {
            alt.bmAttributes = d[3];
            alt.bLockDelayUnits = d[4];
            alt.wLockDelay = u16(d + 5);
        }
    }
}

// Appends an entry for each usable alternate setting, in descriptor order. That order matters
// later, since find_format and find_stream_interface take the first match.
void parse_audiostreaming_intf(uac_stream_interface& intf, const libusb_interface& usb_intf)
{
    // Setting 0 is the zero-bandwidth setting every streaming interface starts in.
    for (int index = 1; index < usb_intf.num_altsetting; ++index)
    {
        const libusb_interface_descriptor& setting = usb_intf.altsetting[index];
        UAC_TRACE("parsing altsetting=%d descriptor...", index);
        uac_altsetting alt;
        alt.bAlternateSetting = setting.bAlternateSetting;
        bool general = false;
        bool format_type = false;

        size_t size = setting.extra_length > 0 ? static_cast<size_t>(setting.extra_length) : 0;
        // A missing extra pointer is given size 0, so the walk ends at once and the setting is
        // dropped below for lack of its descriptors.
        descriptor_walk walk(setting.extra, setting.extra ? size : 0, 2);
        const uint8_t* d = nullptr;
        size_t length = 0;
        while (walk.next(d, length))
        {
            switch (d[2])
            {
                case kAsGeneral:
                    UAC_TRACE("got AS_GENERAL descriptor");
                    if (!too_short(d, length, kAsGeneralSize))
                    {
                        alt.bTerminalLink = d[3];
                        alt.bDelay = d[4];
                        alt.wFormatTag = static_cast<uac_audio_data_format_type>(u16(d + 5));
                        general = true;
                    }
                    break;
                case kAsFormatType:
                    UAC_TRACE("got AS_FORMAT_TYPE descriptor");
                    if (!too_short(d, length, kDescriptorHead + 1))
                    {
                        // The parser reports through format_type whether the format can be used.
                        // With repeated descriptors of four bytes or more, the last one decides
                        // both the format and the flag.
                        alt.format = parse_format_type(d, length, format_type);
                    }
                    break;
                case kAsFormatSpecific:
                    UAC_TRACE("got AS_FORMAT_SPECIFIC descriptor");
                    break;
                default:
                    break;
            }
        }

        // A setting is kept only with both its general and format descriptors and an endpoint to
        // stream on. Leaving one out does not affect the other settings.
        if (!general || !format_type || setting.bNumEndpoints == 0)
        {
            continue;
        }
        // Unlike the skips around it, this ends the whole scan, and the exception reaches the
        // caller of uac_scan_config.
        if (setting.bNumEndpoints > 1)
        {
            throw uac_exception("Invalid number of endpoints in this interface(%d): %d", index,
                                setting.bNumEndpoints);
        }
        // Exactly one endpoint is left after the two checks above, so index 0 exists.
        const libusb_endpoint_descriptor& ep = setting.endpoint[0];
        UAC_TRACE("altsetting endpointAddress=%x, wMaxPacketSize=%d", ep.bEndpointAddress, ep.wMaxPacketSize);
        alt.bEndpointAddress = ep.bEndpointAddress;
        alt.wMaxPacketSize = ep.wMaxPacketSize;
        // The low bits of bmAttributes hold the transfer type; the others describe synchronisation
        // and usage and must be masked off before comparing.
        if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_ISOCHRONOUS)
        {
            UAC_TRACE("Unsupported transfer type.");
            continue;
        }
        parse_ep_general(alt, ep);
        intf.altsettings().push_back(std::move(alt));
    }
}

// Fills the entry that the control header announced under this interface's number. An interface
// the header did not list is traced and ignored, not treated as an error.
void scan_audiostreaming(uac_audio_control& ac, const libusb_interface& usb_intf)
{
    if (usb_intf.num_altsetting < 1)
    {
        return;
    }
    uint8_t number = usb_intf.altsetting[0].bInterfaceNumber;
    for (const auto& intf : ac.streaming_interfaces)
    {
        if (intf->interface_number() == number)
        {
            UAC_TRACE("parse AS interface %d", number);
            parse_audiostreaming_intf(*intf, usb_intf);
            return;
        }
    }
    UAC_TRACE("This AudioStreaming interface is not part of current AudioControl.");
}

// Lets pick add values from every setting to one set, so the result has no duplicates and is in
// ascending order, whatever order the descriptors had.
template <typename T, typename Pick>
std::vector<T> distinct(const std::vector<uac_altsetting>& settings, Pick pick)
{
    std::set<T> values;
    for (const auto& alt : settings)
    {
        pick(alt, values);
    }
    return {values.begin(), values.end()};
}

}  // namespace

// Both ends of a continuous range are included. A range of 8000 to 48000 supports 44100, whereas a
// discrete list must contain the exact value.
bool uac_format_descriptor::supports(uint32_t frequency) const
{
    if (bSamFreqType == 0)
    {
        return tLowerSamFreq <= frequency && frequency <= tUpperSamFreq;
    }
    return std::find(tSamFreq.begin(), tSamFreq.end(), frequency) != tSamFreq.end();
}

// Takes the first frequency in the device's own order, not the lowest or highest; for a continuous
// range, where the list is empty, it takes the upper bound.
uint32_t uac_altsetting::default_frequency() const
{
    return format.tSamFreq.empty() ? format.tUpperSamFreq : format.tSamFreq.front();
}

// Includes the tags of formats that are not PCM-like, for which the channel, frequency and
// resolution queries below return nothing.
std::vector<uac_audio_data_format_type> uac_stream_interface::get_format_types() const
{
    return distinct<uac_audio_data_format_type>(
        altsettings_, [](const uac_altsetting& alt, auto& out) { out.insert(alt.wFormatTag); });
}

std::vector<uint8_t> uac_stream_interface::get_channels(uac_audio_data_format_type format_tag) const
{
    return distinct<uint8_t>(altsettings_,
                             [format_tag](const uac_altsetting& alt, auto& out)
                             {
                                 if (alt.wFormatTag == format_tag && alt.format.is_pcm_like())
                                 {
                                     out.insert(alt.format.bNrChannels);
                                 }
                             });
}

std::vector<uint32_t> uac_stream_interface::get_sampling_freqs(uac_audio_data_format_type format_tag) const
{
    return distinct<uint32_t>(altsettings_,
                              [format_tag](const uac_altsetting& alt, auto& out)
                              {
                                  if (alt.wFormatTag != format_tag || !alt.format.is_pcm_like())
                                  {
                                      return;
                                  }
                                  if (alt.format.bSamFreqType == 0)
                                  {
                                      // A range contributes just its two bounds, so 8000 to 48000
                                      // yields those two values although supports() accepts those
                                      // in between. The insert after this block then adds nothing,
                                      // as tSamFreq is empty for a range.
                                      out.insert(alt.format.tLowerSamFreq);
                                      out.insert(alt.format.tUpperSamFreq);
                                  }
                                  out.insert(alt.format.tSamFreq.begin(), alt.format.tSamFreq.end());
                              });
}

std::vector<uint8_t> uac_stream_interface::get_bit_resolutions(uac_audio_data_format_type format_tag) const
{
    return distinct<uint8_t>(altsettings_,
                             [format_tag](const uac_altsetting& alt, auto& out)
                             {
                                 if (alt.wFormatTag == format_tag && alt.format.is_pcm_like())
                                 {
                                     out.insert(alt.format.bBitResolution);
                                 }
                             });
}

// Returns the first setting in descriptor order that fits, or nullopt. Subframe size and bit
// resolution are not compared, so among settings that differ only in these the earliest one is
// chosen.
std::optional<uac_stream_format> uac_stream_interface::find_format(int format_tag, int channels,
                                                                   uint32_t frequency) const
{
    for (const auto& alt : altsettings_)
    {
        const uac_format_descriptor& f = alt.format;
        // A format_tag of -1 accepts every tag, but the format must still be PCM-like, because the
        // fields compared next are not filled in otherwise.
        if (!f.is_pcm_like() || (format_tag != -1 && alt.wFormatTag != format_tag) ||
            f.bNrChannels != channels || !f.supports(frequency))
        {
            continue;
        }
        uac_stream_format format;
        format.format_tag = static_cast<int16_t>(format_tag);
        format.alt_setting = alt.bAlternateSetting;
        format.subframe_size = f.bSubframeSize;
        format.bit_resolution = f.bBitResolution;
        format.channels = f.bNrChannels;
        format.max_packet_size = alt.wMaxPacketSize;
        format.frequency = frequency;
        return format;
    }
    return std::nullopt;
}

uac_audio_route_impl::uac_audio_route_impl(std::unique_ptr<uac_topology_node> root, std::string chain)
    : root_(std::move(root)), chain_(std::move(chain))
{
    UAC_TRACE("construct uac_audio_route_impl %p", static_cast<void*>(this));
}

// Relies on the root node holding an output terminal, as build_audio_topology creates it; std::get
// would throw for another kind. The reference is valid as long as the route lives.
const uac_output_terminal& uac_audio_route_impl::output_terminal() const
{
    return *std::get<std::shared_ptr<uac_output_terminal>>(root_->node);
}

// Looks at the root's first child only. The result is nullptr when the output's source was unknown
// or when an input terminal feeds the output directly. The pointer is owned by the route's tree.
const uac_unit* uac_audio_route_impl::feeding_unit() const
{
    if (root_->children.empty())
    {
        return nullptr;
    }
    auto* unit = std::get_if<std::shared_ptr<uac_unit>>(&root_->children.front()->node);
    return unit ? unit->get() : nullptr;
}

// Searches the tree depth-first with an explicit stack and stops at the first input terminal that
// matches; output terminals and units are passed through without a comparison.
bool uac_audio_route_impl::has_input_terminal_type(int type) const
{
    std::vector<const uac_topology_node*> pending{root_.get()};
    while (!pending.empty())
    {
        const uac_topology_node* node = pending.back();
        pending.pop_back();
        if (auto* in = std::get_if<std::shared_ptr<uac_input_terminal>>(&node->node))
        {
            if (terminal_type_matches(type, (*in)->wTerminalType))
            {
                return true;
            }
        }
        // The stack returns the last push first, so pushing in reverse visits the children in
        // their original order.
        for (auto child = node->children.rbegin(); child != node->children.rend(); ++child)
        {
            pending.push_back(child->get());
        }
    }
    return false;
}

bool uac_audio_route_impl::has_terminal_type(int type) const
{
    return terminal_type_matches(type, output_terminal().wTerminalType) || has_input_terminal_type(type);
}

bool terminal_type_matches(int wanted, int type)
{
    // A nonzero low byte asks for one exact type: 0x0201 matches 0x0201 but not 0x0202.
    if ((wanted & 0xFF) != 0)
    {
        return type == wanted;
    }
    return (type & ~(wanted | 0x00FF)) == 0;
}

// Both conditions must hold for the same route. The order of the output terminals is kept, and the
// result is empty, not an error, when nothing fits.
std::vector<std::shared_ptr<uac_audio_route>> uac_audio_control::query_audio_routes(int input_type,
                                                                                    int output_type) const
{
    std::vector<std::shared_ptr<uac_audio_route>> found;
    for (const auto& route : routes)
    {
        // The unchecked cast holds because routes is filled only by build_audio_topology, which
        // makes uac_audio_route_impl objects. Adding another route type there would break it.
        const auto& impl = static_cast<const uac_audio_route_impl&>(*route);
        if (terminal_type_matches(output_type, impl.output_terminal().wTerminalType) &&
            impl.has_input_terminal_type(input_type))
        {
            found.push_back(route);
        }
    }
    return found;
}

// Finds the interface by comparing the bTerminalLink of its alternate settings with the ID of the
// route's output terminal. The first interface with such a setting is returned; if there is none,
// it throws std::out_of_range.
std::shared_ptr<uac_stream_interface> uac_audio_control::find_stream_interface(
    const std::shared_ptr<uac_audio_route>& route) const
{
    // This route comes from the caller, so its type is checked at run time. A null route also
    // gives a null result here and ends in the same exception.
    auto* impl = dynamic_cast<const uac_audio_route_impl*>(route.get());
    if (!impl)
    {
        throw std::invalid_argument("route is not one of this library");
    }
    uint8_t terminal = impl->output_terminal().bTerminalID;
    for (const auto& intf : streaming_interfaces)
    {
        for (const auto& alt : intf->altsettings())
        {
            if (alt.bTerminalLink == terminal)
            {
                return intf;
            }
        }
    }
    throw std::out_of_range("missing stream interface for a given route");
}

// Works on the descriptor alone, without an open device. It throws invalid_device_exception if no
// audio-control interface is found, and passes on what the parsers throw.
std::unique_ptr<uac_audio_control> uac_scan_config(const libusb_config_descriptor& config)
{
    std::unique_ptr<uac_audio_control> ac;
    for (int i = 0; i < config.bNumInterfaces; ++i)
    {
        const libusb_interface& usb_intf = config.interface[i];
        if (usb_intf.num_altsetting < 1)
        {
            continue;
        }
        // Class and subclass are taken from the first alternate setting and stand for the whole
        // interface.
        const libusb_interface_descriptor& first = usb_intf.altsetting[0];
        if (first.bInterfaceClass != kAudioClass)
        {
            continue;
        }
        UAC_TRACE("found AUDIO Class interface, subclass=0x%x, protocol=%d", first.bInterfaceSubClass,
                  first.bInterfaceProtocol);
        if (first.bInterfaceSubClass == kAudioControlSubclass)
        {
            ac = parse_audiocontrol(first);
        }
        else if (first.bInterfaceSubClass == kAudioStreamingSubclass)
        {
            // A streaming interface can only be matched against the list in a control header, so
            // one that appears before any control interface makes the device invalid.
            if (!ac)
            {
                throw invalid_device_exception();
            }
            scan_audiostreaming(*ac, usb_intf);
        }
    }
    if (!ac)
    {
        throw invalid_device_exception();
    }
    return ac;
}

// Reads the descriptors without opening the device. If there is no active configuration to read,
// for example because the device is unconfigured, the one at index 0 is used; only a failure of
// that second request is thrown.
std::unique_ptr<uac_audio_control> uac_scan_device(libusb_device* device)
{
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0)
    {
        int result = libusb_get_config_descriptor(device, 0, &config);
        if (result != 0)
        {
            throw usb_exception_impl("libusb_get_config_descriptor()", result);
        }
    }
    // Frees the descriptor on every way out, including a throw from the scan. The result may
    // outlive it because the parsers copy the values they keep.
    std::unique_ptr<libusb_config_descriptor, void (*)(libusb_config_descriptor*)> owned(
        config, libusb_free_config_descriptor);
    return uac_scan_config(*owned);
}

}  // namespace uac
