/*
 * Attaches itself to the group of REST authentication settings and writes a debug line when a
 * client writes one of them.
 */
#include "network/RestApiAuthController.h"

#include <log4cpp/Category.hh>

#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"

RestApiAuthController::RestApiAuthController(CSF::CCsfServer& server)
    : m_Log(log4cpp::Category::getInstance("qvl.RestApiAuthController")), m_Engine(server.GetDataEngine())
{
    static_cast<void>(m_Engine.RegCsfEventHandler(this));
    static_cast<void>(m_Engine.CreateGroup("RestApiAuth", m_Instance, this));
    m_Log.debug("%s: RestApiAuthController initialized", "RestApiAuthController");
}

RestApiAuthController::~RestApiAuthController()
{
    // Withdraws the group's handler and the event registration: the engine outlives this object.
    m_Engine.ForgetHandler(this);
}

// The constructor registers for these events, but none of them needs a reaction here.
void RestApiAuthController::HandleCsfEvent(CSF::CsfEvent_e /*event*/) {}

void RestApiAuthController::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    const std::string& label = op.Label();
    // Both switches are treated alike; any other label passes without a log line.
    if (label == "restapiauthIgnoreSid" || label == "restapiauthDisableAuthentication")
    {
        m_Log.debug("%s: RestApiAuth setting updated: %s = %s", __func__, label.c_str(),
                    op.Value().ToString().c_str());
    }
}
