/*
 * Checks the descriptor parser without any USB bus: fixture devices are turned into configuration
 * descriptors, scanned, and the resulting audio control is compared with what the fixtures hold.
 * The tests first cover well-formed devices, with their routes, fields and format queries, then
 * devices the parser refuses, and finally damaged or odd bytes that it must survive. Oddities
 * surface only in the trace on standard error, so those tests use the Scan overload that captures
 * it. Routes are compared through their chain text and their output terminal ids.
 */
#include "libuac/uac_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "libuac/tests/UacFixtures.h"
#include "libuac/uac_exception.h"

namespace uac
{
namespace
{

using namespace fixtures;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The typed copy of the PCM tag that is handed to the descriptor builders and to find_format.
constexpr uint16_t kPcm = UAC_FORMAT_PCM;
// Suffix of a chain that stops before it reaches an input terminal; the route cases append it to
// the part that could be followed.
const std::string kInvalid = " <- This topology looks invalid, not ending with the Terminal.";

// The descriptor lives only until this returns, so the control that the tests go on to read has to
// stand on its own.
std::unique_ptr<uac_audio_control> Scan(const Device& device)
{
    ConfigDescriptor config(device);
    return uac_scan_config(config.get());
}

// Scans with standard error captured; the trace is the parser's only report of oddities.
std::unique_ptr<uac_audio_control> Scan(const Device& device, std::string& trace)
{
    ::testing::internal::CaptureStderr();
    // Declared outside the try block so that it can be returned after the capture has been closed.
    std::unique_ptr<uac_audio_control> ac;
    try
    {
        ac = Scan(device);
    }
    catch (...)
    {
        // The capture must end on this path too: GoogleTest allows one standard error capture at a
        // time, and one left open would break the next CaptureStderr. The caller still gets the
        // trace of the failed scan.
        trace = ::testing::internal::GetCapturedStderr();
        throw;
    }
    trace = ::testing::internal::GetCapturedStderr();
    return ac;
}

// Gives access to members that the public route type does not offer. The cast is to a reference,
// so a route of another type throws std::bad_cast instead of yielding null. The result is valid as
// long as the route is.
const uac_audio_route_impl& Impl(const std::shared_ptr<uac_audio_route>& route)
{
    return dynamic_cast<const uac_audio_route_impl&>(*route);
}

// One text per route, in the order of ac.routes, so that a comparison also checks the number and
// order of the routes.
std::vector<std::string> Chains(const uac_audio_control& ac)
{
    std::vector<std::string> chains;
    for (const auto& route : ac.routes)
    {
        chains.push_back(Impl(route).chain());
    }
    return chains;
}

// Reduces a query result to its output terminal ids. An empty result gives an empty list, which is
// how the cases state that no route matches.
std::vector<int> OutputIds(const std::vector<std::shared_ptr<uac_audio_route>>& routes)
{
    std::vector<int> ids;
    for (const auto& route : routes)
    {
        ids.push_back(Impl(route).output_terminal().bTerminalID);
    }
    return ids;
}

// A device with one audio-control interface holding the given entities and, on interface 1,
// the microphone's streaming setting linked to terminal 3.
Device WithEntities(const std::vector<Bytes>& entities)
{
    Device device = Microphone();
    device.interfaces[0].settings[0].extra = AcExtra({1}, entities);
    return device;
}

// One device with one query. The headset appears several times because each row asks for only one
// pair of terminal types.
struct RouteCase
{
    const char* name;
    Device device;
    // Expected text of every route of the device, whether the query matches it or not. An empty
    // list means the chains are not compared in this row.
    std::vector<std::string> chains;
    int inputType;
    int outputType;
    // Output terminal ids of the routes the query must return; unlike chains, an empty list here
    // is a real expectation.
    std::vector<int> matchingOutputs;
};

// A route is followed backwards, from the output terminal through its source ids. With units 2 and
// 5 feeding each other, the walk from terminal 3 visits 2, then 5, and must stop there because 2
// was already seen; otherwise it would never end. A broken chain still makes a route, but no query
// finds it, since it has no input terminal to match. The same holds for a chain that ends at a
// mixer, though that one carries no invalid mark.
TEST(UacParserTest, BuildsOneRoutePerOutputTerminalAndAnswersRouteQueries)
{
    const RouteCase cases[] = {
        {"microphone",
         Microphone(),
         {"out 2 < in 1"},
         UAC_TERMINAL_INPUT_GROUP,
         UAC_TERMINAL_USB_STREAMING,
         {2}},
        {"speaker",
         Speaker(),
         {"out 3 < unit 2 < in 1"},
         UAC_TERMINAL_USB_STREAMING,
         UAC_TERMINAL_OUTPUT_GROUP,
         {3}},
        {"headset capture",
         Headset(),
         {"out 3 < unit 2 < in 1", "out 6 < unit 5 < in 4"},
         UAC_TERMINAL_INPUT_GROUP,
         UAC_TERMINAL_USB_STREAMING,
         {3}},
        {"headset playback",
         Headset(),
         {"out 3 < unit 2 < in 1", "out 6 < unit 5 < in 4"},
         UAC_TERMINAL_USB_STREAMING,
         UAC_TERMINAL_SPEAKER,
         {6}},
        {"headset, no speaker fed by a microphone",
         Headset(),
         {},
         UAC_TERMINAL_MICROPHONE,
         UAC_TERMINAL_SPEAKER,
         {}},
        {"unknown source",
         WithEntities({InputTerminal(1, 0x0201, 1), OutputTerminal(3, 0x0101, 9)}),
         {"out 3" + kInvalid},
         UAC_TERMINAL_INPUT_GROUP,
         UAC_TERMINAL_USB_STREAMING,
         {}},
        {"unit fed by an unknown source",
         WithEntities({FeatureUnit(2, 7), OutputTerminal(3, 0x0101, 2)}),
         {"out 3 < unit 2" + kInvalid},
         UAC_TERMINAL_INPUT_GROUP,
         UAC_TERMINAL_USB_STREAMING,
         {}},
        {"mixer ends the chain",
         WithEntities({InputTerminal(1, 0x0201, 1), MixerUnit(2, 1), OutputTerminal(3, 0x0101, 2)}),
         {"out 3 < unit 2"},
         UAC_TERMINAL_INPUT_GROUP,
         UAC_TERMINAL_USB_STREAMING,
         {}},
        {"units feeding each other",
         WithEntities({FeatureUnit(2, 5), FeatureUnit(5, 2), OutputTerminal(3, 0x0101, 2)}),
         {"out 3 < unit 2 < unit 5" + kInvalid},
         UAC_TERMINAL_INPUT_GROUP,
         UAC_TERMINAL_USB_STREAMING,
         {}},
        {"unit feeding itself",
         WithEntities({FeatureUnit(2, 2), OutputTerminal(3, 0x0101, 2)}),
         {"out 3 < unit 2" + kInvalid},
         UAC_TERMINAL_INPUT_GROUP,
         UAC_TERMINAL_USB_STREAMING,
         {}},
    };
    for (const RouteCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto ac = Scan(c.device);
        // Only the comparison of chains is optional; the query below is checked for every row.
        if (!c.chains.empty())
        {
            EXPECT_EQ(Chains(*ac), c.chains);
        }
        EXPECT_EQ(OutputIds(ac->query_audio_routes(c.inputType, c.outputType)), c.matchingOutputs);
    }
}

// Fixes the wording and the prefix of the trace, which other tests in this file search for
// fragments.
TEST(UacParserTest, TracesEachChainWithTheLibraryPrefix)
{
    std::string trace;
    auto ac = Scan(Headset(), trace);
    // A regular expression is used here because the prefix holds the source line of the trace
    // statement, which moves with any edit of the parser.
    EXPECT_THAT(trace, ContainsRegex(R"(\[uac_parser\.cpp:[0-9]+/build_audio_topology\] audio route chain : )"
                                     R"(out 3 < unit 2 < in 1)"));
    EXPECT_THAT(trace, HasSubstr("] audio route chain : out 6 < unit 5 < in 4\n"));
    // The header has 8 fixed bytes and one byte per streaming interface, so the headset's two
    // interfaces give 8 + 2 = 10.
    EXPECT_THAT(trace, HasSubstr("/parse_audiocontrol] got HEADER descriptor. sizeof(10)\n"));
    EXPECT_THAT(trace, HasSubstr("] \t got INPUT_TERMINAL 1: type=0x201\n"));
    EXPECT_THAT(trace, HasSubstr("] \t got FEATURE_UNIT 5: bSourceId=0x4\n"));
}

// The headset carries a capture half and a playback half, in that order. The checks take index 1
// of each list, the playback half, so a parser that mixed up the halves or kept only the first
// would fail. The sizes are asserted first because the lines after them index into the vectors.
TEST(UacParserTest, KeepsTheDescriptorFields)
{
    auto ac = Scan(Headset());
    EXPECT_EQ(ac->bcdADC, 0x0100);
    EXPECT_EQ(ac->bInterfaceNumber, 0);
    ASSERT_EQ(ac->input_terminals.size(), 2u);
    EXPECT_EQ(ac->input_terminals[1]->bTerminalID, 4);
    EXPECT_EQ(ac->input_terminals[1]->wTerminalType, 0x0101);
    EXPECT_EQ(ac->input_terminals[1]->bNrChannels, 2);
    EXPECT_EQ(ac->input_terminals[1]->wChannelConfig, 0x0003);
    ASSERT_EQ(ac->units.size(), 2u);
    EXPECT_EQ(ac->units[1]->unitType, UAC_FEATURE_UNIT);
    // Unit 5 takes its sound from input terminal 4, and output terminal 6 takes its sound from
    // unit 5, which makes the chain "out 6 < unit 5 < in 4".
    EXPECT_EQ(ac->units[1]->bSourceID, 4);
    EXPECT_EQ(ac->units[1]->bControlSize, 1);
    ASSERT_EQ(ac->output_terminals.size(), 2u);
    EXPECT_EQ(ac->output_terminals[1]->wTerminalType, 0x0301);
    EXPECT_EQ(ac->output_terminals[1]->bSourceID, 5);

    ASSERT_EQ(ac->streaming_interfaces.size(), 2u);
    const auto& playback = *ac->streaming_interfaces[1];
    EXPECT_EQ(playback.interface_number(), 2);
    // The interface's setting 0 has no bandwidth and is not kept, so index 0 of the list is
    // alternate setting 1. Indexes and setting numbers must not be confused.
    ASSERT_EQ(playback.altsettings().size(), 1u);
    const uac_altsetting& alt = playback.altsettings()[0];
    EXPECT_EQ(alt.bAlternateSetting, 1);
    EXPECT_EQ(alt.bTerminalLink, 4);
    EXPECT_EQ(alt.bDelay, 1);
    EXPECT_EQ(alt.wFormatTag, UAC_FORMAT_PCM);
    EXPECT_EQ(alt.bEndpointAddress, 0x02);
    EXPECT_EQ(alt.wMaxPacketSize, 192);
    EXPECT_EQ(alt.bmAttributes, 0x01);
    EXPECT_EQ(alt.format.bFormatType, 1);
    EXPECT_EQ(alt.format.bSubframeSize, 2);
    EXPECT_THAT(alt.format.tSamFreq, ElementsAre(44100u, 48000u));
    // The bounds belong to the continuous form only; with a list of separate frequencies the lower
    // one stays 0.
    EXPECT_EQ(alt.format.tLowerSamFreq, 0u);
}

// The lookup compares a streaming interface's terminal link with the route's output terminal. That
// suits capture, where terminal 3 is both the end of the route and the link of interface 1.
TEST(UacParserTest, FindsTheStreamInterfaceLinkedToARoute)
{
    auto ac = Scan(Headset());
    ASSERT_EQ(ac->routes.size(), 2u);
    EXPECT_EQ(ac->find_stream_interface(ac->routes[0])->interface_number(), 1);
    // The playback interface links to the input terminal 4, not to the output terminal 6.
    try
    {
        ac->find_stream_interface(ac->routes[1]);
        // FAIL records the failure and returns from the test; it throws nothing, so the handler
        // below cannot swallow it.
        FAIL() << "no exception";
    }
    catch (const std::out_of_range& e)
    {
        EXPECT_STREQ(e.what(), "missing stream interface for a given route");
    }
}

// Checks a route's types at both of its ends: the capture route answers to its microphone and to
// its USB streaming terminal, and to the group of the former. The table then tests the matching
// rule by itself.
TEST(UacParserTest, RouteTerminalTypes)
{
    auto ac = Scan(Headset());
    const auto& capture = *ac->routes[0];
    EXPECT_TRUE(capture.has_terminal_type(UAC_TERMINAL_MICROPHONE));
    EXPECT_TRUE(capture.has_terminal_type(UAC_TERMINAL_INPUT_GROUP));
    EXPECT_TRUE(capture.has_terminal_type(UAC_TERMINAL_USB_STREAMING));
    EXPECT_FALSE(capture.has_terminal_type(UAC_TERMINAL_SPEAKER));
    EXPECT_FALSE(capture.has_terminal_type(UAC_TERMINAL_BIDIRECTIONAL_GROUP));

    // A wanted type with a low byte of 0 stands for a group; with any other low byte it must equal
    // the type exactly, so 0x0402 does not match 0x0400. For groups the type's high byte may hold
    // no bit that the wanted one lacks: 0x0700 takes 0x0301 because 3 lies inside 7, while 0x0400
    // refuses 0x0201.
    struct
    {
        int wanted;
        int type;
        bool match;
    } const table[] = {
        {0x0200, 0x0201, true},
        {0x0200, 0x0205, true},
        {0x0200, 0x0301, false},
        {0x0101, 0x0101, true},
        {0x0101, 0x0102, false},
        {0x0300, 0x0301, true},
        {0x0700, 0x0301, true},
        {0x0100, 0x0201, false},
        {0x0402, 0x0402, true},
        {0x0402, 0x0400, false},
        {0x0000, 0x0001, true},
        {0x0000, 0x0101, false},
        // A group matches by bit-subset of the high byte: 0x01 lies inside 0x03.
        {0x0300, 0x0101, true},
        {0x0400, 0x0201, false},
    };
    for (const auto& row : table)
    {
        EXPECT_EQ(terminal_type_matches(row.wanted, row.type), row.match)
            << std::hex << row.wanted << " " << row.type;
    }
}

// Gives the playback interface three settings: 1 is PCM with 16 bits, 2 is MPEG, and 3 is PCM with
// 24 bits. The list queries gather values over the settings of one tag, and find_format picks a
// single setting.
TEST(UacParserTest, StreamInterfaceFormatQueries)
{
    Device device = Headset();
    // A second setting of another format type on the playback interface: it lists its tag but
    // has no channels, frequencies or resolution.
    AltSetting mpeg{
        2, 1, 2, Cat({AsGeneral(4, UAC_FORMAT_MPEG), Bytes{6, 0x24, 2, 2, 0, 0}}), {IsoEndpoint(0x02, 192)}};
    device.interfaces[2].settings.push_back(mpeg);
    AltSetting pcm24{
        3, 1, 2, Cat({AsGeneral(4, kPcm), FormatTypeI(2, 3, 24, {96000, 48000})}), {IsoEndpoint(0x02, 576)}};
    device.interfaces[2].settings.push_back(pcm24);
    auto ac = Scan(device);
    const auto& playback = *ac->streaming_interfaces[1];

    // Two settings are PCM, yet the tag is listed once.
    EXPECT_THAT(playback.get_format_types(), ElementsAre(UAC_FORMAT_PCM, UAC_FORMAT_MPEG));
    EXPECT_THAT(playback.get_channels(UAC_FORMAT_PCM), ElementsAre(2));
    EXPECT_THAT(playback.get_channels(UAC_FORMAT_MPEG), IsEmpty());
    // Setting 1 offers 44100 and 48000, setting 3 offers 96000 and 48000. The frequency they share
    // must come back once.
    EXPECT_THAT(playback.get_sampling_freqs(UAC_FORMAT_PCM), ElementsAre(44100u, 48000u, 96000u));
    EXPECT_THAT(playback.get_bit_resolutions(UAC_FORMAT_PCM), ElementsAre(16, 24));

    auto first = playback.find_format(kPcm, 2, 48000);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->alt_setting, 1);  // the first setting that fits, in order
    // A tag of -1 accepts any format. Only setting 3 offers 96000, so the rest of the result must
    // come from that setting, while format_tag keeps the -1 that was asked for.
    auto any = playback.find_format(-1, 2, 96000);
    ASSERT_TRUE(any.has_value());
    EXPECT_EQ(any->format_tag, -1);
    EXPECT_EQ(any->alt_setting, 3);
    EXPECT_EQ(any->subframe_size, 3);
    EXPECT_EQ(any->bit_resolution, 24);
    EXPECT_EQ(any->channels, 2);
    EXPECT_EQ(any->max_packet_size, 576);
    EXPECT_EQ(any->frequency, 96000u);
    EXPECT_FALSE(playback.find_format(kPcm, 1, 48000).has_value());
    EXPECT_FALSE(playback.find_format(kPcm, 2, 32000).has_value());
    // The MPEG setting has 2 channels nowhere on record and no frequencies, so no request with
    // that tag can fit it.
    EXPECT_FALSE(playback.find_format(UAC_FORMAT_MPEG, 2, 48000).has_value());
}

// With bSamFreqType 0 the descriptor holds a lower and an upper bound instead of a list. The
// frequency query then returns just these two numbers, and the default is the upper one. A caller
// must not read the pair as the only frequencies possible: 44100 lies between them and is
// accepted.
TEST(UacParserTest, ContinuousRangeFormat)
{
    auto ac = Scan(RangeMicrophone());
    const auto& intf = *ac->streaming_interfaces[0];
    EXPECT_THAT(intf.get_sampling_freqs(UAC_FORMAT_PCM), ElementsAre(8000u, 48000u));
    const uac_altsetting& alt = intf.altsettings().at(0);
    EXPECT_EQ(alt.format.bSamFreqType, 0);
    EXPECT_EQ(alt.format.tLowerSamFreq, 8000u);
    EXPECT_EQ(alt.format.tUpperSamFreq, 48000u);
    EXPECT_EQ(alt.default_frequency(), 48000u);
    for (uint32_t inside : {8000u, 44100u, 48000u})
    {
        auto format = intf.find_format(kPcm, 1, inside);
        ASSERT_TRUE(format.has_value()) << inside;
        // The result carries the requested frequency, not the nearest bound.
        EXPECT_EQ(format->frequency, inside);
    }
    // Both bounds are inclusive, so the first refused values are one below 8000 and one above
    // 48000.
    EXPECT_FALSE(intf.find_format(kPcm, 1, 7999).has_value());
    EXPECT_FALSE(intf.find_format(kPcm, 1, 48001).has_value());
}

// A device that the parser must refuse, with the exception it must throw.
struct FailureCase
{
    const char* name;
    Device device;
    // A function rather than a type, because the rows expect different exception classes and a
    // dynamic_cast needs its target at compile time.
    std::function<void(const std::exception&)> check;
    const char* message;
};

// Covers two kinds of refusal. A device whose interfaces do not start with audio control, or which
// has no audio at all, gives invalid_device_exception. A device that does start with audio control
// but has a bad header or endpoint layout gives a uac_exception with the details. In those
// messages the numbers are decimal: 36:1 is descriptor type 0x24 with subtype 1.
TEST(UacParserTest, DevicesThatAreNotListed)
{
    auto isUac = [](const std::exception& e) { EXPECT_NE(dynamic_cast<const uac_exception*>(&e), nullptr); };
    auto isInvalidDevice = [](const std::exception& e)
    { EXPECT_NE(dynamic_cast<const invalid_device_exception*>(&e), nullptr); };
    Device streamingFirst = Microphone();
    // The streaming interface now precedes the control interface it belongs to.
    std::swap(streamingFirst.interfaces[0], streamingFirst.interfaces[1]);
    Device noExtra = Microphone();
    // Two bytes only: the length byte announces 9, but not even the subtype is there.
    noExtra.interfaces[0].settings[0].extra = {9, 0x24};
    Device shortHeader = Microphone();
    // The header states a length of 7 and so ends before its interface count; the bytes after it
    // begin an input terminal.
    shortHeader.interfaces[0].settings[0].extra = {7, 0x24, 1, 0x00, 0x01, 7, 0, 0, 12, 0x24, 2};
    Device terminalFirst = Microphone();
    terminalFirst.interfaces[0].settings[0].extra = Cat({InputTerminal(1, 0x0201, 1), AcHeader(20, {1})});
    Device headerPastEnd = Microphone();
    // Nine bytes whose length byte says 12. The header must be refused, not read past its end.
    headerPastEnd.interfaces[0].settings[0].extra = {12, 0x24, 1, 0x00, 0x01, 12, 0, 1, 1};

    const FailureCase cases[] = {
        {"a usable setting with two endpoints", SpeakerWithFeedback(), isUac,
         "Invalid number of endpoints in this interface(1): 2"},
        {"streaming before control", streamingFirst, isInvalidDevice, "Invalid device"},
        {"keyboard", Keyboard(), isInvalidDevice, "Invalid device"},
        {"hub", Hub(), isInvalidDevice, "Invalid device"},
        {"control without class bytes", noExtra, isUac,
         "no extra data available for a given interface: bInterfaceNumber=0"},
        {"header of 7 bytes", shortHeader, isUac,
         "expected a HEADER first but got an invalid descriptor sizeof(7) 36:1"},
        {"terminal before the header", terminalFirst, isUac,
         "expected a HEADER first but got an invalid descriptor sizeof(12) 36:2"},
        {"header longer than the bytes", headerPastEnd, isUac,
         "expected a HEADER first but got an invalid descriptor sizeof(12) 36:1"},
    };
    for (const FailureCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        try
        {
            Scan(c.device);
            // Unlike FAIL this does not return, so the remaining rows still run.
            ADD_FAILURE() << "parsed";
        }
        catch (const std::exception& e)
        {
            c.check(e);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// The header claims 200 bytes while 9 + 12 + 9 = 30 are there. The walk has to be bounded by the
// real size, and the claimed value is still kept in wTotalLength.
TEST(UacParserTest, HeaderLengthAboveTheDataIsTracedAndTheDescriptorsStillParsed)
{
    Device device = Microphone();
    device.interfaces[0].settings[0].extra =
        AcExtra({1}, {InputTerminal(1, 0x0201, 1), OutputTerminal(2, 0x0101, 1)}, 200);
    std::string trace;
    auto ac = Scan(device, trace);
    EXPECT_THAT(trace, HasSubstr("] wTotalLength mismatch with actual data available: 200 != 30\n"));
    EXPECT_EQ(ac->wTotalLength, 200);
    EXPECT_THAT(Chains(*ac), ElementsAre("out 2 < in 1"));
    EXPECT_EQ(ac->streaming_interfaces[0]->altsettings().size(), 1u);
}

// One damaged descriptor in one of three places, with what must be left after the scan. The three
// byte strings replace those of the microphone fixture.
struct MalformedCase
{
    const char* name;
    Bytes control;    // class bytes of the audio-control interface
    Bytes streaming;  // class bytes of streaming setting 1
    Bytes endpoint;   // class bytes of its endpoint
    size_t inputs;
    size_t outputs;
    // Usable settings left on the streaming interface. It is 0 when either the AS_GENERAL or the
    // FORMAT_TYPE descriptor is lost, and stays 1 when only the endpoint's class bytes are
    // damaged.
    size_t settings;
    const char* traced;
};

// Every descriptor sits in a heap block of its exact size (see ConfigDescriptor), so under
// AddressSanitizer a read past the bytes fails the test.
TEST(UacParserTest, MalformedDescriptorsEndTheirWalkWithoutReadingPastThem)
{
    const Bytes it = InputTerminal(1, 0x0201, 1);
    const Bytes ot = OutputTerminal(2, 0x0101, 1);
    const Bytes general = AsGeneral(2, kPcm);
    const Bytes format = FormatTypeI(1, 2, 16, {8000});
    // As long as an input terminal, but with a length byte of 0. A walk that advanced by that
    // length would stay on the spot forever.
    const Bytes zero = {0, 0x24, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    Bytes cutFormat = format;
    cutFormat[7] = 3;  // three frequencies announced, room for one
    Bytes longFormat = format;
    longFormat[0] = 40;  // runs past the setting's bytes

    // The rows show two ways of handling damage. A length that cannot be followed, such as 0, 1 or
    // more than what is left, ends the walk, and everything behind it is lost: a zero between the
    // terminals leaves 1 input and 0 outputs. A length that can be followed but is too small for
    // the subtype skips just that descriptor: a cut input terminal leaves 0 inputs and 1 output.
    // The offsets in the trace count from the end of the header, so 12 means right after the input
    // terminal.
    const MalformedCase cases[] = {
        {"well formed", AcExtra({1}, {it, ot}), Cat({general, format}), EpGeneral(1), 1, 1, 1, ""},
        {"zero length in the middle of the control bytes", AcExtra({1}, {it, zero, ot}),
         Cat({general, format}), EpGeneral(1), 1, 0, 1,
         "] Bad descriptor size 0 at offset 12, stop parsing\n"},
        {"length 1 in the control bytes", AcExtra({1}, {it, Bytes{1, 0x24, 3}, ot}), Cat({general, format}),
         EpGeneral(1), 1, 0, 1, "] Bad descriptor size 1 at offset 12, stop parsing\n"},
        {"control descriptor past the end", AcExtra({1}, {it, Bytes{40, 0x24, 3, 2, 1, 1, 0, 1, 0}}),
         Cat({general, format}), EpGeneral(1), 1, 0, 1,
         "] Bad descriptor size, exceeds remaining bytes 9 < 40\n"},
        {"truncated input terminal", AcExtra({1}, {Bytes{8, 0x24, 2, 1, 0x01, 0x02, 0, 1}, ot}),
         Cat({general, format}), EpGeneral(1), 0, 1, 1,
         "] Descriptor too short for its subtype, skipped: sizeof(8) 36:2, need 12\n"},
        {"truncated output terminal", AcExtra({1}, {it, Bytes{6, 0x24, 3, 2, 0x01, 0x01}}),
         Cat({general, format}), EpGeneral(1), 1, 0, 1, "sizeof(6) 36:3, need 9\n"},
        {"truncated feature unit", AcExtra({1}, {it, Bytes{5, 0x24, 6, 2, 1}, ot}), Cat({general, format}),
         EpGeneral(1), 1, 1, 1, "sizeof(5) 36:6, need 6\n"},
        {"zero length in the streaming bytes", AcExtra({1}, {it, ot}), Cat({zero, general, format}),
         EpGeneral(1), 1, 1, 0, "] Bad descriptor size 0 at offset 0, stop parsing\n"},
        {"truncated AS_GENERAL", AcExtra({1}, {it, ot}), Cat({Bytes{5, 0x24, 1, 2, 1}, format}), EpGeneral(1),
         1, 1, 0, "sizeof(5) 36:1, need 7\n"},
        {"frequency list cut short", AcExtra({1}, {it, ot}), Cat({general, cutFormat}), EpGeneral(1), 1, 1, 0,
         "sizeof(11) 36:2, need 17\n"},
        {"format past the end", AcExtra({1}, {it, ot}), Cat({general, longFormat}), EpGeneral(1), 1, 1, 0,
         "exceeds remaining bytes 11 < 40\n"},
        {"format type without its fields", AcExtra({1}, {it, ot}), Cat({general, Bytes{4, 0x24, 2, 1}}),
         EpGeneral(1), 1, 1, 0, "sizeof(4) 36:2, need 8\n"},
        {"zero length endpoint bytes", AcExtra({1}, {it, ot}), Cat({general, format}),
         Bytes{0, 0x25, 1, 1, 0}, 1, 1, 1, "] Bad descriptor size 0 at offset 0, stop parsing\n"},
        {"truncated EP_GENERAL", AcExtra({1}, {it, ot}), Cat({general, format}), Bytes{5, 0x25, 1, 1, 0}, 1,
         1, 1, "sizeof(5) 37:1, need 7\n"},
    };
    for (const MalformedCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Device device = Microphone();
        device.interfaces[0].settings[0].extra = c.control;
        // Setting 0 is the one without bandwidth; the format descriptors and the endpoint belong
        // to setting 1.
        device.interfaces[1].settings[1].extra = c.streaming;
        device.interfaces[1].settings[1].endpoints[0].extra = c.endpoint;
        std::string trace;
        auto ac = Scan(device, trace);
        EXPECT_EQ(ac->input_terminals.size(), c.inputs);
        EXPECT_EQ(ac->output_terminals.size(), c.outputs);
        EXPECT_EQ(ac->streaming_interfaces.at(0)->altsettings().size(), c.settings);
        EXPECT_THAT(trace, HasSubstr(c.traced));
    }
}

// An unusable setting is dropped without refusing the device, unlike the setting with two
// endpoints in DevicesThatAreNotListed.
TEST(UacParserTest, StreamingSettingsThatAreNotUsable)
{
    Device device = Headset();
    // Interface 1 keeps only its zero-bandwidth setting; interface 2's setting uses a bulk
    // endpoint; interface 3 is not in the header's list.
    device.interfaces[1].settings.resize(1);
    // The low two bits of the attributes give the transfer type, and 2 is bulk; streaming settings
    // need an isochronous endpoint.
    device.interfaces[2].settings[1].endpoints[0].attributes = 0x02;
    device.interfaces.push_back(StreamingInterface(
        3, Cat({AsGeneral(3, kPcm), FormatTypeI(1, 2, 16, {48000})}), {IsoEndpoint(0x83, 96)}));
    // A setting without endpoints and one without FORMAT_TYPE are dropped as well.
    device.interfaces[2].settings.push_back(
        AltSetting{2, 1, 2, Cat({AsGeneral(4, kPcm), FormatTypeI(2, 2, 16, {48000})}), {}});
    device.interfaces[2].settings.push_back(
        AltSetting{3, 1, 2, AsGeneral(4, kPcm), {IsoEndpoint(0x02, 192)}});
    std::string trace;
    auto ac = Scan(device, trace);
    // Interfaces 1 and 2 remain in the list although they have no setting left, so users of
    // streaming_interfaces must expect an empty altsettings(). Interface 3 is not added at all.
    ASSERT_EQ(ac->streaming_interfaces.size(), 2u);
    EXPECT_THAT(ac->streaming_interfaces[0]->altsettings(), IsEmpty());
    EXPECT_THAT(ac->streaming_interfaces[1]->altsettings(), IsEmpty());
    EXPECT_THAT(trace, HasSubstr("] Unsupported transfer type.\n"));
    EXPECT_THAT(trace, HasSubstr("] This AudioStreaming interface is not part of current AudioControl.\n"));
}

// The count byte is not trusted over the header's own length. A header of 9 bytes has room for 9 -
// 8 = 1 interface number; taking 5 would read the next descriptor's bytes as interface numbers.
TEST(UacParserTest, HeaderListLongerThanTheHeaderIsCut)
{
    Device device = Microphone();
    // bInCollection says 5 but the header only has room for one interface number.
    Bytes extra = AcExtra({1}, {InputTerminal(1, 0x0201, 1), OutputTerminal(2, 0x0101, 1)});
    // Byte 7 of the header is bInCollection, and the interface numbers follow it from byte 8.
    extra[7] = 5;
    device.interfaces[0].settings[0].extra = extra;
    std::string trace;
    auto ac = Scan(device, trace);
    ASSERT_EQ(ac->streaming_interfaces.size(), 1u);
    EXPECT_EQ(ac->streaming_interfaces[0]->interface_number(), 1);
    EXPECT_THAT(trace, HasSubstr("] bInCollection 5 exceeds the HEADER, keeping 1\n"));
}

// Only one audio control is returned for a configuration. The second control interface sits
// between the first and the streaming interface, and the result holds its terminals 7 and 8 with
// none of the first one's.
TEST(UacParserTest, ALaterControlInterfaceReplacesTheFirst)
{
    Device device = Microphone();
    device.interfaces.insert(device.interfaces.begin() + 1,
                             Interface{2,
                                       {AudioControlSetting(AcExtra({1}, {InputTerminal(7, 0x0201, 1),
                                                                          OutputTerminal(8, 0x0101, 7)}))}});
    auto ac = Scan(device);
    EXPECT_EQ(ac->bInterfaceNumber, 2);
    EXPECT_THAT(Chains(*ac), ElementsAre("out 8 < in 7"));
}

}  // namespace
}  // namespace uac
