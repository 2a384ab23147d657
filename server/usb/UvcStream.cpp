/*
 * Pumps video between two nodes without copying a picture. ProcessSrcVideo takes a filled buffer
 * from the capture node and queues its memory on the output node; ProcessSinkVideo takes it back
 * and requeues it at the camera by index. Both share m_atCamera and m_atGadget, which are adjusted
 * after the ioctl that moves a buffer and decide whether a pass may dequeue. Initialize must
 * supply the descriptors before StartStreaming sets up the buffers. Nothing here locks, so calls
 * must not overlap.
 */
#include "usb/UvcStream.h"

#include <log4cpp/Category.hh>

#include "xp/CThread.h"

namespace
{
// A node that is ready but has too few buffers queued to give one up: wait a little rather
// than spin on select.
constexpr uint32_t NOT_USABLE_SLEEP_MS = 10;
}  // namespace

UvcStream::UvcStream() : m_log(log4cpp::Category::getInstance("qvl.usbuvcstream")) {}

// Only records the descriptors and clears the flags; no node is touched, so a running stream must
// be stopped first or StopStreaming would skip its stream-off.
void UvcStream::Initialize(int captureFd, int outputFd)
{
    m_captureFd = captureFd;
    m_outputFd = outputFd;
    m_captureStreaming = false;
    m_outputStreaming = false;
}

int UvcStream::StartStreaming()
{
    m_failure = false;
    (void)UvcV4l2Ops::InitCaptureVideoBuffers(m_captureFd, m_buffers, NUM_BUFFERS);
    (void)UvcV4l2Ops::InitOutputVideoBuffers(m_outputFd, NUM_BUFFERS);
    m_atGadget = 0;
    m_atCamera = static_cast<uint32_t>(m_buffers.size());
    // Set before the stream-on, so that StopStreaming still releases the buffers when the camera
    // refuses to start.
    m_buffersReady = true;
    if (const int rc = UvcV4l2Ops::EnableCaptureStreaming(m_captureFd, true); rc < 0)
        return rc;
    m_captureStreaming = true;
    m_log.debug("StartStreaming(): Start capture streaming successful");
    return 0;
}

void UvcStream::StopStreaming()
{
    if (m_captureStreaming)
    {
        (void)UvcV4l2Ops::EnableCaptureStreaming(m_captureFd, false);
        m_captureStreaming = false;
    }
    if (m_outputStreaming)
    {
        (void)UvcV4l2Ops::EnableOutputStreaming(m_outputFd, false);
        m_outputStreaming = false;
    }
    // Buffers go last: stream-off makes a driver let go of the queued ones, and only then may
    // their memory be unmapped.
    if (m_buffersReady)
    {
        (void)UvcV4l2Ops::UninitCaptureVideoBuffers(m_captureFd, m_buffers);
        (void)UvcV4l2Ops::UninitOutputVideoBuffers(m_outputFd);
        m_atCamera = 0;
        m_atGadget = 0;
        m_buffersReady = false;
    }
}

void UvcStream::Uninitialize()
{
    if (IsStreamRunning())
        StopStreaming();
}

void UvcStream::CountFailure(uint32_t& count, const char* message)
{
    // The count is raised before the test, so ten failures in a row pass and the eleventh (11 >
    // 10) sets m_failure, which stays set until the next StartStreaming.
    if (++count > FAILURE_CNT_LIMIT)
    {
        m_log.error("%s", message);
        count = 0;
        m_failure = true;
    }
}

void UvcStream::ProcessSrcVideo()
{
    // Leaves the camera one buffer to fill. Starting from 10, nine frames can go out before
    // m_atCamera is 1 and passes wait for the gadget to return some.
    if (!m_captureStreaming || m_atCamera < 2)
    {
        (void)XP::CThread::Sleep(NOT_USABLE_SLEEP_MS);
        return;
    }
    v4l2_buffer captured{};
    captured.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    captured.memory = V4L2_MEMORY_MMAP;
    if (UvcV4l2Ops::DequeBuffer(m_captureFd, captured) < 0)
    {
        m_log.warn("ProcessSrcVideo(): Deque buffer from capture device failure, i %d, ic %d, oc %d",
                   captured.index, m_atCamera, m_atGadget);
        CountFailure(m_dequeueFailures, "ProcessSrcVideo(): Capture stream failure for deque buffer");
        return;
    }
    --m_atCamera;
    m_dequeueFailures = 0;
    if (captured.index >= m_buffers.size())
    {
        // Never handed out by this stream: nothing of ours to forward.
        m_log.error("ProcessSrcVideo(): capture buffer index %u out of %zu", captured.index,
                    m_buffers.size());
        return;
    }
    const UvcFrameBuf_t& frame = *m_buffers[captured.index];
    v4l2_buffer out{};
    out.index = captured.index;
    out.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    out.memory = V4L2_MEMORY_USERPTR;
    // The gadget reads straight from the camera's mapping, so the buffer must stay mapped until
    // ProcessSinkVideo has it back.
    out.m.userptr = reinterpret_cast<unsigned long>(frame.start);
    out.length = static_cast<uint32_t>(frame.length);
    // The size of this picture, which can be smaller than the mapped length when the format is
    // compressed.
    out.bytesused = captured.bytesused;
    if (UvcV4l2Ops::EnqueBuffer(m_outputFd, out) < 0)
    {
        m_log.error("ProcessSrcVideo(): Enque buffer to output device error, i %d, ic %d, oc %d", out.index,
                    m_atCamera, m_atGadget);
        CountFailure(m_enqueueFailures, "ProcessSrcVideo(): Capture stream failure for enque buffer");
        return;
    }
    m_enqueueFailures = 0;
    ++m_atGadget;
    // Runs after the first enqueue so output starts with a picture queued. If it fails, the flag
    // stays false and the next forwarded frame tries again.
    if (!m_outputStreaming && UvcV4l2Ops::EnableOutputStreaming(m_outputFd, true) >= 0)
    {
        m_outputStreaming = true;
        m_log.debug("ProcessSrcVideo(): Start output streaming successful");
    }
}

void UvcStream::ProcessSinkVideo()
{
    if (!m_outputStreaming || !m_captureStreaming || m_atGadget < 2)
    {
        (void)XP::CThread::Sleep(NOT_USABLE_SLEEP_MS);
        return;
    }
    v4l2_buffer sent{};
    sent.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    sent.memory = V4L2_MEMORY_USERPTR;
    if (UvcV4l2Ops::DequeBuffer(m_outputFd, sent) < 0)
    {
        m_log.warn("ProcessSinkVideo(): Deque buffer from output device failure, i %d, ic %d, oc %d",
                   sent.index, m_atCamera, m_atGadget);
        return;
    }
    // An errored buffer has still been dequeued, so it goes back to the camera like any other.
    if (sent.flags & V4L2_BUF_FLAG_ERROR)
        m_log.warn("ProcessSinkVideo(): Deque buffer from output device error, i %d, ic %d, oc %d",
                   sent.index, m_atCamera, m_atGadget);
    --m_atGadget;
    v4l2_buffer back{};
    // The index alone identifies the memory, because both nodes use the same numbering and the
    // camera's buffers are memory-mapped.
    back.index = sent.index;
    back.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    back.memory = V4L2_MEMORY_MMAP;
    if (UvcV4l2Ops::EnqueBuffer(m_captureFd, back) < 0)
    {
        m_log.warn("ProcessSinkVideo(): Enque buffer to output capture failure, i %d, ic %d, oc %d",
                   back.index, m_atCamera, m_atGadget);
        return;
    }
    ++m_atCamera;
}
