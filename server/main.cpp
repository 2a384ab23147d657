// Entry point of quorvaled until the server root object lands: the data-model server with
// its framework services, listening for clients, until SIGTERM or SIGINT.
#include <log4cpp/Category.hh>

#include <memory>

#include "CCsfServer.h"
#include "CDaemon.h"
#include "CDateTime.h"
#include "CDbThread.h"
#include "CDebugLogConfig.h"
#include "CNetworkSettings.h"
#include "CSchedule.h"
#include "CSecurity.h"
#include "CServerOpts.h"
#include "CThread.h"
#include "CUtility.h"
#include "CVersions.h"
#if QVL_WITH_SIM
#include "CRootDir.h"
#include "HardwareSeam.h"
#include "SimBoard.h"
#endif

int main(int argc, char** argv)
{
    CSF::CServerOpts options(argc, argv, "", "");
    CSF::CDebugLogConfig logConfig(options.m_LogConfigPath);
    log4cpp::Category& log = log4cpp::Category::getInstance("qvl.server.main");
    XP::CDaemon daemon(options.m_Daemonize, options.m_PidFile);
    log.debug("Starting server.");

#if QVL_WITH_SIM
    std::unique_ptr<SimBoard> board;
    if (SimBoard::IsSimulatedRoot(XP::CRootDir::Get()))
    {
        board = std::make_unique<SimBoard>(XP::CRootDir::Get());
        if (!board->Start())
            return 1;
        HW::CHardwareSeam::Install(board.get());
    }
#endif
    int status = 0;
    {
        XP::CSchedule schedule("main");
        CSF::CCsfServer server(options);
        if (!server.IsReady())
        {
            log.error("main: the data-model server cannot start: %s", server.Error().c_str());
            return 1;
        }
        CSF::CServerDataEngine& engine = server.GetDataEngine();
        CSF::CDbThread scheduleThread(
            engine, [&schedule] { return schedule.ProcessSchedule(); }, XP::CThread::GetPriority(),
            "QVL-Main");
        CSF::CDateTime dateTime(engine, ~uint64_t(0));
        CSF::CNetworkSettings network(server, schedule, "10.0.0.61", {}, {});
        CSF::CSecurity security(engine);
        CSF::CUtility utility(engine);
        server.StartServer();
        CSF::CVersions::AddVersion("CSF", "CSF", "quorvale.r8984", "");
        CSF::CVersions::AddVersion("CSFSVN", "CSF SVN#", "b'8984'", "");
        log.debug("Listen for clients");
        if (!server.StartListening())
        {
            log.error("main: cannot listen for clients");
            status = 1;
        }
        else
        {
            scheduleThread.Run();
            daemon.Block();
            log.error("exiting");
            scheduleThread.Cancel();
        }
    }
#if QVL_WITH_SIM
    HW::CHardwareSeam::Install(nullptr);
#endif
    return status;
}
