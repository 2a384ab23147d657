// The LED drivers and the I/O expander driver against the LED chip and NCA9555 models of
// the simulated board.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <iterator>
#include <utility>
#include <vector>

#include "drivers/GpioLedController.h"
#include "drivers/I2cLedController.h"
#include "drivers/Nca9555ControlHal.h"
#include "drivers/tests/PeripheralBoard.h"
#include "sim/SimI2cBus.h"
#include "sim/models/SimLedDriverChip.h"
#include "sim/models/SimNca9555.h"
#include "testing/LogCapture.h"
#include "testing/SteppedRun.h"

namespace
{

using ByteWrites = std::vector<std::pair<uint8_t, uint8_t>>;
using ExpanderAccess = SimNca9555::Access;
constexpr auto EMIO = GpioController::GPIO_PIN_TYPE_EMIO;

// The board is a member, and googletest builds a new fixture object for each test, so registers
// poked or devices swapped in one test do not reach the next.
class LedAndExpanderTest : public ::testing::Test
{
protected:
    // Maps the I2C address a case expects to the model sitting there. An address outside the three
    // listed ones falls through to the USB 2 chip, which the cases name as 0x32, so a mistyped
    // address in a new case would be compared with that chip instead of failing here.
    SimLedDriverChip& Chip(uint8_t address)
    {
        switch (address)
        {
            case 0x35:
                return m_Board.Model<SimLedDriverChip>("led-ir-in");
            case 0x33:
                return m_Board.Model<SimLedDriverChip>("led-ir-out");
            case 0x34:
                return m_Board.Model<SimLedDriverChip>("led-usb1");
            default:
                return m_Board.Model<SimLedDriverChip>("led-usb2");
        }
    }
    SimNca9555& Expander20() { return m_Board.Model<SimNca9555>("expander-20"); }
    SimNca9555& Expander21() { return m_Board.Model<SimNca9555>("expander-21"); }

    PeripheralBoard m_Board;
};

// Each case lights the LED twice. The first call leaves a different colour on, the second is the
// one whose exact write list is compared, so both the order and the number of register writes are
// fixed by this test.
TEST_F(LedAndExpanderTest, TurnLedOnResetsEnablesAndWritesOneColour)
{
    struct Case
    {
        int index;
        int color;
        int brightness;
        uint8_t address;
        // Expected duty: the brightness clamped to 0-100, scaled to 255 and rounded up. 25 % is
        // 63.75 and gives 64, 1 % is 2.55 and gives 3.
        uint8_t duty;
        // First of the colour's three duty registers, 0x16 plus the colour. Colour 5 is treated as
        // 2 and so starts at 0x18.
        uint8_t firstRegister;
    };
    const Case cases[] = {
        {0, 1, 12, 0x35, 31, 0x17},    // 12 % of 255 rounded up
        {3, 2, 25, 0x32, 64, 0x18},    //
        {7, 5, 25, 0x32, 64, 0x18},    // any other index is USB 2, any other colour is 2
        {1, 0, 100, 0x33, 255, 0x16},  //
        {2, 1, 150, 0x34, 255, 0x17},  // clamped to 100 %
        {2, 0, -5, 0x34, 0, 0x16},     // clamped to 0 %, the reset and enable still go out
        {0, 2, 1, 0x35, 3, 0x18},      //
    };
    I2cLedController leds(m_Board.Bus1());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message()
                     << "index " << c.index << " colour " << c.color << " brightness " << c.brightness);
        // The colour lit first is (color + 1) % 3. For colour 5 that is 0, which still differs
        // from the 2 that colour 5 ends up as.
        SimLedDriverChip& chip = Chip(c.address);
        // Another colour lit before: the reset must leave only the new one.
        EXPECT_EQ(leds.TurnLedOn(static_cast<I2cLedController::LedIndex_e>(c.index),
                                 static_cast<I2cLedController::LedColor_e>((c.color + 1) % 3), 100),
                  0);
        // Drops the writes of the first call, so the comparison below sees the second call alone.
        chip.ClearWrites();

