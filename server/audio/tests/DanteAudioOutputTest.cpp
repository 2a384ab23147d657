// The Dante audio output in process, on the simulated board under the manual clock, with a
// stand-in engine of its own: the reads from the FPGA's output ring, the commit that a client's
// enable or latency makes, and the state of the selected source in the status.
#include "audio/DanteAudioOutput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/tests/DanteControllerFixture.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"

namespace
{

using Blocks = std::vector<XP::CSlice<int>>;

// Ticks the engine one period at a time, about every millisecond, while it lives: the sender's
// runner counts as active only while periods arrive.
class EngineTicker
{
public:
    explicit EngineTicker(SimDanteEngine& engine)
        : m_Thread(
              [this, &engine]
              {
                  while (!m_Stop)
                  {
                      engine.Tick(1);
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  }
              })
    {
    }
    ~EngineTicker()
    {
        m_Stop = true;
        m_Thread.join();
    }

private:
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

}  // namespace

class DanteAudioOutputTest : public DanteControllerFixture
{
protected:
    void SetUp() override
    {
        SimDanteEngine::Options options;
        options.txChannels = TX_CHANNELS;
        SetUpBench(options);
        m_Output = std::make_unique<DanteAudioOutput>(m_Bench->Server(), CSF::COid(".1"), m_Bench->Schedule(),
                                                      Drivers().DanteAudio());
        ASSERT_TRUE(m_Bench->Settle());
    }

    void TearDown() override
    {
        m_Output.reset();
        DanteControllerFixture::TearDown();
    }

    // The first words of the window, word i holding i + 1.
    void FillWindow(uint32_t words)
    {
        int32_t* window = Window();
        for (uint32_t i = 0; i < words; ++i)
        {
            window[i] = static_cast<int32_t>(i + 1);
        }
    }
    void Client(const std::vector<std::vector<std::string>>& writes)
    {
        ASSERT_TRUE(m_Bench->ClientSet(writes).Success());
        ASSERT_TRUE(m_Bench->Settle());
    }
    std::string ActiveAfterStatusRun()
    {
        EXPECT_TRUE(m_Bench->Advance(DanteAudioOutput::STATUS_INTERVAL_MS));
        return m_Bench->Get("danteaudiooutputActiveStatus", ".1");
    }

    static constexpr uint32_t TX_CHANNELS = 3;

