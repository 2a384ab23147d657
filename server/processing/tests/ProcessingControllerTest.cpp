// The video path controller in process, on the simulated board under the manual clock: the
// variables it watches written as their owners write them, and what it then left in the
// video-processing block's registers, the MIPI bridge, the HDMI 5 V line and the OSD switch.
#include "processing/ProcessingController.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "csf/CParam.h"
#include "drivers/GpioController.h"
#include "drivers/Lt86121exControlHal.h"
#include "sim/SimBoard.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimMipiBridge.h"
#include "sim/models/SimVideoScaler.h"
#include "testing/LogCapture.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"

namespace
{
using P = VideoProcessFpgaHal;

constexpr unsigned REG_TPG = 0x9A00C;
constexpr unsigned REG_CHANNELS = 0x9A010;
constexpr unsigned REG_MAIN = 0x9A014;
constexpr unsigned REG_THUMBNAIL = 0x9A01C;
// ReceiverOnIpmx pokes 0 here, and the time-out then runs its course after a loss; the case that
// pokes 1 expects the picture to stay.
constexpr unsigned REG_RECEIVE_STATUS = 0x9A020;
constexpr unsigned REG_CLOCK_MODE = 0x9A03C;
// Read as a whole for the pixel format; the low 16 bits of the word at offset 8 from here hold the
// line count.
constexpr unsigned REG_TIMING = 0x9A050;
constexpr unsigned REG_MIPI_PORT0 = 0x90180;
constexpr unsigned REG_MIPI_PORT1 = 0x90184;
// Poked before a step to show whether the controller wrote a register: if it did not, the decimal
// probes read "85" and the hexadecimal ones "55".
constexpr uint32_t UNTOUCHED = 0x55;

// A function: the format model's tables are built by another file's static initialiser.
std::string FormatText(VideoResolution_e resolution)
{
    return std::to_string(IpmxCommon::GetTranslateVideoFormat(resolution, VIDEO_FRAME_RATE_60));
}
std::string Hex(uint32_t value)
{
    // Eight digits and the terminator are the most a 32-bit value needs. The text is upper case
    // without prefix or padding, so 0x11 gives "11" and 0 gives "0".
    char text[16];
    snprintf(text, sizeof text, "%X", value);
    return text;
}

// One variable as its owner writes it.
struct Write_t
{
    std::string name;
    std::string instance;
    std::string value;
};

// Writes (as owners, or in one client transaction), pokes before them, then the clock moved on
// and what must hold afterwards (only the probes named).
struct Step_t
{
    // The defaults let a table row stop after the last part it needs: {{}, 100, {...}} only moves
    // the clock and checks. Expectations come before pokes in the argument list, so a row with
    // pokes but nothing to expect still has to give an empty map first.
    Step_t(std::vector<Write_t> w, uint64_t ms = 0, std::map<std::string, std::string> e = {},
           std::map<unsigned, uint32_t> p = {},
           std::optional<std::map<std::string, unsigned>> config = std::nullopt)
        : writes(std::move(w)),
          advanceMs(ms),
          expect(std::move(e)),
          pokes(std::move(p)),
          configVars(std::move(config))
    {
    }