        EXPECT_EQ(leds.TurnLedOn(static_cast<I2cLedController::LedIndex_e>(c.index),
                                 static_cast<I2cLedController::LedColor_e>(c.color), c.brightness),
                  0);
        const uint8_t k = c.firstRegister;
        // Reset, enable, then the same duty in three registers that lie 3 apart. Colour 1 starts
        // at 0x17 and goes on to 0x1A and 0x1D.
        EXPECT_EQ(chip.Writes(), (ByteWrites{{0x3F, 0xFF},
                                             {0x00, 0x40},
                                             {k, c.duty},
                                             {uint8_t(k + 3), c.duty},
                                             {uint8_t(k + 6), c.duty}}));
        EXPECT_TRUE(chip.Enabled());
        // With a duty of 0 the chip stays enabled but no colour counts as lit, hence -1. Otherwise
        // k - 0x16 turns the first register back into the colour, 0x18 into 2.
        EXPECT_EQ(chip.LitColor(), c.duty ? k - 0x16 : -1);
    }
}

TEST_F(LedAndExpanderTest, TurnLedOffAndAMissingChip)
{
    I2cLedController leds(m_Board.Bus1());
    ASSERT_EQ(leds.TurnLedOn(I2cLedController::LED_INDEX_USB1, I2cLedController::LED_COLOR_2, 25), 0);
    Chip(0x34).ClearWrites();
    EXPECT_EQ(leds.TurnLedOff(I2cLedController::LED_INDEX_USB1), 0);
    // Switching off is the single write that also opens TurnLedOn. It is enough to clear both the
    // colour and the enable, as the next two checks show.
    EXPECT_EQ(Chip(0x34).Writes(), (ByteWrites{{0x3F, 0xFF}}));
    EXPECT_EQ(Chip(0x34).LitColor(), -1);
    EXPECT_FALSE(Chip(0x34).Enabled());

    // No LED chip answers on the other bus: the last write's failure is the result.
    I2cLedController nowhere(m_Board.Bus0());
    EXPECT_EQ(nowhere.TurnLedOn(I2cLedController::LED_INDEX_IR_IN, I2cLedController::LED_COLOR_0, 50), -1);
    EXPECT_EQ(nowhere.TurnLedOff(I2cLedController::LED_INDEX_IR_IN), -1);
}

TEST_F(LedAndExpanderTest, FrontLedsAreMioLinesThreeAndFour)
{
    GpioLedController leds(m_Board.Gpio());
    EXPECT_EQ(leds.TurnGreenLedOnOff(true), 0);
    EXPECT_EQ(leds.TurnAmberLedOnOff(false), 0);
    EXPECT_EQ(m_Board.Line(3), 1);
    EXPECT_EQ(m_Board.Line(4), 0);
    EXPECT_EQ(m_Board.Direction(3), "out");
    EXPECT_EQ(leds.TurnGreenLedOnOff(false), 0);
    EXPECT_EQ(leds.TurnAmberLedOnOff(true), 0);
    EXPECT_EQ(m_Board.Line(3), 0);
    EXPECT_EQ(m_Board.Line(4), 1);
}

// Port ids run across both expanders: 0-15 belong to 0x20 and 16-31 to 0x21. The rest of the id
// picks port and bit, so 20 is pin 4 of 0x21 (port 0, mask 0x10) and 9 is port 1 bit 1 of 0x20
// (mask 0x02).
TEST_F(LedAndExpanderTest, GetPortValueReadsTheInputBitOfTheRightExpander)
{
    Nca9555ControlHal expanders(m_Board.Bus0(), m_Board.Bus1(), m_Board.Gpio());
    Expander21().SetInputs(0, 0x10);
    Expander20().SetInputs(1, 0x00);
    Expander20().ClearAccesses();
    Expander21().ClearAccesses();
    EXPECT_EQ(expanders.GetPortValue(static_cast<Nca9555ControlHal::Nca9555PortId_e>(20)), 1);
    // An access is a write flag, a register and a value. Exactly one read of input register 0 is
    // expected, and the other expander must stay idle.
    EXPECT_EQ(Expander21().Accesses(), (std::vector<ExpanderAccess>{{false, 0, 0x10}}));
    EXPECT_TRUE(Expander20().Accesses().empty());
    // 0xEF sets the whole port except bit 4, so a result of 0 shows that the neighbouring pins do
    // not leak into the answer.
    Expander21().SetInputs(0, 0xEF);
    EXPECT_EQ(expanders.GetPortValue(static_cast<Nca9555ControlHal::Nca9555PortId_e>(20)), 0);

    Expander21().ClearAccesses();
    Expander20().SetInputs(1, 0x02);
    EXPECT_EQ(expanders.GetPortValue(static_cast<Nca9555ControlHal::Nca9555PortId_e>(9)), 1);
    EXPECT_EQ(Expander20().Accesses(), (std::vector<ExpanderAccess>{{false, 1, 0x02}}));
    EXPECT_TRUE(Expander21().Accesses().empty());

    // No such pin: nothing is read.
    Expander20().ClearAccesses();
    // 32 is the first id past the two 16-pin expanders. The result 0 is the same as for a low pin,
    // so a caller cannot tell the two apart by the value.
    EXPECT_EQ(expanders.GetPortValue(static_cast<Nca9555ControlHal::Nca9555PortId_e>(32)), 0);
    EXPECT_TRUE(Expander20().Accesses().empty());
    EXPECT_TRUE(Expander21().Accesses().empty());
}

