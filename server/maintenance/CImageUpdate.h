#pragma once
// The unit's firmware update handler and the home of the power operations that act on the
// whole unit (reboot, shutdown, power cycle). The server root builds the system's subclass
// (QuorvaleUpdate) once; its reset key calls RebootUnit(), the operation the
// "updateRebootUnit" op runs.
//
// Threads: ExecuteOp runs its handler to the end on the calling thread (the engine's); the
// reset key calls RebootUnit() on the main schedule's. The power commands take no lock: they
// only start programs.

#include <map>
#include <string>

#include "csf/COid.h"
#include "csf/ICsfHandler.h"

namespace log4cpp
{
class Category;
}

class CImageUpdate : public CSF::ICsfHandler
{
public:
    // The installed firmware's key=value version file.
    static const std::string VERSION_FILE;

    CImageUpdate(CSF::CServerDataEngine& engine, const std::string& versionFile);
    ~CImageUpdate() override;
    CImageUpdate(const CImageUpdate&) = delete;
    CImageUpdate& operator=(const CImageUpdate&) = delete;

    // Runs the handler of the op's label and marks the op executed; a label without a handler
    // is logged and left unmarked.
    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;

    // For callers inside the program. Each only starts its command and does not wait.
    void RebootUnit();
    void ShutdownUnit();
    // Sets the real-time clock's wake alarm `seconds` from now; waits for the command.
    void SetWakeTimer(int seconds);

private:
    using OpHandler = void (CImageUpdate::*)(const CSF::COp&);

    // Op handlers; the op's value is not read.
    void RebootUnit(const CSF::COp& op);
    void ShutdownUnit(const CSF::COp& op);
    void HardCycleUnit(const CSF::COp& op);

    CSF::CServerDataEngine& m_Engine;
    CSF::COid m_GroupInstance;
    std::map<std::string, OpHandler> m_OpMap;
    log4cpp::Category& m_Log;
    std::string m_VersionFile;
};
