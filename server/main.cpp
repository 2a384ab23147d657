// quorvaled: the control and media daemon of the unit.
#include <log4cpp/Category.hh>

#include <cstdint>
#include <memory>
#include <string>

#include "csfserver/CDebugLogConfig.h"
#include "csfserver/CServerOpts.h"
#include "hw/HardwareSeam.h"
#include "server/QuorvaleServer.h"
#include "sim/SimBoard.h"
#include "xp/CDaemon.h"
#include "xp/CDirectory.h"
#include "xp/CFs.h"
#include "xp/CRootDir.h"
#include "xp/Str.h"

namespace
{

const std::string CORE_DUMP_DIR = "/mnt/media/.coredump/";

// Keeps only the core file with the highest number (the text after the last '-', up to the
// last '.' of that rest); among equal numbers the one listed later stays.
void PruneCoreDumps()
{
    XP::CDirectory dir;
    if (!dir.Open(CORE_DUMP_DIR))
    {
        return;
    }
    uint64_t best = 0;
    std::string kept;
    for (std::string name = dir.GetNextFile(); !name.empty(); name = dir.GetNextFile())
    {
        const size_t dash = name.rfind('-');
        const std::string tail = dash == std::string::npos ? name : name.substr(dash + 1);
        const size_t dot = tail.rfind('.');
        const uint64_t number =
            XP::Str::FromStr<uint64_t>(dot == std::string::npos ? tail : tail.substr(0, dot));
        if (number < best)
        {
            XP::CFs::DelFile(CORE_DUMP_DIR + name);
            continue;
        }
        if (!kept.empty())
        {
            XP::CFs::DelFile(CORE_DUMP_DIR + kept);
        }
        kept = name;
        best = number;
    }
    dir.Close();
}

}  // namespace

int main(int argc, char** argv)
{
    // The board root comes from the command line, so the crash-dump folder and the stale
    // input file are looked at after the options are read; neither step depends on the other.
    CSF::CServerOpts options(argc, argv, "", "");
    PruneCoreDumps();
    XP::CFs::DelFile("/tmp/CSF.in");
    CSF::CDebugLogConfig logConfig(options.m_LogConfigPath);
    log4cpp::Category& log = log4cpp::Category::getInstance("qvl.server.main");
    XP::CDaemon daemon(options.m_Daemonize, options.m_PidFile);

    // A simulated board serves the hardware seam for everything built below.
    std::unique_ptr<SimBoard> simBoard;
    if (SimBoard::IsSimulatedRoot(XP::CRootDir::Get()))
    {
        simBoard = std::make_unique<SimBoard>(XP::CRootDir::Get());
        if (!simBoard->Start())
        {
            return 1;
        }
        HW::CHardwareSeam::Install(simBoard.get());
    }

    log.debug("Starting server.");
    int status = 0;
    {
        QuorvaleServer server(options);
        if (server.IsRunning())
        {
            daemon.Block();
            log.error("exiting");
        }
        else
        {
            status = 1;
        }
    }
    if (simBoard)
    {
        HW::CHardwareSeam::Install(nullptr);
        simBoard.reset();
    }
    return status;
}
