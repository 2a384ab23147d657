// Binding and unbinding on the receiver, against the simulated usbip-host and USB devices.
#include "usb/usbip/usbip-utils/usbip_utils.h"

#include <cerrno>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/usb/usbip/usbip-utils/tests/UsbIpTestBoard.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "usb/usbip/usbip-utils/UsbIpUtils.h"
#include "usb/usbip/usbip-utils/usbip_busid.h"
#include "xp/CClock.h"

namespace
{
using Writes = std::vector<std::pair<std::string, std::string>>;
// Ends in a slash, so that the tests can append the attribute's name directly.
const std::string kHost = "/sys/bus/usb/drivers/usbip-host/";

class UsbIpBindTest : public ::testing::Test
{
protected:
    // The tests count on its starting state: "1-1" is a hub, "1-1.2" is held by usbhid, "1-1.3" is
    // already on usbip-host and in its match list, "1-1.4" has no driver, "3-1" is itself an
    // imported device, and "1-1.9" doesn't exist.
    UsbIpTestBoard m_board;
    StdoutCapture m_out;
};

TEST_F(UsbIpBindTest, BindReleasesTheDriverThenMatchesAndBinds)
{
    struct Case
    {
        const char* busId;
        int result;
        // The complete list in its order, so an extra write fails the case as much as a missing
        // one.
        Writes writes;
        const char* line;
        const char* driverAfter;
    };
    // usbip-host only takes a device whose bus id is in its match list, so "add" has to come
    // before "bind". The old driver must let go first; "1-1.4" has none, and its list starts with
    // the match entry. The cases share one board, which works because each bus id occurs once.
    const Case cases[] = {
        {"1-1.2",
         0,
         {{"/sys/bus/usb/drivers/usbhid/unbind", "1-1.2"},
          {kHost + "match_busid", "add 1-1.2"},
          {kHost + "bind", "1-1.2"}},
         "usbip: info: bind device on busid 1-1.2: complete",
         "usbip-host"},
        {"1-1.4",
         0,
         {{kHost + "match_busid", "add 1-1.4"}, {kHost + "bind", "1-1.4"}},
         "bind device on busid 1-1.4: complete",
         "usbip-host"},
        // The refusals write nothing, the match list least of all.
        {"1-1", -1, {}, "usbip: error: could not unbind driver from device on busid 1-1", "hub"},
        {"1-1.3", -1, {}, "usbip: error: device on busid 1-1.3 is already bound to usbip-host", "usbip-host"},
        {"3-1",
         -1,
         {},
         "usbip: error: bind loop detected: device: /sys/devices/platform/vhci_hcd.0/usb3/3-1 is attached to "
         "vhci_hcd",
         "usbhid"},
        {"1-1.9", -1, {}, "usbip: error: device with the specified bus ID does not exist", "?"},
    };
    // The output is cleared for each case, so the texts are gathered here for the check after the
    // loop.
    std::string all;
    for (const auto& c : cases)
    {
        m_board.Model().ClearWrites();
        m_out.Clear();
        EXPECT_EQ(usbip_bind_device(c.busId), c.result) << c.busId;
        all += m_out.Text();
        EXPECT_EQ(m_board.Model().Writes(), c.writes) << c.busId;
        EXPECT_TRUE(m_out.Contains(c.line)) << c.busId << ":\n" << m_out.Text();
        // The model answers "?" for a device it doesn't know, as opposed to an empty name for one
        // without a driver.
        EXPECT_EQ(m_board.Model().DriverOf(c.busId), c.driverAfter) << c.busId;
    }
    EXPECT_NE(all.find("skip unbinding of hub"), std::string::npos)
        << "the hub's refusal says why, at debug level";
}

TEST_F(UsbIpBindTest, FailedBindTakesItsMatchEntryBack)
{
    // The failure stays set until it is replaced by 0, and the model lists a failed write like any
    // other.
    m_board.Model().FailWrites(kHost + "bind", EIO);
    EXPECT_EQ(usbip_bind_device("1-1.4"), -1);
    // Without the "del" the bus id would stay in the match list, and usbip-host could still claim
    // a device whose bind was reported as failed.
    EXPECT_EQ(m_board.Model().Writes(), (Writes{{kHost + "match_busid", "add 1-1.4"},
                                                {kHost + "bind", "1-1.4"},
                                                {kHost + "match_busid", "del 1-1.4"}}));
    EXPECT_TRUE(m_out.Contains("usbip: error: error binding device 1-1.4 to driver: Input/output error"));
    EXPECT_TRUE(m_out.Contains("usbip: error: could not bind device to usbip-host"));
    EXPECT_EQ(m_board.Model().MatchList(), std::vector<std::string>{"1-1.3"});

    // Lets the bind work again, so that the second attempt can fail only at the earlier step, the
    // match entry.
    m_board.Model().FailWrites(kHost + "bind", 0);
    m_board.Model().FailWrites(kHost + "match_busid", EINVAL);
    EXPECT_EQ(usbip_bind_device("1-1.4"), -1);
    EXPECT_TRUE(m_out.Contains("failed to write match_busid: Invalid argument"));
    EXPECT_TRUE(m_out.Contains("usbip: error: unable to bind device on 1-1.4"));
    EXPECT_EQ(m_board.Model().DriverOf("1-1.4"), "");
}

TEST_F(UsbIpBindTest, UnbindGivesTheDeviceBackToItsDriver)
{
    EXPECT_EQ(usbip_unbind_device("1-1.3"), 0);
    // The order matters: the device leaves usbip-host, then its match entry goes, and only then
    // does "rebind" look for a driver, which here finds uvcvideo.
    EXPECT_EQ(m_board.Model().Writes(), (Writes{{kHost + "unbind", "1-1.3"},
                                                {kHost + "match_busid", "del 1-1.3"},
                                                {kHost + "rebind", "1-1.3"}}));
    EXPECT_TRUE(m_out.Contains("usbip: info: unbind device on busid 1-1.3: complete"));
    EXPECT_EQ(m_board.Model().DriverOf("1-1.3"), "uvcvideo");
    EXPECT_TRUE(m_board.Model().MatchList().empty());

    // A bind and its unbind leave the keyboard where it was.
    EXPECT_EQ(usbip_bind_device("1-1.2"), 0);
    EXPECT_EQ(usbip_unbind_device("1-1.2"), 0);
    EXPECT_EQ(m_board.Model().DriverOf("1-1.2"), "usbhid");

    // Both refusals that follow, for a device on another driver and for one that doesn't exist,
    // must come before the first write.
    m_board.Model().ClearWrites();
    EXPECT_EQ(usbip_unbind_device("1-1.2"), -1);
    EXPECT_TRUE(m_out.Contains("usbip: error: device is not bound to usbip-host driver"));
    EXPECT_EQ(usbip_unbind_device("1-1.9"), -1);
    EXPECT_TRUE(m_board.Model().Writes().empty());

    // A failing step leaves the device where that step found it.
    ASSERT_EQ(usbip_bind_device("1-1.2"), 0);
    // Unbinding and removing the match entry still work and only the last step fails, so the
    // device ends with no driver at all, neither usbip-host nor usbhid.
    m_board.Model().FailWrites(kHost + "rebind", EIO);
    EXPECT_EQ(usbip_unbind_device("1-1.2"), -1);
    EXPECT_TRUE(m_out.Contains("usbip: error: error rebinding"));
    EXPECT_EQ(m_board.Model().DriverOf("1-1.2"), "");
}

TEST_F(UsbIpBindTest, BusIdsOfAnotherFormTouchNothing)
{
    // Covers missing parts, empty parts, a wrong order of separators, paths and length. The last
    // entry has 2 + 30 = 32 characters and is refused, while the longest accepted one below has
    // 31, so the two mark the limit from both sides.
    const std::string bad[] = {std::string(40, '1'),
                               "1-1.2]x",
                               "",
                               "../1-1",
                               "1-",
                               "-1",
                               "1-1..2",
                               "1.1-2",
                               "1-1.2 ",
                               "1-1/../1-2",
                               "1-2-3",
                               std::string("1-") + std::string(30, '2')};
    for (const auto& busId : bad)
    {
        m_out.Clear();
        EXPECT_FALSE(usbip_busid_is_valid(busId.c_str())) << busId;
        EXPECT_EQ(usbip_bind_device(busId.c_str()), -1) << busId;
        EXPECT_EQ(usbip_unbind_device(busId.c_str()), -1) << busId;
        // Called directly as well, since it must do its own check and not count on its callers
        // having done it.
        EXPECT_EQ(modify_match_busid(busId.c_str(), 1), -1) << busId;
        EXPECT_EQ(m_out.Text().find("usbip: error: invalid busid"), 0u) << busId << ":\n" << m_out.Text();
    }
    EXPECT_TRUE(m_board.Model().Writes().empty());
    EXPECT_FALSE(usbip_busid_is_valid(nullptr));
    for (const char* good : {"1-1", "1-1.2", "12-10.4.3", "1-2.3.4.5.6.7.8.9.10.11.12.13.1"})
        EXPECT_TRUE(usbip_busid_is_valid(good)) << good;
}

// The facade's timing rules, on the manual clock: the model's unbind takes as long as the test
// lets the clock run.
TEST_F(UsbIpBindTest, FacadeTimesBindAndUnbind)
{
    ManualClockScope clock;
    LogCapture log("qvl.usbiputils");
    struct Case
    {
        const char* busId;
        bool bind;
        uint32_t takesMs;
        bool result;
        const char* line;
    };
    // An unbind of 5000 ms still counts as a success and one of 5200 ms doesn't. The second row
    // needs the first, which put "1-1.2" on usbip-host; "1-1.3" is there from the start.
    const Case cases[] = {
        {"1-1.2", true, 1200, true, "usbipd bind dev 1-1.2 timeout 1200"},
        {"1-1.2", false, 5000, true, "usbipd unbind dev 1-1.2 timeout 5000"},
        {"1-1.3", false, 5200, false, "usbipd unbind dev 1-1.3 ret 0 timeout 5200 failed"},
    };
    for (const auto& c : cases)
    {
        const std::string file = kHost + (c.bind ? "bind" : "unbind");
        m_board.Model().SetWriteDelay(file, c.takesMs);
        // Starts as the opposite of what is expected, so the check can only pass if the call
        // really delivered its result.
        bool result = !c.result;
        // The call blocks inside the delayed write until the clock moves, so it needs a thread of
        // its own while this one moves the clock.
        std::thread call(
            [&] { result = c.bind ? UsbIpUtils::BindDevice(c.busId) : UsbIpUtils::UnbindDevice(c.busId); });
        // The clock may only advance once the write is waiting on it. Moved earlier, the delay
        // would start from the later time and nothing would end it.
        ASSERT_TRUE(WaitersAtLeast(1));
        XP::CClock::Advance(c.takesMs);
        call.join();
        // Takes the delay off again, as no one advances the clock for calls made later.
        m_board.Model().SetWriteDelay(file, 0);
        EXPECT_EQ(result, c.result) << c.busId << " " << c.takesMs;
        EXPECT_TRUE(log.Contains(c.line)) << c.line;
    }
    // The kernel took the 5.2 s unbind: the device is off usbip-host all the same.
    EXPECT_EQ(m_board.Model().DriverOf("1-1.3"), "uvcvideo");
    // The slow unbind logs its duration as well as the failure, so both lines are expected for the
    // one call.
    EXPECT_TRUE(log.Contains("usbipd unbind dev 1-1.3 timeout 5200"));
    EXPECT_TRUE(log.Contains("usbipd bind dev 1-1.2 success"));
    // The hub is refused before any write, so this call needs neither a thread nor the clock.
    EXPECT_FALSE(UsbIpUtils::BindDevice("1-1"));
    EXPECT_TRUE(log.Contains("usbipd bind dev 1-1 failed"));
}

}  // namespace
