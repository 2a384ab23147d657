/*
 * Keeps event subscriptions and delivers each event to the sinks whose name and instance pattern
 * match. Exact names and "name%" prefixes are held in separate lists, and the set of live ids
 * tells a delivery whether a subscription it copied earlier still exists. Notify collects its
 * targets under the mutex, then calls each sink with the mutex released, recording the call as
 * running with its thread. Unsubscribe removes entries first and then waits for running calls to
 * the sink on other threads, so no delivery through the removed subscriptions is still under way
 * there when it returns.
 */
#include "csf/CEngineSubscriptions.h"

#include <log4cpp/Category.hh>

#include <algorithm>

#include "csf/IManagedEventSink.h"

namespace CSF
{
namespace
{
// Splits "name%" into the prefix and true.
std::pair<std::string, bool> NameKey(const std::string& name)
{
    // A lone "%" gives an empty prefix, which matches every name.
    if (!name.empty() && name.back() == '%')
    {
        return {name.substr(0, name.size() - 1), true};
    }
    return {name, false};
}

bool StartsWith(const std::string& text, const std::string& head)
{
    // The compare stops at the end of text, so a text shorter than head is unequal and gives
    // false.
    return text.compare(0, head.size(), head) == 0;
}
}  // namespace

log4cpp::Category& CEngineSubscriptions::Log()
{
    static log4cpp::Category& category = log4cpp::Category::getInstance("qvl.csf.CEngineSubscriptions");
    return category;
}

CRet CEngineSubscriptions::Subscribe(const std::string& name, IManagedEventSink* sink,
                                     const std::string& pattern)
{
    if (sink == nullptr || name.empty())
    {
        Log().error("Subscribe(): bad subscription \"%s\" \"%s\"", name.c_str(), pattern.c_str());
        return CRet::Failure("Bad subscription.");
    }
    auto [key, prefix] = NameKey(name);
    Sub_t sub;
    sub.name = std::move(key);
    sub.prefix = prefix;
    sub.pattern = pattern.empty() ? ".%" : pattern;
    sub.sink = sink;
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<Sub_t>& list = prefix ? m_Prefixed : m_Exact[sub.name];
    // Repeating a subscription succeeds without adding an entry or using up an id.
    const bool known = std::any_of(
        list.begin(), list.end(),
        [&](const Sub_t& s) { return s.sink == sink && s.name == sub.name && s.pattern == sub.pattern; });
    if (known)
    {
        return CRet(true);
    }
    sub.id = m_NextId++;
    m_Live.insert(sub.id);
    list.push_back(std::move(sub));
    return CRet(true);
}

// Removes the sink's subscriptions that the request covers, not just an identical one. "Ab%" drops
// the exact "Abc" and the narrower "Abc%", while the exact "Abc" leaves "Ab%" in place.
CRet CEngineSubscriptions::Unsubscribe(const std::string& name, IManagedEventSink* sink,
                                       const std::string& pattern)
{
    // No structured binding: the lambda below uses them, which clang-14 refuses.
    const std::pair<std::string, bool> named = NameKey(name);
    const std::string& key = named.first;
    const bool prefix = named.second;
    const std::string wanted = pattern.empty() ? ".%" : pattern;
    auto covered = [&](const Sub_t& sub)
    {
        if (sub.sink != sink || !COid::PatternCovers(wanted, sub.pattern))
        {
            return false;
        }
        return prefix ? StartsWith(sub.name, key) : !sub.prefix && sub.name == key;
    };
    std::unique_lock<std::mutex> lock(m_Mutex);
    bool removed = false;
    auto drop = [&](std::vector<Sub_t>& list)
    {
        auto end = std::remove_if(list.begin(), list.end(),
                                  [&](const Sub_t& sub)
                                  {
                                      if (!covered(sub))
                                      {
                                          return false;
                                      }
                                      // Erasing the id makes a Notify that has already copied it
                                      // skip the call in BeginDelivery.
                                      m_Live.erase(sub.id);
                                      removed = true;
                                      return true;
                                  });
        list.erase(end, list.end());
    };
    drop(m_Prefixed);
    // A prefix request walks the whole map; an exact one starts at its key and stops after that
    // entry.
    for (auto it = prefix ? m_Exact.begin() : m_Exact.find(key); it != m_Exact.end();)
    {
        if (StartsWith(it->first, key))
        {
            drop(it->second);
        }
        it = it->second.empty() ? m_Exact.erase(it) : std::next(it);
        if (!prefix)
        {
            break;
        }
    }
    // Runs even when nothing was removed. The wait releases the mutex, which EndCall needs to
    // record the end of a call.
    m_CallDone.wait(lock, [&] { return !InCallElsewhereLocked(sink); });
    return removed ? CRet(true) : CRet::Failure("No such subscription.");
}

void CEngineSubscriptions::Notify(const std::string& name, const COid& instance, const std::string& oldVal,
                                  const std::string& newVal, const CParam& param)
{
    // Each sink once, with the ids of its matching subscriptions: it is called while one of them lives.
    std::vector<std::pair<IManagedEventSink*, std::vector<uint64_t>>> targets;
    // With "Ab%" as id 3 and "Abc" as id 5, an event for "Abc" gives the sink one call with ids 5
    // and 3, since exact matches are added first.
    auto add = [&](const Sub_t& sub)
    {
        auto it =
            std::find_if(targets.begin(), targets.end(), [&](const auto& t) { return t.first == sub.sink; });
        if (it == targets.end())
        {
            targets.emplace_back(sub.sink, std::vector<uint64_t>{sub.id});
        }
        else
        {
            it->second.push_back(sub.id);
        }
    };
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_Exact.find(name);
        if (it != m_Exact.end())
        {
            for (const Sub_t& sub : it->second)
            {
                if (instance.Matches(sub.pattern))
                {
                    add(sub);
                }
            }
        }
        for (const Sub_t& sub : m_Prefixed)
        {
            if (StartsWith(name, sub.name) && instance.Matches(sub.pattern))
            {
                add(sub);
            }
        }
    }
    for (const auto& target : targets)
    {
        IManagedEventSink* const sink = target.first;
        const std::vector<uint64_t>& ids = target.second;
        // Unsubscribed since the list was taken: the sink may be gone.
        if (!BeginDelivery(ids, sink))
        {
            continue;
        }
        // The mutex is not held here, so a sink may subscribe or unsubscribe from inside its
        // handler.
        GuardedCall(Log(), "HandleEvent", [&] { sink->HandleEvent(name, instance, oldVal, newVal, param); });
        EndCall(sink);
    }
}

