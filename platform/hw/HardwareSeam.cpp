#include "hw/HardwareSeam.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <log4cpp/Category.hh>

#include "hw/CAlsaSoundCards.h"
#include "hw/CDevMemWindow.h"
#include "hw/CI2cDevBus.h"
#include "hw/CLibUsbHostBus.h"
#include "hw/CSysfsGpioEdges.h"
#include "hw/CSysfsUsbDeviceControllers.h"
#include "hw/CUioInterruptLine.h"
#include "hw/CUsbIpSysfsFiles.h"
#include "hw/CV4l2VideoNodes.h"
#include "xp/CDirectory.h"

namespace HW
{

namespace
{
log4cpp::Category& HardwareSeamLog()
{
    return log4cpp::Category::getInstance("qvl.hw.CHardwareSeam");
}

// Not owned: nothing here deletes the board. Being atomic, it can be read from any thread while
// Install stores; callers load it once into a local, so the pointer they test is the one they use.
std::atomic<IBoardModel*> s_board{nullptr};

// A board without a USB/IP model has no such kernel side: every call fails as a kernel without
// the modules would.
class CNoUsbIpSysfs : public IUsbIpSysfs
{
public:
    // The caller's text is left untouched, so only the result tells that nothing was read.
    int ReadAttribute(const std::string&, std::string&) override { return -ENODEV; }
    int WriteAttribute(const std::string&, const std::string&) override { return -ENODEV; }
    std::vector<std::string> ListFolder(const std::string&) override { return {}; }
    std::string CanonicalPath(const std::string&) override { return {}; }
};

// A board without a USB bus model has no devices: no context opens, nothing is ever found.
class CNoUsbHostBus : public IUsbHostBus
{
public:
    std::unique_ptr<IUsbContext> OpenContext() override { return nullptr; }
    std::unique_ptr<IDeviceEvents> OpenDeviceEvents() override { return nullptr; }
    // The counts are 0, not negative: a negative result would mean the library could not be used,
    // while here the bus is merely empty. EnumerateSubsystem keeps the base version, which
    // likewise clears the list and returns 0.
    int CountHidInterfaces(uint16_t, uint16_t) override { return 0; }
    int CountVideoDevices(uint16_t, uint16_t) override { return 0; }
    int CountAudioDevices(uint16_t, uint16_t) override { return 0; }
    int ResetDevice(uint8_t, uint8_t) override { return -ENODEV; }
    std::vector<HidInterfaceInfo> EnumerateHid(uint16_t, uint16_t) override { return {}; }
    std::unique_ptr<IHidHandle> OpenHid(const std::string&) override { return nullptr; }
};

// A board without a device-controller model has no USB device port.
class CNoUsbDeviceControllers : public IUsbDeviceControllers
{
public:
    std::vector<std::string> List() override { return {}; }
    int Bind(const std::string&, const std::string&) override { return -ENODEV; }
    int Unbind(const std::string&) override { return -ENODEV; }
};

// A board without a video model has no video node.
class CNoVideoNodes : public IVideoNodes
{
public:
    // Open fails as for a missing node. Since it never gives out a descriptor, any descriptor
    // passed to the other calls is a bad one, hence EBADF.
    int Open(const std::string&, int) override { return Fail(ENOENT); }
    int Close(int) override { return Fail(EBADF); }
    int Ioctl(int, unsigned long, void*) override { return Fail(EBADF); }
    void* Mmap(size_t, int, int, int, off_t) override
    {
        // mmap reports failure as MAP_FAILED, not as null or an int, so Fail cannot serve here.
        errno = EBADF;
        return MAP_FAILED;
    }
    int Munmap(void*, size_t) override { return Fail(EINVAL); }
    int Select(int, fd_set*, fd_set*, fd_set*, timeval*) override { return Fail(EBADF); }

private:
    // Sets errno and returns -1 in one step, the way a failing system call reports.
    static int Fail(int error)
    {
        errno = error;
        return -1;
    }
};

// A board without a sound model has no cards.
class CNoSoundCards : public ISoundCards
{
public:
    std::unique_ptr<ISoundMixer> OpenMixer(unsigned) override { return nullptr; }
    std::unique_ptr<ISoundPcm> OpenPcm(unsigned, unsigned, bool, const PcmConfig&) override
    {
        return nullptr;
    }
    int EnumerateSoundDevices(std::vector<SoundDevice>& devices) override
    {
        // Drops entries left from an earlier call; the 0 then reads as a successful enumeration of
        // no devices, whereas -1 would mean an unreadable device database.
        devices.clear();
        return 0;
    }
};
}  // namespace

// Replaces the pointer only: the previous board is not deleted, and what it handed out still
// refers to it.
void CHardwareSeam::Install(IBoardModel* board)
{
    s_board.store(board);
}

IBoardModel* CHardwareSeam::Board()
{
    return s_board.load();
}

// With a board installed it serves everything: falling back to the device nodes under a
// simulated root would map whatever files happen to sit there.
std::unique_ptr<IRegisterWindow> CHardwareSeam::MapWindow(const std::string& memDevice, uint64_t physical,
                                                          size_t length)
{
    std::unique_ptr<IRegisterWindow> window;
    if (IBoardModel* board = Board())
        window = board->MapWindow(memDevice, physical, length);
    else
        window = CDevMemWindow::Open(memDevice, physical, length);
    if (!window)
        HardwareSeamLog().error("MapWindow(): cannot map %s at 0x%llx, 0x%zx bytes", memDevice.c_str(),
                                static_cast<unsigned long long>(physical), length);
    return window;
}

std::unique_ptr<II2cBus> CHardwareSeam::OpenI2cBus(const std::string& devicePath)
{
    std::unique_ptr<II2cBus> bus;
    if (IBoardModel* board = Board())
        bus = board->OpenI2cBus(devicePath);
    else
        bus = CI2cDevBus::Open(devicePath);
    if (!bus)
        HardwareSeamLog().error("OpenI2cBus(): cannot open %s", devicePath.c_str());
    return bus;
}

std::unique_ptr<IInterruptLine> CHardwareSeam::OpenInterrupt(const std::string& devicePath)
{
    std::unique_ptr<IInterruptLine> line;
    if (IBoardModel* board = Board())
        line = board->OpenInterrupt(devicePath);
    else
        line = CUioInterruptLine::Open(devicePath);
    if (!line)
        HardwareSeamLog().error("OpenInterrupt(): cannot open %s", devicePath.c_str());
    return line;
}

// The body sits here because it needs CSysfsGpioEdges, which the header does not include. A board
// that overrides nothing thus gets the same object as a system without a board.
std::unique_ptr<IGpioEdges> IBoardModel::OpenGpioEdges(const std::string& valuePath)
{
    return CSysfsGpioEdges::Open(valuePath);
}

std::unique_ptr<IGpioEdges> CHardwareSeam::OpenGpioEdges(const std::string& valuePath)
{
    IBoardModel* board = Board();
    std::unique_ptr<IGpioEdges> edges =
        board ? board->OpenGpioEdges(valuePath) : CSysfsGpioEdges::Open(valuePath);
    if (!edges)
        HardwareSeamLog().error("OpenGpioEdges: cannot open %s", valuePath.c_str());
    return edges;
}

// Without a board, a folder that does not open gives an empty list and no log line. Names sort by
// length first, then as text: eth2 has four characters and eth10 five, so eth2 leads, where plain
// text order would put eth10 first.
std::vector<NetworkAdapter> CHardwareSeam::NetworkAdapters()
{
    if (IBoardModel* board = Board())
        return board->NetworkAdapters();
    std::vector<std::string> names;
    XP::CDirectory dir;
    if (dir.Open("/sys/class/net/"))
    {
        // An empty name marks the end of the folder. Of eth0, eth0.5, lo and wlan0 only eth0 is
        // kept: the dot rules out eth0.5, the prefix the other two.
        for (std::string name = dir.GetNextEntry(); !name.empty(); name = dir.GetNextEntry())
            if (name.compare(0, 3, "eth") == 0 && name.find('.') == std::string::npos)
                names.push_back(name);
        dir.Close();
    }
    // eth2 before eth10.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b)
              { return a.size() != b.size() ? a.size() < b.size() : a < b; });
    std::vector<NetworkAdapter> adapters;
    for (const auto& name : names)
        adapters.push_back({name, ""});
    return adapters;
}

