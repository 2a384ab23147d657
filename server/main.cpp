// quorvaled: the control and media daemon of the unit.
#include <log4cpp/Category.hh>

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "csfserver/CDebugLogConfig.h"
#include "csfserver/CServerOpts.h"
#include "hw/HardwareSeam.h"
#include "server/QuorvaleServer.h"
#include "xp/CDaemon.h"
#include "xp/CDirectory.h"
#include "xp/CFs.h"
#include "xp/CHostPolicy.h"
#include "xp/CInstanceLock.h"
#include "xp/CRootDir.h"
#include "xp/Str.h"

#if QVL_WITH_SIM
#include "codecunit/CodecUnitPolicy.h"
#include "sim/SimBoard.h"
#include "sim/SimRunPolicy.h"
#endif

namespace
{

const std::string CORE_DUMP_DIR = "/mnt/media/.coredump/";
// Held from before the crash-dump clean-up to the end of the process: one daemon per board
// root. A second one would share the settings database, write the boot marker, poll the reset
// key (a press would reset and reboot the unit twice) and take over the client socket.
const std::string INSTANCE_LOCK = "/run/quorvaled.lock";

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
        // A dump DelFile cannot remove is logged there and stays; start-up goes on.
        if (number < best)
        {
            static_cast<void>(XP::CFs::DelFile(CORE_DUMP_DIR + name));
            continue;
        }
        if (!kept.empty())
        {
            static_cast<void>(XP::CFs::DelFile(CORE_DUMP_DIR + kept));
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
    // input file are looked at after the options are read, and only by the one daemon of the
    // root (the single-instance lock below); neither step depends on the other.
    CSF::CServerOpts options(argc, argv, "", "");
    // Whether the daemon runs on device models is decided here, from the command line alone,
    // and handed down as policies before anything else runs. The log is not set up yet: a
    // refused command line is told on standard error, as the option parser does.
#if QVL_WITH_SIM
    if (options.m_Simulated)
    {
        const SimRunPolicy modelRun;
        if (!SimBoard::HasDescription(XP::CRootDir::Get()))
        {
            std::cerr << "quorvaled: --simulated: the board root " << XP::CRootDir::Get() << " holds no "
                      << SimBoard::kDescriptionPath << "\n";
            return 2;
        }
        XP::CHostPolicy::Install(modelRun.host);
        CodecUnitPolicy::Install(modelRun.codecUnit);
    }
#else
    if (options.m_Simulated)
    {
        std::cerr << "quorvaled: --simulated: this build has no simulated board (QVL_WITH_SIM=OFF)\n";
        return 2;
    }
#endif
    // A board root holds every file the daemon writes, its log files included; on the unit the
    // root is "/" and the names stand as written.
    CSF::CDebugLogConfig::Policy_t logPolicy;
    logPolicy.rootFileAppenders = XP::CRootDir::Get() != "/";
    CSF::CDebugLogConfig logConfig(options.m_LogConfigPath, logPolicy);
    log4cpp::Category& log = log4cpp::Category::getInstance("qvl.server.main");

    // Taken before the daemon touches anything a running one uses, and before it detaches, so
    // the caller sees the refusal; the detached child holds the lock on.
    XP::CInstanceLock instanceLock;
    const XP::CInstanceLock::Result_e locked = instanceLock.Take(INSTANCE_LOCK);
    if (locked != XP::CInstanceLock::LOCK_TAKEN)
    {
        const std::string reason = locked == XP::CInstanceLock::LOCK_HELD_ELSEWHERE
                                       ? "another quorvaled runs on the board root " + XP::CRootDir::Get() +
                                             " (it holds " + INSTANCE_LOCK + ")"
                                       : "cannot take the single-instance lock " + INSTANCE_LOCK;
        log.error("main(): %s; exiting", reason.c_str());
        std::cerr << "quorvaled: " << reason << "\n";
        return 1;
    }

    PruneCoreDumps();
    // A stale input file that cannot be removed is logged by DelFile; the daemon starts anyway.
    static_cast<void>(XP::CFs::DelFile("/tmp/CSF.in"));
    XP::CDaemon daemon(options.m_Daemonize, options.m_PidFile);

#if QVL_WITH_SIM
    // On device models the simulated board serves the hardware seam for everything built below.
    std::unique_ptr<SimBoard> simBoard;
    if (options.m_Simulated)
    {
        simBoard = std::make_unique<SimBoard>(XP::CRootDir::Get());
        if (!simBoard->Start())
        {
            return 1;
        }
        HW::CHardwareSeam::Install(simBoard.get());
    }
#endif

    log.debug("main(): Starting server.");
    int status = 0;
    {
        QuorvaleServer server(options);
        if (server.IsRunning())
        {
            // Returns on a stop signal, or at once when waiting failed (logged): either way the
            // daemon shuts down.
            static_cast<void>(daemon.Block());
            log.info("main(): exiting");
        }
        else
        {
            // Logged by the server already; said here too for whoever started the daemon. One
            // write: the server's threads still log to the same terminal, and a line put out in
            // pieces (std::cerr flushes each) could be split by theirs.
            std::cerr << ("quorvaled: " + server.StartError() + "\n");
            status = 1;
        }
    }
#if QVL_WITH_SIM
    if (simBoard)
    {
        HW::CHardwareSeam::Install(nullptr);
        simBoard.reset();
    }
#endif
    return status;
}
