/*
 * Builds USB Audio Class 1 descriptors byte by byte and checks what the parser and the gadget make
 * of them. The small builders are joined into a configuration body, which Fixture turns into the
 * hex text the simulated bus plugs as a device. UacParser then opens that device by its ids and
 * sorts its streams into microphone and speaker lists, and UacDevice turns the same data into a
 * function's attributes, a product id and a configuration. A device has to be plugged before Start
 * or AddFunctions looks for it, and the gadget created before a function is added; two tests leave
 * out one of these steps to see the build fail.
 */
#include "usb/UacDevice.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/LogCapture.h"
#include "usb/GadgetController.h"
#include "usb/UacParser.h"
#include "usb/tests/GadgetSimBoard.h"

namespace
{
using Bytes = std::vector<uint8_t>;

// The left side is taken by value, so shared constants such as kControl stay unchanged when a
// longer body is built from them.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The descriptor holds the endpoint count ahead of the class, so the bytes are not in the order of
// the parameters.
Bytes Interface(uint8_t number, uint8_t alternate, uint8_t cls, uint8_t subclass, uint8_t endpoints)
{
    return {9, 4, number, alternate, endpoints, cls, subclass, 0, 0};
}
// Class 1 is audio and subclass 2 streaming; the control interface in kControl has subclass 1
// instead.
Bytes AudioStreaming(uint8_t number, uint8_t alternate, uint8_t endpoints)
{
    return Interface(number, alternate, 1, 2, endpoints);
}
// AS_GENERAL, terminal 1, PCM.
const Bytes kGeneral = {7, 0x24, 1, 1, 1, 1, 0};
// A nine-byte audio endpoint; attributes 0x09: isochronous, adaptive.
Bytes Endpoint(uint8_t address, uint8_t attributes = 0x09, uint16_t maxPacket = 192)
{
    // The packet size goes low byte first: 192 becomes c0 00.
    return {9, 5, address, attributes, uint8_t(maxPacket), uint8_t(maxPacket >> 8), 1, 0, 0};
}
// Appends a rate as three bytes, lowest first: 48000 is 0xbb80 and becomes 80 bb 00. Bits above
// the 24th would be lost.
void PutRate(Bytes& bytes, uint32_t rate)
{
    bytes.insert(bytes.end(), {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16)});
}
// Builds a format block that lists its rates one by one. The type parameter changes only the type
// byte; the layout stays that of Type I, which is enough to test that other types are skipped.
Bytes Format(uint8_t channels, uint8_t bits, const std::vector<uint32_t>& rates, uint8_t type = 1)
{
    // Eight fixed bytes and three for each rate: one rate gives length 11, four give 20. The
    // length is a single byte, so 82 rates (254) are the most that fit. Bits are rounded up to
    // whole bytes, 24 to 3.
    Bytes bytes = {uint8_t(8 + 3 * rates.size()), 0x24, 2, type, channels, uint8_t((bits + 7) / 8), bits,
                   uint8_t(rates.size())};
    for (const uint32_t rate : rates)
        PutRate(bytes, rate);
    return bytes;
}
Bytes Range(uint8_t channels, uint8_t bits, uint32_t lower, uint32_t upper)
{
    // A rate count of 0 marks a continuous range, followed by its lower and upper bound: 8 + 2 * 3
    // = 14 bytes. A list of two rates has the same length, so the count byte alone tells them
    // apart.
    Bytes bytes = {14, 0x24, 2, 1, channels, uint8_t((bits + 7) / 8), bits, 0};
    PutRate(bytes, lower);
    PutRate(bytes, upper);
    return bytes;
}
// One streaming interface: setting 0 without endpoints, then one setting per format block list.
Bytes StreamingInterface(uint8_t number, uint8_t address, const std::vector<Bytes>& settings)
{
    Bytes bytes = AudioStreaming(number, 0, 0);
    // Alternate settings count from 1 because 0 is the idle one above. An empty entry in settings
    // still gives a setting with its general block and endpoint, but without a format.
    for (size_t i = 0; i < settings.size(); ++i)
        bytes =
            bytes + AudioStreaming(number, uint8_t(i + 1), 1) + kGeneral + settings[i] + Endpoint(address);
    return bytes;
}

