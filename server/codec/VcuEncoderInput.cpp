/*
 * Runs a capture thread that fills the encoder's source buffers from a hardware frame writer and
 * passes them to the picture subscribers. A pass asks the first registered requester for an empty
 * hardware picture, makes it the next buffer, and waits for the writer to work through the buffer
 * it is filling; the next buffer then takes the filling role. Normal latency hands a picture on
 * once its frame is finished, low latency while it is still being written. Configure only stores
 * settings, which the thread applies when it next holds a buffer. Stop waits until the thread has
 * parked the writer and dropped both buffers.
 */
#include "codec/VcuEncoderInput.h"

#include <algorithm>

#include <log4cpp/Category.hh>

#include "codec/VcuConversions.h"
#include "xp/Time.h"

VcuEncoderInput::VcuEncoderInput()
    : m_Log(log4cpp::Category::getInstance("qvl.vcuencin")),
      m_Thread(XP::MakeFunctor(&VcuEncoderInput::ProcessReadThread, this), "QVL-VcuEncIn",
               XP::CThread::GetHighestPriority(THREAD_POLICY), THREAD_POLICY)
{
    m_Thread.SetAffinity(THREAD_CPU);
    if (!m_Thread.Run())
    {
        // Without the thread nobody acknowledges a stop, so a call to Stop then lasts the full
        // MAX_DRAIN_WAIT_MS.
        m_Log.error("VcuEncoderInput: cannot start the capture thread");
    }
}

VcuEncoderInput::~VcuEncoderInput()
{
    m_Log.debug("~VcuEncoderInput: destruct");
    // Cleared before the cancel so that the polling loops, which test this flag on every turn, end
    // by themselves.
    m_Running = false;
    m_Thread.Cancel();
    // The thread is gone: the writer is this thread's now.
    ReleaseBuffers();
}

size_t VcuEncoderInput::SubscribeRequestPicture(const RequestPicture_t& request)
{
    std::lock_guard<std::mutex> lock(m_RequestMutex);
    // Duplicates are kept, and the capture thread calls only the front entry; a later one takes
    // over when those before it are removed.
    m_Requests.push_back(request);
    return m_Requests.size();
}

size_t VcuEncoderInput::UnsubscribeRequestPicture(const RequestPicture_t& request)
{
    std::lock_guard<std::mutex> lock(m_RequestMutex);
    const auto it = std::find(m_Requests.begin(), m_Requests.end(), request);
    if (it != m_Requests.end())
    {
        // Removes the first match only. An unknown request leaves the list as it is, and the count
        // returned is then unchanged.
        m_Requests.erase(it);
    }
    return m_Requests.size();
}

size_t VcuEncoderInput::Subscribe(const ReceivePicture_t& receiver)
{
    return m_Pictures.Subscribe(receiver);
}

size_t VcuEncoderInput::Unsubscribe(const ReceivePicture_t& receiver)
{
    return m_Pictures.Unsubscribe(receiver);
}

// Microseconds per frame, rounded down: 60000/1001 gives 1001 * 1000000 / 60000 = 16683. A rate
// numerator of 0 gives 0, which the callers treat as an unknown duration.
uint32_t VcuEncoderInput::FrameDurationUs(const Cmf::PictureInfo_t& info)
{
    if (info.frameRateNum == 0)
    {
        return 0;
    }
    return static_cast<uint32_t>(info.frameRateDen * 1000000 / info.frameRateNum);
}

// A quarter of the frame duration in whole milliseconds: 20000 us gives 5, 16683 us gives 4. An
// unknown duration falls back to the fixed timeout.
uint32_t VcuEncoderInput::LowLatencyTimeoutMs(uint32_t frameDurationUs)
{
    return frameDurationUs == 0 ? WAIT_FRAME_TIMEOUT_MS : frameDurationUs / 4000;
}

