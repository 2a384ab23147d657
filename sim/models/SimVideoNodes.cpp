#include "sim/models/SimVideoNodes.h"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace
{
// mmap offsets of capture buffers: index times this, as a driver hands out page-aligned cookies.
constexpr uint32_t OFFSET_STEP = 0x10000;

int Fail(int error)
{
    errno = error;
    return -1;
}
}  // namespace

SimVideoNodes::~SimVideoNodes()
{
    for (const auto& [fd, node] : m_open)
        ::close(fd);
}

void SimVideoNodes::AddNode(const std::string& path, Kind_e kind, uint32_t fourcc, uint32_t width,
                            uint32_t height)
{
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->camera.format.width = width;
    node->camera.format.height = height;
    node->camera.format.pixelformat = fourcc;
    node->camera.format.sizeimage = width * height * 2;
    node->camera.brightness = 128;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nodes[path] = std::move(node);
}

void SimVideoNodes::RemoveNode(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nodes.erase(path);
}

SimVideoNodes::Node& SimVideoNodes::At(const std::string& path)
{
    return *m_nodes.at(path);
}

void SimVideoNodes::SetGone(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    At(path).gone = true;
    m_changed.notify_all();
}

void SimVideoNodes::SetNoStreaming(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    At(path).noStreaming = true;
}

void SimVideoNodes::SetBrightnessDisabled(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    At(path).brightnessDisabled = true;
}

void SimVideoNodes::SetGrantLimit(const std::string& path, uint32_t limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    At(path).grantLimit = limit;
}

void SimVideoNodes::SetQueryError(const std::string& path, int error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    At(path).queryError = error;
}

void SimVideoNodes::SetSelectError(int error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_selectError = error;
    m_changed.notify_all();
}

void SimVideoNodes::SetKeepSent(const std::string& path, bool keep)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    At(path).keepSent = keep;
}

void SimVideoNodes::SetFrameLimit(const std::string& path, uint32_t limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    At(path).frameLimit = limit;
    m_changed.notify_all();
}

void SimVideoNodes::InjectEvent(const std::string& path, uint32_t type, const void* data, size_t size)
{
    v4l2_event event{};
    event.type = type;
    if (data != nullptr && size > 0)
        memcpy(event.u.data, data, std::min(size, sizeof(event.u.data)));
    std::lock_guard<std::mutex> lock(m_mutex);
    At(path).events.push_back(event);
    m_changed.notify_all();
}

SimVideoNodes::CameraState SimVideoNodes::Camera(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Node& node = *m_nodes.at(path);
    CameraState state = node.camera;
    state.buffersAllocated = static_cast<uint32_t>(node.memory.size());
    state.buffersMapped = static_cast<uint32_t>(std::count(node.mapped.begin(), node.mapped.end(), true));
    return state;
}

SimVideoNodes::GadgetState SimVideoNodes::Gadget(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Node& node = *m_nodes.at(path);
    GadgetState state = node.gadget;
    state.pendingEvents = node.events.size();
    return state;
}

std::vector<uint8_t> SimVideoNodes::FrameBytes(uint32_t n, uint32_t bytesused)
{
    std::vector<uint8_t> bytes(bytesused);
    for (uint32_t i = 0; i < bytesused; ++i)
        bytes[i] = i < 4 ? static_cast<uint8_t>(n >> (8 * i)) : static_cast<uint8_t>(n + i);
    return bytes;
}

SimVideoNodes::Node* SimVideoNodes::NodeOf(int fd)
{
    const auto it = m_open.find(fd);
    return it == m_open.end() ? nullptr : it->second.get();
}

int SimVideoNodes::Open(const std::string& path, int)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_nodes.find(path);
    if (it == m_nodes.end())
        return Fail(ENOENT);
    if (it->second->gone)
        return Fail(ENODEV);
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0)
        return -1;
    m_open[fd] = it->second;
    return fd;
}

int SimVideoNodes::Close(int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_open.erase(fd) == 0)
        return Fail(EBADF);
    return ::close(fd);
}

int SimVideoNodes::Ioctl(int fd, unsigned long request, void* arg)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Node* node = NodeOf(fd);
    if (!node)
        return Fail(EBADF);
    if (node->gone)
        return Fail(ENODEV);
    const int rc = IoctlLocked(*node, request, arg);
    m_changed.notify_all();
    return rc;
}

