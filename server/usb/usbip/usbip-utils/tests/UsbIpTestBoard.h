#pragma once
// A board root with the simulated board's USB/IP model installed in the hardware seam, for the
// tests of the USB/IP layer. The default devices:
//   1-1    a hub (class 09) on "hub"
//   1-1.2  a keyboard on "usbhid"
//   1-1.3  a device already on "usbip-host" (exported)
//   1-1.4  a device without a driver
//   3-1    a device below vhci_hcd (an imported one)
// A board that does not start throws std::runtime_error (the test fails).

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/models/SimUsbIp.h"
#include "testing/TestBoardRoot.h"

class SimBoard;

class UsbIpTestBoard
{
public:
    explicit UsbIpTestBoard(const nlohmann::json& devices = DefaultDevices(), int vhciPorts = 8);
    ~UsbIpTestBoard();
    UsbIpTestBoard(const UsbIpTestBoard&) = delete;
    UsbIpTestBoard& operator=(const UsbIpTestBoard&) = delete;

    static nlohmann::json DefaultDevices();

    SimUsbIp& Model() { return *m_model; }
    TestBoardRoot& Root() { return *m_root; }

private:
    std::unique_ptr<TestBoardRoot> m_root;
    std::unique_ptr<SimBoard> m_board;
    SimUsbIp* m_model = nullptr;
};

// Collects what the process writes to its standard output (the USB/IP layer's lines) while the
// object lives, readable at any time; the output goes back afterwards.
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string Text() const;
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
    // Waits (bounded) until the text shows.
    [[nodiscard]] bool WaitFor(const std::string& text) const;
    void Clear();

private:
    std::string m_path;
    int m_saved = -1;
};
