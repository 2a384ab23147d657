#pragma once
// The shipped simulated board for the camera function's tests, installed in the hardware seam
// through a view that answers the USB bus's udev enumeration as the test likes (by default the
// board's own): to watch the lookup's passes, or to take udev's answer from somewhere else (the
// unit's libudev over umockdev) while the nodes stay the board's. Runs under the policy the daemon
// runs with on models (the board's stub programs stand in for modprobe). Lives for one test.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hw/HardwareSeam.h"
#include "sim/SimBoard.h"
#include "sim/SimRunPolicy.h"
#include "sim/models/SimVideoNodes.h"
#include "testing/TestBoardRoot.h"
#include "xp/CHostPolicy.h"

class UvcShippedBoard : public HW::IBoardModel, private HW::IUsbHostBus
{
public:
    using Enumerate_t =
        std::function<int(const std::string& subsystem, const std::vector<std::string>& attributes,
                          std::vector<HW::UdevNode>& nodes)>;

    UvcShippedBoard()
    {
        XP::CHostPolicy::Install(SimRunPolicy().host);
        m_board = std::make_unique<SimBoard>(m_root.Root());
        if (!m_board->Start())
            return;
        m_nodes = m_board->ModelAs<SimVideoNodes>("video");
        HW::CHardwareSeam::Install(this);
    }
    ~UvcShippedBoard() override
    {
        HW::CHardwareSeam::Install(nullptr);
        m_board.reset();
        XP::CHostPolicy::Install(XP::CHostPolicy());
    }
    UvcShippedBoard(const UvcShippedBoard&) = delete;
    UvcShippedBoard& operator=(const UvcShippedBoard&) = delete;

    // Whether the board started and has its video nodes.
    bool Started() const { return m_nodes != nullptr; }
    SimVideoNodes& Nodes() { return *m_nodes; }
    SimBoard& Board() { return *m_board; }
    // A request to the USB bus model, as qvlsim sends it.
    nlohmann::json Usb(nlohmann::json request)
    {
        request["model"] = "usb";
        return m_board->HandleControl(request);
    }
    // The board's own enumeration.
    int BoardEnumerate(const std::string& subsystem, const std::vector<std::string>& attributes,
                       std::vector<HW::UdevNode>& nodes)
    {
        return Bus().EnumerateSubsystem(subsystem, attributes, nodes);
    }

    // Answers the seam's udev enumerations; empty: the board's own.
    Enumerate_t enumerate;

    // HW::IBoardModel
    std::unique_ptr<HW::IRegisterWindow> MapWindow(const std::string& device, uint64_t physical,
                                                   size_t length) override
    {
        return m_board->MapWindow(device, physical, length);
    }
    std::unique_ptr<HW::II2cBus> OpenI2cBus(const std::string& path) override
    {
        return m_board->OpenI2cBus(path);
    }
    std::unique_ptr<HW::IInterruptLine> OpenInterrupt(const std::string& path) override
    {
        return m_board->OpenInterrupt(path);
    }
    HW::IUsbHostBus* UsbHostBus() override { return this; }
    HW::IUsbDeviceControllers* UsbDeviceControllers() override { return m_board->UsbDeviceControllers(); }
    HW::IVideoNodes* VideoNodes() override { return m_board->VideoNodes(); }

private:
    HW::IUsbHostBus& Bus() { return *m_board->UsbHostBus(); }

    // HW::IUsbHostBus: the board's, but for the enumeration.
    std::unique_ptr<HW::IUsbContext> OpenContext() override { return Bus().OpenContext(); }
    std::unique_ptr<HW::IDeviceEvents> OpenDeviceEvents() override { return Bus().OpenDeviceEvents(); }
    int CountHidInterfaces(uint16_t v, uint16_t p) override { return Bus().CountHidInterfaces(v, p); }
    int CountVideoDevices(uint16_t v, uint16_t p) override { return Bus().CountVideoDevices(v, p); }
    int CountAudioDevices(uint16_t v, uint16_t p) override { return Bus().CountAudioDevices(v, p); }
    int ResetDevice(uint8_t bus, uint8_t address) override { return Bus().ResetDevice(bus, address); }
    std::vector<HW::HidInterfaceInfo> EnumerateHid(uint16_t v, uint16_t p) override
    {
        return Bus().EnumerateHid(v, p);
    }
    std::unique_ptr<HW::IHidHandle> OpenHid(const std::string& path) override { return Bus().OpenHid(path); }
    int EnumerateSubsystem(const std::string& subsystem, const std::vector<std::string>& attributes,
                           std::vector<HW::UdevNode>& nodes) override
    {
        return enumerate ? enumerate(subsystem, attributes, nodes)
                         : BoardEnumerate(subsystem, attributes, nodes);
    }

    TestBoardRoot m_root{TestBoardRoot::Tree_e::SimulatedBoard, "qvl-uvc"};
    std::unique_ptr<SimBoard> m_board;
    SimVideoNodes* m_nodes = nullptr;
};
