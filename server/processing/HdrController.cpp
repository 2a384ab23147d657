#include "processing/HdrController.h"

#include <log4cpp/Category.hh>

#include "csfserver/CCsfServer.h"

HdrController::HdrController(CSF::CCsfServer& server, XP::CSchedule& /*schedule*/,
                             Lt8668sxControlHal& /*receiverChip*/, Lt86121exControlHal& /*outputChip*/,
                             IpmxFpgaHal& /*ipmxFpga*/)
    : m_Log(log4cpp::Category::getInstance("qvl.hdrController")), m_Engine(server.GetDataEngine())
{
    m_Log.debug("HdrController()");
    // A refused table is logged by the engine; the unit runs on without it.
    static_cast<void>(m_Engine.CreateGroup("Hdr", ".0", this));
}

HdrController::~HdrController()
{
    m_Hdr10Meta.Clear();
    m_Engine.ForgetHandler(this);
    m_Log.debug("~HdrController()");
}

size_t HdrController::SubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& functor)
{
    return m_Hdr10Meta.Subscribe(functor);
}

size_t HdrController::UnsubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& functor)
{
    return m_Hdr10Meta.Unsubscribe(functor);
}

void HdrController::ReceiveHdr10Meta(const Hdr10Meta_t& meta)
{
    m_Log.debug("ReceiveHdr10Meta(): Get HDR meta %d %d", meta.masteringDisplayValid ? 1 : 0,
                meta.contentLightLevelValid ? 1 : 0);
}
