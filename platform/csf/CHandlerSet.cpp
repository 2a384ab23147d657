/*
 * Keeps distinct handler pointers in a vector behind one mutex, so reads and changes from several
 * threads never overlap.
 */
#include "csf/CHandlerSet.h"

#include <algorithm>

namespace CSF
{

CRet CHandlerSet::Add(ICsfHandler* handler)
{
    if (handler == nullptr)
    {
        return CRet::Failure("No handler.");
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Search and insert share one lock, so two threads adding the same handler cannot both append
    // it.
    if (std::find(m_Handlers.begin(), m_Handlers.end(), handler) == m_Handlers.end())
    {
        m_Handlers.push_back(handler);
    }
    return CRet(true);
}

CRet CHandlerSet::Remove(ICsfHandler* handler)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = std::find(m_Handlers.begin(), m_Handlers.end(), handler);
    if (it == m_Handlers.end())
    {
        return CRet::Failure("Not registered.");
    }
    m_Handlers.erase(it);
    return CRet(true);
}

std::vector<ICsfHandler*> CHandlerSet::Snapshot() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The copy may outlive a registration; Contains tells whether a handler is still in the set.
    return m_Handlers;
}

bool CHandlerSet::Contains(const ICsfHandler* handler) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return std::find(m_Handlers.begin(), m_Handlers.end(), handler) != m_Handlers.end();
}

}  // namespace CSF
