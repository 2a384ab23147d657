/*
 * Keeps a fixed set of equal buffers in a free list and lends them out with one reference each.
 * Init makes the buffers and gives each a release callback, so the last AL_Buffer_Unref brings a
 * buffer back through Put, where a blocked Get may pick it up. Decommit sets a one-way flag under
 * the mutex that guards the list; from then on Get yields nullptr and returning buffers are
 * destroyed. Deinit is the same step, and a new Init replaces the state altogether.
 */
#include "codecunit/AlBufPool.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <log4cpp/Category.hh>

#include "codecunit/CodecUnitFailures.h"

namespace CodecUnit
{

// What the pool's buffers come back to. Each buffer's release callback holds it weakly: once the
// pool is gone a returning buffer destroys itself.
class CBufPoolState
{
public:
    explicit CBufPoolState(std::string name) : m_Name(std::move(name)) {}

    ~CBufPoolState()
    {
        for (AL_TBuffer* buffer : m_Free)
        {
            AL_Buffer_Destroy(buffer);
        }
    }

    const std::string& Name() const { return m_Name; }

    void Put(AL_TBuffer* buffer)
    {
        {
            // The flag and the list are checked and changed under one lock, so a buffer cannot
            // slip into the list after Decommit has emptied it.
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (!m_Decommitted)
            {
                m_Free.push_back(buffer);
                m_Cv.notify_one();
                return;
            }
        }
        AL_Buffer_Destroy(buffer);
    }

    AL_TBuffer* Get(AL_EBufMode mode)
    {
        AL_TBuffer* buffer = nullptr;
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            if (mode == AL_BUF_MODE_BLOCK)
            {
                // The predicate covers spurious wake-ups and a buffer that another caller took
                // first; shut-down ends the wait too.
                m_Cv.wait(lock, [this] { return m_Decommitted || !m_Free.empty(); });
            }
            if (m_Decommitted || m_Free.empty())
            {
                return nullptr;
            }
            // Last in, first out: the buffer returned most recently is lent again first.
            buffer = m_Free.back();
            m_Free.pop_back();
        }
        // Once popped, the buffer belongs to this caller alone, so its count can go from 0 to 1
        // outside the pool's lock.
        AL_Buffer_Ref(buffer);
        return buffer;
    }

    void Decommit()
    {
        std::vector<AL_TBuffer*> free;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Decommitted = true;
            // The list is swapped out so that the buffers are destroyed without the lock; a second
            // Decommit, or the destructor, then finds it empty.
            free.swap(m_Free);
        }
        m_Cv.notify_all();
        for (AL_TBuffer* buffer : free)
        {
            AL_Buffer_Destroy(buffer);
        }
    }

private:
    const std::string m_Name;
    std::mutex m_Mutex;  // guards the fields below
    std::condition_variable m_Cv;
    std::vector<AL_TBuffer*> m_Free;
    bool m_Decommitted = false;
};

}  // namespace CodecUnit

namespace
{

log4cpp::Category& BufPoolLog()
{
    return log4cpp::Category::getInstance("qvl.codecunit.AlBufPool");
}

}  // namespace

AL_TBufPool::~AL_TBufPool()
{
    AL_BufPool_Deinit(this);
}

bool AL_BufPool_Init(AL_TBufPool* pool, AL_TAllocator* allocator, const AL_TBufPoolConfig* config)
{
    if (pool == nullptr || config == nullptr)
    {
        BufPoolLog().error("AL_BufPool_Init(): no pool or no configuration");
        return false;
    }
    // Takes the record over before the checks below, so each return from here on destroys it; the
    // buffers get clones only.
    const std::unique_ptr<AL_TMetaData, void (*)(AL_TMetaData*)> meta(config->pMetaData,
                                                                      &AL_MetaData_Destroy);
    AL_BufPool_Deinit(pool);
    pool->state.reset();
    const std::string name = config->debugName == nullptr ? "" : config->debugName;
    if (allocator == nullptr || config->uNumBuf == 0 || config->zBufSize == 0)
    {
        BufPoolLog().error("AL_BufPool_Init(): pool %s of %u x %zu bytes has no allocator or is empty",
                           name.c_str(), config->uNumBuf, config->zBufSize);
        return false;
    }
    auto state = std::make_shared<CodecUnit::CBufPoolState>(name);
    // A strong pointer in the callbacks would form a cycle through the free list, and the state
    // would keep itself alive while buffers lie in it.
    const std::weak_ptr<CodecUnit::CBufPoolState> owner = state;
    std::vector<AL_TBuffer*> made;
    for (uint32_t i = 0; i < config->uNumBuf; ++i)
    {
        AL_TBuffer* buffer = AL_Buffer_Create_And_Allocate(allocator, config->zBufSize,
                                                           [owner](AL_TBuffer* returned)
                                                           {
                                                               if (auto alive = owner.lock())
                                                                   alive->Put(returned);
                                                               else
                                                                   AL_Buffer_Destroy(returned);
                                                           });
        AL_TMetaData* copy = meta ? AL_MetaData_Clone(meta.get()) : nullptr;
        if (buffer == nullptr || (meta && !AL_Buffer_AddMetaData(buffer, copy)))
        {
            BufPoolLog().error("AL_BufPool_Init(): pool %s got %u of %u buffers of %zu bytes", name.c_str(),
                               i, config->uNumBuf, config->zBufSize);
            // A copy that was not attached still belongs to this function. With 4 buffers wanted
            // and the third failing, i is 2: the log says 2 of 4, and the two finished ones are
            // destroyed directly, without their callbacks.
            AL_MetaData_Destroy(copy);
            AL_Buffer_Destroy(buffer);
            for (AL_TBuffer* done : made)
            {
                AL_Buffer_Destroy(done);
            }
            return false;
        }
        made.push_back(buffer);
    }
    for (AL_TBuffer* buffer : made)
    {
        state->Put(buffer);
    }
    // Published only when complete, so a failed Init leaves the pool without a state and GetBuffer
    // returns nullptr.
    pool->state = std::move(state);
    return true;
}

AL_TBuffer* AL_BufPool_GetBuffer(AL_TBufPool* pool, AL_EBufMode mode)
{
    if (pool == nullptr || !pool->state)
    {
        return nullptr;
    }
    // The switch affects non-blocking calls only; a blocking call still waits for a real buffer.
    if (mode != AL_BUF_MODE_BLOCK && CodecUnitFailures::IsOn(CodecUnitFailures::POOL_EMPTY))
    {
        return nullptr;
    }
    // A copy, so the state outlives a Deinit that wakes this wait.
    const std::shared_ptr<CodecUnit::CBufPoolState> state = pool->state;
    return state->Get(mode);
}

void AL_BufPool_Decommit(AL_TBufPool* pool)
{
    if (pool != nullptr && pool->state)
    {
        pool->state->Decommit();
    }
}

void AL_BufPool_Deinit(AL_TBufPool* pool)
{
    AL_BufPool_Decommit(pool);
}
