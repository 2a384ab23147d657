/*
 * Plays the V4L2 device nodes of the simulated board: cameras plugged into the USB host bus model
 * and UVC functions of a bound gadget become nodes that a caller opens, drives by ioctl and waits
 * on with Select. The plug and bind callbacks fill m_nodes; Open ties a descriptor to its node in
 * m_open by shared ownership, so a removed node lives on until its descriptors close. One mutex
 * guards nodes, descriptors and buffers, and m_changed wakes waiting Select calls when a node may
 * have become ready. Camera frames are made at the moment a buffer is dequeued, not by a thread or
 * a clock.
 */
#include "sim/models/SimVideoNodes.h"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include <log4cpp/Category.hh>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"

namespace
{
// Nothing reads this constant; it exists for its initialiser, which registers the model under
// "videonodes" during static initialisation.
const auto s_videoNodesRegistration = RegisterSimModel<SimVideoNodes>("videonodes");

log4cpp::Category& VideoNodesLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimVideoNodes");
}

constexpr uint8_t CLASS_VIDEO = 0x0e;
constexpr uint8_t SUBCLASS_CONTROL = 0x01;
constexpr uint8_t SUBCLASS_STREAMING = 0x02;
// Descriptor type of the class-specific blocks; CameraOf skips blocks of other types found among
// the streaming interface's extra bytes.
constexpr uint8_t CS_INTERFACE = 0x24;
// Video streaming descriptor subtypes whose formats and frames the UVC driver takes.
constexpr uint8_t VS_FORMAT_UNCOMPRESSED = 0x04;
constexpr uint8_t VS_FRAME_UNCOMPRESSED = 0x05;
constexpr uint8_t VS_FORMAT_MJPEG = 0x06;
constexpr uint8_t VS_FRAME_MJPEG = 0x07;
constexpr uint8_t VS_FORMAT_FRAME_BASED = 0x10;
constexpr uint8_t VS_FRAME_FRAME_BASED = 0x11;
const std::string kVideoPrefix = "/dev/video";
const std::string kUvcPrefix = "uvc.";

// USB descriptors are little-endian and fields may be unaligned, so the value is put together
// bytewise: 0x80, 0x02 gives 0x0280 = 640.
uint32_t Le16(const uint8_t* p)
{
    return p[0] | p[1] << 8;
}

// The interfaces the kernel gives a gadget function of this folder name.
unsigned InterfaceCount(const std::string& function)
{
    // The prefix includes the dot, so the folder "uvc.0" matches. These counts decide the
    // interface numbers GadgetBound hands out, so a wrong count shifts the numbers of the
    // functions after it.
    if (function.compare(0, kUvcPrefix.size(), kUvcPrefix) == 0)
        return 2;  // control, streaming
    if (function.compare(0, 5, "uac1.") == 0 || function.compare(0, 5, "uac2.") == 0)
        return 3;  // control, capture, playback
    return 1;
}

// The number of "/dev/video<N>".
unsigned long NodeNumber(const std::string& path)
{
    // Reads the digits behind the prefix. The path must start with kVideoPrefix or be at least
    // that long, since the pointer is moved without a check.
    return std::strtoul(path.c_str() + kVideoPrefix.size(), nullptr, 10);
}

// mmap offsets of capture buffers: index times this, as a driver hands out page-aligned cookies.
constexpr uint32_t OFFSET_STEP = 0x10000;

// Gives the system call convention of -1 with errno set, so that the callers can write "return
// Fail(...)" in one step.
int Fail(int error)
{
    errno = error;
    return -1;
}
}  // namespace

SimVideoNodes::SimVideoNodes(std::string name) : SimModel(std::move(name)) {}

// Descriptors a caller left open are real eventfds and would leak with the model, so they are
// closed here.
SimVideoNodes::~SimVideoNodes()
{
    for (const auto& [fd, node] : m_open)
        ::close(fd);
}

