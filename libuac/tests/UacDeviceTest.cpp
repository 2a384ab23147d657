/*
 * Lists, opens, prints and closes USB audio devices while libusb reads a simulated bus, and checks
 * the results. A typical test puts described devices on the bus, lists them through a context that
 * shares the fixture's fake back end, and opens a handle. Requests made through that handle are
 * answered and recorded by the back end, so a test sets the reply first, makes the call, then
 * compares the record. Much of the evidence is trace text, so standard error has to be captured
 * around the calls that write it.
 */
#include "libuac/uac_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "libuac/tests/FakeBackend.h"
#include "libuac/tests/UacFixtures.h"
#include "libuac/tests/UacMockBus.h"
#include "libuac/uac_context.h"
#include "libuac/uac_exception.h"

namespace uac
{
namespace
{

using namespace fixtures;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class UacDeviceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use
        // a null bus_.
        ASSERT_TRUE(MockBus::Available())
            << "run the test with umockdev's preload (LD_PRELOAD=libumockdev-preload.so.0)";
        bus_ = std::make_unique<MockBus>();
    }

    // Lists the bus with standard error captured into trace_.
    std::vector<std::shared_ptr<uac_device>> List()
    {
        ::testing::internal::CaptureStderr();
        context_ = uac_context::create(nullptr, backend_);
        auto devices = context_->query_all_devices();
        trace_ = ::testing::internal::GetCapturedStderr();
        return devices;
    }

    // Gives null, with a failure recorded, when nothing was listed, so callers assert the pointer
    // before using it. The count covers the whole bus, including devices added earlier.
    std::shared_ptr<uac_device> Only(const Device& device)
    {
        bus_->Add(device);
        auto devices = List();
        EXPECT_EQ(devices.size(), 1u) << trace_;
        return devices.empty() ? nullptr : devices[0];
    }

    // Members are destroyed in reverse order of declaration, so keeping bus_ first makes context_
    // go before it; moving it down would pull the bus away from a live context.
    std::unique_ptr<MockBus> bus_;  // outlives every libusb object below
    std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
    std::shared_ptr<uac_context> context_;
    std::string trace_;
};

TEST_F(UacDeviceTest, ListsOnlyTheAudioDevicesOfTheBus)
{
    bus_->Add(Keyboard());
    bus_->Add(Hub());
    bus_->Add(Headset());
    auto devices = List();
    ASSERT_EQ(devices.size(), 1u) << trace_;
    EXPECT_EQ(devices[0]->get_vendor_id(), 0x1234);
    EXPECT_EQ(devices[0]->get_product_id(), 0x0003);
    EXPECT_THAT(trace_, HasSubstr("/uac_device_impl] try to scan device: 046d:c31c\n"));
    EXPECT_THAT(trace_, HasSubstr("] try to scan device: 1d6b:0002\n"));
    EXPECT_THAT(trace_, HasSubstr("] try to scan device: 1234:0003\n"));

    // libusb parsed the raw descriptors into the same description as the in-memory fixture.
    auto capture = devices[0]->query_audio_routes(UAC_TERMINAL_INPUT_GROUP, UAC_TERMINAL_USB_STREAMING);
    ASSERT_EQ(capture.size(), 1u);
    EXPECT_EQ(dynamic_cast<const uac_audio_route_impl&>(*capture[0]).chain(), "out 3 < unit 2 < in 1");
    auto intf = devices[0]->find_stream_interface(capture[0]);
    EXPECT_EQ(intf->interface_number(), 1);
    EXPECT_THAT(intf->get_sampling_freqs(UAC_FORMAT_PCM), ElementsAre(48000u));
    auto playback = devices[0]->query_audio_routes(UAC_TERMINAL_USB_STREAMING, UAC_TERMINAL_SPEAKER);
    ASSERT_EQ(playback.size(), 1u);
    // Interface 2 does link to terminal 4, where this route starts, yet the lookup is expected to
    // throw for a playback route instead of returning null.
    EXPECT_THROW(devices[0]->find_stream_interface(playback[0]), std::out_of_range);
}

TEST_F(UacDeviceTest, DevicesWhoseDescriptorsDoNotParseAreLeftOut)
{
    Device streamingFirst = Microphone();
    streamingFirst.product = 0x0010;
    // Interface 1 now stands ahead of interface 0, so a streaming interface is met before the
    // audio-control interface that describes its terminals.
    std::swap(streamingFirst.interfaces[0], streamingFirst.interfaces[1]);
    bus_->Add(SpeakerWithFeedback());
    bus_->Add(streamingFirst);
    bus_->Add(RangeMicrophone());
    auto devices = List();
    ASSERT_EQ(devices.size(), 1u) << trace_;
    EXPECT_EQ(devices[0]->get_product_id(), RangeMicrophone().product);
    EXPECT_THAT(trace_, HasSubstr("] try to scan device: 1234:0004\n"));
    EXPECT_THAT(trace_, HasSubstr("] try to scan device: 1234:0010\n"));
}

