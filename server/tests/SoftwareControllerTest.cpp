// The composition root of the media controllers in this process, on a fresh simulated board
// in every unit mode: what it builds in which order, the links by subscriber counts and by
// firing them, the forwarders, the flow table, and the undoing of it all.
#include "server/SoftwareController.h"

#include <gtest/gtest.h>

#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/LoggingEvent.hh>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "csfserver/CCsfServer.h"
#include "csfserver/CServerOpts.h"
#include "server/BoardDrivers.h"
#include "server/CommonInterface.h"
#include "server/DiscoverFeatures.h"
#include "server/tests/DiscoverFeaturesTestPeer.h"
#include "server/tests/MediaControllerTestPeers.h"
#include "testing/TestPaths.h"
#include "testing/system/SimBoardRoot.h"
#include "xp/CSchedule.h"

namespace
{

namespace fs = std::filesystem;
using Peer = SoftwareControllerTestPeer;

// Every debug line of every category, as "category: message", in the order logged; a hook may
// look at each line as it is logged (on the logging thread). The status monitor's category
// passes nothing to the root, so it is watched on its own.
class OrderedLog : public log4cpp::AppenderSkeleton
{
public:
    OrderedLog()
        : log4cpp::AppenderSkeleton("ordered"),
          m_Root(log4cpp::Category::getRoot()),
          m_Monitor(log4cpp::Category::getInstance("statusMonitor"))
    {
        m_Priority = m_Root.getPriority();
        m_Root.setPriority(log4cpp::Priority::DEBUG);
        m_Root.addAppender(*this);
        m_Monitor.setAdditivity(false);
        m_Monitor.addAppender(*this);
    }
    ~OrderedLog() override
    {
        m_Monitor.removeAppender(this);
        m_Root.removeAppender(this);
        m_Root.setPriority(m_Priority);
    }

    void SetHook(std::function<void(const std::string&)> hook)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Hook = std::move(hook);
    }
    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Lines;
    }
    size_t Count(const std::string& text) const
    {
        const std::vector<std::string> lines = Lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    // The lines that are exactly one of these, in the order logged.
    std::vector<std::string> Only(const std::set<std::string>& wanted) const
    {
        std::vector<std::string> lines;
        for (const std::string& line : Lines())
        {
            if (wanted.count(line) != 0)
            {
                lines.push_back(line);
            }
        }
        return lines;
    }
    // The lines of one category, in the order logged.
    std::vector<std::string> Of(const std::string& category) const
    {
        std::vector<std::string> lines;
        for (const std::string& line : Lines())
        {
            if (line.rfind(category + ": ", 0) == 0)
            {
                lines.push_back(line);
            }
        }
        return lines;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Lines.clear();
    }

    void close() override {}
    bool requiresLayout() const override { return false; }
    void setLayout(log4cpp::Layout* layout) override { delete layout; }

protected:
    void _append(const log4cpp::LoggingEvent& event) override
    {
        const std::string line = event.categoryName + ": " + event.message;
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Lines.push_back(line);
            hook = m_Hook;
        }
        if (hook)
        {
            hook(line);
        }
    }

private:
    log4cpp::Category& m_Root;
    log4cpp::Category& m_Monitor;  // "statusMonitor"
    log4cpp::Priority::Value m_Priority;
    mutable std::mutex m_Mutex;  // guards m_Lines and m_Hook
    std::vector<std::string> m_Lines;
    std::function<void(const std::string&)> m_Hook;
};

// One unit: the unit mode it is told, the FPGA image its link names, whether the build has the
// IPMX / JPEG XS path (feature 1), and the unit mode that makes.
struct Unit_t
{
    const char* name;
    const char* unitMode;
    const char* image;
    bool ipmx;
    UnitMode_e mode;
};

void PrintTo(const Unit_t& unit, std::ostream* os)
{
    *os << unit.name;
}

const Unit_t RECEIVER{"Receiver", "1", "lite_receive.bit", true, UNIT_MODE_RECEIVER};
const Unit_t TRANSMITTER{"Transmitter", "2", "lite_transmit.bit", true, UNIT_MODE_TRANSMITTER};
const Unit_t INVALID_MODE{"InvalidMode", "2", "lite_receive.bit", true, UNIT_MODE_NONE};
const Unit_t RECEIVER_WITHOUT_IPMX{"ReceiverWithoutIpmx", "1", "lite_receive.bit", false, UNIT_MODE_RECEIVER};