// Builds a node that no map holds yet, which is why no lock is needed. The formats list stays
// empty, and FitFormat then takes whatever format is asked for.
std::shared_ptr<SimVideoNodes::Node> SimVideoNodes::MakeNode(Kind_e kind, uint32_t fourcc, uint32_t width,
                                                             uint32_t height)
{
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->camera.format.width = width;
    node->camera.format.height = height;
    node->camera.format.pixelformat = fourcc;
    // Two bytes per pixel, the size of a YUYV picture: 640 x 480 gives 614400. S_FMT uses the same
    // rule when it has to work out a size.
    node->camera.format.sizeimage = width * height * 2;
    node->camera.brightness = 128;
    return node;
}

// Adds a node at a path of the caller's choice. If the path is taken, the new node replaces the
// old one there, while descriptors opened before keep working on the old node.
void SimVideoNodes::AddNode(const std::string& path, Kind_e kind, uint32_t fourcc, uint32_t width,
                            uint32_t height)
{
    auto node = MakeNode(kind, fourcc, width, height);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nodes[path] = std::move(node);
}

// ----- the board model

bool SimVideoNodes::Attach(SimBoard& board, const nlohmann::json&)
{
    // The board accepts one server of video nodes; a second model fails here, before it has
    // registered with the bus or the controllers.
    if (!board.ServeVideoNodes(*this))
    {
        VideoNodesLog().error("Attach: %s: the board already has video nodes", Name().c_str());
        return false;
    }
    // Set before the registrations below, because GadgetBound goes through m_board to find the
    // function's folder on the host.
    m_board = &board;
    // Without a bus or controllers no node comes by itself; a test adds its own.
    m_bus = dynamic_cast<SimUsbBus*>(board.UsbHostBus());
    // The cast gives null when the board has no such model or one of another kind, and the
    // registration is then skipped.
    m_controllers = dynamic_cast<SimUsbDeviceControllers*>(board.UsbDeviceControllers());
    if (m_bus)
        m_bus->Register(static_cast<SimUsbBus::IClassDriver*>(this));
    if (m_controllers)
        m_controllers->Register(static_cast<SimUsbDeviceControllers::IFunctionDriver*>(this));
    return true;
}

// Unregisters while the pointers are still set, then clears them, so a second Detach does nothing.
// Nodes and open descriptors stay as they are.
void SimVideoNodes::Detach()
{
    if (m_controllers)
        m_controllers->Unregister(static_cast<SimUsbDeviceControllers::IFunctionDriver*>(this));
    if (m_bus)
        m_bus->Unregister(static_cast<SimUsbBus::IClassDriver*>(this));
    m_controllers = nullptr;
    m_bus = nullptr;
}

