#include "usb/AudioTransmitter.h"

#include <sys/wait.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/models/SimSoundCards.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "usb/GadgetController.h"
#include "usb/UacDevice.h"
#include "usb/UacFunction.h"
#include "usb/tests/GadgetSimBoard.h"

// The bridge and the card lookups on the simulated sound cards:
//   card 0 "Bare": a microphone with a volume and no switch, below USB device 1111:2222
//   card 1 the headset fixture's card (0d8c:000c), capture and playback PCMs
//   card 2 the gadget's card "UAC1_Gadget" (udev id "UAC1Gadget")
class AudioTransmitterTest : public GadgetSimBoard
{
protected:
    static constexpr const char* kMicFile = "/var/sound/mic.raw";
    static constexpr const char* kBareMicFile = "/var/sound/bare-mic.raw";
    static constexpr const char* kSpeakerFile = "/var/sound/speaker.raw";
    static constexpr const char* kGadgetOutFile = "/var/sound/gadget-out.raw";
    static constexpr const char* kGadgetInFile = "/var/sound/gadget-in.raw";

    nlohmann::json ExtraModels() const override
    {
        const auto volume = [](const char* name) {
            return nlohmann::json{{"name", name}, {"min", 0}, {"max", 200}, {"count", 2}};
        };
        const auto toggle = [](const char* name) {
            return nlohmann::json{{"name", name}, {"type", "boolean"}};
        };
        const nlohmann::json bare = {{"mixer", "Bare"},
                                     {"id", "Bare"},
                                     {"usb", "1111:2222"},
                                     {"controls", {volume("Mic Capture Volume")}},
                                     {"pcms", {{{"device", 0}, {"capture", kBareMicFile}}}}};
        const nlohmann::json headset = {
            {"mixer", "USB Mixer"},
            {"id", "Headset"},
            {"usb", "0d8c:000c"},
            {"controls",
             {volume("Mic Capture Volume"), toggle("Mic Capture Switch"), volume("Speaker Playback Volume"),
              toggle("Speaker Playback Switch")}},
            {"pcms", {{{"device", 0}, {"capture", kMicFile}}, {{"device", 0}, {"playback", kSpeakerFile}}}}};
        const nlohmann::json gadget = {
            {"mixer", "UAC1_Gadget"},
            {"id", "UAC1Gadget"},
            {"controls",
             {volume("PCM Playback Volume"), toggle("PCM Playback Switch"), volume("PCM Capture Volume"),
              toggle("PCM Capture Switch")}},
            {"pcms",
             {{{"device", 0}, {"playback", kGadgetOutFile}}, {{"device", 0}, {"capture", kGadgetInFile}}}}};
        return nlohmann::json::array(
            {{{"name", "sound"}, {"type", "soundcards"}, {"cards", {bare, headset, gadget}}}});
    }

    SimSoundCards& Sound() { return *m_board->ModelAs<SimSoundCards>("sound"); }

