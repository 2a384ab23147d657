#include "codec/EncoderController.h"

#include <log4cpp/Category.hh>

#include "audio/AudioEncoderService.h"
#include "csfserver/CCsfServer.h"
#include "server/CommonInterface.h"
#include "server/DiscoverFeatures.h"

EncoderController::EncoderController(const CSF::COid& instance, CSF::CCsfServer& server,
                                     XP::CSchedule& schedule, IpmxFpgaHal& /*ipmxFpga*/)
    : m_Log(log4cpp::Category::getInstance("qvl.EncoderController")),
      m_UnitMode(CommonInterface::GetUnitMode(server.GetDataEngine(), m_Log))
{
    m_Log.debug("EncoderController(): instance %s, unit mode %d", instance.ToString().c_str(),
                static_cast<int>(m_UnitMode));
    if (m_UnitMode == UNIT_MODE_TRANSMITTER &&
        DiscoverFeatures::Instance().IsFeatureSupported(DiscoverFeatures::FEATURE_COMPRESSED_AUDIO))
    {
        m_AudioEncoder = std::make_unique<AudioEncoderService>(server, schedule, ".1");
    }
}

EncoderController::~EncoderController()
{
    m_UpdateVars.Clear();
    m_AudioEncoder.reset();
    m_Log.debug("~EncoderController()");
}

size_t EncoderController::SubscribeUpdateVars(const UpdateVarsFunctor_t& functor)
{
    return m_UpdateVars.Subscribe(functor);
}

size_t EncoderController::UnsubscribeUpdateVars(const UpdateVarsFunctor_t& functor)
{
    return m_UpdateVars.Unsubscribe(functor);
}

XP::CFunctor<void(const Hdr10Meta_t&)> EncoderController::GetHdr10MetaSubscriber()
{
    return XP::MakeFunctor(&EncoderController::ReceiveHdr10Meta, this);
}

void EncoderController::RestartVcuStreamGop()
{
    m_Log.debug("RestartVcuStreamGop(): no H.264/H.265 encoder");
}

void EncoderController::ReceiveHdr10Meta(const Hdr10Meta_t& /*meta*/) {}
