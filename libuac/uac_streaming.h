#pragma once
// Isochronous streams of a USB Audio Class device.
//
// A stream runs on one alternate setting of one audio-streaming interface: it keeps 16
// transfers of `burst` packets in flight on the setting's endpoint and hands every received
// packet to the caller's callback, straight from the transfer buffer (no copy). It claims the
// streaming interface for its whole life and releases it at destruction.
//
// Threads: the callback and the completion function run on the thread that handles libusb
// events (the context's own thread, see uac_context.h), never on the caller's. stop() waits
// for the completions of the transfers it cancelled, so those events must keep being handled
// meanwhile. The count of transfers in flight is guarded by the stream's mutex; the running
// flag is atomic. An exception thrown by the callback is traced and goes no further.
//
// Devices marked by fix_device_quirks send their stereo samples one channel late: the stream
// drops one subframe once at its very start, which puts the channels back in order.
//
// Errors: a failed request while starting throws usb_exception_impl; transfer errors, a
// vanished device and cancellations end transfers one by one (traced) and reach no caller.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "libuac/uac_parser.h"

struct libusb_transfer;

namespace uac
{

class uac_device_handle_impl;

// Called with each received packet: its data and length in bytes.
using uac_stream_callback = std::function<void(const uint8_t* data, size_t length)>;

class uac_stream_handle
{
public:
    virtual ~uac_stream_handle() = default;
    // Cancels the transfers, waits for them, returns the interface to setting 0. Does nothing
    // when the stream is not running.
    virtual void stop() = 0;
    // The frequency the next start sets; 0 for the setting's default frequency.
    virtual void select_sampling_freq(uint32_t frequency) = 0;
};

class uac_stream_handle_impl : public uac_stream_handle
{
public:
    static constexpr int kTransfers = 16;

    // Claims the streaming interface; throws usb_exception_impl "libusb_claim_interface()".
    uac_stream_handle_impl(std::shared_ptr<uac_device_handle_impl> handle, uint8_t interface_number,
                           const uac_altsetting& setting);
    ~uac_stream_handle_impl() override;
    uac_stream_handle_impl(const uac_stream_handle_impl&) = delete;
    uac_stream_handle_impl& operator=(const uac_stream_handle_impl&) = delete;

    void stop() override;
    void select_sampling_freq(uint32_t frequency) override;

    // Sets the frequency when the endpoint has the control, selects the setting and submits
    // the transfers. Throws usb_exception_impl for a failed request and std::runtime_error
    // "No transfers submitted!" (after returning to setting 0) when no transfer was taken.
    void start(uac_stream_callback callback, int burst);
    // The endpoint's sampling-frequency control; throw usb_exception_impl on failure.
    void set_sampling_freq(uint32_t frequency);
    uint32_t get_sampling_freq();

private:
    static void cb(libusb_transfer* transfer);
    void deliver(libusb_transfer* transfer);
    void drop_transfer();
    void free_transfers();

    std::shared_ptr<uac_device_handle_impl> handle_;
    const uac_altsetting setting_;
    const uint8_t interface_number_;
    uac_stream_callback callback_;  // set before the first submission, then only read

    std::mutex mutex_;
    std::condition_variable drained_;
    int in_flight_ = 0;  // guarded by mutex_

    uint32_t frequency_;
    int skip_bytes_;  // only touched by completions, which libusb runs one at a time
    std::atomic<bool> running_{false};
    std::vector<libusb_transfer*> transfers_;          // caller's thread only
    std::vector<std::vector<unsigned char>> buffers_;  // one per transfer, same order
};

}  // namespace uac