    // frames frames of noise of frameBytes bytes each, written to unitPath.
    void WriteNoise(const std::string& unitPath, size_t frames, size_t frameBytes)
    {
        std::mt19937 random(7);
        std::string bytes(frames * frameBytes, '\0');
        for (auto& byte : bytes)
            byte = static_cast<char>(random());
        m_root.Write(unitPath, bytes);
    }
    size_t FileSize(const std::string& unitPath) const { return m_root.Read(unitPath).size(); }
    // The outside oracle: cmp's verdict on two files of the board.
    bool SameFiles(const std::string& a, const std::string& b) const
    {
        const std::string command = "cmp -s '" + m_root.Host(a) + "' '" + m_root.Host(b) + "'";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    void SetControl(unsigned card, const std::string& control, long value)
    {
        const auto reply =
            Control("sound", {{"op", "sound.set"}, {"card", card}, {"control", control}, {"value", value}});
        ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    }
};

TEST_F(AudioTransmitterTest, TheMicrophoneReachesTheGadgetUnchanged)
{
    // Ten rings and a bit of stereo 16-bit frames.
    WriteNoise(kMicFile, 10 * 4096 + 123, 4);
    LogCapture log("qvl.AudioTransmitter");
    AudioTransmitter mic("hw:1,0", "hw:2,0", "Mic", 48000, 2, 16);
    EXPECT_TRUE(log.Contains("m_FrameSize:[4],m_BufferSize:[4096] m_BlockSize:[16384] period_size:[1024]"));
    mic.Start();
    ASSERT_TRUE(Eventually([&] { return FileSize(kGadgetOutFile) == FileSize(kMicFile); }));
    mic.Stop();
    EXPECT_TRUE(SameFiles(kMicFile, kGadgetOutFile));
}

TEST_F(AudioTransmitterTest, TheBitCountChoosesTheSampleFormat)
{
    const std::pair<unsigned, HW::PcmFormat_e> cases[] = {
        {8, HW::PcmFormat_e::S8},      {16, HW::PcmFormat_e::S16_LE}, {24, HW::PcmFormat_e::S24_LE},
        {32, HW::PcmFormat_e::S32_LE}, {20, HW::PcmFormat_e::S16_LE}, {0, HW::PcmFormat_e::S16_LE},
    };
    for (const auto& [bits, format] : cases)
    {
        SCOPED_TRACE(bits);
        AudioTransmitter mic("hw:1,0", "hw:2,0", "Mic", 48000, 1, bits);
        EXPECT_EQ(mic.Config().format, format);
        EXPECT_EQ(mic.Config().rate, 48000u);
        EXPECT_EQ(mic.Config().periodSize * mic.Config().periodCount, 4096u);
        EXPECT_EQ(mic.FrameSize(), format == HW::PcmFormat_e::S8       ? 1u
                                   : format == HW::PcmFormat_e::S16_LE ? 2u
                                                                       : 4u);
    }
}

TEST_F(AudioTransmitterTest, TheHostsVolumeAndMuteReachTheDevicesFirstChannel)
{
    // The one-time mirror at construction: 50 % and on.
    SetControl(2, "PCM Playback Volume", 100);
    SetControl(2, "PCM Playback Switch", 1);
    SetControl(1, "Mic Capture Volume", 7);
    AudioTransmitter mic("hw:1,0", "hw:2,0", "Mic", 48000, 2, 16);
    EXPECT_EQ(Sound().Values(1, "Mic Capture Volume"), (std::vector<long>{100, 0}));
    EXPECT_EQ(Sound().Values(1, "Mic Capture Switch"), (std::vector<long>{1}));

    // Then each change the host makes; the device's own settings never go back.
    mic.Start();
    SetControl(2, "PCM Playback Volume", 50);
    EXPECT_TRUE(Eventually(
        [&] {
            return Sound().Values(1, "Mic Capture Volume") == std::vector<long>{50, 0};
        }));
    SetControl(2, "PCM Playback Switch", 0);
    EXPECT_TRUE(Eventually([&] { return Sound().Values(1, "Mic Capture Switch") == std::vector<long>{0}; }));
    SetControl(1, "Mic Capture Volume", 180);
    SetControl(2, "PCM Capture Volume", 20);  // the speaker's control: not this bridge's
    SetControl(2, "PCM Playback Volume", 150);
    EXPECT_TRUE(Eventually(
        [&] {
            return Sound().Values(1, "Mic Capture Volume") == std::vector<long>{150, 0};
        }));
    EXPECT_EQ(Sound().Values(2, "PCM Playback Volume"), (std::vector<long>{150, 0}));
    mic.Stop();
}

TEST_F(AudioTransmitterTest, TheSpeakerFindsItsControlsByKey)
{
    SetControl(2, "PCM Capture Volume", 40);
    LogCapture log("qvl.AudioTransmitter");
    AudioTransmitter spk("hw:2,0", "hw:1,0", "Spk", 48000, 2, 16);
    EXPECT_EQ(Sound().Values(1, "Speaker Playback Volume"), (std::vector<long>{40, 0}));
    EXPECT_FALSE(log.Contains("Failed to get"));
    const auto mixer = HW::CHardwareSeam::SoundCards().OpenMixer(1);
    EXPECT_EQ(spk.GetControlNameByKey(*mixer, "Playback Volume"), "Speaker Playback Volume");
    EXPECT_EQ(spk.GetControlNameByKey(*mixer, "Playback Switch"), "Speaker Playback Switch");
    EXPECT_EQ(spk.GetControlNameByKey(*mixer, "Line Volume"), "");
}

TEST_F(AudioTransmitterTest, AMissingSwitchStopsTheMirrorButNotTheSound)
{
    WriteNoise(kBareMicFile, 5000, 2);
    LogCapture log("qvl.AudioTransmitter");
    AudioTransmitter mic("hw:0,0", "hw:2,0", "Mic", 48000, 1, 16);
    EXPECT_TRUE(log.Contains("Failed to get capture switch control"));
    mic.Start();
    ASSERT_TRUE(Eventually([&] { return FileSize(kGadgetOutFile) == FileSize(kBareMicFile); }));
    mic.Stop();
    EXPECT_TRUE(SameFiles(kBareMicFile, kGadgetOutFile));
}

TEST_F(AudioTransmitterTest, APcmThatDoesNotOpenLeavesTheBridgeIdle)
{
    struct Case
    {
        const char* capture;
        const char* playback;
        const char* message;
    };
    const Case cases[] = {
        {"hw:5,0", "hw:2,0", "Failed to open for Pcm 5,0"},
        {"hw:1,3", "hw:2,0", "Failed to open for Pcm 1,3"},
        {"hw:1,0", "hw:0,0", "Failed to open for Pcm 0,0"},  // the bare card has no playback
        {"hw:x", "hw:2,0", "Failed to open for Pcm [hw:x]"},
        {"", "hw:2,0", "Failed to open for Pcm []"},
        {"hw:-1,0", "hw:2,0", "Failed to open for Pcm [hw:-1,0]"},
    };
    WriteNoise(kMicFile, 100, 4);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.capture + std::string(" -> ") + c.playback);
        LogCapture log("qvl.AudioTransmitter");
        AudioTransmitter mic(c.capture, c.playback, "Mic", 48000, 2, 16);
        EXPECT_TRUE(log.Contains(c.message));
        EXPECT_TRUE(log.Contains("m_FrameSize:[0],m_BufferSize:[0] m_BlockSize:[0]"));
        mic.Start();
        EXPECT_FALSE(mic.PcmLoop());
    }
    EXPECT_EQ(FileSize(kGadgetOutFile), 0u);
}

