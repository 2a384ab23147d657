#pragma once
// Answers the host's UVC class requests that arrive as V4L2 events on a video gadget function's
// output node: probe and commit negotiation over the function's formats, the request error code,
// auto-exposure mode and brightness controls; applies a committed format and frame rate, and a
// brightness, to the camera's capture node; and records the host's stream-on, stream-off and
// disconnect for the relay thread to act on.
//
// The positions in the function's lists stand in for the UVC indexes (the n-th format and frame
// are announced as index n), which matches the function's own numbering when it declares its
// formats and frames in order from 1.
//
// A function without formats, or a chosen frame without any interval, leaves nothing to offer:
// probe and commit requests and their data are then stalled or refused and no state changes.
//
// Both descriptors belong to the caller (UvcFunction). Threads: one thread at a time (the relay's,
// after Initialize on the gadget worker's). No call throws; V4L2 failures are logged by UvcV4l2Ops.

#include <linux/usb/ch9.h>
#include <linux/usb/video.h>

#include <cstdint>

#include "usb/UvcFunctionParam.h"
#include "usb/UvcV4l2Ops.h"

namespace log4cpp
{
class Category;
}

class UvcEvents
{
public:
    static constexpr uint8_t PU_BRIGHTNESS_MIN = 0;
    static constexpr uint8_t PU_BRIGHTNESS_MAX = 255;
    static constexpr uint8_t PU_BRIGHTNESS_STEP = 1;
    static constexpr uint8_t PU_BRIGHTNESS_DEFAULT = 127;

    // The stall the gadget driver makes of a negative response length (-EL2HLT).
    static constexpr int32_t STALL = -51;
    // Request error codes (UVC 1.1, 4.2.1.2).
    static constexpr uint8_t REQUEST_ERROR_NONE = 0;
    static constexpr uint8_t REQUEST_ERROR_INVALID_CONTROL = 6;
    static constexpr uint8_t REQUEST_ERROR_INVALID_REQUEST = 7;

    UvcEvents();

    // Keeps the descriptors and the configuration, subscribes the six gadget events (connect,
    // disconnect, setup, data, stream on, stream off) and fills probe and commit for the first
    // format's first frame.
    void Initialize(int captureFd, int outputFd, const UvcFunctionParam_t& param);
    // Unsubscribes the six events in the same order.
    void Uninitialize();

    // Takes one event from the output node and handles it, answering setup requests.
    void ProcessSinkEvents();
    // The steps of that handling, each filling resp (length STALL unless answered).
    void ProcessClass(const usb_ctrlrequest& ctrl, UvcReqData_t& resp);
    void ProcessControl(uint8_t req, uint8_t cs, uint8_t entityId, uint8_t len, UvcReqData_t& resp);
    void ProcessStreaming(uint8_t req, uint8_t cs, UvcReqData_t& resp);
    // The host's data of a SET_CUR: 0, or -22 when refused.
    int ProcessDataEvents(const UvcReqData_t& data);
    void ProcessControlData(uint8_t cs, uint8_t entityId, const UvcReqData_t& data);
    // Probe/commit values for a format and frame position (negative: the last); false, and ctrl
    // untouched, when there is no such format or frame or the frame has no interval.
    bool FillControl(uvc_streaming_control& ctrl, int formatIndex, int frameIndex) const;

    bool IsStreamStartRequest() const { return m_startRequested; }
    bool IsStreamStopRequest() const { return m_stopRequested; }
    bool IsStreamShutdownRequst() const { return m_shutdownRequested; }
    void ClearStreamStartFlag() { m_startRequested = false; }
    void ClearStreamStopFlag() { m_stopRequested = false; }
    void ClearStreamShutdownFlag() { m_shutdownRequested = false; }

    const uvc_streaming_control& ProbeState() const { return m_probe; }
    const uvc_streaming_control& CommitState() const { return m_commit; }
    uint8_t RequestErrorCode() const { return m_requestErrorCode; }
    uint16_t Brightness() const { return m_brightness; }

private:
    // The format and frame a host's probe or commit names, by the rule of the last one for an
    // index out of range; false when there is none with an interval.
    bool ChooseFrame(const uvc_streaming_control& host, size_t& format, size_t& frame) const;
    void ApplyCommit(size_t format, size_t frame) const;

    int m_captureFd = -1;
    int m_outputFd = -1;
    uint32_t m_controlInterface = 0;
    uint32_t m_streamingInterface = 1;
    uint8_t m_requestErrorCode = REQUEST_ERROR_NONE;
    uint16_t m_brightness = PU_BRIGHTNESS_DEFAULT;
    uint8_t m_pendingControl = 0;  // UVC_VS_PROBE_CONTROL or UVC_VS_COMMIT_CONTROL awaiting data
    uvc_streaming_control m_probe{};
    uvc_streaming_control m_commit{};
    std::vector<UvcStreamFormatInfo_t> m_formats;
    bool m_startRequested = false;
    bool m_stopRequested = false;
    bool m_shutdownRequested = false;
    log4cpp::Category& m_log;
};
