#pragma once
// The Dante service ("DEP" in the log): starts, stops and checks the separately running Dante
// engine through its init script "/etc/init.d/dante", and writes the two settings the unit
// controls (device-name prefix, network interface) into the service's JSON configuration file.
// It holds no policy: the audio routing controller decides when the service runs.
//
// The script runs as an argument vector through XP::CCommandRunner (never a shell line); the
// script accepts start, stop and check, start and stop return 0 on success and check exits 1
// when the service is stopped.
//
// Errors: every failing command or file operation is logged and leaves the object as it was;
// Start, Stop and Restart report nothing. Destruction leaves a running service running.
//
// Threads: one thread at a time (the audio controller's own schedule); the commands block it
// until the script returns.

#include <string>

#include "xp/CUncopyable.h"

namespace log4cpp
{
class Category;
}

class DanteDep : private XP::CUncopyable
{
public:
    struct Config_t
    {
        std::string devicePrefix;
        std::string interfaceName;
    };

    static const std::string SCRIPT;
    static const std::string CONFIG_FILE;

    DanteDep();
    ~DanteDep() = default;

    // Runs "start" unless this object's own start already succeeded.
    void Start();
    // Runs "stop" unless this object has no successful start to undo.
    void Stop();
    void Restart();
    // Asks the script, not this object's flag: false only when check exits with status 1; a
    // check that cannot run counts as running.
    bool IsRunning() const;
    // Rewrites the configuration file whole, replaced in one step; true when it was written.
    // A file that is missing or not JSON gives false and nothing is written or created.
    [[nodiscard]] bool UpdateConfigFile(const Config_t& config);

private:
    log4cpp::Category& m_Log;
    bool m_Started = false;  // this object's own successful start, undone by its successful stop
};
