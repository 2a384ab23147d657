/*
 * Turns fixture devices into entries of a umockdev test bed. The constructor makes the bed, Add
 * writes one sysfs record per device into it, and the destructor drops the bed's reference.
 */
#include "libuac/tests/UacMockBus.h"

#include <umockdev.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace uac::fixtures
{

MockBus::MockBus() : testbed_(umockdev_testbed_new()) {}

MockBus::~MockBus()
{
    g_object_unref(testbed_);
}

bool MockBus::Available()
{
    // umockdev_in_mock_environment() only answers once a test bed exists.
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload") != nullptr;
}

void MockBus::Add(const Device& device)
{
    // Ports count up from 1 over the life of the object, so the first device is 1-1 with number 2
    // and node bus/usb/001/002.
    int port = next_port_++;
    // Device numbers start at 2: 1 is the root hub's on a real bus.
    int devnum = port + 1;
    std::string hex;
    char pair[3];
    for (uint8_t byte : DescriptorBytes(device))
    {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    char node[32];
    std::snprintf(node, sizeof node, "bus/usb/001/%03d", devnum);
    // The record needs the descriptors as one hex string. node + 12 skips "bus/usb/001/", which
    // leaves the three-digit number for DEVNUM.
    std::string description = "P: /devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port) + "\n" +
                              "N: " + node + "\n" + "E: DEVNAME=/dev/" + node + "\n" +
                              "E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: BUSNUM=001\n" +
                              "E: DEVNUM=" + std::string(node + 12) + "\n" + "A: busnum=1\n" +
                              "A: devnum=" + std::to_string(devnum) + "\n" + "A: speed=480\n" +
                              "A: bConfigurationValue=1\n" + "A: devpath=" + std::to_string(port) + "\n" +
                              "A: dev=189:" + std::to_string(devnum) + "\n" + "H: descriptors=" + hex + "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, description.c_str(), &error))
    {
        // The text is copied before g_clear_error frees the error that owns it.
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("umockdev_testbed_add_from_string: " + message);
    }
}

}  // namespace uac::fixtures
