#pragma once
// The data-model controller of input selection. It owns the unit-wide group "InputSelection"
// (".0"), the IGMP settings group "Igmp" (".1") and the list of IP input streams "IpmxInput"
// (".0"), and builds the unit's inputs: the HDMI/USB-C input (HdmiInputSource, ".1") and the
// NDI input configuration in every unit mode, then the IP stream inputs of the build's IP groups
// (IpmxInputSource); the Dante audio input and the video preview join as they come (see BuildInputs).
//
// Which input is active: the primary (inputSelectionActive 1) or the secondary (2); every
// write of inputSelectionManualSwitchover swaps them once at the end of its transaction. There
// is no automatic switch-over. Every 200 ms the active source, the format of its picture and
// the selected audio source's format are published, and the FPGA's input picture registers
// (and, on a transmitter, its video clock) follow a changed picture. On a receiver the
// FPGA's seamless-switching registers are written at construction and at every commit; the
// controller is the owner "InputController" of the shared frame-buffer switch 0x9A084.
//
// inputselectionActiveInputStatus follows the connection status of the primary input (also
// while the secondary is active): the HDMI input's, or the IP stream row's of the selected IP
// group.
//
// Flows: the input kind that takes a flow is the test generator (4), by its index in the list of
// generator inputs; the unit builds none, so SubscribeFlow and UnsubscribeFlow answer false for
// every input.
//
// Threads: construction and destruction on the main thread. ExecuteOp, HandleCsfEvent and
// HandleEvent come on the engine's delivery thread, which also runs the commits; the status
// job runs on the main schedule's thread. m_Mutex guards what both touch. The main schedule's
// thread is stopped before the controller is destroyed.
//
// Errors: the engine logs a table or write it refuses; the controller carries on without it.
// A value that cannot be read counts as 0 (not set).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "formats/IpmxCommon.h"
#include "formats/MediaTypes.h"
#include "formats/UnitTypes.h"
#include "video/FlowTypes.h"
#include "xp/CFunctor.h"
#include "xp/CSchedule.h"
#include "xp/CUncopyable.h"

namespace CSF
{
class CCsfServer;
class CServerDataEngine;
}  // namespace CSF
namespace log4cpp
{
class Category;
}
class DanteAudioHal;
class DigitalAudioHal;
class HdmiInputSource;
class IpmxInputSource;
class IpFpgaHal;
class Lt8668sxControlHal;
class MipiControlHal;
class DanteAudioInput;
class GeneratorInput;
class NdiInput;
class St20227FpgaHal;
class VideoInputFpgaHal;
class VideoPreview;

class InputController : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    InputController(CSF::CCsfServer& server, XP::CSchedule& schedule, IpFpgaHal& ipFpga,
                    St20227FpgaHal& st20227Fpga, Lt8668sxControlHal& receiverChip, MipiControlHal& mipi,
                    DigitalAudioHal& digitalAudio, DanteAudioHal& danteAudio,
                    VideoInputFpgaHal& videoInputFpga);
    ~InputController() override;

    // Attaches a sink's receiver to the input of that kind and index and starts the input;
    // stops the input, then detaches the receiver. False, with nothing changed, when no such
    // input takes flows. UnsubscribeFlow blocks until the input has stopped sending.
    [[nodiscard]] bool SubscribeFlow(InputType_e type, uint64_t index, const FlowReceiver_t& receiver);
    [[nodiscard]] bool UnsubscribeFlow(InputType_e type, uint64_t index, const FlowReceiver_t& receiver);

    // The stream-changed notice of the IP group 2 (H.264/H.265) receive stream, fired each time
    // its video receive channel is programmed or stopped. Without that stream input the functor
    // goes nowhere (one debug line).
    void SubscribeStreamChanged(const XP::CFunctor<void()>& functor);
    void UnsubscribeStreamChanged(const XP::CFunctor<void()>& functor);

    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void HandleCsfEvent(CSF::CsfEvent_e event) override;
    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

