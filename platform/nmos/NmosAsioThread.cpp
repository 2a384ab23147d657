/*
 * Runs an io_context on one named thread, with a work guard that decides whether an idle context
 * keeps that thread alive.
 */
#include "nmos/NmosAsioThread.h"

#include <pthread.h>
#include <log4cpp/Category.hh>

#include <exception>
#include <string>

namespace Nmos
{

NmosAsioThread::NmosAsioThread(boost::asio::io_context& io, const char* name, bool keepRunning)
    : m_Io(io), m_Work(boost::asio::make_work_guard(io))
{
    if (!keepRunning)
    {
        m_Work.reset();
    }
    m_Thread = std::thread(
        [this, threadName = std::string(name)]
        {
            pthread_setname_np(pthread_self(), threadName.c_str());
            for (;;)
            {
                try
                {
                    // A handler's exception leaves run() without stopping the context, so run()
                    // can be called again with no restart().
                    m_Io.run();
                    return;
                }
                catch (const std::exception& exception)
                {
                    log4cpp::Category::getInstance("qvl.nmos.NmosAsioThread")
                        .error("NmosAsioThread(): a handler of %s threw: %s", threadName.c_str(), exception.what());
                }
            }
        });
}

NmosAsioThread::~NmosAsioThread()
{
    m_Work.reset();
    // Dropping the guard lets run() end once idle; stop() ends it even with operations still
    // pending.
    m_Io.stop();
    Join();
}

void NmosAsioThread::Join()
{
    if (m_Thread.joinable())
    {
        m_Thread.join();
    }
}

}  // namespace Nmos
