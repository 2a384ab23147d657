#include "codec/DecoderController.h"

#include <log4cpp/Category.hh>

#include "audio/AudioDecoderService.h"
#include "csfserver/CCsfServer.h"
#include "server/CommonInterface.h"
#include "server/DiscoverFeatures.h"

DecoderController::DecoderController(const CSF::COid& instance, CSF::CCsfServer& server,
                                     XP::CSchedule& schedule, IpmxFpgaHal& /*ipmxFpga*/)
    : m_Log(log4cpp::Category::getInstance("qvl.DecoderController")),
      m_UnitMode(CommonInterface::GetUnitMode(server.GetDataEngine(), m_Log))
{
    m_Log.debug("DecoderController(): instance %s, unit mode %d", instance.ToString().c_str(),
                static_cast<int>(m_UnitMode));
    if (m_UnitMode == UNIT_MODE_RECEIVER &&
        DiscoverFeatures::Instance().IsFeatureSupported(DiscoverFeatures::FEATURE_COMPRESSED_AUDIO))
    {
        m_AudioDecoder = std::make_unique<AudioDecoderService>(server, schedule, instance);
    }
}

DecoderController::~DecoderController()
{
    m_AudioDecoder.reset();
    m_Log.debug("~DecoderController()");
}

void DecoderController::SubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& /*functor*/)
{
    m_Log.debug("SubscribeHdr10Meta(): no H.264/H.265 decoder");
}

void DecoderController::UnsubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& /*functor*/)
{
    m_Log.debug("UnsubscribeHdr10Meta(): no H.264/H.265 decoder");
}

void DecoderController::SubscribeSendPrivateCtl(const XP::CFunctor<void()>& /*functor*/)
{
    m_Log.debug("SubscribeSendPrivateCtl(): no H.264/H.265 decoder");
}

void DecoderController::UnsubscribeSendPrivateCtl(const XP::CFunctor<void()>& /*functor*/)
{
    m_Log.debug("UnsubscribeSendPrivateCtl(): no H.264/H.265 decoder");
}

void DecoderController::ReceiveStreamStopped() {}
