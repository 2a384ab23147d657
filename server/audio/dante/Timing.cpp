/*
 * Waits for the engine's next period, either on a named semaphore or by a short sleep. open()
 * first drops any earlier handle and keeps a new one only for the semaphore type. wait() looks at
 * that handle alone, so a null subheader, another type or a failed open all lead to the 1 ms
 * sleep.
 */
#include "audio/dante/Timing.h"

#include <semaphore.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "audio/dante/Clock.h"

namespace Dante
{

struct Timing::Impl
{
    uint32_t type = 0;
    sem_t* semaphore = nullptr;
};

Timing::Timing() : m_Impl(std::make_unique<Impl>()) {}

Timing::~Timing()
{
    close();
}

int Timing::open(const timing_object_subheader* subheader, bool /*globalNamespace*/)
{
    close();
    m_Impl->type = subheader != nullptr ? load(subheader->type) : 0;
    if (m_Impl->type != TIMING_TYPE_SEMAPHORE)
    {
        return 0;
    }
    // Buffers checked that the name's terminator lies in the segment.
    const std::string name(subheader->name);
    sem_t* semaphore = sem_open(("/" + name).c_str(), 0);
    if (semaphore == SEM_FAILED)
    {
        return errno;
    }
    m_Impl->semaphore = semaphore;
    return 0;
}

int Timing::wait()
{
    if (m_Impl->semaphore == nullptr)
    {
        sleepMs(1);
        return 0;
    }
    // sem_timedwait takes an absolute CLOCK_REALTIME time, not a duration, so the deadline is the
    // present time plus one second.
    timespec deadline{};
    if (clock_gettime(CLOCK_REALTIME, &deadline) != 0)
    {
        return errno;
    }
    deadline.tv_sec += 1;
    return sem_timedwait(m_Impl->semaphore, &deadline) == 0 ? 0 : errno;
}

void Timing::close()
{
    if (m_Impl->semaphore != nullptr)
    {
        sem_close(m_Impl->semaphore);
        m_Impl->semaphore = nullptr;
    }
    m_Impl->type = 0;
}

std::string Timing::getErrorMessage(int error)
{
    if (error == 0)
    {
        return {};
    }
    char buffer[1024];
    return strerror_r(error, buffer, sizeof(buffer));
}

}  // namespace Dante
