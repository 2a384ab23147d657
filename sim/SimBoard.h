#pragma once
// The simulated board: the HW::IBoardModel the entry point installs in the hardware seam
// when it is told to run on device models (quorvaled --simulated). The board root must then
// hold the description "/etc/quorvale/simboard.json"; a description alone never puts a daemon
// on models.
//
//   std::unique_ptr<SimBoard> board;
//   if (options.m_Simulated)
//   {
//       XP::CHostPolicy::Install(SimRunPolicy().host);
//       board = std::make_unique<SimBoard>(root);
//       if (!board->Start())
//           return 1;
//       HW::CHardwareSeam::Install(board.get());
//   }
//   ... build and run the drivers ...
//   HW::CHardwareSeam::Install(nullptr);   // after the drivers are gone
//   board.reset();
//
// Start reads the description (the FPGA register block, other register windows, memory
// regions, the I2C buses, the UIO lines and the device models with their settings), builds and
// attaches the models, and opens the control socket "/run/quorvale-sim.sock" under the root.
// Mappings inside the FPGA block or a declared register window are served by a register space
// and its models; a mapping inside a declared memory region maps the region's one file under
// "/var/sim/" at its offset, so every mapping of the region, wherever it starts, and every model
// (through Memory) see the same bytes; any other physical window is a file per window under
// "/var/sim/", so DDR buffers keep plain memory semantics. A mapping that straddles the edge of
// a register window or a memory region is refused.
//
// The description's "network" list names the board's Ethernet adapters in order
// ([{"name": "eth0", "mac": "02:51:56:00:00:01"}, ...]); without it the board has eth0..eth2.
// The board's host name is "quorvale".
//
// Its GPIO lines are the plain files of "/sys/class/gpio/" under the root; an edge watch a
// driver opens through the seam is signalled when the control socket's "gpio.set" changes
// a line the way the line's "edge" file asks for (see SimGpioLines).
//
// A register window outside the FPGA block (an Ethernet MAC's registers, say) is declared
// by name, and a model entry names the window it hooks:
//   "windows": [ { "name": "mac0", "base": "0xFF0B0000", "size": "0x1000" } ],
//   "models":  [ { "name": "phy-mac0", "type": "yt8521s", "window": "mac0" } ]
//
// Physical memory that drivers and models share (buffers the codec unit's allocator carves,
// rings and frame buffers the FPGA reads and writes) is declared as a page-aligned region:
//   "memory":  [ { "name": "codec-cma", "base": "0x40000000", "size": "0x40000000" } ]
// Its file, "/var/sim/region-<name>.bin", is sized at Start (sparse: untouched pages cost
// nothing) and keeps its bytes from one board start to the next, as the other window files do.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "hw/HardwareSeam.h"
#include "sim/SimModel.h"
#include "xp/CUncopyable.h"

class SimControlServer;
class SimGpioLines;
class SimI2cBus;
class SimInterruptLine;
class SimRegisterSpace;

class SimBoard : public HW::IBoardModel, private XP::CUncopyable
{
public:
    static constexpr const char* kDescriptionPath = "/etc/quorvale/simboard.json";
    static constexpr const char* kControlSocketPath = "/run/quorvale-sim.sock";
    static constexpr const char* kWindowFolder = "/var/sim";

    // root: the board root on the host (a copy of sim/board).
    explicit SimBoard(std::string root);
    ~SimBoard() override;

    // True when the board root (a host folder) holds the description file.
    static bool HasDescription(const std::string& root);

    // False (one log line) when the description is missing or wrong, a model type is
    // unknown, a model refuses its entry or the control socket cannot be opened.
    [[nodiscard]] bool Start();
    // Closes the control socket, detaches and destroys the models. Idempotent.
    void Stop();

    const std::string& Root() const { return m_root; }
    // A unit path ("/run/x") as a host path under this board's root.
    std::string HostPath(const std::string& systemPath) const;

    // HW::IBoardModel
    std::unique_ptr<HW::IRegisterWindow> MapWindow(const std::string& memDevice, uint64_t physical,
                                                   size_t length) override;
    std::unique_ptr<HW::II2cBus> OpenI2cBus(const std::string& devicePath) override;
    std::unique_ptr<HW::IInterruptLine> OpenInterrupt(const std::string& devicePath) override;
    std::unique_ptr<HW::IGpioEdges> OpenGpioEdges(const std::string& valuePath) override;
    std::vector<HW::NetworkAdapter> NetworkAdapters() override;
    std::string HostName() override;
    HW::IUsbIpSysfs* UsbIpSysfs() override { return m_usbIpSysfs; }
    HW::IUsbHostBus* UsbHostBus() override { return m_usbHostBus; }
    HW::ISoundCards* SoundCards() override { return m_soundCards; }
    HW::IUsbDeviceControllers* UsbDeviceControllers() override { return m_usbDeviceControllers; }
    HW::IVideoNodes* VideoNodes() override { return m_videoNodes; }

    // Called by the model of the USB/IP kernel side from its Attach; false when another model
    // serves it already.
    bool ServeUsbIpSysfs(HW::IUsbIpSysfs& sysfs);
    // Called by the model of the USB host bus from its Attach; false when another model serves it.
    bool ServeUsbHostBus(HW::IUsbHostBus& bus);
    // Called by the model of the sound cards from its Attach; false when another model serves them.
    bool ServeSoundCards(HW::ISoundCards& cards);
    // Called by the model of the USB device controllers from its Attach; false when another model
    // serves them.
    bool ServeUsbDeviceControllers(HW::IUsbDeviceControllers& controllers);
    // Called by the model of the video nodes from its Attach; false when another model serves them.
    bool ServeVideoNodes(HW::IVideoNodes& nodes);

