/*
 * Turns a libusb device into a model of its audio function and talks to it once it is open.
 * Construction scans the descriptors into audio_control_ and corrects them for known devices;
 * route and stream interface queries then read that model without USB traffic. open() and
 * wrapHandle() produce the device handle, which reads strings and the master controls and releases
 * the control interface on closing. A null handle_ marks a closed or vanished device.
 */
#include "libuac/uac_device.h"

#include <stdexcept>

#include "libuac/uac_exception.h"
#include "libuac/uac_trace.h"

namespace uac
{
namespace
{

// Class requests of the audio-control interface (Audio Device Class 1.0, 5.2.1).
constexpr uint8_t kGetCurInterface = 0xA1;
constexpr uint8_t kGetCurRequest = 0x81;
// The high byte selects the control and the low byte the channel, where 0 is the master.
constexpr uint16_t kMuteControl = 0x0100;    // mute control, master channel
constexpr uint16_t kVolumeControl = 0x0200;  // volume control, master channel

// Vendor 0x534d (USB capture sticks): the first stereo sample arrives one channel late, and the
// descriptors announce one channel at 96 kHz where the stream carries two at 48 kHz.
constexpr uint16_t kQuirkVendor = 0x534d;
// A device has to match the vendor and one of these products to be corrected.
constexpr uint16_t kQuirkProducts[] = {0x2109, 0x0021};

}  // namespace

uac_device_impl::uac_device_impl(std::shared_ptr<uac_context_impl> context, libusb_device* device)
    : device_(device), context_(std::move(context))
{
    libusb_device_descriptor desc = descriptor();
    UAC_TRACE("try to scan device: %04x:%04x", desc.idVendor, desc.idProduct);
    audio_control_ = uac_scan_device(device_);
    fix_device_quirks(desc);
    // Taken last: the destructor does not run when the scan throws, so a reference taken earlier
    // would stay behind for each device that is not listed.
    libusb_ref_device(device_);
}

uac_device_impl::~uac_device_impl()
{
    // context_ is released only after this body, so the libusb context still exists here.
    libusb_unref_device(device_);
}

libusb_device_descriptor uac_device_impl::descriptor() const
{
    // libusb keeps the device descriptor in memory: this cannot fail since libusb 1.0.16.
    libusb_device_descriptor desc{};
    (void)libusb_get_device_descriptor(device_, &desc);
    return desc;
}

uint16_t uac_device_impl::get_vendor_id() const
{
    return descriptor().idVendor;
}

uint16_t uac_device_impl::get_product_id() const
{
    return descriptor().idProduct;
}

std::shared_ptr<uac_device_handle> uac_device_impl::open()
{
    libusb_device_handle* handle = nullptr;
    int result = libusb_open(device_, &handle);
    if (result != 0)
    {
        throw usb_exception_impl("libusb_open()", result);
    }
    try
    {
        return wrapHandle(handle);
    }
    catch (const std::exception&)
    {
        libusb_close(handle);
        throw;
    }
}

// Takes ownership of the handle only when it returns. If it throws, the handle is still open and
// the caller has to close it, as open() and uac_context_impl::wrap_sys_device() do. The device
// must be held by a shared_ptr, since the new object keeps it alive through shared_from_this().
std::shared_ptr<uac_device_handle> uac_device_impl::wrapHandle(libusb_device_handle* handle)
{
    // Lets libusb detach a kernel driver when an interface is claimed and attach it again on
    // release; without it, a claim fails while the system's audio driver holds the interface.
    int result = libusb_set_auto_detach_kernel_driver(handle, 1);
    if (result != 0)
    {
        throw usb_exception_impl("wrapHandle()", result);
    }
    return std::make_shared<uac_device_handle_impl>(shared_from_this(), handle);
}

std::vector<std::shared_ptr<uac_audio_route>> uac_device_impl::query_audio_routes(int input_type,
                                                                                  int output_type) const
{
    return audio_control_->query_audio_routes(input_type, output_type);
}

std::shared_ptr<uac_stream_interface> uac_device_impl::find_stream_interface(
    const std::shared_ptr<uac_audio_route>& route) const
{
    return audio_control_->find_stream_interface(route);
}

void uac_device_impl::fix_device_quirks(const libusb_device_descriptor& desc)
{
    bool marked = false;
    for (uint16_t product : kQuirkProducts)
    {
        marked = marked || (desc.idVendor == kQuirkVendor && desc.idProduct == product);
    }
    if (!marked)
    {
        return;
    }
    UAC_TRACE("Apply device quirks!!");
    if (audio_control_->streaming_interfaces.empty())
    {
        return;
    }
    // A reference into the model, so the corrections below are what later queries and
    // print_configuration() see.
    auto& settings = audio_control_->streaming_interfaces.front()->altsettings();
    // Both front() calls below need an element. A format without a list of discrete rates is left
    // as it is, and quirk_applied_ is not set.
    if (settings.empty() || settings.front().format.tSamFreq.empty())
    {
        return;
    }
    settings.front().format.bNrChannels = 2;
    // Only the first listed rate of the first alternate setting is replaced: one channel at 96000
    // Hz becomes two at 48000 Hz, the same number of samples per second.
    settings.front().format.tSamFreq.front() = 48000;
    quirk_applied_ = true;
}

uac_device_handle_impl::uac_device_handle_impl(std::shared_ptr<uac_device_impl> device,
                                               libusb_device_handle* handle)
    : device_(std::move(device)), handle_(handle)
{
}

uac_device_handle_impl::~uac_device_handle_impl()
{
    close();
}

// Gives the handle for a request, or throws LIBUSB_ERROR_NO_DEVICE under the caller's operation
// name once the handle is closed.
libusb_device_handle* uac_device_handle_impl::native(const char* operation) const
{
    if (!handle_)
    {
        throw usb_exception_impl(operation, LIBUSB_ERROR_NO_DEVICE);
    }
    return handle_;
}

// Can be called repeatedly: later calls find a null handle and return. A failed release of the
// interface does not keep the handle from being closed.
void uac_device_handle_impl::close()
{
    UAC_TRACE_BEGIN();
    if (!handle_)
    {
        return;
    }
    (void)detach();
    // When detach() finds the device gone it has already closed the handle; the null check in
    // close_native() then prevents a second close.
    close_native();
}

void uac_device_handle_impl::close_native()
{
    if (handle_)
    {
        libusb_close(handle_);
        handle_ = nullptr;
    }
}

// Releases the audio-control interface and returns libusb's code. The handle stays open after
// success and after other errors; only LIBUSB_ERROR_NO_DEVICE closes it, after which requests
// through native() throw.
int uac_device_handle_impl::detach()
{
    UAC_TRACE_BEGIN();
    if (!handle_)
    {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    uint8_t number = device_->audio_control().bInterfaceNumber;
    UAC_TRACE("release AC intf(%d)", number);
    int result = backend().release_interface(handle_, number);
    if (result == LIBUSB_ERROR_NO_DEVICE)
    {
        // The device is gone: nothing more can be asked of it, but libusb still holds the
        // handle's memory and file descriptor until it is closed.
        close_native();
    }
    return result;
}

std::string uac_device_handle_impl::getString(uint8_t index)
{
    // Index 0 means that the descriptor names no string. It is answered before native(), so it
    // gives an empty string even on a closed handle.
    if (index == 0)
    {
        return {};
    }
    unsigned char text[256];
    int length = libusb_get_string_descriptor_ascii(native("getString()"), index, text, sizeof text);
    // An unreadable string counts as absent, whereas a closed handle throws from native() above.
    if (length < 0)
    {
        UAC_TRACE("Failed to read string descriptor");
        return {};
    }
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

std::string uac_device_handle_impl::get_control_name()
{
    return getString(device_->audio_control().iInterface);
}

// Reads the current value of a master control from the unit that feeds the route's output
// terminal, for is_master_muted() and get_feature_master_volume(). The route is checked before the
// handle, so an unsuitable route is reported even when the device is closed.
void uac_device_handle_impl::get_master_control(const std::shared_ptr<uac_audio_route>& route,
                                                uint16_t control, unsigned char* data, uint16_t length,
                                                const char* operation)
{
    // The cast also gives nullptr for an empty route, so that ends in the same invalid_argument.
    auto* impl = dynamic_cast<const uac_audio_route_impl*>(route.get());
    if (!impl)
    {
        throw std::invalid_argument("route is not one of this library");
    }
    // A route whose output terminal is fed straight from a terminal has no unit to ask, and
    // unit 0 would address the interface itself.
    const uac_unit* unit = impl->feeding_unit();
    if (!unit)
    {
        throw uac_exception("%s: no unit feeds output terminal %d", operation,
                            impl->output_terminal().bTerminalID);
    }
    // The unit goes in the high byte and the interface in the low byte: unit 5 on interface 1
    // gives 0x0501.
    uint16_t index = static_cast<uint16_t>(unit->bUnitID << 8 | device_->audio_control().bInterfaceNumber);
    // The final 0 is the timeout, which libusb takes as no limit, so the calling thread blocks
    // until the device answers or the transfer fails.
    int result = backend().control_transfer(native(operation), kGetCurInterface, kGetCurRequest, control,
                                            index, data, length, 0);
    if (result < 0)
    {
        throw usb_exception_impl(operation, result);
    }
}

bool uac_device_handle_impl::is_master_muted(const std::shared_ptr<uac_audio_route>& route)
{
    unsigned char muted = 0;
    get_master_control(route, kMuteControl, &muted, 1, "is_master_muted()");
    return muted != 0;
}

int16_t uac_device_handle_impl::get_feature_master_volume(const std::shared_ptr<uac_audio_route>& route)
{
    unsigned char volume[2] = {};
    get_master_control(route, kVolumeControl, volume, 2, "get_feature_master_volume");
    // The value arrives low byte first and is signed: bytes 0x00 0xFF combine to 0xFF00, which is
    // -256, or -1 dB in the standard's steps of 1/256 dB.
    return static_cast<int16_t>(volume[0] | volume[1] << 8);
}

// Writes the scanned model as text, to stderr when stream is null. The values are those after
// fix_device_quirks(), so a corrected device shows 2 channels and 48000 Hz instead of what its
// descriptors say.
void uac_device_handle_impl::print_configuration(FILE* stream)
{
    FILE* out = stream ? stream : stderr;
    const uac_audio_control& ac = device_->audio_control();
    std::fprintf(out, "--- USB AUDIO DEVICE CONFIGURATION ---\n");
    std::fprintf(out, "Audio Control:\n");
    std::fprintf(out, "bcdADC: 0x%04x\n", ac.bcdADC);
    std::fprintf(out, "bInterfaceNumber: %d\n", ac.bInterfaceNumber);
    if (ac.iInterface != 0)
    {
        // The one part that needs the device: on a closed handle this throws, with the lines above
        // already written.
        std::fprintf(out, "iInterface: %s\n", get_control_name().c_str());
    }
    else
    {
        std::fprintf(out, "iInterface: 0\n");
    }
    std::fprintf(out, "Input Terminals:\n");
    for (const auto& t : ac.input_terminals)
    {
        std::fprintf(out, "- bTerminalID: %d\n", t->bTerminalID);
        std::fprintf(out, "\twTerminalType: 0x%04x\n", t->wTerminalType);
        std::fprintf(out, "\tbAssocTerminal: %d\n", t->bAssocTerminal);
        std::fprintf(out, "\tbNrChannels: %d\n", t->bNrChannels);
        std::fprintf(out, "\twChannelConfig: 0x%04x\n", t->wChannelConfig);
        std::fprintf(out, "\tiTerminal: %d\n", t->iTerminal);
    }
    std::fprintf(out, "Units:\n");
    for (const auto& u : ac.units)
    {
        std::fprintf(out, "- bUnitID: %d\n", u->bUnitID);
        std::fprintf(out, "\tunitType: 0x%02x\n", u->unitType);
    }
    std::fprintf(out, "Output Terminals:\n");
    for (const auto& t : ac.output_terminals)
    {
        std::fprintf(out, "- bTerminalID: %d\n", t->bTerminalID);
        std::fprintf(out, "\twTerminalType: 0x%04x\n", t->wTerminalType);
        std::fprintf(out, "\tbAssocTerminal: %d\n", t->bAssocTerminal);
        std::fprintf(out, "\tbSourceID: %d\n", t->bSourceID);
        std::fprintf(out, "\tiTerminal: %d\n", t->iTerminal);
    }
    std::fprintf(out, "Audio Streams:\n");
    for (const auto& intf : ac.streaming_interfaces)
    {
        std::fprintf(out, "- bInterfaceNr: %d\n", intf->interface_number());
        for (const auto& alt : intf->altsettings())
        {
            const uac_format_descriptor& f = alt.format;
            std::fprintf(out, "\tbAlternateSetting: %d\n", alt.bAlternateSetting);
            std::fprintf(out, "\t  bTerminalLink: %d\n", alt.bTerminalLink);
            std::fprintf(out, "\t  wFormatTag: 0x%04x\n", alt.wFormatTag);
            std::fprintf(out, "\t  bDelay: %d\n", alt.bDelay);
            std::fprintf(out, "\t  bFormatType: 0x%02x\n", f.bFormatType);
            // Channel, sample size and rate fields are printed only for formats that pass this
            // check; the packet size below is printed for all.
            if (f.is_pcm_like())
            {
                std::fprintf(out, "\t  bNrChannels: %d\n", f.bNrChannels);
                std::fprintf(out, "\t  bSubframeSize: %d\n", f.bSubframeSize);
                std::fprintf(out, "\t  bBitResolution: %d\n", f.bBitResolution);
                std::fprintf(out, "\t  bSamFreqType: %d\n", f.bSamFreqType);
                // A type of 0 means a continuous range given by its two limits; otherwise it
                // counts the discrete rates.
                if (f.bSamFreqType == 0)
                {
                    std::fprintf(out, "\t  tLowerSamFreq: %u\n", f.tLowerSamFreq);
                    std::fprintf(out, "\t  tUpperSamFreq: %u\n", f.tUpperSamFreq);
                }
                for (size_t i = 0; i < f.tSamFreq.size(); ++i)
                {
                    std::fprintf(out, "\t  tSamFreq[%zu]: %u\n", i, f.tSamFreq[i]);
                }
            }
            std::fprintf(out, "\t  wMaxPacketSize: %d\n", alt.wMaxPacketSize);
        }
    }
}

}  // namespace uac
