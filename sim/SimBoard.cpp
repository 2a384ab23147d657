/*
 * Builds a simulated board from a JSON description under a root folder and hands its parts to
 * drivers through the HW interfaces. Start checks the root, loads the description in a fixed order
 * (FPGA block, windows, memory, network, buses and interrupt lines, then models) and only then
 * opens the control socket. Models attach to the board and may claim its one-per-kind server
 * slots, while drivers reach the same register spaces, buses and lines through MapWindow and the
 * Open calls. Control requests arrive as JSON and go either to a named model or to the board's own
 * operations. Stop takes everything apart, also after a load that failed halfway.
 */
#include "sim/SimBoard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include <log4cpp/Category.hh>

#include "hw/CDevMemWindow.h"
#include "sim/SimControlServer.h"
#include "sim/SimGpioLines.h"
#include "sim/SimI2cBus.h"
#include "sim/SimI2cBusPort.h"
#include "sim/SimI2cDevice.h"
#include "sim/SimInterruptLine.h"
#include "sim/SimModel.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"
#include "sim/SimRegisterWindow.h"
#include "xp/CFile.h"
#include "xp/CRootDir.h"

namespace
{
log4cpp::Category& BoardLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimBoard");
}

constexpr uint64_t kDefaultFpgaSize = 0x20000000ULL;

// Strips trailing slashes so that absolute system paths can be appended directly: "/srv/board//"
// becomes "/srv/board", and "/" becomes the empty string, which leaves "/dev/x" as it is.
std::string TrimRoot(std::string root)
{
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root == "/" ? std::string() : root;
}

// "/dev/mem" -> "mem": the window files of different devices must not collide.
std::string DeviceTag(const std::string& memDevice)
{
    std::string tag;
    // With no slash in the path, find_last_of gives npos and adding 1 wraps to 0, so the whole
    // string is used. Characters other than letters and digits turn into '_', as in "/dev/my-mem"
    // giving "my_mem". The cast keeps isalnum defined for negative char values.
    for (const char c : memDevice.substr(memDevice.find_last_of('/') + 1))
        tag += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return tag.empty() ? "mem" : tag;
}

// A range as the description gives it, covering base up to but not including base + size.
struct NamedRange
{
    std::string name;
    uint64_t base;
    uint64_t size;
};

// A list of named physical ranges ("windows", "memory"): each entry needs a "name", a "base"
// aligned to `alignment` and a "size" that is a non-zero multiple of it. False (one log line)
// when an entry is not so; a missing list is an empty one.
bool ReadRanges(const nlohmann::json& description, const char* key, uint64_t alignment,
                std::vector<NamedRange>& ranges)
{
    const auto list = description.find(key);
    if (list == description.end())
        return true;
    if (!list->is_array())
    {
        BoardLog().error("ReadRanges(): \"%s\" must be a list", key);
        return false;
    }
    for (const auto& entry : *list)
    {
        NamedRange range{SimModel::TextOr(entry, "name"), 0, 0};
        // The name and numbers are checked before the arithmetic that uses them. The sum test
        // catches a range that wraps past 64 bits, and the size_t limit matters where size_t is
        // narrower, because the size is later cast to it for mapping. With alignment 4096, base
        // 0x1000 and size 0x1800 is refused, as 0x1800 leaves a remainder of 0x800.
        if (range.name.empty() || !SimModel::GetNumber(entry, "base", range.base) ||
            !SimModel::GetNumber(entry, "size", range.size) || range.size == 0 ||
            range.size % alignment != 0 || range.base % alignment != 0 ||
            range.base + range.size < range.base || range.size > std::numeric_limits<size_t>::max())
        {
            BoardLog().error(
                "ReadRanges(): \"%s\" entry %s needs a \"name\", a \"base\" aligned to %llu bytes and a "
                "\"size\" that is a multiple of them",
                key, entry.dump().c_str(), static_cast<unsigned long long>(alignment));
            return false;
        }
        // Entries before a bad one stay in the list, so callers must drop it when the result is
        // false.
        ranges.push_back(range);
    }
    return true;
}

// Makes `server` the board's one server of its kind; false when another model holds the slot.
template <class T>
bool TakeSlot(T*& slot, T& server)
{
    // The server that already holds the slot may claim it again. The slot keeps a bare pointer
    // without ownership, so it has to be cleared before the server is destroyed.
    if (slot && slot != &server)
        return false;
    slot = &server;
    return true;
}

