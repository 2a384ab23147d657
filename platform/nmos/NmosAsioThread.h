#pragma once
// A thread that runs an Asio I/O context for the node's HTTP server and client. Included only by
// the library's Beast translation units (NmosHttpServer.cpp, NmosHttpClient.cpp): Asio compiles
// slowly and stays out of every other header.
//
// A handler that throws is logged and the context runs on; the thread ends when the context runs
// out of work or is stopped. The destructor stops the context and joins the thread.
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "xp/CUncopyable.h"

namespace Nmos
{

class NmosAsioThread : private XP::CUncopyable
{
public:
    // keepRunning: the context has work to wait for (a client's) even with nothing under way.
    NmosAsioThread(boost::asio::io_context& io, const char* name, bool keepRunning);
    ~NmosAsioThread();

    // Waits for the thread to end (the caller has given the context its last work).
    void Join();

private:
    boost::asio::io_context& m_Io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_Work;
    std::thread m_Thread;
};

}  // namespace Nmos
