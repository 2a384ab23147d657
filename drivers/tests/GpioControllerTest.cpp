// GPIO lines on a board root whose sysfs GPIO tree is plain files: what the driver writes is
// what the files hold afterwards.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "drivers/GpioController.h"
#include "drivers/GpioEventHandler.h"
#include "testing/LogCapture.h"
#include "testing/TestBoardRoot.h"

namespace
{

namespace fs = std::filesystem;

// Gives each test a fresh board root and a controller of its own, so no line or export text
// carries over from one test to the next.
class GpioTest : public ::testing::Test
{
protected:
    // The export file starts empty, so its content later tells whether the driver exported a line
    // and which one.
    void SetUp() override { Write("/sys/class/gpio/export", ""); }

    // An exported line as the kernel shows it.
    void AddLine(unsigned number, const std::string& direction, const std::string& value)
    {
        const std::string dir = "/sys/class/gpio/gpio" + std::to_string(number);
        fs::create_directories(m_Root + dir);
        // Callers pass the text with a newline, as the kernel shows it, while the driver writes
        // without one. That is how the tests tell an untouched "in\n" from a rewritten "in".
        Write(dir + "/direction", direction);
        Write(dir + "/value", value);
        Write(dir + "/edge", "none\n");
    }
    void Write(const std::string& path, const std::string& text) { m_Board.Write(path, text); }
    std::string Read(const std::string& path) const { return m_Board.Read(path); }

