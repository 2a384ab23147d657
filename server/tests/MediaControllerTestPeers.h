#pragma once
// Test access to the composition root and to the notices of the media controllers it links,
// so the tests can fire a notice as its real source would and see where it arrives.

#include <map>
#include <memory>
#include <string>

#include "codec/EncoderController.h"
#include "nmos/NmosSubsystemController.h"
#include "processing/ProcessingController.h"
#include "processing/tests/ProcessingTestPeers.h"
#include "server/SoftwareController.h"
#include "transport/RtcpController.h"
#include "video/OutputController.h"
#include "video/tests/HdmiOutputTestPeer.h"

class SoftwareControllerTestPeer
{
public:
    static InputController& Input(SoftwareController& s) { return s.m_Input; }
    static AudioController& Audio(SoftwareController& s) { return s.m_Audio; }
    static EncoderController& Encoder(SoftwareController& s) { return s.m_Encoder; }
    static DecoderController& Decoder(SoftwareController& s) { return s.m_Decoder; }
    static ProcessingController& Processing(SoftwareController& s) { return s.m_Processing; }
    static OutputController& Output(SoftwareController& s) { return s.m_Output; }
    static HdrController& Hdr(SoftwareController& s) { return s.m_Hdr; }
    static RtcpController& Rtcp(SoftwareController& s) { return s.m_Rtcp; }
    static bool HasSdpController(const SoftwareController& s) { return s.m_Sdp != nullptr; }
    static bool HasClockRecovery(const SoftwareController& s) { return s.m_ClockRecovery != nullptr; }

    // Stands in for the output's GetFlow and the input's SubscribeFlow and UnsubscribeFlow.
    static void SetFlowSteps(SoftwareController& s,
                             XP::CFunctor<bool(OutputType_e, uint64_t, FlowReceiver_t&)> getFlow,
                             XP::CFunctor<bool(InputType_e, uint64_t, const FlowReceiver_t&)> subscribe,
                             XP::CFunctor<bool(InputType_e, uint64_t, const FlowReceiver_t&)> unsubscribe)
    {
        s.m_FlowSteps = {getFlow, subscribe, unsubscribe};
    }
    // A copy of the flow table.
    static std::map<uint64_t, SoftwareController::FlowConfig_t> Flows(const SoftwareController& s)
    {
        std::map<uint64_t, SoftwareController::FlowConfig_t> flows;
        for (const auto& [id, flow] : s.m_Flows)
        {
            flows[id] = *flow;
        }
        return flows;
    }
};

class RtcpControllerTestPeer
{
public:
    static void FireStatus(RtcpController& c, DisplayType_e format, VideoTimingStandard_e standard,
                           unsigned clock)
    {
        c.m_RtcpStatus.Fire(format, standard, clock);
    }
    static void FireRcv(RtcpController& c, bool audioValid, unsigned audioGroup, bool videoValid,
                        unsigned videoGroup)
    {
        c.m_RtcpRcv.Fire(audioValid, audioGroup, videoValid, videoGroup);
    }
};

class OutputControllerTestPeer
{
public:
    // Fires the reset-chip notice of every HDMI output, as its switch-on does.
    static void FireResetHdmi(OutputController& c)
    {
        for (const auto& output : c.m_HdmiOutputs)
        {
            HdmiOutputTestPeer::FireResetChip(*output);
        }
    }
    static void FireConfigVars(OutputController& c, const OutputController::ConfigVars_t& values)
    {
        c.m_ConfigVars.Fire(values);
    }
};

class EncoderControllerTestPeer
{
public:
    static void FireUpdateVars(EncoderController& c, const std::string& name, const std::string& instance,
                               const std::string& value)
    {
        c.m_UpdateVars.Fire(name, instance, value);
    }
};

class NmosSubsystemControllerTestPeer
{
public:
    static void FireRestartEncoderStreamGop(NmosSubsystemController& c)
    {
        c.m_RestartEncoderStreamGop.Fire();
    }
    static void FireApplyEdid(NmosSubsystemController& c, const std::string& path)
    {
        c.m_ApplyEdid.Fire(path);
    }
};

// The number of subscribers a notice has, read through its own subscribe and unsubscribe
// operations with a probe that leaves nothing behind. An owner that takes no subscriber (its
// subscribe answers 0) has none.
template <class Owner, class Functor>
size_t SubscriberCount(Owner& owner, size_t (Owner::*subscribe)(const Functor&),
                       size_t (Owner::*unsubscribe)(const Functor&))
{
    const Functor probe([](auto&&...) {});
    const size_t after = (owner.*subscribe)(probe);
    if (after == 0)
    {
        return 0;
    }
    static_cast<void>((owner.*unsubscribe)(probe));
    return after - 1;
}