TEST_F(AudioTransmitterTest, NoFrameMovesAfterStop)
{
    WriteNoise(kMicFile, 3 * 4096, 4);
    AudioTransmitter mic("hw:1,0", "hw:2,0", "Mic", 48000, 2, 16);
    mic.Start();
    mic.Stop();
    const size_t written = FileSize(kGadgetOutFile);
    // A pass that would still begin, as a paused thread resuming, moves nothing.
    EXPECT_FALSE(mic.PcmLoop());
    EXPECT_FALSE(mic.MixerLoop());
    EXPECT_EQ(FileSize(kGadgetOutFile), written);
}

TEST_F(AudioTransmitterTest, ADeviceThatLeavesIsReportedOnce)
{
    WriteNoise(kMicFile, 100, 4);
    LogCapture log("qvl.AudioTransmitter");
    AudioTransmitter mic("hw:1,0", "hw:2,0", "Mic", 48000, 2, 16);
    mic.Start();
    ASSERT_TRUE(Eventually([&] { return FileSize(kGadgetOutFile) == 400; }));
    ASSERT_TRUE(Control("sound", {{"op", "sound.remove"}, {"card", 1}}).value("ok", false));
    ASSERT_TRUE(Eventually([&] { return log.Contains("capture device gone"); }));
    mic.Stop();
    EXPECT_EQ(log.Count("capture device gone"), 1u);
}

TEST_F(AudioTransmitterTest, CardLookupsFollowMixerNamesAndUdev)
{
    UacFuncConfig config;
    UacFunction function(config);
    EXPECT_EQ(function.GetSinkCardID("UAC1_Gadget"), 2);
    EXPECT_EQ(function.GetSinkCardID("Bare"), 0);
    EXPECT_EQ(function.GetSinkCardID("Nobody"), 3);  // the first card that does not exist
    EXPECT_EQ(function.FindSinkSoundDevicePath("UAC1Gadget"), "hw:2,0");
    // The udev id names the card to wait for; the path's card comes from the mixer name.
    EXPECT_EQ(function.FindSinkSoundDevicePath("Headset"), "hw:2,0");
    EXPECT_EQ(function.FindSinkSoundDevicePath("Nobody"), "hw:1,0");
    EXPECT_EQ(function.FindSrcSoundDevicePath(0x0d8c, 0x000c), "hw:1,0");
    EXPECT_EQ(function.FindSrcSoundDevicePath(0x1111, 0x2222), "hw:0,0");
    EXPECT_EQ(function.FindSrcSoundDevicePath(0x0d8c, 0x000d), "hw:0,0");
    // Without the gadget's card.
    ASSERT_TRUE(Control("sound", {{"op", "sound.remove"}, {"card", 2}}).value("ok", false));
    EXPECT_EQ(function.GetSinkCardID("UAC1_Gadget"), 2);
    EXPECT_EQ(function.FindSinkSoundDevicePath("UAC1Gadget"), "hw:1,0");
}