// Decides whether a USB device is a camera the UVC driver would take, and collects its formats
// with their frame sizes. It needs a video control and a video streaming interface and at least
// one format with a frame; a malformed descriptor rejects the whole device. Parsing goes into
// local lists, and modalias is written on success alone.
bool SimVideoNodes::CameraOf(const SimUsbFixture& fixture, std::vector<Format>& formats,
                             std::string& modalias)
{
    HW::UsbDeviceDescriptor device;
    HW::UsbConfigDescriptor config;
    if (fixture.DeviceDescriptor(device) != 0 || fixture.ConfigDescriptor(0, config) != 0)
        return false;
    const HW::UsbInterfaceSetting* control = nullptr;
    const HW::UsbInterfaceSetting* streaming = nullptr;
    for (const auto& interface : config.interfaces)
    {
        // An interface is judged by its first setting, and the first match of each subclass is
        // kept. The format descriptors are then read from that setting's extra bytes.
        if (interface.empty() || interface[0].bInterfaceClass != CLASS_VIDEO)
            continue;
        if (!control && interface[0].bInterfaceSubClass == SUBCLASS_CONTROL)
            control = &interface[0];
        if (!streaming && interface[0].bInterfaceSubClass == SUBCLASS_STREAMING)
            streaming = &interface[0];
    }
    if (!control || !streaming)
        return false;
    std::vector<Format> parsed;
    // This list, indexes and parsed grow together, so entry i of each belongs to the same format.
    std::vector<uint8_t> defaults;  // each format's bDefaultFrameIndex
    std::vector<std::vector<uint8_t>> indexes;
    const std::vector<uint8_t>& extra = streaming->extra;
    for (size_t at = 0; at < extra.size();)
    {
        const uint8_t* d = extra.data() + at;
        const size_t length = d[0];
        // Three bytes are needed because type and subtype are read below. The check also stops a
        // zero length, which would keep the loop on the same spot for good, and a block reaching
        // past the end.
        if (length < 3 || at + length > extra.size())
            return false;
        at += length;
        if (d[1] != CS_INTERFACE)
            continue;
        if (d[2] == VS_FORMAT_UNCOMPRESSED || d[2] == VS_FORMAT_FRAME_BASED)
        {
            // The GUID's first four bytes are the FourCC; YUY2 is V4L2's YUYV.
            if (length < 23)
                return false;
            Format format;
            // The code is little-endian: the bytes 'Y', 'U', 'Y', '2' (59 55 59 32 hex) give
            // 0x32595559. The cast keeps the top byte's shift out of the sign bit of an int.
            format.fourcc = d[5] | d[6] << 8 | d[7] << 16 | uint32_t(d[8]) << 24;
            if (format.fourcc == v4l2_fourcc('Y', 'U', 'Y', '2'))
                format.fourcc = V4L2_PIX_FMT_YUYV;
            parsed.push_back(format);
            // Byte 22 is the last one read here, hence the minimum length of 23 above.
            defaults.push_back(d[22]);
            indexes.emplace_back();
        }
        else if (d[2] == VS_FORMAT_MJPEG)
        {
            if (length < 7)
                return false;
            parsed.push_back({V4L2_PIX_FMT_MJPEG, {}, 0});
            defaults.push_back(d[6]);
            indexes.emplace_back();
        }
        else if (d[2] == VS_FRAME_UNCOMPRESSED || d[2] == VS_FRAME_MJPEG || d[2] == VS_FRAME_FRAME_BASED)
        {
            // A frame belongs to the format descriptor before it, so one that comes first has no
            // owner. Nine bytes cover the width at 5 and the height at 7.
            if (parsed.empty() || length < 9)
                return false;
            parsed.back().sizes.push_back({Le16(d + 5), Le16(d + 7)});
            indexes.back().push_back(d[3]);
        }
    }
    // A format without frames is of no use to the driver either.
    formats.clear();
    // Turns the default frame from a descriptor index into a position in sizes. With frame indexes
    // 1, 2, 3 and a default of 2 the position is 1; a default that names no frame falls back to
    // the first.
    for (size_t i = 0; i < parsed.size(); ++i)
    {
        if (parsed[i].sizes.empty())
            continue;
        const auto found = std::find(indexes[i].begin(), indexes[i].end(), defaults[i]);
        parsed[i].defaultFrame =
            found == indexes[i].end() ? 0 : static_cast<size_t>(found - indexes[i].begin());
        formats.push_back(parsed[i]);
    }
    if (formats.empty())
        return false;
    char text[80];
    // The kernel's modalias form for a USB interface, in upper-case hex. The interface fields come
    // from the control interface, the one the UVC driver binds to. The text has 49 characters, so
    // it fits the buffer.
    std::snprintf(text, sizeof(text), "usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin%02X",
                  device.idVendor, device.idProduct, device.bcdDevice, device.bDeviceClass,
                  device.bDeviceSubClass, device.bDeviceProtocol, control->bInterfaceClass,
                  control->bInterfaceSubClass, control->bInterfaceProtocol, control->bInterfaceNumber);
    modalias = text;
    return true;
}

// Gives the lowest unused number: with nodes 0, 1 and 3 it returns "/dev/video2". The path is not
// reserved, so the caller must insert its node before it releases the mutex or asks for another
// path.
std::string SimVideoNodes::FreePathLocked() const
{
    for (unsigned n = 0;; ++n)
    {
        const std::string path = kVideoPrefix + std::to_string(n);
        if (m_nodes.count(path) == 0)
            return path;
    }
}