private:
    friend class InputBenchPeer;  // runs one status job in the benchmark
    friend class FlowTestPeer;    // fills the generator list, which the unit leaves empty
    // The client configuration of "InputSelection" as last written.
    struct Config_t
    {
        uint32_t primary = INPUT_TYPE_HDMI;
        uint32_t ipGroup = INPUT_IP_GROUP_IPMX;
        uint32_t secondary = INPUT_TYPE_USBC;
        uint32_t switchOn = 1;
        uint32_t restoreOn = 1;
        uint32_t switchOverInterval = 10;
        uint32_t seamlessState = ENABLE_DISABLED;
        uint32_t fastState = ENABLE_DISABLED;
        uint32_t switchingDisplay = 1;
    };
    // A picture of the FPGA's video input.
    struct Picture_t
    {
        DisplayType_e format = DISPLAY_TYPE_NONE;
        VideoTimingStandard_e timingStandard = VIDEO_TIMING_STANDARD_CTA_INTERLACED;
        VideoChromaFormat_e chromaFormat = VIDEO_CHROMA_FORMAT_NONE;
        VideoColorDepth_e colorDepth = VIDEO_COLOR_DEPTH_NONE;
        bool operator==(const Picture_t&) const = default;
    };
    struct Subscription_t
    {
        std::string name;
        std::string pattern;
    };

    void BuildInputs(CSF::CCsfServer& server, XP::CSchedule& schedule, Lt8668sxControlHal& receiverChip,
                     DigitalAudioHal& digitalAudio, DanteAudioHal& danteAudio);
    void UpdateVars();
    // Stores an operation's (or the primary's notice's) value. m_Mutex held.
    void HandleVarsLocked(const std::string& label, const std::string& value);
    // m_Mutex held.
    void CommitConfigLocked();
    void UpdateStatus();
    Picture_t GetActivePicture(uint32_t active, bool testMode);
    void UpdateAudioStatus();
    // Publishes inputselectionActiveInputStatus for a connection notice of the primary input.
    void UpdateActiveSrcStatusLocked(const std::string& label, const CSF::COid& instance,
                                     const std::string& status);
    std::string GetActiveSrcStatusLocked();
    void SetVideoInputPicture(const Picture_t& picture);
    // m_Mutex held.
    void SwitchingConfigLocked();
    void SetSeamlessSwitchingModeLocked(uint32_t seamlessState);
    uint32_t ReadUInt(const std::string& name, const CSF::COid& instance);
    // The generator input of a flow call; null (one debug line) for any other type or index.
    GeneratorInput* FindGenerator(InputType_e type, uint64_t index) const;

    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    IpFpgaHal& m_IpFpga;
    St20227FpgaHal& m_St20227Fpga;
    MipiControlHal& m_Mipi;
    VideoInputFpgaHal& m_VideoInputFpga;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;  // read once at construction
    std::vector<Subscription_t> m_Subscriptions;

    std::mutex m_Mutex;  // the controller's own lock: guards the members down to m_StatusEvent
    Config_t m_Config;
    bool m_SwitchOverRequested = false;
    uint32_t m_NativeChromaFormat = VIDEO_CHROMA_FORMAT_422;  // the decoder's, receivers
    uint32_t m_TestModeEnable = ENABLE_DISABLED;
    uint32_t m_Active = 1;  // 1 the primary, 2 the secondary
    bool m_Changed = false;
    XP::CSchedule::CEvent m_StatusEvent;

    Picture_t m_LastPicture;  // the main schedule's thread only

    // The owned objects, built in this order and destroyed in reverse: the video preview (with
    // the data engine only), the generator inputs (none in the unit), the inputs, the Dante audio input
    // (feature 3), then the IP stream inputs of IP group 1 (feature 1, ".0.1") and 2 (feature 2, ".0.2",
    // whose stream-changed notice SubscribeStreamChanged relays).
    std::unique_ptr<VideoPreview> m_VideoPreview;
    std::vector<std::unique_ptr<GeneratorInput>> m_GeneratorInputs;
    std::unique_ptr<HdmiInputSource> m_HdmiInput;
    std::unique_ptr<NdiInput> m_NdiInput;
    std::unique_ptr<DanteAudioInput> m_DanteInput;  // units with Dante (feature 3)
    // The IP stream inputs keyed by group index (0: IP group 1, 1: IP group 2).
    std::map<uint64_t, std::unique_ptr<IpmxInputSource>> m_IpmxInputs;
};
