/*
 * Writes a board description into a temporary root, starts a simulated board from it and puts that
 * board in the process-wide hardware seam for the object's lifetime. The second class redirects
 * descriptor 1 to a temporary file that a test can read, search and empty while the code under
 * test keeps printing.
 */
#include "server/usb/usbip/usbip-utils/tests/UsbIpTestBoard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "hw/HardwareSeam.h"
#include "sim/SimBoard.h"
#include "testing/Eventually.h"

UsbIpTestBoard::UsbIpTestBoard(const nlohmann::json& devices, int vhciPorts)
    : m_root(std::make_unique<TestBoardRoot>(TestBoardRoot::Tree_e::Empty, "qvl-usbip"))
{
    const nlohmann::json description = {
        {"models", {{{"name", "usbip"}, {"type", "usbip"}, {"vhciPorts", vhciPorts}, {"devices", devices}}}}};
    m_root->Write(SimBoard::kDescriptionPath, description.dump(2));
    // The unit's "/var/run", where the import records go.
    m_root->Write("/var/run/.keep", "");
    m_board = std::make_unique<SimBoard>(m_root->Root());
    if (!m_board->Start())
        throw std::runtime_error("UsbIpTestBoard: the simulated board did not start");
    m_model = m_board->ModelAs<SimUsbIp>("usbip");
    // Installed last, so the seam holds only a board that has started.
    HW::CHardwareSeam::Install(m_board.get());
}

UsbIpTestBoard::~UsbIpTestBoard()
{
    // The seam holds a plain pointer, so it is cleared before the board goes; the root the board
    // was built on goes last.
    HW::CHardwareSeam::Install(nullptr);
    m_board.reset();
    m_root.reset();
}

nlohmann::json UsbIpTestBoard::DefaultDevices()
{
    return nlohmann::json::parse(R"([
        {"busid": "1-1", "driver": "hub", "class": "09"},
        {"busid": "1-1.2", "driver": "usbhid", "speed": "12", "idVendor": "046d", "idProduct": "c31c"},
        {"busid": "1-1.3", "driver": "usbip-host", "usualDriver": "uvcvideo", "class": "ef"},
        {"busid": "1-1.4", "driver": ""},
        {"busid": "3-1", "driver": "usbhid", "path": "/sys/devices/platform/vhci_hcd.0/usb3/3-1"}
    ])");
}

StdoutCapture::StdoutCapture()
{
    char path[] = "/tmp/qvl-stdout-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        throw std::runtime_error("StdoutCapture: cannot make a file");
    m_path = path;
    // Text still buffered from before the capture must reach the old output, not the file.
    std::fflush(stdout);
    m_saved = ::dup(1);
    ::dup2(fd, 1);
    ::close(fd);
}

StdoutCapture::~StdoutCapture()
{
    std::fflush(stdout);
    ::dup2(m_saved, 1);
    ::close(m_saved);
    // Shown with the test's output, so a failure shows the layer's lines.
    const std::string text = Text();
    // Descriptor 1 is the old output again by now, so this does not land in the file.
    std::fwrite(text.data(), 1, text.size(), stdout);
    ::unlink(m_path.c_str());
}

std::string StdoutCapture::Text() const
{
    std::fflush(stdout);
    std::ifstream file(m_path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool StdoutCapture::WaitFor(const std::string& text) const
{
    return Eventually([&] { return Contains(text); }, std::chrono::milliseconds(20000),
                      std::chrono::milliseconds(5));
}

void StdoutCapture::Clear()
{
    // Buffered text is pushed out first so that it is dropped too; without the rewind the next
    // write would land at the old offset, after a gap of zero bytes.
    std::fflush(stdout);
    (void)::ftruncate(1, 0);
    (void)::lseek(1, 0, SEEK_SET);
}