    std::unique_ptr<DanteAudioOutput> m_Output;
};

// The sender is stopped (never enabled): the test calls the subscriber as its worker would.
TEST_F(DanteAudioOutputTest, ChunksAreReadInTurnFromTheEightKibRing)
{
    FillWindow(DanteAudioOutput::RING_BYTES / 4 + 64);
    const struct
    {
        uint32_t channels;
        std::vector<uint32_t> offsets;  // of the reads in turn
    } cases[] = {
        // 256 bytes each: 32 reads fill the ring exactly, the 33rd starts it again.
        {2,
         []
         {
             std::vector<uint32_t> o;
             for (uint32_t n = 0; n <= 32; ++n)
                 o.push_back(n % 32 * 256);
             return o;
         }()},
        // 384 bytes: the read at 8064 runs 256 bytes past the ring's end (not split), and the
        // next one goes on from there, less the ring's length.
        {3, {0,    384,  768,  1152, 1536, 1920, 2304, 2688, 3072, 3456, 3840, 4224,
             4608, 4992, 5376, 5760, 6144, 6528, 6912, 7296, 7680, 8064, 256}},
    };
    for (const auto& c : cases)
    {
        DanteAudio::AudioMetadata_t metadata;
        metadata.channels = c.channels;
        m_Output->GetAudioMetadata(metadata);
        for (size_t n = 0; n < c.offsets.size(); ++n)
        {
            Blocks blocks;
            m_Output->GetAudioData(32, blocks);
            ASSERT_EQ(blocks.size(), 1u);
            ASSERT_EQ(blocks[0].GetLength(), 32u * c.channels);
            EXPECT_EQ(blocks[0][0], static_cast<int>(c.offsets[n] / 4 + 1)) << c.channels << " read " << n;
            EXPECT_EQ(blocks[0][32 * c.channels - 1], static_cast<int>(c.offsets[n] / 4 + 32 * c.channels))
                << c.channels << " read " << n;
        }
        Blocks none;
        m_Output->GetAudioData(0, none);
        EXPECT_TRUE(none.empty());
        // The next case starts from the ring's start: the commit rewinds, as a restart does.
        Client({{"danteaudiooutputTxLatency", ".1", std::to_string(c.channels)}});
    }
}

TEST_F(DanteAudioOutputTest, EnableAndLatencyRestartTheSenderAndTheSourceOnlyTheStatus)
{
    LogCapture log("qvl.DanteAudioOutput.1");
    EXPECT_EQ(m_Bench->Get("danteaudiooutputTxLatency", ".1"), "5");
    Client({{"danteaudiooutputEnable", ".1", "1"}});
    EXPECT_EQ(log.Count("Start dante audio send"), 1u);
    Client({{"danteaudiooutputEnable", ".1", "1"}});
    Client({{"danteaudiooutputAudioSource", ".1", "2"}});
    Client({{"danteaudiooutputVolumeControl", ".1", "50"}, {"danteaudiooutputMuteEnable", ".1", "1"}});
    EXPECT_EQ(log.Count("Start dante audio send"), 1u) << "none of these restarts the sender";
    Client({{"danteaudiooutputTxLatency", ".1", "10"}});
    EXPECT_EQ(log.Count("Start dante audio send"), 2u);
    EXPECT_EQ(m_Bench->Get("danteaudiooutputTxLatency", ".1"), "10");

    // The sender takes the engine's layout at its reset; the status shows it.
    {
        EngineTicker ticker(*m_Engine);
        ASSERT_TRUE(Eventually(
            [&]
            {
                return m_Bench->Advance(DanteAudioOutput::STATUS_INTERVAL_MS) &&
                       m_Bench->Get("danteaudiooutputChannels", ".1") == std::to_string(TX_CHANNELS);
            },
            std::chrono::milliseconds(10000), std::chrono::milliseconds(20)));
    }
    Client({{"danteaudiooutputEnable", ".1", "2"}});
    EXPECT_EQ(log.Count("Start dante audio send"), 2u);
    EXPECT_EQ(ActiveAfterStatusRun(), "2");
}

TEST_F(DanteAudioOutputTest, ActiveNeedsARunningSenderAndASourceWithSound)
{
    Client({{"danteaudiooutputEnable", ".1", "1"}});
    EngineTicker ticker(*m_Engine);
    // Wait until the sender runs with the engine: with a source that always has sound (5, the
    // test tone, which has no state) the output turns active.
    Client({{"danteaudiooutputAudioSource", ".1", "5"}});
    ASSERT_TRUE(Eventually([&] { return ActiveAfterStatusRun() == "1"; }, std::chrono::milliseconds(10000),
                           std::chrono::milliseconds(20)));

    struct Step
    {
        std::vector<std::vector<std::string>> status;  // status writes of the sources' owners
        std::string source;
        std::string active;
    };
    const Step steps[] = {
        {{}, "0", "1"},
        {{}, "4", "2"},  // the IP audio row has no connection status yet
        {{{"inputselectionAudioIpGroup", ".0", "1"}, {"ipmxinputConnectionStatus", ".1.1.2.1", "1"}},
         "4",
         "1"},
        {{{"inputselectionAudioIpGroup", ".0", "2"}}, "4", "2"},
        {{{"ipmxinputConnectionStatus", ".2.1.2.1", "1"}}, "4", "1"},
        {{{"danteaudioinputActiveStatus", ".1", "2"}}, "2", "2"},
        {{{"danteaudioinputActiveStatus", ".1", "1"}}, "2", "1"},
        {{{"hdmiinputAudioSourceType", ".1", "1"}}, "1", "2"},
        {{{"hdmiinputAudioSourceType", ".1", "3"}}, "1", "1"},
        {{{"analogaudioInputStatus", ".1", "2"}}, "3", "2"},
        {{{"analogaudioInputStatus", ".1", "1"}}, "3", "1"},
        {{}, "6", "1"},
    };
    for (const Step& step : steps)
    {
        for (const std::vector<std::string>& write : step.status)
        {
            m_Bench->Set(write.at(0), write.at(1), write.at(2));
        }
        Client({{"danteaudiooutputAudioSource", ".1", step.source}});
        EXPECT_EQ(ActiveAfterStatusRun(), step.active) << "source " << step.source;
    }

    // The server core's correction of the source (a status write, no operation) counts too.
    m_Bench->Set("analogaudioInputStatus", ".1", "2");
    m_Bench->Set("danteaudiooutputAudioSource", ".1", "3");
    EXPECT_EQ(ActiveAfterStatusRun(), "2");
}