void VcuEncoderInput::Configure(const VcuEncodeInputConfig_t& config)
{
    m_Log.debug("Configure: Setup VCU frame reader: %s",
                Cmf::GetPictureInfoString(config.pictureInfo).c_str());
    if (config.pictureInfo.pixelFormat.format == Cmf::PictureInfo_t::PIXEL_FORMAT_NONE)
    {
        m_Log.error("Configure: VcuEncoderInput:: Invalid frame info! This should never happen\n");
        // The settings stored earlier stay in force and no new set-up is requested.
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        m_Settings.pictureInfo = config.pictureInfo;
        m_Settings.inputDelayRatio = config.inputDelayRatio;
        m_Settings.logFreq = config.logFreq;
        m_Settings.syncIpState = config.syncIpState;
        m_Settings.latencyMode = config.latencyMode;
        m_Settings.frameDurationUs = FrameDurationUs(config.pictureInfo);
    }
    // The writer is not touched here: it belongs to the capture thread, which stops and reprograms
    // it in FirstFrameSetUp.
    m_ConfigPending = true;
}

void VcuEncoderInput::Start()
{
    m_Running = true;
    m_Log.debug("Start: start reading");
}

void VcuEncoderInput::Stop()
{
    // A commit on a schedule thread that shutdown is cancelling still tears the pipeline down:
    // cut short, the capture thread would go on asking and feeding the encoder the caller
    // drains and frees next.
    const XP::CThread::CCancelShield shield;
    // Set before m_Running falls, so the idle pass that notices the stop also finds the request
    // and acknowledges it in that same pass.
    m_StopAckRequested = true;
    m_Running = false;
    // The thread may be in one of its idle waits: cut it short so the acknowledgement comes now.
    m_Wake.Post();
    if (!m_StopAck.Wait(MAX_DRAIN_WAIT_MS))
    {
        m_Log.warn("Stop: capture thread did not acknowledge within %u ms", MAX_DRAIN_WAIT_MS);
    }
    m_Log.debug("Stop: stop reading");
}

// Tests pred first and sleeps only between tests, giving up after maxPolls tests; 0 means no
// limit. A success returns m_Running rather than true, so a stop that arrives during the test
// still makes the caller abandon its frame.
template <class Pred>
bool VcuEncoderInput::PollWhileRunning(Pred pred, uint32_t intervalUs, uint64_t maxPolls)
{
    for (uint64_t poll = 1; m_Running; ++poll)
    {
        if (pred())
        {
            return m_Running;
        }
        if ((maxPolls != 0 && poll >= maxPolls) || !XP::CThread::SleepUs(intervalUs))
        {
            return false;
        }
    }
    return false;
}

bool VcuEncoderInput::WaitCaptureFrameLine(uint32_t line, uint32_t timeoutMs)
{
    return PollWhileRunning([&] { return m_Writer.GetLineCnt() > line; }, LINE_POLL_US,
                            uint64_t{timeoutMs} * 5);
}

bool VcuEncoderInput::WaitCurrentFrameAddress(uint32_t address, uint32_t timeoutMs)
{
    return PollWhileRunning([&] { return m_Writer.GetCurrentFrameAddress() == address; }, LINE_POLL_US,
                            uint64_t{timeoutMs} * 5);
}

// Waits for pred with no time limit, since the input signal may be absent for long; only a stop or
// a failed sleep ends it early with false. While the line count moves it polls every intervalUs.
// After QUIET_FRAMES frame periods without movement it tests about once per period, for instance
// every 16 ms at 16683 us. The activity fields outlive the call, so quiet time adds up across
// successive waits.
template <class Pred>
bool VcuEncoderInput::WaitWriter(Pred pred, uint32_t intervalUs)
{
    const uint64_t periodUs = m_FrameDurationUs != 0 ? m_FrameDurationUs : uint64_t{QUIET_POLL_MS} * 1000;
    while (m_Running)
    {
        if (pred())
        {
            return m_Running;
        }
        const uint64_t now = XP::Time::GetTicks1M();
        const uint32_t lines = m_Writer.GetLineCnt();
        // A frame in progress moves the line count; its end sets it back to 0.
        if (lines != m_LastLineCount)
        {
            m_LastLineCount = lines;
            m_LastActivityUs = now;
        }
        if (now - m_LastActivityUs < periodUs * QUIET_FRAMES)
        {
            if (!XP::CThread::SleepUs(intervalUs))
            {
                return false;
            }
        }
        else
        {
            // Stop ends this wait at once through m_Wake.
            IdleWait(static_cast<uint32_t>(std::max<uint64_t>(periodUs / 1000, 1)));
        }
    }
    return false;
}

bool VcuEncoderInput::WaitFrameDone()
{
    return WaitWriter([&] { return m_Writer.IsReadDone(); }, FRAME_POLL_US);
}

