#pragma once
// A board with nothing but the simulated video nodes, installed in the hardware seam for the
// fixture's lifetime: the camera relay's tests need no registers, buses or lines.

#include "hw/HardwareSeam.h"
#include "sim/models/SimVideoNodes.h"

class UvcVideoBoard : public HW::IBoardModel
{
public:
    UvcVideoBoard() { HW::CHardwareSeam::Install(this); }
    ~UvcVideoBoard() override { HW::CHardwareSeam::Install(nullptr); }
    UvcVideoBoard(const UvcVideoBoard&) = delete;
    UvcVideoBoard& operator=(const UvcVideoBoard&) = delete;

    std::unique_ptr<HW::IRegisterWindow> MapWindow(const std::string&, uint64_t, size_t) override
    {
        return nullptr;
    }
    std::unique_ptr<HW::II2cBus> OpenI2cBus(const std::string&) override { return nullptr; }
    std::unique_ptr<HW::IInterruptLine> OpenInterrupt(const std::string&) override { return nullptr; }
    HW::IVideoNodes* VideoNodes() override { return &nodes; }

    SimVideoNodes nodes;
};
