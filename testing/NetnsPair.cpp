/*
 * Builds and removes a pair of linked network namespaces by running ip commands, and runs tools
 * inside them. The constructor first clears pairs left by dead processes, then creates its own
 * under a name made from the process id and a counter. Enter() switches the calling thread with
 * setns(), while the other methods leave the thread where it is and prefix their command with "ip
 * netns exec". CaptureInB() and ProbeInB() return only once their tool is listening, so the caller
 * can send straight afterwards.
 */
#include "testing/NetnsPair.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "testing/ChildProcess.h"
#include "testing/Eventually.h"

namespace
{
// The constructor builds names with this prefix and RemoveStalePairs() finds them by it, so both
// must keep the same "<prefix><pid>-" form.
constexpr const char* kPrefix = "qvlns-";

// Runs an ip command; its error output when it failed.
bool Ip(const std::vector<std::string>& args, std::string& error)
{
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess ip;
    if (ip.Run(argv, std::chrono::milliseconds(20000)) == 0)
        return true;
    error = "ip";
    for (const auto& arg : args)
        error += " " + arg;
    error += ": " + ip.Stderr() + ip.Error();
    return false;
}
}  // namespace

NetnsPair::NetnsPair()
{
    // Process-wide, so two pairs in one process get different names: process 123 makes
    // "qvlns-123-0a", then "qvlns-123-1a".
    static std::atomic<int> s_count{0};
    RemoveStalePairs();
    const std::string base = kPrefix + std::to_string(::getpid()) + "-" + std::to_string(s_count++);
    m_nameA = base + "a";
    m_nameB = base + "b";
    // The order matters: the namespaces must exist before the link, the link before its addresses,
    // and a route is accepted only on a link that is up. The peer is created directly in side B,
    // so both ends can be called "eth0".
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", m_nameA},
        {"netns", "add", m_nameB},
        {"-n", m_nameA, "link", "add", kInterface, "type", "veth", "peer", "name", kInterface, "netns",
         m_nameB},
        {"-n", m_nameA, "addr", "add", std::string(kAddressA) + "/24", "dev", kInterface},
        {"-n", m_nameB, "addr", "add", std::string(kAddressB) + "/24", "dev", kInterface},
        {"-n", m_nameA, "link", "set", kInterface, "up"},
        {"-n", m_nameB, "link", "set", kInterface, "up"},
        {"-n", m_nameA, "link", "set", "lo", "up"},
        {"-n", m_nameB, "link", "set", "lo", "up"},
        // Multicast leaves and is joined on the link: without a route a receiver's join fails.
        {"-n", m_nameA, "route", "add", "224.0.0.0/4", "dev", kInterface},
        {"-n", m_nameB, "route", "add", "224.0.0.0/4", "dev", kInterface},
    };
    for (const auto& step : steps)
    {
        std::string error;
        // A constructor that throws gets no destructor call, so the namespaces made so far are
        // deleted here. Deleting one that was never made just fails, and that error is dropped.
        if (!Ip(step, error))
        {
            std::string ignored;
            (void)Ip({"netns", "del", m_nameA}, ignored);
            (void)Ip({"netns", "del", m_nameB}, ignored);
            throw std::runtime_error("NetnsPair: " + error);
        }
    }
}

NetnsPair::~NetnsPair()
{
    // The thread goes home before the namespaces are deleted, so it does not stay in one whose
    // name is gone.
    if (m_home >= 0)
    {
        (void)::setns(m_home, CLONE_NEWNET);
        ::close(m_home);
    }
    std::string ignored;
    (void)Ip({"netns", "del", m_nameA}, ignored);
    (void)Ip({"netns", "del", m_nameB}, ignored);
}

void NetnsPair::Enter(const std::string& name)
{
    // Saved on the first call only: going from side A to side B must still lead back to the
    // namespace the thread started in.
    if (m_home < 0)
        m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    // Kept before close(), which may overwrite errno.
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    if (m_home < 0 || !entered)
        throw std::runtime_error("NetnsPair: cannot enter " + name + ": " + std::strerror(error));
}