void VcuEncoderInput::IdleWait(uint32_t ms)
{
    // A wake-up left over from a Stop the thread did not sleep through ends one wait early:
    // one extra pass of the loop, nothing more.
    (void)m_Wake.Wait(ms);
}

bool VcuEncoderInput::ProcessReadThread()
{
    if (!m_Running)
    {
        // Comes before the acknowledgement: when Stop sees it, the writer is stopped and this
        // object holds no encoder buffer.
        ReleaseBuffers();
        // The exchange consumes the request, so later idle passes do not post again.
        if (m_StopAckRequested.exchange(false))
        {
            m_StopAck.Post();
        }
        // Start does not post m_Wake, so a start may be noticed only when this wait runs out.
        IdleWait(IDLE_SLEEP_MS);
        return true;
    }

    RequestPicture_t request;
    {
        std::lock_guard<std::mutex> lock(m_RequestMutex);
        if (!m_Requests.empty())
        {
            // Copied under the lock but called outside it: the request may block until the encoder
            // has a free source buffer, and must not hold up subscribing meanwhile.
            request = m_Requests.front();
        }
    }
    const Cmf::Picture picture = request ? request() : Cmf::Picture();
    // Null for an empty picture and for one that is not a hardware picture; neither has plane
    // addresses for the writer.
    m_NextBuffer = std::dynamic_pointer_cast<VcuPictureInfo_t>(picture.GetInfo());
    if (!m_NextBuffer)
    {
        IdleWait(NO_BUFFER_SLEEP_MS);
        return true;
    }

    Settings_t settings;
    {
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        settings = m_Settings;
    }
    // Tested only once a buffer is at hand, so a configuration stays pending while requests come
    // back empty.
    if (m_ConfigPending.exchange(false))
    {
        FirstFrameSetUp(settings);
    }
    else if (!m_FillingBuffer)
    {
        // Started without a configuration: nothing programs the writer yet.
        m_Log.debug("ProcessReadThread: started before Configure, no capture");
        IdleWait(IDLE_SLEEP_MS);
    }
    else if (settings.syncIpState || settings.latencyMode == LOW_LATENCY_MODE)
    {
        LowLatencyCapture(settings);
    }
    else
    {
        NormalLatencyCapture(settings);
    }
    return true;
}

void VcuEncoderInput::ReleaseBuffers()
{
    // Idle passes call this repeatedly; with no buffer held, the writer is left alone.
    if (!m_NextBuffer && !m_FillingBuffer)
    {
        return;
    }
    // The buffers go back to the encoder, which frees them: the writer must not write a frame
    // more into them.
    m_Writer.SetBufAddress(FRMBUF_WR_SAFE_PLANE0_ADDR, FRMBUF_WR_SAFE_PLANE1_ADDR);
    m_Writer.Stop();
    m_NextBuffer.reset();
    // Without a filling buffer, a restart captures nothing until a configuration is pending again.
    m_FillingBuffer.reset();
}

void VcuEncoderInput::SetNextBufAddress()
{
    m_Writer.SetBufAddress(m_NextBuffer->planeAddress[0], m_NextBuffer->planeAddress[1]);
}

