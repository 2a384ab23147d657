/*
 * Plays the libusb side for tests: it records requests, returns results chosen beforehand and lets
 * the test act as the device. Submitted transfers wait in a queue until Take hands one out and
 * Complete fills it in and runs its callback. One mutex guards the records, the queue and the
 * chosen results, while the callback runs outside it. Cancelling does not finish a transfer, so
 * the test must still complete it.
 */
#include "libuac/tests/FakeBackend.h"

#include <algorithm>
#include <cstring>

namespace uac::fixtures
{

int FakeBackend::claim_interface(libusb_device_handle*, int interface_number)
{
    std::lock_guard<std::mutex> lock(mutex_);
    claims_.push_back(interface_number);
    return 0;
}

int FakeBackend::release_interface(libusb_device_handle*, int interface_number)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The attempt is recorded even when the chosen result is an error, so tests can check calls
    // that failed.
    releases_.push_back(interface_number);
    return release_result_;
}

int FakeBackend::set_interface_alt_setting(libusb_device_handle*, int interface_number, int alt_setting)
{
    std::lock_guard<std::mutex> lock(mutex_);
    alt_settings_.emplace_back(interface_number, alt_setting);
    return alt_setting_result_;
}

int FakeBackend::control_transfer(libusb_device_handle*, uint8_t request_type, uint8_t request,
                                  uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                                  unsigned int)
{
    std::lock_guard<std::mutex> lock(mutex_);
    bool in = (request_type & LIBUSB_ENDPOINT_IN) != 0;
    // For an OUT request the bytes are copied, since the caller's buffer may be gone when the test
    // looks. An IN request has no data yet, so zeros of the requested length stand in its place.
    controls_.push_back(
        ControlRequest{request_type, request, value, index,
                       in ? std::vector<uint8_t>(length) : std::vector<uint8_t>(data, data + length)});
    if (control_result_ < 0)
    {
        return control_result_;
    }
    if (in)
    {
        // As on a real bus, the reply may be shorter than requested: 2 bytes for a length of 4
        // return 2. A longer reply is cut to the length.
        size_t n = std::min<size_t>(length, control_reply_.size());
        std::memcpy(data, control_reply_.data(), n);
        return static_cast<int>(n);
    }
    return length;
}

int FakeBackend::submit_transfer(libusb_transfer* transfer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused submission is neither queued nor counted.
    if (submit_result_ != 0)
    {
        return submit_result_;
    }
    in_flight_.push_back(transfer);
    ++submissions_;
    changed_.notify_all();
    return 0;
}

int FakeBackend::cancel_transfer(libusb_transfer* transfer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted even if the transfer is not in flight. A transfer that is stays queued, because
    // libusb reports a cancel later, through the callback.
    ++cancels_;
    changed_.notify_all();
    bool flying = std::find(in_flight_.begin(), in_flight_.end(), transfer) != in_flight_.end();
    return flying ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

void FakeBackend::SetReleaseResult(int result)
{
    std::lock_guard<std::mutex> lock(mutex_);
    release_result_ = result;
}

void FakeBackend::SetAltSettingResult(int result)
{
    std::lock_guard<std::mutex> lock(mutex_);
    alt_setting_result_ = result;
}

void FakeBackend::SetSubmitResult(int result)
{
    std::lock_guard<std::mutex> lock(mutex_);
    submit_result_ = result;
}

void FakeBackend::SetControlReply(std::vector<uint8_t> reply, int result)
{
    // Reply and result change under one lock, so a transfer on another thread cannot see one
    // without the other. A negative result takes precedence over the reply.
    std::lock_guard<std::mutex> lock(mutex_);
    control_reply_ = std::move(reply);
    control_result_ = result;
}

std::vector<int> FakeBackend::Claims() const
{
    // The getters return copies made under the lock, so a test can go through them while other
    // threads go on recording.
    std::lock_guard<std::mutex> lock(mutex_);
    return claims_;
}

std::vector<int> FakeBackend::Releases() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return releases_;
}

std::vector<std::pair<int, int>> FakeBackend::AltSettings() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return alt_settings_;
}

std::vector<ControlRequest> FakeBackend::Controls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return controls_;
}

size_t FakeBackend::InFlight() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return in_flight_.size();
}

size_t FakeBackend::Submissions() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return submissions_;
}

bool FakeBackend::WaitForCancels(size_t count, std::chrono::seconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The count covers all cancels since construction, so earlier ones satisfy the wait too. False
    // means the limit ran out first.
    return changed_.wait_for(lock, limit, [&] { return cancels_ >= count; });
}

libusb_transfer* FakeBackend::Take()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (in_flight_.empty())
    {
        return nullptr;
    }
    // Oldest first. The transfer is no longer in flight from here on, and the caller has to
    // complete it.
    libusb_transfer* transfer = in_flight_.front();
    in_flight_.pop_front();
    return transfer;
}

void FakeBackend::Complete(libusb_transfer* transfer, int status, const std::vector<Packet>& packets)
{
    transfer->status = static_cast<libusb_transfer_status>(status);
    int offset = 0;
    for (int i = 0; i < transfer->num_iso_packets; ++i)
    {
        libusb_iso_packet_descriptor& desc = transfer->iso_packet_desc[i];
        // Packets the test did not supply complete without error and with zero bytes.
        const Packet* packet =
            static_cast<size_t>(i) < packets.size() ? &packets[static_cast<size_t>(i)] : nullptr;
        desc.status =
            packet ? static_cast<libusb_transfer_status>(packet->status) : LIBUSB_TRANSFER_COMPLETED;
        // A packet never holds more than its slot of the buffer, as with a real device.
        size_t length = packet ? std::min<size_t>(packet->data.size(), desc.length) : 0;
        desc.actual_length = static_cast<unsigned int>(length);
        if (length > 0)
        {
            std::memcpy(transfer->buffer + offset, packet->data.data(), length);
        }
        // The step is the slot's length, not the bytes received: with slots of 192, the third
        // packet starts at 384 even if the first was short.
        offset += static_cast<int>(desc.length);
    }
    // Called last and without the mutex, because a callback that resubmits enters submit_transfer,
    // which locks it. The transfer is not used afterwards, so the callback may free it.
    transfer->callback(transfer);
}

size_t FakeBackend::CompleteAll(int status)
{
    // The count is fixed before the loop. Transfers that callbacks resubmit join the end of the
    // queue and wait for the next round, so the loop ends.
    size_t count = InFlight();
    for (size_t i = 0; i < count; ++i)
    {
        if (libusb_transfer* transfer = Take())
        {
            Complete(transfer, status);
        }
    }
    return count;
}

}  // namespace uac::fixtures
