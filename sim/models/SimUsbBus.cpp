/*
 * Keeps a simulated USB host bus in memory: a list of plugged devices, each backed by a fixture
 * file, that plugs, unplugs, supply cuts and control requests change. Each change is made under
 * m_mutex and passed on in a fixed order to the registered contexts, event monitors, HID handles
 * and class drivers, so they see one consistent history. Queries mostly work on a copy of the
 * list, which lets them run without the lock. The callbacks made under the lock must not call back
 * into a bus method that takes it, because the mutex is not recursive.
 */
#include "sim/models/SimUsbBus.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include <libusb.h>
#include <nlohmann/json.hpp>

#include <log4cpp/Category.hh>

#include "libuac/uac_parser.h"

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/models/SimHidHandle.h"
#include "sim/models/SimUsbContext.h"
#include "sim/models/SimUsbEventMonitor.h"

namespace
{
// Initialising this constant is what makes the model type known as "usbbus"; its value is not
// needed afterwards.
const auto s_usbBusRegistration = RegisterSimModel<SimUsbBus>("usbbus");

log4cpp::Category& UsbBusLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimUsbBus");
}

const std::string kDefaultFixtures = "/etc/quorvale/simboard/usb";
const std::string kFixtureSuffix = ".usb";
// The most port numbers a bus id may carry: "1-1.2.3.4.5.6.7" still parses, an eighth number is
// refused.
constexpr size_t kMaxPortDepth = 7;
// The USB class codes as bInterfaceClass holds them. They are compared with an interface's
// setting, so a composite device counts through its interfaces whatever its device class says.
constexpr uint8_t kClassHid = 3;
constexpr uint8_t kClassVideo = 14;

// The level in a GPIO value file: false with no digit (a file being rewritten).
bool ReadLevel(const std::string& hostPath, bool& level)
{
    // A file that cannot be opened fails the read below just as an empty one does. `level` is
    // written on success alone, so the caller's earlier value survives a failed read; Attach
    // relies on that.
    std::ifstream in(hostPath);
    char digit = 0;
    if (!(in >> digit) || (digit != '0' && digit != '1'))
        return false;
    level = digit == '1';
    return true;
}

// The udev context of the simulated bus: its monitors hear the bus's kernel events.
class SimUsbDeviceEvents : public HW::IDeviceEvents
{
public:
    explicit SimUsbDeviceEvents(SimUsbBus& bus) : m_bus(bus) {}
    std::unique_ptr<HW::IDeviceEventMonitor> MonitorFromNetlink(const std::string& source) override
    {
        // The two source names udev knows get the same kind of monitor here, so a listener on
        // either hears the same events; another name gets null.
        if (source != "kernel" && source != "udev")
            return nullptr;
        return std::make_unique<SimUsbEventMonitor>(m_bus);
    }

private:
    // Not owned: the bus has to outlive this object and the monitors it makes.
    SimUsbBus& m_bus;
};

// Alternate setting 0 of every interface of the first configuration.
std::vector<HW::UsbInterfaceSetting> FirstSettings(const SimUsbFixture& fixture)
{
    // A configuration that cannot be read gives an empty list, which callers treat as a device
    // without interfaces.
    HW::UsbConfigDescriptor config;
    std::vector<HW::UsbInterfaceSetting> settings;
    if (fixture.ConfigDescriptor(0, config) != 0)
        return settings;
    for (const auto& interface : config.interfaces)
    {
        // An interface without settings is skipped, so a position in the result need not match the
        // position in the configuration. Callers take the number from bInterfaceNumber instead.
        if (!interface.empty())
            settings.push_back(interface.front());
    }
    return settings;
}

