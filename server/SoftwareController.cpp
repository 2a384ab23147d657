/*
 * Builds the media controllers, connects their notices and keeps the table of flows between inputs
 * and outputs. The constructor reads the unit mode after the member controllers exist, and that
 * stored mode then selects the branch in Link, Unlink and the mode-bound forwarders. UpdateFlow
 * and the destructor share DetachFlow, which looks the output's receiver up again each time,
 * because the table keeps types and indices and no receiver. Teardown runs in the order flows,
 * links, table, members, so each step still finds the controllers it calls alive.
 */
#include "server/SoftwareController.h"

#include <log4cpp/Category.hh>

#include <ostream>

#include "csfserver/CCsfServer.h"
#include "network/NetworkDaisyChain.h"
#include "server/CommonInterface.h"
#include "server/DiscoverFeatures.h"
#include "transport/ClockRecovery.h"
#include "transport/SdpController.h"

// The initialiser list makes the members that need no condition. The body adds the ones held by
// pointer, since SdpController depends on a feature and ClockRecovery on the unit mode. Link comes
// last because it takes the address of what was built before it.
SoftwareController::SoftwareController(CSF::CCsfServer& server, XP::CSchedule& schedule,
                                       IpmxFpgaHal& ipmxFpga, IpFpgaHal& ipFpga, St20227FpgaHal& st20227Fpga,
                                       ClockRecoveryHal& clockRecoveryHal, Lt8668sxControlHal& receiverChip,
                                       MipiControlHal& mipi, Lt9611uxcControlHal& transmitterChip,
                                       Lt86121exControlHal& outputChip, DigitalAudioHal& digitalAudio,
                                       AnalogAudioHal& analogAudio, DanteAudioHal& danteAudio,
                                       VideoInputFpgaHal& videoInputFpga)
    : m_Log(log4cpp::Category::getInstance("qvl.SoftwareController")),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_IpmxFpga(ipmxFpga),
      m_IpFpga(ipFpga),
      m_St20227Fpga(st20227Fpga),
      m_ClockRecoveryHal(clockRecoveryHal),
      m_TestMode(".1", server, m_Schedule, m_IpmxFpga),
      m_Edid(".1", server, m_Schedule, receiverChip, transmitterChip),
      m_Input(server, m_Schedule, m_IpFpga, m_St20227Fpga, receiverChip, mipi, digitalAudio, danteAudio,
              videoInputFpga),
      m_Audio(".1", server, m_Schedule, m_IpmxFpga, digitalAudio, analogAudio, danteAudio),
      m_Encoder(".1", server, m_Schedule, m_IpmxFpga),
      m_Decoder(".1", server, m_Schedule, m_IpmxFpga),
      m_Processing(".1", server, m_Schedule, mipi, m_IpmxFpga, outputChip),
      m_Output(server, m_Schedule, m_IpFpga, mipi, transmitterChip, outputChip, danteAudio),
      m_Hdr(server, m_Schedule, receiverChip, outputChip, m_IpmxFpga),
      m_SdpInput(server),
      m_Rtcp(server, m_Schedule, m_IpmxFpga),
      m_Ptp(server, m_Schedule),
      m_StatusMonitor(server, m_Schedule)
{
    m_Log.debug("SoftwareController()");
    if (DiscoverFeatures::Instance().IsFeatureSupported(DiscoverFeatures::FEATURE_IPMX))
    {
        m_Sdp = std::make_unique<SdpController>(server, m_Schedule);
    }
    m_DaisyChain = std::make_unique<NetworkDaisyChain>(server, m_IpFpga);
    // Has to come before the ClockRecovery test and Link: until this assignment the member holds
    // UNIT_MODE_NONE, which would select the non-receiver wiring.
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Log);
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        m_ClockRecovery = std::make_unique<ClockRecovery>(".1", server, m_Schedule, m_ClockRecoveryHal);
    }
    // The flow steps point into this object's own controllers, so they are usable only while it
    // lives. Going through functors lets a test replace a step without touching UpdateFlow or
    // DetachFlow.
    m_FlowSteps.getFlow = XP::MakeFunctor(&OutputController::GetFlow, &m_Output);
    m_FlowSteps.subscribe = XP::MakeFunctor(&InputController::SubscribeFlow, &m_Input);
    m_FlowSteps.unsubscribe = XP::MakeFunctor(&InputController::UnsubscribeFlow, &m_Input);
    Link();
}

