#pragma once
// Moves pictures from a camera's capture node to a video gadget function's output node without
// copying them: the camera's memory-mapped buffers are queued on the gadget as user-pointer
// buffers of the same index and handed back to the camera once the gadget has sent them, so each
// index circulates camera -> gadget -> camera and at least one buffer stays queued on each node.
//
// Capture starts on StartStreaming (the host's stream-on); output starts with the first frame
// that reaches the gadget. Dequeue and queue failures are tolerated up to FAILURE_CNT_LIMIT in a
// row; then IsStreamFailure turns true and the owner stops the stream.
//
// Both descriptors belong to the caller (UvcFunction). Threads: one thread at a time; the buffers
// belong to the relay thread while it runs, so the owner stops that thread before it stops or
// uninitialises the stream from another.

#include <cstdint>

#include "usb/UvcV4l2Ops.h"

namespace log4cpp
{
class Category;
}

class UvcStream
{
public:
    static constexpr uint32_t NUM_BUFFERS = 10;
    static constexpr uint32_t FAILURE_CNT_LIMIT = 10;

    UvcStream();

    void Initialize(int captureFd, int outputFd);
    // Requests and maps the buffers and starts capture: 0, or the failing stream-on's result.
    [[nodiscard]] int StartStreaming();
    // Stops both nodes and releases every buffer; again does nothing.
    void StopStreaming();
    void Uninitialize();
    // The pump: the capture node is readable / the output node is writable.
    void ProcessSrcVideo();
    void ProcessSinkVideo();
    bool IsStreamFailure() const { return m_failure; }
    bool IsStreamRunning() const { return m_captureStreaming || m_outputStreaming; }

    // For observers of the relay: buffers queued on each node.
    uint32_t BuffersAtCamera() const { return m_atCamera; }
    uint32_t BuffersAtGadget() const { return m_atGadget; }

private:
    void CountFailure(uint32_t& count, const char* message);

    int m_captureFd = -1;
    bool m_captureStreaming = false;
    uint32_t m_atCamera = 0;  // "ic"
    int m_outputFd = -1;
    bool m_outputStreaming = false;
    uint32_t m_atGadget = 0;  // "oc"
    UvcFrameBufList_t m_buffers;
    bool m_failure = false;
    bool m_buffersReady = false;
    // Consecutive failures of the pump; only a success of the same step resets them.
    uint32_t m_dequeueFailures = 0;
    uint32_t m_enqueueFailures = 0;
    log4cpp::Category& m_log;
};