// For each pin the test checks the direction change first and the level second. The order matters:
// the last SetPortIo leaves the pin an output, which is what lets GetPortValue read back the
// driven level.
TEST_F(LedAndExpanderTest, PinChangesAreReadModifyWritesOfOneBit)
{
    struct Case
    {
        int id;
        bool onFirst;  // expander 0x21
        uint8_t reg;   // configuration register of the pin's port
        uint8_t bit;
    };
    // Both ends of a port, a pin in the second port, and the same for expander 0x21. Id 26 is pin
    // 10 there, so port 1 bit 2 and configuration register 7.
    const Case cases[] = {
        {0, false, 6, 0}, {7, false, 6, 7}, {12, false, 7, 4}, {16, true, 6, 0}, {26, true, 7, 2}};
    Nca9555ControlHal expanders(m_Board.Bus0(), m_Board.Bus1(), m_Board.Gpio());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "id " << c.id);
        SimNca9555& chip = c.onFirst ? Expander21() : Expander20();
        SimNca9555& other = c.onFirst ? Expander20() : Expander21();
        const auto id = static_cast<Nca9555ControlHal::Nca9555PortId_e>(c.id);
        const auto mask = static_cast<uint8_t>(1U << c.bit);
        // Starts with the pin's own bit clear and a mixed pattern around it. For id 12 the mask is
        // 0x10, so the register goes from 0x4A to 0x5A and back.
        chip.Poke(c.reg, 0x5A & ~mask);
        chip.ClearAccesses();
        other.ClearAccesses();

        expanders.SetPortIo(id, Nca9555ControlHal::PORT_INPUT);
        // One read followed by one write of the same register. A set bit makes the pin an input,
        // and the other seven bits go back as they were read.
        EXPECT_EQ(chip.Accesses(),
                  (std::vector<ExpanderAccess>{{false, c.reg, uint8_t(0x5A & ~mask)},
                                               {true, c.reg, uint8_t((0x5A & ~mask) | mask)}}));
        expanders.SetPortIo(id, Nca9555ControlHal::PORT_OUTPUT);
        EXPECT_EQ(chip.Peek(c.reg), 0x5A & ~mask);

        // The output bit takes value & 1; an output pin reads back what it drives.
        const auto output = static_cast<uint8_t>(c.reg - 4);
        // Configuration registers 6 and 7 pair with output registers 2 and 3, hence the 4
        // subtracted above.
        chip.Poke(output, 0x00);
        expanders.SetPortValue(id, 3);
        EXPECT_EQ(chip.Peek(output), mask);
        EXPECT_EQ(expanders.GetPortValue(id), 1);
        // 2 is non-zero but 2 & 1 is 0, so the pin goes low. The 3 above gave 1.
        expanders.SetPortValue(id, 2);
        EXPECT_EQ(chip.Peek(output), 0);
        EXPECT_EQ(expanders.GetPortValue(id), 0);
        // The other expander's list was cleared before the first call, so this covers the whole
        // round of direction, level and read calls.
        EXPECT_TRUE(other.Accesses().empty());
    }
}