// Whether the audio class library lists the device, as it does on the unit: its own parser
// decides, over the first configuration laid out as libusb hands it over. An audio-control
// interface alone is not enough; the library wants its class-specific header, and refuses a
// streaming interface before it. Endpoints carry no class-specific bytes here (the library reads
// them only for a stream's attributes, never to decide whether a device is one).
bool AudioClassLists(const SimUsbFixture& fixture)
{
    HW::UsbConfigDescriptor config;
    if (fixture.ConfigDescriptor(0, config) != 0)
        return false;
    // libusb's structs point into these: every vector is sized before a pointer is taken.
    const size_t count = config.interfaces.size();
    // Three levels of storage that stay alive until the scan is over: interfaces point into
    // `settings`, settings into `endpoints`, and their extra bytes into `config`.
    std::vector<libusb_interface> interfaces(count);
    std::vector<std::vector<libusb_interface_descriptor>> settings(count);
    std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> endpoints(count);
    for (size_t i = 0; i < count; ++i)
    {
        // One endpoint list for each alternate setting, so that endpoints[i][a] exists before the
        // inner loop appends to it.
        endpoints[i].resize(config.interfaces[i].size());
        for (size_t a = 0; a < config.interfaces[i].size(); ++a)
        {
            const HW::UsbInterfaceSetting& from = config.interfaces[i][a];
            for (const HW::UsbEndpoint& endpoint : from.endpoints)
            {
                libusb_endpoint_descriptor to{};
                to.bLength = LIBUSB_DT_ENDPOINT_SIZE;
                to.bDescriptorType = LIBUSB_DT_ENDPOINT;
                to.bEndpointAddress = endpoint.bEndpointAddress;
                to.bmAttributes = endpoint.bmAttributes;
                to.wMaxPacketSize = endpoint.wMaxPacketSize;
                endpoints[i][a].push_back(to);
            }
            libusb_interface_descriptor to{};
            to.bLength = LIBUSB_DT_INTERFACE_SIZE;
            to.bDescriptorType = LIBUSB_DT_INTERFACE;
            to.bInterfaceNumber = from.bInterfaceNumber;
            to.bAlternateSetting = from.bAlternateSetting;
            to.bNumEndpoints = static_cast<uint8_t>(from.endpoints.size());
            to.bInterfaceClass = from.bInterfaceClass;
            to.bInterfaceSubClass = from.bInterfaceSubClass;
            to.bInterfaceProtocol = from.bInterfaceProtocol;
            // Taken only now that the endpoint list is complete, since a later push_back could
            // move its elements and leave the pointer dangling.
            to.endpoint = endpoints[i][a].empty() ? nullptr : endpoints[i][a].data();
            // The class-specific bytes are not copied; the pointer leads into `config`, which must
            // not change before the scan.
            to.extra = from.extra.empty() ? nullptr : from.extra.data();
            to.extra_length = static_cast<int>(from.extra.size());
            settings[i].push_back(to);
        }
        // The settings are all appended by now, so their address is final.
        interfaces[i].altsetting = settings[i].empty() ? nullptr : settings[i].data();
        interfaces[i].num_altsetting = static_cast<int>(settings[i].size());
    }
    libusb_config_descriptor view{};
    view.bLength = LIBUSB_DT_CONFIG_SIZE;
    view.bDescriptorType = LIBUSB_DT_CONFIG;
    view.bNumInterfaces = static_cast<uint8_t>(count);
    view.bConfigurationValue = config.bConfigurationValue;
    view.interface = interfaces.data();
    try
    {
        // The result is dropped because only the outcome counts: returning means the library
        // accepts the device, throwing means it does not.
        static_cast<void>(uac::uac_scan_config(view));
        return true;
    }
    catch (const std::exception&)
    {
        // Not an audio device to the library, or one whose descriptors it refuses.
        return false;
    }
}

bool HasIds(const SimUsbBus::Device& device, uint16_t vendorId, uint16_t productId)
{
    return device.fixture->VendorId() == vendorId && device.fixture->ProductId() == productId;
}
}  // namespace

SimUsbBus::SimUsbBus(std::string name) : SimModel(std::move(name)) {}

SimUsbBus::~SimUsbBus()
{
    // Done in the destructor's body, so the watch has stopped before the first member is
    // destroyed.
    m_powerWatch.Stop();
}

