#pragma once
// The board every driver test runs on: a simulated board (FPGA register space with the
// IP packet engine, IPMX engine and clock-recovery models, the UIO line "/dev/uio4") in a
// temporary board root, plus the three MAC windows with a YT8521S PHY model each, and one
// physical window that cannot be mapped. It is installed in the hardware seam before the
// first test, so FpgaMemAdapter::Instance() maps the simulated FPGA.

#include <cstdint>
#include <memory>
#include <string>

#include "hw/HardwareSeam.h"
#include "testing/TestBoardRoot.h"

class FpgaMemAdapter;
class SimBoard;
class SimClockRecovery;
class SimIpPacketEngine;
class SimIpmxEngine;
class SimInterruptLine;
class SimRegisterSpace;
class SimYt8521sPhy;

class DriverTestBoard : public HW::IBoardModel
{
public:
    // A physical window the board refuses to map.
    static constexpr uint64_t UNMAPPED_BASE = 0xFFF00000;

    // The board, installed in the seam and as the XP root again: other tests of this
    // executable install boards of their own and uninstall them afterwards.
    static DriverTestBoard& Get();
    // FpgaMemAdapter::Instance() with this board in place, so its first call never maps
    // anything but the simulated FPGA.
    static FpgaMemAdapter& Window();

    std::unique_ptr<HW::IRegisterWindow> MapWindow(const std::string& memDevice, uint64_t physical,
                                                   size_t length) override;
    std::unique_ptr<HW::II2cBus> OpenI2cBus(const std::string& devicePath) override;
    std::unique_ptr<HW::IInterruptLine> OpenInterrupt(const std::string& devicePath) override;

    SimBoard& Sim() { return *m_Sim; }
    SimRegisterSpace& Fpga();
    SimIpPacketEngine& IpEngine();
    SimIpmxEngine& IpmxEngine();
    SimClockRecovery& ClockRecovery();
    SimInterruptLine& Uio4();
    // The PHY model behind MAC 0, 1, 2 ("eth0" .. "eth2").
    SimYt8521sPhy& Phy(unsigned mac);

    void SetUp();
    void TearDown();

private:
    void Activate();

    std::unique_ptr<TestBoardRoot> m_Tree;  // from SetUp to TearDown
    std::string m_Root;
    std::unique_ptr<SimBoard> m_Sim;
    std::shared_ptr<SimRegisterSpace> m_MacSpace;
    std::unique_ptr<SimYt8521sPhy> m_Phys[3];
};
