#pragma once
// The V4L2 video nodes of the simulated board (HW::IVideoNodes): a camera's capture node that
// fills memory-mapped buffers with numbered frames, the camera's metadata node, and a video gadget
// function's output node that takes user-pointer buffers, "sends" them to the host and carries the
// UVC gadget events a test injects as the host would send them.
//
// As a board model it makes the nodes the kernel makes:
//   { "name": "video", "type": "videonodes" }
// listed after the board's USB bus and device controllers. A device plugged on the bus with a
// video control and a video streaming interface whose descriptors hold formats gets, as the
// kernel's UVC driver gives it, a capture node and then a metadata node ("/dev/video<N>", N the
// lowest free); the capture node offers the formats and frame sizes of the descriptors and starts
// in the first format's default frame. A camera whose streaming interface has no format gets no
// node, as the driver refuses it. Unplugging the device removes its nodes: a new open finds
// nothing (ENOENT) and every call on a descriptor still open answers ENODEV. Binding a gadget with
// a UVC function ("uvc.<instance>" linked into a configuration) makes the function's output node;
// unbinding removes it the same way.
//
// At the bind the model numbers the function's interfaces as the kernel's UVC function does, in
// its "control/bInterfaceNumber" and "streaming/bInterfaceNumber": interfaces are counted over the
// linked functions in the kernel's order, a HID function taking one, a UVC function two, an audio
// function three (control, capture, playback).
//
// The bus's udev enumeration of "video4linux" lists the nodes by number, each with its sysfs
// attributes: a camera's nodes "device/modalias" (the modalias of the camera's video control
// interface, "usb:v046Dp0825d0012dcEFdsc02dp01ic0Eisc01ip00in00"), an output node
// "function_name" (the function's folder name).
//
// It pushes back as the kernel's nodes do: an ioctl the node does not serve answers ENOTTY, a
// buffer asked before its node has buffers EINVAL, freeing capture buffers still mapped EBUSY, a
// dequeue with nothing done EAGAIN, a missing event ENOENT, and every call on a node whose device
// is gone ENODEV (select then reports it ready, as a hung-up node polls). A format set on a camera
// node of a plugged device is fitted to what the camera offers, as its driver fits it: an unknown
// pixel format becomes the first, the size the nearest frame's.
//
// Frames: frame n (from 0) of the camera is bytesused bytes whose first four hold n
// (little-endian) and whose byte i beyond holds (n + i) & 0xff; bytesused is the format's image
// size (width x height x 2 unless set). The output node keeps a copy of each buffer it sends, as
// the host would receive it.
//
// Control ops:
//   {"op": "video.state"} -> {"nodes": [{"path", "kind": "capture"|"metadata"|"output",
//                            "busid" or "function", "pixelformat", "width", "height",
//                            "streaming", "frames", "sent"}]}
//   {"op": "video.event", "path": P, "type": T [, "data": [bytes]]}
//        one UVC gadget event (UVC_EVENT_*) for output node P, as the host sends it
//
// Descriptors are real (eventfd) numbers, so they never clash with the process's own and fit a
// select set. Thread rules: every call may come from any thread; one mutex guards every node,
// taken after the USB bus's and the device controllers' (which call in with theirs held).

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
#include "sim/SimModel.h"
#include "sim/models/SimUsbBus.h"
#include "sim/models/SimUsbDeviceControllers.h"

class SimVideoNodes : public SimModel,
                      public HW::IVideoNodes,
                      private SimUsbBus::IClassDriver,
                      private SimUsbDeviceControllers::IFunctionDriver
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

    // A format a camera offers: its pixel format and frame sizes, in descriptor order.
    struct Format
    {
        uint32_t fourcc = 0;
        std::vector<std::pair<uint32_t, uint32_t>> sizes;  // width, height
        size_t defaultFrame = 0;                           // into sizes
    };

    explicit SimVideoNodes(std::string name = "video");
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

    bool Attach(SimBoard& board, const nlohmann::json& config) override;
    void Detach() override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // The formats of a device's video streaming interface and the modalias of its video control
    // interface; false when the device is no camera the UVC driver takes (no video control or
    // streaming interface, descriptors cut short, no format).
    [[nodiscard]] static bool CameraOf(const SimUsbFixture& fixture, std::vector<Format>& formats,
                                       std::string& modalias);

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
        std::vector<Format> formats;                    // what a plugged camera offers; empty: anything goes
        std::string busId;                              // of the plugged device that made it
        std::string gadgetPath;                         // of the bound gadget that made it
        std::map<std::string, std::string> attributes;  // sysfs, as udev reads them
    };

    // SimUsbBus::IClassDriver
    void DevicePlugged(const SimUsbBus::Device& device) override;
    void DeviceUnplugged(const SimUsbBus::Device& device) override;
    void UdevDevices(const std::string& subsystem, std::vector<HW::UdevNode>& nodes) override;
    // SimUsbDeviceControllers::IFunctionDriver
    void GadgetBound(const std::string& gadgetPath, const std::vector<std::string>& functions) override;
    void GadgetUnbound(const std::string& gadgetPath) override;

    static std::shared_ptr<Node> MakeNode(Kind_e kind, uint32_t fourcc, uint32_t width, uint32_t height);
    // "/dev/video<N>", N the lowest no node has.
    std::string FreePathLocked() const;
    // Takes away the nodes for which gone(node) holds; a descriptor still open keeps its node, gone.
    template <class Gone>
    void RemoveLocked(Gone gone);
    static void FitFormat(const Node& node, v4l2_pix_format& pix);

    Node* NodeOf(int fd);
    Node& At(const std::string& path);
    int IoctlLocked(Node& node, unsigned long request, void* arg);
    int Buffers(Node& node, unsigned long request, v4l2_buffer& buffer);
    static bool Readable(const Node& node);
    static bool Writable(const Node& node);
    static bool Exceptional(const Node& node);

    SimBoard* m_board = nullptr;                       // set by Attach; outlives the model
    SimUsbBus* m_bus = nullptr;                        // set by Attach; outlives the model
    SimUsbDeviceControllers* m_controllers = nullptr;  // set by Attach; outlives the model

    mutable std::mutex m_mutex;  // guards every member below
    std::condition_variable m_changed;
    std::map<std::string, std::shared_ptr<Node>> m_nodes;  // by unit path
    std::map<int, std::shared_ptr<Node>> m_open;           // by descriptor
    int m_selectError = 0;
};
