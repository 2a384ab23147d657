/*
 * Plays the USB host against the code that answers a UVC gadget's events. Each helper builds an
 * event, injects it into a simulated output node and has it processed at once on the test's
 * thread; the tests then read the recorded response, the negotiated state or the simulated camera.
 * A host write takes two events, a SET_CUR setup followed by its data, and the data does not say
 * what it is for, so the order matters. Probes change just the negotiated state, while commits and
 * brightness go on to the camera.
 */
#include "usb/UvcEvents.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/LogCapture.h"
#include "usb/tests/UvcVideoBoard.h"

namespace
{
const std::string CAMERA_NODE = "/dev/video0";
const std::string GADGET_NODE = "/dev/video2";
constexpr uint8_t CONTROL_IF = 0;
constexpr uint8_t STREAMING_IF = 1;
// The top bit of the request type gives the direction, which is the sole difference between the
// two values.
constexpr uint8_t CLASS_IN = 0xa1;   // class request to an interface, device to host
constexpr uint8_t CLASS_OUT = 0x21;  // host to device

// Format and frame indices start at 1, and intervals are in 100 ns units. The formats differ in
// frame count, and 1280x720 in the first starts at 666666, so a wrong fallback to another frame's
// interval shows up. The last frame of the last format is the one picked for out-of-range
// requests.
UvcFunctionParam_t TwoFormats()
{
    UvcFunctionParam_t param;
    param.formats = {
        {1, V4L2_PIX_FMT_YUYV, {{1, 640, 480, {333333, 666666}}, {2, 1280, 720, {666666, 1000000}}}},
        {2,
         V4L2_PIX_FMT_MJPEG,
         {{1, 640, 480, {333333}},
          {2, 1280, 720, {333333, 666666}},
          {3, 1920, 1080, {333333, 400001, 666666}}}},
    };
    param.controlInterface = CONTROL_IF;
    param.streamingInterface = STREAMING_IF;
    return param;
}

class UvcEventsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        board.nodes.AddNode(CAMERA_NODE, SimVideoNodes::Kind_e::Capture);
        board.nodes.AddNode(GADGET_NODE, SimVideoNodes::Kind_e::Output);
        m_capture = board.nodes.Open(CAMERA_NODE, 0);
        m_output = board.nodes.Open(GADGET_NODE, 0);
    }
    void TearDown() override
    {
        board.nodes.Close(m_capture);
        board.nodes.Close(m_output);
    }
    // Kept out of SetUp so that a test can start with other formats, such as none at all.
    void Init(const UvcFunctionParam_t& param = TwoFormats())
    {
        events.Initialize(m_capture, m_output, param);
    }

    // One setup request from the host, as the gadget delivers it; the response it got.
    uvc_request_data HostSetup(uint8_t requestType, uint8_t request, uint8_t selector, uint8_t interface,
                               uint8_t entity, uint16_t length)
    {
        uvc_event event{};
        event.req.bRequestType = requestType;
        event.req.bRequest = request;
        // The selector travels in the high byte of wValue. In wIndex the entity is the high byte
        // and the interface the low one: entity 2 on interface 0 gives 0x0200.
        event.req.wValue = static_cast<uint16_t>(selector << 8);
        event.req.wIndex = static_cast<uint16_t>(entity << 8 | interface);
        event.req.wLength = length;
        // The node keeps all responses since the start, so the count before the event is needed to
        // tell a new answer from an old one.
        const size_t before = board.nodes.Gadget(GADGET_NODE).responses.size();
        board.nodes.InjectEvent(GADGET_NODE, UVC_EVENT_SETUP, &event, sizeof(event));
        events.ProcessSinkEvents();
        const auto responses = board.nodes.Gadget(GADGET_NODE).responses;
        EXPECT_EQ(responses.size(), before + 1) << "every setup is answered once";
        // The fallback keeps a test that got no answer from reading the back of an empty vector;
        // the failed expectation above has already been recorded.
        return responses.empty() ? uvc_request_data{} : responses.back();
    }
    // The direction follows from the request: SET_CUR sends data to the device, the others read.
    // The length 34 is the size of uvc_streaming_control.
    uvc_request_data Streaming(uint8_t request, uint8_t selector)
    {
        return HostSetup(request == UVC_SET_CUR ? CLASS_OUT : CLASS_IN, request, selector, STREAMING_IF, 0,
                         34);
    }
    uvc_request_data Control(uint8_t request, uint8_t selector, uint8_t entity, uint16_t length = 2)
    {
        return HostSetup(request == UVC_SET_CUR ? CLASS_OUT : CLASS_IN, request, selector, CONTROL_IF, entity,
                         length);
    }
    // Delivers the data stage of the preceding SET_CUR. The caller keeps length non-negative and
    // within both its own buffer and the event's data array, as the copy does not check it.
    void Data(const void* bytes, int32_t length)
    {
        uvc_event event{};
        event.data.length = length;
        memcpy(event.data.data, bytes, static_cast<size_t>(length));
        board.nodes.InjectEvent(GADGET_NODE, UVC_EVENT_DATA, &event, sizeof(event));
        events.ProcessSinkEvents();
    }
    // A probe (selector 1) or commit (2) from the host: SET_CUR, then its 34 bytes.
    void Negotiate(uint8_t selector, uint8_t format, uint8_t frame, uint32_t interval)
    {
        // The setup must be accepted first, because it tells the receiver whether the coming bytes
        // are a probe or a commit. A failed assertion leaves this helper but not the calling test.
        ASSERT_EQ(Streaming(UVC_SET_CUR, selector).length, 34);
        uvc_streaming_control ctrl{};
        ctrl.bFormatIndex = format;
        ctrl.bFrameIndex = frame;
        ctrl.dwFrameInterval = interval;
        ctrl.wKeyFrameRate = 77;  // the host's other values are ignored
        Data(&ctrl, sizeof(ctrl));
    }
    static uvc_streaming_control Ctrl(const uvc_request_data& resp)
    {
        // Copied rather than cast, since the response is a plain byte array.
        uvc_streaming_control ctrl{};
        memcpy(&ctrl, resp.data, sizeof(ctrl));
        return ctrl;
    }

    // The board is declared before the events object and so outlives it.
    UvcVideoBoard board;
    UvcEvents events;
    int m_capture = -1;
    int m_output = -1;
};

