#pragma once
// What a channel's thread waits for: the application's jobs, in order, and the buffers the
// application hands the channel to write into (stream buffers of an encoder, display buffers of a
// decoder), oldest first. Stop wakes every wait for good. Internal to the codec unit library.
//
// Ownership: a job's `buffer` (nullptr for none) and every buffer in the queue carry a reference
// the queue drops when it is destroyed; a job or buffer taken carries its reference to the taker.
// Thread rules: any thread; one mutex guards both lists.

#include <condition_variable>
#include <deque>
#include <mutex>

#include "codecunit/AlBuffer.h"

namespace CodecUnit
{

template <class Job>
class CChannelQueue
{
public:
    CChannelQueue() = default;
    ~CChannelQueue()
    {
        for (const Job& job : m_Jobs)
        {
            AL_Buffer_Unref(job.buffer);
        }
        for (AL_TBuffer* buffer : m_Buffers)
        {
            AL_Buffer_Unref(buffer);
        }
    }
    CChannelQueue(const CChannelQueue&) = delete;
    CChannelQueue& operator=(const CChannelQueue&) = delete;

    void PushJob(const Job& job)
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Jobs.push_back(job);
        }
        m_Cv.notify_all();
    }

    // Takes a reference on the buffer.
    void PutBuffer(AL_TBuffer* buffer)
    {
        AL_Buffer_Ref(buffer);
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Buffers.push_back(buffer);
        }
        m_Cv.notify_all();
    }

    // A buffer taken and not used goes back first in line, with its reference.
    void ReturnBuffer(AL_TBuffer* buffer)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Buffers.push_front(buffer);
    }

    // Waits for the next job; false once stopped.
    [[nodiscard]] bool NextJob(Job& job)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Cv.wait(lock, [this] { return m_Stopped || !m_Jobs.empty(); });
        if (m_Stopped)
        {
            return false;
        }
        job = m_Jobs.front();
        m_Jobs.pop_front();
        return true;
    }

    // Waits for the oldest buffer; nullptr once stopped.
    AL_TBuffer* TakeBuffer()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Cv.wait(lock, [this] { return m_Stopped || !m_Buffers.empty(); });
        if (m_Stopped)
        {
            return nullptr;
        }
        AL_TBuffer* buffer = m_Buffers.front();
        m_Buffers.pop_front();
        return buffer;
    }

    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Stopped = true;
        }
        m_Cv.notify_all();
    }

private:
    std::mutex m_Mutex;  // guards the fields below
    std::condition_variable m_Cv;
    std::deque<Job> m_Jobs;
    std::deque<AL_TBuffer*> m_Buffers;
    bool m_Stopped = false;
};

}  // namespace CodecUnit