// A pin change whose register cannot be read leaves the register alone: writing back a
// guessed value would change the port's other seven pins.
TEST_F(LedAndExpanderTest, UnreadableRegisterLeavesTheOtherPinsAlone)
{
    // Expander 0x20 as it still takes writes but no longer answers reads.
    class ReadlessExpander : public SimNca9555
    {
    public:
        using SimNca9555::SimNca9555;
        // Failing only the read leaves the inherited write path working, so a write-back based on
        // a made-up value would reach the register and show up in Peek().
        bool OnRead(std::vector<uint8_t>&) override { return false; }
    };
    ReadlessExpander readless("expander-20", nlohmann::json::object());
    SimI2cBus& bus = *m_Board.Sim().I2cBus("/dev/i2c-1");
    bus.RemoveDevice(0x20);
    ASSERT_TRUE(bus.AddDevice(0x20, &readless));
    // Bit 1 of 0xA5 is clear, so a change would be visible: setting pin 1 would give 0xA7, and
    // starting from a guessed 0 would give 0x02.
    readless.Poke(2, 0xA5);

    LogCapture log("qvl.Nca9555ControlHal");
    Nca9555ControlHal expanders(m_Board.Bus0(), m_Board.Bus1(), m_Board.Gpio());
    expanders.SetPortValue(static_cast<Nca9555ControlHal::Nca9555PortId_e>(1), 1);
    EXPECT_EQ(readless.Peek(2), 0xA5);
    EXPECT_TRUE(log.Contains("UpdateBit(): cannot read register 2 of expander 0x20, pin 1 left as it was"));

    // The bus was given the address of a local object that dies with this scope, while the board
    // lives on until the fixture is destroyed. The board's own model therefore goes back in place.
    bus.RemoveDevice(0x20);
    ASSERT_TRUE(bus.AddDevice(0x20, &Expander20()));
}

// Pin 11 is port 1 bit 3, so its polarity bit is 0x08 in register 5. The input is held at 0
// throughout: inverted it reads 1, and after the second call it reads 0 again.
TEST_F(LedAndExpanderTest, InvertIoTogglesThePolarityBit)
{
    Nca9555ControlHal expanders(m_Board.Bus0(), m_Board.Bus1(), m_Board.Gpio());
    Expander20().SetInputs(1, 0x00);
    expanders.Nca9555InvertIo(m_Board.Bus1(), 0x20, 11);
    EXPECT_EQ(Expander20().Peek(5), 0x08);
    EXPECT_EQ(expanders.Nca9555ReadIo(m_Board.Bus1(), 0x20, 11), 1);
    expanders.Nca9555InvertIo(m_Board.Bus1(), 0x20, 11);
    EXPECT_EQ(Expander20().Peek(5), 0x00);
    EXPECT_EQ(expanders.Nca9555ReadIo(m_Board.Bus1(), 0x20, 11), 0);
}

TEST_F(LedAndExpanderTest, InitIoSetsDirectionsLevelsAndPulsesTheHdbtReset)
{
    Nca9555ControlHal expanders(m_Board.Bus0(), m_Board.Bus1(), m_Board.Gpio());
    // The recorders are started before InitIo runs so that they catch its first level. They are
    // descriptors, which the test closes itself.
    const int gate = m_Board.RecordLine(18, EMIO);
    const int reset = m_Board.RecordLine(24);
    ASSERT_GE(gate, 0);
    ASSERT_GE(reset, 0);
    std::string resetLevels;
    bool result = false;
    {
        // The result is captured by reference and is looked at only after the run has finished.
        SteppedRun run([&] { result = expanders.InitIo(); });
        // The expanders are set up, with EMIO 18 high around the level writes, before the
        // reset goes low for 100 ms.
        ASSERT_TRUE(run.WaitFor([] { return true; }));
        // "10" is one rise and one fall: the gate is opened once for the whole group of level
        // writes and closed again before the first delay.
        EXPECT_EQ(PeripheralBoard::Recorded(gate), "10");
        resetLevels += PeripheralBoard::Recorded(reset);
        EXPECT_EQ(resetLevels, "0");
        run.Advance(99);
        run.Advance(1);
        // Recorded() hands over only the levels that are new since the last call, so they are
        // appended to what was seen before. The second character is the rising edge that ends the
        // wait.
        ASSERT_TRUE(run.WaitFor(
            [&]
            {
                resetLevels += PeripheralBoard::Recorded(reset);
                return resetLevels.size() >= 2;
            }));
        EXPECT_EQ(resetLevels, "01");
        EXPECT_EQ(run.Elapsed(), 100);
        run.Finish();
        // The final low level comes after the second delay, which is why the elapsed time is now
        // at least 200.
        resetLevels += PeripheralBoard::Recorded(reset);
        EXPECT_GE(run.Elapsed(), 200);
    }
    close(gate);
    close(reset);
    EXPECT_TRUE(result);
    EXPECT_EQ(resetLevels, "010");

    // 0x20: port 0 bits 5, 6, 7 and port 1 bit 4 outputs; 7 high, the others low.
    EXPECT_EQ(Expander20().Peek(6), 0x1F);
    // A cleared configuration bit is an output. 0xEF lacks only bit 4, and 0x1F above lacks bits 5
    // to 7.
    EXPECT_EQ(Expander20().Peek(7), 0xEF);
    EXPECT_EQ(Expander20().DrivenLevel(7), 1);
    EXPECT_EQ(Expander20().DrivenLevel(6), 0);
    EXPECT_EQ(Expander20().DrivenLevel(5), 0);
    // DrivenLevel() counts pins across both ports, so 12 is port 1 bit 4.
    EXPECT_EQ(Expander20().DrivenLevel(12), 0);
    // 0x21: port 0 bits 0, 2, 5, 6 outputs; mode, RS-232 and PSE power low.
    EXPECT_EQ(Expander21().Peek(6), 0x9A);
    // 0x9A above is 1001 1010 in binary, with zeros at bits 0, 2, 5 and 6. In port 1 all pins stay
    // inputs.
    EXPECT_EQ(Expander21().Peek(7), 0xFF);
    EXPECT_EQ(Expander21().DrivenLevel(0), 0);
    EXPECT_EQ(Expander21().DrivenLevel(2), 0);
    EXPECT_EQ(Expander21().DrivenLevel(5), 0);
}