// Appends a list of absolute paths. A missing key counts as an empty list, while a wrong type, an
// empty string or a relative path gives false without a log line, which is left to the caller.
bool ReadPaths(const nlohmann::json& description, const char* key, std::vector<std::string>& paths)
{
    const auto it = description.find(key);
    if (it == description.end())
        return true;
    if (!it->is_array())
        return false;
    for (const auto& item : *it)
    {
        // The order of the tests matters: the text is read only once it is known to be a string,
        // and its first character only once it is known not to be empty.
        if (!item.is_string() || item.get_ref<const std::string&>().empty() ||
            item.get_ref<const std::string&>()[0] != '/')
            return false;
        paths.push_back(item.get<std::string>());
    }
    return true;
}
}  // namespace

// The GPIO lines take the trimmed m_root, not the argument, which has been moved from by then.
// Members are initialised in declaration order, so m_root must stay declared before m_gpio. The
// FPGA space exists from here on, even if the description has no "fpga" entry.
SimBoard::SimBoard(std::string root)
    : m_root(TrimRoot(std::move(root))),
      m_fpga(std::make_shared<SimRegisterSpace>(kDefaultFpgaSize)),
      m_gpio(std::make_shared<SimGpioLines>(m_root))
{
}

SimBoard::~SimBoard()
{
    Stop();
}