// The constructor and destructor lines of the controllers, by category.
const std::string TEST_MODE = "qvl.testmodeController: TestModeController(): instance .1, unit mode ";
const std::string EDID = "qvl.edidController: EdidController(): instance .1";
const std::string INPUT = "qvl.InputController: InputController()";
const std::string NDI_INPUT = "qvl.NdiInput.1: NdiConfigTable(): NdiInput at .1";
const std::string AUDIO = "qvl.audioController: AudioController(): instance .1, unit mode ";
const std::string ENCODER = "qvl.EncoderController: EncoderController(): instance .1, unit mode ";
const std::string AUDIO_ENCODER = "qvl.encode.audio.1: AudioEncoderService()";
const std::string DECODER = "qvl.DecoderController: DecoderController(): instance .1, unit mode ";
const std::string AUDIO_DECODER = "qvl.decode.audio.1: AudioDecoderService()";
const std::string PROCESSING = "qvl.processingcontroller: ProcessingController(): instance .1";
const std::string OUTPUT = "qvl.OutputController: OutputController()";
const std::string NDI_OUTPUT = "qvl.NdiOutput.1: NdiConfigTable(): NdiOutput at .1";
const std::string HDR = "qvl.hdrController: HdrController()";
const std::string SDP_INPUT = "qvl.sdpinputcontroller: SdpInputController()";
const std::string RTCP = "qvl.rtcpController: RtcpController()";
const std::string PTP = "qvl.ptpController: PtpController()";
const std::string STATUS_MONITOR = "statusMonitor: StatusMonitor()";
const std::string SDP = "qvl.sdpcontroller: SdpController begin";
const std::string DAISY_CHAIN = "qvl.NetworkDaisyChain: NetworkDaisyChain()";
const std::string CLOCK_RECOVERY = "qvl.clockrecovery: ClockRecovery(): instance .1";

// "category: Class(): text" -> "category: ~Class()"; the NDI lists name themselves in both, and
// the SDP controller's constructor says "SdpController begin".
std::string Destructor(const std::string& constructor)
{
    if (constructor == SDP)
    {
        return "qvl.sdpcontroller: ~SdpController()";
    }
    const size_t colon = constructor.find(": ");
    const size_t paren = constructor.find("(", colon);
    const std::string gone =
        constructor.substr(0, colon + 2) + "~" + constructor.substr(colon + 2, paren - colon - 2) + "()";
    return constructor.find("NdiConfigTable") != std::string::npos ? gone + constructor.substr(paren + 2)
                                                                   : gone;
}

class SoftwareControllerTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        m_Controller.reset();
        m_Drivers.reset();
        m_Server.reset();
        DiscoverFeaturesTestPeer::Reset();
    }

    void Build(const Unit_t& unit)
    {
        const char* ipmx = unit.ipmx ? "Supported" : "Unsupported";
        m_Board.Write(DiscoverFeatures::BASE_FEATURES_FILE,
                      std::string("{\"BaseFeatures\": {") +
                          "\"Ipmx\": {\"Feature_e\": 1, \"SupportState\": \"" + ipmx +
                          "\"}, \"AvcHevc\": {\"Feature_e\": 2, \"SupportState\": \"Supported\"}, " +
                          "\"CompressedAudio\": {\"Feature_e\": 4, \"SupportState\": \"Supported\"}}}");
        DiscoverFeaturesTestPeer::Reset();
        DiscoverFeatures::Instance().Init();
        const std::string link = m_Board.Host(CommonInterface::BOOT_DIR + CommonInterface::SOFT_LINK_NAME);
        fs::remove(link);
        fs::create_symlink(unit.image, link);

        m_Options = std::make_unique<CSF::CServerOpts>(
            CSF::CServerOpts::FromArgs({"--root", m_Board.Root(), "--schema-dir", QVL_SCHEMA_DIR}));
        m_Server = std::make_unique<CSF::CCsfServer>(*m_Options);
        ASSERT_TRUE(m_Server->IsReady()) << m_Server->Error();
        ASSERT_TRUE(m_Server->GetDataEngine().UpdateVar("unitMode", ".0", unit.unitMode).Success());
        m_Drivers = std::make_unique<BoardDrivers>();
        m_Log.Clear();
        m_Controller = std::make_unique<SoftwareController>(
            *m_Server, m_Schedule, m_Drivers->IpmxFpga(), m_Drivers->IpFpga(), m_Drivers->St20227Fpga(),
            m_Drivers->ClockRecovery(), m_Drivers->Lt8668sx(), m_Drivers->Mipi(), m_Drivers->Lt9611uxc(),
            m_Drivers->Lt86121ex(), m_Drivers->DigitalAudio(), m_Drivers->AnalogAudio(),
            m_Drivers->DanteAudio(), m_Drivers->VideoInputFpga());
    }

    // The subscriber counts of every link the composition root makes, in the order of the
    // wiring: RTCP status, RTCP reception, HDMI reset, encoder HDR10 metadata, output settings,
    // the decoder's HDR10 metadata (at the H.264/H.265 decoder).
    static std::vector<size_t> LinkCounts(SoftwareController& s)
    {
        return {
            SubscriberCount(Peer::Rtcp(s), &RtcpController::SubscribeRtcpStatus,
                            &RtcpController::UnSubscribeRtcpStatus),
            SubscriberCount(Peer::Rtcp(s), &RtcpController::SubscribeRtcpRcv,
                            &RtcpController::UnSubscribeRtcpRcv),
            SubscriberCount(Peer::Output(s), &OutputController::SubscribeResetHdmi,
                            &OutputController::UnsubscribeResetHdmi),
            SubscriberCount(Peer::Hdr(s), &HdrController::SubscribeHdr10Meta,
                            &HdrController::UnsubscribeHdr10Meta),
            SubscriberCount(Peer::Output(s), &OutputController::SubscribeConfigVars,
                            &OutputController::UnsubscribeConfigVars),
            SubscriberCount(Peer::Decoder(s), &DecoderController::SubscribeHdr10Meta,
                            &DecoderController::UnsubscribeHdr10Meta),
        };
    }

    // Destroys the composition root and returns the link counts as they were when its first
    // controller went (the status monitor, last built of the members).
    std::vector<size_t> DestroyAndCountLinks()
    {
        std::vector<size_t> counts;
        m_Log.SetHook(
            [&, controller = m_Controller.get()](const std::string& line)
            {
                if (line == Destructor(STATUS_MONITOR))
                {
                    counts = LinkCounts(*controller);
                }
            });
        m_Log.Clear();
        m_Controller.reset();
        m_Log.SetHook(nullptr);
        return counts;
    }

    // Flow steps of the test: each records its call and answers as told.
    struct FlowDouble
    {
        bool getFlowToUnsubscribe = true;
        bool unsubscribe = true;
        bool getFlowToSubscribe = true;
        bool subscribe = true;
        std::vector<std::string> calls;
        bool detaching = false;
    };
    // Puts m_Flow in place of the flow steps; it lives as long as the fixture.
    void UseFlowDouble()
    {
        FlowDouble& flow = m_Flow;
        Peer::SetFlowSteps(
            *m_Controller,
            [&flow](OutputType_e type, uint64_t index, FlowReceiver_t&)
            {
                flow.calls.push_back("get " + std::to_string(type) + "/" + std::to_string(index));
                return flow.detaching ? flow.getFlowToUnsubscribe : flow.getFlowToSubscribe;
            },
            [&flow](InputType_e type, uint64_t index, const FlowReceiver_t&)
            {
                flow.calls.push_back("attach " + std::to_string(type) + "/" + std::to_string(index));
                return flow.subscribe;
            },
            [&flow](InputType_e type, uint64_t index, const FlowReceiver_t&)
            {
                flow.calls.push_back("detach " + std::to_string(type) + "/" + std::to_string(index));
                flow.detaching = false;
                return flow.unsubscribe;
            });
    }

    SimBoardRoot m_Board;
    OrderedLog m_Log;
    XP::CSchedule m_Schedule{"test"};  // never run: the controllers' posted work stays queued
    std::unique_ptr<CSF::CServerOpts> m_Options;
    std::unique_ptr<CSF::CCsfServer> m_Server;
    std::unique_ptr<BoardDrivers> m_Drivers;
    FlowDouble m_Flow;
    std::unique_ptr<SoftwareController> m_Controller;
};

class SoftwareControllerUnitTest : public SoftwareControllerTest, public ::testing::WithParamInterface<Unit_t>
{
};