// The order of the steps matters: the fixture folder is set first because Plug loads from it, the
// listed devices come next, then the supply line, and the bus is offered to the board last, once
// its state is filled in. The first bad entry ends the attach with a logged reason.
bool SimUsbBus::Attach(SimBoard& board, const nlohmann::json& config)
{
    const auto folder = config.find("fixtures");
    if (folder != config.end() &&
        (!folder->is_string() || folder->get<std::string>().empty() || folder->get<std::string>()[0] != '/'))
    {
        UsbBusLog().error("Attach: %s: \"fixtures\" must be a unit path", Name().c_str());
        return false;
    }
    // The configured path is one of the unit's, hence the leading slash asked for above; HostPath
    // turns it into the place on the host.
    m_fixtureFolder = board.HostPath(folder != config.end() ? folder->get<std::string>() : kDefaultFixtures);
    if (const auto devices = config.find("devices"); devices != config.end())
    {
        if (!devices->is_array())
        {
            UsbBusLog().error("Attach: %s: \"devices\" must be a list", Name().c_str());
            return false;
        }
        for (const auto& entry : *devices)
        {
            std::string error;
            // The types are checked before the values are taken, because json's value() throws on
            // something that is no object and get<std::string>() on something that is no string.
            // `named` then also selects the message: a malformed entry has no error from Plug to
            // show.
            const bool named = entry.is_object() && entry.value("busid", nlohmann::json()).is_string() &&
                               entry.value("fixture", nlohmann::json()).is_string();
            if (!named ||
                !Plug(entry["busid"].get<std::string>(), entry["fixture"].get<std::string>(), error))
            {
                UsbBusLog().error("Attach: %s: device %s: %s", Name().c_str(), entry.dump().c_str(),
                                  named ? error.c_str() : "needs a \"busid\" and a \"fixture\"");
                return false;
            }
        }
    }
    if (const auto line = config.find("powerLine"); line != config.end())
    {
        if (!line->is_number_unsigned())
        {
            UsbBusLog().error("Attach: %s: \"powerLine\" must be a GPIO line number", Name().c_str());
            return false;
        }
        m_powerFile = board.HostPath("/sys/class/gpio/gpio" + std::to_string(line->get<unsigned>()) + "/value");
        // A line not exported yet leaves the supply on until its file shows a level; a board
        // without the line's folder (one laid from the description alone) keeps it on.
        static_cast<void>(ReadLevel(m_powerFile, m_powered));
        std::string error;
        std::error_code missing;
        if (std::filesystem::is_directory(std::filesystem::path(m_powerFile).parent_path(), missing) &&
            !m_powerWatch.Start(m_powerFile, &error))
        {
            UsbBusLog().error("Attach: %s: supply line: %s", Name().c_str(), error.c_str());
            return false;
        }
    }
    if (!board.ServeUsbHostBus(*this))
    {
        // The supply watch may be running already at this point, so it is stopped before the
        // attach is given up.
        m_powerWatch.Stop();
        UsbBusLog().error("Attach: %s: the board already has a USB host bus", Name().c_str());
        return false;
    }
    return true;
}

// Follows the supply line: a change to off unplugs everything and remembers it, a change to on
// plugs the remembered devices again. The state changes under the lock, but the lock is released
// before the unplugging, because Unplug takes it itself.
void SimUsbBus::CheckPower()
{
    bool level = false;
    std::vector<std::string> leaving;
    std::vector<Device> returning;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only a real change goes on. An unreadable file or a repeated level returns here, so one
        // cut is counted once and m_unpowered is not overwritten by a list that is already empty.
        if (!ReadLevel(m_powerFile, level) || level == m_powered)
            return;
        m_powered = level;
        if (!level)
        {
            ++m_powerCuts;
            // Copied before anything is unplugged, as the list empties afterwards. The devices
            // leave in reverse order of plugging, so with 1-1 plugged before 1-1.2, the latter
            // goes first; they return in the original order.
            m_unpowered = m_devices;
            for (auto it = m_devices.rbegin(); it != m_devices.rend(); ++it)
                leaving.push_back(it->busId);
        }
        else
        {
            // The swap empties m_unpowered as well, so a device is brought back once per cut.
            returning.swap(m_unpowered);
        }
    }
    UsbBusLog().info("CheckPower: %s: the ports' supply is %s", Name().c_str(), level ? "on" : "off");
    // A plug or an unplug through the control socket meanwhile is as good as this one.
    for (const std::string& busId : leaving)
        static_cast<void>(Unplug(busId));
    // The remembered fixture is used again without reading its file, while address and hidraw
    // numbers are handed out afresh and may differ from those before the cut. A device whose bus
    // id was taken in the meantime is logged and left out; the others still return.
    for (Device& device : returning)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string error;
        if (!PlugLocked(device.busId, device.fixtureName, device.fixture, error))
            UsbBusLog().warn("CheckPower: %s does not come back: %s", device.busId.c_str(), error.c_str());
    }
}

