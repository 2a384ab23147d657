#include "sim/models/SimFrameBufferWriter.h"

#include <cstdint>
#include <ostream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/models/SimLt8668sx.h"
#include "sim/tests/SimBoardFixture.h"
#include "testing/Eventually.h"
#include "testing/ManualClockScope.h"
#include "xp/CClock.h"

namespace
{
constexpr uint64_t WRITER = SimFrameBufferWriter::DEFAULT_BASE;
constexpr uint64_t COMPANION = WRITER + SimFrameBuffer::COMPANION_OFFSET;

SimLt8668sx::Timing Timing(unsigned width, unsigned height, unsigned hTotal, unsigned vTotal, unsigned khz)
{
    SimLt8668sx::Timing t;
    t.width = width;
    t.height = height;
    t.hTotal = hTotal;
    t.vTotal = vTotal;
    t.pixelClockKhz = khz;
    return t;
}

const SimLt8668sx::Timing P1080_60 = Timing(1920, 1080, 2200, 1125, 148500);
const SimLt8668sx::Timing P720_50 = Timing(1280, 720, 1980, 750, 74250);
const SimLt8668sx::Timing NO_PICTURE{};

// A board with the frame writer following the HDMI receiver chip's model, the writer's core
// programmed for a small 8-bit 4:2:2 frame into its safe addresses and started.
class SimFrameBufferWriterInputTest : public SimBoardFixture
{
protected:
    void Start(const nlohmann::json& writerEntry)
    {
        WriteDescription(
            {{"fpga", {{"base", "0x80000000"}, {"size", "0x20000000"}}},
             {"i2c", {"/dev/i2c-1"}},
             {"memory", {{{"name", "codec-ddr"}, {"base", "0x87B000000"}, {"size", "0x3000000"}}}},
             {"models",
              {writerEntry,
               {{"name", "lt8668sx"}, {"type", "lt8668sx"}, {"bus", "/dev/i2c-1"}, {"address", "0x43"}}}}});
        m_board = std::make_unique<SimBoard>(m_root);
        ASSERT_TRUE(m_board->Start());
        SimRegisterSpace& fpga = m_board->Fpga();
        fpga.Write32(WRITER + 0x10, 64);   // width
        fpga.Write32(WRITER + 0x18, 32);   // height
        fpga.Write32(WRITER + 0x20, 64);   // stride
        fpga.Write32(WRITER + 0x28, 18);   // 8-bit 4:2:2 semi-planar
        fpga.Write32(WRITER + 0x30, 0x7B000000);
        fpga.Write32(WRITER + 0x34, 0x8);
        fpga.Write32(WRITER + 0x3C, 0x7C000000);
        fpga.Write32(WRITER + 0x40, 0x8);
        fpga.Write32(COMPANION + 0x18, 1);
        fpga.Write32(WRITER, SimFrameBuffer::CONTROL_START);
        ASSERT_TRUE(Writer().IsRunning());
    }

    SimFrameBufferWriter& Writer() { return *m_board->ModelAs<SimFrameBufferWriter>("framebufwriter"); }
    SimLt8668sx& Chip() { return *m_board->ModelAs<SimLt8668sx>("lt8668sx"); }

    // Frames ended over one second of the XP clock.
    uint64_t FramesInASecond()
    {
        const uint64_t before = Writer().FramesWritten();
        const uint32_t rate = Writer().Rate();
        if (rate != 0)
        {
            EXPECT_TRUE(WaitersAtLeast(1));  // the model's ticker waits on the clock
        }
        XP::CClock::Advance(1000);
        // The ticker takes the ticks the jump passed one after another: wait until it has taken
        // them all (every frame of the rate), then for a moment more, so that extra frames show.
        EXPECT_TRUE(Eventually([&] { return Writer().FramesWritten() - before >= rate; }));
        EXPECT_FALSE(Eventually([&] { return Writer().FramesWritten() - before > rate; },
                                std::chrono::milliseconds(200)));
        return Writer().FramesWritten() - before;
    }

    ManualClockScope m_Clock;  // made before the board, so the model's ticker runs on it
};

struct RateCase_t
{
    const char* label;
    SimLt8668sx::Timing input;
    uint32_t maxRate;  // 0: none in the entry
    uint64_t frames;   // in a second
};

void PrintTo(const RateCase_t& c, std::ostream* os)
{
    *os << c.label;
}

class SimFrameBufferWriterRateTest : public SimFrameBufferWriterInputTest,
                                     public ::testing::WithParamInterface<RateCase_t>
{
};

// The frames come at the input's rate, capped by the entry's maxRate, and none without a
// picture; the chip still shows the input's own timing (what the encoder is told).
TEST_P(SimFrameBufferWriterRateTest, FramesFollowTheInputsRate)
{
    const RateCase_t& c = GetParam();
    nlohmann::json entry = {{"name", "framebufwriter"}, {"type", "framebufwriter"}, {"input", "lt8668sx"}};
    if (c.maxRate != 0)
    {
        entry["maxRate"] = c.maxRate;
    }
    Start(entry);
    Chip().SetTiming(c.input);
    EXPECT_EQ(FramesInASecond(), c.frames);
    EXPECT_EQ(SimLt8668sx::FrameRate(Chip().Input()), SimLt8668sx::FrameRate(c.input));
    EXPECT_EQ(m_board->HandleControl({{"model", "framebufwriter"}, {"op", "status"}})["rate"], c.frames);
}

INSTANTIATE_TEST_SUITE_P(Inputs, SimFrameBufferWriterRateTest,
                         ::testing::Values(RateCase_t{"p1080_60", P1080_60, 0, 60},
                                           RateCase_t{"p720_50", P720_50, 0, 50},
                                           RateCase_t{"p1080_60_capped_at_30", P1080_60, 30, 30},
                                           RateCase_t{"cap_above_the_input", P720_50, 60, 50},
                                           RateCase_t{"no_picture", NO_PICTURE, 0, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

// A source that comes and goes: no frames before it, its rate while it sends, none once it has
// gone; frames on request stay possible, a set rate is refused while the input decides.
TEST_F(SimFrameBufferWriterInputTest, FramesComeAndGoWithThePicture)
{
    Start({{"name", "framebufwriter"}, {"type", "framebufwriter"}, {"input", "lt8668sx"}, {"rate", 30}});
    EXPECT_EQ(FramesInASecond(), 0u) << "frames without a picture";
    Chip().SetTiming(P1080_60);
    EXPECT_EQ(FramesInASecond(), 60u);
    Chip().SetTiming(NO_PICTURE);
    EXPECT_EQ(FramesInASecond(), 0u) << "frames after the picture went";
    EXPECT_FALSE(m_board->HandleControl({{"model", "framebufwriter"}, {"op", "set_rate"}, {"fps", 30}})["ok"]);
    EXPECT_TRUE(m_board->HandleControl({{"model", "framebufwriter"}, {"op", "frame"}})["ok"]);
}
}  // namespace
