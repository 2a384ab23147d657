// The receiver's enumeration watchdog on the board as ./run.sh lays it: a device the kernel
// announced but never enumerated makes quorvaled cut the ports' supply (MIO 16) for about a
// second. The board's bus loses its devices while the supply is off and enumerates them again
// when it returns, so the cycle ends with the "UsbDevice" rows it began with. Driven with qvlsim,
// read with qvlctl and the board's GPIO file.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"

namespace
{

using CSF::CDaemonHarness;

// The value file of kernel line 350 (MIO 16), the ports' supply.
const char* const SUPPLY_LINE = "/sys/class/gpio/gpio350/value";

// Every variable of the "UsbDevice" rows, as qvlctl dumps them.
std::string DeviceRows(const CDaemonHarness& daemon)
{
    std::string out;
    std::string err;
    return daemon.Qvlctl({"dump", "UsbDevice"}, out, err) == 0 ? out : "<refused: " + err + ">";
}

// One qvlsim request to the daemon's board; its reply.
nlohmann::json SimRequest(const CDaemonHarness& daemon, const std::vector<std::string>& request)
{
    std::vector<std::string> argv = {QVL_QVLSIM_PATH, "--root", daemon.Root()};
    argv.insert(argv.end(), request.begin(), request.end());
    ChildProcess qvlsim;
    EXPECT_EQ(qvlsim.Run(argv), 0) << qvlsim.Stderr() << qvlsim.Stdout();
    return nlohmann::json::parse(qvlsim.Stdout(), nullptr, false);
}

std::string SupplyLevel(const CDaemonHarness& daemon)
{
    std::ifstream in(daemon.Root() + SUPPLY_LINE);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(UsbPortPowerProcessTest, TheWatchdogsPowerCycleEndsWithTheSameRows)
{
    // The build tree's quorvaled and qvlctl (the harness's defaults) on the shipped board.
    CDaemonHarness daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Log();
    // The shipped board's keyboard behind its hub is listed once the server has looked.
    ASSERT_TRUE(EventuallyFromProcess(
        [&] { return DeviceRows(daemon).find("usbdeviceBusId.1.1.2=1-1.2") != std::string::npos; }))
        << DeviceRows(daemon) << daemon.Log();
    const std::string before = DeviceRows(daemon);
    ASSERT_EQ(SupplyLevel(daemon), "1");

    // A kernel "add" with no device behind it: the watchdog cuts the supply after 5 s.
    SimRequest(daemon, {"usb.uevent", "model=usb", "busid=1-1.3"});
    for (const char* level : {"0", "1"})
    {
        ASSERT_TRUE(Eventually([&] { return SupplyLevel(daemon) == level; }, std::chrono::seconds(30),
                               std::chrono::milliseconds(10)))
            << level << daemon.Log();
    }
    EXPECT_TRUE(EventuallyFromProcess([&] { return DeviceRows(daemon) == before; }))
        << DeviceRows(daemon) << "\nbefore:\n" << before;
    const nlohmann::json bus = SimRequest(daemon, {"usb.state", "model=usb"});
    EXPECT_EQ(bus.value("powerCuts", 0), 1) << bus.dump();
    EXPECT_EQ(bus["devices"].size(), 2u) << bus.dump();
}

}  // namespace