    // Must stay declared before m_Root, which is initialised from it.
    TestBoardRoot m_Board{TestBoardRoot::Tree_e::Empty, "qvl-gpio"};
    const std::string m_Root = m_Board.Root();
    GpioController m_Gpio;
};

TEST_F(GpioTest, KernelNumbersAndTheLastLine)
{
    struct Case
    {
        unsigned pin;
        GpioController::GpioPinType_e type;
        unsigned number;
        int result;
    };
    const auto mio = GpioController::GPIO_PIN_TYPE_MIO;
    const auto emio = GpioController::GPIO_PIN_TYPE_EMIO;
    // MIO lines start at 334 and EMIO lines at 412, so MIO 30 is 364 and EMIO 95 is 507, the last
    // valid line. MIO pins have no limit of their own: 80 gives 414, the same line as EMIO 2. Both
    // 412 + 96 and 334 + 174 reach 508 and are refused.
    const Case cases[] = {
        {0, mio, 334, 0},
        {30, mio, 364, 0},
        {80, mio, 414, 0},
        {0, emio, 412, 0},
        {95, emio, 507, 0},
        {96, emio, 508, -1},
        {174, mio, 508, -1},
        // Any type other than EMIO counts as MIO.
        {1, static_cast<GpioController::GpioPinType_e>(7), 335, 0},
    };
    for (const Case& c : cases)
    {
        unsigned number = 0;
        EXPECT_EQ(m_Gpio.GetGpioNum(c.pin, c.type, number), c.result) << c.pin;
        // The number is filled in even when the call returns -1.
        EXPECT_EQ(number, c.number) << c.pin;
    }
}

TEST_F(GpioTest, RefusedLineWritesNothing)
{
    LogCapture log("qvl.gpiocontroller");
    // Starts true so that a refused read which cleared it would be noticed.
    bool value = true;
    EXPECT_EQ(m_Gpio.SetValue(96, GpioController::GPIO_PIN_TYPE_EMIO, true), -1);
    EXPECT_EQ(m_Gpio.GetValue(174, GpioController::GPIO_PIN_TYPE_MIO, value), -1);
    EXPECT_TRUE(value);
    EXPECT_EQ(Read("/sys/class/gpio/export"), "");
    EXPECT_EQ(log.Count("Get GPIO num failed, gpio num 508 is greater than the max num"), 2u);
    EXPECT_EQ(log.Count("Get GPIO num failed"), 4u);  // both lines, twice
}

TEST_F(GpioTest, SetValueExportsOnlyAMissingLineAndKeepsAnOutput)
{
    // Line 23 missing: exported first (on the unit the kernel then makes its folder).
    EXPECT_EQ(m_Gpio.SetValue(23, GpioController::GPIO_PIN_TYPE_MIO, true), 0);
    // 334 + 23 = 357.
    EXPECT_EQ(Read("/sys/class/gpio/export"), "357");

    AddLine(334, "out\n", "0\n");
    Write("/sys/class/gpio/export", "");
    EXPECT_EQ(m_Gpio.SetValue(0, GpioController::GPIO_PIN_TYPE_MIO, true), 0);
    EXPECT_EQ(Read("/sys/class/gpio/export"), "");
    EXPECT_EQ(Read("/sys/class/gpio/gpio334/direction"), "out\n");  // not rewritten
    EXPECT_EQ(Read("/sys/class/gpio/gpio334/value"), "1");
    EXPECT_EQ(m_Gpio.SetValue(0, GpioController::GPIO_PIN_TYPE_MIO, false), 0);
    EXPECT_EQ(Read("/sys/class/gpio/gpio334/value"), "0");
}

TEST_F(GpioTest, DirectionIsWrittenOnlyWhenItDiffers)
{
    // One line already has the wanted direction and the other does not, so the same request must
    // leave the first file alone and rewrite the second.
    AddLine(364, "in\n", "1\n");
    AddLine(369, "out\n", "0\n");
    EXPECT_EQ(m_Gpio.SetDirection(364, GpioController::GPIO_DIRECTION_IN), 0);
    EXPECT_EQ(Read("/sys/class/gpio/gpio364/direction"), "in\n");
    EXPECT_EQ(m_Gpio.SetDirection(369, GpioController::GPIO_DIRECTION_IN), 0);
    EXPECT_EQ(Read("/sys/class/gpio/gpio369/direction"), "in");
    // The value 0 is written as "out". The call above left the line at "in", so this is a real
    // change.
    EXPECT_EQ(m_Gpio.SetDirection(369, static_cast<GpioController::GpioDirectionType_e>(0)), 0);
    EXPECT_EQ(Read("/sys/class/gpio/gpio369/direction"), "out");
}

TEST_F(GpioTest, EdgeTexts)
{
    AddLine(364, "in\n", "1\n");
    // Of the values tried, 2, 3 and 4 select an edge and the others, 0, 1 and 7, give "none".
    const std::pair<int, const char*> cases[] = {{0, "none"},    {1, "none"}, {2, "rising"},
                                                 {3, "falling"}, {4, "both"}, {7, "none"}};
    for (const auto& [edge, text] : cases)
    {
        EXPECT_EQ(m_Gpio.SetGpioEdge(364, static_cast<GpioController::GpioPinEdgeType_e>(edge)), 0);
        // The file starts as "none\n", so the first round also shows that the edge, unlike the
        // direction, is written when the line already has it.
        EXPECT_EQ(Read("/sys/class/gpio/gpio364/edge"), text) << edge;
    }
}

TEST_F(GpioTest, GetValueReadsTheLevel)
{
    AddLine(364, "out\n", "1\n");
    bool value = false;
    EXPECT_EQ(m_Gpio.GetValue(30, GpioController::GPIO_PIN_TYPE_MIO, value), 0);
    EXPECT_TRUE(value);
    // Reading a level has a side effect: the line was an output and GetValue turned it into an
    // input.
    EXPECT_EQ(Read("/sys/class/gpio/gpio364/direction"), "in");
    Write("/sys/class/gpio/gpio364/value", "0\n");
    EXPECT_EQ(m_Gpio.GetValue(30, GpioController::GPIO_PIN_TYPE_MIO, value), 0);
    EXPECT_FALSE(value);
    // Unreadable: -1 and the output untouched.
    Write("/sys/class/gpio/gpio364/value", "");
    // The last good read left false, so true is set here to make an unwanted write visible.
    value = true;
    EXPECT_EQ(m_Gpio.GetValue(30, GpioController::GPIO_PIN_TYPE_MIO, value), -1);
    EXPECT_TRUE(value);
}

// The event thread waits in poll without a time-out; the destructor must still return at
// once, with no event registered and with one.
TEST_F(GpioTest, EventHandlerShutsDownWhileItsThreadPolls)
{
    AddLine(369, "out\n", "1\n");
    // The first round has no event registered, the second has one.
    for (int withEvent = 0; withEvent < 2; ++withEvent)
    {
        // Taken outside the inner block, so the measured time includes the destructor of the event
        // handler.
        const auto start = std::chrono::steady_clock::now();
        {
            GpioEventHandler events(m_Gpio);
            if (withEvent != 0)
            {
                const int fd = events.AddEvent(35, GpioController::GPIO_PIN_TYPE_MIO,
                                               GpioController::GPIO_PIN_EDGE_FALLING, [](unsigned, int) {});
                EXPECT_GE(fd, 0);
                EXPECT_EQ(Read("/sys/class/gpio/gpio369/direction"), "in");
                EXPECT_EQ(Read("/sys/class/gpio/gpio369/edge"), "falling");
            }
            usleep(20 * 1000);  // let the thread reach poll
        }
        // Far above the 20 ms sleep, so a slow machine does not fail the test.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

TEST_F(GpioTest, AddEventOnAnUnusableLineFails)
{
    LogCapture log("qvl.gpioeventhandler");
    GpioEventHandler events(m_Gpio);
    EXPECT_EQ(events.AddEvent(96, GpioController::GPIO_PIN_TYPE_EMIO, GpioController::GPIO_PIN_EDGE_BOTH,
                              [](unsigned, int) {}),
              -1);
    // Line 35 not exported and no kernel to make its folder: the value file cannot be opened.
    EXPECT_EQ(events.AddEvent(35, GpioController::GPIO_PIN_TYPE_MIO, GpioController::GPIO_PIN_EDGE_BOTH,
                              [](unsigned, int) {}),
              -1);
    // One message per failure, each naming its own cause.
    EXPECT_EQ(log.Count("Failed to create pin num 96 event"), 1u);
    EXPECT_EQ(log.Count("Failed to open gpio /sys/class/gpio/gpio369/value file"), 1u);
}

}  // namespace