// Removes no subscription, so a new call to the target can begin after this returns.
void CEngineSubscriptions::WaitNotInCall(const void* target)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_CallDone.wait(lock, [&] { return !InCallElsewhereLocked(target); });
}

void CEngineSubscriptions::EndCall(const void* target)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const Running_t mine(target, std::this_thread::get_id());
        // The latest entry of this thread: calls on one thread nest.
        auto it = std::find(m_Running.rbegin(), m_Running.rend(), mine);
        if (it != m_Running.rend())
        {
            // The base of a reverse iterator lies one element past it, so stepping on by one first
            // yields the forward iterator to the same entry.
            m_Running.erase(std::next(it).base());
        }
    }
    // Waiters for different targets share this condition, so all are woken and each checks its
    // own.
    m_CallDone.notify_all();
}

// The live check and the running entry are made under one lock. Unsubscribe therefore either
// erases the ids first, and the call is skipped, or finds the entry and waits. One live id is
// enough to deliver.
bool CEngineSubscriptions::BeginDelivery(const std::vector<uint64_t>& ids, const void* sink)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (std::none_of(ids.begin(), ids.end(), [&](uint64_t id) { return m_Live.count(id) != 0; }))
    {
        return false;
    }
    m_Running.emplace_back(sink, std::this_thread::get_id());
    return true;
}

bool CEngineSubscriptions::InCallElsewhereLocked(const void* target) const
{
    const std::thread::id self = std::this_thread::get_id();
    // Calls on the current thread don't count; otherwise a sink unsubscribing from its own handler
    // would wait for itself forever.
    return std::any_of(m_Running.begin(), m_Running.end(),
                       [&](const Running_t& call) { return call.first == target && call.second != self; });
}

}  // namespace CSF
