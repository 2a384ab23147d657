#include "nmos/NmosSubsystemController.h"

#include <log4cpp/Category.hh>

#include "csfserver/CCsfServer.h"

NmosSubsystemController::NmosSubsystemController(CSF::CCsfServer& server, XP::CSchedule& /*schedule*/,
                                                 IpFpgaHal& /*ipFpga*/)
    : m_Log(log4cpp::Category::getInstance("qvl.nmos.controller")), m_Engine(server.GetDataEngine())
{
    m_Log.debug("NmosSubsystemController()");
    // A refused table is logged by the engine; the unit runs on without it.
    static_cast<void>(m_Engine.CreateGroup("Nmos", ".0", this));
}

NmosSubsystemController::~NmosSubsystemController()
{
    m_Engine.ForgetHandler(this);
    m_Log.debug("~NmosSubsystemController()");
}

void NmosSubsystemController::Start()
{
    m_Log.debug("Start()");
}

void NmosSubsystemController::ProcessVarsEvent(const std::string& name, const std::string& instance,
                                               const std::string& value)
{
    m_Log.debug("ProcessVarsEvent(): %s%s = %s", name.c_str(), instance.c_str(), value.c_str());
}

void NmosSubsystemController::SendPrivateCtl()
{
    m_Log.debug("SendPrivateCtl()");
}

void NmosSubsystemController::UpdateUsbIpServerStatus()
{
    m_Log.debug("UpdateUsbIpServerStatus()");
}

size_t NmosSubsystemController::SubscribeRestartEncoderStreamGop(const XP::CFunctor<void()>& functor)
{
    return m_RestartEncoderStreamGop.Subscribe(functor);
}

size_t NmosSubsystemController::UnsubscribeRestartEncoderStreamGop(const XP::CFunctor<void()>& functor)
{
    return m_RestartEncoderStreamGop.Unsubscribe(functor);
}

size_t NmosSubsystemController::SubscribeApplyEdid(const XP::CFunctor<void(const std::string&)>& functor)
{
    return m_ApplyEdid.Subscribe(functor);
}

size_t NmosSubsystemController::UnsubscribeApplyEdid(const XP::CFunctor<void(const std::string&)>& functor)
{
    return m_ApplyEdid.Unsubscribe(functor);
}
