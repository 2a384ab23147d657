/*
 * Keeps a worker attached to a shared-memory audio engine and drives the derived class's Reset and
 * Transfer from it. Each active pass of WorkerBody connects if needed, runs the period loop until
 * it ends, disconnects, and pauses after an error or an engine stop. Start and Stop steer it
 * through m_Running and m_InBody under the state mutex; one semaphore wakes an idling worker, the
 * other reports the end of a pass. TakeLayout sets the ring geometry on which RingPosition and
 * BeginTransfer depend.
 */
#include "audio/dante/DanteAudio.h"

#include <algorithm>

#include "audio/dante/Priority.h"
#include "audio/dante/Timing.h"
#include "xp/CFs.h"
#include "xp/Time.h"

namespace
{

std::string ReadSegmentName()
{
    std::string text;
    if (!XP::CFs::IsPlainFile(DanteAudio::SEGMENT_NAME_FILE) ||
        !XP::CFs::ReadFile(DanteAudio::SEGMENT_NAME_FILE, text, 4096))
    {
        return DanteAudio::DEFAULT_SEGMENT_NAME;
    }
    // The first line, without surrounding blanks.
    std::string name = text.substr(0, text.find('\n'));
    const size_t begin = name.find_first_not_of(" \t\r");
    const size_t end = name.find_last_not_of(" \t\r");
    // A blank line leaves begin at npos, and substr would throw for that position, so it becomes
    // an empty name and then the default. The line " DanteX \r" gives "DanteX".
    name = begin == std::string::npos ? std::string() : name.substr(begin, end - begin + 1);
    return name.empty() ? DanteAudio::DEFAULT_SEGMENT_NAME : name;
}

}  // namespace

DanteAudio::DanteAudio(const std::string& threadName, const char* bodyName, log4cpp::Category& log)
    : m_SegmentName(ReadSegmentName()),
      m_Runner(m_Buffers),
      m_Log(log),
      m_BodyName(bodyName),
      m_Thread(XP::MakeFunctor(&DanteAudio::WorkerBody, this), threadName,
               XP::CThread::GetHighestPriority(XP::CThread::POLICY_FIFO), XP::CThread::POLICY_FIFO)
{
}

// A derived destructor has already stopped the worker; this second Stop finds m_Running false and
// does not wait. It cannot replace the derived call, since Reset and Transfer are gone by the time
// it runs.
DanteAudio::~DanteAudio()
{
    StopWorker();
}

void DanteAudio::Start()
{
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        // Counts left by a stop that timed out must not satisfy the next one.
        while (m_StopSemaphore.TryWait())
        {
        }
        // A wake-up that met no idle wait is still counted and would cut short the first pause
        // after a restart.
        while (m_WakeSemaphore.TryWait())
        {
        }
        m_StopPending = false;
        m_Running = true;
    }
    if (!m_Thread.Run())
    {
        m_Log.error("Start(): cannot run the worker %s", m_Thread.GetName().c_str());
    }
    // The worker may already be transferring, hence the lock. ClearTransferState runs with it
    // held, so an override must not lock m_StatusMutex again.
    std::lock_guard<std::mutex> lock(m_StatusMutex);
    m_Status = AudioStatus_t{};
    ClearTransferState();
}

void DanteAudio::Stop()
{
    m_Thread.Pause();
    bool wait = false;
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        if (m_Running)
        {
            m_Running = false;
            // A body call in progress posts when it ends; none in progress means none starts.
            wait = m_InBody;
            m_StopPending = m_InBody;
        }
    }
    if (wait)
    {
        // Ends a pause in IdleWait at once, so that its 1000 ms do not use up half of the stop
        // timeout.
        m_WakeSemaphore.Post();
        if (!m_StopSemaphore.Wait(STOP_TIMEOUT_MS))
        {
            m_Log.warn("Stop(): %s did not leave its loop within %u ms", m_Thread.GetName().c_str(),
                       STOP_TIMEOUT_MS);
        }
    }
}

void DanteAudio::StopWorker()
{
    Stop();
    m_Thread.Cancel();
}

void DanteAudio::IdleWait(uint32_t ms)
{
    static_cast<void>(m_WakeSemaphore.Wait(ms));
}