TEST_F(UvcEventsTest, SubscribesTheSixGadgetEventsInOrderAndFillsProbeAndCommit)
{
    Init();
    EXPECT_EQ(board.nodes.Gadget(GADGET_NODE).subscribed,
              (std::vector<uint32_t>{UVC_EVENT_CONNECT, UVC_EVENT_DISCONNECT, UVC_EVENT_SETUP, UVC_EVENT_DATA,
                                     UVC_EVENT_STREAMON, UVC_EVENT_STREAMOFF}));
    // Both states start out at the first format's first frame with its first interval, so a host
    // that reads before it writes gets a usable answer. The size is width times height times 2:
    // 614400 bytes.
    for (const auto& state : {events.ProbeState(), events.CommitState()})
    {
        EXPECT_EQ(state.bFormatIndex, 1);
        EXPECT_EQ(state.bFrameIndex, 1);
        EXPECT_EQ(state.dwFrameInterval, 333333u);
        EXPECT_EQ(state.dwMaxVideoFrameSize, 640u * 480 * 2);
    }
    events.Uninitialize();
    EXPECT_TRUE(board.nodes.Gadget(GADGET_NODE).subscribed.empty());
}

// The host's wishes are fitted to what is offered and read back with GET_CUR. An index of 0 or
// past the end selects the last entry, and an unlisted interval gives the frame's first one, not
// the nearest: 400000 becomes 333333 although 400001 is listed.
TEST_F(UvcEventsTest, ProbeChoosesAListedFrameAndInterval)
{
    Init();
    struct Case
    {
        uint8_t format, frame;
        uint32_t interval;
        uint8_t wantFormat, wantFrame;
        uint32_t wantInterval, wantSize;
    };
    const Case cases[] = {
        {2, 3, 400000, 2, 3, 333333, 1920 * 1080 * 2},   // unlisted interval: the frame's first
        {2, 3, 400001, 2, 3, 400001, 1920 * 1080 * 2},   // listed interval kept
        {1, 2, 1000000, 1, 2, 1000000, 1280 * 720 * 2},  //
        {0, 1, 333333, 2, 1, 333333, 640 * 480 * 2},     // format 0: the last format
        {9, 2, 666666, 2, 2, 666666, 1280 * 720 * 2},    // beyond the last: the last
        {1, 0, 0, 1, 2, 666666, 1280 * 720 * 2},         // frame 0: the format's last frame
        {1, 7, 0, 1, 2, 666666, 1280 * 720 * 2},         //
    };
    // The cases share one object without a reset, so each also shows that nothing is carried over
    // from the probe before it.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "format " << int(c.format) << " frame " << int(c.frame));
        Negotiate(UVC_VS_PROBE_CONTROL, c.format, c.frame, c.interval);
        const uvc_streaming_control probe = Ctrl(Streaming(UVC_GET_CUR, UVC_VS_PROBE_CONTROL));
        EXPECT_EQ(probe.bFormatIndex, c.wantFormat);
        EXPECT_EQ(probe.bFrameIndex, c.wantFrame);
        EXPECT_EQ(probe.dwFrameInterval, c.wantInterval);
        EXPECT_EQ(probe.dwMaxVideoFrameSize, c.wantSize);
        // The host sent 77 here; a zero shows that the block is rebuilt from the offered formats
        // and not echoed.
        EXPECT_EQ(probe.wKeyFrameRate, 0);
        EXPECT_EQ(events.CommitState().bFormatIndex, 1) << "a probe leaves the commit";
    }
    EXPECT_EQ(board.nodes.Camera(CAMERA_NODE).format.pixelformat, uint32_t(V4L2_PIX_FMT_YUYV))
        << "no probe reached the camera";
}