// Splits an id such as "1-2.3" into bus 1 and ports 2 and 3. The outputs mean something only when
// true is returned, since they may be partly filled by the time a bad number is found.
bool SimUsbBus::ParseBusId(const std::string& busId, uint8_t& bus, std::vector<uint8_t>& ports)
{
    // One to three digits making 1 to 255.
    const auto number = [](const std::string& text, uint8_t& value)
    {
        // At most three digits get through, so stoul can neither throw nor overflow. "256" passes
        // this test and is refused by the range check below; "0" is refused there too.
        if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const unsigned parsed = static_cast<unsigned>(std::stoul(text));
        value = static_cast<uint8_t>(parsed);
        return parsed >= 1 && parsed <= 255;
    };
    ports.clear();
    const size_t dash = busId.find('-');
    if (dash == std::string::npos || !number(busId.substr(0, dash), bus))
        return false;
    // Each round takes the text up to the next dot, or to the end. In "1-2.3" the first round
    // reads "2" and moves past the dot, the second reads "3" and finishes. A trailing dot, as in
    // "1-2.", leaves an empty text, which the number check refuses.
    for (size_t at = dash + 1;;)
    {
        const size_t dot = busId.find('.', at);
        uint8_t port = 0;
        if (ports.size() == kMaxPortDepth ||
            !number(busId.substr(at, dot == std::string::npos ? dot : dot - at), port))
            return false;
        ports.push_back(port);
        if (dot == std::string::npos)
            return true;
        at = dot + 1;
    }
}

std::shared_ptr<const SimUsbFixture> SimUsbBus::LoadFixture(const std::string& name, std::string& error) const
{
    // Names arrive from the configuration and from control requests. Refusing a slash or a leading
    // dot means the path built below names an entry directly in the fixture folder.
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.')
    {
        error = "fixture name \"" + name + "\" is not a plain name";
        return nullptr;
    }
    auto fixture = std::make_shared<SimUsbFixture>();
    if (!fixture->Load(m_fixtureFolder + "/" + name + kFixtureSuffix, error))
        return nullptr;
    // Handed out as a pointer to const: copies of a Device share this one fixture, and none of
    // them can change it through the pointer.
    return fixture;
}

std::vector<std::string> SimUsbBus::FixtureNames() const
{
    std::vector<std::string> names;
    std::error_code error;
    // With the error code passed in, a folder that is missing or cannot be opened gives an empty
    // list instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(m_fixtureFolder, error))
    {
        const std::string file = entry.path().filename().string();
        // The name must be longer than the suffix, so a file called just ".usb" is not listed;
        // "cam.usb" is listed as "cam".
        if (file.size() > kFixtureSuffix.size() &&
            file.compare(file.size() - kFixtureSuffix.size(), kFixtureSuffix.size(), kFixtureSuffix) == 0)
            names.push_back(file.substr(0, file.size() - kFixtureSuffix.size()));
    }
    // Directory order is unspecified. Sorting makes PlugById choose the same fixture each time
    // when several have the same ids.
    std::sort(names.begin(), names.end());
    return names;
}

bool SimUsbBus::Plug(const std::string& busId, const std::string& fixture, std::string& error)
{
    // Loaded before the lock is taken, so reading a file does not hold up the other users of the
    // bus.
    auto loaded = LoadFixture(fixture, error);
    if (!loaded)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    return PlugLocked(busId, fixture, std::move(loaded), error);
}

bool SimUsbBus::PlugById(const std::string& busId, uint16_t vendorId, uint16_t productId, std::string& error)
{
    for (const auto& name : FixtureNames())
    {
        // A fixture that does not load is passed over, so one broken file does not prevent a match
        // further down the list.
        std::string ignored;
        auto fixture = LoadFixture(name, ignored);
        if (fixture && fixture->VendorId() == vendorId && fixture->ProductId() == productId)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The first match decides. If it cannot be plugged, say because the bus id is taken,
            // that error is returned and no other fixture is tried.
            return PlugLocked(busId, name, std::move(fixture), error);
        }
    }
    // Four hex digits, a colon, four more and the terminator need 10 characters; ids 0x1a and 0x2b
    // give "001a:002b".
    char ids[16];
    std::snprintf(ids, sizeof(ids), "%04x:%04x", vendorId, productId);
    error = std::string("no fixture has the ids ") + ids;
    return false;
}

