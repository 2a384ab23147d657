#pragma once
// The data-model controller of the output side. It owns the unit-wide group "Output" (".0"),
// whose client writes the engine stores, builds the NDI output configuration "NdiOutput"
// (".1") and the transmit stream rows "IpmxOutput" of each IP group the build supports, hands
// the output settings to their subscriber (the video path controller) and relays the HDMI
// output's notice that its bridge chips were switched back on.
//
// Flows: the sink kind that has receivers is the mock output (0); the unit builds none, so
// GetFlow answers false for every sink and leaves the receiver untouched.
//
// Threads: construction, destruction and the subscriptions on the main thread; the notices
// fire on the thread of whoever fires them, the subscribers in subscription order.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "csf/ICsfHandler.h"
#include "video/FlowTypes.h"
#include "xp/CDelegate.h"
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
class IpFpgaHal;
class IpmxOutput;
class Lt86121exControlHal;
class Lt9611uxcControlHal;
class MipiControlHal;
class NdiOutput;

class OutputController : public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    // The output settings handed on after each update of the output variables, by the names
    // of their variables in "Output".
    using ConfigVars_t = std::map<std::string, unsigned>;
    static constexpr const char* CONFIG_VIDEO_MODE = "outputVideoMode";
    static constexpr const char* CONFIG_VIDEO_MODE_TIMEOUT = "outputVideoModeTimeout";
    static constexpr const char* CONFIG_HDMI_5V_CLOSE_TIMEOUT = "outputHdmi5vCloseTimeout";

    OutputController(CSF::CCsfServer& server, XP::CSchedule& schedule, IpFpgaHal& ipFpga,
                     MipiControlHal& mipi, Lt9611uxcControlHal& transmitterChip,
                     Lt86121exControlHal& outputChip, DanteAudioHal& danteAudio);
    // Empties both notices.
    ~OutputController() override;

    // Fills the receiver of the sink of that kind and index; false, receiver untouched, when
    // there is no such sink.
    [[nodiscard]] bool GetFlow(OutputType_e type, uint64_t index, FlowReceiver_t& receiver);

    // Each returns the subscriber count afterwards; an unsubscription removes the first equal
    // functor.
    size_t SubscribeConfigVars(const XP::CFunctor<void(ConfigVars_t)>& functor);
    size_t UnsubscribeConfigVars(const XP::CFunctor<void(ConfigVars_t)>& functor);
    size_t SubscribeResetHdmi(const XP::CFunctor<void()>& functor);
    size_t UnsubscribeResetHdmi(const XP::CFunctor<void()>& functor);

private:
    friend class OutputControllerTestPeer;

    // The transmit stream rows of each IP group the build supports (".1", then ".2").
    void BuildOutputs(CSF::CCsfServer& server, XP::CSchedule& schedule, IpFpgaHal& ipFpga);

    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    XP::CDelegate<void(ConfigVars_t)> m_ConfigVars;
    XP::CDelegate<void()> m_ResetHdmi;  // the HDMI output's bridge chips are on again
    std::vector<std::unique_ptr<IpmxOutput>> m_IpmxOutputs;
    std::unique_ptr<NdiOutput> m_NdiOutput;
};
