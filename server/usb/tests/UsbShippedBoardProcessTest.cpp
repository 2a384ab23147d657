// What the board ./run.sh lays gives the USB extension: sound cards that come with the audio
// devices plugged on its bus, so the receiver sets a headset's mixer up before it is exported,
// and a transmitter bridges an imported webcam's microphone to the host and streams its camera
// with the USB-C cable in. quorvaled on the shipped board, driven with qvlsim and qvlctl.
#include <linux/usb/g_uvc.h>
#include <linux/videodev2.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/NetnsPairOrSkip.h"
#include "testing/TestPaths.h"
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

// The bytes of a file of a daemon's board; empty when it cannot be read.
std::string BoardFile(const CDaemonHarness& daemon, const std::string& unitPath)
{
    std::ifstream in(daemon.Root() + unitPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The state of the board's first output video node (a camera function's); empty when none.
nlohmann::json OutputNode(const CDaemonHarness& daemon)
{
    const nlohmann::json state = BoardRequest(daemon, {"video.state", "model=video"});
    if (!state.is_object() || !state.contains("nodes"))
        return nlohmann::json::object();
    for (const auto& node : state["nodes"])
    {
        if (node.value("kind", "") == "output")
            return node;
    }
    return nlohmann::json::object();
}

// One second of a 1 kHz tone as the webcam's microphone gives it: 16-bit mono at 16 kHz.
std::string Tone()
{
    constexpr int RATE = 16000;
    std::string samples;
    for (int n = 0; n < RATE; ++n)
    {
        const auto sample = static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * 1000 * n / RATE)));
        samples.push_back(static_cast<char>(sample & 0xff));
        samples.push_back(static_cast<char>((sample >> 8) & 0xff));
    }
    return samples;
}

// A webcam with a microphone, plugged on a receiver and imported by a transmitter (each quorvaled
// in a network namespace of its own, joined by a veth link): the microphone's samples reach the
// host through the gadget's sound card as they left the webcam, and the camera streams to the
// host once it asks, with no cable trouble and no error while its relay idled before.
TEST(UsbShippedBoardProcessTest, ATransmitterBridgesAnImportedWebcamsMicrophoneAndCamera)
{
    std::unique_ptr<NetnsPair> pair;
    MakeNetnsPairOrSkip(pair, {"/usr/sbin/ip"});
    if (!pair)
        return;
    CDaemonHarness transmitter;
    CDaemonHarness::Options options;
    options.launcher = CDaemonHarness::InNamespace(pair->NameB());
    ASSERT_TRUE(transmitter.Start(options)) << transmitter.Log();
    ASSERT_TRUE(transmitter.BecomeTransmitter()) << transmitter.Log();
    const std::string tone = Tone();
    std::ofstream(transmitter.Root() + "/var/sound/webcam-mic.raw", std::ios::binary) << tone;

    CDaemonHarness receiver;
    options.launcher = CDaemonHarness::InNamespace(pair->NameA());
    ASSERT_TRUE(receiver.Start(options)) << receiver.Log();
    ASSERT_TRUE(receiver.Set(
        {std::string("usbipserverServerIpAddress.1=") + NetnsPair::kAddressB, "usbipserverEnable.1=1"}));
    ASSERT_TRUE(BoardRequest(receiver, {"usb.plug", "model=usb", "busid=1-1.3", "fixture=webcam"}).value("ok", false));

    // The microphone: every sample, in order, on the gadget card's playback (what the host hears).
    EXPECT_TRUE(EventuallyFromProcess([&] { return BoardFile(transmitter, "/var/sound/gadget-out.raw") == tone; }))
        << BoardFile(transmitter, "/var/sound/gadget-out.raw").size() << " bytes reached the host\n"
        << transmitter.Log();

    // The camera: its relay waits idle for the host without an error line, then streams.
    std::string output;
    ASSERT_TRUE(EventuallyFromProcess(
        [&]
        {
            output = OutputNode(transmitter).value("path", "");
            // A wait of its relay has ended with nothing to relay, however it was logged.
            return !output.empty() && transmitter.BoardLogCount("no node ready within") +
                                              transmitter.BoardLogCount("select error") >
                                          0;
        }))
        << transmitter.Log();
    EXPECT_EQ(transmitter.BoardLogCount("select error"), 0u);
    ASSERT_TRUE(BoardRequest(transmitter, {"video.event", "model=video", "path=" + output,
                                           "type=" + std::to_string(UVC_EVENT_STREAMON)})
                    .value("ok", false));
    EXPECT_TRUE(EventuallyFromProcess([&] { return OutputNode(transmitter).value("sent", 0) >= 10; }))
        << transmitter.Log();
    EXPECT_EQ(transmitter.BoardLogCount("usb cable disconnection detected"), 0u);
}

}  // namespace
