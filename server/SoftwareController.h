#pragma once
// The composition root of the media controllers: builds them in a fixed order, each with the
// server and the main schedule, links them to each other according to the unit mode read once
// at construction, forwards the few requests the server root routes between the NMOS node, the
// on-screen display and these controllers, keeps the flow table that joins inputs to outputs,
// and destroys everything in reverse order. It owns no table and runs no thread.
//
// Wiring by unit mode:
//   - receiver (1): ClockRecovery is built, last of all; the RTCP status notice feeds
//     ClockRecovery::AdjustClock, the RTCP reception notice SdpInputController::UpdateSdpSettings,
//     the input's stream-changed notice DecoderController::ReceiveStreamStopped, and the
//     decoder's HDR10 metadata HdrController::ReceiveHdr10Meta;
//   - every other mode (2, and 0 when the mode is invalid): the HDMI output's reset notice
//     feeds AudioController::ResetConfig and the HDR controller's metadata feeds the encoders;
//   - always: the output settings feed ProcessingController::UpdateConfigVars.
// SdpController exists only when the build has the IPMX / JPEG XS path (feature 1).
//
// Lifetime: built by the server root after the drivers it is given and destroyed before
// them; the links are made before the main schedule's thread runs and undone after it was
// cancelled. The destructor undoes its links in every case, also after a flow failed to
// detach, so no notice outlives the controller it calls.
//
// Threads: construction, destruction and UpdateFlow on the main thread; the forwarders on
// their callers' threads (RestartEncoderStreamGop and ApplyEdid come from the NMOS node). The
// unit mode is read only at construction and the controllers live as long as this object, so
// the forwarders need no lock.
//
// Errors: controllers report their own failures; UpdateFlow and the destructor log a flow
// step that fails (one error line) and return nothing.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>

#include "audio/AudioController.h"
#include "codec/DecoderController.h"
#include "codec/EncoderController.h"
#include "formats/MediaTypes.h"
#include "formats/UnitTypes.h"
#include "maintenance/StatusMonitor.h"
#include "maintenance/TestModeController.h"
#include "processing/HdrController.h"
#include "processing/ProcessingController.h"
#include "transport/PtpController.h"
#include "transport/RtcpController.h"
#include "transport/SdpInputController.h"
#include "video/EdidController.h"
#include "video/FlowTypes.h"
#include "video/InputController.h"
#include "video/OutputController.h"
#include "xp/CFunctor.h"

namespace CSF
{
class CCsfServer;
class CServerDataEngine;
}  // namespace CSF
namespace XP
{
class CSchedule;
}
namespace log4cpp
{
class Category;
}
class AnalogAudioHal;
class ClockRecovery;
class ClockRecoveryHal;
class DanteAudioHal;
class DigitalAudioHal;
class IpFpgaHal;
class IpmxFpgaHal;
class Lt86121exControlHal;
class Lt8668sxControlHal;
class Lt9611uxcControlHal;
class MipiControlHal;
class NetworkDaisyChain;
class SdpController;
class St20227FpgaHal;
class VideoInputFpgaHal;

class SoftwareController
{
public:
    // One flow: which input feeds which output.
    struct FlowConfig_t
    {
        InputType_e inputType = INPUT_TYPE_NONE;
        uint64_t inputIndex = 0;
        OutputType_e outputType = OUTPUT_TYPE_MOCK;
        uint64_t outputIndex = 0;

        bool operator==(const FlowConfig_t&) const = default;
        // "{input 1/0, output 0/2}" (type/index), for test failures.
        friend void PrintTo(const FlowConfig_t& flow, std::ostream* os);
    };

    SoftwareController(CSF::CCsfServer& server, XP::CSchedule& schedule, IpmxFpgaHal& ipmxFpga,
                       IpFpgaHal& ipFpga, St20227FpgaHal& st20227Fpga, ClockRecoveryHal& clockRecoveryHal,
                       Lt8668sxControlHal& receiverChip, MipiControlHal& mipi,
                       Lt9611uxcControlHal& transmitterChip, Lt86121exControlHal& outputChip,
                       DigitalAudioHal& digitalAudio, AnalogAudioHal& analogAudio, DanteAudioHal& danteAudio,
                       VideoInputFpgaHal& videoInputFpga);
    ~SoftwareController();
    SoftwareController(const SoftwareController&) = delete;
    SoftwareController& operator=(const SoftwareController&) = delete;

    // Forwarders. The conditional ones do nothing in the other unit modes, so a receiver never
    // hands encoder status values to the NMOS node and a transmitter never wires the decoder's
    // GOP request.
    void RestartEncoderStreamGop();  // transmitter only
    void ApplyEdid(const std::string& path);
    void SubscribeUpdateVars(const EncoderController::UpdateVarsFunctor_t& functor);  // transmitter only
    void UnsubscribeUpdateVars(const EncoderController::UpdateVarsFunctor_t& functor);
    void SubscribeSendPrivateCtl(const XP::CFunctor<void()>& functor);  // receiver only
    void UnsubscribeSendPrivateCtl(const XP::CFunctor<void()>& functor);
    void SubscribeOsdControl(const XP::CFunctor<void(bool)>& functor);
    void UnsubscribeOsdControl(const XP::CFunctor<void(bool)>& functor);

    // Joins an input to an output under a flow id: a flow already under the id is detached
    // from its input first (a failure there stops with nothing changed), then the new values
    // are stored and the output's receiver is attached to the new input. A failed attach
    // keeps the new values, detached.
    void UpdateFlow(uint64_t id, InputType_e inputType, uint64_t inputIndex, OutputType_e outputType,
                    uint64_t outputIndex);

private:
    friend class SoftwareControllerTestPeer;

    // The flow steps: the output's receiver, attaching it to an input and detaching it.
    struct FlowSteps_t
    {
        XP::CFunctor<bool(OutputType_e, uint64_t, FlowReceiver_t&)> getFlow;
        XP::CFunctor<bool(InputType_e, uint64_t, const FlowReceiver_t&)> subscribe;
        XP::CFunctor<bool(InputType_e, uint64_t, const FlowReceiver_t&)> unsubscribe;
    };

    // Detaches one flow's output receiver from its input; false after the failing step's
    // error line, which names the caller.
    [[nodiscard]] bool DetachFlow(const FlowConfig_t& flow, const char* caller);
    // Detaches every flow in ascending id order; stops at the first that fails (logged).
    void DetachFlows();
    void Link();
    void Unlink();

    // Members in declaration order; destruction runs in exactly the reverse.
    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    IpmxFpgaHal& m_IpmxFpga;
    IpFpgaHal& m_IpFpga;
    St20227FpgaHal& m_St20227Fpga;
    ClockRecoveryHal& m_ClockRecoveryHal;
    TestModeController m_TestMode;
    EdidController m_Edid;
    InputController m_Input;
    AudioController m_Audio;
    EncoderController m_Encoder;
    DecoderController m_Decoder;
    ProcessingController m_Processing;
    OutputController m_Output;
    HdrController m_Hdr;
    SdpInputController m_SdpInput;
    std::unique_ptr<SdpController> m_Sdp;            // feature 1 only
    std::unique_ptr<ClockRecovery> m_ClockRecovery;  // receiver only
    RtcpController m_Rtcp;
    PtpController m_Ptp;
    std::unique_ptr<NetworkDaisyChain> m_DaisyChain;
    StatusMonitor m_StatusMonitor;
    std::map<uint64_t, std::shared_ptr<FlowConfig_t>> m_Flows;  // main thread only
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;
    // Bound to the output and input controllers at construction; tests stand in for them.
    FlowSteps_t m_FlowSteps;
};