// The same cards as the kernel makes them: the headset's while it is on the bus, the gadget's
// while a gadget with a UAC1 function is bound.
class UacFunctionTest : public AudioTransmitterTest
{
protected:
    nlohmann::json ExtraModels() const override
    {
        nlohmann::json models = AudioTransmitterTest::ExtraModels();
        models[0]["cards"][1]["present"] = "usb";
        models[0]["cards"][2]["present"] = "uac1";
        return models;
    }
    // The udev ids of the cards there are.
    std::vector<std::string> Cards()
    {
        std::vector<HW::SoundDevice> devices;
        EXPECT_EQ(Sound().EnumerateSoundDevices(devices), 0);
        std::vector<std::string> ids;
        for (const auto& device : devices)
        {
            if (!device.id.empty())
                ids.push_back(device.id);
        }
        return ids;
    }
};

// A card takes the lowest number free when it comes, as the kernel numbers cards: the headset's
// card goes before the gadget's comes, which takes its number, so the gadget's card is the one
// the sink lookup stops at; the headset coming back takes the next.
TEST_F(UacFunctionTest, ACardThatComesTakesTheLowestFreeNumber)
{
    Plug("1-1", "headset");
    GadgetController gadget;
    ASSERT_EQ(gadget.CreateGadget(), 0);
    UacDevice uac(gadget);
    ASSERT_TRUE(uac.AddFunctions({{0x0d8c, 0x000c}}));
    Unplug("1-1");
    ASSERT_EQ(gadget.EnableGadget(), 0);
    const auto mixer = Sound().OpenMixer(1);
    ASSERT_NE(mixer, nullptr);
    EXPECT_EQ(mixer->Name(), "UAC1_Gadget");
    EXPECT_NE(Sound().OpenPcm(1, 0, false, HW::PcmConfig()), nullptr) << "the gadget's playback";
    Plug("1-1", "headset");
    UacFunction function(UacFuncConfig{});
    EXPECT_EQ(function.FindSrcSoundDevicePath(0x0d8c, 0x000c), "hw:2,0");
    EXPECT_EQ(Cards(), (std::vector<std::string>{"Bare", "UAC1Gadget", "Headset"}));
    ASSERT_EQ(gadget.RemoveGadget(), 0);
}

// The whole function: the headset on the bus, its UAC1 function in the bound gadget, its
// microphone heard by the host and the host's sound played on its speaker.
TEST_F(UacFunctionTest, TheHeadsetsFunctionBridgesBothWays)
{
    WriteNoise(kMicFile, 6000, 2);       // mono 16-bit
    WriteNoise(kGadgetInFile, 7000, 4);  // stereo 16-bit from the host
    EXPECT_EQ(Cards(), (std::vector<std::string>{"Bare"}));
    Plug("1-1", "headset");
    EXPECT_EQ(Cards(), (std::vector<std::string>{"Bare", "Headset"}));
    GadgetController gadget;
    ASSERT_EQ(gadget.CreateGadget(), 0);
    UacDevice uac(gadget);
    ASSERT_TRUE(uac.AddFunctions({{0x0d8c, 0x000c}}));
    EXPECT_EQ(Cards(), (std::vector<std::string>{"Bare", "Headset"}));
    ASSERT_EQ(gadget.EnableGadget(), 0);
    EXPECT_EQ(Cards(), (std::vector<std::string>{"Bare", "Headset", "UAC1Gadget"}));
    ASSERT_TRUE(uac.EnableFunctions());
    EXPECT_EQ(uac.FunctionCount(), 1u);
    ASSERT_TRUE(Eventually([&] { return FileSize(kGadgetOutFile) == FileSize(kMicFile); }));
    ASSERT_TRUE(Eventually([&] { return FileSize(kSpeakerFile) == FileSize(kGadgetInFile); }));
    uac.ClearFunctions();
    EXPECT_EQ(uac.FunctionCount(), 0u);
    EXPECT_TRUE(SameFiles(kMicFile, kGadgetOutFile));
    EXPECT_TRUE(SameFiles(kGadgetInFile, kSpeakerFile));
    EXPECT_EQ(uac.Configurations().size(), 1u);
    ASSERT_EQ(gadget.RemoveGadget(), 0);
    Unplug("1-1");
    EXPECT_EQ(Cards(), (std::vector<std::string>{"Bare"}));
}
