#pragma once
// The data-model controller of the output side. It owns the unit-wide group "Output" (".0"),
// whose client writes the engine stores, and the unit's outputs in both unit modes: the
// transmit stream rows "IpmxOutput" of each IP group the build supports, the NDI output
// configuration ("NdiOutput" ".1") and the HDMI output (HdmiOutput ".1"); the Dante audio
// output joins as it comes (see BuildOutputs).
//
// What it publishes: the format sent out of the HDMI output (display type, timing standard,
// chroma/depth pair) and the pair leaving the FPGA video path, derived from the active source:
// the HDMI/USB-C input's measured picture; for an IP stream the video wall's format and the
// decoder's output and converted pairs, with the input selection's active picture standing in
// for a pair the decoder has not set; on a receiver in decode test mode the test pattern's
// format. The display type is copied to hdmioutputVideoFormat, and after every derivation the
// three output settings ("outputVideoMode", "outputVideoModeTimeout",
// "outputHdmi5vCloseTimeout") go to their subscribers (the video path controller).
//
// Flows: the sink kind that has receivers is the mock output (0), by its index in the list of
// mock outputs; the unit builds none, so GetFlow answers false for every sink and leaves the
// receiver untouched.
//
// Threads: construction, destruction and the subscriptions on the main thread. HandleEvent
// comes on the engine's delivery thread; the commit runs on the main schedule's thread. m_Mutex
// guards what both touch. The notices fire on the thread of whoever fires them, the
// subscribers in subscription order. The main schedule's thread is stopped before the
// controller is destroyed.
//
// Errors: the engine logs a table or write it refuses; the controller carries on without it.
// A value that cannot be read counts as 0 (not set).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "formats/IpmxCommon.h"
#include "formats/MediaTypes.h"
#include "formats/UnitTypes.h"
#include "video/FlowTypes.h"
#include "xp/CDelegate.h"
#include "xp/CUncopyable.h"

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
class DanteAudioHal;
class HdmiOutput;
class IpFpgaHal;
class DanteAudioOutput;
class IpmxOutput;
class Lt86121exControlHal;
class Lt9611uxcControlHal;
class MipiControlHal;
class MockOutput;
class NdiOutput;

class OutputController : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    // The output settings handed on after each update of the output variables, by the names
    // of their variables in "Output".
    using ConfigVars_t = std::map<std::string, unsigned>;
    static constexpr const char* CONFIG_VIDEO_MODE = "outputVideoMode";
    static constexpr const char* CONFIG_VIDEO_MODE_TIMEOUT = "outputVideoModeTimeout";
    static constexpr const char* CONFIG_HDMI_5V_CLOSE_TIMEOUT = "outputHdmi5vCloseTimeout";

    // Creates "Output", publishes the first derivation, builds the outputs and subscribes.
    OutputController(CSF::CCsfServer& server, XP::CSchedule& schedule, IpFpgaHal& ipFpga,
                     MipiControlHal& mipi, Lt9611uxcControlHal& transmitterChip,
                     Lt86121exControlHal& outputChip, DanteAudioHal& danteAudio);
    // Drops the subscriptions, destroys the outputs and empties both notices.
    ~OutputController() override;

    // Fills the receiver of the sink of that kind and index; false, receiver untouched, when
    // there is no such sink.
    [[nodiscard]] bool GetFlow(OutputType_e type, uint64_t index, FlowReceiver_t& receiver);

    // Each returns the subscriber count afterwards; an unsubscription removes the first equal
    // functor. The reset-HDMI functors go to every HDMI output, which fires them each time it
    // switches its bridge chips back on.
    size_t SubscribeConfigVars(const XP::CFunctor<void(ConfigVars_t)>& functor);
    size_t UnsubscribeConfigVars(const XP::CFunctor<void(ConfigVars_t)>& functor);
    size_t SubscribeResetHdmi(const XP::CFunctor<void()>& functor);
    size_t UnsubscribeResetHdmi(const XP::CFunctor<void()>& functor);

    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

private:
    friend class OutputControllerTestPeer;
    friend class FlowTestPeer;     // fills the mock-output list, which the unit leaves empty
    friend class OutputBenchPeer;  // runs one derivation in the benchmark

    // The derived output format.
    struct Derived_t
    {
        uint32_t format = DISPLAY_TYPE_3840X2160P60;
        uint32_t timingStandard = VIDEO_TIMING_STANDARD_CTA_INTERLACED;
        uint32_t chroma = VIDEO_CHROMA_FORMAT_422;
        uint32_t depth = VIDEO_COLOR_DEPTH_12;
        uint32_t processChroma = VIDEO_CHROMA_FORMAT_422;
        uint32_t processDepth = VIDEO_COLOR_DEPTH_12;
    };
    struct Subscription_t
    {
        std::string name;
        std::string pattern;
    };

    void BuildOutputs(CSF::CCsfServer& server, XP::CSchedule& schedule, IpFpgaHal& ipFpga,
                      Lt9611uxcControlHal& transmitterChip, Lt86121exControlHal& outputChip,
                      DanteAudioHal& danteAudio);
    void CommitConfig();
    void UpdateVars();
    uint32_t ReadUInt(const std::string& name, const char* instance);

    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    MipiControlHal& m_Mipi;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;  // read once at construction
    std::vector<Subscription_t> m_Subscriptions;
    XP::CDelegate<void(ConfigVars_t)> m_ConfigVars;

    std::mutex m_Mutex;  // the controller's own lock: guards the members down to m_Derived
    uint32_t m_ActiveSource = INPUT_TYPE_HDMI;  // recorded values: they only detect changes
    uint32_t m_DecodeTestMode = ENABLE_DISABLED;
    bool m_Changed = false;
    Derived_t m_Derived;

    // The outputs, built in the order of BuildOutputs (the IP stream outputs, the Dante audio
    // output, the NDI output, the HDMI output) and destroyed in this order: the
    // Dante output, the NDI output, the IP stream outputs, the HDMI output, the mock outputs
    // (none in the unit). The members stand so that their own destruction keeps that order too.
    std::vector<std::unique_ptr<MockOutput>> m_MockOutputs;
    std::vector<std::unique_ptr<HdmiOutput>> m_HdmiOutputs;
    std::vector<std::unique_ptr<IpmxOutput>> m_IpmxOutputs;
    std::vector<std::unique_ptr<NdiOutput>> m_NdiOutputs;
    std::vector<std::unique_ptr<DanteAudioOutput>> m_DanteOutputs;
};
