/*
 * Handles one queued gadget event per call and routes it by type. A setup request passes through
 * the class handler to the control or streaming handler; these fill a response that begins as a
 * stall, and it is sent once at the end. Setting probe or commit takes two events: the setup event
 * notes the control in m_pendingControl, and the data event after it reads that note to pick the
 * state to update. Stream and disconnect events only raise flags, which the caller reads and
 * clears. A commit and a brightness also go on to the capture node.
 */
#include "usb/UvcEvents.h"

#include <linux/usb/g_uvc.h>

#include <cstring>

#include <log4cpp/Category.hh>

namespace
{
// Subscription order: connect, disconnect, setup, data, stream on, stream off.
constexpr uint32_t SUBSCRIBED_EVENTS[] = {UVC_EVENT_CONNECT, UVC_EVENT_DISCONNECT, UVC_EVENT_SETUP,
                                          UVC_EVENT_DATA,    UVC_EVENT_STREAMON,   UVC_EVENT_STREAMOFF};

// The camera terminal's and the processing unit's ids in the function's control descriptors.
constexpr uint8_t ENTITY_INTERFACE = 0;
constexpr uint8_t ENTITY_CAMERA_TERMINAL = 1;
constexpr uint8_t ENTITY_PROCESSING_UNIT = 2;
constexpr uint8_t REQUEST_ERROR_CODE_CONTROL = 2;  // UVC_VC_REQUEST_ERROR_CODE_CONTROL
constexpr uint8_t AE_MODE_AUTO = 2;
constexpr uint8_t INFO_GET_SET = 3;  // GET_INFO: get and set supported
constexpr uint32_t DW_MAX_PAYLOAD = 1024;
constexpr uint32_t UNITS_PER_SECOND = 10000000;  // frame intervals are in 100 ns

// Multi-byte values travel low byte first on USB, so 34 becomes 22 00 in hex and 127 becomes 7f
// 00.
void Put16(UvcReqData_t& resp, uint16_t value)
{
    resp.length = 2;
    resp.data[0] = value & 0xff;
    resp.data[1] = value >> 8;
}

void Put8(UvcReqData_t& resp, uint8_t value)
{
    resp.length = 1;
    resp.data[0] = value;
}

// Counts two bytes per pixel whatever the format, so a 640 by 480 frame gives 614400. Probe and
// commit report this as the largest frame.
uint32_t FrameSize(const UvcStreamFrameInfo_t& frame)
{
    return frame.width * frame.height * 2;
}

// A position from a host's 1-based index: the last one for 0 or an index beyond the last.
size_t Position(uint8_t index, size_t count)
{
    // With three entries, index 1 gives position 0 and index 3 gives position 2, while 0 and 4
    // both give position 2. The count must not be 0, since count - 1 would wrap around;
    // ChooseFrame checks for empty lists before it calls this.
    return index == 0 || index > count ? count - 1 : index - 1u;
}
}  // namespace

UvcEvents::UvcEvents() : m_log(log4cpp::Category::getInstance("qvl.usbuvcevents")) {}

// The descriptors and lists are stored first because the subscriptions and FillControl work from
// the members. If the first format has no usable frame, FillControl refuses and probe and commit
// keep the values they had.
void UvcEvents::Initialize(int captureFd, int outputFd, const UvcFunctionParam_t& param)
{
    m_captureFd = captureFd;
    m_outputFd = outputFd;
    m_formats = param.formats;
    m_controlInterface = param.controlInterface;
    m_streamingInterface = param.streamingInterface;
    for (const uint32_t type : SUBSCRIBED_EVENTS)
        (void)UvcV4l2Ops::SubscribeEvent(m_outputFd, type);
    (void)FillControl(m_probe, 0, 0);
    (void)FillControl(m_commit, 0, 0);
}

// Works on the stored output descriptor, so it has to run before the owner closes that node.
void UvcEvents::Uninitialize()
{
    for (const uint32_t type : SUBSCRIBED_EVENTS)
        (void)UvcV4l2Ops::UnsubscribeEvent(m_outputFd, type);
}

