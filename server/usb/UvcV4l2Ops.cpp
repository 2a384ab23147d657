/*
 * Turns each relay operation into ioctls, with opening, closing and mapping also going through the
 * object that Nodes() returns. Small helpers hold the shared steps: opening with a capability
 * query, switching a stream, and requesting buffers. A capture set is built by requesting,
 * querying, mapping and queuing its buffers, and is taken down by dequeuing, unmapping and
 * requesting zero. An output set needs only the request, since its memory comes from the caller
 * with each enqueue. Failures come back as negative results, with errno read right after the
 * failing call.
 */
#include "usb/UvcV4l2Ops.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include <log4cpp/Category.hh>

#include "hw/HardwareSeam.h"

log4cpp::Category& UvcV4l2Ops::m_Log = log4cpp::Category::getInstance("qvl.usbuvcv4l2ops");

namespace
{
// Asks the seam on each call, so no reference to the nodes is kept here.
HW::IVideoNodes& Nodes()
{
    return HW::CHardwareSeam::VideoNodes();
}

// Callers read errno after a negative result, and CheckUvcDevice decides by it, so nothing that
// could change errno may be added after the inner call.
int Ioctl(int fd, unsigned long request, void* arg)
{
    return Nodes().Ioctl(fd, request, arg);
}

const char* OnOff(bool on)
{
    return on ? "Enable" : "Disable";
}

// Opens path read-write and queries its capabilities: the descriptor, or -1 with the node closed.
int OpenAndQuery(const std::string& path, v4l2_capability& caps, const char* function, const char* what)
{
    // O_NONBLOCK is not requested, so a dequeue on this descriptor can block until a buffer or
    // event is there; callers should wait for readiness first.
    const int fd = Nodes().Open(path, O_RDWR);
    if (fd < 0)
    {
        UvcV4l2Ops::m_Log.error("%s(): Open %s device %s failed", function, what, path.c_str());
        return -1;
    }
    caps = {};
    if (Ioctl(fd, VIDIOC_QUERYCAP, &caps) < 0)
    {
        UvcV4l2Ops::m_Log.error("%s(): query %s device %s failed", function, what, path.c_str());
        Nodes().Close(fd);
        return -1;
    }
    return fd;
}

int Streaming(int fd, uint32_t type, bool on, const char* function, const char* what)
{
    // VIDIOC_STREAMON and VIDIOC_STREAMOFF take a pointer to an int holding the buffer type, hence
    // the signed copy.
    int bufferType = static_cast<int>(type);
    const int rc = Ioctl(fd, on ? VIDIOC_STREAMON : VIDIOC_STREAMOFF, &bufferType);
    if (rc < 0)
    {
        // Copied before logging, because the logging calls may themselves change errno.
        const int error = errno;
        UvcV4l2Ops::m_Log.error("%s(): %s %s stream failed: %s (%d)", function, OnOff(on), what,
                                strerror(error), error);
        return rc;
    }
    UvcV4l2Ops::m_Log.debug("%s(): %s %s stream successful", function, OnOff(on), what);
    return rc;
}

// request carries the question in and the answer out: the driver overwrites count with the number
// it granted, which may differ from the number asked. A count of 0 frees the node's buffers.
int RequestBuffers(int fd, uint32_t count, uint32_t type, uint32_t memory, v4l2_requestbuffers& request)
{
    request = {};
    request.count = count;
    request.type = type;
    request.memory = memory;
    return Ioctl(fd, VIDIOC_REQBUFS, &request);
}
}  // namespace

