/*
 * Remembers the ids of the hooks a model attaches so that they can be detached together. Bind
 * comes first, Range collects ids, and the destructor gives them back; the space is held by plain
 * pointer and must still exist then.
 */
#include "sim/SimRegisterHooks.h"

#include <log4cpp/Category.hh>

namespace
{
log4cpp::Category& RegisterHooksLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimRegisterHooks");
}
}  // namespace

SimRegisterHooks::~SimRegisterHooks()
{
    DetachAll();
}

void SimRegisterHooks::Bind(SimRegisterSpace& space)
{
    // Ids mean something only to the space that issued them, so they are returned before the
    // pointer changes. Binding the same space again keeps its hooks.
    if (m_space != &space)
        DetachAll();
    m_space = &space;
}

bool SimRegisterHooks::Range(uint64_t offset, uint64_t length, SimRegisterSpace::ReadHook onRead,
                             SimRegisterSpace::WriteHook onWrite)
{
    if (!m_space)
    {
        RegisterHooksLog().error("Range(): no register space bound for the hook at 0x%llx",
                                 static_cast<unsigned long long>(offset));
        return false;
    }
    const int id = m_space->Attach(offset, length, std::move(onRead), std::move(onWrite));
    if (id <= 0)
        return false;
    m_ids.push_back(id);
    return true;
}

void SimRegisterHooks::DetachAll()
{
    if (m_space)
    {
        for (int id : m_ids)
            m_space->Detach(id);
    }
    m_ids.clear();
}
