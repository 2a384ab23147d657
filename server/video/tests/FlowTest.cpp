// The flow calls of the input selection and the output side, in process on the simulated board
// under the manual clock: as the unit builds them (no generator, no mock output) they answer
// false; with a generator and a mock output in their lists the output side hands out the mock
// output's receiver and the input selection attaches it, starts the generator, and stops and
// detaches it again.
#include <gtest/gtest.h>

#include <memory>

#include "server/video/tests/BenchControllers.h"
#include "server/video/tests/CallWhileTheClockRuns.h"
#include "server/video/tests/FlowTestPeer.h"
#include "testing/Eventually.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"
#include "video/GeneratorInput.h"
#include "video/InputController.h"
#include "video/MockOutput.h"
#include "video/OutputController.h"

namespace
{

class FlowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Bench = std::make_unique<ControllerTestBench>(ControllerTestBench::Options{UNIT_MODE_RECEIVER, ""});
        BoardDrivers& drivers = BenchDrivers();
        m_Bench->StartClock();
        m_Input = MakeBenchInputController(*m_Bench, drivers);
        m_Output = MakeBenchOutputController(*m_Bench, drivers);
        ASSERT_TRUE(m_Bench->Settle());
    }
    void TearDown() override
    {
        m_Output.reset();
        m_Input.reset();
        m_Bench.reset();
    }

    // UnsubscribeFlow waits for the generator's last callbacks: on a second thread while the
    // bench moves the clock, bounded.
    bool UnsubscribeWhileTheClockRuns(const FlowReceiver_t& receiver)
    {
        return CallWhileTheClockRuns(
            "UnsubscribeFlow",
            [&] { return m_Input->UnsubscribeFlow(INPUT_TYPE_TEST_GENERATOR, 0, receiver); },
            [&] { return m_Bench->Advance(10, 10); });
    }

    std::unique_ptr<ControllerTestBench> m_Bench;
    std::unique_ptr<InputController> m_Input;
    std::unique_ptr<OutputController> m_Output;
};

TEST_F(FlowTest, TheUnitBuildsNoFlowEnds)
{
    FlowReceiver_t receiver;
    EXPECT_FALSE(m_Output->GetFlow(OUTPUT_TYPE_MOCK, 0, receiver));
    EXPECT_FALSE(m_Input->SubscribeFlow(INPUT_TYPE_TEST_GENERATOR, 0, receiver));
    EXPECT_FALSE(m_Input->UnsubscribeFlow(INPUT_TYPE_TEST_GENERATOR, 0, receiver));
}

TEST_F(FlowTest, GeneratorIntoMockOutputThroughTheControllers)
{
    MockOutput& mock =
        FlowTestPeer::AddMockOutput(*m_Output, std::make_unique<MockOutput>(false, m_Bench->Schedule()));
    GeneratorInput& generator = FlowTestPeer::AddGenerator(*m_Input);

    FlowReceiver_t receiver;
    EXPECT_FALSE(m_Output->GetFlow(OUTPUT_TYPE_MOCK, 1, receiver));
    EXPECT_FALSE(m_Output->GetFlow(static_cast<OutputType_e>(1), 0, receiver));
    EXPECT_FALSE(receiver.picture) << "a refused lookup leaves the receiver untouched";
    ASSERT_TRUE(m_Output->GetFlow(OUTPUT_TYPE_MOCK, 0, receiver));
    EXPECT_TRUE(receiver.picture == mock.GetFlow().picture);
    EXPECT_TRUE(receiver.sound == mock.GetFlow().sound);

    EXPECT_FALSE(m_Input->SubscribeFlow(INPUT_TYPE_TEST_GENERATOR, 1, receiver));
    EXPECT_FALSE(m_Input->SubscribeFlow(INPUT_TYPE_IP_STREAM, 0, receiver));
    EXPECT_EQ(mock.GetFrameCount(), 0u);
    ASSERT_TRUE(m_Input->SubscribeFlow(INPUT_TYPE_TEST_GENERATOR, 0, receiver));
    EXPECT_EQ(mock.GetFrameCount(), 1u) << "started: the first picture at once";
    EXPECT_EQ(mock.GetSoundCount(0), 1u);
    EXPECT_EQ(mock.GetSoundCount(1), 1u);
    ASSERT_TRUE(m_Bench->Advance(100, 10));
    EXPECT_TRUE(Eventually([&] { return mock.GetFrameCount() >= 3 && mock.GetSoundCount(1) >= 5; }));

    ASSERT_TRUE(UnsubscribeWhileTheClockRuns(receiver));
    const uint64_t frames = mock.GetFrameCount();
    ASSERT_TRUE(generator.Enable()) << "started again without the receiver";
    ASSERT_TRUE(m_Bench->Advance(200, 10));
    EXPECT_EQ(mock.GetFrameCount(), frames) << "detached";
    // Stopped again before the controller destroys it (its Disable needs the clock to move).
    ASSERT_TRUE(UnsubscribeWhileTheClockRuns(receiver));
}

}  // namespace
