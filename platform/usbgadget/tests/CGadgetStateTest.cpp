/*
 * Tests creating, enabling and removing gadgets, and the refusal of bad requests, on a plain
 * folder standing for configfs, with a simulated board that supplies the USB device controllers.
 * The fixture writes the board's description, starts the board and installs it as the hardware
 * seam before each test; MakeGadget then builds a gadget that can be enabled. The tests check the
 * returned codes as well as the files and links left under the board root.
 */
#include "usbgadget/CGadgetState.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hw/HardwareSeam.h"
#include "sim/SimBoard.h"
#include "testing/TestBoardRoot.h"
#include "usbgadget/GadgetError.h"
#include "usbgadget/HidFunctionAttrs.h"

namespace
{

using namespace UsbGadget;

const std::string kConfigFs = "/sys/kernel/config";
const std::string kGadgets = kConfigFs + "/usb_gadget";

// A board root whose configfs is a plain folder, and a board with two USB device controllers.
class CGadgetStateTest : public ::testing::Test
{
protected:
    // The names are out of order: a pick in the order given here would take b.usb first and fail
    // the binding test.
    void SetUp() override { StartBoard({"b.usb", "a.usb"}); }
    void TearDown() override
    {
        // The seam was given a bare pointer to the board, so it is cleared before the board is
        // destroyed.
        HW::CHardwareSeam::Install(nullptr);
        m_board.reset();
    }
    // Can be called again within a test to swap the board for one with other controllers; m_root
    // stays the same, and the old board is taken out of the seam first.
    void StartBoard(const std::vector<std::string>& controllers)
    {
        HW::CHardwareSeam::Install(nullptr);
        m_board.reset();
        const nlohmann::json models = {{{"name", "udc"}, {"type", "usbudc"}, {"controllers", controllers}}};
        m_root.Write(SimBoard::kDescriptionPath, nlohmann::json{{"models", models}}.dump());
        m_board = std::make_unique<SimBoard>(m_root.Root());
        // A failed start leaves this function before the new board is installed. ASSERT returns
        // from this function only, so a test that calls it directly would run on.
        ASSERT_TRUE(m_board->Start());
        HW::CHardwareSeam::Install(m_board.get());
    }

    // A gadget with configuration 1 and one HID function linked into it.
    CGadget* MakeGadget(CGadgetState& state, const std::string& name)
    {
        CGadget* gadget = nullptr;
        CGadgetConfig* config = nullptr;
        CGadgetFunction* function = nullptr;
        HidFunctionAttrs attrs;
        attrs.reportDesc = {0x75, 0x08, 0x95, 0x01, 0x81, 0x02};
        attrs.reportLength = 1;
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void; the null
        // checks below take over its part of stopping early.
        EXPECT_EQ(state.CreateGadget(name, nullptr, nullptr, gadget), USBG_SUCCESS);
        if (!gadget)
            return nullptr;
        EXPECT_EQ(gadget->CreateConfig(1, "c", nullptr, nullptr, config), USBG_SUCCESS);
        EXPECT_EQ(gadget->CreateFunction(USBG_F_HID, "0", &attrs, function), USBG_SUCCESS);
        if (config && function)
        {
            EXPECT_EQ(config->AddFunction("", *function), USBG_SUCCESS);
        }
        return gadget;
    }