bool DanteAudio::WorkerBody()
{
    if (m_PriorityPending)
    {
        Dante::setDantePriority(m_BodyName);
        m_PriorityPending = false;
    }
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        // Taken under the mutex that Stop uses: either Stop sees this pass and waits for it, or
        // the pass sees m_Running false and does no work.
        m_InBody = m_Running;
    }
    // Reading m_InBody without the lock is fine here because only the worker writes it. Stop does
    // not wait for a pass that takes this branch.
    if (!m_InBody)
    {
        XP::CThread::Sleep(1000);
        return true;
    }

    if (!m_Connected)
    {
        const int error = m_Buffers.connect(m_SegmentName, false);
        if (error != 0)
        {
            if (error != m_LastConnectError)
            {
                m_LastConnectError = error;
                m_Log.error("%s(): Failed to connect to shared memory %s: %s", m_BodyName,
                            m_SegmentName.c_str(), Dante::SharedMemory::getErrorMessage(error).c_str());
            }
            IdleWait(1000);
        }
        else
        {
            m_Connected = true;
            // Cleared so that the same error number is logged again if it returns after a good
            // connection.
            m_LastConnectError = 0;
            m_Log.debug("%s(): Success to connect to shared memory %s", m_BodyName, m_SegmentName.c_str());
        }
    }
    if (m_Connected)
    {
        const int error = m_Runner.run(
            m_Running, [this](unsigned periods) { Transfer(periods); }, [this] { Reset(); });
        // Must be read before the disconnect below, which unmaps the header. A loop that ended
        // without error while the engine is inactive also needs the pause.
        const bool engineStopped =
            error == 0 && m_Buffers.getHeader() != nullptr && Dante::load(m_Buffers.getHeader()->active) == 0;
        m_Buffers.disconnect();
        m_Connected = false;
        if (error != 0 || engineStopped)
        {
            // The segment outlives the engine's audio for a while: without a pause the worker
            // would reconnect and fall out of the loop at full speed.
            if (error != 0 && error != m_LastConnectError)
            {
                m_LastConnectError = error;
                m_Log.error("%s(): period loop failed: %s", m_BodyName,
                            Dante::Timing::getErrorMessage(error).c_str());
            }
            IdleWait(1000);
        }
    }

    // Every pass that set m_InBody ends here, after the disconnect, so a Stop that is released
    // finds the segments unmapped.
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_InBody = false;
    if (m_StopPending)
    {
        m_StopPending = false;
        m_StopSemaphore.Post();
    }
    return true;
}

bool DanteAudio::TakeLayout(Dante::Layout& layout)
{
    if (m_Buffers.getHeader() == nullptr)
    {
        m_Log.error("Reset(): Invalid parameters");
        return false;
    }
    if (m_Buffers.readLayout(layout) != 0)
    {
        // Nothing is read or written through a layout the tables do not cover.
        m_SamplesPerChannel = 0;
        Reconnect();
        return false;
    }
    // Replaced only after the layout has passed, and used by the transfers until the next Reset.
    m_SamplesPerPeriod = layout.samplesPerPeriod;
    m_SamplesPerChannel = layout.samplesPerChannel;
    return true;
}

uint32_t DanteAudio::RingPosition(uint32_t ahead) const
{
    // Widened to 64 bits before multiplying. With 16 samples per period, period 3001, 8 samples
    // ahead and a ring of 48000, the sum 48024 gives position 24.
    const uint64_t position = uint64_t{m_SamplesPerPeriod} * m_Runner.getPeriodPosition() + ahead;
    return static_cast<uint32_t>(m_SamplesPerChannel != 0 ? position % m_SamplesPerChannel : position);
}

uint32_t DanteAudio::BeginTransfer(unsigned periods)
{
    const uint32_t samples = GetSamplesNums(periods);
    const uint64_t now = XP::Time::GetTicks1G();
    std::lock_guard<std::mutex> lock(m_StatusMutex);
    m_Status.maxNumSamples = std::max(m_Status.maxNumSamples, samples);
    // Zero means no transfer has been timed yet; requiring an earlier time also keeps the unsigned
    // difference from wrapping.
    if (m_LastTransfer != 0 && m_LastTransfer < now)
    {
        m_Status.samplesMaxTimestampDiff = std::max(m_Status.samplesMaxTimestampDiff, now - m_LastTransfer);
    }
    m_LastTransfer = now;
    // No ring to move through: an engine that announced none, or a refused layout.
    return m_SamplesPerChannel != 0 ? samples : 0;
}

uint32_t DanteAudio::GetSamplesNums(unsigned periods) const
{
    const uint32_t samples = periods * m_SamplesPerPeriod;
    // A count equal to the ring stays whole: 3000 periods of 16 samples in a ring of 48000 give
    // 48000, while 3001 periods give 16. Exactly two rings give 0.
    if (m_SamplesPerChannel != 0 && samples > m_SamplesPerChannel)
    {
        return samples % m_SamplesPerChannel;
    }
    return samples;
}

XP::CSlice<int> DanteAudio::GetTranslateBuffer(const XP::CSlice<int>& a, const XP::CSlice<int>& b)
{
    if (a.IsEmpty() || b.IsEmpty())
    {
        return {};
    }
    XP::CSlice<int> joined(a.GetLength() + b.GetLength());
    std::copy(a.begin(), a.end(), joined.begin());
    // The second part starts right behind the first: lengths 40 and 8 fill indexes 0 to 39 and 40
    // to 47.
    std::copy(b.begin(), b.end(), joined.begin() + a.GetLength());
    return joined;
}
