/*
 * Builds one simulated board for the whole test run and hands it out through Get. A global gtest
 * environment calls SetUp, which writes the board description into a temporary root, starts the
 * simulation from it, attaches the PHY models and installs this object in the hardware seam.
 * MapWindow then sends MAC addresses to a register space kept here and other mappable addresses to
 * the simulation. Get runs Activate first, so the seam and the root are put back if another test
 * changed them.
 */
#include "drivers/tests/DriverTestBoard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "drivers/CYt8521SControlHal.h"
#include "drivers/FpgaMemAdapter.h"
#include "sim/SimBoard.h"
#include "sim/SimInterruptLine.h"
#include "sim/SimRegisterSpace.h"
#include "sim/SimRegisterWindow.h"
#include "sim/models/SimClockRecovery.h"
#include "sim/models/SimIpPacketEngine.h"
#include "sim/models/SimIpmxEngine.h"
#include "sim/models/SimYt8521sPhy.h"
#include "xp/CRootDir.h"

namespace
{
// The three MAC windows are 64 KiB apart; one space covers them all.
constexpr uint64_t MAC_SPACE_BASE = 0xFF0B0000;
// Three times 0x10000, so the space ends just below 0xFF0E0000.
constexpr uint64_t MAC_SPACE_SIZE = 0x30000;

const char* const DESCRIPTION = R"({
  "fpga": { "base": "0x80000000", "size": "0x20000000" },
  "uio": [ "/dev/uio4" ],
  "models": [
    { "name": "ippacketengine", "type": "ippacketengine" },
    { "name": "ipmxengine", "type": "ipmxengine" },
    { "name": "clockrecovery", "type": "clockrecovery" }
  ]
})";

class Environment : public ::testing::Environment
{
public:
    void SetUp() override { DriverTestBoard::Get().SetUp(); }
    void TearDown() override { DriverTestBoard::Get().TearDown(); }
};

// GoogleTest takes ownership of the environment. Registering it from a static initialiser puts it
// in place before the tests are run.
const auto* s_environment = ::testing::AddGlobalTestEnvironment(new Environment);
}  // namespace

DriverTestBoard& DriverTestBoard::Get()
{
    static DriverTestBoard board;
    board.Activate();
    return board;
}

FpgaMemAdapter& DriverTestBoard::Window()
{
    Get();
    return FpgaMemAdapter::Instance();
}

void DriverTestBoard::Activate()
{
    // Environment::SetUp itself comes through Get, when there is no simulation to install yet.
    // After TearDown the same check keeps a dismantled board out of the seam.
    if (!m_Sim)
    {
        return;
    }
    if (HW::CHardwareSeam::Board() != this)
    {
        HW::CHardwareSeam::Install(this);
    }
    if (XP::CRootDir::Get() != m_Root)
    {
        EXPECT_TRUE(XP::CRootDir::Set(m_Root));
    }
}

void DriverTestBoard::SetUp()
{
    m_Tree = std::make_unique<TestBoardRoot>(TestBoardRoot::Tree_e::Empty, "qvl-drivers");
    m_Root = m_Tree->Root();
    std::filesystem::create_directories(m_Root + "/etc/quorvale");
    // Other tests of this executable keep their scratch files under the root's "/tmp".
    std::filesystem::create_directories(m_Root + "/tmp");
    std::ofstream(m_Root + SimBoard::kDescriptionPath) << DESCRIPTION;
    // The description has to be on disk before the board is started from this root.
    m_Sim = std::make_unique<SimBoard>(m_Root);
    ASSERT_TRUE(m_Sim->Start());

    m_MacSpace = std::make_shared<SimRegisterSpace>(MAC_SPACE_SIZE);
    for (unsigned mac = 0; mac < 3; ++mac)
    {
        // The model sits at the offset MapWindow will compute for the same address: a base of
        // 0xFF0C0000 would give 0x10000.
        m_Phys[mac] = std::make_unique<SimYt8521sPhy>("eth" + std::to_string(mac), nlohmann::json::object());
        ASSERT_TRUE(
            m_Phys[mac]->AttachSpace(*m_MacSpace, CYt8521SControlHal::MAC_BASE[mac] - MAC_SPACE_BASE));
    }
    HW::CHardwareSeam::Install(this);
}

void DriverTestBoard::TearDown()
{
    // The seam is cleared first so that nothing maps through a board being taken apart. The PHY
    // models go before the space they were attached to, and the simulation before the tree it runs
    // from.
    HW::CHardwareSeam::Install(nullptr);
    for (auto& phy : m_Phys)
    {
        phy.reset();
    }
    m_MacSpace.reset();
    m_Sim.reset();
    m_Tree.reset();
}

std::unique_ptr<HW::IRegisterWindow> DriverTestBoard::MapWindow(const std::string& memDevice,
                                                                uint64_t physical, size_t length)
{
    if (physical == UNMAPPED_BASE)
    {
        return nullptr;
    }
    // Both ends must fit: 0xFF0D0000 with length 0x10000 ends exactly at the limit and is
    // accepted, one byte more goes to the simulation.
    if (physical >= MAC_SPACE_BASE && physical + length <= MAC_SPACE_BASE + MAC_SPACE_SIZE)
    {
        return std::make_unique<SimRegisterWindow>(m_MacSpace, physical - MAC_SPACE_BASE, length);
    }
    return m_Sim->MapWindow(memDevice, physical, length);
}

std::unique_ptr<HW::II2cBus> DriverTestBoard::OpenI2cBus(const std::string& devicePath)
{
    return m_Sim->OpenI2cBus(devicePath);
}

std::unique_ptr<HW::IInterruptLine> DriverTestBoard::OpenInterrupt(const std::string& devicePath)
{
    return m_Sim->OpenInterrupt(devicePath);
}

SimRegisterSpace& DriverTestBoard::Fpga()
{
    return m_Sim->Fpga();
}

SimIpPacketEngine& DriverTestBoard::IpEngine()
{
    // The name is the one DESCRIPTION gives the model.
    return *m_Sim->ModelAs<SimIpPacketEngine>("ippacketengine");
}

SimIpmxEngine& DriverTestBoard::IpmxEngine()
{
    return *m_Sim->ModelAs<SimIpmxEngine>("ipmxengine");
}

SimClockRecovery& DriverTestBoard::ClockRecovery()
{
    return *m_Sim->ModelAs<SimClockRecovery>("clockrecovery");
}

SimInterruptLine& DriverTestBoard::Uio4()
{
    return *m_Sim->Interrupt("/dev/uio4");
}

SimYt8521sPhy& DriverTestBoard::Phy(unsigned mac)
{
    return *m_Phys[mac];
}
