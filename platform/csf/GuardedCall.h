#pragma once
// The guard around a call of outside code (handler, sink, validator, functor, policy) on a thread
// that must survive it: nothing the call throws goes further; it is logged to log with what was
// called.

#include <exception>
#include <utility>

#include <log4cpp/Category.hh>

namespace CSF
{

template <class F>
void GuardedCall(log4cpp::Category& log, const char* what, F&& f)
{
    try
    {
        std::forward<F>(f)();
    }
    catch (const std::exception& e)
    {
        log.error("GuardedCall(): %s threw: %s", what, e.what());
    }
    catch (...)
    {
        log.error("GuardedCall(): %s threw", what);
    }
}

}  // namespace CSF