std::vector<std::string> NetnsPair::In(const std::string& name, const std::vector<std::string>& argv)
{
    std::vector<std::string> full = {"ip", "netns", "exec", name};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

std::string NetnsPair::MacOf(const std::string& name)
{
    // Read inside the side: the host's /sys/class/net shows the host's interfaces.
    std::string out;
    if (!ChildProcess::RunTool(In(name, {"cat", std::string("/sys/class/net/") + kInterface + "/address"}),
                               &out))
    {
        return "";
    }
    // The kernel ends the address with a newline, which is cut off.
    return out.substr(0, out.find('\n'));
}

bool NetnsPair::CaptureInB(ChildProcess& tshark, const std::string& filter, int count,
                           const std::vector<std::string>& fields,
                           const std::vector<std::string>& options) const
{
    // The -l flag makes tshark flush its output after each packet, so lines can be read while it
    // still runs.
    std::vector<std::string> argv = {"tshark", "-i",  kInterface, "-l", "-n", "-c", std::to_string(count),
                                     "-f",     filter};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-T", "fields", "-E", "separator=,"});
    for (const std::string& field : fields)
    {
        argv.push_back("-e");
        argv.push_back(field);
    }
    // tshark loads its dissectors before it captures: many seconds on a loaded machine. It says
    // "Capturing on" before its capture process has opened the interface; a line-buffered tshark
    // says "Capture started." once it has, and only then is no packet missed.
    return tshark.Start(InB(argv)) && tshark.WaitForStderr("Capturing on", std::chrono::seconds(60)) &&
           tshark.WaitForStderr("Capture started.", std::chrono::seconds(60));
}

bool NetnsPair::ProbeInB(ChildProcess& ffprobe, const std::string& sdpPath, const std::string& group,
                         int seconds, const std::vector<std::string>& options) const
{
    // "%+5" makes ffprobe read five seconds from the start of the stream.
    std::vector<std::string> argv = {"ffprobe",
                                     "-v",
                                     "error",
                                     "-protocol_whitelist",
                                     "file,udp,rtp",
                                     "-read_intervals",
                                     "%+" + std::to_string(seconds),
                                     "-count_frames",
                                     "-show_streams",
                                     "-of",
                                     "json"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(sdpPath);
    if (!ffprobe.Start(InB(argv)))
    {
        return false;
    }
    // ffprobe joins once it has read the SDP; a stream sent before that would be missed.
    // "ip maddr" prints a joined group as "inet  239.193.1.1" and, when shared, " users 2" after it.
    const std::string membership = "inet  " + group;
    bool joined = false;
    static_cast<void>(Eventually(
        [&]
        {
            std::string out;
            // When the tool fails, true ends the wait early, but joined stays false and so does
            // the result.
            if (!ChildProcess::RunTool({"ip", "-n", m_nameB, "maddr", "show", "dev", kInterface}, &out))
                return true;
            for (size_t at = out.find(membership); at != std::string::npos && !joined;
                 at = out.find(membership, at + 1))
            {
                const size_t end = at + membership.size();
                joined = end == out.size() || out[end] == ' ' || out[end] == '\n';
            }
            // An ffprobe that has ended can no longer join, so waiting out the limit would be
            // pointless.
            return joined || ffprobe.HasEnded();
        },
        // ffprobe loads its libraries first: many seconds on a loaded machine.
        std::chrono::milliseconds(60000), std::chrono::milliseconds(50)));
    return joined;
}

// Pairs of processes that are gone: "qvlns-<pid>-<n>a" with no process <pid>.
void NetnsPair::RemoveStalePairs()
{
    DIR* dir = ::opendir("/run/netns");
    if (!dir)
        return;
    // Names are gathered first and deleted after closedir(), so the directory is not changed while
    // it is being read.
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name.compare(0, std::strlen(kPrefix), kPrefix) != 0)
            continue;
        // strtol stops at the dash: "qvlns-123-0a" gives 123. A name without a number gives 0 and
        // is left alone.
        const long pid = std::strtol(name.c_str() + std::strlen(kPrefix), nullptr, 10);
        // Signal 0 sends nothing and only tests for the process. ESRCH alone means it is gone;
        // EPERM means it runs under another user, so its pair stays.
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            stale.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : stale)
    {
        std::string ignored;
        (void)Ip({"netns", "del", name}, ignored);
    }
}
