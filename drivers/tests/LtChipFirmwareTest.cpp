// Firmware updates at construction of the three bridge-chip drivers: a HEX file in
// "/srv/lontium/" is converted into a scratch file of this run and programmed when its
// version differs from the chip's, and the chip is reset after a programming only.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "drivers/Lt86121exControlHal.h"
#include "drivers/Lt8668sxControlHal.h"
#include "drivers/Lt9611uxcControlHal.h"
#include "drivers/tests/LtChipBoard.h"
#include "testing/LogCapture.h"

namespace
{

struct Chip
{
    const char* name;     // the scratch-file prefix
    const char* hexName;  // a file name the driver takes, with the version below in it
    uint16_t versionRegister;
    std::vector<uint8_t> sameVersion;  // what the chip reports for the file's version
    std::vector<uint8_t> otherVersion;
    unsigned resetLine;
    std::function<SimLontiumChip&(LtChipBoard&)> model;
    std::function<void(I2cCommunicator& bus0, I2cCommunicator& bus1, GpioController&)> build;
};

const Chip kChips[] = {
    {"lt8668sx",
     "LT8668SX_HDMI+TypeC_To_2Port_DSI_V1.5_20240101.hex",
     0xE082,
     {1, 5},
     {1, 4},
     334,
     [](LtChipBoard& board) -> SimLontiumChip& { return board.lt8668sx; },
     [](I2cCommunicator&, I2cCommunicator& bus1, GpioController& gpio)
     { Lt8668sxControlHal hal(bus1, gpio); }},
    {"lt9611uxc",
     "LT9611UXC_DSI_V2.1.3_release.hex",
     0xB020,
     {3, 0x21},
     {3, 0x22},
     335,
     [](LtChipBoard& board) -> SimLontiumChip& { return board.lt9611uxc; },
     [](I2cCommunicator& bus0, I2cCommunicator&, GpioController& gpio)
     { Lt9611uxcControlHal hal(bus0, gpio); }},
    {"lt86121ex",
     "LT86121EX_V1.7_anything.hex",
     0xE083,
     {1, 7},
     {2, 7},
     357,
     [](LtChipBoard& board) -> SimLontiumChip& { return *board.lt86121ex; },
     [](I2cCommunicator& bus0, I2cCommunicator&, GpioController& gpio)
     { Lt86121exControlHal hal(bus0, gpio); }},
};

class LtChipFirmwareTest : public LtChipTest
{
protected:
    void SetUp() override
    {
        LtChipTest::SetUp();
        m_Board.Fit(true, true, true);
        Open();
        // Without the line folders every write of a line asks for an export: two per pulse.
        for (unsigned line : kGpioLines)
            std::filesystem::remove_all(m_Root + "/sys/class/gpio/gpio" + std::to_string(line));
    }

    // Builds the driver and returns the reset pulses it gave.
    size_t Build(const Chip& chip)
    {
        LogCapture gpioLog("qvl.gpiocontroller");
        chip.build(*m_Bus0, *m_Bus1, m_Gpio);
        return gpioLog.Count("Export gpio " + std::to_string(chip.resetLine) + " before set") / 2;
    }

    static std::vector<uint8_t> Image(size_t size)
    {
        std::mt19937 generator(static_cast<unsigned>(size));
        std::vector<uint8_t> image(size);
        for (auto& byte : image)
            byte = static_cast<uint8_t>(generator());
        return image;
    }
};

TEST_F(LtChipFirmwareTest, ProgramsOnlyAnotherVersionAndResetsAfterIt)
{
    const auto image = Image(200);
    for (const Chip& chip : kChips)
    {
        SimLontiumChip& model = chip.model(m_Board);
        WriteSrvFile(chip.hexName, IntelHex(image));

        model.SetRegisters(chip.versionRegister, chip.sameVersion);
        model.Flash().ClearOperations();
        EXPECT_EQ(Build(chip), 1u) << chip.name;  // the reset at construction only
        EXPECT_TRUE(model.Flash().Operations().empty()) << chip.name;

        model.SetRegisters(chip.versionRegister, chip.otherVersion);
        EXPECT_EQ(Build(chip), 2u) << chip.name;
        EXPECT_FALSE(model.Flash().Operations().empty()) << chip.name;
        EXPECT_EQ(model.Flash().Read(0, image.size()), image) << chip.name;

        EXPECT_TRUE(TmpFiles(chip.name).empty()) << chip.name;
        std::filesystem::remove(m_Root + "/srv/lontium/" + chip.hexName);
    }
}

// Nothing but an image this run converted is flashed: not a file someone left under the
// old fixed scratch name, not the half-written result of a HEX file without end record.
TEST_F(LtChipFirmwareTest, PlantedOrUnconvertibleImagesAreNeverFlashed)
{
    for (const Chip& chip : kChips)
    {
        SimLontiumChip& model = chip.model(m_Board);
        model.SetRegisters(chip.versionRegister, chip.otherVersion);
        const std::string planted = m_Root + "/tmp/" + chip.name + ".bin";
        const auto image = Image(64);
        std::ofstream(planted, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), 64);

        model.Flash().ClearOperations();
        EXPECT_EQ(Build(chip), 1u) << chip.name;
        EXPECT_TRUE(model.Flash().Operations().empty()) << chip.name;

        std::string hex = IntelHex(image);
        hex.erase(hex.find(":00000001FF"));
        WriteSrvFile(chip.hexName, hex);
        LogCapture log(std::string("qvl.") + chip.name + "controlhal");
        EXPECT_EQ(Build(chip), 1u) << chip.name;
        EXPECT_TRUE(model.Flash().Operations().empty()) << chip.name;
        EXPECT_TRUE(log.Contains("does not convert to a firmware image")) << chip.name;

        EXPECT_TRUE(std::filesystem::exists(planted));  // not ours to delete
        std::filesystem::remove(planted);
        std::filesystem::remove(m_Root + "/srv/lontium/" + chip.hexName);
        EXPECT_TRUE(TmpFiles(std::string(chip.name) + "-").empty()) << chip.name;
    }
}

}  // namespace