// Removes the nodes the predicate picks; the caller holds the mutex.
template <class Gone>
void SimVideoNodes::RemoveLocked(Gone gone)
{
    for (auto it = m_nodes.begin(); it != m_nodes.end();)
    {
        if (gone(*it->second))
        {
            // Marked before it leaves the map: open descriptors still share the node, and this
            // flag makes their ioctls fail with ENODEV and their Select return.
            it->second->gone = true;
            VideoNodesLog().debug("Remove: %s", it->first.c_str());
            it = m_nodes.erase(it);
        }
        else
        {
            ++it;
        }
    }
    m_changed.notify_all();
}

// Gives a camera two nodes, as the UVC driver does: one for pictures and one for metadata. The
// descriptors are parsed before the mutex is taken, as that touches no shared state.
void SimVideoNodes::DevicePlugged(const SimUsbBus::Device& device)
{
    std::vector<Format> formats;
    std::string modalias;
    if (!CameraOf(*device.fixture, formats, modalias))
        return;
    const Format& first = formats.front();
    const auto [width, height] = first.sizes[first.defaultFrame];
    std::lock_guard<std::mutex> lock(m_mutex);
    // Capture comes first and so gets the lower number: on an empty board it is "/dev/video0" and
    // the metadata node is "/dev/video1".
    for (const Kind_e kind : {Kind_e::Capture, Kind_e::Metadata})
    {
        auto node = MakeNode(kind, first.fourcc, width, height);
        node->formats = formats;
        node->busId = device.busId;
        node->attributes["device/modalias"] = modalias;
        const std::string path = FreePathLocked();
        VideoNodesLog().debug("DevicePlugged: %s for %s", path.c_str(), device.busId.c_str());
        m_nodes[path] = std::move(node);
    }
}

// Takes away both nodes of the camera by bus id. Nodes without one, such as gadget nodes, are left
// alone, as a plugged device's bus id is not empty.
void SimVideoNodes::DeviceUnplugged(const SimUsbBus::Device& device)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    RemoveLocked([&](const Node& node) { return node.busId == device.busId; });
}

// Numbers the interfaces of a bound gadget in the order of its functions, writes the numbers of
// the UVC ones into their folders and adds an output node for each UVC function.
void SimVideoNodes::GadgetBound(const std::string& gadgetPath, const std::vector<std::string>& functions)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    unsigned interface = 0;
    for (const auto& function : functions)
    {
        // Functions of other kinds are counted too, because they take up numbers. For "uac1.0"
        // followed by "uvc.0" the audio function has 0 to 2, so video control is 3 and streaming
        // 4.
        const unsigned first = interface;
        interface += InterfaceCount(function);
        if (function.compare(0, kUvcPrefix.size(), kUvcPrefix) != 0)
            continue;
        const std::string folder = m_board->HostPath(gadgetPath + "/functions/" + function);
        for (const auto& [part, number] : {std::pair{"control", first}, std::pair{"streaming", first + 1}})
        {
            // The stream creates no folders. If the part's folder is missing, the error is logged
            // and the node is still added.
            std::ofstream file(folder + "/" + part + "/bInterfaceNumber", std::ios::trunc);
            file << number << "\n";
            if (!file)
                VideoNodesLog().error("GadgetBound: cannot number %s/%s", function.c_str(), part);
        }
        // An output node is made without a picture format: S_FMT refuses it, and its data arrives
        // through the caller's own buffers.
        auto node = MakeNode(Kind_e::Output, 0, 0, 0);
        node->gadgetPath = gadgetPath;
        // This attribute ties the node to its function: UdevDevices passes it on, and
        // "video.state" reports it as "function".
        node->attributes["function_name"] = function;
        const std::string path = FreePathLocked();
        VideoNodesLog().debug("GadgetBound: %s for %s", path.c_str(), function.c_str());
        m_nodes[path] = std::move(node);
    }
}

void SimVideoNodes::GadgetUnbound(const std::string& gadgetPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    RemoveLocked([&](const Node& node) { return node.gadgetPath == gadgetPath; });
}

