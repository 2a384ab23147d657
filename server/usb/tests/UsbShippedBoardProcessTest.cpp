// What the board ./run.sh lays gives the USB extension: sound cards that come with the audio
// devices plugged on its bus, so the receiver sets a headset's mixer up before it is exported.
// quorvaled on the shipped board, driven with qvlsim and qvlctl.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/system/CDaemonHarness.h"

namespace
{

using CSF::CDaemonHarness;

// One qvlsim request to the board of `daemon`; its reply, or a null value.
nlohmann::json BoardRequest(const CDaemonHarness& daemon, const std::vector<std::string>& request)
{
    std::vector<std::string> argv = {QVL_QVLSIM_PATH, "--root", daemon.Root()};
    argv.insert(argv.end(), request.begin(), request.end());
    ChildProcess qvlsim;
    if (qvlsim.Run(argv) != 0)
        return nlohmann::json();
    return nlohmann::json::parse(qvlsim.Stdout(), nullptr, false);
}

// The values of a control of the headset's card (the board's first), "" when there is none.
std::string HeadsetControl(const CDaemonHarness& daemon, const std::string& control)
{
    const nlohmann::json state = BoardRequest(daemon, {"sound.state", "model=sound"});
    if (!state.is_object() || !state.contains("cards") || state["cards"].empty())
        return "";
    for (const auto& entry : state["cards"][0]["controls"])
    {
        if (entry.value("name", "") == control)
            return entry["values"].dump();
    }
    return "";
}

TEST(UsbShippedBoardProcessTest, AHeadsetsMixerIsSetUpOnTheReceiver)
{
    CDaemonHarness receiver;
    ASSERT_TRUE(receiver.Start()) << receiver.Log();
    ASSERT_EQ(HeadsetControl(receiver, "Mic Capture Volume"), "[0,0]") << "the board has the headset's card";
    ASSERT_TRUE(BoardRequest(receiver, {"usb.plug", "model=usb", "busid=1-1.3", "fixture=headset"}).value("ok", false));
    ASSERT_TRUE(EventuallyFromProcess([&] { return receiver.Get("usbdeviceType.1.1.3") == "4"; })) << receiver.Log();
    // Volumes full and switches on, as the receiver leaves every card of a device it exports.
    EXPECT_TRUE(EventuallyFromProcess([&] { return HeadsetControl(receiver, "Mic Capture Switch") == "[1]"; }));
    EXPECT_EQ(HeadsetControl(receiver, "Mic Capture Volume"), "[127,0]");
    EXPECT_EQ(HeadsetControl(receiver, "Speaker Playback Volume"), "[200,0]");
    EXPECT_EQ(HeadsetControl(receiver, "Speaker Playback Switch"), "[1]");
}

}  // namespace
