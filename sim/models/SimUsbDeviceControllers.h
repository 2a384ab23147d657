#pragma once
// The device side of the simulated board's USB (HW::IUsbDeviceControllers): the USB device
// controllers the description lists, and what the kernel does when a configfs gadget is bound to
// one. The gadget's tree is the plain folder under the board root that the gadget layer fills.
//
// Description entry:
//   { "name": "udc", "type": "usbudc", "controllers": [ "fe200000.usb" ] }
//
// Bind pushes back as the kernel does: -ENODEV for a controller the board does not have, -EBUSY
// for a controller or a gadget already bound, -ENOENT for a gadget folder that does not exist,
// -EINVAL for a gadget without a configuration or with a configuration without a function. A
// bind writes the controller's name to the gadget's "UDC" file and makes one FIFO
// "/dev/hidg<N>" per HID function linked into a configuration (a link naming a "hid.<instance>"
// folder), N from 0; an unbind removes them and empties "UDC". The kernel numbers HID functions
// in the order they were made; a plain folder keeps no such order, so the model takes it from the
// number that ends each instance name (the daemon numbers its instances in making order), then
// from the name.
//
// A model of what else the kernel makes for a bound function (the video node of a UVC function)
// registers as an IFunctionDriver: it hears of every bind with the function folders linked, and
// of every unbind.
//
// Control op:
//   {"op": "udc.state"} -> {"controllers": [names], "bound": [{"gadget": path, "udc": name,
//                           "nodes": [paths]}]}
//
// Thread rules: every call may come from any thread; one mutex guards the bindings.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hw/HardwareSeam.h"
#include "sim/SimModel.h"

class SimUsbDeviceControllers : public SimModel, public HW::IUsbDeviceControllers
{
public:
    // Called with the bindings locked: it takes its own lock after theirs and never calls back.
    class IFunctionDriver
    {
    public:
        virtual ~IFunctionDriver() = default;
        // functions: the folder names linked into the gadget's configurations ("uvc.0c45_6366_0"),
        // in the kernel's order.
        virtual void GadgetBound(const std::string& gadgetPath,
                                 const std::vector<std::string>& functions) = 0;
        virtual void GadgetUnbound(const std::string& gadgetPath) = 0;
    };

    explicit SimUsbDeviceControllers(std::string name);
    ~SimUsbDeviceControllers() override;

    bool Attach(SimBoard& board, const nlohmann::json& config) override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // HW::IUsbDeviceControllers
    std::vector<std::string> List() override;
    int Bind(const std::string& gadgetPath, const std::string& udc) override;
    int Unbind(const std::string& gadgetPath) override;

    // Whether a bound gadget has a function of this kind ("uac1": a "uac1.<instance>" folder)
    // linked into a configuration: what makes the kernel create the function's devices.
    bool HasBoundFunction(const std::string& kind) const;

    void Register(IFunctionDriver* driver);
    void Unregister(IFunctionDriver* driver);

private:
    struct Binding
    {
        std::string udc;
        std::vector<std::string> nodes;  // unit paths
    };

    // The function folders linked into the gadget's configurations, in the kernel's order;
    // -EINVAL when a configuration is missing or empty.
    int LinkedFunctions(const std::string& gadgetHost, std::vector<std::string>& functions) const;
    [[nodiscard]] bool WriteUdc(const std::string& gadgetHost, const std::string& text) const;

    SimBoard* m_board = nullptr;             // set by Attach; outlives the model
    std::vector<std::string> m_controllers;  // sorted; fixed after Attach

    mutable std::mutex m_mutex;                 // guards m_bindings, m_drivers and the nodes' files
    std::map<std::string, Binding> m_bindings;  // by gadget path
    std::vector<IFunctionDriver*> m_drivers;
};
