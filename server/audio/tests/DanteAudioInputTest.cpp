// The Dante audio input in process, on the simulated board under the manual clock, with a
// stand-in engine of its own ticked by the test: the enable it watches, the receive filter
// that follows the Dante connector, the blocks in the FPGA's Dante window, the status and the
// engineering dump.
#include "audio/DanteAudioInput.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "audio/DantePcmDump.h"
#include "audio/tests/DanteControllerFixture.h"
#include "csf/COpS.h"
#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "drivers/FpgaMemAdapter.h"
#include "sim/models/SimAudioInterface.h"
#include "sim/models/SimIpPacketEngine.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "xp/CFs.h"

// The metadata the input took from its receiver.
class DanteAudioInputTestPeer
{
public:
    explicit DanteAudioInputTestPeer(DanteAudioInput& input) : m_Input(input) {}
    DanteAudio::AudioMetadata_t Metadata()
    {
        std::lock_guard<std::mutex> lock(m_Input.m_MetadataMutex);
        return m_Input.m_Metadata;
    }

private:
    DanteAudioInput& m_Input;
};

namespace
{

constexpr unsigned REG_RX_PORT_SELECT = 0x90310;
constexpr unsigned REG_DANTE_BLOCK = 0x90758;
constexpr unsigned FILTER_CPU = 4;

// The group "DanteDevice" of the audio routing controller, which these tests do not build:
// takes the client writes of dantedeviceNic so that they reach the input's subscription.
class DanteDeviceTable : public CSF::ICsfHandler
{
public:
    explicit DanteDeviceTable(CSF::CServerDataEngine& engine) : m_Engine(engine)
    {
        EXPECT_TRUE(m_Engine.CreateGroup("DanteDevice", CSF::COid(".1"), this).Success());
    }
    ~DanteDeviceTable() override { m_Engine.ForgetHandler(this); }
    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/) override
    {
        op.MarkExecuted(true);
    }

private:
    CSF::CServerDataEngine& m_Engine;
};

// The engine has 4 Rx channels, so a started receiver shows in the channel count.
class DanteAudioInputTest : public DanteControllerFixture
{
protected:
    void SetUp() override
    {
        SimDanteEngine::Options options;
        options.rxChannels = RX_CHANNELS;
        SetUpBench(options);
        // The bench's board is the program's: what a test before left there goes.
        ASSERT_TRUE(XP::CFs::DelFile(DantePcmDump::TRIGGER_FILE));
        ASSERT_TRUE(XP::CFs::DelFile(DanteAudioInput::DUMP_FILE));
        m_Device = std::make_unique<DanteDeviceTable>(m_Bench->Engine());
        m_Input = std::make_unique<DanteAudioInput>(m_Bench->Server(), CSF::COid(".1"), m_Bench->Schedule(),
                                                    Drivers().IpFpga(), Drivers().DanteAudio());
        ASSERT_TRUE(m_Bench->Settle());
    }

    void TearDown() override
    {
        m_Input.reset();
        m_Device.reset();
        DanteControllerFixture::TearDown();
    }

    SimAudioInterface& Audio() { return *m_Bench->Board().ModelAs<SimAudioInterface>("audiointerface"); }
    SimIpPacketEngine& Packets() { return *m_Bench->Board().ModelAs<SimIpPacketEngine>("ippacketengine"); }
    static unsigned Reg(unsigned offset) { return FpgaMemAdapter::Instance().Read(offset); }
    const int32_t* Window()
    {
        return reinterpret_cast<const int32_t*>(m_Bench->Board().Memory(
            SimAudioInterface::DANTE_WINDOW_BASE, SimAudioInterface::DANTE_WINDOW_SIZE));
    }