void UvcEvents::ProcessSinkEvents()
{
    v4l2_event event{};
    if (UvcV4l2Ops::DequeEvent(m_outputFd, event) < 0)
        return;
    // The gadget driver puts its own event structure into the payload bytes of the V4L2 event.
    // Copying it out avoids reading those bytes through a pointer of another type, and the
    // assertion stops the build if it would not fit.
    uvc_event uvcEvent{};
    static_assert(sizeof(uvcEvent) <= sizeof(event.u.data));
    memcpy(&uvcEvent, event.u.data, sizeof(uvcEvent));

    // The stall is the default answer: a handler that does not recognise a request simply returns,
    // and the host is still told that it failed.
    UvcReqData_t resp{};
    resp.length = STALL;
    switch (event.type)
    {
        case UVC_EVENT_CONNECT:
            m_log.debug("ProcessSinkEvents(): Connect event");
            return;
        case UVC_EVENT_DISCONNECT:
            m_log.debug("ProcessSinkEvents(): Disconnect event");
            m_shutdownRequested = true;
            return;
        case UVC_EVENT_STREAMON:
            m_log.debug("ProcessSinkEvents(): Start streaming request from host");
            m_startRequested = true;
            return;
        case UVC_EVENT_STREAMOFF:
            m_log.debug("ProcessSinkEvents(): Stop streaming request from host");
            m_stopRequested = true;
            return;
        case UVC_EVENT_SETUP:
            // Each setup request forgets the previous one. Otherwise the data of a brightness
            // request that follows a probe would be taken for probe values.
            m_pendingControl = 0;
            if ((uvcEvent.req.bRequestType & USB_TYPE_MASK) == USB_TYPE_CLASS)
                ProcessClass(uvcEvent.req, resp);
            break;
        // Data events belong to a setup request that has already been answered, so they return
        // without sending a second response.
        case UVC_EVENT_DATA:
            (void)ProcessDataEvents(uvcEvent.data);
            return;
        default:
            break;
    }
    (void)UvcV4l2Ops::SendResponse(m_outputFd, resp);
}

void UvcEvents::ProcessClass(const usb_ctrlrequest& ctrl, UvcReqData_t& resp)
{
    if ((ctrl.bRequestType & USB_RECIP_MASK) != USB_RECIP_INTERFACE)
        return;
    const uint16_t index = ctrl.wIndex;
    const uint16_t value = ctrl.wValue;
    // The low byte of wIndex names the interface and the high byte the entity, while the high byte
    // of wValue is the control selector. With control interface 0, a wIndex of 0x0200 and a wValue
    // of 0x0200 reach the processing unit's brightness control.
    const uint8_t interface = index & 0xff;
    if (interface == m_controlInterface)
        ProcessControl(ctrl.bRequest, value >> 8, index >> 8, ctrl.wLength & 0xff, resp);
    else if (interface == m_streamingInterface)
        ProcessStreaming(ctrl.bRequest, value >> 8, resp);
}

void UvcEvents::ProcessControl(uint8_t req, uint8_t cs, uint8_t entityId, uint8_t len, UvcReqData_t& resp)
{
    m_log.debug("ProcessControl(): control request (req %02x cs %02x)", req, cs);
    // Refusing a request also records why. The host can fetch that code afterwards through the
    // request error code control, and it stays until another camera terminal or processing unit
    // request succeeds or a further refusal replaces it.
    const auto stall = [&](uint8_t code)
    {
        resp.length = STALL;
        m_requestErrorCode = code;
    };
    switch (entityId)
    {
        case ENTITY_INTERFACE:
            if (cs != REQUEST_ERROR_CODE_CONTROL)
                return stall(REQUEST_ERROR_INVALID_CONTROL);
            Put8(resp, m_requestErrorCode);
            return;
        case ENTITY_CAMERA_TERMINAL:
            if (cs != UVC_CT_AE_MODE_CONTROL)
                return stall(REQUEST_ERROR_INVALID_CONTROL);
            switch (req)
            {
                case UVC_SET_CUR:
                    Put8(resp, 1);
                    break;
                case UVC_GET_CUR:
                case UVC_GET_RES:
                case UVC_GET_DEF:
                    Put8(resp, AE_MODE_AUTO);
                    break;
                case UVC_GET_INFO:
                    Put8(resp, INFO_GET_SET);
                    break;
                default:
                    return stall(REQUEST_ERROR_INVALID_REQUEST);
            }
            m_requestErrorCode = REQUEST_ERROR_NONE;
            return;
        case ENTITY_PROCESSING_UNIT:
            if (cs != UVC_PU_BRIGHTNESS_CONTROL)
                return stall(REQUEST_ERROR_INVALID_CONTROL);
            switch (req)
            {
                case UVC_SET_CUR:
                    // Only the length matters here: it lets the host send its data stage. The
                    // brightness itself arrives in the following data event and is stored by
                    // ProcessControlData.
                    resp.length = len;
                    resp.data[0] = 0;
                    break;
                case UVC_GET_CUR:
                    Put16(resp, m_brightness);
                    break;
                case UVC_GET_MIN:
                    Put16(resp, PU_BRIGHTNESS_MIN);
                    break;
                case UVC_GET_MAX:
                    Put16(resp, PU_BRIGHTNESS_MAX);
                    break;
                case UVC_GET_RES:
                    Put16(resp, PU_BRIGHTNESS_STEP);
                    break;
                case UVC_GET_INFO:
                    Put8(resp, INFO_GET_SET);
                    break;
                case UVC_GET_DEF:
                    Put16(resp, PU_BRIGHTNESS_DEFAULT);
                    break;
                default:
                    return stall(REQUEST_ERROR_INVALID_REQUEST);
            }
            m_requestErrorCode = REQUEST_ERROR_NONE;
            return;
        default:
            return stall(REQUEST_ERROR_INVALID_CONTROL);
    }
}