std::string CHardwareSeam::HostName()
{
    if (IBoardModel* board = Board())
        return board->HostName();
    // Zero-filled and offered one byte short, so at most 255 characters are written and the text
    // stays terminated even if the name is cut. After a failure the buffer is still returned,
    // empty if nothing was written.
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) != 0)
        HardwareSeamLog().error("HostName(): gethostname failed");
    return host;
}

// Both statics are built on the first call, with or without a board, and initialised once even if
// threads race. A board returning null gets s_none, never s_files, so a simulated board cannot
// reach the system's USB/IP files by omission.
IUsbIpSysfs& CHardwareSeam::UsbIpSysfs()
{
    static CUsbIpSysfsFiles s_files;  // stateless
    static CNoUsbIpSysfs s_none;      // stateless
    if (IBoardModel* board = Board())
    {
        IUsbIpSysfs* sysfs = board->UsbIpSysfs();
        return sysfs ? *sysfs : s_none;
    }
    return s_files;
}

// The reference may point into the board, so ask again after a change of board rather than keep
// it.
IUsbHostBus& CHardwareSeam::UsbHostBus()
{
    static CLibUsbHostBus s_libraries;  // stateless
    static CNoUsbHostBus s_none;        // stateless
    if (IBoardModel* board = Board())
    {
        IUsbHostBus* bus = board->UsbHostBus();
        return bus ? *bus : s_none;
    }
    return s_libraries;
}

IUsbDeviceControllers& CHardwareSeam::UsbDeviceControllers()
{
    static CSysfsUsbDeviceControllers s_kernel;  // stateless
    static CNoUsbDeviceControllers s_none;       // stateless
    if (IBoardModel* board = Board())
    {
        IUsbDeviceControllers* controllers = board->UsbDeviceControllers();
        return controllers ? *controllers : s_none;
    }
    return s_kernel;
}

ISoundCards& CHardwareSeam::SoundCards()
{
    static CAlsaSoundCards s_cards;  // stateless
    static CNoSoundCards s_none;     // stateless
    if (IBoardModel* board = Board())
    {
        ISoundCards* cards = board->SoundCards();
        return cards ? *cards : s_none;
    }
    return s_cards;
}

// Descriptors belong to the side that opened them: after Install switches sides, a number from the
// old nodes means nothing to the new ones, so close them first.
IVideoNodes& CHardwareSeam::VideoNodes()
{
    static CV4l2VideoNodes s_kernel;  // stateless
    static CNoVideoNodes s_none;      // stateless
    if (IBoardModel* board = Board())
    {
        IVideoNodes* nodes = board->VideoNodes();
        return nodes ? *nodes : s_none;
    }
    return s_kernel;
}

}  // namespace HW