int SimVideoNodes::IoctlLocked(Node& node, unsigned long request, void* arg)
{
    const bool capture = node.kind == Kind_e::Capture;
    const bool output = node.kind == Kind_e::Output;
    const uint32_t ownType = output ? V4L2_BUF_TYPE_VIDEO_OUTPUT : V4L2_BUF_TYPE_VIDEO_CAPTURE;
    switch (request)
    {
        case VIDIOC_QUERYCAP:
        {
            if (node.queryError != 0)
                return Fail(node.queryError);
            auto& caps = *static_cast<v4l2_capability*>(arg);
            caps = {};
            const uint32_t streaming = node.noStreaming ? 0 : V4L2_CAP_STREAMING;
            if (output)
            {
                caps.device_caps = V4L2_CAP_VIDEO_OUTPUT | streaming;
                caps.capabilities = caps.device_caps | V4L2_CAP_DEVICE_CAPS;
            }
            else
            {
                // A camera's two nodes report the device's capabilities alike; only the node's own
                // tell the picture node from the metadata node.
                caps.device_caps = (capture ? V4L2_CAP_VIDEO_CAPTURE : V4L2_CAP_META_CAPTURE) | streaming;
                caps.capabilities =
                    V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | streaming | V4L2_CAP_DEVICE_CAPS;
            }
            return 0;
        }
        case VIDIOC_REQBUFS:
        {
            auto& req = *static_cast<v4l2_requestbuffers*>(arg);
            const uint32_t memory = output ? V4L2_MEMORY_USERPTR : V4L2_MEMORY_MMAP;
            if (node.kind == Kind_e::Metadata || req.type != ownType || req.memory != memory)
                return Fail(EINVAL);
            if (node.camera.streaming || node.gadget.streaming)
                return Fail(EBUSY);
            if (std::count(node.mapped.begin(), node.mapped.end(), true) != 0)
                return Fail(EBUSY);
            req.count = std::min(req.count, node.grantLimit);
            node.queued.clear();
            node.done.clear();
            node.mapped.assign(capture ? req.count : 0, false);
            node.memory.assign(capture ? req.count : 0, std::vector<uint8_t>(node.camera.format.sizeimage));
            node.gadget.buffersAllocated = output ? req.count : 0;
            return 0;
        }
        case VIDIOC_QUERYBUF:
        case VIDIOC_QBUF:
        case VIDIOC_DQBUF:
        {
            auto& buffer = *static_cast<v4l2_buffer*>(arg);
            if (buffer.type != ownType || node.kind == Kind_e::Metadata)
                return Fail(EINVAL);
            return Buffers(node, request, buffer);
        }
        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF:
        {
            if (*static_cast<int*>(arg) != static_cast<int>(ownType) || node.kind == Kind_e::Metadata)
                return Fail(EINVAL);
            const bool on = request == VIDIOC_STREAMON;
            (output ? node.gadget.streaming : node.camera.streaming) = on;
            if (!on)
            {
                node.queued.clear();
                node.done.clear();
            }
            return 0;
        }
        case VIDIOC_S_FMT:
        {
            auto& format = *static_cast<v4l2_format*>(arg);
            if (!capture || format.type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
                return Fail(EINVAL);
            if (!node.memory.empty())
                return Fail(EBUSY);
            v4l2_pix_format& pix = format.fmt.pix;
            if (pix.sizeimage == 0)
                pix.sizeimage = pix.width * pix.height * 2;
            node.camera.format = pix;
            return 0;
        }
        case VIDIOC_S_PARM:
        {
            auto& param = *static_cast<v4l2_streamparm*>(arg);
            if (!capture || param.type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
                return Fail(EINVAL);
            node.camera.timePerFrame = param.parm.capture.timeperframe;
            return 0;
        }
        case VIDIOC_QUERYCTRL:
        {
            auto& query = *static_cast<v4l2_queryctrl*>(arg);
            if (!capture || query.id != V4L2_CID_BRIGHTNESS)
                return Fail(EINVAL);
            query.minimum = 0;
            query.maximum = 255;
            query.step = 1;
            query.default_value = 128;
            query.flags = node.brightnessDisabled ? V4L2_CTRL_FLAG_DISABLED : 0;
            return 0;
        }
        case VIDIOC_S_CTRL:
        {
            auto& control = *static_cast<v4l2_control*>(arg);
            if (!capture || control.id != V4L2_CID_BRIGHTNESS || node.brightnessDisabled)
                return Fail(EINVAL);
            if (control.value < 0 || control.value > 255)
                return Fail(ERANGE);
            node.camera.brightness = control.value;
            return 0;
        }
        case VIDIOC_SUBSCRIBE_EVENT:
        case VIDIOC_UNSUBSCRIBE_EVENT:
        {
            if (!output)
                return Fail(EINVAL);
            const uint32_t type = static_cast<v4l2_event_subscription*>(arg)->type;
            auto& subscribed = node.gadget.subscribed;
            if (request == VIDIOC_SUBSCRIBE_EVENT)
                subscribed.push_back(type);
            else
                subscribed.erase(std::remove(subscribed.begin(), subscribed.end(), type), subscribed.end());
            return 0;
        }
        case VIDIOC_DQEVENT:
        {
            if (node.events.empty())
                return Fail(ENOENT);
            *static_cast<v4l2_event*>(arg) = node.events.front();
            node.events.erase(node.events.begin());
            return 0;
        }
        case UVCIOC_SEND_RESPONSE:
            if (!output)
                return Fail(ENOTTY);
            node.gadget.responses.push_back(*static_cast<uvc_request_data*>(arg));
            return 0;
        default:
            return Fail(ENOTTY);
    }
}

int SimVideoNodes::Buffers(Node& node, unsigned long request, v4l2_buffer& buffer)
{
    const bool output = node.kind == Kind_e::Output;
    const uint32_t count = output ? node.gadget.buffersAllocated : static_cast<uint32_t>(node.memory.size());
    if (request == VIDIOC_DQBUF)
    {
        if (output)
        {
            if (node.done.empty())
                return Fail(EAGAIN);
            buffer = node.done.front();
            node.done.erase(node.done.begin());
            return 0;
        }
        if (!node.camera.streaming || node.queued.empty() || node.camera.framesProduced >= node.frameLimit)
            return Fail(node.camera.streaming ? EAGAIN : EINVAL);
        const uint32_t index = node.queued.front();
        node.queued.erase(node.queued.begin());
        const uint32_t bytes = std::min<uint32_t>(node.camera.format.sizeimage,
                                                  static_cast<uint32_t>(node.memory[index].size()));
        const std::vector<uint8_t> frame = FrameBytes(node.camera.framesProduced++, bytes);
        std::copy(frame.begin(), frame.end(), node.memory[index].begin());
        buffer.index = index;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.bytesused = bytes;
        buffer.length = static_cast<uint32_t>(node.memory[index].size());
        buffer.m.offset = index * OFFSET_STEP;
        return 0;
    }
    if (buffer.index >= count)
        return Fail(EINVAL);
    if (request == VIDIOC_QUERYBUF)
    {
        if (output)
            return Fail(EINVAL);
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.length = static_cast<uint32_t>(node.memory[buffer.index].size());
        buffer.m.offset = buffer.index * OFFSET_STEP;
        return 0;
    }
    // VIDIOC_QBUF
    if (output)
    {
        if (buffer.memory != V4L2_MEMORY_USERPTR || buffer.m.userptr == 0 || buffer.bytesused > buffer.length)
            return Fail(EINVAL);
        // The host receives the bytes as they are when queued; the gadget is done at once.
        if (node.keepSent)
        {
            const auto* data = reinterpret_cast<const uint8_t*>(buffer.m.userptr);
            node.gadget.sent.emplace_back(data, data + buffer.bytesused);
            node.gadget.sentAddresses.push_back(buffer.m.userptr);
        }
        node.done.push_back(buffer);
        return 0;
    }
    if (buffer.memory != V4L2_MEMORY_MMAP ||
        std::find(node.queued.begin(), node.queued.end(), buffer.index) != node.queued.end())
        return Fail(EINVAL);
    node.queued.push_back(buffer.index);
    return 0;
}

void* SimVideoNodes::Mmap(size_t length, int, int, int fd, off_t offset)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Node* node = NodeOf(fd);
    if (!node || node->gone)
    {
        errno = node ? ENODEV : EBADF;
        return MAP_FAILED;
    }
    const size_t index = static_cast<size_t>(offset) / OFFSET_STEP;
    if (offset % OFFSET_STEP != 0 || index >= node->memory.size() || length > node->memory[index].size())
    {
        errno = EINVAL;
        return MAP_FAILED;
    }
    node->mapped[index] = true;
    return node->memory[index].data();
}

int SimVideoNodes::Munmap(void* address, size_t)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [path, node] : m_nodes)
    {
        for (size_t i = 0; i < node->memory.size(); ++i)
        {
            if (node->memory[i].data() == address && node->mapped[i])
            {
                node->mapped[i] = false;
                return 0;
            }
        }
    }
    return Fail(EINVAL);
}