// Unlike ProcessControl, this leaves the request error code alone. A selector other than probe or
// commit returns with the response still a stall.
void UvcEvents::ProcessStreaming(uint8_t req, uint8_t cs, UvcReqData_t& resp)
{
    m_log.debug("ProcessStreaming(): streaming request (req %02x cs %02x)", req, cs);
    if (cs != UVC_VS_PROBE_CONTROL && cs != UVC_VS_COMMIT_CONTROL)
        return;
    uvc_streaming_control ctrl{};
    resp.length = sizeof(ctrl);
    switch (req)
    {
        case UVC_SET_CUR:
            // Nothing can be chosen from an empty list: the host hears a stall, not an agreement.
            if (m_formats.empty())
            {
                resp.length = STALL;
                return;
            }
            // The response length stays at the size of the control, so the host can send its
            // proposal. Nothing is negotiated until ProcessDataEvents receives it.
            m_pendingControl = cs;
            return;
        case UVC_GET_CUR:
            // Returns the values settled by the last data event, not the host's raw proposal, so
            // the host sees which format, frame and interval were really chosen.
            ctrl = cs == UVC_VS_PROBE_CONTROL ? m_probe : m_commit;
            break;
        case UVC_GET_MIN:
        case UVC_GET_DEF:
        case UVC_GET_MAX:
        {
            // The first format's first frame; the maximum is the last format's last frame.
            const int at = req == UVC_GET_MAX ? -1 : 0;
            // With two formats of three frames each, the maximum is announced as format 2, frame
            // 3, and the minimum and default as format 1, frame 1.
            if (!FillControl(ctrl, at, at))
            {
                resp.length = STALL;
                return;
            }
            break;
        }
        case UVC_GET_LEN:
            Put16(resp, sizeof(ctrl));
            return;
        case UVC_GET_INFO:
            Put8(resp, INFO_GET_SET);
            return;
        default:  // GET_RES and any other: 34 bytes of 0
            break;
    }
    memcpy(resp.data, &ctrl, sizeof(ctrl));
}

int UvcEvents::ProcessDataEvents(const UvcReqData_t& data)
{
    uvc_streaming_control* target = nullptr;
    if (m_pendingControl == UVC_VS_PROBE_CONTROL)
    {
        m_log.debug("ProcessDataEvents(): setting probe control, length = %d", data.length);
        target = &m_probe;
    }
    else if (m_pendingControl == UVC_VS_COMMIT_CONTROL)
    {
        m_log.debug("ProcessDataEvents(): setting commit control, length = %d", data.length);
        target = &m_commit;
    }
    else
    {
        // The data of a control request: the only settable one is the brightness.
        m_log.error("ProcessDataEvents(): setting unknown control, length = %d", data.length);
        // The bytes are joined low one first, so 2c 01 00 00 in hex reads as 300. That is above
        // 255 and is refused before m_brightness or the camera is touched.
        const uint32_t value =
            data.data[0] | data.data[1] << 8 | data.data[2] << 16 | uint32_t(data.data[3]) << 24;
        if (value > PU_BRIGHTNESS_MAX)
            return -EINVAL;
        ProcessControlData(UVC_PU_BRIGHTNESS_CONTROL, ENTITY_PROCESSING_UNIT, data);
        return 0;
    }

    uvc_streaming_control host{};
    memcpy(&host, data.data, sizeof(host));
    size_t format = 0;
    size_t frame = 0;
    if (!ChooseFrame(host, format, frame))
    {
        m_log.error("ProcessDataEvents(): no format with a frame interval to offer");
        return -EINVAL;
    }
    const UvcStreamFrameInfo_t& chosen = m_formats[format].frames[frame];
    // The first interval is the fallback, and the loop replaces it only on an exact match. With
    // 333333 and 666666 on offer, a host asking for 666666 gets it, while one asking for 400000
    // gets 333333.
    target->dwFrameInterval = chosen.intervals.front();
    for (const uint32_t interval : chosen.intervals)
    {
        if (interval == host.dwFrameInterval)
            target->dwFrameInterval = interval;
    }
    // Only the negotiated fields are written. The hint, payload size and version fields keep what
    // FillControl put there, so the host's own values for them are ignored.
    target->bFormatIndex = static_cast<uint8_t>(format + 1);
    target->bFrameIndex = static_cast<uint8_t>(frame + 1);
    target->dwMaxVideoFrameSize = FrameSize(chosen);
    // ApplyCommit takes the frame rate from m_commit, so it must come after the interval is
    // stored. A probe never reaches the camera.
    if (target == &m_commit)
        ApplyCommit(format, frame);
    return 0;
}