// Members are built in declaration order, the optional ones after them (ClockRecovery last of
// all), and destroyed in exactly the reverse, the optional ones among them at their place.
TEST_P(SoftwareControllerUnitTest, BuildsInOrderAndDestroysInReverse)
{
    const Unit_t& unit = GetParam();
    Build(unit);
    const std::string mode = std::to_string(unit.mode);
    const bool receiver = unit.mode == UNIT_MODE_RECEIVER;
    const bool transmitter = unit.mode == UNIT_MODE_TRANSMITTER;
    std::vector<std::string> built = {TEST_MODE + mode, EDID, INPUT, NDI_INPUT, AUDIO + mode, ENCODER + mode};
    if (transmitter)
    {
        built.push_back(AUDIO_ENCODER);
    }
    built.push_back(DECODER + mode);
    if (receiver)
    {
        built.push_back(AUDIO_DECODER);
    }
    built.insert(built.end(), {PROCESSING, OUTPUT, NDI_OUTPUT, HDR, SDP_INPUT, RTCP, PTP, STATUS_MONITOR});
    if (unit.ipmx)
    {
        built.push_back(SDP);
    }
    built.push_back(DAISY_CHAIN);
    if (receiver)
    {
        built.push_back(CLOCK_RECOVERY);
    }
    std::set<std::string> lines(built.begin(), built.end());
    EXPECT_EQ(m_Log.Only(lines), built);
    EXPECT_EQ(Peer::HasSdpController(*m_Controller), unit.ipmx);
    EXPECT_EQ(Peer::HasClockRecovery(*m_Controller), receiver);

    // Destruction: the members in reverse declaration order (the optional ones at their
    // place: ClockRecovery and SdpController after RtcpController, the daisy chain after the
    // status monitor), each owned service after its controller's own line.
    std::vector<std::string> destroyed = {Destructor(STATUS_MONITOR), Destructor(DAISY_CHAIN),
                                          Destructor(PTP), Destructor(RTCP)};
    if (receiver)
    {
        destroyed.push_back(Destructor(CLOCK_RECOVERY));
    }
    if (unit.ipmx)
    {
        destroyed.push_back(Destructor(SDP));
    }
    destroyed.insert(destroyed.end(), {Destructor(SDP_INPUT), Destructor(HDR), Destructor(NDI_OUTPUT),
                                       Destructor(OUTPUT), Destructor(PROCESSING)});
    if (receiver)
    {
        destroyed.push_back(Destructor(AUDIO_DECODER));
    }
    destroyed.push_back(Destructor(DECODER));
    if (transmitter)
    {
        destroyed.push_back(Destructor(AUDIO_ENCODER));
    }
    destroyed.insert(destroyed.end(), {Destructor(ENCODER), Destructor(AUDIO), Destructor(NDI_INPUT),
                                       Destructor(INPUT), Destructor(EDID), Destructor(TEST_MODE)});
    lines = std::set<std::string>(destroyed.begin(), destroyed.end());
    m_Log.Clear();
    m_Controller.reset();
    EXPECT_EQ(m_Log.Only(lines), destroyed);
}

