#pragma once
// The daemon's log4cpp set-up. A missing or broken configuration file is not fatal: logging
// falls back to the console at info level and says so once. The log files it names are made,
// and kept, readable by their owner and group only (0640).

#include <string>

namespace CSF
{

class CDebugLogConfig
{
public:
    // What the entry point decides about the log files.
    struct Policy_t
    {
        // Every file appender writes under the board root (XP::CRootDir), so a configuration
        // whose file names cannot be placed there (or a file appender without one) is not
        // loaded. False (the unit's way): the names stand as the file writes them.
        bool rootFileAppenders = false;
    };

    // path: a unit path, resolved under the board root. The one-argument form is the unit's
    // policy.
    explicit CDebugLogConfig(const std::string& path);
    CDebugLogConfig(const std::string& path, const Policy_t& policy);
    ~CDebugLogConfig();
    CDebugLogConfig(const CDebugLogConfig&) = delete;
    CDebugLogConfig& operator=(const CDebugLogConfig&) = delete;

    // True when the file was loaded, false when the console fallback is in use.
    bool IsLoaded() const { return m_Loaded; }

private:
    bool m_Loaded = false;
};

}  // namespace CSF