void UvcEvents::ProcessControlData(uint8_t cs, uint8_t entityId, const UvcReqData_t& data)
{
    // Exactly two bytes are needed to change the brightness. m_brightness is what a later GET_CUR
    // reports, whatever the camera makes of the value.
    if (cs == UVC_PU_BRIGHTNESS_CONTROL && entityId == ENTITY_PROCESSING_UNIT)
    {
        if (data.length == 2)
        {
            m_brightness = static_cast<uint16_t>(data.data[0] | data.data[1] << 8);
            (void)UvcV4l2Ops::SetControl(m_captureFd, m_brightness, V4L2_CID_BRIGHTNESS);
        }
        else
        {
            m_log.error("ProcessControlData(): brightness ctrl length %d error, sholud be 2", data.length);
        }
    }
    m_log.error("ProcessControlData(): Control Request data phase (cs %02x entity %02x)", cs, entityId);
}

bool UvcEvents::FillControl(uvc_streaming_control& ctrl, int formatIndex, int frameIndex) const
{
    if (m_formats.empty())
        return false;
    // Both positions count from 0, while the announced indexes count from 1. All checks come
    // before the first write to ctrl, which is what keeps it untouched on failure.
    const size_t format = formatIndex < 0 ? m_formats.size() - 1 : static_cast<size_t>(formatIndex);
    if (format >= m_formats.size() || m_formats[format].frames.empty())
        return false;
    const auto& frames = m_formats[format].frames;
    const size_t frame = frameIndex < 0 ? frames.size() - 1 : static_cast<size_t>(frameIndex);
    if (frame >= frames.size() || frames[frame].intervals.empty())
        return false;
    ctrl = {};
    ctrl.bmHint = 1;  // frame interval fixed
    ctrl.bFormatIndex = static_cast<uint8_t>(format + 1);
    ctrl.bFrameIndex = static_cast<uint8_t>(frame + 1);
    ctrl.dwFrameInterval = frames[frame].intervals.front();
    ctrl.dwMaxVideoFrameSize = FrameSize(frames[frame]);
    ctrl.dwMaxPayloadTransferSize = DW_MAX_PAYLOAD;
    ctrl.bmFramingInfo = 3;
    ctrl.bPreferedVersion = 1;
    ctrl.bMaxVersion = 1;
    return true;
}

bool UvcEvents::ChooseFrame(const uvc_streaming_control& host, size_t& format, size_t& frame) const
{
    if (m_formats.empty())
        return false;
    // The frame index is resolved within the format just chosen, so an out-of-range format index
    // also decides which frame list applies. The outputs may already be written when this returns
    // false.
    format = Position(host.bFormatIndex, m_formats.size());
    const auto& frames = m_formats[format].frames;
    if (frames.empty())
        return false;
    frame = Position(host.bFrameIndex, frames.size());
    return !frames[frame].intervals.empty();
}

// Does no range checks of its own: the positions must come from a successful ChooseFrame.
void UvcEvents::ApplyCommit(size_t format, size_t frame) const
{
    const UvcStreamFormatInfo_t& chosenFormat = m_formats[format];
    const UvcStreamFrameInfo_t& chosen = chosenFormat.frames[frame];
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = chosen.width;
    fmt.fmt.pix.height = chosen.height;
    fmt.fmt.pix.pixelformat = chosenFormat.fcc;
    // The size of a compressed picture does not follow from its dimensions, so a buffer size is
    // requested explicitly. For other formats the field stays 0.
    if (chosenFormat.fcc == V4L2_PIX_FMT_MJPEG)
        fmt.fmt.pix.sizeimage = FrameSize(chosen);
    (void)UvcV4l2Ops::SetFormat(m_captureFd, fmt);
    // Dividing the units in a second by the interval gives frames per second: 10000000 over 333333
    // is about 30. The rate is set after the format because intervals belong to a particular frame
    // size.
    const v4l2_fract rate{UNITS_PER_SECOND, m_commit.dwFrameInterval};
    (void)UvcV4l2Ops::SetFrameRate(m_captureFd, rate);
}
