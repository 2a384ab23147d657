/*
 * Raises the scheduling of the calling thread, checking first the host policy, then root rights,
 * then the thread's present policy. No failure is returned to the caller: the thread simply goes
 * on with the scheduling it had.
 */
#include "audio/dante/Priority.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <log4cpp/Category.hh>

#include <atomic>
#include <iostream>

#include "xp/CHostPolicy.h"

namespace Dante
{

void setDantePriority(const char* name)
{
    if (!XP::CHostPolicy::Current()->realTimeThreads)
    {
        static std::atomic<bool> s_Logged{false};  // one line per process, not one per worker
        // exchange returns the old value, so just one of several workers starting together writes
        // the line.
        if (!s_Logged.exchange(true))
        {
            log4cpp::Category::getInstance("qvl.dante.Priority")
                .info("setDantePriority(): %s: real-time threads are off on this host; priority unchanged",
                      name != nullptr ? name : "The application");
        }
        return;
    }
    if (geteuid() != 0)
    {
        std::cerr << "WARNING: " << (name != nullptr ? name : "The application")
                  << " has not been run as root so thread priority will not be changed to realtime."
                  << std::endl;
        return;
    }
    int policy = SCHED_OTHER;
    sched_param param{};
    int rc = pthread_getschedparam(pthread_self(), &policy, &param);
    // The pthread calls return their error number instead of setting errno, so rc is what gets
    // printed.
    if (rc != 0)
    {
        std::cerr << "ERROR: increasing Dante thread priority failed.  Error number: " << rc << std::endl;
        return;
    }
    if (policy == SCHED_FIFO || policy == SCHED_RR)
    {
        // Each call climbs one step, so repeated calls add up until the maximum: on Linux 98
        // becomes 99, and 99 stays.
        if (param.sched_priority >= sched_get_priority_max(policy))
        {
            return;
        }
        param.sched_priority += 1;
        rc = pthread_setschedparam(pthread_self(), policy, &param);
        if (rc != 0)
        {
            std::cerr << "ERROR: increasing Dante thread priority failed.  Error number: " << rc << std::endl;
        }
        return;
    }
    // The priority read above belongs to the old policy, and SCHED_FIFO rejects values outside its
    // own range, such as the 0 of SCHED_OTHER.
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (rc != 0)
    {
        std::cerr << "ERROR: setting Dante thread scheduling policy failed.  Error number: " << rc
                  << std::endl;
    }
}

void cleanupDantePriority() {}

}  // namespace Dante
