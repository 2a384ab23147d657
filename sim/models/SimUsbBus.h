#pragma once
// The host side of the simulated board's USB bus (HW::IUsbHostBus): devices plugged at bus ids,
// each described by a descriptor fixture file (see SimUsbFixture), with the hot-plug reports of
// the USB library and the kernel's device events a real plug and unplug give.
//
// Description entry:
//   { "name": "usb", "type": "usbbus", "fixtures": "/etc/quorvale/simboard/usb",
//     "devices": [ { "busid": "1-1", "fixture": "hub" } ] }
// "fixtures" (a unit path, this default) holds the fixture files, "<name>.usb"; the devices are
// plugged in at start, in order. A fixture is read when a device is plugged, so a test may write
// one into the board root at any time.
//
// "powerLine": N (optional) is the kernel GPIO line that switches the ports' supply (VBUS). The
// bus reads its value file ("/sys/class/gpio/gpioN/value") each time the file is written, as
// the pin's level acts at once (a board without the file's folder keeps the supply on): when it
// falls to "0" every device loses power and leaves as by an unplug, children before their hub;
// when it rises again they come back as by a plug, in the order they had, at the
// same bus ids with their fixtures (and new addresses, as the kernel gives). The level at start
// (on while the file holds none) is taken as it is: only a change acts. A device plugged while
// the supply is off is not held back.
//
// A plug gives the device the next free address on its bus (from 2), reports its arrival to
// every open context and sends the kernel events "add" for the device and each interface of its
// first configuration ("1-1.2:1.0"), then "bind" for the device. An unplug reports the
// departure and sends "unbind", "remove" for each interface and "remove" for the device.
// Bus ids are "<bus>-<port>[.<port>...]", bus and ports 1 to 255, at most 7 ports deep.
//
// The class queries answer from the fixtures of the devices plugged: HID interfaces (class 3,
// first configuration, alternate setting 0); a video device has an interface of class 14; an
// audio device is one the audio class library lists (libuac's own parser reads the first
// configuration: an audio-control interface with its class-specific header, streaming after it).
//
// Each HID interface gets a hidraw node "/dev/hidraw<N>" when plugged, N the lowest number free,
// interfaces in order; EnumerateHid lists them by N. An open interface (SimHidHandle) has the
// fixture's report descriptor of that interface and hears the reports fed to it.
//
// A model of a kernel class driver that makes device nodes for the devices plugged (the video
// nodes of a camera) registers as an IClassDriver: it hears of every plug and unplug, and the
// bus's udev enumeration (EnumerateSubsystem) lists the devices it has in the subsystem asked.
//
// Control ops:
//   {"op": "usb.plug", "busid": B, "fixture": NAME}    -> {"address": A}
//   {"op": "usb.unplug", "busid": B}
//   {"op": "usb.uevent", "busid": B [, "action": "add"] [, "devtype": "usb_device"]}
//        the kernel event alone, as for a device the USB library never reports
//   {"op": "usb.hid.report", "busid": B, "interface": I, "data": [bytes]} -> {"readers": N}
//        one input report of HID interface I, to each of its N open handles
//   {"op": "usb.state"} -> {"devices": [{"busid", "fixture", "bus", "address", "idVendor",
//                           "idProduct", "hidraw": [paths]}], "resets": N, "powered": bool,
//                           "powerCuts": N}
//
// Thread rules: every call may come from any thread. One mutex guards the bus; each context, event
// monitor and HID handle has its own, always taken after the bus's. Callbacks run without either.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hw/HardwareSeam.h"
#include "sim/SimModel.h"
#include "sim/SimFileWatch.h"
#include "sim/models/SimUsbFixture.h"

class SimHidHandle;
class SimUsbContext;
class SimUsbEventMonitor;

class SimUsbBus : public SimModel, public HW::IUsbHostBus
{
public:
    // A device as plugged: its place on the bus and its fixture. Copied into hot-plug reports,
    // so a report stays readable after the device left.
    struct HidNode
    {
        uint8_t interfaceNumber = 0;
        unsigned minor = 0;  // of "/dev/hidraw<minor>"
    };
    struct Device
    {
        std::string busId;
        uint8_t bus = 0;
        uint8_t address = 0;
        std::vector<uint8_t> ports;
        std::string fixtureName;
        std::shared_ptr<const SimUsbFixture> fixture;
        std::vector<HidNode> hid;
        // The audio class library lists it. Decided once, at the plug: the sound card model asks
        // on every PCM call, and the library's parse traces on the standard error stream.
        bool audioClass = false;
    };

