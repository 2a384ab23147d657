/*
 * Turns the daemon's command line into the public fields of CServerOpts. The constructor declares
 * the options, parses them, copies the results into the fields and only then sets the process-wide
 * board root. Wrong input ends the process inside the constructor, so a caller that gets an object
 * back holds parsed options and an accepted root. FromArgs builds an argument array from strings
 * and goes through the same constructor, exits included.
 */
#include "csfserver/CServerOpts.h"

#include <tclap/CmdLine.h>

#include <cstdlib>
#include <iostream>

#include "xp/CRootDir.h"

#ifndef QVL_SCHEMA_DIR
#define QVL_SCHEMA_DIR "/usr/share/quorvale/schema"
#endif

namespace CSF
{

// The schema folder gets its built-in value before the body runs, because the fields' initial
// values are handed to the options below as their defaults. An option left out therefore gives its
// field the same value back.
CServerOpts::CServerOpts(int argc, char** argv, const std::string& program, const std::string& version)
    : m_SchemaDir(QVL_SCHEMA_DIR)
{
    std::string name = program.empty() ? "quorvaled" : program;
    TCLAP::CmdLine cmd("Quorvale data-model server", ' ', version.empty() ? "0.1" : version);
    // Makes parse() throw to the handlers below; otherwise TCLAP would catch the exceptions
    // itself, print its own message and exit.
    cmd.setExceptionHandling(false);
    TCLAP::SwitchArg daemonize("d", "daemon", "Detach into the background", cmd, false);
    TCLAP::ValueArg<std::string> pidFile("", "pid-file", "Write the process id to this file", false, "",
                                         "path", cmd);
    TCLAP::ValueArg<std::string> root("r", "root", "Board root folder: every unit path is resolved under it",
                                      false, m_Root, "dir", cmd);
    TCLAP::ValueArg<std::string> socket("s", "socket", "Client socket (a unit path)", false, m_SocketPath,
                                        "path", cmd);
    TCLAP::ValueArg<std::string> logConfig("l", "log-config", "log4cpp configuration (a unit path)", false,
                                           m_LogConfigPath, "path", cmd);
    TCLAP::ValueArg<std::string> database("", "database", "Database of persisted values (a unit path)", false,
                                          m_DatabasePath, "path", cmd);
    TCLAP::ValueArg<std::string> schemaDir("", "schema-dir", "Folder of the schema files (a host path)",
                                           false, m_SchemaDir, "dir", cmd);
    TCLAP::ValueArg<std::string> adminGroup("", "admin-group",
                                            "Group whose members may write administrator-only variables",
                                            false, "", "group", cmd);
    TCLAP::ValueArg<std::string> socketGroup(
        "", "socket-group", "Group whose members may connect to the client socket (default: the admin group)",
        false, "", "group", cmd);
    TCLAP::SwitchArg simulated("", "simulated",
                               "Run on the simulated board's device models; the board root (--root) "
                               "must hold their description, /etc/quorvale/simboard.json",
                               cmd, false);
    try
    {
        cmd.parse(argc, argv);
    }
    catch (const TCLAP::ExitException& e)  // --help, --version
    {
        std::exit(e.getExitStatus());
    }
    catch (const TCLAP::ArgException& e)
    {
        std::cerr
            << name << ": " << e.error() << (e.argId().empty() ? "" : " (" + e.argId() + ")") << "\n"
            << "Usage: " << name << " [--root dir] [--socket path] [--log-config path] [--database path]"
            << " [--schema-dir dir] [--admin-group group] [--socket-group group] [--simulated] [--daemon]"
            << " [--pid-file path]\n"
            << "Try '" << name << " --help' for more information.\n";
        std::exit(2);
    }
    m_Daemonize = daemonize.getValue();
    m_PidFile = pidFile.getValue();
    m_Root = root.getValue();
    m_SocketPath = socket.getValue();
    m_LogConfigPath = logConfig.getValue();
    m_DatabasePath = database.getValue();
    m_SchemaDir = schemaDir.getValue();
    m_AdminGroup = adminGroup.getValue();
    m_SocketGroup = socketGroup.getValue();
    m_Simulated = simulated.getValue();
    // The root must be set before the next check, which asks XP::CRootDir for the root in force
    // rather than comparing the text given.
    if (!XP::CRootDir::Set(m_Root))
    {
        std::cerr << name << ": board root \"" << m_Root << "\" is not a folder\n";
        std::exit(2);
    }
    if (m_Simulated && XP::CRootDir::Get() == "/")
    {
        std::cerr << name << ": --simulated needs a board root (--root dir) other than /\n";
        std::exit(2);
    }
}

CServerOpts CServerOpts::FromArgs(const std::vector<std::string>& args)
{
    std::vector<std::string> copy = args;
    // The parser takes the first element as the program name, so args holds options only. It goes
    // in before the pointers are taken, since an insertion moves the strings. For {"--root",
    // "/tmp/b"}, argc is 3.
    copy.insert(copy.begin(), "quorvaled");
    std::vector<char*> argv;
    for (auto& arg : copy)
        argv.push_back(arg.data());
    // Ends the array as main's argv ends; argc is taken from copy and does not count it.
    argv.push_back(nullptr);
    return CServerOpts(static_cast<int>(copy.size()), argv.data(), "", "");
}

}  // namespace CSF