TEST_F(UvcEventsTest, StreamingRequestsAnswerTheLimitsAndTheLength)
{
    Init();
    // Minimum and default are the same, the first frame of the first format; the maximum is the
    // last frame of the last format, here 1920x1080.
    for (const uint8_t request : {UVC_GET_MIN, UVC_GET_DEF, UVC_GET_MAX})
    {
        const uvc_request_data resp = Streaming(request, UVC_VS_PROBE_CONTROL);
        const uvc_streaming_control ctrl = Ctrl(resp);
        const bool max = request == UVC_GET_MAX;
        EXPECT_EQ(resp.length, 34);
        EXPECT_EQ(ctrl.bFormatIndex, max ? 2 : 1);
        EXPECT_EQ(ctrl.bFrameIndex, max ? 3 : 1);
        EXPECT_EQ(ctrl.dwMaxVideoFrameSize, max ? 1920u * 1080 * 2 : 640u * 480 * 2);
        EXPECT_EQ(ctrl.bmHint, 1);
        EXPECT_EQ(ctrl.dwMaxPayloadTransferSize, 1024u);
        EXPECT_EQ(ctrl.bmFramingInfo, 3);
        EXPECT_EQ(ctrl.bPreferedVersion, 1);
        EXPECT_EQ(ctrl.bMaxVersion, 1);
    }
    // The length is answered as two bytes, low byte first, so 34 reads as 34, 0.
    const uvc_request_data len = Streaming(UVC_GET_LEN, UVC_VS_COMMIT_CONTROL);
    EXPECT_EQ(len.length, 2);
    EXPECT_EQ(len.data[0], 34);
    EXPECT_EQ(len.data[1], 0);
    const uvc_request_data info = Streaming(UVC_GET_INFO, UVC_VS_PROBE_CONTROL);
    EXPECT_EQ(info.length, 1);
    EXPECT_EQ(info.data[0], 3);
    const uvc_request_data res = Streaming(UVC_GET_RES, UVC_VS_PROBE_CONTROL);
    EXPECT_EQ(res.length, 34);
    EXPECT_EQ(Ctrl(res).bFormatIndex, 0);
    // From here on, each request is wrong in one respect: the selector, the request type, the
    // recipient or the interface. A refusal is still an answer, given through the response's
    // length.
    EXPECT_EQ(Streaming(UVC_GET_CUR, 3).length, UvcEvents::STALL) << "only probe and commit are served";
    EXPECT_EQ(HostSetup(0x80, 0x06, 1, STREAMING_IF, 0, 18).length, UvcEvents::STALL) << "standard request";
    EXPECT_EQ(HostSetup(0xa2, UVC_GET_CUR, 1, STREAMING_IF, 0, 34).length, UvcEvents::STALL)
        << "to an endpoint";
    EXPECT_EQ(HostSetup(CLASS_IN, UVC_GET_CUR, 1, 5, 0, 34).length, UvcEvents::STALL) << "another interface";
}

