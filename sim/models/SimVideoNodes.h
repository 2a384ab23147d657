#pragma once
// The V4L2 video nodes of the simulated board (HW::IVideoNodes): a camera's capture node that
// fills memory-mapped buffers with numbered frames, the camera's metadata node, and a video gadget
// function's output node that takes user-pointer buffers, "sends" them to the host and carries the
// UVC gadget events a test injects as the host would send them.
//
// It pushes back as the kernel's nodes do: an ioctl the node does not serve answers ENOTTY, a
// buffer asked before its node has buffers EINVAL, freeing capture buffers still mapped EBUSY, a
// dequeue with nothing done EAGAIN, a missing event ENOENT, and every call on a node whose device
// is gone ENODEV (select then reports it ready, as a hung-up node polls).
//
// Frames: frame n (from 0) of the camera is bytesused bytes whose first four hold n
// (little-endian) and whose byte i beyond holds (n + i) & 0xff; bytesused is the format's image
// size (width x height x 2 unless set). The output node keeps a copy of each buffer it sends, as
// the host would receive it.
//
// Descriptors are real (eventfd) numbers, so they never clash with the process's own and fit a
// select set. Thread rules: every call may come from any thread; one mutex guards every node.

#include <linux/usb/g_uvc.h>
#include <linux/videodev2.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hw/HardwareSeam.h"

class SimVideoNodes : public HW::IVideoNodes
{
public:
    enum class Kind_e
    {
        Capture,
        Metadata,
        Output,
    };

    // What a test reads back of a node.
    struct CameraState
    {
        v4l2_pix_format format{};
        v4l2_fract timePerFrame{};
        int32_t brightness = 0;
        bool streaming = false;
        uint32_t framesProduced = 0;
        uint32_t buffersMapped = 0;
        uint32_t buffersAllocated = 0;
    };
    struct GadgetState
    {
        bool streaming = false;
        uint32_t buffersAllocated = 0;
        std::vector<uint32_t> subscribed;  // event types, in subscription order
        std::vector<uvc_request_data> responses;
        std::vector<std::vector<uint8_t>> sent;    // the frames as the host got them
        std::vector<unsigned long> sentAddresses;  // the user pointer of each
        size_t pendingEvents = 0;                  // injected, not yet dequeued
    };

    SimVideoNodes() = default;
    ~SimVideoNodes() override;
    SimVideoNodes(const SimVideoNodes&) = delete;
    SimVideoNodes& operator=(const SimVideoNodes&) = delete;

    // A node at a unit path ("/dev/video0"). A capture node starts in width x height, fourcc.
    void AddNode(const std::string& path, Kind_e kind, uint32_t fourcc = V4L2_PIX_FMT_YUYV,
                 uint32_t width = 64, uint32_t height = 48);
    void RemoveNode(const std::string& path);
    // The device behind the node is gone: every call answers ENODEV.
    void SetGone(const std::string& path);
    // Node variants that push back: no streaming capability, a disabled brightness control, at
    // most `limit` buffers granted, the capability query failing with `error` (0: none).
    void SetNoStreaming(const std::string& path);
    void SetBrightnessDisabled(const std::string& path);
    void SetGrantLimit(const std::string& path, uint32_t limit);
    void SetQueryError(const std::string& path, int error);
    // Every select fails with error (0: none), as with a descriptor closed under it.
    void SetSelectError(int error);
    // Whether the output node keeps a copy of what it sends (default: yes); a long run turns it off.
    void SetKeepSent(const std::string& path, bool keep);
    // The camera produces at most this many frames in all (default: without end).
    void SetFrameLimit(const std::string& path, uint32_t limit);
    // One UVC gadget event (UVC_EVENT_*) with its payload (struct uvc_event's bytes).
    void InjectEvent(const std::string& path, uint32_t type, const void* data = nullptr, size_t size = 0);

    CameraState Camera(const std::string& path) const;
    GadgetState Gadget(const std::string& path) const;
    // The bytes of camera frame n of bytesused bytes (what the output must have sent).
    static std::vector<uint8_t> FrameBytes(uint32_t n, uint32_t bytesused);

    // HW::IVideoNodes
    int Open(const std::string& path, int flags) override;
    int Close(int fd) override;
    int Ioctl(int fd, unsigned long request, void* arg) override;
    void* Mmap(size_t length, int prot, int flags, int fd, off_t offset) override;
    int Munmap(void* address, size_t length) override;
    int Select(int nfds, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds, timeval* timeout) override;

private:
    struct Node
    {
        Kind_e kind = Kind_e::Capture;
        bool gone = false;
        bool noStreaming = false;
        bool brightnessDisabled = false;
        uint32_t grantLimit = 32;
        int queryError = 0;
        uint32_t frameLimit = UINT32_MAX;
        bool keepSent = true;
        CameraState camera;
        GadgetState gadget;
        std::vector<std::vector<uint8_t>> memory;  // capture buffers
        std::vector<bool> mapped;
        std::vector<uint32_t> queued;   // indexes, in queueing order
        std::vector<v4l2_buffer> done;  // output buffers sent, awaiting dequeue
        std::vector<v4l2_event> events;
    };

    Node* NodeOf(int fd);
    Node& At(const std::string& path);
    int IoctlLocked(Node& node, unsigned long request, void* arg);
    int Buffers(Node& node, unsigned long request, v4l2_buffer& buffer);
    static bool Readable(const Node& node);
    static bool Writable(const Node& node);
    static bool Exceptional(const Node& node);

    mutable std::mutex m_mutex;  // guards every member below
    std::condition_variable m_changed;
    std::map<std::string, std::shared_ptr<Node>> m_nodes;  // by unit path
    std::map<int, std::shared_ptr<Node>> m_open;           // by descriptor
    int m_selectError = 0;
};
