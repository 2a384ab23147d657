#pragma once
// A back end that answers the device handle's requests itself and holds submitted transfers
// until the test completes them, so the streaming rules run without a device.
//
// Transfers are allocated and freed by libusb as in production. A test takes a transfer that
// is in flight and completes it with a status and packets; the completion function runs on
// the test's thread and may resubmit, which puts the transfer back in flight.
// Thread rules: every member may be called from any thread (the stream's stop runs on another
// thread in some tests); the lock is never held while a completion function runs.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <tuple>
#include <vector>

#include "libuac/uac_backend.h"

namespace uac::fixtures
{

struct ControlRequest
{
    uint8_t requestType;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    std::vector<uint8_t> data;  // what the host sent (OUT) or the length asked (IN, zeros)
};

// bmRequestType, bRequest, wValue, wIndex and wLength of a recorded request, to compare in one go.
inline std::tuple<int, int, int, int, size_t> SetupPacket(const ControlRequest& r)
{
    return {r.requestType, r.request, r.value, r.index, r.data.size()};
}

struct Packet
{
    std::vector<uint8_t> data;
    int status = LIBUSB_TRANSFER_COMPLETED;
};

class FakeBackend : public uac_libusb_backend
{
public:
    int claim_interface(libusb_device_handle* handle, int interface_number) override;
    int release_interface(libusb_device_handle* handle, int interface_number) override;
    int set_interface_alt_setting(libusb_device_handle* handle, int interface_number,
                                  int alt_setting) override;
    int control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t request, uint16_t value,
                         uint16_t index, unsigned char* data, uint16_t length,
                         unsigned int timeout_ms) override;
    int submit_transfer(libusb_transfer* transfer) override;
    int cancel_transfer(libusb_transfer* transfer) override;

    // Results the next requests give.
    void SetReleaseResult(int result);
    void SetAltSettingResult(int result);
    void SetSubmitResult(int result);
    // The bytes an IN control request reads, and its result when negative.
    void SetControlReply(std::vector<uint8_t> reply, int result = 0);

    std::vector<int> Claims() const;
    std::vector<int> Releases() const;
    std::vector<std::pair<int, int>> AltSettings() const;
    std::vector<ControlRequest> Controls() const;
    size_t InFlight() const;
    size_t Submissions() const;
    // Waits (bounded) until at least `count` cancellations were asked.
    bool WaitForCancels(size_t count, std::chrono::seconds limit = std::chrono::seconds(10));

    // Takes the oldest transfer in flight (nullptr when none) and completes it.
    libusb_transfer* Take();
    static void Complete(libusb_transfer* transfer, int status, const std::vector<Packet>& packets = {});
    // Completes every transfer in flight once with the status; returns how many.
    size_t CompleteAll(int status);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int release_result_ = 0;  // guarded by mutex_, as every member below
    int alt_setting_result_ = 0;
    int submit_result_ = 0;
    std::vector<uint8_t> control_reply_;
    int control_result_ = 0;
    std::vector<int> claims_;
    std::vector<int> releases_;
    std::vector<std::pair<int, int>> alt_settings_;
    std::vector<ControlRequest> controls_;
    std::deque<libusb_transfer*> in_flight_;
    size_t submissions_ = 0;
    size_t cancels_ = 0;
};

}  // namespace uac::fixtures