    std::vector<Write_t> writes;
    // Counted from the moment the step's writes have settled and added up over the steps of a
    // case: 4900 and then 100 reach a 5000 ms time-out exactly. With 0 the clock stays where it
    // is, but the queued jobs still run.
    uint64_t advanceMs;
    // Keys must be names that Probe returns, or "commits" or "loss log", which Run adds; another
    // name makes the lookup throw instead of passing unnoticed.
    std::map<std::string, std::string> expect;
    // Set before the writes, so a value that reads back unchanged was not overwritten during the
    // step.
    std::map<unsigned, uint32_t> pokes;
    // Left unset, UpdateConfigVars is not called at all, which differs from calling it with a map
    // that lacks the expected keys.
    std::optional<std::map<std::string, unsigned>> configVars;  // the output controller's notice
};

// The steps of one case run on the same controller, so each starts from the state the one before
// it left, running time-outs included.
struct Case_t
{
    const char* what;
    UnitMode_e mode;
    std::vector<Step_t> steps;
};

// Holds one bench and one controller at a time; the table test builds and drops the pair once per
// case inside a single gtest test.
class ProcessingControllerTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // The controller was given the bench's server and schedule, so it has to go before the
        // bench. A second call, as gtest makes after the last case, finds both pointers empty and
        // does nothing.
        m_Controller.reset();
        m_Bench.reset();
    }

    void Build(UnitMode_e mode)
    {
        // The fixture object outlives a case, so what the previous case's subscriber heard would
        // otherwise count for this one.
        m_Osd.clear();
        m_Bench = std::make_unique<ControllerTestBench>(ControllerTestBench::Options{mode, ""});
        BoardDrivers& drivers = BenchDrivers();
        m_Bench->StartClock();
        m_Controller =
            std::make_unique<ProcessingController>(CSF::COid(".1"), m_Bench->Server(), m_Bench->Schedule(),
                                                   drivers.Mipi(), drivers.IpmxFpga(), drivers.Lt86121ex());
        // Collects the notices as a comma-separated list, so order and repetition can be checked:
        // on followed by off reads "1,0", and a second off would make it "1,0,0".
        m_Controller->SubscribeOsdControl(
            [this](bool on)
            {
                m_Osd += m_Osd.empty() ? "" : ",";
                m_Osd += on ? "1" : "0";
            });
        // Lets jobs queued during construction finish first, so they can neither overwrite the
        // first step's pokes nor add to its commit count.
        ASSERT_TRUE(m_Bench->Settle());
    }

    // The encoder group is not in the schema these tests build against: its notices come as
    // the engine would deliver them.
    void Apply(const Write_t& write)
    {
        // A search from position 0 backwards can match only at the start, so this is a prefix
        // test: videoencodeInputFormat matches, while videodecodeAspectRatioMode and
        // testmodeencodeEnable go through the server.
        if (write.name.rfind("videoencode", 0) == 0)
        {
            m_Controller->HandleEvent(write.name, CSF::COid(write.instance), "", write.value,
                                      CSF::CParam(write.value));
            return;
        }
        m_Bench->Set(write.name, write.instance, write.value);
    }

    // The order matters: log captures, pokes, writes, the configuration notice, settling, the
    // clock, then the probes. Settling before the clock moves makes a delay start at the step's
    // own change.
    void Run(const Step_t& step)
    {
        // Both captures live for one step only, so the counts below cover this step and not the
        // start-up or earlier steps.
        LogCapture fpgaLog("quorvale.VideoProcessFpgaHal", log4cpp::Priority::DEBUG);
        LogCapture controllerLog("qvl.processingcontroller", log4cpp::Priority::DEBUG);
        for (const auto& [reg, value] : step.pokes)
        {
            // The MIPI bridge model owns its port-format registers.
            if (reg == REG_MIPI_PORT0 || reg == REG_MIPI_PORT1)
                m_Bench->Board()
                    .ModelAs<SimMipiBridge>("mipibridge")
                    ->SetPortFormat(reg == REG_MIPI_PORT1, value);
            else
                m_Bench->Board().Fpga().Poke(reg, value);
        }
        // Every notice of the step arrives before the schedule runs the first job.
        for (const Write_t& w : step.writes)
        {
            Apply(w);
        }
        // Handed over before settling, so the output settings are already in place when the jobs
        // caused by the writes run.
        if (step.configVars)
        {
            m_Controller->UpdateConfigVars(*step.configVars);
        }
        ASSERT_TRUE(m_Bench->Settle());
        if (step.advanceMs != 0)
        {
            ASSERT_TRUE(m_Bench->Advance(step.advanceMs));
        }
        std::map<std::string, std::string> seen = Probe();
        // Commits are counted by the line the FPGA driver logs when it sets the clock mode. Three
        // variables changed in one step must give 1, and a change of the output video mode alone
        // 0.
        seen["commits"] = std::to_string(fpgaLog.Count("SetClockGenerate(): mode ="));
        seen["loss log"] = std::to_string(controllerLog.Count("Loss signal output mode 2"));
        // Only the probes a step names are compared; at() throws on a name that does not exist.
        for (const auto& [probe, value] : step.expect)
        {
            EXPECT_EQ(seen.at(probe), value) << probe;
        }
    }

    // Turns the state of the simulated hardware into text so that one map can hold it all. Values
    // are decimal except "channels" and "pixel format", which are hexadecimal.
    std::map<std::string, std::string> Probe()
    {
        SimRegisterSpace& fpga = m_Bench->Board().Fpga();
        const nlohmann::json mipi =
            m_Bench->Board().Model("mipibridge")->HandleControl({{"op", "mipi.state"}});
        bool power = false;
        // The result is checked too, because a failed read would leave power at false and look
        // like a line that is switched off.
        EXPECT_EQ(BenchDrivers().Gpio().GetValue(Lt86121exControlHal::POWER_5V_MIO,
                                                 GpioController::GPIO_PIN_TYPE_MIO, power),
                  0);
        auto* scaler = m_Bench->Board().ModelAs<SimVideoScaler>("videoscaler");
        const SimVideoScaler::Scaler_t h = scaler->State(SimVideoScaler::HORIZONTAL);
        const SimVideoScaler::Scaler_t v = scaler->State(SimVideoScaler::VERTICAL);
        // A field missing from the bridge's reply shows as "0" for "tx open" and "-1" for "black".
        // The scaler's input size comes from the horizontal stage and its output size from the
        // vertical one, so the two describe the whole conversion, not one stage.
        return {
            {"tpg", std::to_string(fpga.Peek(REG_TPG))},
            {"main", std::to_string(fpga.Peek(REG_MAIN))},
            {"thumbnail", std::to_string(fpga.Peek(REG_THUMBNAIL))},
            {"channels", Hex(fpga.Peek(REG_CHANNELS) & 0xFF)},
            {"clock", std::to_string(fpga.Peek(REG_CLOCK_MODE))},
            {"pixel format", Hex(fpga.Peek(REG_TIMING))},
            {"timing lines", std::to_string(fpga.Peek(REG_TIMING + 8) & 0xFFFF)},
            {"tx open", mipi.value("txOpen", false) ? "1" : "0"},
            {"black", std::to_string(mipi.value("blackFrame", -1))},
            {"5v", power ? "1" : "0"},
            {"osd", m_Osd},
            {"scaler in", std::to_string(h.inputWidth) + "x" + std::to_string(h.inputHeight)},
            {"scaler out", std::to_string(v.outputWidth) + "x" + std::to_string(v.outputHeight)},
        };
    }

    std::unique_ptr<ControllerTestBench> m_Bench;
    std::unique_ptr<ProcessingController> m_Controller;
    // Grows over all steps of a case, unlike the log counts, so a later step expects the full
    // history.
    std::string m_Osd;  // what the OSD subscriber heard, in order
};