    // Declared before the board built on it, so it is destroyed after the board.
    TestBoardRoot m_root{TestBoardRoot::Tree_e::SimulatedBoard, "qvl-usbgadget"};
    std::unique_ptr<SimBoard> m_board;
};

// Three gadgets compete for two controllers: g1 gets a.usb, g2 gets b.usb, and g3 gets none until
// g1 lets go of its own.
TEST_F(CGadgetStateTest, EnableBindsTheFirstFreeControllerByName)
{
    std::unique_ptr<CGadgetState> state;
    ASSERT_EQ(CGadgetState::Init(kConfigFs, state), USBG_SUCCESS);
    EXPECT_FALSE(state->Tree().IsKernelConfigFs());
    CGadget* first = MakeGadget(*state, "g1");
    CGadget* second = MakeGadget(*state, "g2");
    CGadget* third = MakeGadget(*state, "g3");
    ASSERT_TRUE(first && second && third);

    std::string udc;
    ASSERT_EQ(first->GetUdc(udc), USBG_SUCCESS);
    EXPECT_EQ(udc, "");
    ASSERT_EQ(first->Enable(), USBG_SUCCESS);
    ASSERT_EQ(second->Enable(), USBG_SUCCESS);
    // USBG_ERROR_BUSY has two causes here: g3 finds both controllers taken, while g1 is already
    // enabled itself.
    EXPECT_EQ(third->Enable(), USBG_ERROR_BUSY);
    EXPECT_EQ(first->Enable(), USBG_ERROR_BUSY);
    ASSERT_EQ(first->GetUdc(udc), USBG_SUCCESS);
    EXPECT_EQ(udc, "a.usb");
    ASSERT_EQ(second->GetUdc(udc), USBG_SUCCESS);
    EXPECT_EQ(udc, "b.usb");

    // Freed, a controller takes the next gadget.
    ASSERT_EQ(first->Disable(), USBG_SUCCESS);
    ASSERT_EQ(first->GetUdc(udc), USBG_SUCCESS);
    EXPECT_EQ(udc, "");
    ASSERT_EQ(third->Enable(), USBG_SUCCESS);
    ASSERT_EQ(third->GetUdc(udc), USBG_SUCCESS);
    EXPECT_EQ(udc, "a.usb");

    // With no controller on the board at all the answer is USBG_ERROR_NOT_FOUND instead of busy.
    // The gadget used was disabled above, so it is not refused for being enabled already.
    StartBoard({});
    EXPECT_EQ(first->Enable(), USBG_ERROR_NOT_FOUND);
}

TEST_F(CGadgetStateTest, RemovalFollowsConfigfsOrderAndARemovalOutOfOrderFailsAsThere)
{
    std::unique_ptr<CGadgetState> state;
    ASSERT_EQ(CGadgetState::Init(kConfigFs, state), USBG_SUCCESS);
    const GadgetStrings strings = {"maker", "product", "1"};
    const ConfigStrings configString = {"only"};
    CGadget* gadget = nullptr;
    CGadgetConfig* config = nullptr;
    CGadgetFunction* function = nullptr;
    const GadgetAttrs attrs = {0x0200, 0, 0, 0, 64, 0x1234, 0x5678, 0x0100};
    // 0xfa is 250 and is read back below as 500: the record counts in units of 2 mA, as the USB
    // descriptor does, and the MaxPower attribute in mA.
    const ConfigAttrs power = {0x80, 0xfa};
    ASSERT_EQ(state->CreateGadget("g", &attrs, &strings, gadget), USBG_SUCCESS);
    ASSERT_EQ(gadget->CreateConfig(2, "c", &power, &configString, config), USBG_SUCCESS);
    ASSERT_EQ(gadget->CreateFunction(USBG_F_HID, "kbd", nullptr, function), USBG_SUCCESS);
    // An empty link name gives the link the name of the function's folder, here "hid.kbd".
    ASSERT_EQ(config->AddFunction("", *function), USBG_SUCCESS);
    EXPECT_EQ(m_root.LinkTarget(kGadgets + "/g/configs/c.2/hid.kbd"), kGadgets + "/g/functions/hid.kbd");

    // configfs keeps a group that still holds a user-made folder or a link; so does the plain
    // folder, and nothing of the gadget is lost.
    EXPECT_EQ(state->Tree().RemoveGroup(kGadgets + "/g/configs/c.2", {"strings"}), USBG_ERROR_NOT_EMPTY);
    EXPECT_EQ(state->Tree().RemoveGroup(kGadgets + "/g", CGadget::DEFAULT_GROUPS), USBG_ERROR_NOT_EMPTY);
    EXPECT_TRUE(m_root.Exists(kGadgets + "/g/configs/c.2/hid.kbd"));
    EXPECT_EQ(m_root.Read(kGadgets + "/g/strings/0x409/product"), "product\n");
    EXPECT_EQ(m_root.Read(kGadgets + "/g/idVendor"), "0x1234\n");
    EXPECT_EQ(m_root.Read(kGadgets + "/g/configs/c.2/MaxPower"), "500\n");
    EXPECT_EQ(m_root.Read(kGadgets + "/g/configs/c.2/strings/0x409/configuration"), "only\n");

    // Another state on the same tree finds the gadget and removes all of it.
    std::unique_ptr<CGadgetState> later;
    // The second state builds its own objects from the folders on disk. After its removal the
    // first state's pointers describe a gadget that is gone, so the test no longer uses them.
    ASSERT_EQ(CGadgetState::Init(kConfigFs, later), USBG_SUCCESS);
    CGadget* found = later->GetFirstGadget();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Name(), "g");
    ASSERT_EQ(later->RemoveGadget(found), USBG_SUCCESS);
    // RemoveGadget takes the pointer by reference and clears it on success.
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(later->GetFirstGadget(), nullptr);
    EXPECT_FALSE(m_root.Exists(kGadgets + "/g"));
    // The removal ends at the gadget's own folder; what else lies in "usb_gadget" stays.
    EXPECT_TRUE(m_root.Exists(kGadgets + "/.keep"));
}

