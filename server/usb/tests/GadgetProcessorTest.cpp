// The gadget rebuild worker: its rules with a recording controller and recording builders, the
// devices' classes answered by the simulated USB bus, its clock the manual one; then once over the
// unit's own controller and builders on the simulated device controller.
#include "usb/GadgetProcessor.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "usb/tests/GadgetSimBoard.h"
#include "xp/CClock.h"

namespace
{

// The worker is given ids only and looks up their classes on the simulated bus, so these must
// match the ids in the fixtures the tests plug in.
const UsbDeviceId_t KEYBOARD{0x046d, 0xc31c};
const UsbDeviceId_t KEYBOARD2{0x1a2c, 0x2d23};
const UsbDeviceId_t CAMERA{0x0c45, 0x6366};
const UsbDeviceId_t WEBCAM{0x046d, 0x0825};  // a camera with a microphone
const UsbDeviceId_t HEADSET{0x0d8c, 0x000c};
const UsbDeviceId_t BUTTON_HEADSET{0x0d8c, 0x0014};  // a headset with volume buttons (HID)
const UsbDeviceId_t STORAGE{0x0781, 0x5567};

// Gives the form used in the expected calls, such as 046d:c31c: nine characters and the
// terminator, which fit the buffer.
std::string Text(const UsbDeviceId_t& id)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%04x:%04x", id.vendorId, id.productId);
    return text;
}

// An empty list gives "[]". The text is longer than one character only after the first id, so a
// space goes between ids and not before the first.
std::string Text(const std::vector<UsbDeviceId_t>& ids)
{
    std::string text = "[";
    for (const auto& id : ids)
        text += (text.size() > 1 ? " " : "") + Text(id);
    return text + "]";
}

// Every call the worker makes to its parts, in order, as "<part>.<call>" (additions with their
// list); a call named in `failing` fails.
struct Recorder
{
    // Returns a copy taken under the lock, because the worker's thread may append while the test
    // compares.
    std::vector<std::string> Calls() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    std::string Last() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.empty() ? "" : calls.back();
    }
    size_t Count(const std::string& call) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.clear();
    }
    void Fail(const std::string& call, bool fail = true)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (fail)
            failing.insert(call);
        else
            failing.erase(call);
    }
    // Records the call; false when it is to fail.
    bool Record(const std::string& call, const std::string& detail = "")
    {
        // The detail goes into the recorded text but not into the lookup: failing "uvc.Add"
        // applies whatever the list is, though the call is recorded as "uvc.Add[]".
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call + detail);
        return failing.count(call) == 0;
    }

    mutable std::mutex mutex;
    std::vector<std::string> calls;
    std::set<std::string> failing;
    // Kept apart from the calls because Clear empties those between rebuilds, while Settle needs a
    // running total to tell a new binding from one it has already handled.
    std::atomic<size_t> binds{0};  // EnableGadget calls in all; never cleared
};

class FakeControl : public IGadgetControl
{
public:
    explicit FakeControl(std::shared_ptr<Recorder> recorder) : m_recorder(std::move(recorder)) {}
    void SetUnitModel(const std::string& model) override { m_recorder->Record("SetUnitModel ", model); }
    int CreateGadget() override { return m_recorder->Record("CreateGadget") ? 0 : -1; }
    int EnableGadget() override
    {
        const bool ok = m_recorder->Record("EnableGadget");
        // Counted after the call is recorded. A poll that falls between the two sees EnableGadget
        // as the last call but no new binding, and simply tries again.
        ++m_recorder->binds;
        return ok ? 0 : -1;
    }
    int RemoveGadget() override { return m_recorder->Record("RemoveGadget") ? 0 : -1; }
    void ResetGadget() override { m_recorder->Record("ResetGadget"); }

private:
    std::shared_ptr<Recorder> m_recorder;
};

// One class stands in for the three builders; the name given at construction is what tells their
// calls apart in the shared recorder.
class FakeFunctions : public IGadgetFunctions
{
public:
    FakeFunctions(std::shared_ptr<Recorder> recorder, std::string name)
        : m_recorder(std::move(recorder)), m_name(std::move(name))
    {
    }
    bool AddFunctions(const std::vector<UsbDeviceId_t>& ids) override
    {
        return m_recorder->Record(m_name + ".Add", Text(ids));
    }
    bool EnableFunctions() override { return m_recorder->Record(m_name + ".Enable"); }
    void ClearFunctions() override { m_recorder->Record(m_name + ".Clear"); }

private:
    std::shared_ptr<Recorder> m_recorder;
    std::string m_name;
};

