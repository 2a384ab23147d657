#include "audio/AudioEncoderService.h"

#include <log4cpp/Category.hh>

#include <utility>

#include "csfserver/CCsfServer.h"

AudioEncoderService::AudioEncoderService(CSF::CCsfServer& server, XP::CSchedule& /*schedule*/,
                                         CSF::COid instance)
    : m_Instance(std::move(instance)),
      m_Log(log4cpp::Category::getInstance("qvl.encode.audio" + m_Instance.ToString())),
      m_Engine(server.GetDataEngine())
{
    m_Log.debug("AudioEncoderService()");
    // A refused table is logged by the engine; the unit runs on without it.
    static_cast<void>(m_Engine.CreateGroup("AudioEncode", m_Instance, this));
}

AudioEncoderService::~AudioEncoderService()
{
    m_Engine.ForgetHandler(this);
    m_Log.debug("~AudioEncoderService()");
}