// Appends the nodes to the caller's list with copies of their attributes, so the result stays
// valid after the mutex is released.
void SimVideoNodes::UdevDevices(const std::string& subsystem, std::vector<HW::UdevNode>& nodes)
{
    if (subsystem != "video4linux")
        return;
    std::vector<std::pair<unsigned long, HW::UdevNode>> found;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [path, node] : m_nodes)
            found.push_back({NodeNumber(path), {path, node->attributes}});
    }
    // The map orders paths as text, which puts "/dev/video10" before "/dev/video2"; sorting by
    // number restores the natural order.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& entry : found)
        nodes.push_back(std::move(entry.second));
}

// Answers "video.event" and "video.state" and leaves other ops to the base class.
nlohmann::json SimVideoNodes::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", std::string());
    if (op == "video.event")
    {
        const std::string path = TextOr(request, "path");
        uint64_t type = 0;
        if (!GetNumber(request, "type", type) || type > UINT32_MAX)
            return Error("\"type\" must be a number");
        std::vector<uint8_t> data;
        if (const auto bytes = request.find("data"); bytes != request.end())
        {
            if (!bytes->is_array())
                return Error("\"data\" must be a list of bytes");
            for (const auto& byte : *bytes)
            {
                if (!byte.is_number_unsigned() || byte.get<unsigned>() > 255)
                    return Error("\"data\" must be a list of bytes");
                data.push_back(static_cast<uint8_t>(byte.get<unsigned>()));
            }
        }
        {
            // The block ends the lock before InjectEvent, which takes the same non-recursive mutex
            // itself. Checking the path first turns an unknown node into an error reply instead of
            // the exception At would throw.
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_nodes.find(path);
            if (it == m_nodes.end() || it->second->kind != Kind_e::Output)
                return Error("no output node \"" + path + "\"");
        }
        InjectEvent(path, static_cast<uint32_t>(type), data.data(), data.size());
        return Ok();
    }
    if (op != "video.state")
        return SimModel::HandleControl(request);
    // Indexed by the value of Kind_e, so the order here must follow the enum.
    static const char* const kinds[] = {"capture", "metadata", "output"};
    nlohmann::json reply = Ok();
    reply["nodes"] = nlohmann::json::array();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [path, node] : m_nodes)
    {
        nlohmann::json entry = {{"path", path}, {"kind", kinds[static_cast<int>(node->kind)]}};
        if (!node->busId.empty())
            entry["busid"] = node->busId;
        const auto function = node->attributes.find("function_name");
        if (function != node->attributes.end())
            entry["function"] = function->second;
        if (node->kind == Kind_e::Output)
        {
            entry["streaming"] = node->gadget.streaming;
            entry["sent"] = node->gadget.sent.size();
        }
        else
        {
            entry["pixelformat"] = node->camera.format.pixelformat;
            entry["width"] = node->camera.format.width;
            entry["height"] = node->camera.format.height;
            entry["streaming"] = node->camera.streaming;
            entry["frames"] = node->camera.framesProduced;
        }
        reply["nodes"].push_back(entry);
    }
    return reply;
}

// Changes a requested format to one the node offers, as S_FMT does in V4L2 instead of failing. An
// unknown pixel format becomes the first one offered. A node without a format list keeps the
// request as it is.
void SimVideoNodes::FitFormat(const Node& node, v4l2_pix_format& pix)
{
    if (node.formats.empty())
        return;
    const auto format = std::find_if(node.formats.begin(), node.formats.end(),
                                     [&](const Format& f) { return f.fourcc == pix.pixelformat; });
    const Format& chosen = format != node.formats.end() ? *format : node.formats.front();
    // The UVC driver's nearest frame: the least area outside the overlap of asked and offered.
    uint64_t best = UINT64_MAX;
    std::pair<uint32_t, uint32_t> size = chosen.sizes.front();
    for (const auto& [w, h] : chosen.sizes)
    {
        // Example: 800 x 600 is asked, 640 x 480 and 1280 x 720 are offered. The distances are
        // 307200 + 480000 - 2 * 307200 = 172800 and 921600 + 480000 - 2 * 480000 = 441600, so 640
        // x 480 wins. On a tie the earlier size stays. The products are 64-bit so that large sizes
        // do not overflow.
        const uint64_t overlap = uint64_t(std::min(w, pix.width)) * std::min(h, pix.height);
        const uint64_t distance = uint64_t(w) * h + uint64_t(pix.width) * pix.height - 2 * overlap;
        if (distance < best)
        {
            best = distance;
            size = {w, h};
        }
    }
    if (size.first != pix.width || size.second != pix.height)
        pix.sizeimage = 0;  // sized afresh below, for the frame it now is
    pix.pixelformat = chosen.fourcc;
    pix.width = size.first;
    pix.height = size.second;
}

