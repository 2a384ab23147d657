#pragma once
// Capture into the codec unit's source buffers: the FPGA frame writer stores every incoming
// picture straight into a buffer the encoder lent, and this object hands that buffer back to the
// encoder as a captured picture, stamped with the frame's capture time. No pixel is copied.
//
// The capture thread "QVL-VcuEncIn" asks the request subscriber (the encoder's RequestPicture)
// for a free hardware picture, programs its plane addresses into the writer as the next frame's
// target, waits for the writer to reach and finish the frame (normal latency) or to have written
// a share of its lines (low latency: latencyMode 5 or the synchronisation channel in use), stamps
// it and hands it to every picture subscriber (the encoder's PutPicture). Two buffers are in
// flight: the one being filled and the next one.
//
// What never happens: once Stop returns the writer no longer writes into a buffer the capture
// held: the thread gives the writer the safe addresses and stops its companion block before it
// drops the buffers (they go back to the encoder, which frees them). Configure never programs the
// writer; the capture thread does, at its next step. A picture description with pixel format -1
// is refused and changes nothing.
//
// Addresses: the hardware picture holds 32-bit plane addresses, so the writer is given 0 as the
// high word (source buffers lie in the first 4 GiB) and every comparison with the writer's
// address registers uses the low 32 bits (the safe luma address compares as 0x7B000000).
//
// Threads: Configure, Start and Stop come from the owner's thread; the subscriber lists may be
// changed from any thread; subscribers are called on the capture thread, which alone touches the
// writer. Owner and capture thread meet only through the atomic flags, the configuration (under
// m_ConfigMutex), the wake-up semaphore (Stop ends the thread's idle waits with it, so Stop never
// waits out an idle period) and the stop-acknowledgement semaphore. All waits run on the XP clock.
//
// Waiting for the writer: the writer raises no interrupt the CPU can take, so the capture
// sleeps until the moment the writer's own timing says the awaited event comes. Frames begin one
// frame period apart (the configured rate); the frame-begin and frame-end time stamps give the
// begin of the latest one and whether it has ended, and a frame's lines take the active time
// (end - begin of the last frame that ended, the period until one has), so line L of a frame is
// written by begin + active x (L + 1) / height and the frame is done by begin + active: before
// the next frame begins, whose begin the capture stamp must not take. A capture step thus wakes
// once a frame (normal latency) or twice (low latency).
// When the expected moment has passed without the event (a source slower than configured, a late
// frame) the thread looks again every period / LATE_STEPS. When no frame has begun for
// QUIET_FRAMES frame periods (no source, a source gone) it waits QUIET_WAIT_MS at a time instead;
// a frame that comes then is taken within that bound. Stop, Start and Configure end any of these
// waits at once (the wake-up semaphore); while stopped the thread waits for them without limit.
//
// Errors: no status results; failures are log lines in "qvl.vcuencin".

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "cmf/Picture.h"
#include "cmf/PictureInfo.h"
#include "codec/FrmBufWrapper.h"
#include "codec/VcuPictureInfo.h"
#include "xp/CDelegate.h"
#include "xp/CFunctor.h"
#include "xp/CSemaphore.h"
#include "xp/CThread.h"

namespace log4cpp
{
class Category;
}

struct VcuEncodeInputConfig_t
{
    uint32_t inputDelayRatio = 35;  // low latency without synchronisation: % of lines before hand-on
    uint32_t logFreq = 0;           // statistics every N-th picture; 0: off
    bool syncIpState = false;       // the synchronisation channel is in use
    Cmf::PictureInfo_t pictureInfo;
    uint32_t latencyMode = 0;  // 5: low-latency capture
};

class VcuEncoderInput
{
public:
    static constexpr uint64_t FRMBUF_WR_SAFE_BUF_BASE = 0x87B000000ull;
    static constexpr uint64_t FRMBUF_WR_SAFE_BUF_SIZE = 0x2000000;
    static constexpr uint64_t FRMBUF_WR_SAFE_PLANE0_ADDR = 0x87B000000ull;
    static constexpr uint64_t FRMBUF_WR_SAFE_PLANE1_ADDR = 0x87C000000ull;
    static constexpr uint32_t WAIT_FRAME_TIMEOUT_MS = 5;
    static constexpr uint32_t MAX_DRAIN_WAIT_MS = 2000;
    static constexpr uint32_t LOW_LATENCY_MODE = 5;
    static constexpr int THREAD_POLICY = 2;
    static constexpr int THREAD_CPU = 3;
    static constexpr uint32_t NO_BUFFER_SLEEP_MS = 10;
    // Frame periods without a frame begin after which the writer counts as quiet, and the
    // wait then; the frame period assumed when the frame rate is unknown.
    static constexpr uint32_t QUIET_FRAMES = 4;
    static constexpr uint32_t QUIET_WAIT_MS = 500;
    static constexpr uint32_t UNKNOWN_PERIOD_US = 20000;
    // An expected event gone by without coming: looked for again every period / LATE_STEPS
    // (a fraction of the vertical blanking, so a late frame end is still seen before the next
    // frame begins).
    static constexpr uint32_t LATE_STEPS = 32;
    // The thread wakes period / DUE_MARGIN_STEPS after an expected moment, so that the writer is
    // there first.
    static constexpr uint32_t DUE_MARGIN_STEPS = 64;
    // WriterDueUs's line argument for the end of a frame.
    static constexpr uint32_t FRAME_END = UINT32_MAX;