TEST_F(LedAndExpanderTest, HdbtModesPseAndRs232)
{
    Nca9555ControlHal expanders(m_Board.Bus0(), m_Board.Bus1(), m_Board.Gpio());
    // InitIo is not called here, so port 0 of both expanders is made output by hand; DrivenLevel()
    // is used on it below.
    Expander20().Poke(6, 0x00);
    Expander21().Poke(6, 0x00);
    const int gate = m_Board.RecordLine(18, EMIO);
    ASSERT_GE(gate, 0);

    EXPECT_TRUE(expanders.SetHdbtTxMode());
    EXPECT_EQ(PeripheralBoard::Recorded(gate), "10");
    // The mask 0xE0 keeps pins 5 to 7. Transmit mode sets 5 and 6 and clears 7, receive mode does
    // the opposite, and pin 0 of expander 0x21 follows with 1 and 0.
    EXPECT_EQ(Expander20().Peek(2) & 0xE0, 0x60);
    EXPECT_EQ(Expander21().Peek(2) & 0x01, 0x01);
    EXPECT_TRUE(expanders.SetHdbtRxMode());
    EXPECT_EQ(PeripheralBoard::Recorded(gate), "10");
    EXPECT_EQ(Expander20().Peek(2) & 0xE0, 0x80);
    EXPECT_EQ(Expander21().Peek(2) & 0x01, 0x00);
    close(gate);

    // Pins outside the steps below, which every change must keep.
    Expander21().Poke(2, 0x81);
    struct Step
    {
        std::function<void()> call;
        unsigned pin;
        int level;
    };
    // The steps share one register and must run in this order. The second ENABLE_ENABLED raises
    // pin 5 again so that the drop caused by ENABLE_DISABLED can be seen apart from the one caused
    // by ENABLE_NONE. At the end pins 5 and 6 are low and pin 2 is high, which turns 0x81 into
    // 0x85.
    const Step steps[] = {
        {[&] { expanders.PseModeSelect(static_cast<Nca9555ControlHal::PseMode_e>(7)); }, 6, 1},
        {[&] { expanders.PseModeSelect(Nca9555ControlHal::PSE_MODE_0); }, 6, 0},
        {[&] { expanders.PseSwitch(ENABLE_ENABLED); }, 5, 1},
        {[&] { expanders.PseSwitch(ENABLE_NONE); }, 5, 0},
        {[&] { expanders.PseSwitch(ENABLE_ENABLED); }, 5, 1},
        {[&] { expanders.PseSwitch(ENABLE_DISABLED); }, 5, 0},
        {[&] { expanders.EnableRs232(); }, 2, 1},
    };
    for (size_t i = 0; i < std::size(steps); ++i)
    {
        SCOPED_TRACE(::testing::Message() << "step " << i);
        steps[i].call();
        EXPECT_EQ(Expander21().DrivenLevel(steps[i].pin), steps[i].level);
    }
    // Each change kept the other pins of the register.
    EXPECT_EQ(Expander21().Peek(2), 0x85);
}

}  // namespace
