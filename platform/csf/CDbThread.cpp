#include "csf/CDbThread.h"

#include "csf/CDataEngine.h"

namespace CSF
{

CDbThread::CDbThread(CDataEngine& engine, const XP::CThread::Body_t& body, int priority,
                     const std::string& name)
    : m_Engine(&engine), m_Body(body)
{
    int policy = priority > 0 ? XP::CThread::POLICY_FIFO : XP::CThread::POLICY_OTHER;
    m_Thread =
        std::make_unique<XP::CThread>(XP::CThread::Body_t([this] { return Step(); }), name, priority, policy);
}

CDbThread::~CDbThread()
{
    m_Thread->Cancel();
}

bool CDbThread::Run()
{
    return m_Thread->Run();
}

void CDbThread::Cancel()
{
    m_Thread->Cancel();
}

bool CDbThread::IsRunning() const
{
    return m_Thread->IsRunning();
}

bool CDbThread::Step()
{
    // Attachment is per thread and the XP thread keeps calling Step on the same OS thread, so the
    // first call attaches for the thread's life.
    if (!CDataEngine::IsThreadAttached())
    {
        CDataEngine::AttachThread();
    }
    (void)m_Engine;
    return m_Body();
}

}  // namespace CSF
