#include "audio/dante/Runner.h"

#include <iostream>

#include "audio/dante/Clock.h"
#include "audio/dante/Timing.h"

namespace Dante
{

Runner::Runner(Buffers& buffers) : m_Buffers(buffers) {}

void Runner::setActive(bool active)
{
    if (m_Active.exchange(active) != active && m_ActiveChange)
    {
        m_ActiveChange(active);
    }
}

int Runner::run(const std::atomic<bool>& running, const std::function<void(unsigned)>& process,
                const std::function<void()>& reset)
{
    m_Header = m_Buffers.getHeader();
    if (m_Header == nullptr)
    {
        return EINVAL;
    }
    m_TimingSubheader = m_Buffers.getTimingObjectSubheader();
    Timing timing;
    const int error = timing.open(m_TimingSubheader, m_Buffers.isGlobalNamespace());
    if (error != 0)
    {
        std::cerr << "Error opening timing object: " << Timing::getErrorMessage(error) << std::endl;
        m_Header = nullptr;
        m_TimingSubheader = nullptr;
        return error;
    }

    m_EndRequested = false;
    bool firstPass = true;
    m_ResetSequence = load(m_Header->resetSequence);
    m_PeriodPosition = load(m_Header->periodCounter);

    while (running.load() && !m_EndRequested && load(m_Header->active) != 0)
    {
        const uint32_t sequence = load(m_Header->resetSequence);
        if (firstPass || sequence != m_ResetSequence)
        {
            firstPass = false;
            m_ResetSequence = sequence;
            // Odd while the engine rebuilds its layout; a stop or a vanished engine still ends
            // the wait.
            while ((m_ResetSequence & 1u) != 0 && running.load() && load(m_Header->active) != 0)
            {
                static_cast<void>(timing.wait());
                m_ResetSequence = load(m_Header->resetSequence);
            }
            std::atomic_thread_fence(std::memory_order_seq_cst);
            m_PeriodPosition = load(m_Header->periodCounter);
            if (reset)
            {
                reset();
            }
            std::atomic_thread_fence(std::memory_order_seq_cst);
            continue;
        }
        if (m_PeriodPosition == load(m_Header->periodCounter))
        {
            // Errors (a stalled engine's time-out included) only cost this pass.
            static_cast<void>(timing.wait());
        }
        const uint64_t now = getMonotonicValue();
        const uint64_t counter = load(m_Header->periodCounter);
        if (load(m_Header->resetSequence) != m_ResetSequence)
        {
            // The engine began a reset while the loop waited: its periods belong to a layout
            // being rebuilt, so the next pass adopts the new one instead of handing them on.
            continue;
        }
        if (m_PeriodPosition < counter)
        {
            const uint64_t periods = counter - m_PeriodPosition;
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (process)
            {
                process(static_cast<uint32_t>(periods));
            }
            m_PeriodPosition += periods;
            m_LastProgress = now;
            setActive(true);
        }
        else if (now - m_LastProgress > getMonotonicRate())
        {
            setActive(false);
        }
    }

    timing.close();
    m_Header = nullptr;
    m_TimingSubheader = nullptr;
    return 0;
}

}  // namespace Dante
