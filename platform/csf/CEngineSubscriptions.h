#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "csf/COid.h"
#include "csf/CParam.h"
#include "csf/CRet.h"
#include "csf/GuardedCall.h"

namespace log4cpp
{
class Category;
}

namespace CSF
{

class CDeliveryQueue;
class IManagedEventSink;

// The engine's subscriptions of sinks to variables, and the record of which sink or handler the
// engine thread is calling at the moment.
//
// Threads: Subscribe and Unsubscribe from any attached thread; Notify and Call on the engine
// thread (the thread of the queue given at construction). Outside code runs with no lock of this
// class held. Unsubscribe and WaitNotInCall on another thread wait until a call to that target
// under way has returned, so the caller may destroy the target afterwards; on the engine thread
// they do not wait (the call under way is the caller's own).
class CEngineSubscriptions
{
public:
    explicit CEngineSubscriptions(const CDeliveryQueue& queue) : m_Queue(queue) {}

    // name: a variable name or a name prefix ending in "%"; pattern: instance pattern (empty: ".%").
    CRet Subscribe(const std::string& name, IManagedEventSink* sink, const std::string& pattern);
    // Removes the matching subscription; fails when there was none.
    CRet Unsubscribe(const std::string& name, IManagedEventSink* sink, const std::string& pattern);

    // Calls HandleEvent of every sink subscribed to the variable at the instance, in subscription
    // order (exact names first); a sink unsubscribed meanwhile is skipped.
    void Notify(const std::string& name, const COid& instance, const std::string& oldVal,
                const std::string& newVal, const CParam& param);

    // Runs f, a call into target (a handler, validator or policy), recorded as under way and guarded.
    template <class F>
    void Call(const void* target, const char* what, F&& f)
    {
        BeginCall(target);
        GuardedCall(Log(), what, std::forward<F>(f));
        EndCall();
    }
    void WaitNotInCall(const void* target);

private:
    static log4cpp::Category& Log();

    struct Sub_t
    {
        std::string name;  // name or name prefix
        std::string pattern;
        IManagedEventSink* sink = nullptr;
        uint64_t id = 0;
    };

    void BeginCall(const void* target);
    void EndCall();
    // Marks the subscription's sink as being called; false when it was unsubscribed meanwhile.
    [[nodiscard]] bool BeginDelivery(uint64_t id, const void* sink);
    void WaitNotInCallLocked(std::unique_lock<std::mutex>& lock, const void* target);

    const CDeliveryQueue& m_Queue;
    std::mutex m_Mutex;
    std::condition_variable m_CallDone;                           // m_InCall went back to null
    std::unordered_map<std::string, std::vector<Sub_t>> m_Exact;  // guarded by m_Mutex
    std::vector<Sub_t> m_Prefixed;                                // guarded by m_Mutex
    std::unordered_set<uint64_t> m_Live;                          // guarded by m_Mutex
    uint64_t m_NextId = 1;                                        // guarded by m_Mutex
    const void* m_InCall = nullptr;  // guarded by m_Mutex: the target the engine thread is calling
};

}  // namespace CSF
