#pragma once
// What the process may do to the machine it runs on. XP's board root, command runner, sockets
// and threads ask the installed policy; code above XP never asks whether it runs on device
// models, only what the policy allows.
//
// The default is the unit's: no folder passes through a board root, a bare program name is
// looked up in the folders of PATH (each resolved under the board root), the network is the
// daemon's own, and threads get the real-time scheduling and the CPU they ask for. The entry point installs
// another policy, once at start, when the daemon runs on device models (see sim/SimRunPolicy.h).
//
// Thread rules: Install before the threads that use XP start (tests: between tests); Current()
// may be called from any thread at any time and hands out a snapshot that stays valid.

#include <memory>
#include <string>
#include <vector>

namespace XP
{

class CIpAddress;

struct CHostPolicy
{
    // Unit folders that a board root does not hide: they are read from the real system (kernel
    // facts of the network namespace the process runs in, "/proc/net", "/sys/class/net", ...).
    std::vector<std::string> passThrough;
    // Unit folders, resolved under the board root, where a bare program name is looked up;
    // empty: the folders of PATH.
    std::vector<std::string> programFolders;
    // Programs find the board root in QVL_ROOT (the board's stub programs record their calls
    // under it). Never set for the real root.
    bool exportRoot = false;
    // Sends (and multicast joins, which send reports) only on loopback, unless the process runs
    // in a network namespace of its own: then the namespace's interfaces are its own to use.
    bool loopbackOnly = false;
    // False: threads that ask for a real-time class (FIFO, RR) run in the time-sharing class.
    bool realTimeThreads = true;
    // False: a thread's CPU (CThread::SetAffinity) is not applied and it runs on any CPU the
    // process may use. On a shared host a thread held to one CPU is at the mercy of that CPU:
    // it can stay unscheduled for seconds, and whoever cancels it waits as long.
    bool pinnedThreads = true;

    // The network the process sees is its own to use and to show: its addresses are real and
    // sends may leave on any interface.
    bool NetworkIsOwn() const;
    // Whether a send (or a join) from this local address, or out of this interface, is allowed.
    // 0.0.0.0 leaves the interface to the kernel and counts as any interface.
    bool MaySendFrom(const CIpAddress& local) const;
    bool MaySendOn(const std::string& interfaceName) const;
    // The scheduling class a thread asking for `policy` gets (SCHED_OTHER, SCHED_FIFO, SCHED_RR).
    int SchedulingPolicy(int policy) const;

    static void Install(const CHostPolicy& policy);
    static std::shared_ptr<const CHostPolicy> Current();

    // True when the process runs in a network namespace other than the host's (a test's own),
    // looked at once. The host's is process 1's; where that cannot be looked at (a container
    // that hides it), the lowest-numbered process that can stands in. Never the parent's: a
    // launcher may share the daemon's namespace or have exited. False when nothing can be
    // looked at.
    static bool InOwnNetworkNamespace();
    // The same decision, taken afresh from a "/proc" tree at procRoot.
    static bool InOwnNetworkNamespace(const std::string& procRoot);
};

}  // namespace XP