SoftwareController::~SoftwareController()
{
    // Flows go first, while the input and output controllers on both ends still exist. This may
    // stop early, and the code below runs regardless.
    DetachFlows();
    // Also when a flow stayed attached: a link left in place would call into a controller
    // destroyed below.
    Unlink();
    m_Flows.clear();
    m_Log.debug("~SoftwareController()");
}

// Each link pairs a source's subscribe call with a method bound to its target. Unlink repeats the
// same pairs under the same mode test, so a link added here needs its counterpart there, in the
// same branch.
void SoftwareController::Link()
{
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        // The pointer is set in this branch, because the constructor builds ClockRecovery under
        // the same mode test before it calls Link.
        m_Rtcp.SubscribeRtcpStatus(XP::MakeFunctor(&ClockRecovery::AdjustClock, m_ClockRecovery.get()));
        m_Rtcp.SubscribeRtcpRcv(XP::MakeFunctor(&SdpInputController::UpdateSdpSettings, &m_SdpInput));
        m_Input.SubscribeStreamChanged(XP::MakeFunctor(&DecoderController::ReceiveStreamStopped, &m_Decoder));
        m_Decoder.SubscribeHdr10Meta(XP::MakeFunctor(&HdrController::ReceiveHdr10Meta, &m_Hdr));
    }
    else
    {
        m_Output.SubscribeResetHdmi(XP::MakeFunctor(&AudioController::ResetConfig, &m_Audio));
        // HDR10 metadata flows the other way than in a receiver: here the HDR controller is the
        // source and the encoder controller supplies the functor that takes it.
        m_Hdr.SubscribeHdr10Meta(m_Encoder.GetHdr10MetaSubscriber());
    }
    m_Output.SubscribeConfigVars(XP::MakeFunctor(&ProcessingController::UpdateConfigVars, &m_Processing));
}

void SoftwareController::Unlink()
{
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        // Needs ClockRecovery still alive, which holds because the destructor body runs before any
        // member is destroyed.
        m_Rtcp.UnSubscribeRtcpStatus(XP::MakeFunctor(&ClockRecovery::AdjustClock, m_ClockRecovery.get()));
        m_Rtcp.UnSubscribeRtcpRcv(XP::MakeFunctor(&SdpInputController::UpdateSdpSettings, &m_SdpInput));
        m_Input.UnsubscribeStreamChanged(
            XP::MakeFunctor(&DecoderController::ReceiveStreamStopped, &m_Decoder));
        m_Decoder.UnsubscribeHdr10Meta(XP::MakeFunctor(&HdrController::ReceiveHdr10Meta, &m_Hdr));
    }
    else
    {
        m_Output.UnsubscribeResetHdmi(XP::MakeFunctor(&AudioController::ResetConfig, &m_Audio));
        m_Hdr.UnsubscribeHdr10Meta(m_Encoder.GetHdr10MetaSubscriber());
    }
    m_Output.UnsubscribeConfigVars(XP::MakeFunctor(&ProcessingController::UpdateConfigVars, &m_Processing));
}

// Works in two steps: ask the output for its receiver, then have the input drop that receiver. It
// leaves the flow table alone, so the caller decides what becomes of the entry.
bool SoftwareController::DetachFlow(const FlowConfig_t& flow, const char* caller)
{
    FlowReceiver_t receiver;
    if (!m_FlowSteps.getFlow(flow.outputType, flow.outputIndex, receiver))
    {
        m_Log.error("%s(): Could not get FlowReceiver from output to unsubscribe.", caller);
        return false;
    }
    if (!m_FlowSteps.unsubscribe(flow.inputType, flow.inputIndex, receiver))
    {
        m_Log.error("%s(): Could not unsubscribe from input.", caller);
        return false;
    }
    return true;
}

