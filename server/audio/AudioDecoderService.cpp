#include "audio/AudioDecoderService.h"

#include <log4cpp/Category.hh>

#include <utility>

#include "csfserver/CCsfServer.h"

AudioDecoderService::AudioDecoderService(CSF::CCsfServer& server, XP::CSchedule& /*schedule*/,
                                         CSF::COid instance)
    : m_Instance(std::move(instance)),
      m_Log(log4cpp::Category::getInstance("qvl.decode.audio" + m_Instance.ToString())),
      m_Engine(server.GetDataEngine())
{
    m_Log.debug("AudioDecoderService()");
    // A refused table is logged by the engine; the unit runs on without it.
    static_cast<void>(m_Engine.CreateGroup("AudioDecode", m_Instance, this));
}

AudioDecoderService::~AudioDecoderService()
{
    m_Engine.ForgetHandler(this);
    m_Log.debug("~AudioDecoderService()");
}
