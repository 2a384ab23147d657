/*
 * Binds gadget folders to the listed controllers and imitates in the board's file tree what the
 * kernel makes of it. Bind checks the request, reads the function links from the gadget's
 * configurations, writes "UDC", makes the HID nodes and tells the registered drivers; Unbind takes
 * these steps back from the stored binding. One mutex is held through each of them, driver calls
 * included, so a driver that called back into this class would deadlock. Attach must come first,
 * as it sets the board that turns unit paths into host paths.
 */
#include "sim/models/SimUsbDeviceControllers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include <log4cpp/Category.hh>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"

namespace
{
const auto s_usbDeviceControllersRegistration = RegisterSimModel<SimUsbDeviceControllers>("usbudc");

log4cpp::Category& UsbDeviceControllersLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimUsbDeviceControllers");
}

const std::string kHidPrefix = "hid.";

// The number that ends an instance name ("1234_00ab_2" gives 2); -1 when it ends otherwise.
long TrailingNumber(const std::string& name)
{
    // With digits alone there is no other character to find, and the whole name is the number.
    // More than nine digits count as no number, which keeps std::stol within a 32-bit long.
    const size_t digits = name.find_last_not_of("0123456789");
    const std::string tail = digits == std::string::npos ? name : name.substr(digits + 1);
    return tail.empty() || tail.size() > 9 ? -1 : std::stol(tail);
}
}  // namespace

SimUsbDeviceControllers::SimUsbDeviceControllers(std::string name) : SimModel(std::move(name)) {}

SimUsbDeviceControllers::~SimUsbDeviceControllers() = default;

// Without a "controllers" entry the list stays empty, and every Bind then returns -ENODEV.
bool SimUsbDeviceControllers::Attach(SimBoard& board, const nlohmann::json& config)
{
    m_board = &board;
    if (const auto list = config.find("controllers"); list != config.end())
    {
        for (const auto& name : *list)
        {
            if (!name.is_string() || name.get<std::string>().empty() ||
                name.get<std::string>().find('/') != std::string::npos)
            {
                UsbDeviceControllersLog().error("Attach: %s: \"controllers\" must list plain names",
                                                Name().c_str());
                return false;
            }
            m_controllers.push_back(name.get<std::string>());
        }
    }
    std::sort(m_controllers.begin(), m_controllers.end());
    if (!board.ServeUsbDeviceControllers(*this))
    {
        UsbDeviceControllersLog().error("Attach: %s: the board already has USB device controllers",
                                        Name().c_str());
        return false;
    }
    return true;
}

std::vector<std::string> SimUsbDeviceControllers::List()
{
    return m_controllers;
}

int SimUsbDeviceControllers::LinkedFunctions(const std::string& gadgetHost,
                                             std::vector<std::string>& functions) const
{
    // With the error code given, a missing "configs" folder yields an empty iteration instead of
    // an exception, so it ends as -EINVAL through the count of zero.
    std::error_code error;
    size_t configs = 0;
    for (const auto& config : std::filesystem::directory_iterator(gadgetHost + "/configs", error))
    {
        if (!config.is_directory())
            continue;
        ++configs;
        size_t linked = 0;
        for (const auto& entry : std::filesystem::directory_iterator(config.path(), error))
        {
            // Only links stand for functions; plain files and folders in a configuration are
            // passed over and do not make it count as filled.
            if (!entry.is_symlink())
                continue;
            ++linked;
            const std::string target = std::filesystem::read_symlink(entry.path(), error).filename().string();
            // A function linked into two configurations is listed once, yet counts as a link in
            // both.
            if (std::find(functions.begin(), functions.end(), target) == functions.end())
                functions.push_back(target);
        }
        if (linked == 0)
            return -EINVAL;
    }
    if (configs == 0)
        return -EINVAL;
    // Numbers are compared as numbers: "hid.g_2" comes before "hid.g_10", which plain text order
    // would reverse. Names without a number give -1 and come first, and equal numbers fall back to
    // the name.
    std::sort(functions.begin(), functions.end(),
              [](const std::string& a, const std::string& b)
              {
                  const long left = TrailingNumber(a);
                  const long right = TrailingNumber(b);
                  return left != right ? left < right : a < b;
              });
    return 0;
}

bool SimUsbDeviceControllers::WriteUdc(const std::string& gadgetHost, const std::string& text) const
{
    std::ofstream file(gadgetHost + "/UDC", std::ios::trunc);
    file << text;
    return static_cast<bool>(file);
}

