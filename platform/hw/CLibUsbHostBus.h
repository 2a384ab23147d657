#pragma once
// The unit's USB host bus behind the hardware seam: libusb-1.0 for the devices and hot-plug,
// libudev for the kernel's device events, hidapi (hidraw) for HID interfaces, libuvc for video
// devices and the USB Audio Class host library for audio devices.
//
// Stateless: every context, event source and query opens its library afresh and releases it
// before returning (a context with the object). Results and thread rules are those of
// HW::IUsbHostBus; failures are logged once here, under "qvl.hw.CLibUsbHostBus", since the
// callers only see a count or nullptr.

#include "hw/HardwareSeam.h"

namespace HW
{

class CLibUsbHostBus : public IUsbHostBus
{
public:
    std::unique_ptr<IUsbContext> OpenContext() override;
    std::unique_ptr<IDeviceEvents> OpenDeviceEvents() override;
    int CountHidInterfaces(uint16_t vendorId, uint16_t productId) override;
    int CountVideoDevices(uint16_t vendorId, uint16_t productId) override;
    int CountAudioDevices(uint16_t vendorId, uint16_t productId) override;
    // The node is a unit path, resolved under the board root.
    int ResetDevice(uint8_t busNumber, uint8_t address) override;
    // Paths are hidapi's, the hidraw nodes on the unit's "/"; the report descriptor comes from
    // the node (resolved under the board root) through the hidraw ioctls.
    std::vector<HidInterfaceInfo> EnumerateHid(uint16_t vendorId, uint16_t productId) override;
    std::unique_ptr<IHidHandle> OpenHid(const std::string& path) override;
    int EnumerateSubsystem(const std::string& subsystem, const std::vector<std::string>& attributes,
                           std::vector<UdevNode>& nodes) override;
};

}  // namespace HW