    using RequestPicture_t = XP::CFunctor<Cmf::Picture()>;
    using ReceivePicture_t = XP::CFunctor<void(const Cmf::Picture&)>;

    // Starts the capture thread, which idles until Configure and Start.
    VcuEncoderInput();
    ~VcuEncoderInput();
    VcuEncoderInput(const VcuEncoderInput&) = delete;
    VcuEncoderInput& operator=(const VcuEncoderInput&) = delete;

    // The source of free buffers; only the first subscriber is asked. Return the new count.
    size_t SubscribeRequestPicture(const RequestPicture_t& request);
    size_t UnsubscribeRequestPicture(const RequestPicture_t& request);
    // Receivers of captured pictures.
    size_t Subscribe(const ReceivePicture_t& receiver);
    size_t Unsubscribe(const ReceivePicture_t& receiver);

    // Takes the configuration; the capture thread sets the writer up at its next step.
    void Configure(const VcuEncodeInputConfig_t& config);
    void Start();
    // Ends capture; returns once the capture thread has let go of the writer and the buffers,
    // or after MAX_DRAIN_WAIT_MS, also when called on an XP thread being cancelled.
    void Stop();

    // den x 1,000,000 / num in microseconds; 0 when the rate has no numerator.
    static uint32_t FrameDurationUs(const Cmf::PictureInfo_t& info);
    // A quarter frame in milliseconds, WAIT_FRAME_TIMEOUT_MS for a duration of 0.
    static uint32_t LowLatencyTimeoutMs(uint32_t frameDurationUs);

    // When (writer time, us) the writer has written more than `lines` lines (FRAME_END: has
    // ended a frame): of the frame that began at beginUs, or of the next, one period after it,
    // once that one has ended (endUs later than beginUs). A frame's lines take activeUs (0 or
    // more than the period: the period); height 0 counts as 1.
    static uint64_t WriterDueUs(uint32_t lines, uint64_t beginUs, uint64_t endUs, uint64_t activeUs,
                                uint32_t height, uint64_t periodUs);

    // Wait for the writer (see above) at most timeoutMs (0: without limit) while running.
    // True only when the condition was met while running.
    [[nodiscard]] bool WaitCaptureFrameLine(uint32_t line, uint32_t timeoutMs);
    [[nodiscard]] bool WaitCurrentFrameAddress(uint32_t address, uint32_t timeoutMs);

private:
    struct Settings_t
    {
        Cmf::PictureInfo_t pictureInfo;
        uint32_t inputDelayRatio = 35;
        uint32_t logFreq = 0;
        uint32_t frameDurationUs = 0;
        bool syncIpState = false;
        uint32_t latencyMode = 0;
    };

    bool ProcessReadThread();
    void FirstFrameSetUp(const Settings_t& settings);
    void NormalLatencyCapture(const Settings_t& settings);
    void LowLatencyCapture(const Settings_t& settings);
    // Waits for pred while running, until timeoutMs has passed (0: without limit), waking when
    // the writer should have passed `lines` (WriterDueUs; see above). True only when pred held
    // while running.
    template <class Pred>
    bool WaitWriter(Pred pred, uint32_t lines, uint32_t timeoutMs = 0);
    bool WaitFrameDone();
    // Waits ms on the XP clock (XP::WAIT_FOREVER: without limit) or until Stop, Start or
    // Configure wakes the thread.
    void IdleWait(uint32_t ms);
    void StampCapture(VcuPictureInfo_t& buffer);
    void HandOn(const std::shared_ptr<VcuPictureInfo_t>& buffer);
    void SetNextBufAddress();
    // Keeps the writer out of the buffers before they go back to the encoder.
    void ReleaseBuffers();
    static uint32_t Low32(uint64_t address) { return static_cast<uint32_t>(address); }

    log4cpp::Category& m_Log;
    FrmBufWrapper m_Writer{false};  // capture thread only
    std::atomic<bool> m_ConfigPending{false};
    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_StopAckRequested{false};
    std::mutex m_ConfigMutex;  // guards m_Settings
    Settings_t m_Settings;
    // Capture thread only.
    std::shared_ptr<VcuPictureInfo_t> m_NextBuffer;
    std::shared_ptr<VcuPictureInfo_t> m_FillingBuffer;
    uint32_t m_FrameCounter = 0;
    uint64_t m_LastLogUs = 0;
    uint32_t m_FrameDurationUs = 0;  // of the writer's set-up
    uint32_t m_Height = 0;           // of the writer's set-up
    uint64_t m_SetUpUs = 0;          // writer time of the set-up: frames are awaited from then
    uint64_t m_ActiveUs = 0;         // a frame's active time as last seen; 0: not seen yet
    std::mutex m_RequestMutex;  // guards m_Requests
    std::vector<RequestPicture_t> m_Requests;
    XP::CDelegate<void(const Cmf::Picture&)> m_Pictures;
    XP::CSemaphore m_Wake{0};
    XP::CSemaphore m_StopAck{0};
    XP::CThread m_Thread;  // last: stopped first by the destructor
};
