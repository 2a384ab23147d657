#pragma once
// A simulated board for the board-periphery drivers: the FPGA's MIPI and audio blocks, both
// I2C buses with the LED driver chips, the two I/O expanders and, when asked for, the
// receiver and output bridge chips, a sysfs GPIO tree of plain files (the lines the drivers
// use, exported, direction "in", value 0) and the file-backed DDR windows, in a temporary
// root installed in the hardware seam and as the XP root. The destructor hands the seam and
// the root back to the drivers' test board.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/GpioController.h"
#include "drivers/i2c/I2cCommunicator.h"
#include "drivers/tests/DriverTestBoard.h"
#include "hw/HardwareSeam.h"
#include "sim/SimBoard.h"
#include "testing/TestBoardRoot.h"

class PeripheralBoard
{
public:
    // bridgeChips: the receiver (LT8668SX) and output (LT86121EX) chip models join the buses.
    explicit PeripheralBoard(bool bridgeChips = false)
    {
        std::filesystem::create_directories(m_Root + "/sys/class/gpio");
        std::ofstream(m_Root + "/sys/class/gpio/export");
        // The lines the board's drivers use; the plain-file tree shows no export taking effect.
        const unsigned mio[] = {0, 1, 3, 4, 13, 16, 21, 22, 23, 24, 25, 30, 35};
        for (unsigned pin : mio)
        {
            AddLine(pin, GpioController::GPIO_PIN_TYPE_MIO);
        }
        AddLine(18, GpioController::GPIO_PIN_TYPE_EMIO);
        std::filesystem::create_directories(m_Root + "/etc/quorvale");
        nlohmann::json models = {
            {{"name", "led-ir-in"}, {"type", "ledchip"}, {"bus", "/dev/i2c-1"}, {"address", "0x35"}},
            {{"name", "led-ir-out"}, {"type", "ledchip"}, {"bus", "/dev/i2c-1"}, {"address", "0x33"}},
            {{"name", "led-usb1"}, {"type", "ledchip"}, {"bus", "/dev/i2c-1"}, {"address", "0x34"}},
            {{"name", "led-usb2"}, {"type", "ledchip"}, {"bus", "/dev/i2c-1"}, {"address", "0x32"}},
            {{"name", "expander-21"}, {"type", "nca9555"}, {"bus", "/dev/i2c-0"}, {"address", "0x21"}},
            {{"name", "expander-20"}, {"type", "nca9555"}, {"bus", "/dev/i2c-1"}, {"address", "0x20"}},
            {{"name", "mipibridge"}, {"type", "mipibridge"}},
            {{"name", "audiointerface"}, {"type", "audiointerface"}},
        };
        if (bridgeChips)
        {
            models.push_back(
                {{"name", "lt86121ex"}, {"type", "lt86121ex"}, {"bus", "/dev/i2c-0"}, {"address", "0x4D"}});
            models.push_back(
                {{"name", "lt8668sx"}, {"type", "lt8668sx"}, {"bus", "/dev/i2c-1"}, {"address", "0x43"}});
        }
        const nlohmann::json description = {
            {"fpga", {{"base", "0x80000000"}, {"size", "0x20000000"}}},
            {"i2c", {"/dev/i2c-0", "/dev/i2c-1"}},
            {"models", models},
        };
        std::ofstream(m_Root + SimBoard::kDescriptionPath) << description.dump(2);
        m_Sim = std::make_unique<SimBoard>(m_Root);
        if (!m_Sim->Start())
        {
            ADD_FAILURE() << "the simulated board does not start";
            return;
        }
        HW::CHardwareSeam::Install(m_Sim.get());
        m_Bus0 = std::make_unique<I2cCommunicator>("/dev/i2c-0");
        m_Bus1 = std::make_unique<I2cCommunicator>("/dev/i2c-1");
    }

