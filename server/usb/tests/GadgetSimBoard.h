#pragma once
// A simulated board for the gadget and its HID relays: the USB bus model (nothing plugged) and
// one USB device controller "fe200000.usb", under the policy the daemon runs with on models (the
// board's stub programs stand in for modprobe). The seam serves the board while the test lives.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hw/HardwareSeam.h"
#include "sim/SimBoard.h"
#include "sim/SimRunPolicy.h"
#include "testing/TestBoardRoot.h"
#include "usb/GadgetController.h"
#include "xp/CHostPolicy.h"

class GadgetSimBoard : public ::testing::Test
{
protected:
    static constexpr const char* kController = "fe200000.usb";

    void SetUp() override
    {
        XP::CHostPolicy::Install(SimRunPolicy().host);
        nlohmann::json models = {{{"name", "usb"}, {"type", "usbbus"}},
                                 {{"name", "udc"}, {"type", "usbudc"}, {"controllers", {kController}}}};
        for (const auto& model : ExtraModels())
            models.push_back(model);
        m_root.Write(SimBoard::kDescriptionPath, nlohmann::json{{"models", models}}.dump());
        m_board = std::make_unique<SimBoard>(m_root.Root());
        ASSERT_TRUE(m_board->Start());
        HW::CHardwareSeam::Install(m_board.get());
    }
    void TearDown() override
    {
        HW::CHardwareSeam::Install(nullptr);
        m_board.reset();
        XP::CHostPolicy::Install(XP::CHostPolicy());
    }

    // Models a test adds to the board's description.
    virtual nlohmann::json ExtraModels() const { return nlohmann::json::array(); }

    nlohmann::json Control(const std::string& model, nlohmann::json request)
    {
        request["model"] = model;
        return m_board->HandleControl(request);
    }
    void Plug(const std::string& busId, const std::string& fixture)
    {
        const auto reply = Control("usb", {{"op", "usb.plug"}, {"busid", busId}, {"fixture", fixture}});
        ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    }
    void Unplug(const std::string& busId)
    {
        const auto reply = Control("usb", {{"op", "usb.unplug"}, {"busid", busId}});
        ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    }
    // One input report of an interface; the number of open handles it reached.
    size_t Feed(const std::string& busId, int interface, const std::vector<uint8_t>& report)
    {
        const auto reply = Control(
            "usb", {{"op", "usb.hid.report"}, {"busid", busId}, {"interface", interface}, {"data", report}});
        EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
        return reply.value("readers", size_t{0});
    }
    void WriteFixture(const std::string& name, const std::string& text)
    {
        m_root.Write("/etc/quorvale/simboard/usb/" + name + ".usb", text);
    }
    // A file of the gadget's folder, "" when missing.
    std::string Gadget(const std::string& relative) const
    {
        return m_root.Read(GadgetController::CONFIGFS_USB_GADGET_PATH + "/" + relative);
    }

    // The host side of a gadget node, opened for reading as the host computer would read it.
    int OpenNode(const std::string& unitPath) const
    {
        return ::open(m_root.Host(unitPath).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    // Exactly `length` bytes from a node opened by OpenNode, waiting at most 10 s; fewer on time-out.
    static std::vector<uint8_t> ReadNode(int fd, size_t length)
    {
        std::vector<uint8_t> bytes;
        uint8_t buffer[512];
        while (bytes.size() < length)
        {
            pollfd ready = {fd, POLLIN, 0};
            if (::poll(&ready, 1, 10000) <= 0)
                break;
            const ssize_t got = ::read(fd, buffer, std::min(sizeof(buffer), length - bytes.size()));
            if (got <= 0)
                break;
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        return bytes;
    }

    TestBoardRoot m_root{TestBoardRoot::Tree_e::SimulatedBoard, "qvl-gadget"};
    std::unique_ptr<SimBoard> m_board;
};
