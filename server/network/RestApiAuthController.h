#pragma once
// The two switches of the unit's REST API, group "RestApiAuth" (".0"): requests accepted
// without a valid session id (restapiauthIgnoreSid), and no authentication at all
// (restapiauthDisableAuthentication). The web service, a client of the data model, reads and
// applies them; the daemon only keeps the group and logs each change.
//
// The controller is the group's handler so that it hears client writes (a group without one
// just stores them); it stores nothing itself and leaves the operations unmarked. Both
// switches start off and only administrators may write them (the schema says so).
//
// Threads: construction and destruction on the main thread; ExecuteOp and HandleCsfEvent on
// the engine's thread. The group stays in the data model after the controller.

#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "xp/CUncopyable.h"

namespace CSF
{
class CCsfServer;
class CServerDataEngine;
}  // namespace CSF
namespace log4cpp
{
class Category;
}

class RestApiAuthController : public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    // A group or registration the engine refuses is logged by the engine; the switches are
    // then not published.
    explicit RestApiAuthController(CSF::CCsfServer& server);
    ~RestApiAuthController() override;

    void HandleCsfEvent(CSF::CsfEvent_e event) override;
    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;

private:
    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    const CSF::COid m_Instance{".0"};
};
