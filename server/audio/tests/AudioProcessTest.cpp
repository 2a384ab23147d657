// quorvaled's audio routing on a fresh simulated board, driven with qvlctl and the simulation's
// control socket: the Dante service started through the board's init script when Dante audio
// is needed, its configuration file (compared with jq), the analog port's policing and the
// measured transmit rate in both unit modes, and a build without Dante.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/SimControlClient.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"

using CSF::CDaemonHarness;

namespace
{

constexpr unsigned REG_AUDIO_TX_SAMPLE_RATE = 0x91360;
const std::string DANTE_CONFIG = "/var/config/dante_data/capability/dante.json";

class AudioProcessTest : public ::testing::Test
{
protected:
    void Start(bool transmitter, const std::function<void(const std::string&)>& prepare = {})
    {
        CDaemonHarness::Options options;
        options.daemonPath = QVL_DAEMON_PATH;
        options.prepareBoard = prepare;
        ASSERT_TRUE(m_Daemon.Start(options)) << m_Daemon.Log();
        if (transmitter)
        {
            ASSERT_TRUE(m_Daemon.BecomeTransmitter()) << m_Daemon.Log();
        }
        ASSERT_TRUE(m_Sim.ConnectRoot(m_Daemon.Root(), 30000));
    }
    // The board's Dante service says whether its stand-in engine runs.
    bool EngineRuns()
    {
        ChildProcess check;
        return check.Run({"env", "QVL_ROOT=" + m_Daemon.Root(), m_Daemon.Root() + "/etc/init.d/dante",
                          "check"}) == 0;
    }

