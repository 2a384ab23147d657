/*
 * Creates and destroys the encoder and decoder schedulers, which are heap objects tying an open
 * device node to their own lifetime. Both create functions go through the Open template, which
 * makes every check before it allocates and gives an object back only once its node is open. The
 * driver is tested for presence and otherwise not used.
 */
#include "codecunit/AlScheduler.h"

#include <string>

#include <log4cpp/Category.hh>

#include "codecunit/CodecUnitFailures.h"
#include "xp/CFile.h"

struct AL_TDriver
{
};

// Both schedulers are the device node held open.
struct AL_IEncScheduler
{
    XP::CFile device;
};
struct AL_IDecScheduler
{
    XP::CFile device;
};

namespace
{

log4cpp::Category& SchedulerLog()
{
    return log4cpp::Category::getInstance("qvl.codecunit.AlScheduler");
}

template <class Scheduler>
Scheduler* Open(const char* function, AL_TDriver* driver, const char* device)
{
    if (driver == nullptr || device == nullptr || CodecUnitFailures::IsOn(CodecUnitFailures::SCHEDULER))
    {
        SchedulerLog().error("%s: no scheduler for %s (no driver, no device or failure switch)", function,
                             device == nullptr ? "(null)" : device);
        return nullptr;
    }
    auto* scheduler = new Scheduler();
    if (!scheduler->device.Open(device, XP::CFile::MODE_READ_WRITE, XP::CFile::ACCESS_OPEN_EXISTING))
    {
        SchedulerLog().error("%s: cannot open %s", function, device);
        // Nobody else has the pointer yet, so the failure path has to free the object itself.
        delete scheduler;
        return nullptr;
    }
    return scheduler;
}

}  // namespace

AL_TDriver* AL_GetHardwareDriver()
{
    // A function-local static is built once, on the first call, even with several threads calling;
    // all callers share its address.
    static AL_TDriver driver;
    return &driver;
}

AL_IEncScheduler* AL_SchedulerMcu_Create(AL_TDriver* driver, AL_TAllocator* allocator, const char* device)
{
    // Only the encoder side needs an allocator; it is tested here and not passed on to Open.
    if (allocator == nullptr)
    {
        SchedulerLog().error("AL_SchedulerMcu_Create(): no allocator for %s",
                             device == nullptr ? "(null)" : device);
        return nullptr;
    }
    return Open<AL_IEncScheduler>("AL_SchedulerMcu_Create", driver, device);
}

AL_IDecScheduler* AL_DecSchedulerMcu_Create(AL_TDriver* driver, const char* device)
{
    return Open<AL_IDecScheduler>("AL_DecSchedulerMcu_Create", driver, device);
}

void AL_IEncScheduler_Destroy(AL_IEncScheduler* scheduler)
{
    delete scheduler;
}

void AL_IDecScheduler_Destroy(AL_IDecScheduler* scheduler)
{
    delete scheduler;
}
