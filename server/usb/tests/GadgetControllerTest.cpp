/*
 * Drives the gadget controller against a simulated board and reads the results back where a kernel
 * would show them: the configfs tree, the /dev/hidg nodes, the device controller's own state and
 * the log. The normal order of calls is CreateGadget, then the functions, then EnableGadget, then
 * RemoveGadget; some tests break that order on purpose to pin the error codes. Two values run
 * through the tests: the instance number that ends a function's name, and the product id folded
 * from the kinds of the functions added. Both start again from zero once a gadget has been
 * removed.
 */
#include "usb/GadgetController.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/models/SimUsbFixture.h"
#include "testing/LogCapture.h"
#include "usb/HidDevice.h"
#include "usb/tests/GadgetSimBoard.h"
#include "usbgadget/GadgetError.h"
#include "usbgadget/HidFunctionAttrs.h"

namespace
{

using namespace UsbGadget;

// Functions are added in two ways. AddHid calls AddFunction directly with made-up ids, so nothing
// has to be plugged in; the tests that go through HidDevice plug the device into the simulated bus
// first, because its attributes are read from there.
class GadgetControllerTest : public GadgetSimBoard
{
protected:
    // A HID function of the given kind, added on behalf of a device with these ids.
    int AddHid(GadgetController& gadget, UsbDeviceId_t id, std::string& name,
               UsbDeviceType_e kind = USB_DEVICE_TYPE_KEYBOARD, FunctionType_e type = USBG_F_HID)
    {
        // The attributes live only for this call and are passed by address. The name is an output,
        // and the tests rely on a refused function leaving it as it was.
        HidFunctionAttrs attrs;
        attrs.protocol = 1;
        attrs.reportDesc = {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x75, 0x08, 0x95, 0x08, 0x81, 0x02, 0xc0};
        attrs.reportLength = 8;
        return gadget.AddFunction(&attrs, type, id, name, kind);
    }
    std::vector<uint8_t> FixtureReport(const std::string& fixture, uint8_t interface)
    {
        // The expected bytes are parsed from the fixture, so they follow it when it changes. The
        // checks are EXPECT because a fatal gtest assertion returns without a value, which does
        // not compile in a function returning a vector.
        SimUsbFixture parsed;
        std::string error;
        EXPECT_TRUE(parsed.Load(m_root.Host("/etc/quorvale/simboard/usb/" + fixture + ".usb"), error))
            << error;
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(parsed.ReportDescriptor(interface, bytes));
        return bytes;
    }
};

TEST_F(GadgetControllerTest, ModulesLoadInOrderAndOneFailingDoesNotStopTheRest)
{
    // Makes the modprobe stub fail for loading and for removal alike, so each module has to be
    // tried although the one before it failed.
    m_root.Write("/var/lib/qvl-sim/fail/modprobe", "1\n");
    LogCapture log("qvl.usbgdgtctrl");
    {
        // The inner block ends the controller's life before the last checks, since its destructor
        // is what unloads the modules.
        GadgetController gadget;
        EXPECT_EQ(log.Count("modprobe libcomposite failed"), 1u);
        EXPECT_EQ(log.Count("modprobe usb_f_hid failed"), 1u);
        EXPECT_EQ(log.Count("modprobe usb_f_uvc failed"), 1u);
    }
    EXPECT_EQ(log.Count("modprobe -r usb_f_uvc failed"), 1u);
    // Unloading runs in the reverse of the loading order, so libcomposite, which the function
    // modules build on, goes last.
    EXPECT_EQ(m_root.StubCalls(),
              "/sbin/modprobe libcomposite\n/sbin/modprobe usb_f_hid\n/sbin/modprobe usb_f_uvc\n"
              "/sbin/modprobe -r usb_f_uvc\n/sbin/modprobe -r usb_f_hid\n/sbin/modprobe -r libcomposite\n");
}

TEST_F(GadgetControllerTest, ProductIdKeepsTheKindsOfTheLastFunctions)
{
    // Each kind shifts the id left by three bits and fills the low three. Video, keyboard and
    // mouse are 3, 1 and 2, so the id is binary 011 001 010, or 0x00CA; audio, 4, then makes it
    // 0x0654. Sixteen bits hold five kinds and one bit of a sixth, so older kinds drop out at the
    // top.
    const struct
    {
        std::vector<UsbDeviceType_e> kinds;
        uint16_t productId;
    } cases[] = {
        {{USB_DEVICE_TYPE_KEYBOARD, USB_DEVICE_TYPE_MOUSE, USB_DEVICE_TYPE_KEYBOARD, USB_DEVICE_TYPE_MOUSE,
          USB_DEVICE_TYPE_KEYBOARD, USB_DEVICE_TYPE_MOUSE},
         0xA28A},
        {{USB_DEVICE_TYPE_VIDEO, USB_DEVICE_TYPE_KEYBOARD, USB_DEVICE_TYPE_MOUSE}, 0x00CA},
        {{USB_DEVICE_TYPE_VIDEO, USB_DEVICE_TYPE_KEYBOARD, USB_DEVICE_TYPE_MOUSE, USB_DEVICE_TYPE_AUDIO},
         0x0654},
        {{USB_DEVICE_TYPE_OTHER_HID}, 0x0005},
    };
    GadgetController gadget;
    for (const auto& c : cases)
    {
        // The fold goes on from the current value, so each case has to start from zero.
        gadget.SetProductId(0);
        for (const auto kind : c.kinds)
            gadget.CalculateProductId(kind);
        EXPECT_EQ(gadget.GetProductId(), c.productId) << c.kinds.size() << " kinds";
    }
}

TEST_F(GadgetControllerTest, InstanceNamesCountEveryAttemptAndOnlySuccessesFold)
{
    GadgetController gadget;
    ASSERT_EQ(gadget.CreateGadget(), USBG_SUCCESS);
    std::string name;
    ASSERT_EQ(AddHid(gadget, {0x1234, 0x00ab}, name), USBG_SUCCESS);
    EXPECT_EQ(name, "1234_00ab_0");

    // Attributes of another kind: the layer refuses the function, and its number is used up.
    LogCapture log("qvl.usbgdgtctrl");
    std::string refused = "unchanged";
    // The attributes are still HID ones while the type asks for UVC, and that mismatch is what
    // gets refused.
    EXPECT_EQ(AddHid(gadget, {0x1234, 0x00ab}, refused, USB_DEVICE_TYPE_MOUSE, USBG_F_UVC),
              USBG_ERROR_INVALID_PARAM);
    EXPECT_EQ(refused, "unchanged");
    EXPECT_TRUE(log.Contains("Create function 1234_00ab_1 failed: USBG_ERROR_INVALID_PARAM : "));

    ASSERT_EQ(AddHid(gadget, {0x1234, 0x00ab}, name, USB_DEVICE_TYPE_MOUSE), USBG_SUCCESS);
    EXPECT_EQ(name, "1234_00ab_2");
    // Counts attempts, not functions that exist: two were made and one was refused. The product id
    // folds only the two successes, 1 then 2, giving 0x000a; the refused mouse would have made it
    // 0x0052.
    EXPECT_EQ(gadget.GetFunctionCount(), 3);
    EXPECT_EQ(gadget.GetProductId(), 0x000a);
    EXPECT_FALSE(m_root.Exists(GadgetController::CONFIGFS_USB_GADGET_PATH + "/functions/uvc.1234_00ab_1"));
}

TEST_F(GadgetControllerTest, AKeyboardAndAMouseMakeABoundGadgetThatRemovalClearsAway)
{
    Plug("1-1.2", "keyboard");
    Plug("1-1.3", "mouse");
    GadgetController gadget;
    // The model has to be set before CreateGadget, which writes the product string.
    gadget.SetUnitModel("QV-TX1");
    HidDevice hid(gadget);
    ASSERT_EQ(gadget.CreateGadget(), USBG_SUCCESS);
    ASSERT_TRUE(hid.AddFunctions({{0x046d, 0xc31c}, {0x093a, 0x2510}}));
    ASSERT_EQ(gadget.EnableGadget(), USBG_SUCCESS);

    // The device descriptor, as configfs shows it.
    EXPECT_EQ(Gadget("idVendor"), "0x1d6b\n");
    EXPECT_EQ(Gadget("idProduct"), "0x000a\n");  // keyboard, then mouse
    EXPECT_EQ(Gadget("bcdUSB"), "0x0200\n");
    EXPECT_EQ(Gadget("bDeviceClass"), "0xef\n");
    EXPECT_EQ(Gadget("strings/0x409/product"), "Transceiver-QV-TX1\n");
    EXPECT_EQ(Gadget("strings/0x409/manufacturer"), "dorvinAV\n");
    EXPECT_EQ(Gadget("strings/0x409/serialnumber"), "0123456789\n");
    // Configuration 1 "one": self-powered, 100 mA (configfs takes mA).
    EXPECT_EQ(Gadget("configs/one.1/bmAttributes"), "0xc0\n");
    EXPECT_EQ(Gadget("configs/one.1/MaxPower"), "100\n");
    EXPECT_EQ(Gadget("configs/one.1/strings/0x409/configuration"), "composite\n");
    // A function belongs to the configuration through a symbolic link named after its instance.
    // The final number runs across the whole gadget, so the mouse gets 1 although it is the first
    // function with its ids.
    EXPECT_EQ(m_root.LinkTarget(GadgetController::CONFIGFS_USB_GADGET_PATH + "/configs/one.1/046d_c31c_0"),
              GadgetController::CONFIGFS_USB_GADGET_PATH + "/functions/hid.046d_c31c_0");
    EXPECT_EQ(m_root.LinkTarget(GadgetController::CONFIGFS_USB_GADGET_PATH + "/configs/one.1/093a_2510_1"),
              GadgetController::CONFIGFS_USB_GADGET_PATH + "/functions/hid.093a_2510_1");
    // Each function carries its interface's protocol, input report length and descriptor bytes.
    EXPECT_EQ(Gadget("functions/hid.046d_c31c_0/protocol"), "1\n");
    EXPECT_EQ(Gadget("functions/hid.046d_c31c_0/report_length"), "8\n");
    EXPECT_EQ(Gadget("functions/hid.046d_c31c_0/subclass"), "0\n");
    const auto keyboard = FixtureReport("keyboard", 0);
    EXPECT_EQ(Gadget("functions/hid.046d_c31c_0/report_desc"), std::string(keyboard.begin(), keyboard.end()));
    EXPECT_EQ(Gadget("functions/hid.093a_2510_1/protocol"), "2\n");
    EXPECT_EQ(Gadget("functions/hid.093a_2510_1/report_length"), "4\n");
    const auto mouse = FixtureReport("mouse", 0);
    EXPECT_EQ(Gadget("functions/hid.093a_2510_1/report_desc"), std::string(mouse.begin(), mouse.end()));
    // Bound: the controller's name in "UDC", one node per HID function.
    EXPECT_EQ(Gadget("UDC"), std::string(kController) + "\n");
    // The simulated board puts a FIFO where a kernel would have a character device, so the node's
    // type is checked as a FIFO.
    struct stat node = {};
    ASSERT_EQ(::stat(m_root.Host("/dev/hidg0").c_str(), &node), 0);
    EXPECT_TRUE(S_ISFIFO(node.st_mode));
    EXPECT_TRUE(m_root.Exists("/dev/hidg1"));

    ASSERT_EQ(gadget.RemoveGadget(), USBG_SUCCESS);
    EXPECT_FALSE(m_root.Exists(GadgetController::CONFIGFS_USB_GADGET_PATH));
    EXPECT_FALSE(m_root.Exists("/dev/hidg0"));
    EXPECT_FALSE(m_root.Exists("/dev/hidg1"));
    // Asks the simulated controller itself, since a vanished configfs folder alone would not show
    // that it was released.
    EXPECT_EQ(Control("udc", {{"op", "udc.state"}})["bound"].size(), 0u);
    // A product id left at 0x000a would be folded into the next gadget's: one more keyboard would
    // make it 0x0051.
    EXPECT_EQ(gadget.GetProductId(), 0);
    EXPECT_EQ(gadget.GetVendorId(), GadgetController::VENDOR_ID);
    EXPECT_EQ(gadget.GetFunctionCount(), 0);

    // Built again, the numbering starts from 0.
    ASSERT_EQ(gadget.CreateGadget(), USBG_SUCCESS);
    std::string name;
    ASSERT_EQ(AddHid(gadget, {0x046d, 0xc31c}, name), USBG_SUCCESS);
    EXPECT_EQ(name, "046d_c31c_0");
}

TEST_F(GadgetControllerTest, RemovalWithoutAGadgetFolderTouchesNothing)
{
    GadgetController gadget;
    // Values unlike the defaults, so that a reset would show. Removing an existing gadget puts
    // both ids back; here they have to survive, because there is nothing to remove.
    gadget.SetProductId(0x1234);
    gadget.SetVendorId(0x0001);
    LogCapture log("qvl.usbgdgtctrl");
    EXPECT_EQ(gadget.RemoveGadget(), USBG_SUCCESS);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(gadget.GetProductId(), 0x1234);
    EXPECT_EQ(gadget.GetVendorId(), 0x0001);
    EXPECT_TRUE(m_root.Exists("/sys/kernel/config/usb_gadget/.keep"));
}

TEST_F(GadgetControllerTest, AFailedProductIdWriteStillBinds)
{
    Plug("1-1.2", "keyboard");
    GadgetController gadget;
    HidDevice hid(gadget);
    ASSERT_EQ(gadget.CreateGadget(), USBG_SUCCESS);
    ASSERT_TRUE(hid.AddFunctions({{0x046d, 0xc31c}}));
    // An attribute that cannot be written: a folder where the file was.
    const std::string idProduct = m_root.Host(GadgetController::CONFIGFS_USB_GADGET_PATH + "/idProduct");
    // Opening a folder for writing fails even for root, whom permission bits would not stop. The
    // swap has to come after CreateGadget, which makes the attribute files, and before
    // EnableGadget, which writes the product id.
    ASSERT_EQ(::unlink(idProduct.c_str()), 0);
    ASSERT_EQ(::mkdir(idProduct.c_str(), 0755), 0);
    LogCapture log("qvl.usbgdgtctrl");
    EXPECT_EQ(gadget.EnableGadget(), USBG_SUCCESS);
    EXPECT_TRUE(log.Contains("Set productId failed: USBG_ERROR_"));
    EXPECT_EQ(Gadget("idVendor"), "0x1d6b\n");
    EXPECT_EQ(Gadget("UDC"), std::string(kController) + "\n");
    EXPECT_TRUE(log.Contains("Now there are 1 functions on the gadget"));
}

TEST_F(GadgetControllerTest, ProductStringIsCutToAUsbString)
{
    GadgetController gadget;
    gadget.SetUnitModel(std::string(200, 'M'));
    ASSERT_EQ(gadget.CreateGadget(), USBG_SUCCESS);
    // A USB string descriptor is at most 255 bytes: two of header, then two for each UTF-16 unit,
    // which leaves room for 126. The prefix takes 12 of them, so 114 of the 200 letters remain.
    EXPECT_EQ(Gadget("strings/0x409/product"), "Transceiver-" + std::string(126 - 12, 'M') + "\n");
}

TEST_F(GadgetControllerTest, CallsOutOfOrderFailWithoutTouchingConfigfs)
{
    GadgetController gadget;
    std::string name;
    EXPECT_EQ(AddHid(gadget, {0x1234, 0x00ab}, name), USBG_ERROR_INVALID_PARAM);
    EXPECT_EQ(gadget.EnableGadget(), USBG_ERROR_INVALID_PARAM);
    ASSERT_EQ(gadget.CreateGadget(), USBG_SUCCESS);
    // A second gadget of the name is refused; the first stays.
    LogCapture log("qvl.usbgdgtctrl");
    EXPECT_EQ(gadget.CreateGadget(), USBG_ERROR_EXIST);
    EXPECT_TRUE(log.Contains("Create gadget failed: USBG_ERROR_EXIST : "));
    EXPECT_TRUE(m_root.Exists(GadgetController::CONFIGFS_USB_GADGET_PATH + "/configs/one.1"));
    ASSERT_EQ(gadget.RemoveGadget(), USBG_SUCCESS);

    // A gadget without functions does not bind: the kernel refuses it.
    ASSERT_EQ(gadget.CreateGadget(), USBG_SUCCESS);
    // Drops the lines of the refused second creation, so the next check sees only what
    // EnableGadget logs.
    log.Clear();
    EXPECT_EQ(gadget.EnableGadget(), USBG_ERROR_INVALID_PARAM);
    EXPECT_TRUE(log.Contains("Enable gadget failed: USBG_ERROR_INVALID_PARAM : "));
    EXPECT_EQ(Control("udc", {{"op", "udc.state"}})["bound"].size(), 0u);
    // A gadget that failed to bind still has its folder, so it has to be removed like a bound one.
    EXPECT_EQ(gadget.RemoveGadget(), USBG_SUCCESS);
    EXPECT_FALSE(m_root.Exists(GadgetController::CONFIGFS_USB_GADGET_PATH));
}

}  // namespace