bool SimVideoNodes::Readable(const Node& node)
{
    return node.gone ||
           (node.camera.streaming && !node.queued.empty() && node.camera.framesProduced < node.frameLimit);
}

bool SimVideoNodes::Writable(const Node& node)
{
    return node.gone || (node.gadget.streaming && !node.done.empty());
}

bool SimVideoNodes::Exceptional(const Node& node)
{
    return node.gone || !node.events.empty();
}

int SimVideoNodes::Select(int nfds, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds, timeval* timeout)
{
    const auto deadline =
        std::chrono::steady_clock::now() +
        (timeout ? std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec)
                 : std::chrono::hours(24));
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        if (m_selectError != 0)
            return Fail(m_selectError);
        fd_set r, w, e;
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_ZERO(&e);
        int ready = 0;
        for (int fd = 0; fd < nfds; ++fd)
        {
            const bool wantR = readFds && FD_ISSET(fd, readFds);
            const bool wantW = writeFds && FD_ISSET(fd, writeFds);
            const bool wantE = exceptFds && FD_ISSET(fd, exceptFds);
            if (!wantR && !wantW && !wantE)
                continue;
            const Node* node = NodeOf(fd);
            if (!node)
                return Fail(EBADF);
            for (const auto& [want, test, set] :
                 {std::tuple{wantR, &Readable, &r}, std::tuple{wantW, &Writable, &w},
                  std::tuple{wantE, &Exceptional, &e}})
            {
                if (want && test(*node))
                {
                    FD_SET(fd, set);
                    ++ready;
                }
            }
        }
        if (ready > 0 || m_changed.wait_until(lock, deadline) == std::cv_status::timeout)
        {
            if (readFds)
                *readFds = r;
            if (writeFds)
                *writeFds = w;
            if (exceptFds)
                *exceptFds = e;
            return ready;
        }
    }
}
