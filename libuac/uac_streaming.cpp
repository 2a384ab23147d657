/*
 * Opens a stream on one alternate setting and keeps isochronous transfers cycling between libusb
 * and the caller's callback. start_streaming checks its arguments, claims the control interface,
 * then builds a stream object that claims its own interface, takes a frequency and starts. From
 * then on each completion enters cb, which passes the packets to deliver and resubmits the
 * transfer, or gives it up through drop_transfer. The running flag decides between the two, and
 * the count of transfers in flight lets stop wait until libusb holds none before their memory is
 * freed.
 */
#include "libuac/uac_streaming.h"

#include <libusb.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "libuac/uac_device.h"
#include "libuac/uac_exception.h"
#include "libuac/uac_trace.h"

namespace uac
{
namespace
{

// The endpoint's sampling-frequency control (Audio Device Class 1.0, 5.2.3.2.3.1).
constexpr uint8_t kSetCurEndpoint = 0x22;
// The request values for reading are those for writing with the direction bit 0x80 set: 0x22
// becomes 0xA2, and 0x01 becomes 0x81.
constexpr uint8_t kGetCurEndpoint = 0xA2;
constexpr uint8_t kSetCur = 0x01;
constexpr uint8_t kGetCur = 0x81;
constexpr uint16_t kSamplingFreqControl = 0x0100;
// A transfer that reaches this limit comes back as timed out, and cb submits it again while the
// stream runs.
constexpr unsigned int kTransferTimeoutMs = 1000;

}  // namespace

std::shared_ptr<uac_stream_handle> uac_device_handle_impl::start_streaming(
    const std::shared_ptr<uac_stream_interface>& intf, const uac_stream_format& format,
    uac_stream_callback callback)
{
    // A burst of 1 puts a single packet in each transfer.
    return start_streaming(intf, format, std::move(callback), 1);
}

// Only alt_setting and frequency are taken from the format; packet size, endpoint and subframe
// size come from the matching setting of the interface. Arguments are checked before anything is
// claimed, so an invalid_argument leaves the device untouched.
std::shared_ptr<uac_stream_handle> uac_device_handle_impl::start_streaming(
    const std::shared_ptr<uac_stream_interface>& intf, const uac_stream_format& format,
    uac_stream_callback callback, int burst)
{
    if (burst <= 0)
    {
        throw std::invalid_argument("invalid burst value");
    }
    if (!intf)
    {
        throw std::invalid_argument("invalid format");
    }
    const std::vector<uac_altsetting>& settings = std::as_const(*intf).altsettings();
    auto setting = std::find_if(settings.begin(), settings.end(),
                                [&format](const uac_altsetting& alt)
                                { return alt.bAlternateSetting == format.alt_setting; });
    if (setting == settings.end())
    {
        throw std::invalid_argument("invalid format");
    }
    uint8_t control = device_->audio_control().bInterfaceNumber;
    UAC_TRACE("claim AC intf(%d)", control);
    int result = backend().claim_interface(native("libusb_claim_interface()"), control);
    if (result != 0)
    {
        throw usb_exception_impl("libusb_claim_interface()", result);
    }
    // The stream copies the setting and holds a shared reference to the device handle, so it
    // depends on neither intf nor format after this call.
    auto stream =
        std::make_shared<uac_stream_handle_impl>(shared_from_this(), intf->interface_number(), *setting);
    stream->select_sampling_freq(format.frequency);
    // If this throws, the local pointer is the only owner, so the stream is destroyed and its
    // streaming interface released.
    stream->start(std::move(callback), burst);
    return stream;
}

// Members are initialised in declaration order: handle_ comes before skip_bytes_, which must read
// it through the member because the parameter has been moved from. skip_bytes_ is set only here,
// so stopping and starting the same stream again drops nothing more.
uac_stream_handle_impl::uac_stream_handle_impl(std::shared_ptr<uac_device_handle_impl> handle,
                                               uint8_t interface_number, const uac_altsetting& setting)
    : handle_(std::move(handle)),
      setting_(setting),
      interface_number_(interface_number),
      frequency_(setting.default_frequency()),
      skip_bytes_(handle_->device().quirk_applied() ? setting.format.bSubframeSize : 0)
{
    UAC_TRACE("claim AS intf(%d)", interface_number_);
    int result =
        handle_->backend().claim_interface(handle_->native("libusb_claim_interface()"), interface_number_);
    if (result != 0)
    {
        throw usb_exception_impl("libusb_claim_interface()", result);
    }
}

uac_stream_handle_impl::~uac_stream_handle_impl()
{
    // Must come before the release: transfers still in flight refer to this object and to its
    // buffers.
    stop();
    UAC_TRACE("Destroy stream handle and release intf(%d)", interface_number_);
    // With the device handle closed no release is attempted; the substitute error is only traced,
    // since a destructor must not throw.
    int result = handle_->is_open()
                     ? handle_->backend().release_interface(handle_->native("release"), interface_number_)
                     : LIBUSB_ERROR_NO_DEVICE;
    if (result != 0)
    {
        UAC_TRACE("Got error when releasing a stream: %s", libusb_error_name(result));
    }
}

void uac_stream_handle_impl::select_sampling_freq(uint32_t frequency)
{
    frequency_ = frequency != 0 ? frequency : setting_.default_frequency();
}

void uac_stream_handle_impl::start(uac_stream_callback callback, int burst)
{
    callback_ = std::move(callback);
    // With a wMaxPacketSize of 192 and a burst of 8, each transfer gets a 1536-byte buffer holding
    // 8 packets of 192 bytes.
    const int total_size = setting_.wMaxPacketSize * burst;
    UAC_TRACE("configure iso packets: wMaxPacketSize=%d, total_size=%d", setting_.wMaxPacketSize, total_size);
    if (setting_.bmAttributes & 0x01)
    {
        set_sampling_freq(frequency_);
    }
    UAC_TRACE("set_altsetting %d at intf(%d) ep 0x%x", setting_.bAlternateSetting, interface_number_,
              setting_.bEndpointAddress);
    uac_backend& backend = handle_->backend();
    libusb_device_handle* native = handle_->native("libusb_set_interface_alt_setting()");
    int result = backend.set_interface_alt_setting(native, interface_number_, setting_.bAlternateSetting);
    // A failure up to this point leaves running_ false, so the destructor skips the stop work and
    // just releases the interface.
    if (result != 0)
    {
        throw usb_exception_impl("libusb_set_interface_alt_setting()", result);
    }

    // Running before the first submission: a transfer that completes while the others are
    // still being submitted is resubmitted instead of being lost.
    running_ = true;
    {
        // The full count is set before the first submission because completions may lower it at
        // once; each failed submission then takes one off.
        std::lock_guard<std::mutex> lock(mutex_);
        in_flight_ = kTransfers;
    }
    for (int i = 0; i < kTransfers; ++i)
    {
        libusb_transfer* transfer = backend.alloc_transfer(burst);
        std::vector<unsigned char> buffer(static_cast<size_t>(total_size), 0);
        if (transfer)
        {
            libusb_fill_iso_transfer(transfer, native, setting_.bEndpointAddress, buffer.data(), total_size,
                                     burst, &uac_stream_handle_impl::cb, this, kTransferTimeoutMs);
            libusb_set_iso_packet_lengths(transfer, setting_.wMaxPacketSize);
            // Kept before submission: the completion may run on the event thread at once.
            transfers_.push_back(transfer);
            // Moving the vector keeps its heap block, so the data pointer already stored in the
            // transfer stays valid.
            buffers_.push_back(std::move(buffer));
            result = backend.submit_transfer(transfer);
        }
        else
        {
            result = LIBUSB_ERROR_NO_MEM;
        }
        UAC_TRACE("submit transfer %d... %s", i, libusb_error_name(result));
        if (result != 0)
        {
            // A refused transfer never reaches cb, so it is freed and uncounted here. The loop
            // goes on: with 3 refusals out of 16 the stream runs on 13.
            if (transfer)
            {
                backend.free_transfer(transfer);
                transfers_.pop_back();
                buffers_.pop_back();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            --in_flight_;
        }
    }
    if (transfers_.empty())
    {
        running_ = false;
        (void)backend.set_interface_alt_setting(native, interface_number_, 0);
        throw std::runtime_error("No transfers submitted!");
    }
}

// The flag is cleared first so that completions cease resubmitting, then transfers are cancelled,
// and memory is freed only after the last completion. Calling this from the stream callback would
// block forever, because the transfer being delivered is still counted.
void uac_stream_handle_impl::stop()
{
    if (!running_)
    {
        return;
    }
    UAC_TRACE("Stop stream intf(%d), altsetting=%d", interface_number_, setting_.bAlternateSetting);
    running_ = false;
    uac_backend& backend = handle_->backend();
    for (libusb_transfer* transfer : transfers_)
    {
        // A transfer already dropped is not in flight: libusb answers NOT_FOUND, which is fine.
        (void)backend.cancel_transfer(transfer);
    }
    // Skipped on a closed handle, but the wait below still takes place, as the transfers have yet
    // to be given back.
    if (handle_->is_open())
    {
        (void)backend.set_interface_alt_setting(handle_->native("stop"), interface_number_, 0);
    }
    if (!transfers_.empty())
    {
        std::unique_lock<std::mutex> lock(mutex_);
        drained_.wait(lock, [this] { return in_flight_ == 0; });
        lock.unlock();
        UAC_TRACE("Free up transfers..");
        free_transfers();
    }
}

void uac_stream_handle_impl::free_transfers()
{
    for (libusb_transfer* transfer : transfers_)
    {
        handle_->backend().free_transfer(transfer);
    }
    transfers_.clear();
    buffers_.clear();
}

void uac_stream_handle_impl::cb(libusb_transfer* transfer)
{
    auto* self = static_cast<uac_stream_handle_impl*>(transfer->user_data);
    int result = LIBUSB_SUCCESS;
    switch (transfer->status)
    {
        case LIBUSB_TRANSFER_COMPLETED:
            self->deliver(transfer);
            [[fallthrough]];
        case LIBUSB_TRANSFER_TIMED_OUT:
            // A completion that saw true just before stop cleared the flag may resubmit after its
            // cancellation. The transfer stays counted, so stop keeps waiting until its next
            // completion sees false and drops it.
            if (self->running_)
            {
                result = self->handle_->backend().submit_transfer(transfer);
                if (result == LIBUSB_SUCCESS)
                {
                    return;
                }
            }
            else
            {
                result = LIBUSB_ERROR_INTERRUPTED;
            }
            UAC_TRACE("on time out: submit transfer... %s", libusb_error_name(result));
            break;
        // Any other status, cancellation included, retires this transfer for good; the remaining
        // ones carry on.
        default:
            UAC_TRACE("finish transfer due to %s", libusb_error_name(transfer->status));
            break;
    }
    // Must be the last use of self: once the count reaches 0, stop may return and the stream may
    // be destroyed.
    self->drop_transfer();
}

void uac_stream_handle_impl::deliver(libusb_transfer* transfer)
{
    for (int i = 0; i < transfer->num_iso_packets; ++i)
    {
        const libusb_iso_packet_descriptor& packet = transfer->iso_packet_desc[i];
        // A failed or empty packet is passed over on its own, and the rest of the transfer is
        // still delivered.
        if (packet.status != LIBUSB_TRANSFER_COMPLETED || packet.actual_length == 0)
        {
            continue;
        }
        // Every packet has the same length, so the simple form finds its buffer.
        const uint8_t* data = libusb_get_iso_packet_buffer_simple(transfer, static_cast<unsigned int>(i));
        size_t length = packet.actual_length;
        // The drop may span packets. With 2 bytes to skip, a 192-byte packet is delivered as 190
        // bytes from offset 2, while a 1-byte packet is used up and the next one loses the other
        // byte.
        if (skip_bytes_ > 0)
        {
            size_t dropped = std::min(static_cast<size_t>(skip_bytes_), length);
            skip_bytes_ -= static_cast<int>(dropped);
            data += dropped;
            length -= dropped;
            UAC_TRACE("SWAP CHANNELS packet %d actual_len=%zu offset=%zu", i, length, dropped);
        }
        if (length == 0)
        {
            continue;
        }
        try
        {
            callback_(data, length);
        }
        catch (const std::exception& e)
        {
            // Nothing may unwind through libusb's event handling.
            UAC_TRACE("stream callback threw: %s", e.what());
        }
    }
}

void uac_stream_handle_impl::drop_transfer()
{
    std::lock_guard<std::mutex> lock(mutex_);
    UAC_TRACE("drop transfer... %d", in_flight_);
    --in_flight_;
    // Notifying under the lock keeps stop from waking, and the condition variable from being
    // destroyed, before this call is done.
    drained_.notify_all();
}

void uac_stream_handle_impl::set_sampling_freq(uint32_t frequency)
{
    UAC_TRACE("set_sampling_freq (%u)", frequency);
    // The frequency travels as three bytes, lowest first: 48000 (0xBB80) is sent as 80 BB 00. Bits
    // above the 24th are cut off.
    unsigned char data[3] = {static_cast<unsigned char>(frequency),
                             static_cast<unsigned char>(frequency >> 8),
                             static_cast<unsigned char>(frequency >> 16)};
    int result = handle_->backend().control_transfer(handle_->native("set_sampling_freq()"), kSetCurEndpoint,
                                                     kSetCur, kSamplingFreqControl, setting_.bEndpointAddress,
                                                     data, sizeof data, 0);
    if (result < 0)
    {
        throw usb_exception_impl("set_sampling_freq()", result);
    }
}

uint32_t uac_stream_handle_impl::get_sampling_freq()
{
    unsigned char data[3] = {};
    int result = handle_->backend().control_transfer(handle_->native("get_sampling_freq()"), kGetCurEndpoint,
                                                     kGetCur, kSamplingFreqControl, setting_.bEndpointAddress,
                                                     data, sizeof data, 0);
    if (result < 0)
    {
        throw usb_exception_impl("get_sampling_freq()", result);
    }
    // Reverses the byte order used for setting: 44 AC 00 gives 68 + 172 * 256 = 44100. The value
    // is only returned; frequency_ stays as it was.
    uint32_t frequency = data[0] + data[1] * 256u + data[2] * 65536u;
    UAC_TRACE("get_sampling_freq (%u)", frequency);
    return frequency;
}

}  // namespace uac