// A fixture text: the device descriptor with these ids, one configuration of `interfaces`
// interfaces holding body.
std::string Fixture(uint16_t vendor, uint16_t product, uint8_t interfaces, const Bytes& body)
{
    const Bytes device = {18,
                          1,
                          0,
                          2,
                          0,
                          0,
                          0,
                          64,
                          uint8_t(vendor),
                          uint8_t(vendor >> 8),
                          uint8_t(product),
                          uint8_t(product >> 8),
                          0,
                          1,
                          0,
                          0,
                          0,
                          1};
    // The total counts the nine bytes of the configuration descriptor itself. A body of 66 bytes
    // gives 75, written as 4b 00; a total that disagrees with the blocks would describe a broken
    // configuration.
    const size_t total = 9 + body.size();
    const Bytes config = {9, 2, uint8_t(total), uint8_t(total >> 8), interfaces, 1, 0, 0x80, 50};
    std::string text;
    for (const uint8_t byte : device + config + body)
    {
        // Two hex digits, a space and the terminating zero fill the buffer exactly.
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%02x ", byte);
        text += hex;
    }
    return text + "\n";
}

// The audio control interface every audio device starts with.
const Bytes kControl = Interface(0, 0, 1, 1, 0) + Bytes{9, 0x24, 1, 0, 1, 9, 0, 1, 1};
}  // namespace

// One port and one fixture name serve each device plugged here, so a test that goes through
// several unplugs one before it plugs the next.
class UacDeviceTest : public GadgetSimBoard
{
protected:
    // Writes and plugs a fixture at 1-1.
    void PlugDevice(uint16_t vendor, uint16_t product, uint8_t interfaces, const Bytes& body)
    {
        WriteFixture("uac", Fixture(vendor, product, interfaces, body));
        // A failed assertion inside Plug returns from Plug alone: the test is marked as failed but
        // runs on, and the caller's own assertions have to stop it.
        Plug("1-1", "uac");
    }
    // The UAC1 function's six attributes, in the kernel's order; "" for a missing one.
    std::vector<std::string> Attributes(const std::string& instance)
    {
        std::vector<std::string> values;
        for (const char* name : {"c_chmask", "c_srate", "c_ssize", "p_chmask", "p_srate", "p_ssize"})
            values.push_back(Gadget("functions/uac1." + instance + "/" + name));
        return values;
    }
};

