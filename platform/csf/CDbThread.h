#pragma once

#include <memory>
#include <string>

#include "xp/CThread.h"

namespace CSF
{

class CDataEngine;

// A thread attached to the data engine whose body (normally a schedule's ProcessSchedule) is called
// until it returns false or the thread is cancelled:
//   CSF::CDbThread m_MainThread{engine, XP::MakeFunctor(&XP::CSchedule::ProcessSchedule, &m_Schedule),
//                               XP::CThread::GetPriority()};
// The engine may not exist yet when the thread is built (a reference to a member built later is
// fine); it is touched only after Run. Cancel and the destructor stop and join as XP::CThread does.
class CDbThread
{
public:
    CDbThread(CDataEngine& engine, const XP::CThread::Body_t& body, int priority = 0,
              const std::string& name = "QVL-DbThread");
    ~CDbThread();
    CDbThread(const CDbThread&) = delete;
    CDbThread& operator=(const CDbThread&) = delete;

    [[nodiscard]] bool Run();
    void Cancel();
    bool IsRunning() const;

private:
    bool Step();

    CDataEngine* m_Engine;
    XP::CThread::Body_t m_Body;
    std::unique_ptr<XP::CThread> m_Thread;
};

}  // namespace CSF