    // For models and tests.
    SimRegisterSpace& Fpga() { return *m_fpga; }
    uint64_t FpgaBase() const { return m_fpgaBase; }
    // A declared register window by name; nullptr when the description has none such.
    SimRegisterSpace* Window(const std::string& name) const;
    // nullptr when the description has no such bus / line.
    SimI2cBus* I2cBus(const std::string& devicePath) const;
    SimInterruptLine* Interrupt(const std::string& devicePath) const;
    // The bytes of physical memory [physical, physical + length) of a declared memory region, as
    // the board maps it: how a model reaches DDR by physical address. nullptr when the range is
    // empty or not inside one region. Valid until Stop; the bytes are shared with every mapping
    // of the region, so a model and a driver agree on who writes when, as on the board.
    uint8_t* Memory(uint64_t physical, size_t length) const;
    SimModel* Model(const std::string& name) const;
    // The host interface through which port `port` (0..) sends: the "simInterface" of its
    // "network" entry, else its name; empty for a port the board does not have.
    std::string SimInterface(size_t port) const;
    template <class T>
    T* ModelAs(const std::string& name) const
    {
        return dynamic_cast<T*>(Model(name));
    }
    std::vector<std::string> ModelNames() const;

    // One control request, as the socket delivers it; never throws. Requests naming a
    // "model" go to that model; the others are the board's own:
    //   {"op": "list"}                                   -> models, buses, lines, windows, memory
    //   {"op": "fpga.read", "offset": O}                 -> {"value": V} (stored word)
    //   {"op": "fpga.write", "offset": O, "value": V [, "mask": M]}  (no hooks run)
    //   {"op": "uio.pulse", "device": "/dev/uio4" [, "count": N]}    -> {"count": total}
    //   {"op": "gpio.set", "line": N, "value": 0|1}       -> {"edge": true when watches were woken}
    //   {"op": "i2c.read"|"i2c.write", "bus": B, "address": A, ...}  (see SimI2cDevice)
    // Offsets count from the FPGA block's base; numbers may be JSON numbers or "0x" text.
    // The models set is fixed between Start and Stop, so this needs no board lock.
    nlohmann::json HandleControl(const nlohmann::json& request);

private:
    struct NamedWindow
    {
        std::string name;
        uint64_t base;
        std::shared_ptr<SimRegisterSpace> space;
    };

    struct MemoryRegion
    {
        std::string name;
        uint64_t base;
        uint64_t size;
        std::string file;                          // unit path under the root
        std::unique_ptr<HW::IRegisterWindow> map;  // the board's own mapping of the whole region
    };

    [[nodiscard]] bool LoadDescription(const nlohmann::json& description);
    [[nodiscard]] bool LoadWindows(const nlohmann::json& description);
    [[nodiscard]] bool LoadMemory(const nlohmann::json& description);
    // Opens (making it and its folder when missing) the unit file `path` under "/var/sim/" that
    // backs a memory mapping, and grows it to `size` bytes. False (one log line) when it cannot.
    [[nodiscard]] bool MakeWindowFile(const std::string& path, uint64_t size) const;
    // True when [base, base + size) overlaps the FPGA block, a register window or a region.
    [[nodiscard]] bool Overlaps(uint64_t base, uint64_t size) const;
    void LoadNetwork(const nlohmann::json& description);
    nlohmann::json HandleBuiltIn(const nlohmann::json& request);

    const std::string m_root;
    uint64_t m_fpgaBase = 0x80000000ULL;
    std::shared_ptr<SimRegisterSpace> m_fpga;
    std::vector<NamedWindow> m_windows;  // in description order, apart from the FPGA block
    std::vector<MemoryRegion> m_memory;  // in description order
    std::map<std::string, std::shared_ptr<SimI2cBus>> m_i2cBuses;
    std::map<std::string, std::shared_ptr<SimInterruptLine>> m_interrupts;
    std::shared_ptr<SimGpioLines> m_gpio;             // shared with the watches it hands out
    std::vector<std::unique_ptr<SimModel>> m_models;  // in description order
    std::map<std::string, std::string> m_modelTypes;  // by model name
    std::vector<HW::NetworkAdapter> m_adapters;       // fixed between Start and Stop
    std::vector<std::string> m_simInterfaces;         // one per adapter; fixed between Start and Stop
    HW::IUsbIpSysfs* m_usbIpSysfs = nullptr;          // one of m_models; fixed between Start and Stop
    HW::IUsbHostBus* m_usbHostBus = nullptr;          // one of m_models; fixed between Start and Stop
    HW::ISoundCards* m_soundCards = nullptr;          // one of m_models; fixed between Start and Stop
    HW::IVideoNodes* m_videoNodes = nullptr;          // one of m_models; fixed between Start and Stop
    HW::IUsbDeviceControllers* m_usbDeviceControllers =
        nullptr;  // one of m_models; fixed between Start and Stop
    std::unique_ptr<SimControlServer> m_control;
    bool m_started = false;
};
