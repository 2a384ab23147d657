#include "audio/AudioController.h"

#include <log4cpp/Category.hh>

#include "csfserver/CCsfServer.h"
#include "server/CommonInterface.h"

AudioController::AudioController(const CSF::COid& instance, CSF::CCsfServer& server,
                                 XP::CSchedule& /*schedule*/, IpmxFpgaHal& /*ipmxFpga*/,
                                 DigitalAudioHal& /*digitalAudio*/, AnalogAudioHal& /*analogAudio*/,
                                 DanteAudioHal& /*danteAudio*/)
    : m_Log(log4cpp::Category::getInstance("qvl.audioController")),
      m_Engine(server.GetDataEngine()),
      m_Instance(instance),
      m_UnitMode(CommonInterface::GetUnitMode(m_Engine, m_Log))
{
    m_Log.debug("AudioController(): instance %s, unit mode %d", m_Instance.ToString().c_str(),
                static_cast<int>(m_UnitMode));
    // A refused table is logged by the engine; the unit runs on without it.
    static_cast<void>(m_Engine.CreateGroup("AnalogAudio", m_Instance, this));
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        static_cast<void>(m_Engine.CreateGroup("St2110OutputAudio", m_Instance, this));
    }
    else if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        static_cast<void>(m_Engine.CreateGroup("St2110InputAudio", m_Instance, this));
    }
}

AudioController::~AudioController()
{
    m_Engine.ForgetHandler(this);
    m_Log.debug("~AudioController()");
}

void AudioController::ResetConfig()
{
    m_Log.debug("ResetConfig()");
}