int UvcV4l2Ops::OpenCaptureVideoDevice(const std::string& path)
{
    v4l2_capability caps{};
    const int fd = OpenAndQuery(path, caps, "OpenCaptureVideoDevice", "capture");
    if (fd < 0)
        return -1;
    if (!(caps.capabilities & V4L2_CAP_VIDEO_CAPTURE))
    {
        m_Log.error("OpenCaptureVideoDevice(): %s can't capture", path.c_str());
        Nodes().Close(fd);
        return -1;
    }
    // Memory-mapped buffers are exchanged through the streaming ioctls, so a node offering only
    // read() would pass the capture test and then fail at VIDIOC_REQBUFS.
    if (!(caps.capabilities & V4L2_CAP_STREAMING))
    {
        m_Log.error("OpenCaptureVideoDevice(): %s can't streaming", path.c_str());
        Nodes().Close(fd);
        return -1;
    }
    m_Log.debug("OpenCaptureVideoDevice(): Open capture device %s successful", path.c_str());
    return fd;
}

int UvcV4l2Ops::OpenOutputVideoDevice(const std::string& path)
{
    // The two blanks after "output" are the messages' own.
    v4l2_capability caps{};
    const int fd = OpenAndQuery(path, caps, "OpenOutputVideoDevice", "output ");
    if (fd < 0)
        return -1;
    if (!(caps.capabilities & V4L2_CAP_VIDEO_OUTPUT))
    {
        m_Log.error("OpenOutputVideoDevice(): %s can't output", path.c_str());
        Nodes().Close(fd);
        return -1;
    }
    m_Log.debug("OpenOutputVideoDevice(): Open output  device %s successful", path.c_str());
    return fd;
}

bool UvcV4l2Ops::IsCaptureVideoDevice(const std::string& path)
{
    const int fd = Nodes().Open(path, O_RDWR);
    if (fd < 0)
        return false;
    v4l2_capability caps{};
    const bool queried = Ioctl(fd, VIDIOC_QUERYCAP, &caps) >= 0;
    // Closed before the answer is judged, so every return below leaves no descriptor open.
    Nodes().Close(fd);
    if (!queried)
        return false;
    // A camera's metadata node shares the node's capabilities; only its own tell it apart.
    if (caps.capabilities & V4L2_CAP_DEVICE_CAPS)
        return (caps.device_caps & V4L2_CAP_VIDEO_CAPTURE) && !(caps.device_caps & V4L2_CAP_META_CAPTURE);
    // Without per-node capabilities, the flags of the whole device are the only evidence left.
    return caps.capabilities & V4L2_CAP_VIDEO_CAPTURE;
}

bool UvcV4l2Ops::CheckUvcDevice(int fd)
{
    v4l2_capability caps{};
    if (Ioctl(fd, VIDIOC_QUERYCAP, &caps) >= 0)
        return true;
    // Only reached after a failed query, when errno is meaningful. ENODEV gives false, for
    // instance, while EBUSY gives true.
    return errno != EIO && errno != ENODEV;
}

// Negative descriptors are ignored, so the result of a failed open can be passed in unchecked.
void UvcV4l2Ops::CloseVideoDevice(int fd)
{
    if (fd >= 0)
        Nodes().Close(fd);
}

int UvcV4l2Ops::EnableCaptureStreaming(int fd, bool on)
{
    return Streaming(fd, V4L2_BUF_TYPE_VIDEO_CAPTURE, on, "EnableCaptureStreaming", "capture");
}

int UvcV4l2Ops::EnableOutputStreaming(int fd, bool on)
{
    return Streaming(fd, V4L2_BUF_TYPE_VIDEO_OUTPUT, on, "EnableOutputStreaming", "output");
}

int UvcV4l2Ops::EnqueBuffer(int fd, v4l2_buffer& buffer)
{
    const int rc = Ioctl(fd, VIDIOC_QBUF, &buffer);
    if (rc < 0)
        m_Log.error("EnqueBuffer(): Unable to %s buffer: %s (%d)", "enque", strerror(errno), errno);
    return rc;
}

// On success the driver fills in the index, bytesused and flags, which tell the caller which
// buffer it now holds and how much of it is used.
int UvcV4l2Ops::DequeBuffer(int fd, v4l2_buffer& buffer)
{
    const int rc = Ioctl(fd, VIDIOC_DQBUF, &buffer);
    if (rc < 0)
        m_Log.error("DequeBuffer(): Unable to %s buffer: %s (%d)", "deque", strerror(errno), errno);
    return rc;
}