// Programs the writer and waits for one frame to bring the buffer roles into step. That first
// frame is not handed on: its buffer becomes the filling one while the writer still has its
// address, and the next pass waits for it to be written again.
void VcuEncoderInput::FirstFrameSetUp(const Settings_t& settings)
{
    m_Writer.Stop();
    const XVidC_ColorFormat format =
        ConvertPixelFormatToXilinxColorFormat(settings.pictureInfo.pixelFormat.format);
    const bool to420 = format == XVIDC_CSF_MEM_Y_UV8_420 || format == XVIDC_CSF_MEM_Y_UV10_420;
    if (to420)
    {
        m_Log.debug("FirstFrameSetUp: Output picture is yuv420, enable the conversion of yuv422 to yuv42");
    }
    m_Writer.SetColorFormatConvert(to420);
    const int width = static_cast<int>(settings.pictureInfo.width);
    const int height = static_cast<int>(settings.pictureInfo.height);
    if (!m_Writer.Configure(format, width, height))
    {
        m_Log.error("FirstFrameSetUp: writer refused format %d %dx%d", static_cast<int>(format), width,
                    height);
    }
    m_Writer.SetSafeAddress(FRMBUF_WR_SAFE_PLANE0_ADDR, FRMBUF_WR_SAFE_PLANE1_ADDR);
    SetNextBufAddress();
    // Drops a completion left from the earlier run, which would otherwise end the wait below
    // before a new frame exists.
    m_Writer.ClearReadDone();
    if (!m_Writer.Start())
    {
        m_Log.error("FirstFrameSetUp: writer did not start");
    }
    m_FrameDurationUs = settings.frameDurationUs;
    // Restarts the quiet-time measurement, so that time spent stopped does not count as a missing
    // signal.
    m_LastActivityUs = XP::Time::GetTicks1M();
    m_LastLineCount = m_Writer.GetLineCnt();
    if (!WaitWriter([&] { return m_Writer.IsReadDone(); }, FIRST_FRAME_POLL_US))
    {
        return;
    }
    m_FrameCounter = 0;
    m_LastLogUs = 0;
    m_Writer.ClearReadDone();
    m_NextBuffer->capture27M = XP::Time::GetTicks27M();
    m_NextBuffer->captureSeconds = m_Writer.GetFrameTimeStampSec();
    m_NextBuffer->captureNanoseconds = m_Writer.GetFrameTimeStampNsec();
    m_NextBuffer->capture90k = m_Writer.GetFrameTimeStamp90k();
    // After a reconfiguration during capture, the previous filling buffer is released only here,
    // when the writer has already finished a frame in the new one.
    m_FillingBuffer = std::move(m_NextBuffer);
    m_Log.debug("FirstFrameSetUp: first frame %ldx%ld %08x rdyaddr %08x", static_cast<long>(width),
                static_cast<long>(height), m_FillingBuffer->planeAddress[0], m_Writer.GetReadyFrameAddress());
}

void VcuEncoderInput::StampCapture(VcuPictureInfo_t& buffer)
{
    // The local-clock instant at which the writer began the frame.
    const uint64_t sinceBeginUs = m_Writer.GetTimeUsTicks() - m_Writer.GetFrameBeginTimeStamp();
    // The 27 MHz clock runs 27 ticks per microsecond: a frame begun 4000 us ago is stamped 108000
    // ticks before now.
    buffer.capture27M = XP::Time::GetTicks27M() - sinceBeginUs * 27;
    buffer.captureNanoseconds = m_Writer.GetFrameTimeStampNsec();
    buffer.captureSeconds = m_Writer.GetFrameTimeStampSec();
    buffer.capture90k = m_Writer.GetFrameTimeStamp90k();
}

void VcuEncoderInput::HandOn(const std::shared_ptr<VcuPictureInfo_t>& buffer)
{
    // The picture's time comes from capture27M, so StampCapture must run before this.
    const Cmf::Picture picture(buffer, Cmf::Pcr(static_cast<int64_t>(buffer->capture27M)), false);
    m_Pictures.Fire(picture);
}

