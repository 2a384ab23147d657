#pragma once
// The data-model controller of input selection. It owns the unit-wide group "InputSelection"
// (".0"), the IGMP settings group "Igmp" (".1") and the list of IP input streams "IpmxInput"
// (".0"), publishes the HDMI/USB-C input's group "HdmiInput" (".1"), and builds the NDI input
// configuration "NdiInput" (".1"). The receive stream objects of the IP groups insert their
// rows into "IpmxInput"; client writes to all of these tables are stored by the engine.
//
// Flows: the input kind that takes a flow is the test generator (4); the unit builds none, so
// SubscribeFlow and UnsubscribeFlow answer false for every input.
//
// Threads: construction, destruction and the subscriptions on the main thread; the engine
// calls the handler on its own thread.

#include <cstdint>
#include <memory>

#include "csf/ICsfHandler.h"
#include "formats/MediaTypes.h"
#include "video/FlowTypes.h"
#include "xp/CFunctor.h"
#include "xp/CUncopyable.h"

namespace CSF
{
class CCsfServer;
}
namespace XP
{
class CSchedule;
}
namespace log4cpp
{
class Category;
}
class DanteAudioHal;
class DigitalAudioHal;
class IpFpgaHal;
class Lt8668sxControlHal;
class MipiControlHal;
class NdiInput;
class St20227FpgaHal;
class VideoInputFpgaHal;

class InputController : public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    InputController(CSF::CCsfServer& server, XP::CSchedule& schedule, IpFpgaHal& ipFpga,
                    St20227FpgaHal& st20227Fpga, Lt8668sxControlHal& receiverChip, MipiControlHal& mipi,
                    DigitalAudioHal& digitalAudio, DanteAudioHal& danteAudio,
                    VideoInputFpgaHal& videoInputFpga);
    ~InputController() override;

    // Attaches (detaches) a sink's receiver to the input of that kind and index; false, with
    // nothing changed, when no such input takes flows.
    [[nodiscard]] bool SubscribeFlow(InputType_e type, uint64_t index, const FlowReceiver_t& receiver);
    [[nodiscard]] bool UnsubscribeFlow(InputType_e type, uint64_t index, const FlowReceiver_t& receiver);

    // The stream-changed notice of the IP group 2 (H.264/H.265) receive stream, fired each time
    // its video receive channel is programmed or stopped. Without that stream input the functor
    // goes nowhere (one debug line).
    void SubscribeStreamChanged(const XP::CFunctor<void()>& functor);
    void UnsubscribeStreamChanged(const XP::CFunctor<void()>& functor);

private:
    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    std::unique_ptr<NdiInput> m_NdiInput;
};