int UvcV4l2Ops::DequeEvent(int fd, v4l2_event& event)
{
    const int rc = Ioctl(fd, VIDIOC_DQEVENT, &event);
    if (rc < 0)
        m_Log.error("DequeEvent(): Deque event failed: %s (%d)", strerror(errno), errno);
    return rc;
}

int UvcV4l2Ops::SubscribeEvent(int fd, uint32_t type)
{
    v4l2_event_subscription subscription{};
    subscription.type = type;
    return Ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &subscription);
}

// Type and id must match the subscription; the id is 0 in both calls because both records start
// zeroed.
int UvcV4l2Ops::UnsubscribeEvent(int fd, uint32_t type)
{
    v4l2_event_subscription subscription{};
    subscription.type = type;
    return Ioctl(fd, VIDIOC_UNSUBSCRIBE_EVENT, &subscription);
}

int UvcV4l2Ops::SendResponse(int fd, UvcReqData_t& response)
{
    const int rc = Ioctl(fd, UVCIOC_SEND_RESPONSE, &response);
    if (rc < 0)
        m_Log.error("SendResponse(): Send response failed: %s (%d)", strerror(errno), errno);
    return rc;
}

// Asks the driver about the control before setting it, so a missing or disabled brightness control
// is reported as such. The value is passed on as given, without comparing it with the range the
// query returned.
int UvcV4l2Ops::SetControl(int fd, int32_t value, uint32_t id)
{
    if (id != V4L2_CID_BRIGHTNESS)
        return -EINVAL;
    v4l2_queryctrl query{};
    query.id = id;
    if (Ioctl(fd, VIDIOC_QUERYCTRL, &query) < 0)
    {
        const int error = errno;
        // EINVAL is the driver's answer for a control it does not have; the two cases differ only
        // in the message, and both return -1.
        if (error == EINVAL)
            m_Log.error("SetControl(): V4L2_CID_BRIGHTNESS error: %s (%d)", strerror(error), error);
        else
            m_Log.error("SetControl(): VIDIOC_QUERYCTRL failed: %s (%d)", strerror(error), error);
        return -1;
    }
    if (query.flags & V4L2_CTRL_FLAG_DISABLED)
    {
        m_Log.error("SetControl(): V4L2_CID_BRIGHTNESS is not supported.");
        return -EINVAL;
    }
    v4l2_control control{};
    control.id = id;
    control.value = value;
    if (Ioctl(fd, VIDIOC_S_CTRL, &control) < 0)
    {
        m_Log.error("SetControl(): VIDIOC_S_CTRL failed: %s (%d)", strerror(errno), errno);
        return -1;
    }
    m_Log.debug("SetControl(): Brightness control changed to value = 0x%x", static_cast<unsigned>(value));
    return 0;
}

int UvcV4l2Ops::SetFrameRate(int fd, const v4l2_fract& rate)
{
    v4l2_streamparm param{};
    param.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Swapped because the node wants seconds per frame: 30/1 frames per second becomes 1/30, and
    // 30000/1001 becomes 1001/30000.
    param.parm.capture.timeperframe.numerator = rate.denominator;
    param.parm.capture.timeperframe.denominator = rate.numerator;
    m_Log.debug("SetFrameRate(): Setting current framerate: %u/%u", rate.numerator, rate.denominator);
    const int rc = Ioctl(fd, VIDIOC_S_PARM, &param);
    if (rc < 0)
        m_Log.error("SetFrameRate(): unable to set frame rate: %u/%u, error: %s (%d)", rate.numerator,
                    rate.denominator, strerror(errno), errno);
    return rc;
}