    // The audio routing controller's switch, as it writes it.
    void Enable(const std::string& value)
    {
        m_Bench->Set("danteaudioinputEnableStatus", ".1", value);
        ASSERT_TRUE(m_Bench->Settle());
    }
    // Starts the receiver and waits until it has taken the engine's layout.
    void StartReceiving()
    {
        Enable("1");
        ASSERT_TRUE(Eventually([&] { return ReceiverHasLayout(); }));
    }
    bool ReceiverHasLayout() { return DanteAudioInputTestPeer(*m_Input).Metadata().channels == RX_CHANNELS; }
    // One block of 32 frames from the engine (two periods), and the board's record of it.
    SimAudioInterface::Block NextBlock()
    {
        const uint32_t before = Audio().Blocks();
        m_Engine->Tick(2);
        EXPECT_TRUE(Eventually([&] { return Audio().Blocks() == before + 1; })) << Audio().Blocks() - before;
        return Audio().LastBlock();
    }

    static constexpr uint32_t RX_CHANNELS = 4;
    static constexpr uint64_t STATUS_MS = DanteAudioInput::STATUS_INTERVAL_MS;

    std::unique_ptr<DanteDeviceTable> m_Device;
    std::unique_ptr<DanteAudioInput> m_Input;
};

TEST_F(DanteAudioInputTest, StaysStoppedUntilEnabledAndTakesTrueAsOne)
{
    const uint32_t blocksBefore = Audio().Blocks();
    m_Engine->Tick(4);
    ASSERT_TRUE(m_Bench->Advance(STATUS_MS));
    const std::vector<std::pair<const char*, const char*>> defaults = {
        {"danteaudioinputActiveStatus", "2"},
        {"danteaudioinputChannels", "2"},
        {"danteaudioinputSampleRate", "3"},
        {"danteaudioinputSamplesPerPeriod", "16"},
        {"danteaudioinputSamplesPerChannel", "48000"},
        {"danteaudioinputMaxNumSamples", "0"},
        {"danteaudioinputSamplesMaxTimestampDiff", "0"}};
    for (const auto& [name, value] : defaults)
    {
        EXPECT_EQ(m_Bench->Get(name, ".1"), value) << name;
    }
    EXPECT_EQ(Audio().Blocks(), blocksBefore);
    EXPECT_NE(DanteAudioInputTestPeer(*m_Input).Metadata().channels, RX_CHANNELS);

    LogCapture log("qvl.DanteAudioInput.1");
    Enable("TRUE");
    ASSERT_TRUE(Eventually([&] { return ReceiverHasLayout(); }));
    EXPECT_EQ(log.Count("Start dante audio receive"), 1u);
    ASSERT_TRUE(m_Bench->Advance(STATUS_MS));
    EXPECT_EQ(m_Bench->Get("danteaudioinputChannels", ".1"), std::to_string(RX_CHANNELS));
    Enable("1");
    ASSERT_TRUE(m_Bench->Advance(STATUS_MS));
    EXPECT_EQ(log.Count("Start dante audio receive"), 1u) << "the same value again commits nothing";

    // Stopped again: the engine's periods reach the window no more.
    Enable("2");
    const uint32_t stopped = Audio().Blocks();
    m_Engine->Tick(4);
    ASSERT_TRUE(m_Bench->Advance(STATUS_MS));
    EXPECT_EQ(Audio().Blocks(), stopped);
}

TEST_F(DanteAudioInputTest, ReceiveFilterFollowsTheDanteConnector)
{
    // Built on the first connector (dantedeviceNic unreadable: connector 0, the first port).
    ASSERT_TRUE(Packets().HasRxEntry(0, FILTER_CPU));
    EXPECT_TRUE(Packets().GetRxEntry(0, FILTER_CPU).Enabled());

    ASSERT_TRUE(m_Bench->ClientSet({{"dantedeviceNic", ".1", "1"}}).Success());
    ASSERT_TRUE(m_Bench->Settle());
    ASSERT_TRUE(m_Bench->ClientSet({{"dantedeviceNic", ".1", "2"}}).Success());
    ASSERT_TRUE(m_Bench->Settle());
    const SimIpPacketEngine::RxEntry old = Packets().GetRxEntry(0, FILTER_CPU);
    const SimIpPacketEngine::RxEntry now = Packets().GetRxEntry(1, FILTER_CPU);
    EXPECT_EQ(old.control, 0x00004105u);
    EXPECT_EQ(now.control, 0x80004105u);
    EXPECT_EQ(now.ipHigh, 0xEFFFu);
    EXPECT_EQ(now.ipLowAndPort, 0x10E1u);
    EXPECT_EQ(Reg(REG_RX_PORT_SELECT), 1u);

    // The same connector again: both calls are made again (the entry is written anew).
    Packets().SetRxEntry(1, FILTER_CPU, SimIpPacketEngine::RxEntry{});
    ASSERT_TRUE(m_Bench->ClientSet({{"dantedeviceNic", ".1", "2"}}).Success());
    ASSERT_TRUE(m_Bench->Settle());
    EXPECT_EQ(Packets().GetRxEntry(1, FILTER_CPU).control, 0x80004105u);
}

