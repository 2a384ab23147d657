#pragma once
// The Dante period loop: follows the engine's period counter and reset sequence on a
// connected Buffers, calling `reset` whenever the engine's layout (re)starts (always once
// before the first `process`) and `process` with the number of new periods.
//
// The loop never writes to shared memory. It blocks on the engine's timing object with a
// one-second bound (or polls every millisecond), reads `running` and the header's active
// word on every pass, and so ends within about a second of either being cleared. Periods
// that pass while the engine resets are skipped, not handed on; a counter that goes
// backwards without a reset hands on nothing until it passes the position again.
//
// One thread runs the loop; `running` may be cleared and isActive read from any thread.
// The callbacks run on the loop's thread; endLoop may be called from them.

#include <atomic>
#include <cstdint>
#include <functional>

#include "audio/dante/Buffers.h"

namespace Dante
{

class Runner
{
public:
    explicit Runner(Buffers& buffers);

    bool isActive() const { return m_Active.load(); }
    // Stores a changed value and tells the active-change callback; an equal value does nothing.
    void setActive(bool active);
    void setActiveChangeCallback(std::function<void(bool)> callback) { m_ActiveChange = std::move(callback); }

    // 0 when the loop ended, 22 without a connection, else the error of opening the timing
    // object (also written to the standard error stream).
    [[nodiscard]] int run(const std::atomic<bool>& running, const std::function<void(unsigned)>& process,
                          const std::function<void()>& reset);
    // Ends the loop before its next pass (a callback that found the layout unusable).
    void endLoop() { m_EndRequested = true; }
    // The period counter up to which periods have been handed on; in `reset`, the engine's
    // period the loop goes on from. Loop thread only. (The header's counter may already have
    // moved on: a position taken from it would run ahead of the periods `process` is told of.)
    uint64_t getPeriodPosition() const { return m_PeriodPosition; }

private:
    Buffers& m_Buffers;
    const header* m_Header = nullptr;
    const timing_object_subheader* m_TimingSubheader = nullptr;
    // The whole word: a 16-bit copy would differ from the header's on every pass once the
    // engine's sequence passes 65535, and reset the layout each time.
    uint32_t m_ResetSequence = 0;
    uint64_t m_PeriodPosition = 0;
    uint64_t m_LastProgress = 0;
    std::atomic<bool> m_Active{false};
    bool m_EndRequested = false;  // loop thread only
    std::function<void(bool)> m_ActiveChange;
};

}  // namespace Dante