// Every link is made by unit mode, goes to the subscriber it names, and is undone before the
// first controller goes.
TEST_P(SoftwareControllerUnitTest, LinksByUnitModeAndUndoesThemFirst)
{
    const Unit_t& unit = GetParam();
    Build(unit);
    const bool receiver = unit.mode == UNIT_MODE_RECEIVER;
    const size_t rx = receiver ? 1 : 0;
    const size_t tx = receiver ? 0 : 1;
    // The HDR controller's sink reaches the receiver's H.264/H.265 decoder.
    EXPECT_EQ(LinkCounts(*m_Controller), (std::vector<size_t>{rx, rx, tx, tx, 1, rx}));
    // The stream-changed link reaches the H.264/H.265 receive input (every unit here has one): a
    // pass that programs its video channel (the output turned off) tells the decoder.
    EXPECT_EQ(m_Log.Count("qvl.InputController: SubscribeStreamChanged(): no IP group 2 stream input"), 0u);
    if (receiver)
    {
        ASSERT_TRUE(m_Server->GetDataEngine().UpdateVar("outputState", ".0", "2").Success());
        m_Server->GetDataEngine().WaitIdle();
        EXPECT_GE(m_Log.Count("qvl.vcuAvcHevcDecoder: ReceiveStreamStopped(): receive stream changed"), 1u);
    }
    if (!receiver)
    {
        // The HDR controller holds the encoders' own sink: an equal one unsubscribes it.
        SoftwareController& s = *m_Controller;
        EXPECT_EQ(Peer::Hdr(s).UnsubscribeHdr10Meta(Peer::Encoder(s).GetHdr10MetaSubscriber()), 0u);
        EXPECT_EQ(Peer::Hdr(s).SubscribeHdr10Meta(Peer::Encoder(s).GetHdr10MetaSubscriber()), 1u);
    }

    // Fired as their sources fire them.
    SoftwareController& s = *m_Controller;
    m_Log.Clear();
    RtcpControllerTestPeer::FireStatus(Peer::Rtcp(s), static_cast<DisplayType_e>(40),
                                       VIDEO_TIMING_STANDARD_CTA861, 148500);
    RtcpControllerTestPeer::FireRcv(Peer::Rtcp(s), true, 0, false, 1);
    OutputControllerTestPeer::FireResetHdmi(Peer::Output(s));
    OutputControllerTestPeer::FireConfigVars(Peer::Output(s),
                                             {{OutputController::CONFIG_VIDEO_MODE, 4},
                                              {OutputController::CONFIG_VIDEO_MODE_TIMEOUT, 30},
                                              {OutputController::CONFIG_HDMI_5V_CLOSE_TIMEOUT, 5},
                                              {"somethingElse", 9}});
    const std::string adjustClock =
        "qvl.clockrecovery: AdjustClock(): format 40, timing standard 1, video clock 148500";
    const std::string sdpSettings =
        "qvl.sdpinputcontroller: UpdateSdpSettings(): audio valid 1 group 0, video valid 0 group 1";
    // ResetConfig's line names its source line, which moves with the code: its start counts.
    const std::string resetConfig = "qvl.audioController: ResetConfig(";
    const std::string configVars =
        "qvl.processingcontroller: UpdateConfigVars(): video mode 4, time-out 30, 5 V close time-out 5";
    const std::vector<std::string> reached =
        receiver ? std::vector<std::string>{adjustClock, sdpSettings, configVars}
                 : std::vector<std::string>{resetConfig, configVars};
    std::vector<std::string> seen;
    for (const std::string& line : m_Log.Lines())
    {
        if (line.rfind(resetConfig, 0) == 0)
        {
            seen.push_back(resetConfig);
        }
        else if (line == adjustClock || line == sdpSettings || line == configVars)
        {
            seen.push_back(line);
        }
    }
    EXPECT_EQ(seen, reached);

    // When the first controller goes, every link is undone already.
    EXPECT_EQ(DestroyAndCountLinks(), (std::vector<size_t>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(m_Log.Count("qvl.InputController: UnsubscribeStreamChanged(): no IP group 2 stream input"), 0u);
}

// The forwarders the server root links: each reaches its controller in its unit modes only.
TEST_P(SoftwareControllerUnitTest, ForwardsByUnitMode)
{
    const Unit_t& unit = GetParam();
    Build(unit);
    SoftwareController& s = *m_Controller;
    const bool receiver = unit.mode == UNIT_MODE_RECEIVER;
    const bool transmitter = unit.mode == UNIT_MODE_TRANSMITTER;

    m_Log.Clear();
    s.RestartEncoderStreamGop();
    s.ApplyEdid("/tmp/edid.bin");
    EXPECT_EQ(m_Log.Count("qvl.EncoderController: RestartVcuStreamGop()"), transmitter ? 1u : 0u);
    EXPECT_EQ(m_Log.Count("qvl.edidController: ApplyEdid(): Apply EDID from: /tmp/edid.bin"), 1u);

    std::vector<std::string> values;
    const EncoderController::UpdateVarsFunctor_t updateVars(
        [&values](const std::string& name, const std::string& instance, const std::string& value)
        { values.push_back(name + instance + "=" + value); });
    s.SubscribeUpdateVars(updateVars);
    EncoderControllerTestPeer::FireUpdateVars(Peer::Encoder(s), "videoencodeOutBitrateStatus", ".1",
                                              "5000000");
    EXPECT_EQ(values, transmitter ? std::vector<std::string>{"videoencodeOutBitrateStatus.1=5000000"}
                                  : std::vector<std::string>{});
    s.UnsubscribeUpdateVars(updateVars);
    EXPECT_EQ(SubscriberCount(Peer::Encoder(s), &EncoderController::SubscribeUpdateVars,
                              &EncoderController::UnsubscribeUpdateVars),
              0u);

    const XP::CFunctor<void()> privateCtl([] {});
    s.SubscribeSendPrivateCtl(privateCtl);
    EXPECT_EQ(SubscriberCount(Peer::Decoder(s), &DecoderController::SubscribeSendPrivateCtl,
                              &DecoderController::UnsubscribeSendPrivateCtl),
              receiver ? 1u : 0u);
    s.UnsubscribeSendPrivateCtl(privateCtl);
    EXPECT_EQ(SubscriberCount(Peer::Decoder(s), &DecoderController::SubscribeSendPrivateCtl,
                              &DecoderController::UnsubscribeSendPrivateCtl),
              0u);

    std::vector<bool> osd;
    const XP::CFunctor<void(bool)> osdControl([&osd](bool on) { osd.push_back(on); });
    s.SubscribeOsdControl(osdControl);
    ProcessingControllerTestPeer::FireOsdControl(Peer::Processing(s), true);
    s.UnsubscribeOsdControl(osdControl);
    ProcessingControllerTestPeer::FireOsdControl(Peer::Processing(s), false);
    EXPECT_EQ(osd, std::vector<bool>{true});
}

INSTANTIATE_TEST_SUITE_P(Units, SoftwareControllerUnitTest,
                         ::testing::Values(RECEIVER, TRANSMITTER, INVALID_MODE, RECEIVER_WITHOUT_IPMX),
                         [](const ::testing::TestParamInfo<Unit_t>& info)
                         { return std::string(info.param.name); });

// A flow moved to another input: detached from the first, attached to the second, one record.
TEST_F(SoftwareControllerTest, UpdateFlowMovesAFlowBetweenInputs)
{
    Build(RECEIVER);
    UseFlowDouble();
    m_Controller->UpdateFlow(7, INPUT_TYPE_HDMI, 0, OUTPUT_TYPE_MOCK, 2);
    m_Flow.detaching = true;
    m_Controller->UpdateFlow(7, INPUT_TYPE_USBC, 1, OUTPUT_TYPE_MOCK, 2);
    EXPECT_EQ(m_Flow.calls, (std::vector<std::string>{"get 0/2", "attach 1/0", "get 0/2", "detach 1/0",
                                                      "get 0/2", "attach 2/1"}));
    using Flow = SoftwareController::FlowConfig_t;
    EXPECT_EQ(Peer::Flows(*m_Controller),
              (std::map<uint64_t, Flow>{{7, Flow{INPUT_TYPE_USBC, 1, OUTPUT_TYPE_MOCK, 2}}}));
    EXPECT_EQ(m_Log.Count("qvl.SoftwareController: UpdateFlow()"), 0u);
}

// Each flow step that fails logs its own line and stops there: a failed detach keeps the old
// flow, a failed attach keeps the new values.
TEST_F(SoftwareControllerTest, EachFailingFlowStepLogsItsLineAndStops)
{
    using Flow = SoftwareController::FlowConfig_t;
    const Flow first{INPUT_TYPE_HDMI, 0, OUTPUT_TYPE_MOCK, 0};
    const Flow second{INPUT_TYPE_TEST_GENERATOR, 3, OUTPUT_TYPE_MOCK, 1};
    struct Case
    {
        bool FlowDouble::*failing;
        const char* line;
        std::vector<std::string> calls;  // of the second UpdateFlow
        Flow kept;
    };
    const Case cases[] = {
        {&FlowDouble::getFlowToUnsubscribe,
         "UpdateFlow(): Could not get FlowReceiver from output to unsubscribe.",
         {"get 0/0"},
         first},
        {&FlowDouble::unsubscribe,
         "UpdateFlow(): Could not unsubscribe from input.",
         {"get 0/0", "detach 1/0"},
         first},
        {&FlowDouble::getFlowToSubscribe,
         "UpdateFlow(): Could not get FlowReceiver from output to subscribe.",
         {"get 0/0", "detach 1/0", "get 0/1"},
         second},
        {&FlowDouble::subscribe,
         "UpdateFlow(): Could not subscribe to input.",
         {"get 0/0", "detach 1/0", "get 0/1", "attach 4/3"},
         second},
    };
    Build(RECEIVER);
    UseFlowDouble();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        // The first flow, attached.
        m_Flow = FlowDouble();
        m_Flow.detaching = !Peer::Flows(*m_Controller).empty();
        m_Controller->UpdateFlow(1, first.inputType, first.inputIndex, first.outputType, first.outputIndex);
        ASSERT_EQ(Peer::Flows(*m_Controller), (std::map<uint64_t, Flow>{{1, first}}));

        m_Flow.calls.clear();
        m_Flow.*c.failing = false;
        m_Flow.detaching = true;
        m_Log.Clear();
        m_Controller->UpdateFlow(1, second.inputType, second.inputIndex, second.outputType,
                                 second.outputIndex);
        EXPECT_EQ(m_Flow.calls, c.calls);
        EXPECT_EQ(m_Log.Of("qvl.SoftwareController"),
                  std::vector<std::string>{"qvl.SoftwareController: " + std::string(c.line)});
        EXPECT_EQ(Peer::Flows(*m_Controller), (std::map<uint64_t, Flow>{{1, c.kept}}));
    }
}

// The unit's own outputs and inputs take no flow: the first step stops with its line and
// nothing is attached; an unknown input or output is the same, and the values are kept.
TEST_F(SoftwareControllerTest, UpdateFlowWithTheUnitsControllersAttachesNothing)
{
    Build(TRANSMITTER);
    using Flow = SoftwareController::FlowConfig_t;
    const Flow unknown{static_cast<InputType_e>(99), 5, static_cast<OutputType_e>(7), 6};
    m_Controller->UpdateFlow(3, INPUT_TYPE_TEST_GENERATOR, 0, OUTPUT_TYPE_MOCK, 0);
    m_Controller->UpdateFlow(4, unknown.inputType, unknown.inputIndex, unknown.outputType,
                             unknown.outputIndex);
    EXPECT_EQ(
        m_Log.Count(
            "qvl.SoftwareController: UpdateFlow(): Could not get FlowReceiver from output to subscribe."),
        2u);
    EXPECT_EQ(Peer::Flows(*m_Controller),
              (std::map<uint64_t, Flow>{{3, Flow{INPUT_TYPE_TEST_GENERATOR, 0, OUTPUT_TYPE_MOCK, 0}},
                                        {4, unknown}}));
    // A second call for the flow cannot detach what was never attached: nothing changes.
    m_Controller->UpdateFlow(3, INPUT_TYPE_HDMI, 1, OUTPUT_TYPE_MOCK, 1);
    EXPECT_EQ(
        m_Log.Count(
            "qvl.SoftwareController: UpdateFlow(): Could not get FlowReceiver from output to unsubscribe."),
        1u);
    EXPECT_EQ(Peer::Flows(*m_Controller).at(3), (Flow{INPUT_TYPE_TEST_GENERATOR, 0, OUTPUT_TYPE_MOCK, 0}));
}

// A flow that cannot be detached at destruction is logged and ends the flow loop, and the
// links are undone all the same before the first controller goes.
TEST_F(SoftwareControllerTest, DestructorUndoesTheLinksWhenAFlowStaysAttached)
{
    struct Case
    {
        bool FlowDouble::*failing;
        const char* line;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {&FlowDouble::getFlowToUnsubscribe,
         "~SoftwareController(): Could not get FlowReceiver from output to unsubscribe.",
         {"get 0/0"}},
        {&FlowDouble::unsubscribe,
         "~SoftwareController(): Could not unsubscribe from input.",
         {"get 0/0", "detach 1/0"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        Build(RECEIVER);
        m_Flow = FlowDouble();
        UseFlowDouble();
        m_Controller->UpdateFlow(1, INPUT_TYPE_HDMI, 0, OUTPUT_TYPE_MOCK, 0);
        m_Controller->UpdateFlow(2, INPUT_TYPE_USBC, 0, OUTPUT_TYPE_MOCK, 0);
        m_Flow.calls.clear();
        m_Flow.detaching = true;
        m_Flow.*c.failing = false;
        EXPECT_EQ(DestroyAndCountLinks(), (std::vector<size_t>{0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(m_Flow.calls, c.calls) << "the first flow that fails ends the loop";
        EXPECT_EQ(m_Log.Count(std::string("qvl.SoftwareController: ") + c.line), 1u);
        TearDown();
    }
}

}  // namespace
