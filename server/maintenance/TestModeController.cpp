#include "maintenance/TestModeController.h"

#include <log4cpp/Category.hh>

#include "csfserver/CCsfServer.h"
#include "server/CommonInterface.h"

TestModeController::TestModeController(const CSF::COid& instance, CSF::CCsfServer& server,
                                       XP::CSchedule& /*schedule*/, IpmxFpgaHal& /*ipmxFpga*/)
    : m_Log(log4cpp::Category::getInstance("qvl.testmodeController")),
      m_Engine(server.GetDataEngine()),
      m_Instance(instance),
      m_UnitMode(CommonInterface::GetUnitMode(m_Engine, m_Log))
{
    m_Log.debug("TestModeController(): instance %s, unit mode %d", m_Instance.ToString().c_str(),
                static_cast<int>(m_UnitMode));
    // A refused table is logged by the engine; the unit runs on without it.
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        static_cast<void>(m_Engine.CreateGroup("TestModeEncode", m_Instance, this));
    }
    else if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        static_cast<void>(m_Engine.CreateGroup("TestModeDecode", m_Instance, this));
    }
}

TestModeController::~TestModeController()
{
    m_Engine.ForgetHandler(this);
    m_Log.debug("~TestModeController()");
}