int UvcV4l2Ops::SetFormat(int fd, v4l2_format& format)
{
    // Taken before the ioctl, since the driver may write another format into the record. The
    // success message therefore shows the requested code beside the size the driver settled on.
    const uint32_t fourcc = format.fmt.pix.pixelformat;
    // A FourCC holds its first character in the lowest byte, so 0x47504A4D reads as "MJPG"; the
    // final 0 ends the string.
    const char name[5] = {static_cast<char>(fourcc & 0xff), static_cast<char>((fourcc >> 8) & 0xff),
                          static_cast<char>((fourcc >> 16) & 0xff), static_cast<char>((fourcc >> 24) & 0xff),
                          0};
    const int rc = Ioctl(fd, VIDIOC_S_FMT, &format);
    if (rc < 0)
    {
        m_Log.error("SetFormat(): Unable to set format: %s, error: %s (%d)", name, strerror(errno), errno);
        return rc;
    }
    m_Log.debug("SetFormat(): Setting current format: %s %ux%u", name, format.fmt.pix.width,
                format.fmt.pix.height);
    return rc;
}

int UvcV4l2Ops::ReqOutputVideoBuffers(int fd, uint32_t count)
{
    v4l2_requestbuffers request{};
    const int rc = RequestBuffers(fd, count, V4L2_BUF_TYPE_VIDEO_OUTPUT, V4L2_MEMORY_USERPTR, request);
    if (rc < 0)
    {
        m_Log.error("ReqOutputVideoBuffers(): Request output video buffers failed: %s (%d)", strerror(errno),
                    errno);
        return rc;
    }
    // A driver can accept the request and still grant nothing, which would leave no buffer to
    // queue.
    if (request.count == 0)
    {
        m_Log.error("ReqOutputVideoBuffers(): There are no valid buffers");
        return -1;
    }
    m_Log.debug("ReqOutputVideoBuffers(): Request %u output buffers successful", request.count);
    return 0;
}

int UvcV4l2Ops::InitOutputVideoBuffers(int fd, uint32_t count)
{
    const int rc = ReqOutputVideoBuffers(fd, count);
    m_Log.debug("InitOutputVideoBuffers(): Init output video buffers successful");
    return rc;
}

// Requesting zero buffers is how V4L2 releases a set. The picture memory is not touched, as it
// belongs to the capture side.
int UvcV4l2Ops::UninitOutputVideoBuffers(int fd)
{
    v4l2_requestbuffers request{};
    const int rc = RequestBuffers(fd, 0, V4L2_BUF_TYPE_VIDEO_OUTPUT, V4L2_MEMORY_USERPTR, request);
    if (rc < 0)
    {
        m_Log.error("UninitOutputVideoBuffers(): Uninit output video buffers failed %s (%d)", strerror(errno),
                    errno);
        return rc;
    }
    m_Log.debug("UninitOutputVideoBuffers(): Uninit output video buffers successful");
    return rc;
}

// Appends to the list, so it must be empty on entry for positions to equal buffer indexes.
int UvcV4l2Ops::ReqCaptureVideoBuffers(int fd, UvcFrameBufList_t& buffers, uint32_t count)
{
    v4l2_requestbuffers request{};
    if (const int rc = RequestBuffers(fd, count, V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_MEMORY_MMAP, request);
        rc < 0)
    {
        m_Log.error("ReqCaptureVideoBuffers(): Request capture video buffers failed: %s (%d)",
                    strerror(errno), errno);
        return rc;
    }
    if (request.count == 0)
    {
        m_Log.error("ReqCaptureVideoBuffers(): There are no valid buffers");
        return -1;
    }
    // Runs to the granted count, not the requested one: if 10 are asked and 4 granted, only
    // indexes 0 to 3 exist.
    for (uint32_t index = 0; index < request.count; ++index)
    {
        auto frame = std::make_shared<UvcFrameBuf_t>();
        frame->buffer.index = index;
        frame->buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        frame->buffer.memory = V4L2_MEMORY_MMAP;
        if (Ioctl(fd, VIDIOC_QUERYBUF, &frame->buffer) < 0)
        {
            m_Log.error("ReqCaptureVideoBuffers(): Query capture video buffers failed: %s (%d)",
                        strerror(errno), errno);
            return -EINVAL;
        }
        // The offset from VIDIOC_QUERYBUF tells mmap which buffer is meant. MAP_SHARED is needed
        // so the process sees what the driver writes.
        void* start = Nodes().Mmap(frame->buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                                   frame->buffer.m.offset);
        if (start == MAP_FAILED)
        {
            m_Log.error("ReqCaptureVideoBuffers(): Unable to map capture video buffer %u: %s (%d)", index,
                        strerror(errno), errno);
            return -EINVAL;
        }
        frame->start = start;
        frame->length = frame->buffer.length;
        // Added only once mapped, so each entry can be unmapped later. A failure at index 3 leaves
        // entries 0 to 2.
        buffers.push_back(std::move(frame));
    }
    m_Log.debug("ReqCaptureVideoBuffers(): Request %u capture buffers successful", request.count);
    return 0;
}

