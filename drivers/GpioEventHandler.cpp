#include "drivers/GpioEventHandler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <log4cpp/Category.hh>

#include "xp/CFs.h"

namespace
{

const char NOTIFY_MESSAGE[] = "Notify";

}  // namespace

GpioEventHandler::GpioEventHandler(GpioController& gpio)
    : m_Mutex("GpioEventHandler"),
      m_Thread(XP::MakeFunctor(&GpioEventHandler::ProcessEventsThread, this), "EventsProcess",
               XP::CThread::GetPriority(), XP::CThread::GetPolicy()),
      m_Gpio(gpio),
      m_Log(log4cpp::Category::getInstance("qvl.gpioeventhandler"))
{
    if (!CreateSignal())
    {
        m_Log.error("CreateSignal(): Failed to create pipe signal");
    }
    if (!m_Thread.Run())
    {
        m_Log.error("GpioEventHandler(): cannot start the event thread");
    }
}

GpioEventHandler::~GpioEventHandler()
{
    // The thread may be blocked in poll without a time-out, which a cancel flag alone never
    // reaches: wake it through the pipe after marking the stop.
    m_Stopping.store(true);
    // Fails (and logs) only when the pipe could not be created; the stop flag then ends the
    // thread at its next pass.
    static_cast<void>(Signal());
    m_Thread.Cancel();
    ClearEvents();
}

bool GpioEventHandler::CreateSignal()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        return false;
    }
    m_PipeRead = fds[0];
    m_PipeWrite = fds[1];
    return true;
}

bool GpioEventHandler::Signal()
{
    if (m_PipeWrite < 0)
    {
        m_Log.error("Signal(): Notify fd is invalid");
        return false;
    }
    if (::write(m_PipeWrite, NOTIFY_MESSAGE, sizeof(NOTIFY_MESSAGE) - 1) != sizeof(NOTIFY_MESSAGE) - 1)
    {
        m_Log.error("Signal(): Failed to write %s msg", NOTIFY_MESSAGE);
        return false;
    }
    return true;
}

bool GpioEventHandler::ClearEventData(int fd)
{
    if (fd < 0)
    {
        m_Log.error("ClearEventData(): The %d fd is invalid", fd);
        return false;
    }
    char buffer[16];
    std::memset(buffer, 0, sizeof(buffer));
    if (::read(fd, buffer, m_ReadSize) < 0)
    {
        m_Log.error("ClearEventData(): Failed to read");
        return false;
    }
    return true;
}

bool GpioEventHandler::CreateEvent(unsigned pin, GpioController::GpioPinType_e type,
                                   GpioController::GpioPinEdgeType_e edge, const Callback_t& callback,
                                   Event_t& event)
{
    unsigned number = 0;
    if (m_Gpio.GetGpioNum(pin, type, number) != 0)
    {
        m_Log.error("CreateEvent(): Failed to get gpio num");
        return false;
    }
    // The three sysfs writes always return 0; a line that is not there fails the open of its
    // value file below.
    if (!XP::CFs::IsDirectory(GpioController::LinePath(number)))
    {
        m_Log.debug("CreateEvent(): Export gpio %d before set", static_cast<int>(number));
        static_cast<void>(m_Gpio.ExportGpio(number));
    }
    static_cast<void>(m_Gpio.SetDirection(number, GpioController::GPIO_DIRECTION_IN));
    static_cast<void>(m_Gpio.SetGpioEdge(number, edge));
    const std::string path = GpioController::AttributePath(number, "value");
    std::shared_ptr<HW::IGpioEdges> edges = HW::CHardwareSeam::OpenGpioEdges(path);
    if (!edges)
    {
        m_Log.error("CreateEvent(): Failed to open gpio %s file", path.c_str());
        return false;
    }
    event.pin = pin;
    event.type = type;
    event.fd = edges->Fd();
    event.callback = callback;
    event.edges = std::move(edges);
    return true;
}

int GpioEventHandler::AddEvent(unsigned pin, GpioController::GpioPinType_e type,
                               GpioController::GpioPinEdgeType_e edge, const Callback_t& callback)
{
    Event_t event;
    if (!CreateEvent(pin, type, edge, callback, event))
    {
        m_Log.error("AddEvent(): Failed to create pin num %u event", pin);
        return -1;
    }
    {
        XP::CMutex::CLock lock(m_Mutex);
        m_Events.push_back(event);
    }
    // Logged when it fails; the line is registered all the same and joins the poll set at
    // the thread's next pass.
    static_cast<void>(Signal());
    return event.fd;
}

void GpioEventHandler::ClearEvents()
{
    XP::CMutex::CLock lock(m_Mutex);
    m_Events.clear();
    if (m_PipeRead >= 0)
    {
        ::close(m_PipeRead);
        m_PipeRead = -1;
    }
    if (m_PipeWrite >= 0)
    {
        ::close(m_PipeWrite);
        m_PipeWrite = -1;
    }
}

bool GpioEventHandler::GetEvent(int fd, Event_t& event)
{
    XP::CMutex::CLock lock(m_Mutex);
    for (const Event_t& candidate : m_Events)
    {
        if (candidate.fd == fd)
        {
            event = candidate;
            return true;
        }
    }
    return false;
}

std::vector<pollfd> GpioEventHandler::GetPollFds()
{
    XP::CMutex::CLock lock(m_Mutex);
    std::vector<pollfd> fds;
    for (const Event_t& event : m_Events)
    {
        fds.push_back({event.fd, event.edges->Events(), 0});
    }
    if (m_PipeRead >= 0)
    {
        fds.push_back({m_PipeRead, POLLIN, 0});
    }
    return fds;
}

bool GpioEventHandler::ProcessEventsThread()
{
    if (m_Stopping.load())
    {
        return false;
    }
    std::vector<pollfd> fds = GetPollFds();
    if (fds.empty())
    {
        m_Log.warn("ProcessEventsThread(): The poll fds is empty");
        XP::CThread::Sleep(1000);
        return true;
    }
    if (::poll(fds.data(), fds.size(), -1) < 0)
    {
        if (errno == EINTR)
        {
            return true;
        }
        m_Log.error("ProcessEventsThread(): Failed to poll");
        return false;
    }
    for (const pollfd& entry : fds)
    {
        if (entry.revents == 0)
        {
            continue;
        }
        Event_t event;
        if (!GetEvent(entry.fd, event))
        {
            // The wake-up pipe (or a line forgotten meanwhile): drain what woke the poll.
            if ((entry.revents & POLLIN) != 0)
            {
                static_cast<void>(ClearEventData(entry.fd));
            }
            continue;
        }
        if ((entry.revents & event.edges->Events()) == 0)
        {
            continue;
        }
        // Acknowledge logs its own failure; an edge that could not be acknowledged is
        // reported again by the next poll, so the pass goes on.
        static_cast<void>(event.edges->Acknowledge());
        bool level = false;
        // A level that could not be read is not reported as low: the callback hears only
        // levels read from the line.
        if (m_Gpio.GetValue(event.pin, event.type, level) == 0)
        {
            event.callback(event.pin, level ? 1 : 0);
        }
        else
        {
            m_Log.error("ProcessEventsThread(): cannot read the level of pin %u, edge not reported",
                        event.pin);
        }
    }
    return !m_Stopping.load();
}