// Unlike a probe, a commit sets the camera's format and frame rate as soon as its data arrives.
TEST_F(UvcEventsTest, CommitConfiguresTheCamera)
{
    Init();
    Negotiate(UVC_VS_COMMIT_CONTROL, 2, 2, 333333);
    const SimVideoNodes::CameraState camera = board.nodes.Camera(CAMERA_NODE);
    EXPECT_EQ(camera.format.pixelformat, uint32_t(V4L2_PIX_FMT_MJPEG));
    EXPECT_EQ(camera.format.width, 1280u);
    EXPECT_EQ(camera.format.height, 720u);
    // For MJPEG the image size is asked for explicitly: 1280 x 720 x 2 is 1843200.
    EXPECT_EQ(camera.format.sizeimage, 1843200u);
    // The interval is passed on as a fraction of a second over 10000000, so no rounding takes
    // place: 333333/10000000 is about 30 frames a second.
    EXPECT_EQ(camera.timePerFrame.numerator, 333333u);
    EXPECT_EQ(camera.timePerFrame.denominator, 10000000u);
    EXPECT_EQ(Ctrl(Streaming(UVC_GET_CUR, UVC_VS_COMMIT_CONTROL)).bFrameIndex, 2);

    // An uncompressed format leaves the image size to the camera (0 asked).
    Negotiate(UVC_VS_COMMIT_CONTROL, 1, 2, 1000000);
    EXPECT_EQ(board.nodes.Camera(CAMERA_NODE).format.pixelformat, uint32_t(V4L2_PIX_FMT_YUYV));
    EXPECT_EQ(board.nodes.Camera(CAMERA_NODE).timePerFrame.numerator, 1000000u);
}

TEST_F(UvcEventsTest, BrightnessReachesTheCameraAndOutOfRangeIsRefused)
{
    Init();
    EXPECT_EQ(Control(UVC_GET_CUR, UVC_PU_BRIGHTNESS_CONTROL, 2).data[0], UvcEvents::PU_BRIGHTNESS_DEFAULT);
    // The setup only announces the write; the value reaches the camera with the data event after
    // it.
    const uvc_request_data set = Control(UVC_SET_CUR, UVC_PU_BRIGHTNESS_CONTROL, 2);
    EXPECT_EQ(set.length, 2);
    const uint8_t value200[] = {200, 0};
    Data(value200, 2);
    EXPECT_EQ(board.nodes.Camera(CAMERA_NODE).brightness, 200);
    const uvc_request_data cur = Control(UVC_GET_CUR, UVC_PU_BRIGHTNESS_CONTROL, 2);
    EXPECT_EQ(cur.length, 2);
    EXPECT_EQ(cur.data[0] | cur.data[1] << 8, 200);

    (void)Control(UVC_SET_CUR, UVC_PU_BRIGHTNESS_CONTROL, 2);
    // This is 0x012c, 300 in two bytes, above the maximum of 255. Reading just the low byte would
    // give 44 and wrongly pass the range check.
    const uint8_t value300[] = {0x2c, 0x01};
    Data(value300, 2);
    EXPECT_EQ(board.nodes.Camera(CAMERA_NODE).brightness, 200);
    EXPECT_EQ(events.Brightness(), 200);

    LogCapture log("qvl.usbuvcevents");
    // The data after a setup for another control ends up in the brightness path too, where its
    // length has to be 2. The value 50 would be a valid brightness, so the unchanged 200 shows
    // that the length alone causes the refusal.
    for (const int32_t length : {1, 3})
    {
        (void)Control(UVC_SET_CUR, UVC_CT_AE_MODE_CONTROL, 1, 1);
        const uint8_t bytes[] = {50, 0, 0};
        Data(bytes, length);
        EXPECT_TRUE(log.Contains("brightness ctrl length " + std::to_string(length) + " error, sholud be 2"));
    }
    EXPECT_EQ(board.nodes.Camera(CAMERA_NODE).brightness, 200) << "nothing changed";
    EXPECT_EQ(events.Brightness(), 200);
}

// Each row checks the answer and the error code it leaves behind: 6 for an entity or selector that
// is not served, 7 for a served control asked with an unsupported request, 0 after a success.
TEST_F(UvcEventsTest, ControlTableAndRequestErrorCode)
{
    Init();
    struct Case
    {
        uint8_t entity, selector, request;
        int32_t length;
        uint8_t byte0;
        uint8_t errorCode;
    };
    // The order of the rows matters: the second one reads the 6 left by the first, and reading it
    // does not clear it.
    const Case cases[] = {
        {0, 5, UVC_GET_CUR, UvcEvents::STALL, 0, 6},
        {0, 2, UVC_GET_CUR, 1, 6, 6},  // reads the code of the last request
        {1, 2, UVC_GET_LEN, UvcEvents::STALL, 0, 7},
        {1, 2, UVC_GET_CUR, 1, 2, 0},
        {1, 2, UVC_GET_INFO, 1, 3, 0},
        {1, 2, UVC_SET_CUR, 1, 1, 0},
        {1, 4, UVC_GET_CUR, UvcEvents::STALL, 0, 6},
        {2, 2, UVC_GET_MAX, 2, 255, 0},
        {2, 2, UVC_GET_MIN, 2, 0, 0},
        {2, 2, UVC_GET_RES, 2, 1, 0},
        {2, 2, UVC_GET_INFO, 1, 3, 0},
        {2, 2, UVC_GET_LEN, UvcEvents::STALL, 0, 7},
        {2, 3, UVC_GET_CUR, UvcEvents::STALL, 0, 6},
        {3, 2, UVC_GET_CUR, UvcEvents::STALL, 0, 6},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "entity " << int(c.entity) << " selector " << int(c.selector)
                                        << " request " << std::hex << int(c.request));
        const uvc_request_data resp = Control(c.request, c.selector, c.entity);
        EXPECT_EQ(resp.length, c.length);
        EXPECT_EQ(resp.data[0], c.byte0);
        EXPECT_EQ(events.RequestErrorCode(), c.errorCode);
    }
}

