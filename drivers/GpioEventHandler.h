#pragma once
// Edge events of GPIO input lines: a thread ("EventsProcess") polls the edge descriptors
// the hardware seam gives for the registered lines (on the unit their value files) and calls
// each line's callback with its new level. The thread also watches a pipe, through which
// AddEvent makes it rebuild its poll set and the destructor makes it leave a poll that has
// no time-out.

#include <poll.h>

#include <atomic>
#include <memory>
#include <vector>

#include "drivers/GpioController.h"
#include "hw/HardwareSeam.h"
#include "xp/CFunctor.h"
#include "xp/CMutex.h"
#include "xp/CThread.h"

namespace log4cpp
{
class Category;
}

class GpioEventHandler
{
public:
    using Callback_t = XP::CFunctor<void(unsigned int, int)>;

    struct Event_t
    {
        unsigned pin = 0;  // as the caller gave it, not the kernel number
        GpioController::GpioPinType_e type = GpioController::GPIO_PIN_TYPE_MIO;
        int fd = -1;  // edges->Fd()
        Callback_t callback;
        // Shared by the list and a pass of the thread that is reporting its edge, so a
        // ClearEvents meanwhile never closes the descriptor under it.
        std::shared_ptr<HW::IGpioEdges> edges;
    };

    // Creates the wake-up pipe and starts the thread. A pipe that cannot be created logs one
    // error and carries on: lines can still be added, but nothing wakes the thread early.
    explicit GpioEventHandler(GpioController& gpio);
    ~GpioEventHandler();
    GpioEventHandler(const GpioEventHandler&) = delete;
    GpioEventHandler& operator=(const GpioEventHandler&) = delete;

    // The line's edge descriptor, or -1 (logged). Callbacks run on the event thread,
    // without the list's lock held, and only with a level read from the line: an edge
    // whose level cannot be read is logged and not reported.
    [[nodiscard]] int AddEvent(unsigned pin, GpioController::GpioPinType_e type,
                               GpioController::GpioPinEdgeType_e edge, const Callback_t& callback);
    // Forgets every registered line (its descriptor closes once no pass uses it) and closes
    // both pipe ends.
    void ClearEvents();
    [[nodiscard]] bool Signal();

private:
    [[nodiscard]] bool CreateSignal();
    [[nodiscard]] bool CreateEvent(unsigned pin, GpioController::GpioPinType_e type,
                                   GpioController::GpioPinEdgeType_e edge, const Callback_t& callback,
                                   Event_t& event);
    [[nodiscard]] bool GetEvent(int fd, Event_t& event);
    std::vector<pollfd> GetPollFds();
    // Reads what woke the poll from the wake-up pipe.
    [[nodiscard]] bool ClearEventData(int fd);
    bool ProcessEventsThread();

    const size_t m_ReadSize = 16;
    std::vector<Event_t> m_Events;
    int m_PipeRead = -1;
    int m_PipeWrite = -1;
    XP::CMutex m_Mutex;
    // Set before the destructor wakes the thread, so a pass that drained the pipe already
    // still ends instead of polling again.
    std::atomic<bool> m_Stopping{false};
    XP::CThread m_Thread;
    GpioController& m_Gpio;
    log4cpp::Category& m_Log;
};