TEST_F(UacDeviceTest, StreamsAreSortedByDirectionWithTheirTypeOneFormats)
{
    struct Case
    {
        const char* device;
        uint8_t interfaces;
        Bytes body;
        std::vector<AudioStreamInfo> mic;
        std::vector<AudioStreamInfo> speaker;
    };
    // The values follow the format block: type, channels, bytes per sample, bits, number of rates,
    // lower and upper bound, listed rates. A list leaves the bounds 0; a range leaves the count 0
    // and the list empty.
    const StreamFormatInfo stereo16{1, 2, 2, 16, 1, 0, 0, {48000}};
    const StreamFormatInfo stereo24{1, 2, 3, 24, 1, 0, 0, {48000}};
    const StreamFormatInfo range{1, 1, 2, 16, 0, 8000, 48000, {}};
    // An expected stream is endpoint address, interface, alternate setting, packet size and
    // formats. The address's top bit picks the list: 0x82 is IN and a microphone, 0x01 is OUT and
    // a speaker. The low two attribute bits must be 01, isochronous, as in 0x05, 0x09 and 0x11;
    // 0x02 is bulk. A feedback endpoint passes both checks and so counts as a microphone. The
    // cut-off format has 11 bytes but announces three rates, which need 17.
    const Case cases[] = {
        {"speakerphone, IN and OUT with settings 1 (16-bit) and 2 (24-bit)",
         3,
         kControl + StreamingInterface(1, 0x82, {Format(2, 16, {48000}), Format(2, 24, {48000})}) +
             StreamingInterface(2, 0x01, {Format(2, 16, {48000}), Format(2, 24, {48000})}),
         {{0x82, 1, 1, 192, {stereo16}}, {0x82, 1, 2, 192, {stereo24}}},
         {{0x01, 2, 1, 192, {stereo16}}, {0x01, 2, 2, 192, {stereo24}}}},
        {"speaker with an isochronous IN feedback endpoint",
         2,
         kControl + AudioStreaming(1, 0, 0) + AudioStreaming(1, 1, 2) + kGeneral + Format(2, 16, {48000}) +
             Endpoint(0x01, 0x05) + Endpoint(0x81, 0x11, 3),
         {{0x81, 1, 1, 3, {stereo16}}},
         {{0x01, 1, 1, 192, {stereo16}}}},
        {"a continuous range",
         2,
         kControl + StreamingInterface(1, 0x81, {Range(1, 16, 8000, 48000)}),
         {{0x81, 1, 1, 192, {range}}},
         {}},
        {"Type II and III formats store nothing; the Type I after them is kept",
         2,
         kControl +
             StreamingInterface(
                 1, 0x81, {Format(2, 16, {48000}, 2) + Format(2, 16, {48000}, 3) + Format(2, 16, {48000})}),
         {{0x81, 1, 1, 192, {stereo16}}},
         {}},
        {"a bulk endpoint is not a stream",
         2,
         kControl + AudioStreaming(1, 0, 0) + AudioStreaming(1, 1, 1) + kGeneral + Format(2, 16, {48000}) +
             Endpoint(0x81, 0x02),
         {},
         {}},
        {"a HID interface only",
         1,
         Interface(0, 0, 3, 1, 1) + Bytes{9, 0x21, 0x11, 1, 0, 1, 0x22, 50, 0} +
             Bytes{7, 5, 0x81, 3, 8, 0, 10},
         {},
         {}},
        // Each cut-off descriptor comes last in its setting: what precedes it is kept.
        {"a Type I format too short for the rates it announces is dropped",
         2,
         kControl + AudioStreaming(1, 0, 0) + AudioStreaming(1, 1, 1) + kGeneral + Format(2, 16, {48000}) +
             Bytes{11, 0x24, 2, 1, 2, 2, 16, 3, 0x80, 0xbb, 0} + Endpoint(0x81),
         {{0x81, 1, 1, 192, {stereo16}}},
         {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.device);
        PlugDevice(0x1234, 0x5678, c.interfaces, c.body);
        // A new parser for each case, so streams of the previous device cannot mix with this
        // one's.
        UacParser parser;
        ASSERT_TRUE(parser.Start(0x1234, 0x5678));
        EXPECT_EQ(parser.GetMicStreams(), c.mic);
        EXPECT_EQ(parser.GetSpeakerStreams(), c.speaker);
        // Support depends on the first stream having a format, not merely on a stream being there.
        EXPECT_EQ(parser.SupportsMicrophone(), !c.mic.empty() && !c.mic.front().formats.empty());
        EXPECT_EQ(parser.SupportsSpeaker(), !c.speaker.empty() && !c.speaker.front().formats.empty());
        Unplug("1-1");
    }
}

// The USB library refuses a configuration whose blocks do not add up, so these reach the walk
// only from a setting handed over directly.
TEST_F(UacDeviceTest, TheWalkEndsAtABlockOfLengthZeroOrOneRunningPastTheEnd)
{
    const StreamFormatInfo stereo16{1, 2, 2, 16, 1, 0, 0, {48000}};
    // A length of 0 would never move the walk forward, and 40 is more than the 22 bytes left from
    // that block on.
    for (const Bytes& bad :
         {Bytes{0, 0x24, 2, 1, 2, 2, 16}, Bytes{40, 0x24, 2, 1, 2, 2, 16, 1, 0x80, 0xbb, 0}})
    {
        HW::UsbInterfaceSetting setting;
        setting.bInterfaceNumber = 1;
        setting.bAlternateSetting = 1;
        setting.bInterfaceClass = 1;
        setting.bInterfaceSubClass = 2;
        setting.endpoints = {{0x81, 0x05, 192}};
        // The good format ahead of the bad block must be kept and the 24-bit one behind it must
        // not appear, which shows that the walk stops instead of skipping ahead.
        setting.extra = kGeneral + Format(2, 16, {48000}) + bad + Format(1, 24, {44100});
        UacParser parser;
        parser.ParseAudioStreamingInterface(setting);
        EXPECT_EQ(parser.GetMicStreams(), (std::vector<AudioStreamInfo>{{0x81, 1, 1, 192, {stereo16}}}));
    }
}

TEST_F(UacDeviceTest, TheDumpListsDiscreteRatesOnly)
{
    PlugDevice(0x1234, 0x5678, 3,
               kControl + StreamingInterface(1, 0x81, {Range(1, 16, 8000, 48000)}) +
                   StreamingInterface(2, 0x02, {Format(2, 24, {44100, 48000})}));
    UacParser parser;
    ASSERT_TRUE(parser.Start(0x1234, 0x5678));
    // Captured only from here on, so that the comparison of all lines below covers the dump and
    // nothing Start may log.
    LogCapture log("qvl.UacParser");
    parser.DumpAudioStreamInfo();
    // The microphone's range has no listed rates and so gets no rate line. The match is exact,
    // including the space that ends the microphone's format line.
    const std::vector<std::string> expected = {
        "DumpAudioStreamInfo(): Support mic:[1] Support spk:[1]",
        "DumpAudioStreamInfo(): mic formatType:[1] channels:[1] bit:[16] ",
        "DumpAudioStreamInfo(): spk formatType:[1] channels:[2] bit:[24]",
        "DumpAudioStreamInfo(): spk rate:[44100]", "DumpAudioStreamInfo(): spk rate:[48000]"};
    EXPECT_EQ(log.Lines(), expected);
}

TEST_F(UacDeviceTest, ADeviceThatDoesNotOpenFailsTheBuild)
{
    GadgetController gadget;
    ASSERT_EQ(gadget.CreateGadget(), 0);
    UacDevice uac(gadget);
    LogCapture parserLog("qvl.UacParser");
    LogCapture deviceLog("qvl.uacDevice");
    EXPECT_FALSE(uac.AddFunctions({{0x1234, 0x5678}}));
    EXPECT_TRUE(parserLog.Contains("Failed to open device "));
    EXPECT_TRUE(deviceLog.Contains("Start Uac Parser fail"));
    EXPECT_TRUE(uac.Configurations().empty());
    // The device is parsed before the gadget is asked for a function, so a failed parse leaves the
    // count at 0.
    EXPECT_EQ(gadget.GetFunctionCount(), 0);
    // An empty list has nothing that could fail and counts as success.
    EXPECT_TRUE(uac.AddFunctions({}));
}

TEST_F(UacDeviceTest, FormatsBecomeTheFunctionsAttributesAndTheProductIdMix)
{
    struct Case
    {
        const char* device;
        uint16_t vendor;
        uint16_t product;
        uint8_t interfaces;
        Bytes body;
        std::vector<std::string> attributes;  // c_chmask c_srate c_ssize p_chmask p_srate p_ssize
        uint16_t vendorId;                    // of the gadget after the build
        uint16_t productId;
        uint32_t micRate;  // of the configuration, as the bridge will take it; 0: no microphone
        uint8_t micBits;
    };
    // The folded product id of one audio function: 0 << 3 | 4.
    constexpr uint16_t kFolded = 4;
    // The c_ attributes come from the speaker and the p_ ones from the microphone; a missing
    // direction shows mask 0 with 48000 and 2. Each direction adds mask * sample bytes * (rate /
    // 256, rounded down) to the product id: stereo 16-bit at 48000 is 3 * 2 * 187 = 1122, or
    // 0x462. With the folded 4 or-ed in, that gives 0x466. A mask of 0 adds nothing.
    const Case cases[] = {
        {"stereo 16-bit microphone at 48000, no speaker",
         0x1234,
         0x5678,
         2,
         kControl + StreamingInterface(1, 0x81, {Format(2, 16, {48000})}),
         {"0", "48000", "2", "3", "48000", "2"},
         GadgetController::VENDOR_ID,
         kFolded | 0x462,
         48000,
         16},
        {"range 8000..48000",
         0x1234,
         0x5678,
         2,
         kControl + StreamingInterface(1, 0x81, {Range(1, 16, 8000, 48000)}),
         {"0", "48000", "2", "1", "48000", "2"},
         GadgetController::VENDOR_ID,
         kFolded | (1 * 2 * 187),
         48000,
         16},
        {"last format lists 16000 .. 48000",
         0x1234,
         0x5678,
         2,
         kControl + StreamingInterface(1, 0x81,
                                       {Format(1, 16, {8000}), Format(1, 16, {16000, 32000, 44100, 48000})}),
         {"0", "48000", "2", "1", "48000", "2"},
         GadgetController::VENDOR_ID,
         kFolded | 374,
         48000,
         16},
        {"last format lists 48000, 16000: the last, not the largest",
         0x1234,
         0x5678,
         2,
         kControl + StreamingInterface(1, 0x81, {Format(1, 16, {48000, 16000})}),
         {"0", "48000", "2", "1", "16000", "2"},
         GadgetController::VENDOR_ID,
         kFolded | 124,
         16000,
         16},
        {"24-bit speaker and microphone",
         0x1234,
         0x5678,
         3,
         kControl + StreamingInterface(1, 0x81, {Format(2, 24, {48000})}) +
             StreamingInterface(2, 0x02, {Format(2, 24, {44100})}),
         {"3", "44100", "3", "3", "48000", "3"},
         GadgetController::VENDOR_ID,
         uint16_t(kFolded | ((3 * 3 * 172 + 3 * 3 * 187) & 0xFFFF)),
         48000,
         24},
        {"a last stream without a format takes the last format there is",
         0x1234,
         0x5678,
         2,
         kControl + StreamingInterface(1, 0x81, {Format(2, 16, {32000}), Bytes{}}),
         {"0", "48000", "2", "3", "32000", "2"},
         GadgetController::VENDOR_ID,
         kFolded | (3 * 2 * 125),
         32000,
         16},
        {"the MeetUp lends the gadget its ids",
         0x046d,
         0x0867,
         3,
         kControl + StreamingInterface(1, 0x81, {Format(2, 16, {48000})}) +
             StreamingInterface(2, 0x02, {Format(2, 16, {48000})}),
         {"3", "48000", "2", "3", "48000", "2"},
         0x046d,
         0x0867,
         48000,
         16},
        {"a HID device adds a function with no stream",
         0x1234,
         0x5678,
         1,
         Interface(0, 0, 3, 1, 0),
         {"0", "48000", "2", "0", "48000", "2"},
         GadgetController::VENDOR_ID,
         kFolded,
         0,
         0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.device);
        PlugDevice(c.vendor, c.product, c.interfaces, c.body);
        GadgetController gadget;
        // The simulated tree outlives each case's controller and most cases share the instance
        // name 1234_5678_0, so attributes left from an earlier case could be mistaken for this
        // one's. On the first pass there is nothing to remove, and that must succeed too.
        ASSERT_EQ(gadget.RemoveGadget(), 0);
        ASSERT_EQ(gadget.CreateGadget(), 0);
        UacDevice uac(gadget);
        ASSERT_TRUE(uac.AddFunctions({{c.vendor, c.product}}));
        char instance[16];
        std::snprintf(instance, sizeof(instance), "%04x_%04x_0", c.vendor, c.product);
        std::vector<std::string> expected;
        for (const auto& value : c.attributes)
            expected.push_back(value + "\n");
        EXPECT_EQ(Attributes(instance), expected);
        EXPECT_EQ(gadget.GetVendorId(), c.vendorId);
        EXPECT_EQ(gadget.GetProductId(), c.productId);

        // Asserted rather than expected, because front() on an empty list is undefined.
        ASSERT_EQ(uac.Configurations().size(), 1u);
        const UacFuncConfig& config = uac.Configurations().front();
        EXPECT_EQ(config.deviceId, (UsbDeviceId_t{c.vendor, c.product}));
        EXPECT_EQ(config.micPresent, c.micRate != 0);
        if (config.micPresent)
        {
            // The rate chosen is the last one listed, or the upper bound of a range: 48000, 16000
            // gives 16000.
            EXPECT_EQ(UacFuncConfig::ChooseRate(config.micFormat), c.micRate);
            EXPECT_EQ(config.micFormat.bitResolution, c.micBits);
        }
        Unplug("1-1");
    }
}

TEST_F(UacDeviceTest, ARefusedFunctionFailsTheBuildAndKeepsNoConfiguration)
{
    // The device itself is sound, so the parse succeeds and the refusal comes from the gadget.
    PlugDevice(0x1234, 0x5678, 2, kControl + StreamingInterface(1, 0x81, {Format(2, 16, {48000})}));
    GadgetController gadget;  // no gadget created: every function is refused
    UacDevice uac(gadget);
    EXPECT_FALSE(uac.AddFunctions({{0x1234, 0x5678}}));
    EXPECT_TRUE(uac.Configurations().empty());
    // Neither the folded function nor the microphone's share of the mix may reach the id when the
    // function was refused.
    EXPECT_EQ(gadget.GetProductId(), 0);
}