TEST_F(DanteAudioInputTest, BlocksCycleOverFourPlacesOfTheWindow)
{
    StartReceiving();
    const uint32_t blockBytes = 32 * RX_CHANNELS * 4;
    uint64_t frame = m_Engine->Counter() * m_Engine->GetOptions().samplesPerPeriod;
    for (uint32_t n = 0; n < 5; ++n)
    {
        ASSERT_TRUE(m_Bench->Advance(10, 10));  // the time between two transfers, on the manual clock
        const SimAudioInterface::Block block = NextBlock();
        const uint32_t offset = (n % 4) * blockBytes;
        EXPECT_EQ(block.offset, offset) << n;
        EXPECT_EQ(block.length, blockBytes) << n;
        EXPECT_EQ(block.word, 0u);
        EXPECT_EQ(Reg(REG_DANTE_BLOCK), offset << 16 | blockBytes);
        const int32_t* samples = Window() + offset / 4;
        for (uint32_t j = 0; j < 32; ++j)
        {
            for (uint32_t k = 0; k < RX_CHANNELS; ++k)
            {
                ASSERT_EQ(samples[j * RX_CHANNELS + k], m_Engine->SourceSample(frame + j, k))
                    << n << "," << j;
            }
        }
        frame += 32;
    }

    // The status shows the engine's layout and the transfers; a clear empties the maxima.
    ASSERT_TRUE(m_Bench->Advance(STATUS_MS));
    EXPECT_EQ(m_Bench->Get("danteaudioinputMaxNumSamples", ".1"), "32");
    EXPECT_EQ(m_Bench->Get("danteaudioinputSamplesMaxTimestampDiff", ".1"), "10000000");
    ASSERT_TRUE(m_Bench->ClientSet({{"danteaudioinputClearStatusApply", ".1", "1"}}).Success());
    ASSERT_TRUE(m_Bench->Advance(STATUS_MS));
    EXPECT_EQ(m_Bench->Get("danteaudioinputMaxNumSamples", ".1"), "0");
    EXPECT_EQ(m_Bench->Get("danteaudioinputSamplesMaxTimestampDiff", ".1"), "0");
    EXPECT_EQ(m_Bench->Get("danteaudioinputActiveStatus", ".1"), "2") << "no second of sound yet";
}

TEST_F(DanteAudioInputTest, DumpAppendsEveryBlockWhileTheSwitchExists)
{
    StartReceiving();
    ASSERT_TRUE(XP::CFs::WriteFile(DantePcmDump::TRIGGER_FILE, ""));
    static_cast<void>(NextBlock());
    static_cast<void>(NextBlock());
    // The receiver appends a block to the dump after it placed it in the window, where
    // NextBlock saw it.
    const std::string dump = m_Bench->Root() + DanteAudioInput::DUMP_FILE;
    const uintmax_t twoBlocks = 2u * 32 * RX_CHANNELS * 4;
    const auto dumpSize = [&]
    {
        std::error_code error;
        const uintmax_t size = std::filesystem::file_size(dump, error);
        return error ? 0 : size;
    };
    EXPECT_TRUE(Eventually([&] { return dumpSize() == twoBlocks; })) << dumpSize();

    // The block after the switch went is not appended: the receiver handled it before it
    // placed the next one.
    ASSERT_TRUE(XP::CFs::DelFile(DantePcmDump::TRIGGER_FILE));
    static_cast<void>(NextBlock());
    static_cast<void>(NextBlock());
    EXPECT_EQ(dumpSize(), twoBlocks);
}

}  // namespace