TEST_F(UacDeviceTest, CaptureSticksGetTheirQuirk)
{
    // The three cases share one vendor id, and 0x2110 is the control that must keep what it
    // announces. The quirk's format has the same data rate as the announced one: 1 channel * 2
    // bytes * 96000 Hz and 2 channels * 2 bytes * 48000 Hz are both 192000 bytes per second.
    struct
    {
        uint16_t product;
        bool marked;
    } const cases[] = {{0x2109, true}, {0x0021, true}, {0x2110, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.product);
        bus_.reset();  // one test bed at a time: umockdev points the process at the newest
        // Assigning alone would build the new bus before destroying the old one, since the right
        // side is evaluated first; the reset above gives the opposite order.
        bus_ = std::make_unique<MockBus>();
        auto device = Only(QuirkCaptureStick(c.product));
        ASSERT_TRUE(device);
        auto& impl = dynamic_cast<const uac_device_impl&>(*device);
        EXPECT_EQ(impl.quirk_applied(), c.marked);
        // Setting 0 of the fixture has no class-specific bytes and is not in this list, so index 0
        // is alternate setting 1.
        const uac_format_descriptor& format =
            impl.audio_control().streaming_interfaces[0]->altsettings()[0].format;
        EXPECT_EQ(format.bNrChannels, c.marked ? 2 : 1);
        EXPECT_THAT(format.tSamFreq, ElementsAre(c.marked ? 48000u : 96000u));
        EXPECT_EQ(trace_.find("] Apply device quirks!!\n") != std::string::npos, c.marked);
        // Device and context have to go before the next round destroys the bus they were listed
        // from; impl and format must not be used from here on.
        device.reset();
        context_.reset();
    }
}

TEST_F(UacDeviceTest, ObjectsKeepWhatMadeThemAlive)
{
    auto device = Only(Headset());
    ASSERT_TRUE(device);
    auto handle = device->open();
    auto route = device->query_audio_routes(0x0200, 0x0101).at(0);
    auto intf = device->find_stream_interface(route);
    // The caller drops the context and the device first: the handle keeps them.
    context_.reset();
    device.reset();
    EXPECT_EQ(handle->get_device()->get_product_id(), 0x0003);
    ::testing::internal::CaptureStderr();
    // The handle is the last owner, so dropping it destroys the context on this thread and waits
    // for the event thread to end; the capture has to surround this line.
    handle.reset();
    std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(trace, HasSubstr("] JOIN THREAD\n"));
    EXPECT_THAT(trace, HasSubstr("] THREAD STOP\n"));
    // Routes and stream interfaces outlive their device.
    EXPECT_TRUE(route->has_terminal_type(0x0201));
    EXPECT_EQ(intf->interface_number(), 1);
}

TEST_F(UacDeviceTest, ContextTracesItsLifeAndItsThread)
{
    ::testing::internal::CaptureStderr();
    auto context = uac_context::create();
    EXPECT_TRUE(context->query_all_devices().empty());
    context.reset();
    std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(trace,
                ContainsRegex(R"(\[uac_context\.cpp:[0-9]+/uac_context_impl\] create context with usb )"
                              R"(context: \(nil\))"));
    EXPECT_THAT(trace, HasSubstr("/handle_events] THREAD START 0x"));
    EXPECT_THAT(trace, HasSubstr("/~uac_context_impl] destroy context with usb context: (nil)\n"));
    EXPECT_THAT(trace, HasSubstr("] JOIN THREAD\n"));
}

TEST_F(UacDeviceTest, ACallersContextRunsNoThread)
{
    bus_->Add(Microphone());
    libusb_context* usb = nullptr;
    ASSERT_EQ(libusb_init(&usb), 0);
    ::testing::internal::CaptureStderr();
    {
        // The block ends the context before the captured text is read, so a thread joined during
        // destruction would show up too, and before libusb_exit frees the USB context that it
        // borrows.
        auto context = uac_context::create(usb);
        EXPECT_EQ(context->query_all_devices().size(), 1u);
    }
    std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(trace, Not(HasSubstr("THREAD")));
    libusb_exit(usb);
}

