#pragma once
// Collects what a monitor publishes, with the thread each message came on. Called on the
// monitor's threads, read on the test's.

#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/Eventually.h"

template <class Msg>
class MessageRecorder
{
public:
    void operator()(const Msg& msg)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(msg);
        m_threads.push_back(std::this_thread::get_id());
    }
    std::vector<Msg> Messages() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    std::vector<std::thread::id> Threads() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }
    size_t Count() const { return Messages().size(); }
    // False when fewer than count messages came within the bound.
    [[nodiscard]] bool WaitFor(size_t count) const
    {
        return Eventually([&] { return Count() >= count; });
    }

private:
    mutable std::mutex m_mutex;  // guards both lists
    std::vector<Msg> m_messages;
    std::vector<std::thread::id> m_threads;
};
