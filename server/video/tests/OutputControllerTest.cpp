// Output composition in process, on the simulated board under the manual clock: the outputs it
// builds, the output format derived from each source with its fallbacks, the decode test mode,
// and the output settings handed on after every derivation.
#include "video/OutputController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/video/tests/BenchControllers.h"
#include "sim/SimBoard.h"
#include "sim/models/SimLt86121ex.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"

namespace
{

class OutputControllerTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        m_Output.reset();
        m_Bench.reset();
    }

    void Build(UnitMode_e mode, const std::vector<std::vector<std::string>>& stored = {})
    {
        m_Bench = std::make_unique<ControllerTestBench>(ControllerTestBench::Options{mode, ""});
        m_Bench->Board().ModelAs<SimLt86121ex>("lt86121ex")->SetHotPlug(true);
        for (const std::vector<std::string>& value : stored)
        {
            m_Bench->Set(value.at(0), value.at(1), value.at(2));
        }
        BoardDrivers& drivers = BenchDrivers();
        m_Bench->StartClock();
        m_Output = MakeBenchOutputController(*m_Bench, drivers);
        m_Output->SubscribeConfigVars(
            [this](OutputController::ConfigVars_t values)
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Config = values;
                ++m_Runs;
            });
        ASSERT_TRUE(m_Bench->Settle());
    }

    void Notice(const std::string& name, const std::string& instance, const std::string& value)
    {
        m_Bench->Set(name, instance, value);
        ASSERT_TRUE(m_Bench->Settle());
    }
    // format/timing standard/chroma/depth/process chroma/process depth as published.
    std::string Published()
    {
        std::string text;
        for (const char* name :
             {"outputVideoFormat", "outputVideoTimingStandard", "outputVideoChromaFormat",
              "outputVideoColorDepth", "outputVideoProcessChromaFormat", "outputVideoProcessColorDepth"})
        {
            text += (text.empty() ? "" : "/") + m_Bench->Get(name, ".0");
        }
        return text;
    }

    std::unique_ptr<ControllerTestBench> m_Bench;
    std::mutex m_Mutex;
    OutputController::ConfigVars_t m_Config;
    std::atomic<unsigned> m_Runs{0};
    std::unique_ptr<OutputController> m_Output;
};

// Both unit modes build the same set: one HDMI output (which takes the reset-HDMI functors);
// no mock output, so no flow.
TEST_F(OutputControllerTest, BothModesBuildTheSameOutputs)
{
    for (UnitMode_e mode : {UNIT_MODE_RECEIVER, UNIT_MODE_TRANSMITTER})
    {
        SCOPED_TRACE("unit mode " + std::to_string(mode));
        Build(mode);
        const XP::CFunctor<void()> functor([] {});
        EXPECT_EQ(m_Output->SubscribeResetHdmi(functor), 1u);
        EXPECT_EQ(m_Output->UnsubscribeResetHdmi(functor), 0u);
        ASSERT_TRUE(m_Bench->Advance(2000));
        EXPECT_EQ(m_Bench->Get("hdmioutputHotPlugStatus", ".1"), "1") << "the HDMI output's status job runs";
        FlowReceiver_t receiver;
        EXPECT_FALSE(m_Output->GetFlow(OUTPUT_TYPE_MOCK, 0, receiver));
        TearDown();
    }
}

// Source 4 (the generator) reads nothing: after start the initial values; the HDMI output gets
// the display type; the output settings go on with exactly their three keys.
TEST_F(OutputControllerTest, GeneratorKeepsTheInitialValuesAndSettingsGoOn)
{
    Build(UNIT_MODE_RECEIVER, {{"inputselectionActiveSrc", ".0", "4"},
                               {"hdmiinputVideoFormat", ".1", "41"},
                               {"outputVideoMode", ".0", "4"},
                               {"outputVideoModeTimeout", ".0", "30"},
                               {"outputHdmi5vCloseTimeout", ".0", "7"}});
    EXPECT_EQ(Published(), "60/0/3/3/3/3");
    EXPECT_EQ(m_Bench->Get("hdmioutputVideoFormat", ".1"), "60");
    // The first derivation ran before anyone subscribed; any input notice derives again.
    Notice("inputselectionActiveVideoFormat", ".0", "16");
    EXPECT_EQ(Published(), "60/0/3/3/3/3");
    std::lock_guard<std::mutex> lock(m_Mutex);
    EXPECT_EQ(m_Config,
              (OutputController::ConfigVars_t{
                  {"outputVideoMode", 4}, {"outputVideoModeTimeout", 30}, {"outputHdmi5vCloseTimeout", 7}}));
}