void VcuEncoderInput::NormalLatencyCapture(const Settings_t& settings)
{
    const uint32_t filling = m_FillingBuffer->planeAddress[0];
    const uint32_t safe = Low32(FRMBUF_WR_SAFE_PLANE0_ADDR);
    // The next address may be set only after the writer has taken up the current one. The safe
    // address is accepted as well, because a writer staying there would otherwise keep this wait
    // going until a stop.
    if (!WaitWriter(
            [&]
            {
                const uint32_t current = m_Writer.GetCurrentFrameAddress();
                return current == filling || current == safe;
            },
            FRAME_POLL_US))
    {
        return;
    }
    const uint64_t t0 = XP::Time::GetTicks1M();
    SetNextBufAddress();
    if (!WaitFrameDone())
    {
        return;
    }
    StampCapture(*m_FillingBuffer);
    if (settings.logFreq != 0 && settings.frameDurationUs != 0)
    {
        const uint64_t interval = XP::Time::GetTicks1M() - t0;
        // The limit is 1.8 frame durations, 30029 us for a 16683 us frame, measured from the
        // moment the next address was set.
        if (interval >= uint64_t{settings.frameDurationUs} * 18 / 10)
        {
            m_Log.warn("NormalLatencyCapture: %u: capture picture frame timeout, interval %luus",
                       m_FrameCounter, static_cast<unsigned long>(interval));
        }
    }
    uint32_t ready = m_Writer.GetReadyFrameAddress();
    m_Writer.ClearReadDone();
    // The test for 0 also protects the modulo, and the counter advances only while logging is on.
    // With logFreq 300, frames 300, 600 and so on are logged.
    if (settings.logFreq != 0 && ++m_FrameCounter % settings.logFreq == 0)
    {
        const uint64_t now = m_Writer.GetTimeUsTicks();
        m_Log.debug("NormalLatencyCapture: %u: capture hwFrmBgnTime %luus delay %luus, interval %luus",
                    m_FrameCounter, static_cast<unsigned long>(now),
                    static_cast<unsigned long>(now - m_Writer.GetFrameBeginTimeStamp()),
                    static_cast<unsigned long>(m_LastLogUs == 0 ? 0 : now - m_LastLogUs));
        m_LastLogUs = now;
    }
    const bool misaligned = ready != filling;
    if (misaligned)
    {
        m_Log.warn("NormalLatencyCapture: err ready frame %u, expect %08x but %08x", m_FrameCounter, filling,
                   ready);
    }
    // Handed on even when the ready address differs; the mismatch costs a warning and one extra
    // frame of waiting, not the picture.
    HandOn(m_FillingBuffer);
    if (misaligned && WaitFrameDone())
    {
        // One more frame to fall back in step with the writer.
        ready = m_Writer.GetReadyFrameAddress();
        m_Writer.ClearReadDone();
    }
    // Drops this object's reference to the picture handed on. It happens even if a stop cut the
    // extra wait short; the idle pass then releases the buffer.
    m_FillingBuffer = std::move(m_NextBuffer);
}

void VcuEncoderInput::LowLatencyCapture(const Settings_t& settings)
{
    const uint32_t timeoutMs = LowLatencyTimeoutMs(settings.frameDurationUs);
    uint32_t threshold = 0;
    if (settings.syncIpState)
    {
        // The synchronisation IP holds the codec unit back line by line: the frame's start is
        // enough.
        (void)WaitCaptureFrameLine(0, timeoutMs);
    }
    else
    {
        // The ratio is a percentage of the picture height: 25 with 1080 lines gives 270, and the
        // wait ends when the line count exceeds 270.
        threshold = static_cast<uint32_t>(settings.inputDelayRatio * settings.pictureInfo.height / 100);
        if (!WaitWriter([&] { return m_Writer.GetLineCnt() > threshold; }, LINE_POLL_US))
        {
            return;
        }
    }
    SetNextBufAddress();
    StampCapture(*m_FillingBuffer);
    const uint32_t filling = m_FillingBuffer->planeAddress[0];
    // Confirms that the writer really is in this buffer before a consumer starts reading behind
    // it. On a timeout the picture is skipped, but the pass still waits for the frame's end and
    // rotates the buffers.
    if (WaitCurrentFrameAddress(filling, timeoutMs))
    {
        HandOn(m_FillingBuffer);
    }
    else
    {
        m_Log.warn("LowLatencyCapture: wait current frame address timeout, expect %08x but %08x", filling,
                   m_Writer.GetCurrentFrameAddress());
    }
    if (settings.logFreq != 0 && ++m_FrameCounter % settings.logFreq == 0)
    {
        const uint64_t begin = m_Writer.GetFrameBeginTimeStamp();
        m_Log.debug("LowLatencyCapture: %u: capture hwFrmBgnTime %luus delay %luus %u ", m_FrameCounter,
                    static_cast<unsigned long>(begin),
                    static_cast<unsigned long>(m_Writer.GetTimeUsTicks() - begin), threshold);
    }
    // The picture may already be with the subscribers, but the buffers change roles only when the
    // writer has finished the frame.
    if (!WaitFrameDone())
    {
        return;
    }
    m_Writer.ClearReadDone();
    const uint32_t ready = m_Writer.GetReadyFrameAddress();
    // Too late to hold the picture back, so a mismatch is only logged; no extra frame is awaited
    // here, unlike in NormalLatencyCapture.
    if (ready != filling)
    {
        m_Log.warn("LowLatencyCapture: err ready frame %u, expect %08x but %08x", m_FrameCounter, filling,
                   ready);
    }
    m_FillingBuffer = std::move(m_NextBuffer);
}
