#include "video/OutputController.h"

#include <log4cpp/Category.hh>

#include "csfserver/CCsfServer.h"
#include "server/DiscoverFeatures.h"
#include "transport/IpmxOutput.h"
#include "transport/NdiOutput.h"

OutputController::OutputController(CSF::CCsfServer& server, XP::CSchedule& schedule, IpFpgaHal& ipFpga,
                                   MipiControlHal& /*mipi*/, Lt9611uxcControlHal& /*transmitterChip*/,
                                   Lt86121exControlHal& /*outputChip*/, DanteAudioHal& /*danteAudio*/)
    : m_Log(log4cpp::Category::getInstance("qvl.OutputController")), m_Engine(server.GetDataEngine())
{
    m_Log.debug("OutputController()");
    // A refused table is logged by the engine; the unit runs on without it.
    static_cast<void>(m_Engine.CreateGroup("Output", ".0", this));
    BuildOutputs(server, schedule, ipFpga);
    m_NdiOutput = std::make_unique<NdiOutput>(server, ".1", schedule);
}

OutputController::~OutputController()
{
    m_NdiOutput.reset();
    m_IpmxOutputs.clear();
    m_ConfigVars.Clear();
    m_ResetHdmi.Clear();
    m_Engine.ForgetHandler(this);
    m_Log.debug("~OutputController()");
}

void OutputController::BuildOutputs(CSF::CCsfServer& server, XP::CSchedule& schedule, IpFpgaHal& ipFpga)
{
    // Both unit modes: a receiver keeps the rows, passive, so its settings survive a mode change.
    DiscoverFeatures& features = DiscoverFeatures::Instance();
    if (features.IsFeatureSupported(DiscoverFeatures::FEATURE_IPMX))
    {
        m_IpmxOutputs.push_back(std::make_unique<IpmxOutput>(server, ".1", schedule, ipFpga));
    }
    if (features.IsFeatureSupported(DiscoverFeatures::FEATURE_AVC_HEVC))
    {
        m_IpmxOutputs.push_back(std::make_unique<IpmxOutput>(server, ".2", schedule, ipFpga));
    }
}

bool OutputController::GetFlow(OutputType_e /*type*/, uint64_t /*index*/, FlowReceiver_t& /*receiver*/)
{
    return false;
}

size_t OutputController::SubscribeConfigVars(const XP::CFunctor<void(ConfigVars_t)>& functor)
{
    return m_ConfigVars.Subscribe(functor);
}

size_t OutputController::UnsubscribeConfigVars(const XP::CFunctor<void(ConfigVars_t)>& functor)
{
    return m_ConfigVars.Unsubscribe(functor);
}

size_t OutputController::SubscribeResetHdmi(const XP::CFunctor<void()>& functor)
{
    return m_ResetHdmi.Subscribe(functor);
}

size_t OutputController::UnsubscribeResetHdmi(const XP::CFunctor<void()>& functor)
{
    return m_ResetHdmi.Unsubscribe(functor);
}