    ~PeripheralBoard()
    {
        m_Bus1.reset();
        m_Bus0.reset();
        HW::CHardwareSeam::Install(nullptr);
        m_Sim.reset();
        m_Tree.reset();
        // The other tests of this executable run on the drivers' board.
        DriverTestBoard::Get();
    }

    PeripheralBoard(const PeripheralBoard&) = delete;
    PeripheralBoard& operator=(const PeripheralBoard&) = delete;

    SimBoard& Sim() { return *m_Sim; }
    template <class T>
    T& Model(const std::string& name)
    {
        return *m_Sim->ModelAs<T>(name);
    }
    I2cCommunicator& Bus0() { return *m_Bus0; }
    I2cCommunicator& Bus1() { return *m_Bus1; }
    GpioController& Gpio() { return m_Gpio; }

    // The level a line's value file holds now, -1 when unreadable.
    int Line(unsigned pin, GpioController::GpioPinType_e type = GpioController::GPIO_PIN_TYPE_MIO)
    {
        std::ifstream in(m_Root + ValuePath(pin, type));
        char digit = 0;
        return in.get(digit) && (digit == '0' || digit == '1') ? digit - '0' : -1;
    }
    std::string Direction(unsigned pin,
                          GpioController::GpioPinType_e type = GpioController::GPIO_PIN_TYPE_MIO)
    {
        unsigned number = 0;
        EXPECT_EQ(m_Gpio.GetGpioNum(pin, type, number), 0);
        std::ifstream in(m_Root + GpioController::AttributePath(number, "direction"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void SetLine(unsigned pin, int level,
                 GpioController::GpioPinType_e type = GpioController::GPIO_PIN_TYPE_MIO)
    {
        std::ofstream(m_Root + ValuePath(pin, type), std::ios::trunc) << level;
    }

    // Turns the line's value file into a pipe that keeps every write, so a pulse shorter
    // than any wait shows. Returns the test's end of it (non-blocking).
    int RecordLine(unsigned pin, GpioController::GpioPinType_e type = GpioController::GPIO_PIN_TYPE_MIO)
    {
        const std::string path = m_Root + ValuePath(pin, type);
        std::filesystem::remove(path);
        if (mkfifo(path.c_str(), 0600) != 0)
        {
            return -1;
        }
        // Held open for reading and writing: the driver's open never blocks and never
        // meets a pipe without a reader.
        return open(path.c_str(), O_RDWR | O_NONBLOCK);
    }
    // Every level written to a recorded line since the last call, oldest first.
    static std::string Recorded(int fd)
    {
        std::string levels;
        char buffer[64];
        ssize_t n = 0;
        while ((n = read(fd, buffer, sizeof(buffer))) > 0)
        {
            levels.append(buffer, static_cast<size_t>(n));
        }
        return levels;
    }

    // The Dante DDR window's backing file on the host.
    std::string HostPath(const std::string& systemPath) const { return m_Root + systemPath; }

private:
    void AddLine(unsigned pin, GpioController::GpioPinType_e type)
    {
        unsigned number = 0;
        EXPECT_EQ(m_Gpio.GetGpioNum(pin, type, number), 0);
        const std::string line = m_Root + GpioController::LinePath(number);
        std::filesystem::create_directories(line);
        std::ofstream(line + "/direction") << "in";
        std::ofstream(line + "/value") << "0";
    }
    std::string ValuePath(unsigned pin, GpioController::GpioPinType_e type)
    {
        unsigned number = 0;
        EXPECT_EQ(m_Gpio.GetGpioNum(pin, type, number), 0);
        return GpioController::AttributePath(number, "value");
    }

    std::unique_ptr<TestBoardRoot> m_Tree =
        std::make_unique<TestBoardRoot>(TestBoardRoot::Tree_e::Empty, "qvl-periph");
    const std::string m_Root = m_Tree->Root();
    std::unique_ptr<SimBoard> m_Sim;
    std::unique_ptr<I2cCommunicator> m_Bus0;
    std::unique_ptr<I2cCommunicator> m_Bus1;
    GpioController m_Gpio;
};
