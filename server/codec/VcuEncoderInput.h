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
// Waiting for the writer: while frames come (its line count moves) the unbounded
// waits poll at their short intervals, so low-latency capture follows the lines of the frame
// being written. Once the writer has been quiet for QUIET_FRAMES frame periods (no source, a
// source gone) they poll once a frame period instead, so an idle capture costs next to nothing;
// the first frame that comes wakes them within a period.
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
    // Poll intervals in microseconds; the idle waits below end early on Stop.
    static constexpr uint32_t LINE_POLL_US = 200;
    static constexpr uint32_t FRAME_POLL_US = 300;
    static constexpr uint32_t FIRST_FRAME_POLL_US = 1000;
    static constexpr uint32_t IDLE_SLEEP_MS = 100;
    static constexpr uint32_t NO_BUFFER_SLEEP_MS = 10;
    // Frame periods without a moving line count after which the writer counts
    // as quiet; the quiet poll interval when the frame rate is unknown.
    static constexpr uint32_t QUIET_FRAMES = 2;
    static constexpr uint32_t QUIET_POLL_MS = 20;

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

    // Poll the writer every LINE_POLL_US, timeoutMs x 5 times (0: without limit) while running.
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
    // Polls pred every intervalUs, at most maxPolls times (0: without limit), while running.
    template <class Pred>
    bool PollWhileRunning(Pred pred, uint32_t intervalUs, uint64_t maxPolls);
    // Waits without limit for pred while running: every intervalUs while the writer is busy,
    // once a frame period while it is quiet (see above). True only when pred held while running.
    template <class Pred>
    bool WaitWriter(Pred pred, uint32_t intervalUs);
    bool WaitFrameDone();
    // Waits ms on the XP clock or until Stop wakes the thread.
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
    uint32_t m_FrameDurationUs = 0;    // of the writer's set-up
    uint64_t m_LastActivityUs = 0;     // XP clock: when the writer last showed a frame moving
    uint32_t m_LastLineCount = 0;
    std::mutex m_RequestMutex;  // guards m_Requests
    std::vector<RequestPicture_t> m_Requests;
    XP::CDelegate<void(const Cmf::Picture&)> m_Pictures;
    XP::CSemaphore m_Wake{0};
    XP::CSemaphore m_StopAck{0};
    XP::CThread m_Thread;  // last: stopped first by the destructor
};