    // A class driver's model. Called with the bus locked: it takes its own lock after the bus's
    // and never calls the bus back.
    class IClassDriver
    {
    public:
        virtual ~IClassDriver() = default;
        virtual void DevicePlugged(const Device& device) = 0;
        virtual void DeviceUnplugged(const Device& device) = 0;
        // Appends its devices of a udev subsystem ("video4linux"), each with every attribute it has.
        virtual void UdevDevices(const std::string& subsystem, std::vector<HW::UdevNode>& nodes) = 0;
    };

    explicit SimUsbBus(std::string name);
    ~SimUsbBus() override;

    bool Attach(SimBoard& board, const nlohmann::json& config) override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // HW::IUsbHostBus
    std::unique_ptr<HW::IUsbContext> OpenContext() override;
    std::unique_ptr<HW::IDeviceEvents> OpenDeviceEvents() override;
    int CountHidInterfaces(uint16_t vendorId, uint16_t productId) override;
    int CountVideoDevices(uint16_t vendorId, uint16_t productId) override;
    int CountAudioDevices(uint16_t vendorId, uint16_t productId) override;
    int ResetDevice(uint8_t busNumber, uint8_t address) override;
    std::vector<HW::HidInterfaceInfo> EnumerateHid(uint16_t vendorId, uint16_t productId) override;
    std::unique_ptr<HW::IHidHandle> OpenHid(const std::string& path) override;
    int EnumerateSubsystem(const std::string& subsystem, const std::vector<std::string>& attributes,
                           std::vector<HW::UdevNode>& nodes) override;

    // Plugs the fixture at busId. False, with the reason in error, for a bad or taken bus id or
    // a fixture that cannot be read.
    [[nodiscard]] bool Plug(const std::string& busId, const std::string& fixture, std::string& error);
    // Plugs the first fixture (by file name) whose device descriptor has these ids.
    [[nodiscard]] bool PlugById(const std::string& busId, uint16_t vendorId, uint16_t productId,
                                std::string& error);
    // False when nothing is plugged at busId.
    bool Unplug(const std::string& busId);
    // Hands one input report to the open handles of interface `interfaceNumber` of the device at
    // busId: how many there were.
    size_t FeedHidReport(const std::string& busId, uint8_t interfaceNumber,
                         const std::vector<uint8_t>& report);
    // One kernel event, with no hot-plug report.
    void SendKernelEvent(const HW::DeviceEvent& event);
    std::vector<Device> Devices() const;

    // For the contexts and event monitors.
    void Register(SimUsbContext* context);
    void Unregister(SimUsbContext* context);
    void Register(SimUsbEventMonitor* monitor);
    void Unregister(SimUsbEventMonitor* monitor);
    void Register(SimHidHandle* handle);
    void Unregister(SimHidHandle* handle);
    // A driver registered hears of the devices present as plugged, in plug order.
    void Register(IClassDriver* driver);
    void Unregister(IClassDriver* driver);
    // The devices present now, and the sequence number of the last bus change: a registration
    // made under the bus lock sees exactly the changes after it. Calls snapshot(devices, sequence)
    // with the bus locked.
    template <class F>
    void WithDevices(F snapshot)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        snapshot(static_cast<const std::vector<Device>&>(m_devices), m_sequence);
    }
    std::shared_ptr<const Device> FindById(uint16_t vendorId, uint16_t productId) const;

private:
    static bool ParseBusId(const std::string& busId, uint8_t& bus, std::vector<uint8_t>& ports);
    std::shared_ptr<const SimUsbFixture> LoadFixture(const std::string& name, std::string& error) const;
    std::vector<std::string> FixtureNames() const;
    bool PlugLocked(const std::string& busId, const std::string& name,
                    std::shared_ptr<const SimUsbFixture> fixture, std::string& error);
    void SendLocked(const HW::DeviceEvent& event);
    void InterfaceEvents(const Device& device, const std::string& action);
    std::vector<HidNode> AssignHidNodesLocked(const SimUsbFixture& fixture) const;
    static std::string HidrawPath(unsigned minor);
    // The watch's look at the supply line: acts on a change of its level.
    void CheckPower();

    std::string m_fixtureFolder;  // host path; fixed after Attach
    std::string m_powerFile;      // host path of the supply line's value file; fixed after Attach

    mutable std::mutex m_mutex;  // guards every member below
    std::vector<Device> m_devices;
    uint64_t m_sequence = 0;
    uint32_t m_resets = 0;
    std::vector<SimUsbContext*> m_contexts;
    std::vector<SimUsbEventMonitor*> m_monitors;
    std::vector<SimHidHandle*> m_hidHandles;
    std::vector<IClassDriver*> m_drivers;
    bool m_powered = true;                // the supply line's last level read
    uint32_t m_powerCuts = 0;             // falls of the supply line seen
    std::vector<Device> m_unpowered;      // the devices the last fall took, in plug order

    SimFileWatch m_powerWatch{[this] { CheckPower(); }};  // last: stopped before the members it reads
};