// The calls that open every rebuild: the relays stopped, the old gadget removed.
const std::vector<std::string> TEAR_DOWN = {"hid.Clear", "uvc.Clear", "uac.Clear", "RemoveGadget"};

// A USB Audio Class headset with a fourth interface: HID volume buttons.
std::string ButtonHeadsetFixture(const std::string& headset)
{
    std::string text = headset;
    auto replace = [&](const std::string& from, const std::string& to)
    {
        // Replaces the first match only. Without the check, a fixture that no longer holds the
        // text would make replace throw out_of_range on npos.
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
    replace("8c 0d 0c 00", "8c 0d 14 00");
    // The numbers have to agree with the lines inserted next. From c1 to da is 25 more, the 9 + 9
    // + 7 bytes of the three new descriptor lines, and the count after it goes from 3 to 4 for the
    // fourth interface. The 19 in the second new line is likewise 25, the bytes of the new report.
    replace("09 02 c1 00 03", "09 02 da 00 04");
    replace("\nstring 1",
            "\n09 04 03 00 01 03 00 00 00\n09 21 11 01 00 01 22 19 00\n07 05 83 03 02 00 0a\n"
            "report 3 05 0c 09 01 a1 01 15 00 25 01 75 01 95 02 09 e9 09 ea 81 02 95 06 81 01 c0\n"
            "string 1");
    return text;
}

class GadgetProcessorTest : public GadgetSimBoard
{
protected:
    void SetUp() override
    {
        GadgetSimBoard::SetUp();
        // Written before a test can plug it in; it is the headset's fixture with the buttons
        // added, so both keep the same audio part.
        WriteFixture("buttonheadset",
                     ButtonHeadsetFixture(m_root.Read("/etc/quorvale/simboard/usb/headset.usb")));
        // The manual clock has to be in place before the worker exists, so that the worker's waits
        // go by it from the start.
        m_clock = std::make_unique<ManualClockScope>();
        GadgetProcessor::Parts_t parts;
        parts.controller = std::make_unique<FakeControl>(m_calls);
        parts.hid = std::make_unique<FakeFunctions>(m_calls, "hid");
        parts.uvc = std::make_unique<FakeFunctions>(m_calls, "uvc");
        parts.uac = std::make_unique<FakeFunctions>(m_calls, "uac");
        m_worker = std::make_unique<GadgetProcessor>(m_schedule, std::move(parts));
    }
    void TearDown() override
    {
        // The worker goes first, while the clock its thread waits on is still there; its
        // destructor also makes the calls that remove the gadget.
        m_worker.reset();
        m_clock.reset();
        GadgetSimBoard::TearDown();
    }

    // Waits until `rebuilds` rebuilds have begun in all and the worker waits for the next signal,
    // letting the clock through the pause after each binding once.
    void Settle(size_t rebuilds)
    {
        // Polls until the worker is waiting, then tells its two waits apart by the last call:
        // after EnableGadget it is in the pause, otherwise it is idle. The count of RemoveGadget,
        // which opens each rebuild, keeps the idle state before the rebuild from passing as the
        // one after it.
        ASSERT_TRUE(Eventually(
            [&]
            {
                if (XP::CClock::GetWaitingCount() == 0)
                    return false;
                const size_t binds = m_calls->binds.load();
                if (m_calls->Last() == "EnableGadget" && binds > m_settledBinds)
                {
                    // Remembered so that a poll coming before the worker has woken does not
                    // advance the clock again for the same binding, which would upset tests that
                    // measure the retry delay.
                    m_settledBinds = binds;
                    XP::CClock::Advance(GadgetProcessor::BIND_SETTLE_MS);
                    return false;
                }
                return m_calls->Last() != "EnableGadget" && m_calls->Count("RemoveGadget") >= rebuilds;
            }))
            << ::testing::PrintToString(m_calls->Calls());
    }
    // One list, its rebuild run to the end; the calls it made.
    std::vector<std::string> Rebuild(const std::vector<UsbDeviceId_t>& list)
    {
        // Cleared before the list is handed over, so the wait for one RemoveGadget can only be met
        // by this rebuild.
        m_calls->Clear();
        m_worker->GetUsbDeviceList(list);
        Settle(1);
        return m_calls->Calls();
    }

    std::shared_ptr<Recorder> m_calls = std::make_shared<Recorder>();
    size_t m_settledBinds = 0;  // the bindings whose pause the clock has been moved through
    std::unique_ptr<ManualClockScope> m_clock;
    XP::CSchedule m_schedule;
    std::unique_ptr<GadgetProcessor> m_worker;
};

// The first list is taken by value, so TEAR_DOWN can be passed without being changed.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(GadgetProcessorTest, SortsDevicesIntoOneGadget)
{
    // Everything stays plugged in for all the cases; the list alone decides what a rebuild
    // considers.
    Plug("1-1.1", "keyboard");
    Plug("1-1.2", "keyboard");
    Plug("1-1.3", "camera");
    Plug("1-1.4", "webcam");
    Plug("2-1.1", "buttonheadset");
    Plug("2-1.2", "headset");
    Plug("2-1.3", "keyboard2");
    Plug("2-1.4", "storage");

    struct Case
    {
        const char* name;
        std::vector<UsbDeviceId_t> list;
        std::string hid, uvc, uac;
    };
    // Ids that repeat are added once. Cameras and audio devices are limited to the first of each,
    // chosen separately: with two cameras, video comes from the first and audio from the second,
    // the only one with a microphone. A device can serve two builders, as the webcam does, and
    // storage goes to none.
    const Case cases[] = {
        {"two identical keyboards", {KEYBOARD, KEYBOARD}, "[046d:c31c]", "[]", "[]"},
        {"two cameras", {CAMERA, WEBCAM}, "[]", "[0c45:6366]", "[046d:0825]"},
        {"webcam with microphone", {WEBCAM}, "[]", "[046d:0825]", "[046d:0825]"},
        {"headset with buttons", {BUTTON_HEADSET, HEADSET}, "[0d8c:0014]", "[]", "[0d8c:0014]"},
        {"no class of interest", {STORAGE, KEYBOARD2}, "[1a2c:2d23]", "[]", "[]"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto calls = Rebuild(c.list);
        // Builders without a device are still called, with an empty list. The order of adding,
        // uvc, hid, uac, differs from the order of starting, hid, uac, uvc, and both are pinned
        // here.
        EXPECT_EQ(calls,
                  Concat(TEAR_DOWN, {"CreateGadget", "uvc.Add" + c.uvc, "hid.Add" + c.hid, "uac.Add" + c.uac,
                                     "EnableGadget", "hid.Enable", "uac.Enable", "uvc.Enable"}));
        EXPECT_EQ(m_worker->FailureCount(), 0u);
    }

    // Both cameras are seen as cameras, only the first is used.
    LogCapture log("qvl.usbgdgtproc");
    static_cast<void>(Rebuild({CAMERA, WEBCAM}));
    EXPECT_EQ(log.Count("found out UVC functions in device 0c45:6366"), 1u);
    EXPECT_EQ(log.Count("found out UVC functions in device 046d:0825"), 1u);
    EXPECT_EQ(log.Count("add UVC device"), 1u);
    EXPECT_EQ(log.Count("Found out UAC functions in device 046d:0825 "), 1u);
    EXPECT_EQ(log.Count("create gadget success"), 1u);
}

TEST_F(GadgetProcessorTest, EmptyListOrVanishedDevicesLeaveNoGadget)
{
    LogCapture log("qvl.usbgdgtproc");
    EXPECT_EQ(Rebuild({}), TEAR_DOWN);
    // Listed, but unplugged before the rebuild looked: no class answers for it.
    EXPECT_EQ(Rebuild({KEYBOARD, WEBCAM}), TEAR_DOWN);
    // Having nothing to build counts neither as a success nor as a failure, so nothing is logged.
    EXPECT_TRUE(log.Lines().empty()) << ::testing::PrintToString(log.Lines());
}

TEST_F(GadgetProcessorTest, SettlesBeforeStartingTheRelays)
{
    Plug("1-1.2", "keyboard");
    m_worker->GetUsbDeviceList({KEYBOARD});
    // The clock may move only once the worker is in its pause; moved earlier, the pause would be
    // measured from the later time and one millisecond short would not be the edge.
    ASSERT_TRUE(
        Eventually([&] { return m_calls->Last() == "EnableGadget" && XP::CClock::GetWaitingCount() >= 1; }));
    XP::CClock::Advance(GadgetProcessor::BIND_SETTLE_MS - 1);
    EXPECT_EQ(m_calls->Last(), "EnableGadget");
    XP::CClock::Advance(1);
    EXPECT_TRUE(Eventually([&] { return m_calls->Last() == "uvc.Enable"; }));
}

TEST_F(GadgetProcessorTest, RetriesAFailedBuildFourTimesPerList)
{
    Plug("1-1.2", "keyboard");
    m_calls->Fail("CreateGadget");
    LogCapture log("qvl.usbgdgtproc");
    m_worker->GetUsbDeviceList({KEYBOARD});
    // The calls are not cleared in this test, so the number given to Settle grows with the
    // attempts: 1 here, then 2 to 5 in the loop.
    Settle(1);
    for (unsigned retry = 1; retry <= GadgetProcessor::FAILURE_RETRY_LIMIT; ++retry)
    {
        SCOPED_TRACE(retry);
        EXPECT_EQ(m_worker->FailureCount(), retry);
        EXPECT_EQ(m_calls->Count("ResetGadget"), retry);
        // One millisecond before the delay ends nothing is due; at the full delay exactly one
        // event is. The retry is run by the schedule, which the test drives by hand.
        XP::CClock::Advance(GadgetProcessor::RETRY_DELAY_MS - 1);
        EXPECT_EQ(m_schedule.RunDueEvents(), 0u);
        XP::CClock::Advance(1);
        EXPECT_EQ(m_schedule.RunDueEvents(), 1u);
        Settle(retry + 1);
    }
    // Five attempts, four resets, and nothing more to come.
    EXPECT_EQ(m_calls->Count("CreateGadget"), 5u);
    EXPECT_EQ(m_calls->Count("ResetGadget"), 4u);
    EXPECT_EQ(m_schedule.GetPendingCount(), 0u);
    EXPECT_EQ(log.Count("create gadget failure 4 times"), 3u) << "twice for the last retry, once at the end";

    // A new list gets a fresh first attempt and four retries again.
    m_calls->Fail("CreateGadget", false);
    EXPECT_EQ(Rebuild({KEYBOARD}).back(), "uvc.Enable");
    EXPECT_EQ(m_worker->FailureCount(), 0u);
}

TEST_F(GadgetProcessorTest, ANewListReplacesAPendingRetry)
{
    Plug("1-1.2", "keyboard");
    m_calls->Fail("EnableGadget");
    static_cast<void>(Rebuild({KEYBOARD}));
    ASSERT_EQ(m_worker->FailureCount(), 1u);
    // The failed binding leaves one retry on the schedule, which the next list has to cancel, or
    // the gadget would be rebuilt a second time for nothing.
    ASSERT_EQ(m_schedule.GetPendingCount(), 1u);

    m_calls->Fail("EnableGadget", false);
    const auto calls = Rebuild({KEYBOARD});
    EXPECT_EQ(m_schedule.GetPendingCount(), 0u) << "the retry was cancelled";
    EXPECT_EQ(calls.back(), "uvc.Enable");
    EXPECT_EQ(m_worker->FailureCount(), 0u);
    XP::CClock::Advance(GadgetProcessor::RETRY_DELAY_MS);
    EXPECT_EQ(m_schedule.RunDueEvents(), 0u);
}

TEST_F(GadgetProcessorTest, EveryStepIsTriedAndAFailureResetsTheMachinery)
{
    Plug("1-1.2", "keyboard");
    LogCapture log("qvl.usbgdgtproc");
    m_calls->Fail("uac.Enable");
    // The last relay is still started after the one before it failed. Only then is everything
    // cleared and the machinery reset.
    EXPECT_EQ(Rebuild({KEYBOARD}),
              Concat(TEAR_DOWN, {"CreateGadget", "uvc.Add[]", "hid.Add[046d:c31c]", "uac.Add[]",
                                 "EnableGadget", "hid.Enable", "uac.Enable", "uvc.Enable", "uvc.Clear",
                                 "hid.Clear", "uac.Clear", "ResetGadget"}));
    EXPECT_EQ(log.Count("create gadget failure 1 times"), 2u);
    m_calls->Fail("uac.Enable", false);

    // A failed addition still lets the other builders add theirs, and nothing is bound.
    m_calls->Fail("uvc.Add");
    const auto calls = Rebuild({KEYBOARD});
    // Skips the four calls of the teardown and takes the four that follow, up to the last
    // addition.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 4, calls.begin() + 8),
              (std::vector<std::string>{"CreateGadget", "uvc.Add[]", "hid.Add[046d:c31c]", "uac.Add[]"}));
    EXPECT_EQ(m_calls->Count("EnableGadget"), 0u);
}

TEST_F(GadgetProcessorTest, EveryListDuringARebuildIsOneMoreRebuild)
{
    Plug("1-1.2", "keyboard");
    Plug("1-1.3", "keyboard2");
    m_worker->GetUsbDeviceList({KEYBOARD});
    // Held in the pause after binding while five lists arrive.
    ASSERT_TRUE(
        Eventually([&] { return m_calls->Last() == "EnableGadget" && XP::CClock::GetWaitingCount() >= 1; }));
    // With the list before the pause and the one below, six lists are handed over in all. Signals
    // are counted and not merged, so six rebuilds follow, but only the newest list is kept: the
    // first rebuild has one keyboard and the other five have both.
    for (int i = 0; i < 4; ++i)
        m_worker->GetUsbDeviceList({KEYBOARD});
    m_worker->GetUsbDeviceList({KEYBOARD, KEYBOARD2});
    Settle(6);
    EXPECT_EQ(m_calls->Count("CreateGadget"), 6u);
    EXPECT_EQ(m_calls->Count("uvc.Enable"), 6u) << "six complete rebuilds";
    EXPECT_EQ(m_calls->Count("hid.Add[046d:c31c 1a2c:2d23]"), 5u) << "each from the newest list";
}

TEST_F(GadgetProcessorTest, DestructionRemovesTheGadget)
{
    Plug("1-1.2", "keyboard");
    static_cast<void>(Rebuild({KEYBOARD}));
    m_worker->SetUnitModel("QV-RLT-4");
    // Only the calls made by the destructor are to be compared, so the earlier rebuild is dropped
    // first.
    m_calls->Clear();
    m_worker.reset();
    EXPECT_EQ(m_calls->Calls(), TEAR_DOWN);
}

// The unit's controller and builders: a keyboard's list binds a gadget with one HID function;
// once it is gone the same list leaves no gadget.
class GadgetProcessorUnitTest : public GadgetSimBoard
{
};

TEST_F(GadgetProcessorUnitTest, BuildsTheGadgetOnTheDeviceController)
{
    // Declared before the worker, which refers to it, so it is destroyed after it. No manual clock
    // is set here, so the pause after binding passes in real time.
    XP::CSchedule schedule;
    GadgetProcessor worker(schedule);
    worker.SetUnitModel("QV-RLT-4");
    Plug("1-1.2", "keyboard");
    worker.GetUsbDeviceList({KEYBOARD});
    auto bound = [&] { return Control("udc", {{"op", "udc.state"}})["bound"]; };
    ASSERT_TRUE(EventuallyFromProcess([&] { return bound().size() == 1; }));
    EXPECT_EQ(bound()[0]["nodes"], nlohmann::json({"/dev/hidg0"}));
    EXPECT_EQ(Gadget("strings/0x409/product"), "Transceiver-QV-RLT-4\n");

    Unplug("1-1.2");
    // The list is the same as before; the rebuild finds no device on the bus for it, so the old
    // gadget is removed and none is made.
    worker.GetUsbDeviceList({KEYBOARD});
    EXPECT_TRUE(EventuallyFromProcess([&] { return bound().empty() && Gadget("UDC").empty(); }));
}

}  // namespace