// Drops the path without marking the node gone: a new Open fails with ENOENT, while descriptors
// already open go on working. SetGone is the call that acts like an unplugged device.
void SimVideoNodes::RemoveNode(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nodes.erase(path);
}

// The caller holds the mutex. An unknown path throws std::out_of_range, which the setters below
// pass on to their caller.
SimVideoNodes::Node& SimVideoNodes::At(const std::string& path)
{
    return *m_nodes.at(path);
}

// The node keeps its path, so a later Open answers ENODEV and not ENOENT. Waiting Select calls
// wake and report the node as ready.
void SimVideoNodes::SetGone(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    At(path).gone = true;
    m_changed.notify_all();
}

// Just takes the streaming capability out of what QUERYCAP reports; STREAMON and the buffer calls
// still work.
void SimVideoNodes::SetNoStreaming(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    At(path).noStreaming = true;
}

// QUERYCTRL then still succeeds but sets the disabled flag, and S_CTRL fails with EINVAL.
void SimVideoNodes::SetBrightnessDisabled(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    At(path).brightnessDisabled = true;
}

// Caps what the next REQBUFS grants, as a driver short of memory may; buffers already granted
// stay.
void SimVideoNodes::SetGrantLimit(const std::string& path, uint32_t limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    At(path).grantLimit = limit;
}

// QUERYCAP fails with this errno until 0 is set again.
void SimVideoNodes::SetQueryError(const std::string& path, int error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    At(path).queryError = error;
}

// The error applies to Select on all descriptors and lasts until 0 is set; calls already waiting
// are woken to return it.
void SimVideoNodes::SetSelectError(int error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_selectError = error;
    m_changed.notify_all();
}

// With keepSent off, the output node completes buffers without reading or storing their bytes.
void SimVideoNodes::SetKeepSent(const std::string& path, bool keep)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    At(path).keepSent = keep;
}

// The limit counts all frames since the node was made, not those of one streaming run. Raising it
// can make a waiting node readable, hence the wake-up.
void SimVideoNodes::SetFrameLimit(const std::string& path, uint32_t limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    At(path).frameLimit = limit;
    m_changed.notify_all();
}

// Queues an event for DQEVENT whether or not its type was subscribed. Data beyond the event's
// 64-byte payload is cut off, and a shorter payload is padded with zeros.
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

// Returns a snapshot. The two buffer counts are worked out here from the node's buffer lists.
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

// Makes the content of frame n predictable, so a receiver can check it: the first four bytes are n
// in little-endian order, the rest count up from n. Frame 258 starts 2, 1, 0, 0, 6, 7.
std::vector<uint8_t> SimVideoNodes::FrameBytes(uint32_t n, uint32_t bytesused)
{
    std::vector<uint8_t> bytes(bytesused);
    for (uint32_t i = 0; i < bytesused; ++i)
        bytes[i] = i < 4 ? static_cast<uint8_t>(n >> (8 * i)) : static_cast<uint8_t>(n + i);
    return bytes;
}

// Null for a descriptor that Open did not hand out or that is closed. The caller holds the mutex,
// and the pointer is good while it does.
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
    // The eventfd lends a real descriptor number that nothing else in the process can have at the
    // same time. Nothing is written to it; readiness comes from Select and the node's state.
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0)
        return -1;
    m_open[fd] = it->second;
    return fd;
}

// A descriptor that is not ours is refused and left open. Erasing the entry drops the node's
// share, which frees a removed node with its last descriptor.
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
    // QBUF or STREAMON on one thread can make a node ready for a Select waiting on another, so
    // waiters look again after each call, failed ones included.
    m_changed.notify_all();
    return rc;
}