// The path string itself is the key of the binding, so Unbind must be given the same spelling. All
// checks come before the first write, so a refused request changes nothing on disk.
int SimUsbDeviceControllers::Bind(const std::string& gadgetPath, const std::string& udc)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::find(m_controllers.begin(), m_controllers.end(), udc) == m_controllers.end())
        return -ENODEV;
    if (m_bindings.count(gadgetPath) != 0)
        return -EBUSY;
    // A controller serves one gadget at a time, and the map is keyed by gadget, so the controller
    // has to be searched for.
    for (const auto& [gadget, binding] : m_bindings)
    {
        if (binding.udc == udc)
            return -EBUSY;
    }
    const std::string gadgetHost = m_board->HostPath(gadgetPath);
    if (!std::filesystem::is_directory(gadgetHost))
        return -ENOENT;
    std::vector<std::string> functions;
    if (const int rc = LinkedFunctions(gadgetHost, functions); rc < 0)
        return rc;
    std::vector<std::string> hid;
    // Filtering keeps the sorted order, and the position among the HID functions alone becomes the
    // node number: "hid.a_0", "uac1.b_1", "hid.c_2" give "/dev/hidg0" and "/dev/hidg1".
    std::copy_if(functions.begin(), functions.end(), std::back_inserter(hid),
                 [](const std::string& name) { return name.compare(0, kHidPrefix.size(), kHidPrefix) == 0; });
    if (!WriteUdc(gadgetHost, udc + "\n"))
        return -EIO;
    Binding binding{udc, {}};
    std::error_code error;
    std::filesystem::create_directories(m_board->HostPath("/dev"), error);
    // A node left over from before is unlinked first, since mkfifo fails on an existing path. A
    // node that cannot be made is logged and kept out of the binding, so Unbind removes only what
    // was made here; the later nodes keep their numbers.
    for (size_t minor = 0; minor < hid.size(); ++minor)
    {
        const std::string node = "/dev/hidg" + std::to_string(minor);
        const std::string host = m_board->HostPath(node);
        ::unlink(host.c_str());
        if (::mkfifo(host.c_str(), 0660) != 0)
            UsbDeviceControllersLog().error("Bind: cannot make %s for %s", host.c_str(), hid[minor].c_str());
        else
            binding.nodes.push_back(node);
    }
    for (IFunctionDriver* driver : m_drivers)
        driver->GadgetBound(gadgetPath, functions);
    UsbDeviceControllersLog().debug("Bind: %s to %s, %zu HID nodes", gadgetPath.c_str(), udc.c_str(),
                                    binding.nodes.size());
    // The move comes last because the log line above still reads the node list.
    m_bindings[gadgetPath] = std::move(binding);
    return 0;
}

// Reads the folders of the bound gadgets anew instead of a list kept from Bind, so links changed
// since then count. The dot added to the kind keeps "uac1" from matching a folder such as
// "uac10.x".
bool SimUsbDeviceControllers::HasBoundFunction(const std::string& kind) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string prefix = kind + ".";
    std::error_code error;
    for (const auto& [gadgetPath, binding] : m_bindings)
    {
        for (const auto& config :
             std::filesystem::directory_iterator(m_board->HostPath(gadgetPath) + "/configs", error))
        {
            for (const auto& entry : std::filesystem::directory_iterator(config.path(), error))
            {
                if (entry.is_symlink() &&
                    std::filesystem::read_symlink(entry.path(), error).filename().string().rfind(prefix, 0) ==
                        0)
                    return true;
            }
        }
    }
    return false;
}

int SimUsbDeviceControllers::Unbind(const std::string& gadgetPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_bindings.find(gadgetPath);
    // Unbinding a gadget that is not bound succeeds, so a caller may repeat it.
    if (it == m_bindings.end())
        return 0;
    for (IFunctionDriver* driver : m_drivers)
        driver->GadgetUnbound(gadgetPath);
    for (const auto& node : it->second.nodes)
        ::unlink(m_board->HostPath(node).c_str());
    // The binding is dropped before "UDC" is written, so gadget and controller are free again even
    // when the result is -EIO.
    m_bindings.erase(it);
    // A gadget folder removed while bound took its "UDC" with it.
    const std::string gadgetHost = m_board->HostPath(gadgetPath);
    if (!std::filesystem::is_directory(gadgetHost))
        return 0;
    return WriteUdc(gadgetHost, "\n") ? 0 : -EIO;
}

// A driver hears only of binds made after this call; gadgets already bound are not replayed to it.
void SimUsbDeviceControllers::Register(IFunctionDriver* driver)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_drivers.push_back(driver);
}

// Waits for a Bind or Unbind in progress, so once it returns no call into the driver is running or
// will follow.
void SimUsbDeviceControllers::Unregister(IFunctionDriver* driver)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_drivers.erase(std::remove(m_drivers.begin(), m_drivers.end(), driver), m_drivers.end());
}

nlohmann::json SimUsbDeviceControllers::HandleControl(const nlohmann::json& request)
{
    if (request.value("op", std::string()) != "udc.state")
        return SimModel::HandleControl(request);
    nlohmann::json reply = Ok();
    // Read before the lock is taken, which is enough because the list does not change after
    // Attach.
    reply["controllers"] = m_controllers;
    reply["bound"] = nlohmann::json::array();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [gadget, binding] : m_bindings)
        reply["bound"].push_back({{"gadget", gadget}, {"udc", binding.udc}, {"nodes", binding.nodes}});
    return reply;
}
