#pragma once
// The bench of the Dante controllers' tests: ControllerTestBench on a unit with Dante, the
// board's Dante segment setting naming a segment of the test's own, a stand-in engine on it that
// the test ticks, and no real-time threads (as on the simulated board). A test builds its
// controller with BoardDrivers() after SetUpBench and destroys it before the fixture ends.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "audio/dante/tests/DanteTestSupport.h"
#include "sim/SimBoard.h"
#include "sim/dante-engine/SimDanteEngine.h"
#include "sim/models/SimAudioInterface.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"
#include "xp/CFs.h"

namespace DanteTest
{

constexpr const char* FEATURES_WITH_DANTE =
    R"({"BaseFeatures": {"Ipmx": {"Feature_e": 1, "SupportState": "Supported"},)"
    R"( "Dante": {"Feature_e": 3, "SupportState": "Supported"}}})";
constexpr const char* FEATURES_WITHOUT_DANTE =
    R"({"BaseFeatures": {"Ipmx": {"Feature_e": 1, "SupportState": "Supported"},)"
    R"( "Dante": {"Feature_e": 3, "SupportState": "Unsupported"}}})";

}  // namespace DanteTest

class DanteControllerFixture : public testing::Test
{
protected:
    // The bench, the setting and the engine (options.name is set here); the bench's clock runs.
    void SetUpBench(SimDanteEngine::Options options)
    {
        m_Bench = std::make_unique<ControllerTestBench>(
            ControllerTestBench::Options{UNIT_MODE_RECEIVER, DanteTest::FEATURES_WITH_DANTE});
        ASSERT_TRUE(XP::CFs::WriteFile("/etc/quorvale/dante-segment", m_Name + "\n"));
        options.name = m_Name;
        m_Engine = std::make_unique<SimDanteEngine>(options);
        static_cast<void>(BenchDrivers());
        m_Bench->StartClock();
    }
    void TearDown() override
    {
        m_Engine.reset();
        m_Bench.reset();
    }

    static BoardDrivers& Drivers() { return BenchDrivers(); }
    // The FPGA's Dante window, as the board's memory holds it.
    int32_t* Window()
    {
        return reinterpret_cast<int32_t*>(m_Bench->Board().Memory(SimAudioInterface::DANTE_WINDOW_BASE,
                                                                  SimAudioInterface::DANTE_WINDOW_SIZE));
    }

    DanteTest::NoRealTimeThreads m_Policy;
    std::string m_Name = DanteTest::UniqueName();
    std::unique_ptr<ControllerTestBench> m_Bench;
    std::unique_ptr<SimDanteEngine> m_Engine;
};