// Carries out one request with the mutex held and the node known to be present. The argument must
// have the type the request stands for, as with a real ioctl.
int SimVideoNodes::IoctlLocked(Node& node, unsigned long request, void* arg)
{
    const bool capture = node.kind == Kind_e::Capture;
    const bool output = node.kind == Kind_e::Output;
    // A metadata node gets the capture type here too, so the buffer and streaming requests below
    // have to refuse that kind separately.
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
            // Mmap hands out pointers into node.memory, and the assignment below would leave them
            // dangling. The caller must unmap its buffers before it asks for new ones.
            if (std::count(node.mapped.begin(), node.mapped.end(), true) != 0)
                return Fail(EBUSY);
            // The granted count goes back to the caller and may be smaller than asked. A count of
            // 0 frees the buffers, after which S_FMT is allowed again.
            req.count = std::min(req.count, node.grantLimit);
            node.queued.clear();
            node.done.clear();
            node.mapped.assign(capture ? req.count : 0, false);
            node.memory.assign(capture ? req.count : 0, std::vector<uint8_t>(node.camera.format.sizeimage));
            // Output buffers belong to the caller (USERPTR), so a count is all there is to keep.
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
            // Stopping drops queued and finished buffers, so a caller has to queue them again
            // before the next start. The count of frames produced runs on.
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
            // The buffers were sized for the current format, so it cannot change until REQBUFS
            // with a count of 0 frees them.
            if (!node.memory.empty())
                return Fail(EBUSY);
            v4l2_pix_format& pix = format.fmt.pix;
            FitFormat(node, pix);
            // Zero means the caller gave no size or FitFormat changed the frame. A size the caller
            // gave for a matching frame is kept.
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
            // Recorded for Camera to report; it does not pace the frames.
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
            // A disabled control is reported by a flag and not by an error, so a caller must look
            // at the flags as well.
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
            // With no event waiting this fails at once instead of blocking.
            if (node.events.empty())
                return Fail(ENOENT);
            *static_cast<v4l2_event*>(arg) = node.events.front();
            node.events.erase(node.events.begin());
            return 0;
        }
        case UVCIOC_SEND_RESPONSE:
            if (!output)
                return Fail(ENOTTY);
            // Responses are kept in order for Gadget to report; nothing is sent anywhere.
            node.gadget.responses.push_back(*static_cast<uvc_request_data*>(arg));
            return 0;
        default:
            return Fail(ENOTTY);
    }
}

// Does QUERYBUF, QBUF and DQBUF once IoctlLocked has checked node kind and buffer type. A camera
// buffer waits in queued until DQBUF fills it; an output buffer goes straight to done.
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
        // The same conditions as in Readable, so after Select reports the node this succeeds
        // unless another call came between. A stopped camera answers EINVAL, one with nothing to
        // give EAGAIN.
        if (!node.camera.streaming || node.queued.empty() || node.camera.framesProduced >= node.frameLimit)
            return Fail(node.camera.streaming ? EAGAIN : EINVAL);
        const uint32_t index = node.queued.front();
        node.queued.erase(node.queued.begin());
        const uint32_t bytes = std::min<uint32_t>(node.camera.format.sizeimage,
                                                  static_cast<uint32_t>(node.memory[index].size()));
        // The frame number is taken and advanced here, so frames are numbered without gaps however
        // long the caller waits.
        const std::vector<uint8_t> frame = FrameBytes(node.camera.framesProduced++, bytes);
        std::copy(frame.begin(), frame.end(), node.memory[index].begin());
        buffer.index = index;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.bytesused = bytes;
        buffer.length = static_cast<uint32_t>(node.memory[index].size());
        // A cookie for Mmap, not a position in memory: buffer 2 gets 0x20000, and Mmap divides by
        // the same step to get 2 back.
        buffer.m.offset = index * OFFSET_STEP;
        return 0;
    }
    // Checked after DQBUF, for which the index is a result; QUERYBUF and QBUF take it from the
    // caller.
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
            // The address must be readable for bytesused bytes. Copying now lets the caller reuse
            // its memory once the buffer is dequeued.
            const auto* data = reinterpret_cast<const uint8_t*>(buffer.m.userptr);
            node.gadget.sent.emplace_back(data, data + buffer.bytesused);
            node.gadget.sentAddresses.push_back(buffer.m.userptr);
        }
        node.done.push_back(buffer);
        return 0;
    }
    // A buffer already queued is refused; queued twice, it would be filled and handed out twice.
    if (buffer.memory != V4L2_MEMORY_MMAP ||
        std::find(node.queued.begin(), node.queued.end(), buffer.index) != node.queued.end())
        return Fail(EINVAL);
    node.queued.push_back(buffer.index);
    return 0;
}