TEST_F(UvcEventsTest, HostStreamEventsRaiseFlagsWithoutResponse)
{
    Init();
    board.nodes.InjectEvent(GADGET_NODE, UVC_EVENT_CONNECT);
    board.nodes.InjectEvent(GADGET_NODE, UVC_EVENT_STREAMON);
    board.nodes.InjectEvent(GADGET_NODE, UVC_EVENT_STREAMOFF);
    board.nodes.InjectEvent(GADGET_NODE, UVC_EVENT_DISCONNECT);
    // One call for each of the four injected events.
    for (int i = 0; i < 4; ++i)
        events.ProcessSinkEvents();
    // The flags latch independently: the start flag is still up after the later STREAMOFF and
    // stays so until its own clear call, so the user of the flags must lower each one after acting
    // on it.
    EXPECT_TRUE(events.IsStreamStartRequest());
    EXPECT_TRUE(events.IsStreamStopRequest());
    EXPECT_TRUE(events.IsStreamShutdownRequst());
    EXPECT_TRUE(board.nodes.Gadget(GADGET_NODE).responses.empty());
    events.ClearStreamStartFlag();
    events.ClearStreamStopFlag();
    events.ClearStreamShutdownFlag();
    EXPECT_FALSE(events.IsStreamStartRequest() || events.IsStreamStopRequest() ||
                 events.IsStreamShutdownRequst());

    board.nodes.InjectEvent(GADGET_NODE, UVC_EVENT_DATA + 7);  // unknown: stalled
    events.ProcessSinkEvents();
    ASSERT_EQ(board.nodes.Gadget(GADGET_NODE).responses.size(), 1u);
    EXPECT_EQ(board.nodes.Gadget(GADGET_NODE).responses[0].length, UvcEvents::STALL);
}

// Nothing to offer: no format at all, or a frame without an interval. The host hears stalls,
// and no index is read or changed.
TEST_F(UvcEventsTest, EmptyFormatsAndFramesWithoutIntervalsStall)
{
    UvcFunctionParam_t empty;
    // The interface is set so that the requests get as far as the format lookup; otherwise a stall
    // could come from the interface check instead.
    empty.streamingInterface = STREAMING_IF;
    Init(empty);
    for (const uint8_t request : {UVC_SET_CUR, UVC_GET_MIN, UVC_GET_MAX, UVC_GET_DEF})
        EXPECT_EQ(Streaming(request, UVC_VS_PROBE_CONTROL).length, UvcEvents::STALL) << int(request);
    EXPECT_EQ(events.ProbeState().bFormatIndex, 0);

    UvcEvents second;
    UvcFunctionParam_t noIntervals = TwoFormats();
    // Counting from 0, this is format 2, frame 3: the last frame of the last format, where
    // out-of-range indices end up.
    noIntervals.formats[1].frames[2].intervals.clear();
    second.Initialize(m_capture, m_output, noIntervals);
    uvc_streaming_control ctrl{};
    // A marker that no format uses, to show that a failed fill writes nothing.
    ctrl.bFormatIndex = 77;
    EXPECT_FALSE(second.FillControl(ctrl, -1, -1));
    EXPECT_EQ(ctrl.bFormatIndex, 77) << "untouched";
    // Frames that have intervals still work; only the choice of the emptied one fails. Both calls
    // below land on it: frame 0 means the last frame, and format 0 with frame 5 means the last of
    // each.
    EXPECT_TRUE(second.FillControl(ctrl, 1, 1));
    EXPECT_FALSE(second.FillControl(ctrl, 2, 0));
    EXPECT_FALSE(second.FillControl(ctrl, 0, 5));
}

}  // namespace