// Needs m_mutex held. Everything that can refuse the device comes before it joins m_devices, so a
// false return leaves the bus as it was and nobody has been told anything.
bool SimUsbBus::PlugLocked(const std::string& busId, const std::string& name,
                           std::shared_ptr<const SimUsbFixture> fixture, std::string& error)
{
    Device device;
    if (!ParseBusId(busId, device.bus, device.ports))
    {
        error = "bus id \"" + busId + "\" is not <bus>-<port>[.<port>...] with numbers from 1 to 255";
        return false;
    }
    for (const auto& other : m_devices)
    {
        if (other.busId == busId)
        {
            error = "bus id " + busId + " is taken";
            return false;
        }
    }
    // The next free address on the bus from 2, as the kernel hands them out (1 is the root hub's).
    uint8_t address = 2;
    // Scans the whole list again for each candidate, since the devices are not sorted by address.
    // With 2 and 4 in use on the bus, the first pass finds 2 taken and the second finds 3 free.
    // Addresses end at 127, so a bus holds 126 devices; other buses do not count.
    for (bool taken = true; taken;)
    {
        taken = false;
        for (const auto& other : m_devices)
            taken = taken || (other.bus == device.bus && other.address == address);
        if (taken && ++address > 127)
        {
            error = "bus " + std::to_string(device.bus) + " has no free address";
            return false;
        }
    }
    device.busId = busId;
    device.address = address;
    device.fixtureName = name;
    device.fixture = std::move(fixture);
    // Done before the device joins m_devices, so the search for free numbers sees the nodes of the
    // other devices there and its own separately.
    device.hid = AssignHidNodesLocked(*device.fixture);
    // Decided once here and kept with the device, so CountAudioDevices need not scan the
    // descriptors again.
    device.audioClass = AudioClassLists(*device.fixture);
    m_devices.push_back(device);
    // Each plug and unplug gets its own number, and the contexts receive it with the event.
    ++m_sequence;
    for (SimUsbContext* context : m_contexts)
        context->Queue(HW::UsbHotplugEvent_e::Arrived, device, m_sequence);
    // Monitors hear the device added, then its interfaces, then the device bound. Class drivers
    // are told last, when the bus already lists the device.
    SendLocked({"add", busId, "usb", "usb_device"});
    InterfaceEvents(device, "add");
    SendLocked({"bind", busId, "usb", "usb_device"});
    for (IClassDriver* driver : m_drivers)
        driver->DevicePlugged(device);
    UsbBusLog().debug("Plug: %s at %s, address %u", name.c_str(), busId.c_str(), address);
    return true;
}

// False when nothing has this bus id. CheckPower ignores that result, since a device may have been
// unplugged by request in the meantime.
bool SimUsbBus::Unplug(const std::string& busId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = std::find_if(m_devices.begin(), m_devices.end(),
                                 [&](const Device& device) { return device.busId == busId; });
    if (it == m_devices.end())
        return false;
    // A copy, because erasing invalidates the iterator while the listeners below still need the
    // device.
    const Device device = *it;
    m_devices.erase(it);
    ++m_sequence;
    for (SimHidHandle* handle : m_hidHandles)
    {
        // Handles are matched by bus id and cut off within the same lock, so a new device at the
        // same place cannot feed a handle opened on the old one.
        if (handle->BusId() == busId)
            handle->Disconnect();
    }
    // The class drivers let go of the device before the kernel reports it gone.
    for (IClassDriver* driver : m_drivers)
        driver->DeviceUnplugged(device);
    for (SimUsbContext* context : m_contexts)
        context->Queue(HW::UsbHotplugEvent_e::Left, device, m_sequence);
    // The mirror image of the plug: unbind first, then the interfaces, and the device itself last.
    SendLocked({"unbind", busId, "usb", "usb_device"});
    InterfaceEvents(device, "remove");
    SendLocked({"remove", busId, "usb", "usb_device"});
    UsbBusLog().debug("Unplug: %s", busId.c_str());
    return true;
}