// Needs no board object, so a caller can ask whether a root holds a board before building one.
// Only a regular file counts; stat follows symbolic links, so a link to one does too.
bool SimBoard::HasDescription(const std::string& root)
{
    struct stat info = {};
    return ::stat((TrimRoot(root) + kDescriptionPath).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string SimBoard::HostPath(const std::string& systemPath) const
{
    return m_root + systemPath;
}

// A second call on a running board returns true and changes nothing. Every failure after m_started
// is set goes through Stop, so a failed Start leaves no models or windows behind.
bool SimBoard::Start()
{
    if (m_started)
        return true;
    // Window files are opened through XP, which resolves under its own root: the two must agree.
    std::error_code error;
    // Compares the folders themselves rather than their spelling, so a symbolic link to the same
    // folder passes. A root that does not exist sets the error code and yields false, which ends
    // in the same refusal.
    if (!std::filesystem::equivalent(m_root.empty() ? "/" : m_root, XP::CRootDir::Get(), error))
    {
        BoardLog().error("Start(): board root %s is not the XP root %s", m_root.c_str(),
                         XP::CRootDir::Get().c_str());
        return false;
    }
    std::ifstream file(HostPath(kDescriptionPath));
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next test
    // catches together with a missing file.
    const nlohmann::json description = nlohmann::json::parse(file, nullptr, false);
    if (!file.is_open() || description.is_discarded() || !description.is_object())
    {
        BoardLog().error("Start(): %s under %s is missing or not a JSON object", kDescriptionPath,
                         m_root.c_str());
        return false;
    }
    m_started = true;  // so that Stop undoes a half-built board
    if (!LoadDescription(description))
    {
        Stop();
        return false;
    }
    // The control server is made last, so no request can meet a board whose models are still being
    // loaded. Its callback holds this, so the server must not outlive the board.
    m_control =
        std::make_unique<SimControlServer>(HostPath(kControlSocketPath), [this](const nlohmann::json& request)
                                           { return HandleControl(request); });
    std::filesystem::create_directories(std::filesystem::path(m_control->Path()).parent_path(), error);
    if (!m_control->Start())
    {
        Stop();
        return false;
    }
    BoardLog().info("Start(): simulated board at %s with %zu models", m_root.c_str(), m_models.size());
    return true;
}

// Fills the board step by step and stops at the first bad part, leaving what was already built for
// Stop to remove. The order counts: overlap checks need the earlier ranges, and models need all
// the hardware they attach to.
bool SimBoard::LoadDescription(const nlohmann::json& description)
{
    if (const auto fpga = description.find("fpga"); fpga != description.end())
    {
        uint64_t size = kDefaultFpgaSize;
        // Once "fpga" is present its "base" is required, while "size" may be left out and then
        // stays at the default of 0x20000000 bytes, 512 MiB.
        if (!fpga->is_object() || !SimModel::GetNumber(*fpga, "base", m_fpgaBase) ||
            (fpga->contains("size") && !SimModel::GetNumber(*fpga, "size", size)) || size == 0 ||
            size % 4 != 0)
        {
            BoardLog().error("LoadDescription(): \"fpga\" needs a \"base\" and a word-multiple \"size\"");
            return false;
        }
        // Replaces the space made by the constructor. This has to happen before any model
        // attaches, or a model would stay hooked to a space that drivers no longer map.
        m_fpga = std::make_shared<SimRegisterSpace>(size);
    }
    // Windows come before memory because each new range is checked against the FPGA block and
    // everything loaded earlier.
    if (!LoadWindows(description) || !LoadMemory(description))
        return false;
    LoadNetwork(description);
    std::vector<std::string> buses;
    std::vector<std::string> lines;
    if (!ReadPaths(description, "i2c", buses) || !ReadPaths(description, "uio", lines))
    {
        BoardLog().error("LoadDescription(): \"i2c\" and \"uio\" must list absolute device paths");
        return false;
    }
    for (const auto& path : buses)
        m_i2cBuses[path] = std::make_shared<SimI2cBus>(path);
    for (const auto& path : lines)
        m_interrupts[path] = std::make_shared<SimInterruptLine>(path);

    const auto models = description.find("models");
    if (models == description.end())
        return true;
    if (!models->is_array())
    {
        BoardLog().error("LoadDescription(): \"models\" must be a list");
        return false;
    }
    for (const auto& entry : *models)
    {
        const std::string type = SimModel::TextOr(entry, "type");
        // Without a "name" the type serves as one, so two unnamed models of the same type collide
        // and the second entry is refused.
        const std::string name = SimModel::TextOr(entry, "name", type);
        if (type.empty() || (entry.contains("name") && !entry["name"].is_string()) ||
            m_modelTypes.count(name) != 0)
        {
            BoardLog().error(
                "LoadDescription(): model entry %s has no type, a name that is not text or one "
                "already used",
                entry.dump().c_str());
            return false;
        }
        if (!SimModelRegistry::Has(type))
        {
            BoardLog().error("LoadDescription(): unknown model type '%s' for '%s'", type.c_str(),
                             name.c_str());
            return false;
        }
        auto model = SimModelRegistry::Create(type, name, entry);
        if (!model)
            return false;
        // The model joins the list before Attach runs, so if it refuses or throws, Stop still
        // detaches whatever it had already hooked up.
        m_models.push_back(std::move(model));
        m_modelTypes[name] = type;
        bool attached = false;
        // An exception from Attach is logged and leaves attached false, so it takes the same path
        // as a refusal instead of leaving Start with a half-built board.
        try
        {
            attached = m_models.back()->Attach(*this, entry);
        }
        catch (const std::exception& e)
        {
            BoardLog().error("LoadDescription(): model %s failed to attach: %s", name.c_str(), e.what());
        }
        if (!attached)
        {
            BoardLog().error("LoadDescription(): model %s of type %s refused its entry", name.c_str(),
                             type.c_str());
            return false;
        }
    }
    return true;
}

// Fills m_adapters and m_simInterfaces in step, so one index means the same port in both. Bad
// entries are skipped with a warning and never fail the start.
void SimBoard::LoadNetwork(const nlohmann::json& description)
{
    const auto network = description.find("network");
    if (network == description.end() || !network->is_array())
    {
        // Without a list the board gets eth0, eth1 and eth2, each also serving as its own
        // simulation interface. An empty list is still a list and gives a board with no adapters.
        for (int i = 0; i < 3; ++i)
        {
            m_adapters.push_back({"eth" + std::to_string(i), "02:00:00:00:00:0" + std::to_string(i + 1)});
            m_simInterfaces.push_back(m_adapters.back().name);
        }
        return;
    }
    for (const auto& entry : *network)
    {
        if (!entry.is_object() || !entry.value("name", nlohmann::json()).is_string())
        {
            BoardLog().warn("LoadNetwork(): skipping network entry %s without a \"name\"",
                            entry.dump().c_str());
            continue;
        }
        const std::string name = entry["name"].get<std::string>();
        m_adapters.push_back({name, SimModel::TextOr(entry, "mac")});
        m_simInterfaces.push_back(SimModel::TextOr(entry, "simInterface", name));
    }
}

bool SimBoard::LoadWindows(const nlohmann::json& description)
{
    std::vector<NamedRange> windows;
    if (!ReadRanges(description, "windows", 4, windows))
        return false;
    for (const auto& window : windows)
    {
        // Overlapping windows would let one mapping reach two spaces, each with its own words.
        if (Window(window.name) || Overlaps(window.base, window.size))
        {
            BoardLog().error(
                "LoadWindows(): window %s at 0x%llx+0x%llx is named twice or overlaps the FPGA block or "
                "another window",
                window.name.c_str(), static_cast<unsigned long long>(window.base),
                static_cast<unsigned long long>(window.size));
            return false;
        }
        m_windows.push_back({window.name, window.base, std::make_shared<SimRegisterSpace>(window.size)});
    }
    return true;
}

// Each region is a file under the window folder, mapped whole here for the models' side. MapWindow
// later opens the same file for drivers. Bases and sizes are multiples of 4096, the common page
// size.
bool SimBoard::LoadMemory(const nlohmann::json& description)
{
    std::vector<NamedRange> regions;
    if (!ReadRanges(description, "memory", 4096, regions))
        return false;
    for (const auto& range : regions)
    {
        bool known = false;
        for (const auto& region : m_memory)
            known = known || region.name == range.name;
        // The name becomes a file name.
        if (known ||
            range.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos ||
            Overlaps(range.base, range.size))
        {
            BoardLog().error(
                "LoadMemory(): region %s at 0x%llx+0x%llx is named twice, not in lower-case letters, digits "
                "and '-', or overlaps the FPGA block, a window or a region",
                range.name.c_str(), static_cast<unsigned long long>(range.base),
                static_cast<unsigned long long>(range.size));
            return false;
        }
        MemoryRegion region{range.name, range.base, range.size,
                            std::string(kWindowFolder) + "/region-" + range.name + ".bin", nullptr};
        // The file must have its full size before it is mapped, since touching a mapped page
        // beyond the end of a file raises SIGBUS.
        if (!MakeWindowFile(region.file, region.size))
            return false;
        region.map = HW::CDevMemWindow::Open(region.file, 0, static_cast<size_t>(region.size));
        if (!region.map)
            return false;
        m_memory.push_back(std::move(region));
    }
    return true;
}

// Ranges are half open, so neighbours may touch: 0x1000+0x1000 and 0x2000+0x1000 do not overlap,
// because 0x2000 < 0x2000 is false. The FPGA block takes part even when the description does not
// name it.
bool SimBoard::Overlaps(uint64_t base, uint64_t size) const
{
    const auto overlap = [&](uint64_t otherBase, uint64_t otherSize)
    { return base < otherBase + otherSize && base + size > otherBase; };
    bool overlaps = overlap(m_fpgaBase, m_fpga->Size());
    for (const auto& window : m_windows)
        overlaps = overlaps || overlap(window.base, window.space->Size());
    for (const auto& region : m_memory)
        overlaps = overlaps || overlap(region.base, region.size);
    return overlaps;
}

// Does nothing on a board that is not started, so the destructor can call it after an explicit
// Stop. The order below runs from users to providers.
void SimBoard::Stop()
{
    if (!m_started)
        return;
    // The control server goes first because its handler reads the models and tables cleared below.
    m_control.reset();
    // Unhook before the models go: a window a driver still holds then reads plain memory.
    m_fpga->DetachAll();
    for (auto& window : m_windows)
        window.space->DetachAll();
    for (auto& bus : m_i2cBuses)
        bus.second->RemoveAll();
    // Models detach in reverse order of attaching, and all of them do so before the first is
    // destroyed, so a model can still reach an earlier one while it detaches.
    for (auto it = m_models.rbegin(); it != m_models.rend(); ++it)
        (*it)->Detach();
    // The slots may point into the models, so they are cleared before the models are destroyed.
    m_usbIpSysfs = nullptr;
    m_usbHostBus = nullptr;
    m_soundCards = nullptr;
    m_usbDeviceControllers = nullptr;
    m_videoNodes = nullptr;
    // Popping from the back destroys the last model first; clear() promises no such order.
    while (!m_models.empty())
        m_models.pop_back();
    m_modelTypes.clear();
    m_windows.clear();
    m_memory.clear();
    m_i2cBuses.clear();
    m_interrupts.clear();
    m_adapters.clear();
    m_simInterfaces.clear();
    m_started = false;
}

// Looks for the physical range in the register spaces, then in the memory regions, and otherwise
// backs it with a file of its own. A range that only partly fits a space or region is refused,
// since one mapping cannot be served from two places.
std::unique_ptr<HW::IRegisterWindow> SimBoard::MapWindow(const std::string& memDevice, uint64_t physical,
                                                         size_t length)
{
    if (length == 0 || physical + length < physical)
    {
        BoardLog().error("MapWindow(): window 0x%llx+0x%zx is empty or wraps",
                         static_cast<unsigned long long>(physical), length);
        return nullptr;
    }
    std::vector<NamedWindow> spaces = m_windows;
    // The FPGA block joins a copy of the window list so that the same checks cover it.
    spaces.push_back({"fpga", m_fpgaBase, m_fpga});
    for (const auto& window : spaces)
    {
        const uint64_t end = window.base + window.space->Size();
        if (physical >= end || physical + length <= window.base)
            continue;
        // For a space at 0x1000 of 0x100 bytes, a mapping at 0xFF0 of 0x20 bytes ends at 0x1010:
        // it touches the space but starts before it, so it is refused. The start must also lie on
        // a 4-byte word of the space.
        if (physical < window.base || physical + length > end || (physical - window.base) % 4 != 0)
        {
            BoardLog().error("MapWindow(): 0x%llx+0x%zx straddles the register window %s",
                             static_cast<unsigned long long>(physical), length, window.name.c_str());
            return nullptr;
        }
        return std::make_unique<SimRegisterWindow>(window.space, physical - window.base, length);
    }
    for (const auto& region : m_memory)
    {
        if (physical >= region.base + region.size || physical + length <= region.base)
            continue;
        if (physical < region.base || physical + length > region.base + region.size)
        {
            BoardLog().error("MapWindow(): 0x%llx+0x%zx straddles the memory region %s",
                             static_cast<unsigned long long>(physical), length, region.name.c_str());
            return nullptr;
        }
        return HW::CDevMemWindow::Open(region.file, physical - region.base, length);
    }

    // Any other window is plain memory: a file of its own, sized to the largest mapping.
    char name[64];
    // The name holds the device and the start address, so "/dev/mem" at 0x80000000 gives
    // "/mem-80000000.bin". Mapping the same start again reaches the same file and its bytes.
    std::snprintf(name, sizeof(name), "/%s-%llx.bin", DeviceTag(memDevice).c_str(),
                  static_cast<unsigned long long>(physical));
    const std::string path = std::string(kWindowFolder) + name;
    if (!MakeWindowFile(path, length))
        return nullptr;
    return HW::CDevMemWindow::Open(path, 0, length);
}

bool SimBoard::MakeWindowFile(const std::string& path, uint64_t size) const
{
    std::error_code error;
    std::filesystem::create_directories(HostPath(kWindowFolder), error);
    XP::CFile file(path, XP::CFile::MODE_READ_WRITE, XP::CFile::ACCESS_OPEN_ALWAYS);
    // Grown, never shrunk nor rewritten: the file keeps its bytes from one start to the next,
    // and unwritten pages of a sparse file cost nothing.
    if (!file.IsValid() || (file.GetSize() < static_cast<int64_t>(size) &&
                            ::ftruncate(file.GetFd(), static_cast<off_t>(size)) != 0))
    {
        BoardLog().error("MakeWindowFile(): cannot make %s of 0x%llx bytes: %s", path.c_str(),
                         static_cast<unsigned long long>(size), std::strerror(errno));
        return false;
    }
    return true;
}

// Each call makes a new port on the shared bus, so several drivers can hold the same bus open at
// once. A path the description did not list gives null and a log line.
std::unique_ptr<HW::II2cBus> SimBoard::OpenI2cBus(const std::string& devicePath)
{
    const auto it = m_i2cBuses.find(devicePath);
    if (it == m_i2cBuses.end())
    {
        BoardLog().error("OpenI2cBus(): the board has no %s", devicePath.c_str());
        return nullptr;
    }
    return std::make_unique<SimI2cBusPort>(it->second);
}

std::unique_ptr<HW::IInterruptLine> SimBoard::OpenInterrupt(const std::string& devicePath)
{
    const auto it = m_interrupts.find(devicePath);
    if (it == m_interrupts.end())
    {
        BoardLog().error("OpenInterrupt(): the board has no %s", devicePath.c_str());
        return nullptr;
    }
    return it->second->Open();
}

std::vector<HW::NetworkAdapter> SimBoard::NetworkAdapters()
{
    return m_adapters;
}

std::string SimBoard::HostName()
{
    return "quorvale";
}

// This and the four calls below each claim one slot for a model's server. False means another
// server already holds it.
bool SimBoard::ServeUsbIpSysfs(HW::IUsbIpSysfs& sysfs)
{
    return TakeSlot(m_usbIpSysfs, sysfs);
}

bool SimBoard::ServeUsbHostBus(HW::IUsbHostBus& bus)
{
    return TakeSlot(m_usbHostBus, bus);
}

bool SimBoard::ServeSoundCards(HW::ISoundCards& cards)
{
    return TakeSlot(m_soundCards, cards);
}

bool SimBoard::ServeUsbDeviceControllers(HW::IUsbDeviceControllers& controllers)
{
    return TakeSlot(m_usbDeviceControllers, controllers);
}

bool SimBoard::ServeVideoNodes(HW::IVideoNodes& nodes)
{
    return TakeSlot(m_videoNodes, nodes);
}

// Returns null for an unknown name, which LoadWindows also uses to spot duplicates. The board owns
// the space, so the pointer should not be kept past Stop.
SimRegisterSpace* SimBoard::Window(const std::string& name) const
{
    for (const auto& window : m_windows)
    {
        if (window.name == name)
            return window.space.get();
    }
    return nullptr;
}

SimI2cBus* SimBoard::I2cBus(const std::string& devicePath) const
{
    const auto it = m_i2cBuses.find(devicePath);
    return it == m_i2cBuses.end() ? nullptr : it->second.get();
}

std::unique_ptr<HW::IGpioEdges> SimBoard::OpenGpioEdges(const std::string& valuePath)
{
    return m_gpio->Open(valuePath);
}

SimInterruptLine* SimBoard::Interrupt(const std::string& devicePath) const
{
    const auto it = m_interrupts.find(devicePath);
    return it == m_interrupts.end() ? nullptr : it->second.get();
}

uint8_t* SimBoard::Memory(uint64_t physical, size_t length) const
{
    for (const auto& region : m_memory)
    {
        // Written with subtractions so that a huge length cannot wrap the sum. In a region at
        // 0x1000 of 0x1000 bytes, address 0x1FF0 leaves 0x10 bytes, so a length of 0x20 does not
        // fit and the result is null.
        if (length != 0 && physical >= region.base && physical - region.base <= region.size &&
            length <= region.size - (physical - region.base))
            return region.map->Data() + (physical - region.base);
    }
    return nullptr;
}

SimModel* SimBoard::Model(const std::string& name) const
{
    for (const auto& model : m_models)
    {
        if (model->Name() == name)
            return model.get();
    }
    return nullptr;
}

std::vector<std::string> SimBoard::ModelNames() const
{
    std::vector<std::string> names;
    for (const auto& model : m_models)
        names.push_back(model->Name());
    return names;
}

// A request with a "model" key goes to that model whatever its op, so "i2c.write" with a model
// never reaches the board's own "i2c.write", which goes by bus and address. Exceptions, such as
// those from a JSON value of the wrong type, become an error reply.
nlohmann::json SimBoard::HandleControl(const nlohmann::json& request)
{
    try
    {
        if (!request.is_object() || !request.contains("op") || !request["op"].is_string())
            return SimModel::Error("a request needs an \"op\"");
        if (request.contains("model"))
        {
            SimModel* model =
                request["model"].is_string() ? Model(request["model"].get<std::string>()) : nullptr;
            if (!model)
                return SimModel::Error("no model " + request["model"].dump());
            return model->HandleControl(request);
        }
        return HandleBuiltIn(request);
    }
    catch (const std::exception& e)
    {
        return SimModel::Error(std::string("malformed request: ") + e.what());
    }
}

nlohmann::json SimBoard::HandleBuiltIn(const nlohmann::json& request)
{
    const std::string op = request["op"].get<std::string>();
    if (op == "list")
    {
        nlohmann::json reply = SimModel::Ok();
        reply["models"] = nlohmann::json::array();
        // The type lookup relies on each model reporting the name it was created under; at()
        // throws for a name it does not know, and HandleControl turns that into an error reply.
        for (const auto& model : m_models)
            reply["models"].push_back({{"name", model->Name()}, {"type", m_modelTypes.at(model->Name())}});
        reply["i2c"] = nlohmann::json::array();
        for (const auto& bus : m_i2cBuses)
            reply["i2c"].push_back(bus.first);
        reply["uio"] = nlohmann::json::array();
        for (const auto& line : m_interrupts)
            reply["uio"].push_back(line.first);
        reply["fpga"] = {{"base", m_fpgaBase}, {"size", m_fpga->Size()}};
        reply["windows"] = nlohmann::json::array();
        for (const auto& window : m_windows)
            reply["windows"].push_back(
                {{"name", window.name}, {"base", window.base}, {"size", window.space->Size()}});
        reply["memory"] = nlohmann::json::array();
        for (const auto& region : m_memory)
            reply["memory"].push_back({{"name", region.name}, {"base", region.base}, {"size", region.size}});
        return reply;
    }
    if (op == "fpga.read" || op == "fpga.write")
    {
        uint64_t offset = 0;
        // The offset counts from the start of the block, not from physical zero. In a block of
        // 0x20000000 bytes the last one accepted is 0x1FFFFFFC.
        if (!SimModel::GetNumber(request, "offset", offset) || offset % 4 != 0 || offset >= m_fpga->Size())
            return SimModel::Error("\"offset\" must be a word offset inside the FPGA block");
        if (op == "fpga.read")
        {
            nlohmann::json reply = SimModel::Ok();
            reply["value"] = m_fpga->Peek(offset);
            return reply;
        }
        uint64_t value = 0;
        // Without a "mask" all 32 bits are selected, so the write covers the whole word.
        uint64_t mask = 0xFFFFFFFFULL;
        if (!SimModel::GetNumber(request, "value", value) || value > 0xFFFFFFFFULL ||
            (request.contains("mask") &&
             (!SimModel::GetNumber(request, "mask", mask) || mask > 0xFFFFFFFFULL)))
            return SimModel::Error("\"value\" and \"mask\" must be 32-bit numbers");
        m_fpga->PokeBits(offset, static_cast<uint32_t>(mask), static_cast<uint32_t>(value));
        return SimModel::Ok();
    }
    if (op == "uio.pulse")
    {
        SimInterruptLine* line = Interrupt(SimModel::TextOr(request, "device"));
        uint64_t count = 1;
        if (!line)
            return SimModel::Error("no such \"device\"");
        if (request.contains("count") &&
            (!SimModel::GetNumber(request, "count", count) || count < 1 || count > 1000))
            return SimModel::Error("\"count\" must be 1 to 1000");
        for (uint64_t i = 0; i < count; ++i)
            line->Pulse();
        nlohmann::json reply = SimModel::Ok();
        // The count in the reply comes from the line itself, not from the number of pulses
        // requested.
        reply["count"] = line->Count();
        return reply;
    }
    if (op == "gpio.set")
    {
        uint64_t line = 0;
        uint64_t value = 0;
        if (!SimModel::GetNumber(request, "line", line) || line > 1023 ||
            !SimModel::GetNumber(request, "value", value) || value > 1)
            return SimModel::Error("\"line\" must be a kernel GPIO number and \"value\" 0 or 1");
        bool edge = false;
        std::string error;
        // SetLevel reports through its two out parameters: the error text becomes the reply on
        // failure, and on success the caller learns whether the change made an edge.
        if (!m_gpio->SetLevel(static_cast<unsigned>(line), static_cast<int>(value), &edge, &error))
            return SimModel::Error(error);
        nlohmann::json reply = SimModel::Ok();
        reply["edge"] = edge;
        return reply;
    }
    if (op == "i2c.read" || op == "i2c.write")
    {
        SimI2cBus* bus = I2cBus(SimModel::TextOr(request, "bus"));
        uint64_t address = 0;
        // The address is limited to 7 bits before it is narrowed to 16, so a large number cannot
        // be cut down to the address of another chip.
        if (!bus || !SimModel::GetNumber(request, "address", address) || address > 0x7F)
            return SimModel::Error("a known \"bus\" and a 7-bit \"address\" are needed");
        SimI2cDevice* device = bus->Device(static_cast<uint16_t>(address));
        if (!device)
            return SimModel::Error("no chip at that address");
        return device->HandleControl(request);
    }
    return SimModel::Error("unknown op '" + op + "'");
}

// The port is an index in the order of the network entries that were kept, so a skipped entry
// takes no number. A port past the end gives an empty string.
std::string SimBoard::SimInterface(size_t port) const
{
    return port < m_simInterfaces.size() ? m_simInterfaces[port] : std::string();
}