// Returns a pointer straight into the node's buffer, so the frames DQBUF writes show up there
// without a copy. REQBUFS refuses to replace the buffers while one is marked as mapped.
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
    // The offset must be one that QUERYBUF gave: 0x20000 is buffer 2, while 0x18000 is refused.
    // The length may be shorter than the buffer but not longer.
    if (offset % OFFSET_STEP != 0 || index >= node->memory.size() || length > node->memory[index].size())
    {
        errno = EINVAL;
        return MAP_FAILED;
    }
    node->mapped[index] = true;
    return node->memory[index].data();
}

// Finds the buffer by its start address alone and clears its mark; the memory itself stays with
// the node.
int SimVideoNodes::Munmap(void* address, size_t)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A node whose device is gone is still mapped by whoever holds it open.
    std::vector<Node*> nodes;
    // A node that is both listed and open appears more than once, which does no harm as the search
    // ends at the first match.
    for (auto& entry : m_nodes)
        nodes.push_back(entry.second.get());
    for (auto& entry : m_open)
        nodes.push_back(entry.second.get());
    for (Node* node : nodes)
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

// A gone node counts as ready in all three tests, so that a waiting caller wakes up and learns of
// ENODEV from its next call.
bool SimVideoNodes::Readable(const Node& node)
{
    return node.gone ||
           (node.camera.streaming && !node.queued.empty() && node.camera.framesProduced < node.frameLimit);
}

// Ready when a sent buffer can be dequeued. Buffers queued before STREAMON finish at once but
// count from STREAMON on.
bool SimVideoNodes::Writable(const Node& node)
{
    return node.gone || (node.gadget.streaming && !node.done.empty());
}

// V4L2 reports pending events through the exception set, which is how a caller knows when to call
// DQEVENT.
bool SimVideoNodes::Exceptional(const Node& node)
{
    return node.gone || !node.events.empty();
}

// Stands in for select() on descriptors from Open: it tests the nodes' state and sleeps on
// m_changed until one is ready or the time is up. A descriptor it does not know fails the call
// with EBADF.
int SimVideoNodes::Select(int nfds, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds, timeval* timeout)
{
    // Fixed once, so that wake-ups which bring nothing do not prolong the wait. Without a timeout
    // the wait ends after 24 hours with 0.
    const auto deadline =
        std::chrono::steady_clock::now() +
        (timeout ? std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec)
                 : std::chrono::hours(24));
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        if (m_selectError != 0)
            return Fail(m_selectError);
        // Results are gathered apart from the caller's sets, since those are the request and are
        // read again on each pass.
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
            // Looked up anew on each pass, because the wait releases the mutex and the descriptor
            // may have been closed meanwhile.
            const Node* node = NodeOf(fd);
            if (!node)
                return Fail(EBADF);
            for (const auto& [want, test, set] :
                 {std::tuple{wantR, &Readable, &r}, std::tuple{wantW, &Writable, &w},
                  std::tuple{wantE, &Exceptional, &e}})
            {
                if (want && test(*node))
                {
                    // Counted per set, as select() does: a gone node asked for in all three sets
                    // adds 3.
                    FD_SET(fd, set);
                    ++ready;
                }
            }
        }
        // The wait runs only when nothing is ready. A wake-up leads to another pass; a timeout
        // returns 0 with the caller's sets emptied.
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