// Gives each HID interface the lowest free hidraw number. With 0 and 2 in use, a device with two
// HID interfaces gets 1 and 3. Needs m_mutex held, because it reads m_devices.
std::vector<SimUsbBus::HidNode> SimUsbBus::AssignHidNodesLocked(const SimUsbFixture& fixture) const
{
    std::vector<HidNode> nodes;
    const auto taken = [&](unsigned minor)
    {
        for (const auto& device : m_devices)
        {
            for (const auto& node : device.hid)
                if (node.minor == minor)
                    return true;
        }
        // The device being plugged is not in m_devices yet, so the numbers given to its earlier
        // interfaces have to be checked here, or two interfaces would share one.
        for (const auto& node : nodes)
            if (node.minor == minor)
                return true;
        return false;
    };
    for (const auto& setting : FirstSettings(fixture))
    {
        if (setting.bInterfaceClass != kClassHid)
            continue;
        unsigned minor = 0;
        while (taken(minor))
            ++minor;
        nodes.push_back({setting.bInterfaceNumber, minor});
    }
    return nodes;
}

std::string SimUsbBus::HidrawPath(unsigned minor)
{
    // EnumerateHid hands out these paths and OpenHid finds the node by building them again, so
    // both depend on this one form.
    return "/dev/hidraw" + std::to_string(minor);
}

// Sends one event for each interface, named as the kernel names them: device 1-2 with
// configuration value 1 gives "1-2:1.0", then "1-2:1.1". Needs m_mutex held, as SendLocked does.
void SimUsbBus::InterfaceEvents(const Device& device, const std::string& action)
{
    HW::UsbConfigDescriptor config;
    if (device.fixture->ConfigDescriptor(0, config) != 0)
        return;
    for (size_t i = 0; i < config.interfaces.size(); ++i)
        SendLocked({action,
                    device.busId + ":" + std::to_string(config.bConfigurationValue) + "." + std::to_string(i),
                    "usb", "usb_interface"});
}

// Returns how many open handles got the report. Zero means that nobody has the interface open or
// that no such device is plugged; the two are not told apart.
size_t SimUsbBus::FeedHidReport(const std::string& busId, uint8_t interfaceNumber,
                                const std::vector<uint8_t>& report)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t readers = 0;
    for (SimHidHandle* handle : m_hidHandles)
    {
        if (handle->BusId() == busId && handle->InterfaceNumber() == interfaceNumber)
        {
            handle->Deliver(report);
            ++readers;
        }
    }
    return readers;
}

// Sends the event to the monitors alone. The device list stays as it is, so an event can be
// simulated without a matching plug.
void SimUsbBus::SendKernelEvent(const HW::DeviceEvent& event)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    SendLocked(event);
}

// Needs m_mutex held, which keeps the monitor list steady and gives all monitors the events in the
// same order.
void SimUsbBus::SendLocked(const HW::DeviceEvent& event)
{
    for (SimUsbEventMonitor* monitor : m_monitors)
        monitor->Push(event);
}

// A snapshot: callers walk it without the lock, and it stays valid when devices come and go
// meanwhile. The fixtures are shared, not copied.
std::vector<SimUsbBus::Device> SimUsbBus::Devices() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_devices;
}

std::shared_ptr<const SimUsbBus::Device> SimUsbBus::FindById(uint16_t vendorId, uint16_t productId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& device : m_devices)
    {
        // A copy of the first match in order of plugging, which remains usable after the device is
        // unplugged.
        if (HasIds(device, vendorId, productId))
            return std::make_shared<const Device>(device);
    }
    return nullptr;
}

// The bus keeps plain pointers and owns none of its listeners, so each has to unregister before it
// is destroyed. A context is not told here about devices plugged earlier.
void SimUsbBus::Register(SimUsbContext* context)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_contexts.push_back(context);
}

// Taking the lock means that a round of notifications in progress finishes first; once this
// returns, the bus no longer calls the context. Removing one that is not registered changes
// nothing.
void SimUsbBus::Unregister(SimUsbContext* context)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_contexts.erase(std::remove(m_contexts.begin(), m_contexts.end(), context), m_contexts.end());
}

void SimUsbBus::Register(SimUsbEventMonitor* monitor)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_monitors.push_back(monitor);
}

void SimUsbBus::Unregister(SimUsbEventMonitor* monitor)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_monitors.erase(std::remove(m_monitors.begin(), m_monitors.end(), monitor), m_monitors.end());
}

void SimUsbBus::Register(SimHidHandle* handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hidHandles.push_back(handle);
}

void SimUsbBus::Unregister(SimHidHandle* handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hidHandles.erase(std::remove(m_hidHandles.begin(), m_hidHandles.end(), handle), m_hidHandles.end());
}