TEST_F(UacDeviceTest, MasterMuteAndVolumeAskTheUnitFeedingTheRoute)
{
    auto device = Only(Headset());
    ASSERT_TRUE(device);
    auto handle = device->open();
    auto capture = device->query_audio_routes(0x0200, 0x0101).at(0);

    // A one-byte reply answers mute, with 1 for muted. The volume further down takes two bytes,
    // low byte first: 0x80, 0xFF is 0xFF80, which is -128 as a signed 16-bit value.
    backend_->SetControlReply({1});
    EXPECT_TRUE(handle->is_master_muted(capture));
    backend_->SetControlReply({0});
    EXPECT_FALSE(handle->is_master_muted(capture));
    backend_->SetControlReply({0x80, 0xFF});  // -128: -0.5 dB in 1/256 dB steps
    EXPECT_EQ(handle->get_feature_master_volume(capture), -128);

    auto controls = backend_->Controls();
    ASSERT_EQ(controls.size(), 3u);
    // GET_CUR to the interface, wIndex = unit 2 << 8 | audio-control interface 0.
    EXPECT_EQ(SetupPacket(controls[0]), std::make_tuple(0xA1, 0x81, 0x0100, 0x0200, 1u));
    // The high byte of wValue selects the control, 1 for mute and 2 for volume, and the low byte 0
    // is the master channel. The lengths follow the size of each value.
    EXPECT_EQ(SetupPacket(controls[2]), std::make_tuple(0xA1, 0x81, 0x0200, 0x0200, 2u));

    backend_->SetControlReply({}, LIBUSB_ERROR_PIPE);
    try
    {
        (void)handle->is_master_muted(capture);
        FAIL() << "no exception";
    }
    catch (const usb_exception& e)
    {
        EXPECT_STREQ(e.what(), "is_master_muted() LIBUSB_ERROR_PIPE");
        EXPECT_EQ(e.code(), LIBUSB_ERROR_PIPE);
    }
}

TEST_F(UacDeviceTest, ARouteWithoutAUnitIsRefusedNotSentToUnitZero)
{
    auto device = Only(Microphone());  // out 2 < in 1: no unit
    ASSERT_TRUE(device);
    auto handle = device->open();
    auto route = device->query_audio_routes(0x0200, 0x0101).at(0);
    // With unit 0 the request would carry wIndex 0x0000, which addresses the interface itself, so
    // the refusal has to come before anything is sent; the empty record below checks that.
    EXPECT_THROW((void)handle->is_master_muted(route), uac_exception);
    EXPECT_THROW((void)handle->get_feature_master_volume(route), uac_exception);
    EXPECT_TRUE(backend_->Controls().empty());
}

TEST_F(UacDeviceTest, CloseReleasesTheControlInterfaceOnce)
{
    auto device = Only(Headset());
    ASSERT_TRUE(device);
    auto handle = device->open();
    ::testing::internal::CaptureStderr();
    handle->close();
    handle->close();
    std::string trace = ::testing::internal::GetCapturedStderr();
    // The element is an interface number, not a count: there was one release, of interface 0,
    // although close ran twice.
    EXPECT_THAT(backend_->Releases(), ElementsAre(0));
    // The context's event thread may trace in between: look at the lines, not at their neighbours.
    EXPECT_THAT(trace, ContainsRegex(R"(\[uac_device\.cpp:[0-9]+\] begin close)"));
    EXPECT_THAT(trace, ContainsRegex(R"(\[uac_device\.cpp:[0-9]+\] begin detach)"));
    // A missing "begin detach" would give npos and still satisfy this comparison, so the two
    // checks above first establish that both lines are there.
    EXPECT_LT(trace.find("] begin close\n"), trace.find("] begin detach\n"));
    EXPECT_THAT(trace, HasSubstr("/detach] release AC intf(0)\n"));
    // A closed handle refuses requests instead of using a freed libusb handle.
    auto route = device->query_audio_routes(0x0200, 0x0101).at(0);
    try
    {
        (void)handle->is_master_muted(route);
        FAIL() << "no exception";
    }
    catch (const usb_exception& e)
    {
        EXPECT_EQ(e.code(), LIBUSB_ERROR_NO_DEVICE);
    }
}