// In the cases "1" stands for a signal that is present and "2" for one that is lost.
Write_t Status(const char* value)
{
    return {"inputselectionActiveInputStatus", ".0", value};
}
// A receiver following an IPMX stream, with the output settings the output controller hands on.
Step_t ReceiverOnIpmx(unsigned mode, unsigned modeTimeout, unsigned closeTimeout)
{
    // Used as a case's first step. It leaves the pattern register at the untouched mark, so a
    // later "tpg" of 85 means no pattern was switched on since. The mode time-out is in seconds: 5
    // takes effect at 5000 ms.
    return {{{"inputselectionActiveSrc", ".0", "3"}, {"inputselectionIpGroup", ".0", "1"}, Status("1")},
            0,
            {{"main", "3"}, {"tx open", "1"}, {"black", "0"}, {"5v", "1"}},
            {{REG_TPG, UNTOUCHED}, {REG_RECEIVE_STATUS, 0}},
            {{{"outputVideoMode", mode},
              {"outputVideoModeTimeout", modeTimeout},
              {"outputHdmi5vCloseTimeout", closeTimeout}}}};
}

TEST_F(ProcessingControllerTest, VideoPathCases)
{
    const std::string p1080 = FormatText(VIDEO_RESOLUTION_1920X1080);
    const std::string p2160 = FormatText(VIDEO_RESOLUTION_3840X2160);
    // The shift binds tighter than the OR, so the colour depth lands from bit 4 upwards above the
    // chroma format. Path 2 is given other values in that case, so a match shows path 1's format
    // was used.
    const uint32_t path1PixelFormat = IpmxCommon::GetTranslateChromaFormatValue(VIDEO_CHROMA_FORMAT_422) |
                                      IpmxCommon::GetTranslateColorDepth(VIDEO_COLOR_DEPTH_10) << 4U;
    // Delays are checked from both sides, just before and exactly at the limit. Mode 2 follows its
    // time-out, whereas mode 1 closes the output at 3900 + 100 = 4000 ms with a time-out of 1, and
    // mode 5 raises the OSD at 5900 + 100 = 6000 ms with a time-out of 10. For a cancelled delay
    // the clock runs past the old limit: lost for 3000 ms, back for 3000 ms, and still no black
    // frame at 6000 ms although 5000 was set.
    const Case_t cases[] = {
        {"several watched variables change before the commit runs",
         UNIT_MODE_RECEIVER,
         {{{{"inputselectionIpGroup", ".0", "2"},
            {"videodecodeAspectRatioMode", ".1", "2"},
            {"testmodedecodeEnable", ".1", "1"}},
           0,
           {{"commits", "1"}}}}},
        {"only the output video mode changes",
         UNIT_MODE_RECEIVER,
         {ReceiverOnIpmx(3, 1, 1),
          {{{"outputVideoMode", ".0", "2"}},
           0,
           {{"commits", "0"}, {"clock", "85"}, {"pixel format", "55"}, {"thumbnail", "3"}},
           {{REG_CLOCK_MODE, UNTOUCHED}, {REG_TIMING, UNTOUCHED}, {REG_THUMBNAIL, UNTOUCHED}}}}},
        {"receiver, loss of signal, mode 2, time-out 5",
         UNIT_MODE_RECEIVER,
         {ReceiverOnIpmx(2, 5, 1),
          {{Status("2")}, 0, {{"tx open", "1"}, {"5v", "1"}, {"loss log", "1"}, {"osd", ""}, {"black", "0"}}},
          {{}, 4900, {{"tpg", "85"}, {"main", "3"}, {"black", "0"}}},
          {{}, 100, {{"tpg", "2"}, {"main", "2"}, {"black", "2"}, {"thumbnail", "3"}}}}},
        {"signal back before the time-out",
         UNIT_MODE_RECEIVER,
         {ReceiverOnIpmx(2, 5, 1),
          {{Status("2")}, 3000, {{"black", "0"}}},
          {{Status("1")}, 0, {{"tx open", "1"}, {"black", "0"}}},
          {{}, 3000, {{"tpg", "85"}, {"main", "3"}, {"black", "0"}}}}},
        {"a receive status that is not 0 keeps the picture",
         UNIT_MODE_RECEIVER,
         {ReceiverOnIpmx(2, 1, 1),
          {{Status("2")}, 1000, {{"tpg", "85"}, {"black", "0"}}, {{REG_RECEIVE_STATUS, 1}}}}},
        {"mode 1: output closed 4000 ms after the loss, a return in time cancels",
         UNIT_MODE_RECEIVER,
         {ReceiverOnIpmx(1, 1, 1),
          {{Status("2")}, 3900, {{"tx open", "1"}, {"5v", "1"}}},
          {{}, 100, {{"tx open", "0"}}},
          {{Status("1")}, 0, {{"tx open", "1"}}},
          {{Status("2")}, 3000, {{"tx open", "1"}}},
          {{Status("1")}, 2000, {{"tx open", "1"}}}}},
        {"mode 4 with 5 V close time-out 0",
         UNIT_MODE_RECEIVER,
         {ReceiverOnIpmx(4, 1, 0), {{Status("2")}, 0, {{"5v", "0"}}}, {{Status("1")}, 0, {{"5v", "1"}}}}},
        {"mode 5 on a receiver: OSD after 6000 ms; a second switch-off is not heard",
         UNIT_MODE_RECEIVER,
         {ReceiverOnIpmx(5, 10, 1),
          {{Status("2")}, 5900, {{"osd", ""}}},
          {{}, 100, {{"osd", "1"}}},
          {{Status("1")}, 0, {{"osd", "1,0"}}},
          {{{"outputVideoMode", ".0", "3"}}, 0, {{"osd", "1,0"}}}}},
        {"receiver, test mode on",
         UNIT_MODE_RECEIVER,
         {ReceiverOnIpmx(2, 1, 1),
          {{{"testmodedecodeEnable", ".1", "1"}},
           0,
           {{"tpg", "0"}, {"main", "2"}, {"thumbnail", "3"}, {"black", "0"}, {"osd", ""}, {"clock", "2"}}}}},
        {"transmitter, test mode on: both channels scaled",
         UNIT_MODE_TRANSMITTER,
         {{{{"testmodeencodeEnable", ".1", "1"}},
           0,
           {{"tpg", "0"}, {"main", "2"}, {"channels", "0"}, {"clock", "2"}},
           {{REG_CHANNELS, 0x11}}}}},
        {"transmitter, input = path 1, path 2 differs",
         UNIT_MODE_TRANSMITTER,
         {{{{"inputselectionActiveSrc", ".0", "1"},
            {"videoencodeInputFormat", ".1", p1080},
            {"videoencodeOutputFormat", ".1", p1080},
            {"videoencodeOutputChromaFormat", ".1", std::to_string(VIDEO_CHROMA_FORMAT_422)},
            {"videoencodeOutputColorDepth", ".1", std::to_string(VIDEO_COLOR_DEPTH_10)},
            {"videoencodeOutputFormat", ".2", p2160},
            {"videoencodeOutputChromaFormat", ".2", "4"},
            {"videoencodeOutputColorDepth", ".2", "1"}},
           0,
           {{"main", "0"},
            {"thumbnail", "0"},
            {"channels", "1"},
            {"clock", "0"},
            {"pixel format", Hex(path1PixelFormat)},
            {"timing lines", "2160"},
            {"scaler in", "1920x1080"},
            {"scaler out", "3840x2160"}},
           {{REG_CHANNELS, 0x11}}}}},
        {"transmitter, input format 0: no channel written, the fallback input",
         UNIT_MODE_TRANSMITTER,
         {{{{"videoencodeOutputFormat", ".1", p1080}},
           0,
           {{"channels", "11"}, {"scaler in", "3840x2160"}, {"scaler out", "1920x1080"}},
           {{REG_CHANNELS, 0x11}}}}},
        {"transmitter, black frame only while the MIPI ports carry nothing",
         UNIT_MODE_TRANSMITTER,
         {{{{"outputVideoMode", ".0", "2"}, Status("1")}, 0, {{"black", "0"}}},
          {{Status("2")}, 1000, {{"black", "0"}, {"osd", ""}}, {{REG_MIPI_PORT0, 0}, {REG_MIPI_PORT1, 7}}},
          {{Status("1")}, 0, {{"black", "0"}}},
          {{Status("2")}, 1000, {{"black", "1"}}, {{REG_MIPI_PORT0, 0}, {REG_MIPI_PORT1, 0}}}}},
        {"IP group 2, active type 4, test pattern",
         UNIT_MODE_RECEIVER,
         {{{{"inputselectionActiveSrc", ".0", "3"}, {"inputselectionIpGroup", ".0", "2"}},
           0,
           {{"main", "4"}, {"thumbnail", "4"}}},
          {{{"inputselectionActiveSrc", ".0", "4"}}, 0, {{"main", "3"}, {"thumbnail", "3"}}},
          {{{"inputselectionActiveSrc", ".0", "3"}, {"testmodedecodeEnable", ".1", "1"}},
           0,
           {{"main", "2"}, {"thumbnail", "4"}}}}},
        {"configuration notices: without the keys nothing runs",
         UNIT_MODE_RECEIVER,
         {{{{"inputselectionActiveSrc", ".0", "3"}, {"inputselectionIpGroup", ".0", "1"}},
           0,
           {{"thumbnail", "3"}}},
          {{}, 0, {{"thumbnail", "85"}}, {{REG_THUMBNAIL, UNTOUCHED}}, {{{"outputVideoFormat", 1}}}},
          {{}, 0, {{"thumbnail", "3"}}, {{REG_THUMBNAIL, UNTOUCHED}}, {{{"outputVideoMode", 3}}}}}},
    };
    for (const Case_t& c : cases)
    {
        // Names the case, and below it the step, in each failure message, since all rows fail at
        // the same few lines of Run.
        SCOPED_TRACE(c.what);
        Build(c.mode);
        for (size_t i = 0; i < c.steps.size(); ++i)
        {
            SCOPED_TRACE("step " + std::to_string(i));
            Run(c.steps[i]);
        }
        // Needed before the next Build, which creates the new bench before it lets go of the old
        // one: two benches would share the one board, and the old controller would outlive the
        // bench it refers to.
        TearDown();
    }
}

