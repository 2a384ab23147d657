#include "video/Serializer.h"

bool Serializer::Wait()
{
    m_Go.store(false);
    return m_Semaphore.Wait();
}

void Serializer::Reset()
{
    while (m_Semaphore.TryWait())
    {
    }
    m_Go.store(true);
}

void Serializer::Notify()
{
    m_Semaphore.Post();
}

bool Serializer::Continue() const
{
    return m_Go.load();
}
