/*
 * Controls the Dante service through its init script and edits the JSON file that configures it.
 * Start and Stop go by a flag recording what this object's own commands achieved, while IsRunning
 * asks the script and leaves that flag untouched. Changing the configuration only rewrites the
 * file; it does not restart the service.
 */
#include "audio/DanteDep.h"

#include <log4cpp/Category.hh>

#include "csf/CParam.h"
#include "xp/CCommandRunner.h"

const std::string DanteDep::SCRIPT = "/etc/init.d/dante";
const std::string DanteDep::CONFIG_FILE = "/var/config/dante_data/capability/dante.json";

namespace
{

// The service's own messages carry the line numbers its operators know them by.
constexpr int LINE_START_STARTED = 74;
constexpr int LINE_START_FAILED = 82;
constexpr int LINE_STOP_STOPPED = 93;
constexpr int LINE_STOP_FAILED = 101;
constexpr int LINE_CHECK_STOPPED = 121;
constexpr int LINE_CHECK_RUNNING = 125;
constexpr int LINE_CONFIG_READ = 38;
constexpr int LINE_CONFIG_WRITTEN = 60;
constexpr int LINE_CONFIG_WRITE_FAILED = 64;

// Exit status with which the script's "check" command reports a stopped service.
constexpr int CHECK_STATUS_STOPPED = 1;

}  // namespace

DanteDep::DanteDep() : m_Log(log4cpp::Category::getInstance("qvl.DanteDep")) {}

void DanteDep::Start()
{
    if (m_Started)
    {
        m_Log.error("%s:%d DEP has started", "Start", LINE_START_STARTED);
        return;
    }
    const XP::CCommandRunner::Result result = XP::CCommandRunner::Run({SCRIPT, "start"});
    // A failed start leaves m_Started false, so the next Start runs the script again.
    if (!result.ok)
    {
        m_Log.error("%s()%d: Failed to run command:%s", "Start", LINE_START_FAILED,
                    (SCRIPT + " start").c_str());
        return;
    }
    m_Started = true;
}

void DanteDep::Stop()
{
    if (!m_Started)
    {
        // Nothing to stop is the usual start of a unit that needs no Dante: not an error.
        m_Log.debug("%s:%d DEP has stoped", "Stop", LINE_STOP_STOPPED);
        return;
    }
    const XP::CCommandRunner::Result result = XP::CCommandRunner::Run({SCRIPT, "stop"});
    // A failed stop keeps m_Started true: a later Stop tries again, and Start refuses until one
    // succeeds.
    if (!result.ok)
    {
        m_Log.error("%s()%d: Failed to run command:%s", "Stop", LINE_STOP_FAILED, (SCRIPT + " stop").c_str());
        return;
    }
    m_Started = false;
}

// On a service not started through this object, Stop only logs and Start does the work. If the
// stop command fails, Start finds the flag still set and returns without running the script.
void DanteDep::Restart()
{
    Stop();
    Start();
}

bool DanteDep::IsRunning() const
{
    const XP::CCommandRunner::Result result = XP::CCommandRunner::Run({SCRIPT, "check"});
    // Only a check that ran and said "stopped" counts as stopped; a signal (128 + n) or a
    // script that could not run leaves the service taken as running.
    if (result.started && result.exitStatus == CHECK_STATUS_STOPPED)
    {
        m_Log.error("%s()%d: The dante dep is stopped", "IsRunning", LINE_CHECK_STOPPED);
        return false;
    }
    m_Log.debug("%s()%d: The dante dep is running", "IsRunning", LINE_CHECK_RUNNING);
    return true;
}

// Reads the whole file, changes at most two settings and writes everything back, so the other keys
// are carried over. A missing or differently typed section is skipped without an error, and the
// result is still true if the file is written.
bool DanteDep::UpdateConfigFile(const Config_t& config)
{
    CSF::CParam root;
    if (!root.DeserializeFile(CONFIG_FILE) || root.Type() != CSF::CParam::TYPE_OBJECT)
    {
        m_Log.error("%s()%d: Failed to DeserializeFile %s", "UpdateConfigFile", LINE_CONFIG_READ,
                    CONFIG_FILE.c_str());
        return false;
    }
    CSF::CParam product = root.Get("product");
    // The prefix is replaced only where the key already exists; it is never added.
    if (product.Type() == CSF::CParam::TYPE_OBJECT && product.Has("devicePrefix"))
    {
        product.Set("devicePrefix", config.devicePrefix);
        root.Set("product", product);
    }
    CSF::CParam network = root.Get("network");
    if (network.Type() == CSF::CParam::TYPE_OBJECT)
    {
        // Only the first interface is replaced; the rest keep their order. With "eth2" configured,
        // ["eth0", "eth1"] becomes ["eth2", "eth1"]. An empty list stays empty.
        const CSF::CParam interfaces = network.Get("interfaces");
        if (interfaces.Type() == CSF::CParam::TYPE_ARRAY && interfaces.Size() > 0)
        {
            CSF::CParam changed(CSF::CParam::TYPE_ARRAY);
            changed.Append(config.interfaceName);
            for (size_t i = 1; i < interfaces.Size(); ++i)
            {
                changed.Append(interfaces.Get(i));
            }
            // The edits so far are in memory only: the array goes into its section, the section
            // into the root, and the root is what gets written.
            network.Set("interfaces", changed);
            root.Set("network", network);
        }
    }
    if (!root.SerializeToFile(CONFIG_FILE))
    {
        m_Log.error("%s()%d: Failed to SerializeToFile %s", "UpdateConfigFile", LINE_CONFIG_WRITE_FAILED,
                    CONFIG_FILE.c_str());
        return false;
    }
    m_Log.debug("%s()%d: Success to SerializeToFile %s", "UpdateConfigFile", LINE_CONFIG_WRITTEN,
                CONFIG_FILE.c_str());
    return true;
}