TEST_F(CGadgetStateTest, RefusedRequestsLeaveNothingBehind)
{
    std::unique_ptr<CGadgetState> state;
    ASSERT_EQ(CGadgetState::Init(kConfigFs, state), USBG_SUCCESS);
    CGadget* gadget = MakeGadget(*state, "g");
    ASSERT_NE(gadget, nullptr);
    HidFunctionAttrs hid;
    CGadgetFunction* function = nullptr;
    CGadgetConfig* config = nullptr;
    CGadget* other = nullptr;
    EXPECT_EQ(gadget->CreateFunction(static_cast<FunctionType_e>(99), "x", nullptr, function),
              USBG_ERROR_NOT_SUPPORTED);
    // The record's Type() is USBG_F_HID, which does not match the UVC function asked for.
    EXPECT_EQ(gadget->CreateFunction(USBG_F_UVC, "x", &hid, function), USBG_ERROR_INVALID_PARAM);
    EXPECT_EQ(gadget->CreateFunction(USBG_F_HID, "../x", &hid, function), USBG_ERROR_INVALID_PARAM);
    // MakeGadget has already made a HID function with the instance name "0".
    EXPECT_EQ(gadget->CreateFunction(USBG_F_HID, "0", &hid, function), USBG_ERROR_EXIST);
    // Configuration numbers start at 1; in USB the value 0 means "not configured".
    EXPECT_EQ(gadget->CreateConfig(0, "c", nullptr, nullptr, config), USBG_ERROR_INVALID_PARAM);
    EXPECT_EQ(gadget->CreateConfig(2, "c/d", nullptr, nullptr, config), USBG_ERROR_INVALID_PARAM);
    EXPECT_EQ(state->CreateGadget("g", nullptr, nullptr, other), USBG_ERROR_EXIST);
    EXPECT_EQ(state->CreateGadget("..", nullptr, nullptr, other), USBG_ERROR_INVALID_PARAM);
    // The output pointers started as null and must still be null after the refusals.
    EXPECT_EQ(function, nullptr);
    EXPECT_EQ(config, nullptr);
    EXPECT_EQ(other, nullptr);
    EXPECT_FALSE(m_root.Exists(kGadgets + "/g/functions/uvc.x"));
    EXPECT_FALSE(m_root.Exists(kGadgets + "/g/x"));
    // Without libcomposite there is no "usb_gadget" folder.
    std::unique_ptr<CGadgetState> none;
    EXPECT_EQ(CGadgetState::Init("/sys/kernel/nothing", none), USBG_ERROR_NOT_FOUND);
    EXPECT_EQ(none, nullptr);
    EXPECT_STREQ(ErrorName(USBG_ERROR_NOT_EMPTY), "USBG_ERROR_NOT_EMPTY");
    EXPECT_STREQ(ErrorName(-1234), "UNKNOWN");
}

}  // namespace
