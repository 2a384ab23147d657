#pragma once
// Every V4L2 and UVC-gadget call of the camera relay in one place: opening and checking the
// camera's capture node and the video gadget function's output node, buffer sets on both,
// streaming on and off, events, the gadget's response call and the three camera settings the relay
// changes (brightness, format, frame rate).
//
// Each operation is a thin wrapper around one or a few ioctls on a descriptor the caller owns,
// reached through the hardware seam (HW::CHardwareSeam::VideoNodes). The capture node is always
// used with the capture buffer type and memory-mapped buffers, the output node with the output
// type and user-pointer buffers.
//
// Errors: every operation returns 0 (or a descriptor) on success and the failing call's result
// (normally -1) or the value its comment names on failure, and logs each outcome once under
// "qvl.usbuvcv4l2ops"; nothing retries or throws, so callers may mostly ignore results. A node
// opened here and found unsuitable is closed before the operation returns.
//
// Threads: no state and no lock; each descriptor is used by one thread at a time.

#include <linux/usb/g_uvc.h>
#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace log4cpp
{
class Category;
}

// The response record of the UVC gadget (UVCIOC_SEND_RESPONSE): a negative length stalls the
// request.
using UvcReqData_t = uvc_request_data;

// One memory-mapped capture buffer: the V4L2 record as the capture node described it, where it is
// mapped in this process, and the mapped length (0 when the mapping failed).
struct UvcFrameBuf_t
{
    v4l2_buffer buffer{};
    void* start = nullptr;
    size_t length = 0;
};

// Position in the list = V4L2 buffer index.
using UvcFrameBufList_t = std::vector<std::shared_ptr<UvcFrameBuf_t>>;

class UvcV4l2Ops
{
public:
    static log4cpp::Category& m_Log;

    // Opens read-write and checks the node captures and streams: a descriptor, or -1.
    [[nodiscard]] static int OpenCaptureVideoDevice(const std::string& path);
    // Opens read-write and checks the node is a video output: a descriptor, or -1.
    [[nodiscard]] static int OpenOutputVideoDevice(const std::string& path);
    // Whether the node captures pictures (a camera's metadata node does not). Closes it again.
    [[nodiscard]] static bool IsCaptureVideoDevice(const std::string& path);
    // False only when the node answers EIO or ENODEV (the camera gone); any other answer counts
    // as working.
    [[nodiscard]] static bool CheckUvcDevice(int fd);
    // Closes a descriptor from the open calls above.
    static void CloseVideoDevice(int fd);

    static int EnableCaptureStreaming(int fd, bool on);
    static int EnableOutputStreaming(int fd, bool on);

    static int EnqueBuffer(int fd, v4l2_buffer& buffer);
    // The caller sets the record's type and memory.
    static int DequeBuffer(int fd, v4l2_buffer& buffer);
    static int DequeEvent(int fd, v4l2_event& event);
    static int SubscribeEvent(int fd, uint32_t type);
    static int UnsubscribeEvent(int fd, uint32_t type);
    static int SendResponse(int fd, UvcReqData_t& response);

    // Only V4L2_CID_BRIGHTNESS is served: -22 for any other id or a disabled control, -1 when the
    // control cannot be queried or set.
    static int SetControl(int fd, int32_t value, uint32_t id);
    // rate is frames per second (numerator / denominator); the node takes its inverse as the time
    // per frame.
    static int SetFrameRate(int fd, const v4l2_fract& rate);
    static int SetFormat(int fd, v4l2_format& format);

    // Asks count user-pointer output buffers; -1 when none is granted.
    static int ReqOutputVideoBuffers(int fd, uint32_t count);
    static int InitOutputVideoBuffers(int fd, uint32_t count);
    static int UninitOutputVideoBuffers(int fd);
    // Asks count memory-mapped capture buffers and maps each granted one into buffers. Buffers
    // mapped before a failure stay in the list (-22) for UninitCaptureVideoBuffers to release.
    static int ReqCaptureVideoBuffers(int fd, UvcFrameBufList_t& buffers, uint32_t count);
    static int EnqueCaptureVideoBuffers(int fd, const UvcFrameBufList_t& buffers);
    static int InitCaptureVideoBuffers(int fd, UvcFrameBufList_t& buffers, uint32_t count);
    // Dequeues and unmaps every buffer, empties the list and frees the node's buffers. A failed
    // unmap returns at once, the list keeping that buffer and those after it.
    static int UninitCaptureVideoBuffers(int fd, UvcFrameBufList_t& buffers);
};
