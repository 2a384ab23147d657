#include "csf/CEngineSubscriptions.h"

#include <log4cpp/Category.hh>

#include "csf/CDeliveryQueue.h"
#include "csf/IManagedEventSink.h"

namespace CSF
{
namespace
{
// Splits "name%" into the prefix and true.
std::pair<std::string, bool> NameKey(const std::string& name)
{
    if (!name.empty() && name.back() == '%')
    {
        return {name.substr(0, name.size() - 1), true};
    }
    return {name, false};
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
    if (sink == nullptr || name.empty() || name == "%")
    {
        Log().error("Subscribe(): bad subscription \"%s\" \"%s\"", name.c_str(), pattern.c_str());
        return CRet::Failure("Bad subscription.");
    }
    auto [key, prefix] = NameKey(name);
    Sub_t sub;
    sub.name = std::move(key);
    sub.pattern = pattern.empty() ? ".%" : pattern;
    sub.sink = sink;
    std::lock_guard<std::mutex> lock(m_Mutex);
    sub.id = m_NextId++;
    m_Live.insert(sub.id);
    if (prefix)
    {
        m_Prefixed.push_back(std::move(sub));
    }
    else
    {
        std::vector<Sub_t>& list = m_Exact[sub.name];
        list.push_back(std::move(sub));
    }
    return CRet(true);
}

CRet CEngineSubscriptions::Unsubscribe(const std::string& name, IManagedEventSink* sink,
                                       const std::string& pattern)
{
    auto [key, prefix] = NameKey(name);
    const std::string wanted = pattern.empty() ? ".%" : pattern;
    std::unique_lock<std::mutex> lock(m_Mutex);
    bool removed = false;
    auto drop = [&](std::vector<Sub_t>& list)
    {
        for (auto it = list.begin(); it != list.end();)
        {
            if (it->sink == sink && it->name == key && it->pattern == wanted)
            {
                m_Live.erase(it->id);
                it = list.erase(it);
                removed = true;
            }
            else
            {
                ++it;
            }
        }
    };
    if (prefix)
    {
        drop(m_Prefixed);
    }
    else
    {
        auto it = m_Exact.find(key);
        if (it != m_Exact.end())
        {
            drop(it->second);
            if (it->second.empty())
            {
                m_Exact.erase(it);
            }
        }
    }
    WaitNotInCallLocked(lock, sink);
    return removed ? CRet(true) : CRet::Failure("No such subscription.");
}

void CEngineSubscriptions::Notify(const std::string& name, const COid& instance, const std::string& oldVal,
                                  const std::string& newVal, const CParam& param)
{
    std::vector<std::pair<IManagedEventSink*, uint64_t>> targets;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_Exact.find(name);
        if (it != m_Exact.end())
        {
            for (const Sub_t& sub : it->second)
            {
                if (instance.Matches(sub.pattern))
                {
                    targets.emplace_back(sub.sink, sub.id);
                }
            }
        }
        for (const Sub_t& sub : m_Prefixed)
        {
            if (name.compare(0, sub.name.size(), sub.name) == 0 && instance.Matches(sub.pattern))
            {
                targets.emplace_back(sub.sink, sub.id);
            }
        }
    }
    for (const auto& [sink, id] : targets)
    {
        // Unsubscribed since the list was taken: the sink may be gone.
        if (!BeginDelivery(id, sink))
        {
            continue;
        }
        GuardedCall(Log(), "HandleEvent", [&] { sink->HandleEvent(name, instance, oldVal, newVal, param); });
        EndCall();
    }
}

void CEngineSubscriptions::WaitNotInCall(const void* target)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    WaitNotInCallLocked(lock, target);
}

void CEngineSubscriptions::BeginCall(const void* target)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_InCall = target;
}

void CEngineSubscriptions::EndCall()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_InCall = nullptr;
    }
    m_CallDone.notify_all();
}

bool CEngineSubscriptions::BeginDelivery(uint64_t id, const void* sink)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Live.count(id) == 0)
    {
        return false;
    }
    m_InCall = sink;
    return true;
}

void CEngineSubscriptions::WaitNotInCallLocked(std::unique_lock<std::mutex>& lock, const void* target)
{
    if (!m_Queue.OnQueueThread())
    {
        m_CallDone.wait(lock, [&] { return m_InCall != target; });
    }
}

}  // namespace CSF
