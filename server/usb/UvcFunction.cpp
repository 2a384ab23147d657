/*
 * Relays one camera to the host on a thread of its own. The constructor opens both nodes,
 * Initialize hands them to the stream and event handlers, and EnableStream starts the thread. Each
 * pass waits on both nodes, lets the event handler take a host request, turns its flags into
 * starting or stopping the stream, and then moves video buffers. The thread shares the handlers
 * with the calling side without a lock, so DisableStream has to come before Uninitialize. Once
 * m_failed is set, these calls all return false.
 */
#include "usb/UvcFunction.h"

#include <cerrno>
#include <cstring>

#include <log4cpp/Category.hh>

#include "hw/HardwareSeam.h"
#include "uvcgadget/UvcGadgetConfig.h"
#include "video/HdmiInputSource.h"
#include "xp/CFunctor.h"

namespace
{
constexpr int WAIT_SECONDS = 2;
// Failed waits tolerated in a row before the stream is given up.
constexpr uint32_t FAILED_WAIT_LIMIT = 3;
// A node that has failed polls ready at once, for good: pausing between such passes keeps the
// thread from spinning until the gadget is rebuilt.
constexpr uint32_t FAILED_NODE_PAUSE_MS = 100;
}  // namespace

UvcFunction::UvcFunction(const UsbFunctionPath_t& path)
    : m_thread(XP::MakeFunctor(&UvcFunction::UvcStreamProcess, this), "QVL-UvcFunction",
               XP::CThread::GetPriority(), XP::CThread::GetPolicy()),
      m_log(log4cpp::Category::getInstance("qvl.usbuvcfunction"))
{
    m_captureFd = UvcV4l2Ops::OpenCaptureVideoDevice(path.sourcePath);
    m_outputFd = UvcV4l2Ops::OpenOutputVideoDevice(path.gadgetPath);
    if (m_captureFd < 0 || m_outputFd < 0)
    {
        m_failed = true;
        m_log.error("UvcFunction(): This function will not work because the video device failed to open");
    }
}

UvcFunction::~UvcFunction()
{
    // The thread goes before the descriptors it waits on.
    m_thread.Cancel();
    UvcV4l2Ops::CloseVideoDevice(m_captureFd);
    UvcV4l2Ops::CloseVideoDevice(m_outputFd);
}

// Parsing comes first, so a bad configuration leaves both handlers untouched. This must finish
// before EnableStream, because the thread uses both handlers from its first pass.
bool UvcFunction::Initialize(const std::string& functionId)
{
    if (m_failed)
        return false;
    UvcFunctionParam_t param;
    if (!ParseFunction(functionId, param))
    {
        m_log.error("Initialize(): This function will not work because the uvc gadget failed to parse");
        m_failed = true;
        return false;
    }
    m_stream.Initialize(m_captureFd, m_outputFd);
    m_events.Initialize(m_captureFd, m_outputFd, param);
    return true;
}

bool UvcFunction::ParseFunction(const std::string& functionId, UvcFunctionParam_t& param)
{
    UvcGadget::uvc_function_config* config = UvcGadget::configfs_parse_uvc_function(functionId);
    if (!config)
    {
        m_log.error("ParseFunction(): Failed to parse function of %s", functionId.c_str());
        return false;
    }
    // The configuration is copied into param's own lists, so the parsed structure can be freed
    // before returning. The null case has returned earlier, with nothing to free.
    param = {};
    for (const auto& format : config->formats)
    {
        UvcStreamFormatInfo_t info{format.index, format.fcc, {}};
        for (const auto& frame : format.frames)
            info.frames.push_back(
                {frame.index, frame.width, frame.height, {frame.intervals.begin(), frame.intervals.end()}});
        param.formats.push_back(std::move(info));
    }
    param.controlInterface = config->control_interface;
    param.streamingInterface = config->streaming_interface;
    UvcGadget::configfs_free_uvc_function(config);
    return true;
}

// Starts only the thread. Video begins to flow when the host's stream-on event arrives and a pass
// calls StartStreaming.
bool UvcFunction::EnableStream()
{
    if (m_failed)
        return false;
    if (!m_thread.Run())
    {
        m_log.error("EnableStream(): the relay thread does not start");
        return false;
    }
    return true;
}

bool UvcFunction::DisableStream()
{
    // EnableStream refuses a failed function, so there is no thread to stop here.
    if (m_failed)
        return false;
    // Cancel joins the thread once its pass has ended: only then are the buffers ours to release.
    m_thread.Cancel();
    m_stream.StopStreaming();
    return true;
}

