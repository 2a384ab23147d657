#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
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

class IManagedEventSink;

// The engine's subscriptions of sinks to variables, and the record of the calls into outside code
// (sinks, handlers, validators) under way on any thread.
//
// Subscriptions: a sink subscribes to a variable name or a name prefix ("alarm%", "%" for every
// variable) with an instance pattern. An identical subscription is kept once. A change reaches a
// sink once, however many of its subscriptions match it.
//
// Threads: any attached thread. Outside code runs with no lock of this class held. Unsubscribe and
// WaitNotInCall wait until every call into the target under way on another thread has returned, so
// the caller may destroy the target afterwards; a call under way on the caller's own thread (a
// target that unsubscribes or forgets itself while being called) is not waited for.
class CEngineSubscriptions
{
public:
    // name: a variable name or a name prefix ending in "%"; pattern: instance pattern (empty: ".%").
    CRet Subscribe(const std::string& name, IManagedEventSink* sink, const std::string& pattern);
    // Removes every subscription of the sink that the name and the pattern cover: an exact name
    // covers itself, a prefix every name and prefix that begins with it; the instance pattern covers
    // the patterns whose instances it all matches (COid::PatternCovers). Fails when none was removed.
    CRet Unsubscribe(const std::string& name, IManagedEventSink* sink, const std::string& pattern);

    // Calls HandleEvent once for every sink with a subscription that matches the variable at the
    // instance, in subscription order (exact names first); a sink unsubscribed meanwhile is skipped.
    void Notify(const std::string& name, const COid& instance, const std::string& oldVal,
                const std::string& newVal, const CParam& param);

    // Runs f, a call into target (a handler or validator), guarded, when registered() still holds.
    // registered() runs under this class's lock, so a caller that drops the registration and then
    // calls WaitNotInCall either finds the call recorded and waits for it, or the call is never made.
    // registered() must not call into the engine beyond the locks of the store and handler sets.
    template <class P, class F>
    bool Call(const void* target, const char* what, P&& registered, F&& f)
    {
        if (!BeginCall(target, std::forward<P>(registered)))
        {
            return false;
        }
        GuardedCall(Log(), what, std::forward<F>(f));
        EndCall(target);
        return true;
    }
    void WaitNotInCall(const void* target);

private:
    static log4cpp::Category& Log();

    struct Sub_t
    {
        std::string name;  // name or name prefix
        bool prefix = false;
        std::string pattern;
        IManagedEventSink* sink = nullptr;
        uint64_t id = 0;
    };
    // A call under way: the target and the thread making it.
    using Running_t = std::pair<const void*, std::thread::id>;

    template <class P>
    bool BeginCall(const void* target, P&& registered)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!registered())
        {
            return false;
        }
        m_Running.emplace_back(target, std::this_thread::get_id());
        return true;
    }
    void EndCall(const void* target);
    // Marks the sink as being called; false when none of its subscriptions ids is live any more.
    [[nodiscard]] bool BeginDelivery(const std::vector<uint64_t>& ids, const void* sink);
    bool InCallElsewhereLocked(const void* target) const;

    std::mutex m_Mutex;
    std::condition_variable m_CallDone;                           // an entry left m_Running
    std::unordered_map<std::string, std::vector<Sub_t>> m_Exact;  // guarded by m_Mutex
    std::vector<Sub_t> m_Prefixed;                                // guarded by m_Mutex
    std::unordered_set<uint64_t> m_Live;                          // guarded by m_Mutex
    uint64_t m_NextId = 1;                                        // guarded by m_Mutex
    std::vector<Running_t> m_Running;                             // guarded by m_Mutex
};

}  // namespace CSF
