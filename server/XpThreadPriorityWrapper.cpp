/*
 * Copies and frees the start record, sets the calling thread's nice value and then runs the
 * recorded function, whose result becomes the thread's.
 */
#include "server/XpThreadPriorityWrapper.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <log4cpp/Category.hh>

#include <cerrno>
#include <cstring>

extern "C" void* xpthread_priority_wrapper(void* record)
{
    const XpThreadPriorityRecord_t copy = *static_cast<XpThreadPriorityRecord_t*>(record);
    delete static_cast<XpThreadPriorityRecord_t*>(record);
    // On Linux the nice value is per thread: PRIO_PROCESS with the thread's own id.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    // Priority 5 asks for nice -5. A refusal must not stop the thread, so it is merely logged.
    if (setpriority(PRIO_PROCESS, tid, -copy.priority) != 0)
    {
        log4cpp::Category::getInstance("qvl.server.XpThreadPriorityWrapper")
            .debug("xpthread_priority_wrapper(): nice %d refused (%s), running at the inherited one",
                   -copy.priority, std::strerror(errno));
    }
    return copy.function(copy.argument);
}