void SoftwareController::DetachFlows()
{
    for (const auto& [id, flow] : m_Flows)
    {
        // The caller name is the destructor's, as that is where this loop is called from. After a
        // failure the flows with higher ids stay attached.
        if (!DetachFlow(*flow, "~SoftwareController"))
        {
            return;
        }
    }
}

void SoftwareController::UpdateFlow(uint64_t id, InputType_e inputType, uint64_t inputIndex,
                                    OutputType_e outputType, uint64_t outputIndex)
{
    // Indexing the map creates a null entry for a new id, so null here means that nothing has to
    // be detached. The reference makes the later assignment land in the table itself.
    std::shared_ptr<FlowConfig_t>& flow = m_Flows[id];
    if (flow)
    {
        // Returning here leaves the stored values as they were, so the table still describes the
        // old flow.
        if (!DetachFlow(*flow, "UpdateFlow"))
        {
            return;
        }
    }
    else
    {
        flow = std::make_shared<FlowConfig_t>();
    }
    *flow = FlowConfig_t{inputType, inputIndex, outputType, outputIndex};
    // The table already holds the new values at this point. The receiver is fetched for the new
    // output; the one used for detaching belonged to the old flow and was local to DetachFlow.
    FlowReceiver_t receiver;
    if (!m_FlowSteps.getFlow(outputType, outputIndex, receiver))
    {
        m_Log.error("UpdateFlow(): Could not get FlowReceiver from output to subscribe.");
        return;
    }
    if (!m_FlowSteps.subscribe(inputType, inputIndex, receiver))
    {
        m_Log.error("UpdateFlow(): Could not subscribe to input.");
    }
}

// Outside a transmitter the request is dropped without a log line, so a caller needs no knowledge
// of the unit mode.
void SoftwareController::RestartEncoderStreamGop()
{
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        m_Encoder.RestartVcuStreamGop();
    }
}

void SoftwareController::ApplyEdid(const std::string& path)
{
    // The library logs why a file was not applied.
    static_cast<void>(m_Edid.ApplyEdid(path));
}

// The mode does not change after construction, so this and UnsubscribeUpdateVars take the same
// branch, and a functor ignored here is ignored there too.
void SoftwareController::SubscribeUpdateVars(const EncoderController::UpdateVarsFunctor_t& functor)
{
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        m_Encoder.SubscribeUpdateVars(functor);
    }
}

void SoftwareController::UnsubscribeUpdateVars(const EncoderController::UpdateVarsFunctor_t& functor)
{
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        m_Encoder.UnsubscribeUpdateVars(functor);
    }
}

// Mirrors the encoder pair for the opposite mode: the functor reaches the decoder controller in a
// receiver and is dropped in the other modes.
void SoftwareController::SubscribeSendPrivateCtl(const XP::CFunctor<void()>& functor)
{
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        m_Decoder.SubscribeSendPrivateCtl(functor);
    }
}

void SoftwareController::UnsubscribeSendPrivateCtl(const XP::CFunctor<void()>& functor)
{
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        m_Decoder.UnsubscribeSendPrivateCtl(functor);
    }
}

// Passed on in every unit mode, unlike the encoder and decoder subscriptions above.
void SoftwareController::SubscribeOsdControl(const XP::CFunctor<void(bool)>& functor)
{
    m_Processing.SubscribeOsdControl(functor);
}

void SoftwareController::UnsubscribeOsdControl(const XP::CFunctor<void(bool)>& functor)
{
    m_Processing.UnsubscribeOsdControl(functor);
}

void PrintTo(const SoftwareController::FlowConfig_t& flow, std::ostream* os)
{
    *os << "{input " << flow.inputType << "/" << flow.inputIndex << ", output " << flow.outputType << "/"
        << flow.outputIndex << "}";
}
