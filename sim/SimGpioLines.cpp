/*
 * Turns level changes on plain value files into edge signals. Open gives a driver an eventfd and
 * records it in m_watches under the line's value path; SetLevel rewrites the file, compares old
 * and new level with the "edge" file and signals the eventfds recorded for that path. One mutex
 * covers the set and the whole of SetLevel. Each watch holds a shared_ptr to the lines, so they
 * outlive it.
 */
#include "sim/SimGpioLines.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <log4cpp/Category.hh>

namespace
{
log4cpp::Category& GpioLinesLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimGpioLines");
}

std::string LineFolder(unsigned line)
{
    return "/sys/class/gpio/gpio" + std::to_string(line);
}

// A driver's watch of one line: an eventfd the lines signal on an edge.
class SimGpioEdges : public HW::IGpioEdges, private XP::CUncopyable
{
public:
    // Takes ownership of eventFd, which the destructor closes.
    SimGpioEdges(std::shared_ptr<SimGpioLines> lines, std::string valuePath, int eventFd)
        : m_lines(std::move(lines)), m_path(std::move(valuePath)), m_fd(eventFd)
    {
    }
    ~SimGpioEdges() override
    {
        // Forget comes before close: otherwise SetLevel could signal a descriptor number already
        // reused for something else.
        m_lines->Forget(m_path, m_fd);
        ::close(m_fd);
    }

    int Fd() const override { return m_fd; }
    short Events() const override { return POLLIN; }
    bool Acknowledge() override
    {
        // One read takes the whole counter and resets it, so several edges are acknowledged
        // together.
        eventfd_t count = 0;
        // EAGAIN: nothing pending any more, which is what acknowledging wants.
        if (::eventfd_read(m_fd, &count) != 0 && errno != EAGAIN)
        {
            GpioLinesLog().error("Acknowledge(): read of the watch of %s failed, errno %d", m_path.c_str(),
                                 errno);
            return false;
        }
        return true;
    }

private:
    std::shared_ptr<SimGpioLines> m_lines;
    const std::string m_path;
    const int m_fd;
};
}  // namespace

SimGpioLines::SimGpioLines(std::string root) : m_root(std::move(root)) {}

std::string SimGpioLines::HostPath(const std::string& unitPath) const
{
    // Joined as plain text, so unitPath must bring its own leading slash.
    return m_root + unitPath;
}

std::unique_ptr<HW::IGpioEdges> SimGpioLines::Open(const std::string& valuePath)
{
    if (::access(HostPath(valuePath).c_str(), R_OK) != 0)
    {
        GpioLinesLog().error("Open(): %s is not there (line not exported)", valuePath.c_str());
        return nullptr;
    }
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
    {
        GpioLinesLog().error("Open(): no eventfd for %s, errno %d", valuePath.c_str(), errno);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The descriptor is part of the key, so several watches of one line can coexist.
        m_watches.insert({valuePath, fd});
    }
    // shared_from_this throws unless a shared_ptr already owns this object.
    return std::make_unique<SimGpioEdges>(shared_from_this(), valuePath, fd);
}

void SimGpioLines::Forget(const std::string& valuePath, int eventFd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_watches.erase({valuePath, eventFd});
}

bool SimGpioLines::SetLevel(unsigned line, int level, bool* edge, std::string* error)
{
    // Watches are matched by this exact text, for example "/sys/class/gpio/gpio5/value", without
    // the root; Open must have been given the same spelling.
    const std::string valuePath = LineFolder(line) + "/value";
    // Held from reading the old level to signalling, so two callers cannot both see the same old
    // level and report one edge twice.
    std::lock_guard<std::mutex> lock(m_mutex);
    std::ifstream oldValue(HostPath(valuePath));
    std::ifstream edgeFile(HostPath(LineFolder(line) + "/edge"));
    if (!oldValue)
    {
        *error = "line " + std::to_string(line) + " is not exported";
        GpioLinesLog().error("SetLevel(): %s", error->c_str());
        return false;
    }
    std::string old;
    std::string wanted;
    // The old level must be read before the file is truncated below. A missing "edge" file leaves
    // wanted empty, which asks for no edge.
    oldValue >> old;
    edgeFile >> wanted;
    std::ofstream value(HostPath(valuePath), std::ios::trunc);
    value << level << "\n";
    // Closing flushes the text, so a failed write shows in the check that follows.
    value.close();
    if (!value)
    {
        *error = "cannot write " + valuePath;
        GpioLinesLog().error("SetLevel(): %s", error->c_str());
        return false;
    }
    // Any text but "1" counts as low. With "rising" set, going from "0" to 1 is an edge; writing 1
    // again is not, since was is then true.
    const bool was = old == "1";
    const bool rising = !was && level != 0;
    const bool falling = was && level == 0;
    *edge = (rising && (wanted == "rising" || wanted == "both")) ||
            (falling && (wanted == "falling" || wanted == "both"));
    if (*edge)
    {
        // The descriptors stay open during this loop, because a watch must get the same lock in
        // Forget before it closes its own.
        for (const auto& [path, fd] : m_watches)
            if (path == valuePath)
                static_cast<void>(::eventfd_write(fd, 1));
    }
    return true;
}
