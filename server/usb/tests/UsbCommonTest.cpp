/*
 * Checks the free functions that classify a USB interface, give a device's port and translate
 * between bus ids and row instances, together with the comparison of an id pair. Literals go
 * straight into the functions, with no device or bus behind them. The refusal test also counts log
 * lines, so it depends on the wording of those messages as well as on the returned values.
 */
#include "usb/UsbCommon.h"

#include <gtest/gtest.h>

#include "testing/LogCapture.h"

namespace
{

TEST(UsbCommonTest, DeviceTypeFollowsInterfaceClassAndProtocol)
{
    struct Case
    {
        uint8_t interfaceClass;
        uint8_t protocol;
        UsbDeviceType_e type;
    };
    // Protocol matters for class 3 alone: 0, 1 and 2 have types of their own, while 3 and 255 fall
    // to OTHER, not OTHER_HID. Classes 14 and 1 give the same type for both protocols tried.
    const Case cases[] = {
        {3, 1, USB_DEVICE_TYPE_KEYBOARD}, {3, 2, USB_DEVICE_TYPE_MOUSE},   {3, 0, USB_DEVICE_TYPE_OTHER_HID},
        {3, 3, USB_DEVICE_TYPE_OTHER},    {3, 255, USB_DEVICE_TYPE_OTHER}, {14, 0, USB_DEVICE_TYPE_VIDEO},
        {14, 1, USB_DEVICE_TYPE_VIDEO},   {1, 0, USB_DEVICE_TYPE_AUDIO},   {1, 32, USB_DEVICE_TYPE_AUDIO},
        {9, 0, USB_DEVICE_TYPE_OTHER},    {8, 80, USB_DEVICE_TYPE_OTHER},  {255, 1, USB_DEVICE_TYPE_OTHER},
        {0, 1, USB_DEVICE_TYPE_OTHER},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetUsbDeviceType(c.interfaceClass, c.protocol), c.type)
            << "class " << unsigned{c.interfaceClass} << " protocol " << unsigned{c.protocol};
}

TEST(UsbCommonTest, PortIsTheHostPortAboveTheDevice)
{
    // A device behind a further hub keeps its ancestor's port, so "1-1.1.4" gives 2 as "1-1.1"
    // does. Other places, another bus and an empty id give 0.
    const std::pair<const char*, int> cases[] = {
        {"1-1.1", 2}, {"1-1.1.4", 2}, {"1-1.12", 2}, {"1-1.2", 1}, {"1-1.2.3", 1},
        {"1-1", 0},   {"1-1.3", 0},   {"2-1.1", 0},  {"", 0},      {"3-1", 0},
    };
    for (const auto& [busId, port] : cases)
        EXPECT_EQ(GetUsbDevicePort(busId), port) << busId;
}

TEST(UsbCommonTest, BusIdAndRowInstanceMapOntoEachOther)
{
    const std::pair<const char*, const char*> cases[] = {
        {"1-1.2", ".1.1.2"}, {"3-1", ".3.1"}, {"1-1", ".1.1"}, {"9-2.4.1", ".9.2.4.1"}, {"1-1.12", ".1.1.12"},
    };
    for (const auto& [busId, instance] : cases)
    {
        EXPECT_TRUE(HasRowInstance(busId)) << busId;
        const CSF::COid oid = GetOidFromBusid(busId);
        EXPECT_TRUE(oid.IsValid()) << busId;
        EXPECT_EQ(oid.ToString(), instance) << busId;
        EXPECT_EQ(GetBusidFromOid(CSF::COid(instance)), busId) << instance;
    }
}

// The rule only holds for one-digit buses: anything else fails rather than give a wrong answer
// ("10-1" would otherwise become instance ".1..1", and ".10.1" bus id "1-.1").
TEST(UsbCommonTest, BusIdRuleRefusesWhatItCannotMap)
{
    LogCapture log("qvl.usb.UsbCommon");
    for (const char* busId : {"10-1", "10-1.2", "255-3", "0-1", "", "1", "1-", "usb1", "a-1"})
    {
        EXPECT_FALSE(HasRowInstance(busId)) << busId;
        EXPECT_EQ(GetOidFromBusid(busId).Size(), 0u) << busId;
    }
    // One line for each of the nine ids, all from GetOidFromBusid(); a line from HasRowInstance()
    // would raise the count.
    EXPECT_EQ(log.Count("GetOidFromBusid(): bus id"), 9u) << "the question alone logs nothing";
    for (const char* instance : {".10.1", ".0.1", ".1", ".12.3.4"})
    {
        EXPECT_EQ(GetBusidFromOid(CSF::COid(instance)), "") << instance;
    }
    EXPECT_EQ(GetBusidFromOid(CSF::COid()), "");
    // Four instances from the loop and the empty one make five.
    EXPECT_EQ(log.Count("GetBusidFromOid(): instance"), 5u);
}

TEST(UsbCommonTest, IdsAreEqualOnlyWhenBothFieldsAre)
{
    const UsbDeviceId_t keyboard{0x046d, 0xc31c};
    EXPECT_EQ(keyboard, (UsbDeviceId_t{0x046d, 0xc31c}));
    EXPECT_NE(keyboard, (UsbDeviceId_t{0x046d, 0xc31d}));
    EXPECT_NE(keyboard, (UsbDeviceId_t{0x046e, 0xc31c}));
    // The same two numbers swapped must differ, so each field is compared with its own
    // counterpart.
    EXPECT_NE(keyboard, (UsbDeviceId_t{0xc31c, 0x046d}));
    EXPECT_FALSE(keyboard != (UsbDeviceId_t{0x046d, 0xc31c}));
}

}  // namespace