    std::string Read(const std::string& unitPath) const
    {
        std::ifstream in(m_Daemon.Root() + unitPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // jq's answer to a filter over the file at a host path.
    static std::string Jq(const std::string& filter, const std::string& hostPath)
    {
        ChildProcess jq;
        EXPECT_EQ(jq.Run({"jq", "-cS", filter, hostPath}), 0) << jq.Stderr();
        return jq.Stdout();
    }
    void SetRegister(unsigned offset, unsigned value)
    {
        nlohmann::json reply;
        ASSERT_TRUE(m_Sim.Call({{"op", "fpga.write"}, {"offset", offset}, {"value", value}}, &reply))
            << reply.dump();
    }

    CDaemonHarness m_Daemon;
    SimControlClient m_Sim;
};

TEST_F(AudioProcessTest, DanteAudioStartsTheServiceThroughItsScript)
{
    Start(false);
    ASSERT_TRUE(m_Daemon.Set({"inputselectionAudioSource.0=2"}));
    EXPECT_TRUE(m_Daemon.Reaches("danteaudioinputEnableStatus.1", "1"));
    EXPECT_TRUE(EventuallyFromProcess(
        [&] { return Read("/var/log/stub-calls.log").find("/etc/init.d/dante start") != std::string::npos; }))
        << Read("/var/log/stub-calls.log");
    // The stand-in engine runs: the service's check says so (the stub logs the call before the
    // script has started the engine).
    EXPECT_TRUE(EventuallyFromProcess([&] { return EngineRuns(); }));

    // No longer needed, the service keeps running until its idle checks run out or a new
    // configuration comes: then it is stopped, and its engine ends.
    ASSERT_TRUE(m_Daemon.Set({"inputselectionAudioSource.0=4"}));
    EXPECT_TRUE(m_Daemon.Reaches("danteaudioinputEnableStatus.1", "2"));
    EXPECT_TRUE(EngineRuns());
    ASSERT_TRUE(m_Daemon.Set({"dantedevicePrefix.1=XYZ"}));
    EXPECT_TRUE(EventuallyFromProcess(
        [&] { return Read("/var/log/stub-calls.log").find("/etc/init.d/dante stop") != std::string::npos; }))
        << Read("/var/log/stub-calls.log");
    EXPECT_TRUE(EventuallyFromProcess([&] { return !EngineRuns(); }));
}

TEST_F(AudioProcessTest, TheDeviceSettingsChangeOnlyTheirTwoValuesInTheServiceFile)
{
    Start(false);
    const std::string file = m_Daemon.Root() + DANTE_CONFIG;
    const std::string original = m_Daemon.Root() + "/original.json";
    std::filesystem::copy_file(file, original);
    ASSERT_TRUE(m_Daemon.Set({"dantedevicePrefix.1=ABC", "dantedeviceNic.1=2"}));
    EXPECT_TRUE(EventuallyFromProcess([&] { return Jq(".product.devicePrefix", file) == "\"ABC\"\n"; }));
    EXPECT_EQ(Jq(".network.interfaces[0]", file), "\"eth1\"\n");
    const std::string rest = "del(.product.devicePrefix) | del(.network.interfaces[0])";
    EXPECT_EQ(Jq(rest, file), Jq(rest, original));
}

TEST_F(AudioProcessTest, AnOutputPortRewritesAnalogSourcesInBothModes)
{
    for (const bool transmitter : {false, true})
    {
        SCOPED_TRACE(transmitter ? "transmitter" : "receiver");
        if (!transmitter)
        {
            Start(false);
        }
        else
        {
            m_Sim.Close();
            ASSERT_TRUE(m_Daemon.BecomeTransmitter()) << m_Daemon.Log();
            ASSERT_TRUE(m_Sim.ConnectRoot(m_Daemon.Root(), 30000));
        }
        const std::string fallback = transmitter ? "1" : "4";
        // The unit-mode defaults and the policing agree.
        EXPECT_TRUE(m_Daemon.Reaches("inputselectionAudioSource.0", fallback));
        ASSERT_TRUE(m_Daemon.Set({"analogaudioDirection.1=1"}));
        ASSERT_TRUE(m_Daemon.Set({"inputselectionAudioSource.0=3", "analogaudioInputAudioSource.1=3"}));
        ASSERT_TRUE(m_Daemon.Set({"analogaudioDirection.1=2"}));
        for (const char* name : {"inputselectionAudioSource.0", "analogaudioInputAudioSource.1"})
        {
            EXPECT_TRUE(m_Daemon.Reaches(name, fallback));
        }
    }
}

TEST_F(AudioProcessTest, TheMeasuredRateIsPublishedOnWholeSteps)
{
    Start(true);
    SetRegister(REG_AUDIO_TX_SAMPLE_RATE, 48000);
    EXPECT_TRUE(m_Daemon.Reaches("st2110outputaudioMeasuredSampleRate.1", "48000"));
    // A move of 1023 Hz is kept back. The analog input status, published by the same status run
    // before the rate, shows two runs have passed with the new reading.
    SetRegister(REG_AUDIO_TX_SAMPLE_RATE, 48000 + 1023);
    for (const unsigned status : {0u, 1u})
    {
        nlohmann::json reply;
        ASSERT_TRUE(
            m_Sim.Call({{"model", "audiointerface"}, {"op", "audio.analogInput"}, {"value", status}}, &reply))
            << reply.dump();
        EXPECT_TRUE(m_Daemon.Reaches("analogaudioInputStatus.1", status != 0 ? "1" : "2"));
    }
    EXPECT_EQ(m_Daemon.Get("st2110outputaudioMeasuredSampleRate.1"), "48000");
    SetRegister(REG_AUDIO_TX_SAMPLE_RATE, 48000 + 1024);
    EXPECT_TRUE(m_Daemon.Reaches("st2110outputaudioMeasuredSampleRate.1", "49024"));
}

TEST_F(AudioProcessTest, TheAutoPacketIntervalFollowsTheHdmiRateAndManualKeepsTheClients)
{
    Start(true);
    auto hdmiRate = [&](unsigned hz)
    {
        nlohmann::json reply;
        EXPECT_TRUE(m_Sim.Call({{"model", "audiointerface"}, {"op", "audio.pcmRate"}, {"value", hz}}, &reply))
            << reply.dump();
        EXPECT_TRUE(m_Daemon.Reaches("hdmiinputAudioChannelSamples.1", std::to_string(hz)));
    };
    const struct
    {
        unsigned hz;
        const char* interval;
    } steps[] = {{48000, "1"}, {32000, "2"}, {48000, "1"}};
    for (const auto& step : steps)
    {
        hdmiRate(step.hz);
        EXPECT_TRUE(m_Daemon.Reaches("st2110outputaudioPacketInterval.1", step.interval)) << step.hz;
    }
    ASSERT_TRUE(
        m_Daemon.Set({"st2110outputaudioPacketIntervalMode.1=2", "st2110outputaudioPacketInterval.1=2"}));
    hdmiRate(32000);
    hdmiRate(48000);
    EXPECT_EQ(m_Daemon.Get("st2110outputaudioPacketInterval.1"), "2");
}

TEST_F(AudioProcessTest, WithoutDanteThereIsNoDanteDevice)
{
    Start(false,
          [](const std::string& root)
          {
              std::ofstream(root + "/usr/share/subsystems/baseFeatures.json")
                  << R"({"BaseFeatures": {"Dante": {"Feature_e": 3, "SupportState": "Unsupported"}}})";
          });
    ASSERT_TRUE(m_Daemon.Set({"inputselectionAudioSource.0=2"}));
    EXPECT_TRUE(m_Daemon.Reaches("inputselectionAudioSource.0", "2"));
    std::string out;
    std::string err;
    EXPECT_NE(m_Daemon.Qvlctl({"dump", "DanteDevice"}, out, err) == 0 &&
                  out.find("dantedevicePrefix") != std::string::npos,
              true)
        << out;
    EXPECT_EQ(Read("/var/log/stub-calls.log").find("/etc/init.d/dante"), std::string::npos);
}

}  // namespace