TEST_F(UacDeviceTest, DetachOnAVanishedDeviceClosesTheHandle)
{
    auto device = Only(Headset());
    ASSERT_TRUE(device);
    auto handle = device->open();
    backend_->SetReleaseResult(LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(handle->detach(), LIBUSB_ERROR_NO_DEVICE);
    // Nothing left to release: close does not ask again. The libusb handle was closed by the
    // detach (LeakSanitizer would report it otherwise).
    handle->close();
    EXPECT_THAT(backend_->Releases(), ElementsAre(0));
    // The back end would now answer differently, so getting the earlier code again shows that the
    // second detach did not ask it.
    backend_->SetReleaseResult(LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(handle->detach(), LIBUSB_ERROR_NO_DEVICE);
}

TEST_F(UacDeviceTest, OtherDetachResultsAreReturned)
{
    auto device = Only(Headset());
    ASSERT_TRUE(device);
    auto handle = device->open();
    backend_->SetReleaseResult(LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(handle->detach(), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(handle->detach(), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_THAT(backend_->Releases(), ElementsAre(0, 0));
}

TEST_F(UacDeviceTest, WrappingSomethingThatIsNoUsbDeviceThrows)
{
    auto context = uac_context::create();
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    try
    {
        (void)context->wrap_sys_device(fd);
        // ADD_FAILURE does not return from the test as FAIL would, so the descriptor is still
        // closed at the end.
        ADD_FAILURE() << "wrapped /dev/null";
    }
    catch (const usb_exception& e)
    {
        EXPECT_THAT(e.what(), ::testing::StartsWith("libusb_wrap_sys_device() LIBUSB_ERROR_"));
        EXPECT_LT(e.code(), 0);
    }
    ::close(fd);
}

std::string PrintToText(uac_device_handle& handle)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    handle.print_configuration(stream);
    // open_memstream brings text and size up to date on a flush or close, so the stream is closed
    // before they are read. The buffer then belongs to the caller, who copies it by length and
    // releases it with free.
    std::fclose(stream);
    std::string out(text, size);
    std::free(text);
    return out;
}

TEST_F(UacDeviceTest, PrintConfigurationLayout)
{
    auto device = Only(Speaker());
    ASSERT_TRUE(device);
    auto handle = device->open();
    // Setting 0 of the streaming interface has no format and does not appear. The packet size
    // holds one millisecond at 48000 Hz: 48 frames * 2 channels * 2 bytes = 192.
    const std::string expected =
        "--- USB AUDIO DEVICE CONFIGURATION ---\n"
        "Audio Control:\n"
        "bcdADC: 0x0100\n"
        "bInterfaceNumber: 0\n"
        "iInterface: 0\n"
        "Input Terminals:\n"
        "- bTerminalID: 1\n"
        "\twTerminalType: 0x0101\n"
        "\tbAssocTerminal: 0\n"
        "\tbNrChannels: 2\n"
        "\twChannelConfig: 0x0003\n"
        "\tiTerminal: 0\n"
        "Units:\n"
        "- bUnitID: 2\n"
        "\tunitType: 0x06\n"
        "Output Terminals:\n"
        "- bTerminalID: 3\n"
        "\twTerminalType: 0x0301\n"
        "\tbAssocTerminal: 0\n"
        "\tbSourceID: 2\n"
        "\tiTerminal: 0\n"
        "Audio Streams:\n"
        "- bInterfaceNr: 1\n"
        "\tbAlternateSetting: 1\n"
        "\t  bTerminalLink: 1\n"
        "\t  wFormatTag: 0x0001\n"
        "\t  bDelay: 1\n"
        "\t  bFormatType: 0x01\n"
        "\t  bNrChannels: 2\n"
        "\t  bSubframeSize: 2\n"
        "\t  bBitResolution: 16\n"
        "\t  bSamFreqType: 2\n"
        "\t  tSamFreq[0]: 44100\n"
        "\t  tSamFreq[1]: 48000\n"
        "\t  wMaxPacketSize: 192\n";
    EXPECT_EQ(PrintToText(*handle), expected);

    // Without a stream the same text goes to standard error, where the event thread's trace
    // lines ("[file:line/function] ...") may land among it.
    ::testing::internal::CaptureStderr();
    handle->print_configuration(nullptr);
    std::istringstream captured(::testing::internal::GetCapturedStderr());
    std::string printed;
    for (std::string line; std::getline(captured, line);)
    {
        // Searching backwards from position 0 can match only there, so this is a starts-with test
        // that drops trace lines. getline removes the newline, which is put back below so that the
        // texts compare equal.
        if (line.rfind('[', 0) != 0)
        {
            printed += line + "\n";
        }
    }
    EXPECT_EQ(printed, expected);
}

TEST_F(UacDeviceTest, PrintConfigurationOfARange)
{
    auto device = Only(RangeMicrophone());
    ASSERT_TRUE(device);
    auto handle = device->open();
    // A frequency count of 0 marks a continuous range, so two bounds are printed where the speaker
    // has a numbered list.
    EXPECT_THAT(PrintToText(*handle), HasSubstr("\t  bSamFreqType: 0\n"
                                                "\t  tLowerSamFreq: 8000\n"
                                                "\t  tUpperSamFreq: 48000\n"
                                                "\t  wMaxPacketSize: 16\n"));
}

}  // namespace
}  // namespace uac