bool UvcFunction::Uninitialize()
{
    if (m_failed)
        return false;
    m_events.Uninitialize();
    m_stream.Uninitialize();
    return true;
}

bool UvcFunction::UvcStreamProcess()
{
    // select overwrites the sets, and on Linux the time-out too, so all are built afresh for each
    // pass. The camera becomes readable when it has a frame, the output node becomes writable when
    // it can exchange a buffer, and a pending gadget event shows up as an exceptional condition.
    fd_set readFds, writeFds, exceptFds;
    FD_ZERO(&readFds);
    FD_ZERO(&writeFds);
    FD_ZERO(&exceptFds);
    FD_SET(m_captureFd, &readFds);
    FD_SET(m_outputFd, &writeFds);
    FD_SET(m_outputFd, &exceptFds);
    timeval timeout{WAIT_SECONDS, 0};
    // select wants the highest descriptor plus one: for descriptors 5 and 7 this is 8.
    const int nfds = std::max(m_captureFd, m_outputFd) + 1;
    const int ready = HW::CHardwareSeam::VideoNodes().Select(nfds, &readFds, &writeFds, &exceptFds, &timeout);
    if (ready == 0 && !m_stream.IsStreamRunning())
    {
        // Nothing to relay and no request of the host: the usual state of an idle function.
        m_log.debug("UvcStreamProcess(): no node ready within %d s", WAIT_SECONDS);
        m_failedWaits = 0;
        return true;
    }
    if (ready <= 0)
    {
        // errno means something only when the wait failed; a time-out leaves an older one there.
        const int error = errno;
        if (ready == 0)
            m_log.warn("UvcStreamProcess(): no frame and no request within %d s while streaming", WAIT_SECONDS);
        else
            m_log.error("UvcStreamProcess(): select error ret %d, err: %d, %s", ready, error, strerror(error));
        // With a limit of 3, the fourth failed wait in a row stops the stream, which for time-outs
        // means after about 8 seconds. A wait that finds a node ready, or an idle time-out, starts
        // the count again.
        if (++m_failedWaits > FAILED_WAIT_LIMIT)
        {
            m_log.error("UvcStreamProcess(): Unrecoverable failure");
            m_stream.StopStreaming();
        }
        // A time-out has already waited its two seconds, so only a select error, which can return
        // at once, needs the pause.
        if (ready < 0)
            (void)XP::CThread::Sleep(FAILED_NODE_PAUSE_MS);
        return true;
    }
    m_failedWaits = 0;

    if (!UvcV4l2Ops::CheckUvcDevice(m_captureFd))
    {
        // Events wait while the camera is gone: answering them would promise pictures.
        if (m_stream.IsStreamRunning())
        {
            m_log.debug("UvcStreamProcess(): capture uvc device state invalid");
            m_stream.StopStreaming();
        }
        (void)XP::CThread::Sleep(FAILED_NODE_PAUSE_MS);
        return true;
    }

    // Events are handled before buffers, so a start or stop takes effect in the same pass. One
    // event is taken per pass and raises at most one flag, so a single branch is enough; V4L2
    // keeps the node signalled while more events are queued.
    if (FD_ISSET(m_outputFd, &exceptFds))
    {
        m_events.ProcessSinkEvents();
        if (m_events.IsStreamStartRequest())
        {
            (void)m_stream.StartStreaming();
            m_events.ClearStreamStartFlag();
        }
        else if (m_events.IsStreamStopRequest())
        {
            m_stream.StopStreaming();
            m_events.ClearStreamStopFlag();
        }
        else if (m_events.IsStreamShutdownRequst())
        {
            m_stream.StopStreaming();
            m_events.ClearStreamShutdownFlag();
        }
    }
    if (FD_ISSET(m_outputFd, &writeFds))
    {
        // A failure while moving buffers stops the stream but not the thread, so a later stream-on
        // from the host can start it again.
        m_stream.ProcessSinkVideo();
        if (m_stream.IsStreamFailure())
            m_stream.StopStreaming();
    }
    if (FD_ISSET(m_captureFd, &readFds))
    {
        m_stream.ProcessSrcVideo();
        if (m_stream.IsStreamFailure())
            m_stream.StopStreaming();
    }
    // Checked at the end of the pass, so a stream started just above is also stopped when the
    // connection flag is false.
    if (m_stream.IsStreamRunning() && !g_usbConnectStatus.load())
    {
        m_log.debug("UvcStreamProcess(): usb cable disconnection detected, stop the uvc stream");
        m_stream.StopStreaming();
        m_events.ClearStreamShutdownFlag();
    }
    return true;
}
