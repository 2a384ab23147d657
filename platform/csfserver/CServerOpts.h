#pragma once
// The data-model server's command line (TCLAP). Building it parses the command line, sets
// the board root (XP::CRootDir) and, for --help, --version or a bad option, ends the
// process: usage and status 0 for --help/--version, a clear message and status 2 otherwise.
// --simulated needs a board root other than "/": device models never stand in for the
// machine's own file tree.

#include <string>
#include <vector>

namespace CSF
{

class CServerOpts
{
public:
    // The unit's settings folder (a unit path): the database and the saved network settings,
    // the daemon's only (mode 0700, whatever it was before the start).
    static constexpr const char* SETTINGS_FOLDER = "/var/config/save";

    // The two texts name the program and its version in --help and --version; empty texts
    // give the defaults.
    CServerOpts(int argc, char** argv, const std::string& program, const std::string& version);

    // Handed to XP::CDaemon: detach into the background, and the pid file (empty for none).
    bool m_Daemonize = false;
    std::string m_PidFile;

    // Board root as given ("/" on the unit).
    std::string m_Root = "/";
    // Run on the simulated board's device models (the board root holds their description).
    // Only the entry point acts on it, by handing the layers below their policies; a file
    // under the root never decides it.
    bool m_Simulated = false;
    // Unit paths, resolved under the board root when used.
    std::string m_SocketPath = "/run/quorvale/csf.sock";
    std::string m_LogConfigPath = "/etc/log4cpp/server-log4cpp.init";
    std::string m_DatabasePath = std::string(SETTINGS_FOLDER) + "/csf.db";
    // Host folder of the schema files (part of the build, not of the unit's file system).
    std::string m_SchemaDir;
    // Members of this group (and root) have administrator rights on the client socket.
    std::string m_AdminGroup;
    // Group of the client socket (mode 0660): whose members may connect. Empty: the
    // administrator group, else the daemon's own group.
    std::string m_SocketGroup;

    // Options as given to the constructor, for tests that build the server in process.
    static CServerOpts FromArgs(const std::vector<std::string>& args);
};

}  // namespace CSF