// The function is static, so no bench is needed. The IP group counts only for an IP stream, where
// 1 gives IPMX and 2 gives AVC/HEVC.
TEST(ProcessingControllerInputSource, Mapping)
{
    // Group 2 is passed on purpose: an HDMI input must stay on MIPI whatever the group says.
    EXPECT_EQ(ProcessingController::GetInputSource(INPUT_TYPE_HDMI, 2), P::VIDEO_INPUT_MIPI);
    EXPECT_EQ(ProcessingController::GetInputSource(INPUT_TYPE_USBC, 1), P::VIDEO_INPUT_MIPI);
    EXPECT_EQ(ProcessingController::GetInputSource(INPUT_TYPE_IP_STREAM, 1), P::VIDEO_INPUT_IPMX);
    EXPECT_EQ(ProcessingController::GetInputSource(INPUT_TYPE_IP_STREAM, 2), P::VIDEO_INPUT_AVC_HEVC);
    // No input and the test generator both fall back to IPMX, even with group 2, which would
    // select AVC/HEVC for a stream.
    EXPECT_EQ(ProcessingController::GetInputSource(INPUT_TYPE_NONE, 2), P::VIDEO_INPUT_IPMX);
    EXPECT_EQ(ProcessingController::GetInputSource(INPUT_TYPE_TEST_GENERATOR, 2), P::VIDEO_INPUT_IPMX);
}
}  // namespace
