#include "video/InputController.h"

#include <log4cpp/Category.hh>

#include "csfserver/CCsfServer.h"
#include "transport/NdiInput.h"

InputController::InputController(CSF::CCsfServer& server, XP::CSchedule& schedule, IpFpgaHal& /*ipFpga*/,
                                 St20227FpgaHal& /*st20227Fpga*/, Lt8668sxControlHal& /*receiverChip*/,
                                 MipiControlHal& /*mipi*/, DigitalAudioHal& /*digitalAudio*/,
                                 DanteAudioHal& /*danteAudio*/, VideoInputFpgaHal& /*videoInputFpga*/)
    : m_Log(log4cpp::Category::getInstance("qvl.InputController")), m_Engine(server.GetDataEngine())
{
    m_Log.debug("InputController()");
    // A refused table is logged by the engine; the unit runs on without it.
    static_cast<void>(m_Engine.CreateGroup("InputSelection", ".0", this));
    static_cast<void>(m_Engine.CreateGroup("Igmp", ".1", this));
    static_cast<void>(m_Engine.CreateList("IpmxInput", ".0", this));
    static_cast<void>(m_Engine.CreateGroup("HdmiInput", ".1", this));
    m_NdiInput = std::make_unique<NdiInput>(server, ".1", schedule);
}

InputController::~InputController()
{
    m_NdiInput.reset();
    m_Engine.ForgetHandler(this);
    m_Log.debug("~InputController()");
}

bool InputController::SubscribeFlow(InputType_e /*type*/, uint64_t /*index*/,
                                    const FlowReceiver_t& /*receiver*/)
{
    return false;
}

bool InputController::UnsubscribeFlow(InputType_e /*type*/, uint64_t /*index*/,
                                      const FlowReceiver_t& /*receiver*/)
{
    return false;
}

void InputController::SubscribeStreamChanged(const XP::CFunctor<void()>& /*functor*/)
{
    m_Log.debug("SubscribeStreamChanged(): no IP group 2 stream input");
}

void InputController::UnsubscribeStreamChanged(const XP::CFunctor<void()>& /*functor*/)
{
    m_Log.debug("UnsubscribeStreamChanged(): no IP group 2 stream input");
}
