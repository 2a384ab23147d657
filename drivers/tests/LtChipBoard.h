#pragma once
// The two I2C buses with the three bridge-chip models, served through the hardware seam,
// for the chip driver tests. The board root is the driver test board's; the fixture gives
// it the GPIO line folders of the chips' reset and 5 V lines (so their last values can be
// read back) and a private "/srv/lontium/" for firmware files. The manual clock runs
// forward on its own while a test lives, so the drivers' 100 ms waits cost no real time.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/GpioController.h"
#include "drivers/i2c/I2cCommunicator.h"
#include "drivers/tests/DriverTestBoard.h"
#include "hw/HardwareSeam.h"
#include "sim/SimI2cBus.h"
#include "sim/SimI2cBusPort.h"
#include "sim/models/SimLt86121ex.h"
#include "sim/models/SimLt8668sx.h"
#include "sim/models/SimLt9611uxc.h"
#include "testing/ManualClockPump.h"
#include "testing/TestBoardRoot.h"
#include "xp/CRootDir.h"

class LtChipBoard : public HW::IBoardModel
{
public:
    LtChipBoard()
    {
        m_Buses["/dev/i2c-0"] = std::make_shared<SimI2cBus>("/dev/i2c-0");
        m_Buses["/dev/i2c-1"] = std::make_shared<SimI2cBus>("/dev/i2c-1");
        // The transmitter shows the built-in EDID the shipped board gives it, not the driver's.
        EXPECT_TRUE(lt9611uxc.SetBuiltInEdid(ShippedBuiltInEdid()));
    }
    ~LtChipBoard() override
    {
        for (auto& bus : m_Buses)
            bus.second->RemoveAll();
    }

    // Without a chip its address does not answer, as on a board where it is missing.
    void Fit(bool receiver, bool transmitter, bool output)
    {
        if (receiver)
        {
            EXPECT_TRUE(m_Buses["/dev/i2c-1"]->AddDevice(0x43, &lt8668sx));
        }
        if (transmitter)
        {
            EXPECT_TRUE(m_Buses["/dev/i2c-0"]->AddDevice(0x2B, &lt9611uxc));
        }
        if (output)
        {
            EXPECT_TRUE(m_Buses["/dev/i2c-0"]->AddDevice(0x4D, lt86121ex.get()));
        }
    }

    std::unique_ptr<HW::IRegisterWindow> MapWindow(const std::string&, uint64_t, size_t) override
    {
        return nullptr;
    }
    std::unique_ptr<HW::II2cBus> OpenI2cBus(const std::string& devicePath) override
    {
        const auto it = m_Buses.find(devicePath);
        return it == m_Buses.end() ? nullptr : std::make_unique<SimI2cBusPort>(it->second);
    }
    std::unique_ptr<HW::IInterruptLine> OpenInterrupt(const std::string&) override { return nullptr; }

    SimLt8668sx lt8668sx{"lt8668sx", nlohmann::json::object()};
    SimLt9611uxc lt9611uxc{"lt9611uxc", nlohmann::json::object()};
    // A pointer, so a test can fit a variant of the model.
    std::unique_ptr<SimLt86121ex> lt86121ex =
        std::make_unique<SimLt86121ex>("lt86121ex", nlohmann::json::object());

private:
    // The file the shipped board description names as the LT9611UXC's "edid".
    static std::vector<uint8_t> ShippedBuiltInEdid()
    {
        const std::string board = TestBoardRoot::SimulatedBoardDir();
        std::ifstream description(board + "/etc/quorvale/simboard.json");
        const nlohmann::json json = nlohmann::json::parse(description, nullptr, false);
        std::string path;
        for (const auto& model : json.value("models", nlohmann::json::array()))
            if (model.value("type", "") == "lt9611uxc")
                path = model.value("edid", "");
        std::ifstream in(board + path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::map<std::string, std::shared_ptr<SimI2cBus>> m_Buses;
};

class LtChipTest : public ::testing::Test
{
protected:
    // Kernel line numbers of MIO 0, 1, 22 and 23.
    static constexpr unsigned kGpioLines[] = {334, 335, 356, 357};

    void SetUp() override
    {
        DriverTestBoard::Get();
        m_Root = XP::CRootDir::Get();
        for (unsigned line : kGpioLines)
            std::filesystem::create_directories(m_Root + "/sys/class/gpio/gpio" + std::to_string(line));
        std::filesystem::remove_all(m_Root + "/srv/lontium");
        std::filesystem::create_directories(m_Root + "/srv/lontium/osd");
        HW::CHardwareSeam::Install(&m_Board);
        m_Pump = std::make_unique<ManualClockPump>();
    }
    void TearDown() override
    {
        m_Pump.reset();
        m_Bus1.reset();
        m_Bus0.reset();
        HW::CHardwareSeam::Install(nullptr);
        std::filesystem::remove_all(m_Root + "/srv/lontium");
        for (unsigned line : kGpioLines)
            std::filesystem::remove_all(m_Root + "/sys/class/gpio/gpio" + std::to_string(line));
        DriverTestBoard::Get();
    }

    // Opens the buses once the chips the test wants are fitted.
    void Open()
    {
        m_Bus0 = std::make_unique<I2cCommunicator>("/dev/i2c-0");
        m_Bus1 = std::make_unique<I2cCommunicator>("/dev/i2c-1");
    }

    // The last value written to a GPIO line, "" when none; MarkGpio makes a later write visible.
    std::string Gpio(unsigned line) const
    {
        std::ifstream in(m_Root + "/sys/class/gpio/gpio" + std::to_string(line) + "/value");
        std::string value;
        in >> value;
        return value;
    }
    void MarkGpio(unsigned line) const
    {
        std::ofstream(m_Root + "/sys/class/gpio/gpio" + std::to_string(line) + "/value") << "untouched";
    }

    void WriteSrvFile(const std::string& name, const std::string& content) const
    {
        std::ofstream(m_Root + "/srv/lontium/" + name, std::ios::binary) << content;
    }

    // Intel HEX of an image at address 0: 16-byte data records and the end record.
    static std::string IntelHex(const std::vector<uint8_t>& image)
    {
        std::string text;
        char line[64];
        for (size_t offset = 0; offset < image.size(); offset += 16)
        {
            const size_t count = std::min<size_t>(16, image.size() - offset);
            unsigned sum = static_cast<unsigned>(count + (offset >> 8) + (offset & 0xFF));
            snprintf(line, sizeof(line), ":%02X%04X00", static_cast<unsigned>(count),
                     static_cast<unsigned>(offset));
            text += line;
            for (size_t i = 0; i < count; ++i)
            {
                snprintf(line, sizeof(line), "%02X", image[offset + i]);
                text += line;
                sum += image[offset + i];
            }
            snprintf(line, sizeof(line), "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
            text += line;
        }
        return text + ":00000001FF\n";
    }

    // Names under the root's "/tmp" that start with prefix.
    std::vector<std::string> TmpFiles(const std::string& prefix) const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_Root + "/tmp"))
        {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) == 0)
                names.push_back(name);
        }
        return names;
    }

    LtChipBoard m_Board;
    GpioController m_Gpio;
    std::string m_Root;
    std::unique_ptr<I2cCommunicator> m_Bus0;
    std::unique_ptr<I2cCommunicator> m_Bus1;
    std::unique_ptr<ManualClockPump> m_Pump;
};