// Hands the listed buffers to the driver to fill, using list positions as indexes. It stops at the
// first refusal, with the earlier buffers left queued.
int UvcV4l2Ops::EnqueCaptureVideoBuffers(int fd, const UvcFrameBufList_t& buffers)
{
    for (size_t index = 0; index < buffers.size(); ++index)
    {
        v4l2_buffer buffer{};
        buffer.index = static_cast<uint32_t>(index);
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (const int rc = Ioctl(fd, VIDIOC_QBUF, &buffer); rc < 0)
        {
            m_Log.error("EnqueCaptureVideoBuffers(): Enque capture video buffers failed : %s (%d)",
                        strerror(errno), errno);
            return rc;
        }
    }
    return 0;
}

int UvcV4l2Ops::InitCaptureVideoBuffers(int fd, UvcFrameBufList_t& buffers, uint32_t count)
{
    // The second call runs only if every granted buffer was mapped, so a partial set is never
    // queued.
    if (ReqCaptureVideoBuffers(fd, buffers, count) < 0 || EnqueCaptureVideoBuffers(fd, buffers) < 0)
        return -1;
    m_Log.debug("InitCaptureVideoBuffers(): Init capture video buffers successful");
    return 0;
}

int UvcV4l2Ops::UninitCaptureVideoBuffers(int fd, UvcFrameBufList_t& buffers)
{
    if (!buffers.empty())
    {
        for (auto it = buffers.begin(); it != buffers.end(); ++it)
        {
            // Only a queued buffer dequeues; the others answer EINVAL, which is as good.
            v4l2_buffer buffer = (*it)->buffer;
            (void)Ioctl(fd, VIDIOC_DQBUF, &buffer);
            // A failure at the fifth of ten entries drops the first four and keeps six. Positions
            // then no longer equal indexes, but a retry still works because each entry carries its
            // own index in its record.
            if (const int rc = Nodes().Munmap((*it)->start, (*it)->length); rc < 0)
            {
                m_Log.error("UninitCaptureVideoBuffers(): munmap failed");
                // The buffers unmapped so far leave the list: unmapping them again on a retry
                // could take away whatever the process has mapped at those addresses since.
                buffers.erase(buffers.begin(), it);
                return rc;
            }
        }
        // UvcFrameBuf_t has no destructor that unmaps, so the list may be emptied only after the
        // loop has unmapped every entry.
        buffers.clear();
    }
    // Also reached with an empty list, which frees buffers the node granted when not even the
    // first could be mapped. It follows the unmapping because a driver may refuse to free buffers
    // that are still mapped.
    v4l2_requestbuffers request{};
    if (const int rc = RequestBuffers(fd, 0, V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_MEMORY_MMAP, request); rc < 0)
        return rc;
    m_Log.debug("UninitCaptureVideoBuffers(): Uninit capture video buffers successful");
    return 0;
}
