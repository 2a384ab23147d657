#pragma once
// A USB bus faked in sysfs by umockdev, for libusb to list and open the fixture devices.
//
// The test binary runs with umockdev's preload library (ctest sets LD_PRELOAD); the bus lives
// in a temporary directory removed with the object. libusb reads each device's descriptors
// from its sysfs "descriptors" attribute, so the bytes it parses are exactly those of
// DescriptorBytes. Opening a device works; its usbfs requests do not, which is why the tests
// put a back end of their own under the device handles.

#include <string>

#include "libuac/tests/UacFixtures.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace uac::fixtures
{

class MockBus
{
public:
    MockBus();
    ~MockBus();
    MockBus(const MockBus&) = delete;
    MockBus& operator=(const MockBus&) = delete;

    // False when the process does not run under umockdev's preload.
    static bool Available();
    // Plugs the device in on bus 1 at the next port; add every device before the libusb
    // context is made, which lists the bus once.
    void Add(const Device& device);

private:
    UMockdevTestbed* testbed_;
    int next_port_ = 1;
};

}  // namespace uac::fixtures