// An IP stream: the decoder's pairs; a pair the decoder left at 0 comes from the input
// selection's active picture, the converted one alone when only it is 0; so does the format
// while the video wall gives none.
TEST_F(OutputControllerTest, IpStreamFallsBackPairByPair)
{
    Build(UNIT_MODE_RECEIVER, {{"inputselectionActiveSrc", ".0", "3"},
                               {"inputselectionActiveVideoFormat", ".0", "16"},
                               {"inputselectionActiveVideoChromaFormat", ".0", "2"},
                               {"inputselectionActiveVideoColorDepth", ".0", "1"},
                               {"videodecodeOutputTimingStandard", ".1", "1"}});
    EXPECT_EQ(Published(), "16/1/2/1/2/1");
    EXPECT_EQ(m_Bench->Get("hdmioutputVideoFormat", ".1"), "16");

    Notice("videodecodeOutputChromaFormat", ".1", "4");
    Notice("videodecodeOutputColorDepth", ".1", "2");
    EXPECT_EQ(Published(), "16/1/4/2/2/1");
    Notice("videodecodeConvertOutputChromaFormat", ".1", "3");
    EXPECT_EQ(Published(), "16/1/4/2/3/0") << "a pair with one member set is kept as it is";
    Notice("videodecodeConvertOutputColorDepth", ".1", "2");
    EXPECT_EQ(Published(), "16/1/4/2/3/2");
    const unsigned runs = m_Runs;
    Notice("videodecodeOutputColorDepth", ".1", "0");
    EXPECT_EQ(m_Runs, runs) << "a notice of 0 records nothing";
}

// Decode test mode on a receiver: the test pattern's format, the process pair equal to the
// output pair, the timing standard as it was. Its format notices while it is off post nothing.
TEST_F(OutputControllerTest, DecodeTestModePublishesTheTestPattern)
{
    Build(UNIT_MODE_RECEIVER, {{"inputselectionActiveSrc", ".0", "1"},
                               {"hdmiinputVideoFormat", ".1", "41"},
                               {"hdmiinputVideoTimingStandard", ".1", "1"},
                               {"hdmiinputVideoChromaFormat", ".1", "3"},
                               {"hdmiinputVideoBitDepth", ".1", "2"},
                               {"testmodedecodeVideoFormat", ".1", "16"},
                               {"testmodedecodeVideoChromaFormat", ".1", "4"},
                               {"testmodedecodeVideoColorDepth", ".1", "1"}});
    EXPECT_EQ(Published(), "41/1/3/2/3/2");
    const unsigned runs = m_Runs;
    Notice("testmodedecodeVideoFormat", ".1", "17");
    Notice("videodecodeOutputChromaFormat", ".1", "4");
    EXPECT_EQ(m_Runs, runs) << "nothing derived again";

    Notice("testmodedecodeEnable", ".1", "1");
    EXPECT_EQ(Published(), "17/1/4/1/4/1");
    Notice("testmodedecodeVideoColorDepth", ".1", "3");
    EXPECT_EQ(Published(), "17/1/4/3/4/3");
    Notice("testmodedecodeEnable", ".1", "2");
    EXPECT_EQ(Published(), "41/1/3/2/3/2");
}

// A transmitter has no decode test mode: its notices change nothing.
TEST_F(OutputControllerTest, TransmitterIgnoresTheDecodeTestMode)
{
    Build(UNIT_MODE_TRANSMITTER, {{"inputselectionActiveSrc", ".0", "1"},
                                  {"hdmiinputVideoFormat", ".1", "41"},
                                  {"hdmiinputVideoChromaFormat", ".1", "1"},
                                  {"hdmiinputVideoBitDepth", ".1", "1"}});
    EXPECT_EQ(Published(), "41/0/1/1/1/1");
    Notice("testmodedecodeEnable", ".1", "1");
    Notice("hdmiinputVideoChromaFormat", ".1", "4");
    EXPECT_EQ(Published(), "41/0/4/1/4/1");
}

}  // namespace