// Unlike the other listeners, a class driver is told at once of the devices already plugged.
// Joining the list and this replay share one lock, so a device plugged at the same moment is
// reported once, neither missed nor doubled.
void SimUsbBus::Register(IClassDriver* driver)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_drivers.push_back(driver);
    for (const auto& device : m_devices)
        driver->DevicePlugged(device);
}

// The driver gets no DeviceUnplugged for devices still on the bus; letting go of them is left to
// the driver.
void SimUsbBus::Unregister(IClassDriver* driver)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_drivers.erase(std::remove(m_drivers.begin(), m_drivers.end(), driver), m_drivers.end());
}

// ----- HW::IUsbHostBus

std::unique_ptr<HW::IUsbContext> SimUsbBus::OpenContext()
{
    return std::make_unique<SimUsbContext>(*this);
}

std::unique_ptr<HW::IDeviceEvents> SimUsbBus::OpenDeviceEvents()
{
    return std::make_unique<SimUsbDeviceEvents>(*this);
}

// Counts interfaces, not devices: two matching devices with two HID interfaces each give 4.
int SimUsbBus::CountHidInterfaces(uint16_t vendorId, uint16_t productId)
{
    int count = 0;
    for (const auto& device : Devices())
    {
        if (!HasIds(device, vendorId, productId))
            continue;
        for (const auto& setting : FirstSettings(*device.fixture))
            count += setting.bInterfaceClass == kClassHid ? 1 : 0;
    }
    return count;
}

// Answers 1 or 0, however many matching devices or video interfaces there are.
int SimUsbBus::CountVideoDevices(uint16_t vendorId, uint16_t productId)
{
    for (const auto& device : Devices())
    {
        if (!HasIds(device, vendorId, productId))
            continue;
        for (const auto& setting : FirstSettings(*device.fixture))
        {
            if (setting.bInterfaceClass == kClassVideo)
                return 1;
        }
    }
    return 0;
}

int SimUsbBus::CountAudioDevices(uint16_t vendorId, uint16_t productId)
{
    int count = 0;
    // && binds tighter than ?:, so a device adds 1 only when both its ids and its audio flag fit.
    for (const auto& device : Devices())
        count += HasIds(device, vendorId, productId) && device.audioClass ? 1 : 0;
    return count;
}

// A reset is only counted, for the "usb.state" reply: the device keeps its address and no listener
// hears of it. An address with no device on that bus gives -ENOENT.
int SimUsbBus::ResetDevice(uint8_t busNumber, uint8_t address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& device : m_devices)
    {
        if (device.bus == busNumber && device.address == address)
        {
            ++m_resets;
            return 0;
        }
    }
    return -ENOENT;
}

std::vector<HW::HidInterfaceInfo> SimUsbBus::EnumerateHid(uint16_t vendorId, uint16_t productId)
{
    std::vector<std::pair<unsigned, HW::HidInterfaceInfo>> found;
    for (const auto& device : Devices())
    {
        if (!HasIds(device, vendorId, productId))
            continue;
        for (const auto& node : device.hid)
            found.push_back(
                {node.minor, {HidrawPath(node.minor), vendorId, productId, node.interfaceNumber}});
    }
    // The list is in order of plugging, which need not be the order of the numbers: a device
    // plugged late may have got a freed 0. Sorting by number, not by path, also puts hidraw2
    // before hidraw10.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<HW::HidInterfaceInfo> interfaces;
    for (auto& entry : found)
        interfaces.push_back(std::move(entry.second));
    return interfaces;
}

std::unique_ptr<HW::IHidHandle> SimUsbBus::OpenHid(const std::string& path)
{
    // Works on a copy, so the lock is free again when the handle's constructor registers itself,
    // which needs it.
    for (const auto& device : Devices())
    {
        for (const auto& node : device.hid)
        {
            if (HidrawPath(node.minor) != path)
                continue;
            std::vector<uint8_t> descriptor;
            const bool hasDescriptor = device.fixture->ReportDescriptor(node.interfaceNumber, descriptor);
            // Registered by its constructor; a report fed between the lookup and here is missed,
            // as one the kernel delivered before the open.
            return std::make_unique<SimHidHandle>(*this, device.busId, node.interfaceNumber, hasDescriptor,
                                                  std::move(descriptor));
        }
    }
    // No plugged device has a node at this path.
    return nullptr;
}

