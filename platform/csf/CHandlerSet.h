#pragma once

#include <mutex>
#include <vector>

#include "csf/CRet.h"

namespace CSF
{

class ICsfHandler;

// A set of handlers registered for one kind of engine call (transaction events, dependency
// validation), in registration order. The set does not own them. Any thread.
class CHandlerSet
{
public:
    // A handler already in the set stays where it is; a null handler is refused.
    CRet Add(ICsfHandler* handler);
    // Fails when the handler is not in the set.
    CRet Remove(ICsfHandler* handler);
    // The handlers as they are now, to be called without the set's lock.
    std::vector<ICsfHandler*> Snapshot() const;
    bool Contains(const ICsfHandler* handler) const;

private:
    mutable std::mutex m_Mutex;
    std::vector<ICsfHandler*> m_Handlers;  // guarded by m_Mutex
};

}  // namespace CSF
