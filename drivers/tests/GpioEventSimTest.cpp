// GPIO edge events through the simulated board: a level set with qvlsim, as a process test
// drives a board, reaches the callback GpioEventHandler calls.
#include "drivers/GpioEventHandler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/tests/SimBoardFixture.h"
#include "testing/TestPaths.h"
#include "xp/CCommandRunner.h"

namespace
{

class GpioEventSimTest : public SimBoardFixture
{
protected:
    // MIO 35: kernel line 369, an input at 1.
    static constexpr unsigned kPin = 35;
    static constexpr unsigned kLine = 369;

    void SetUp() override
    {
        SimBoardFixture::SetUp();
        m_tree->Write("/sys/class/gpio/export", "");
        for (const auto& [name, text] :
             {std::pair{"direction", "in\n"}, {"value", "1\n"}, {"edge", "none\n"}})
            m_tree->Write("/sys/class/gpio/gpio369/" + std::string(name), text);
        // The tool is started from inside the board root, as the board's own programs are.
        std::filesystem::create_directories(m_root + "/usr/bin");
        std::filesystem::copy_file(QVLSIM_PATH, m_root + "/usr/bin/qvlsim");
        ASSERT_TRUE(StartBoard());
        HW::CHardwareSeam::Install(m_board.get());
    }

    // One "gpio.set" through qvlsim; its reply.
    nlohmann::json SetLevel(int level)
    {
        XP::CCommandRunner::Options options;
        options.captureOutput = true;
        options.timeLimitMs = 60000;
        const auto result =
            XP::CCommandRunner::Run({"/usr/bin/qvlsim", "--root", m_root, "gpio.set",
                                     "line=" + std::to_string(kLine), "value=" + std::to_string(level)},
                                    options);
        EXPECT_EQ(result.exitStatus, 0) << result.output;
        return nlohmann::json::parse(result.output, nullptr, false);
    }

    // Waits until `count` edges were reported, at most 10 s.
    bool WaitForEdges(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_edges.size() >= count; });
    }

    void OnEdge(unsigned pin, int level)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_edges.emplace_back(pin, level);
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<unsigned, int>> m_edges;  // guarded by m_mutex
};

TEST_F(GpioEventSimTest, EdgeSetWithQvlsimReachesTheCallback)
{
    GpioController gpio;
    GpioEventHandler events(gpio);
    ASSERT_GE(events.AddEvent(kPin, GpioController::GPIO_PIN_TYPE_MIO, GpioController::GPIO_PIN_EDGE_FALLING,
                              [this](unsigned pin, int level) { OnEdge(pin, level); }),
              0);
    EXPECT_EQ(m_tree->Read("/sys/class/gpio/gpio369/edge"), "falling");

    EXPECT_EQ(SetLevel(0)["edge"], true);
    ASSERT_TRUE(WaitForEdges(1));
    // A rising edge is not the kind the line watches; the next falling one is.
    EXPECT_EQ(SetLevel(1)["edge"], false);
    EXPECT_EQ(SetLevel(0)["edge"], true);
    ASSERT_TRUE(WaitForEdges(2));

    std::lock_guard<std::mutex> lock(m_mutex);
    EXPECT_EQ(m_edges, (std::vector<std::pair<unsigned, int>>{{kPin, 0}, {kPin, 0}}));
}

}  // namespace