// Collects the nodes from the class drivers, since the bus itself keeps none for a subsystem. The
// drivers are asked under the lock, so none can unregister in the middle; the filtering needs only
// the local list and runs without it.
int SimUsbBus::EnumerateSubsystem(const std::string& subsystem, const std::vector<std::string>& attributes,
                                  std::vector<HW::UdevNode>& nodes)
{
    std::vector<HW::UdevNode> all;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (IClassDriver* driver : m_drivers)
            driver->UdevDevices(subsystem, all);
    }
    // Only the attributes asked for, as a udev lookup reads them one by one.
    nodes.clear();
    for (auto& node : all)
    {
        HW::UdevNode listed{std::move(node.devNode), {}};
        for (const auto& name : attributes)
        {
            // An attribute the node lacks is left out of the result rather than listed as empty.
            const auto it = node.attributes.find(name);
            if (it != node.attributes.end())
                listed.attributes.insert(*it);
        }
        nodes.push_back(std::move(listed));
    }
    return 0;
}

// ----- control

nlohmann::json SimUsbBus::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", std::string());
    if (op == "usb.plug")
    {
        std::string error;
        const std::string busId = TextOr(request, "busid");
        if (!Plug(busId, TextOr(request, "fixture"), error))
            return Error(error);
        nlohmann::json reply = Ok();
        // The address was chosen inside Plug, so it is looked up afterwards. If the device has
        // been unplugged again in between, the reply simply has no "address".
        for (const auto& device : Devices())
        {
            if (device.busId == busId)
                reply["address"] = device.address;
        }
        return reply;
    }
    if (op == "usb.unplug")
        return Unplug(TextOr(request, "busid")) ? Ok() : Error("nothing is plugged at \"busid\"");
    if (op == "usb.uevent")
    {
        // An empty bus id is allowed: the kernel's events are not always well-formed.
        if (!request.contains("busid") || !request["busid"].is_string())
            return Error("\"busid\" is needed");
        SendKernelEvent({TextOr(request, "action", "add"), TextOr(request, "busid"), "usb",
                         TextOr(request, "devtype", "usb_device")});
        return Ok();
    }
    if (op == "usb.hid.report")
    {
        const auto data = request.find("data");
        if (data == request.end() || !data->is_array())
            return Error("\"data\" must be a list of bytes");
        std::vector<uint8_t> report;
        for (const auto& byte : *data)
        {
            // Testing for an unsigned number first refuses negative numbers, fractions and text
            // before the range is compared; 255 passes, 256 does not. One bad entry refuses the
            // whole report, and nothing is delivered.
            if (!byte.is_number_unsigned() || byte.get<unsigned>() > 255)
                return Error("\"data\" must be a list of bytes");
            report.push_back(static_cast<uint8_t>(byte.get<unsigned>()));
        }
        // The fallback 256 lies just outside the valid range, so the check below refuses a request
        // without an interface too.
        const uint64_t interface = NumberOr(request, "interface", 256);
        if (interface > 255)
            return Error("\"interface\" must be an interface number");
        nlohmann::json reply = Ok();
        reply["readers"] = FeedHidReport(TextOr(request, "busid"), static_cast<uint8_t>(interface), report);
        return reply;
    }
    // Requests unknown here go to the base class; what follows answers "usb.state".
    if (op != "usb.state")
        return SimModel::HandleControl(request);
    nlohmann::json reply = Ok();
    reply["devices"] = nlohmann::json::array();
    for (const auto& device : Devices())
    {
        nlohmann::json hidraw = nlohmann::json::array();
        for (const auto& node : device.hid)
            hidraw.push_back(HidrawPath(node.minor));
        reply["devices"].push_back({{"busid", device.busId},
                                    {"fixture", device.fixtureName},
                                    {"bus", device.bus},
                                    {"address", device.address},
                                    {"idVendor", device.fixture->VendorId()},
                                    {"idProduct", device.fixture->ProductId()},
                                    {"hidraw", hidraw}});
    }
    // Locked only now, because Devices() above takes the same mutex and would deadlock under it.
    // The device list and these counters may therefore come from slightly different moments.
    std::lock_guard<std::mutex> lock(m_mutex);
    reply["resets"] = m_resets;
    reply["powered"] = m_powered;
    reply["powerCuts"] = m_powerCuts;
    return reply;
}
