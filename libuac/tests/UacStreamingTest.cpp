/*
 * Drives streaming from start to stop without hardware. libusb finds the fixture device on a
 * umockdev bus, while the requests of the opened handle go to a FakeBackend that records them and
 * holds the submitted transfers. A test opens a device, starts a stream, takes transfers out of
 * the fake and completes them with a chosen status, then checks what was delivered, resubmitted or
 * dropped. Because stop waits for its transfers, a running stream has to be ended through
 * StopAndDrain, which completes them from the test's thread.
 */
#include "libuac/uac_streaming.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "libuac/tests/FakeBackend.h"
#include "libuac/tests/UacFixtures.h"
#include "libuac/tests/UacMockBus.h"
#include "libuac/uac_context.h"
#include "libuac/uac_device.h"
#include "libuac/uac_exception.h"

namespace uac
{
namespace
{

using namespace fixtures;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Bytes = std::vector<uint8_t>;

// Upper bound for waiting on stop, so that a hang shows up as a failed assertion.
constexpr auto kLimit = std::chrono::seconds(10);

// A device on a umockdev bus, opened, with every request of its handle going to the fake.
class UacStreamingTest : public ::testing::Test
{
protected:
    // Leaves handle_ and intf_ ready for the capture route. The assertions in here only return
    // from this function, so tests wrap the call in ASSERT_NO_FATAL_FAILURE to avoid going on with
    // null members.
    void Open(const Device& device)
    {
        ASSERT_TRUE(MockBus::Available())
            << "run the test with umockdev's preload (LD_PRELOAD=libumockdev-preload.so.0)";
        bus_ = std::make_unique<MockBus>();
        bus_->Add(device);
        context_ = uac_context::create(nullptr, backend_);
        auto devices = context_->query_all_devices();
        ASSERT_EQ(devices.size(), 1u);
        device_ = devices[0];
        // The tests need the implementation type to build stream handles directly. The cast gives
        // null for any other type, which the next assertion catches.
        handle_ = std::dynamic_pointer_cast<uac_device_handle_impl>(device_->open());
        ASSERT_TRUE(handle_);
        auto routes = device_->query_audio_routes(UAC_TERMINAL_INPUT_GROUP, UAC_TERMINAL_USB_STREAMING);
        // Exactly one route from an input to USB is expected; a headset's playback route does not
        // match the query.
        ASSERT_EQ(routes.size(), 1u);
        intf_ = device_->find_stream_interface(routes[0]);
    }

    // Setting 1 and a frequency are all the tests fill in. A frequency of 0 leaves the choice to
    // the setting's default.
    uac_stream_format Format(uint32_t frequency = 0) const
    {
        uac_stream_format format;
        format.alt_setting = 1;
        format.frequency = frequency;
        return format;
    }

    // burst is the number of isochronous packets in each transfer. The callback copies the bytes
    // because the pointer leads into a transfer buffer that is soon used again. It also captures
    // the fixture, so the stream must end before received_ does.
    std::shared_ptr<uac_stream_handle> Start(int burst, uint32_t frequency = 0)
    {
        return handle_->start_streaming(
            intf_, Format(frequency),
            [this](const uint8_t* data, size_t length) { received_.emplace_back(data, data + length); },
            burst);
    }

    // Stops the stream on another thread, answers its cancellations as libusb would, and
    // waits (bounded) for stop to return.
    void StopAndDrain(uac_stream_handle& stream)
    {
        // Counted before stop starts, as the number that has to come back cancelled. It is below
        // 16 when a test has already lost transfers.
        size_t flying = backend_->InFlight();
        auto stopped = std::async(std::launch::async, [&stream] { stream.stop(); });
        // stop cancels every transfer, including those no longer in flight, so the number of
        // cancels is the same after losses.
        ASSERT_TRUE(backend_->WaitForCancels(uac_stream_handle_impl::kTransfers));
        // stop waits for the cancelled transfers to come back.
        if (flying > 0)
        {
            // A return within this time would mean that stop did not wait, and buffers could be
            // freed while libusb still used them. With nothing in flight there is nothing to wait
            // for, so the check is skipped.
            EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        }
        EXPECT_EQ(backend_->CompleteAll(LIBUSB_TRANSFER_CANCELLED), flying);
        ASSERT_EQ(stopped.wait_for(kLimit), std::future_status::ready);
    }

    // Releases users before what they use: the interface and handle first, then the device, the
    // context and last the bus. Some tests also call it inside a loop before the next Open. It
    // works on empty members as well, as in the first round.
    void TearDown() override
    {
        intf_.reset();
        handle_.reset();
        device_.reset();
        context_.reset();
        bus_.reset();
    }

    // Outlives a single Open, so tests that open several devices replace it to start with empty
    // records.
    std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
    std::unique_ptr<MockBus> bus_;
    std::shared_ptr<uac_context> context_;
    std::shared_ptr<uac_device> device_;
    std::shared_ptr<uac_device_handle_impl> handle_;
    std::shared_ptr<uac_stream_interface> intf_;
    std::vector<Bytes> received_;
};

// Arguments have to be checked before any interface is claimed; otherwise a refused call would
// leave the device taken. A missing interface is reported the same way as an unknown setting.
TEST_F(UacStreamingTest, BadArgumentsClaimNothing)
{
    ASSERT_NO_FATAL_FAILURE(Open(Headset()));
    auto callback = [](const uint8_t*, size_t) {};
    for (int burst : {0, -1})
    {
        try
        {
            handle_->start_streaming(intf_, Format(), callback, burst);
            ADD_FAILURE() << "started with burst " << burst;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(), "invalid burst value");
        }
    }
    uac_stream_format unknown = Format();
    // The fixture's interface has no setting 7.
    unknown.alt_setting = 7;
    for (const auto& intf : {intf_, std::shared_ptr<uac_stream_interface>()})
    {
        try
        {
            handle_->start_streaming(intf, unknown, callback);
            ADD_FAILURE() << "started";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(), "invalid format");
        }
    }
    EXPECT_THAT(backend_->Claims(), IsEmpty());
}

// Follows one stream through its whole life. Start claims the interfaces, sends the frequency,
// selects the setting and submits 16 transfers; stop and destruction undo this, except for the
// audio-control interface, which stays claimed.
TEST_F(UacStreamingTest, StartSetsTheFrequencySelectsTheSettingAndKeeps16TransfersInFlight)
{
    ASSERT_NO_FATAL_FAILURE(Open(Headset()));
    ::testing::internal::CaptureStderr();
    auto stream = Start(2, 48000);
    std::string trace = ::testing::internal::GetCapturedStderr();

    EXPECT_THAT(backend_->Claims(), ElementsAre(0, 1));  // audio control, then the stream
    auto controls = backend_->Controls();
    ASSERT_EQ(controls.size(), 1u);
    // The tuple reads request type, request, value, index and length. 0x22 is a class request to
    // an endpoint, the value's high byte 1 selects the sampling frequency, and the index is the
    // endpoint 0x81. The frequency takes three bytes: 48000 is 0x00BB80, sent lowest byte first.
    EXPECT_EQ(SetupPacket(controls[0]),
              std::make_tuple(0x22, 0x01, 0x0100, 0x81, 3u));      // SET_CUR to the endpoint
    EXPECT_THAT(controls[0].data, ElementsAre(0x80, 0xBB, 0x00));  // 48000 little-endian
    EXPECT_THAT(backend_->AltSettings(), ElementsAre(std::make_pair(1, 1)));

    // Take removes a transfer from the fake, which leaves 15 in flight until its completion
    // submits it again.
    ASSERT_EQ(backend_->InFlight(), 16u);
    libusb_transfer* transfer = backend_->Take();
    EXPECT_EQ(transfer->type, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS);
    EXPECT_EQ(transfer->endpoint, 0x81);
    EXPECT_EQ(transfer->timeout, 1000u);
    EXPECT_EQ(transfer->num_iso_packets, 2);
    // Two packets of wMaxPacketSize 96 make 192 bytes, the total_size found in the trace below.
    EXPECT_EQ(transfer->length, 2 * 96);
    EXPECT_EQ(transfer->iso_packet_desc[0].length, 96u);
    EXPECT_EQ(transfer->iso_packet_desc[1].length, 96u);
    FakeBackend::Complete(transfer, LIBUSB_TRANSFER_TIMED_OUT);  // resubmitted
    EXPECT_EQ(backend_->InFlight(), 16u);

    EXPECT_THAT(trace, HasSubstr("/start_streaming] claim AC intf(0)\n"));
    EXPECT_THAT(trace, HasSubstr("/uac_stream_handle_impl] claim AS intf(1)\n"));
    EXPECT_THAT(trace, HasSubstr("/start] configure iso packets: wMaxPacketSize=96, total_size=192\n"));
    EXPECT_THAT(trace, HasSubstr("/set_sampling_freq] set_sampling_freq (48000)\n"));
    EXPECT_THAT(trace, HasSubstr("/start] set_altsetting 1 at intf(1) ep 0x81\n"));
    EXPECT_THAT(trace, HasSubstr("/start] submit transfer 15... LIBUSB_SUCCESS"));

    ::testing::internal::CaptureStderr();
    StopAndDrain(*stream);
    stream.reset();
    trace = ::testing::internal::GetCapturedStderr();
    // Pairs of interface and setting. Going back to setting 0 gives up the bandwidth that setting
    // 1 reserved.
    EXPECT_THAT(backend_->AltSettings(), ElementsAre(std::make_pair(1, 1), std::make_pair(1, 0)));
    // Interface 0 is missing here because destroying the stream releases only its own interface.
    EXPECT_THAT(backend_->Releases(), ElementsAre(1));
    EXPECT_THAT(trace, HasSubstr("/stop] Stop stream intf(1), altsetting=1\n"));
    EXPECT_THAT(trace, HasSubstr("/cb] finish transfer due to LIBUSB_TRANSFER_CANCELLED\n"));
    // The number counts the transfers still held, including the one being dropped, so it runs from
    // 16 down to 1.
    EXPECT_THAT(trace, HasSubstr("/drop_transfer] drop transfer... 1\n"));
    EXPECT_THAT(trace, HasSubstr("/stop] Free up transfers..\n"));
    EXPECT_THAT(trace, HasSubstr("/~uac_stream_handle_impl] Destroy stream handle and release intf(1)\n"));
}

// Both rows expect 48000 but reach it by different rules: one device lists its frequencies, the
// other gives a range from 8000 to 48000.
TEST_F(UacStreamingTest, FrequencyZeroTakesTheDefaultOfTheSetting)
{
    struct
    {
        const char* name;
        Device device;
        uint32_t expected;
    } cases[] = {
        {"first listed frequency", Headset(), 48000},
        {"upper bound of a range", RangeMicrophone(), 48000},
    };
    // Sets the sampling-frequency bit on the endpoint; without it no request would be sent and
    // there would be nothing to check.
    cases[1].device.interfaces[1].settings[1].endpoints[0].extra = EpGeneral(0x01);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The stream of the round before is already gone, as it was local to the loop body.
        TearDown();
        backend_ = std::make_shared<FakeBackend>();
        ASSERT_NO_FATAL_FAILURE(Open(c.device));
        auto stream = Start(1, 0);
        auto controls = backend_->Controls();
        ASSERT_EQ(controls.size(), 1u);
        const Bytes& data = controls[0].data;
        // Puts the little-endian bytes together again: 0x80 + 0xBB * 256 = 48000.
        EXPECT_EQ(data[0] | data[1] << 8 | data[2] << 16, static_cast<int>(c.expected));
        StopAndDrain(*stream);
    }
}

// Sending the request to an endpoint that does not announce the control could fail, so start has
// to leave it out even though a frequency was given.
TEST_F(UacStreamingTest, NoFrequencyRequestWithoutTheEndpointControl)
{
    ASSERT_NO_FATAL_FAILURE(Open(Microphone()));  // EP_GENERAL without the sampling-frequency bit
    auto stream = Start(1, 8000);
    EXPECT_THAT(backend_->Controls(), IsEmpty());
    StopAndDrain(*stream);
}

// Each packet is delivered by itself. Of the four, the empty one and the one with an error status
// are skipped, without holding up the good packet behind them.
TEST_F(UacStreamingTest, PacketsReachTheCallbackStraightFromTheBuffer)
{
    ASSERT_NO_FATAL_FAILURE(Open(Headset()));
    auto stream = Start(4);
    libusb_transfer* transfer = backend_->Take();
    FakeBackend::Complete(
        transfer, LIBUSB_TRANSFER_COMPLETED,
        {Packet{{1, 2, 3, 4}}, Packet{{}}, Packet{{5, 6}, LIBUSB_TRANSFER_ERROR}, Packet{{7, 8}}});
    EXPECT_THAT(received_, ElementsAre(Bytes{1, 2, 3, 4}, Bytes{7, 8}));
    // The same buffer goes round again: the transfer is back in flight.
    EXPECT_EQ(backend_->InFlight(), 16u);
    // The 16 submissions of the start and one resubmission.
    EXPECT_EQ(backend_->Submissions(), 17u);
    StopAndDrain(*stream);
}

// The callback is run from a libusb completion, and an exception must not pass through that C
// code. It is caught and traced, and the transfer goes back in flight. The second completion shows
// that the callback is still called afterwards.
TEST_F(UacStreamingTest, ACallbackThatThrowsStopsNothing)
{
    ASSERT_NO_FATAL_FAILURE(Open(Headset()));
    int calls = 0;
    auto stream = handle_->start_streaming(intf_, Format(),
                                           [&calls](const uint8_t*, size_t)
                                           {
                                               ++calls;
                                               throw std::runtime_error("full");
                                           });
    ::testing::internal::CaptureStderr();
    FakeBackend::Complete(backend_->Take(), LIBUSB_TRANSFER_COMPLETED, {Packet{{1, 2}}});
    FakeBackend::Complete(backend_->Take(), LIBUSB_TRANSFER_COMPLETED, {Packet{{3, 4}}});
    std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, 2);
    EXPECT_THAT(trace, HasSubstr("/deliver] stream callback threw: full\n"));
    EXPECT_EQ(backend_->InFlight(), 16u);
    StopAndDrain(*stream);
}

// For marked devices the stream discards the first 2 bytes, one 16-bit subframe, and nothing
// later. The count runs across packets: if the first holds only byte 1, it is used up entirely and
// not delivered, and the next packet {2, 3, 4} loses one more byte and delivers {3, 4}. In the
// trace, offset is the number of bytes skipped in that packet and actual_len is what remains.
TEST_F(UacStreamingTest, MarkedDevicesDropOneSubframeOnceAtTheStart)
{
    struct
    {
        const char* name;
        std::vector<Packet> first;
        // Includes the packet of the second transfer, which must arrive whole because the drop
        // happens only once.
        std::vector<Bytes> delivered;
        std::vector<const char*> swaps;
    } const cases[] = {
        {"one packet holds the subframe",
         {Packet{{1, 2, 3, 4}}, Packet{{5, 6, 7, 8}}},
         {{3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}},
         {"] SWAP CHANNELS packet 0 actual_len=2 offset=2\n"}},
        {"the subframe spans two packets",
         {Packet{{1}}, Packet{{2, 3, 4}}},
         {{3, 4}, {9, 10, 11, 12}},
         {"] SWAP CHANNELS packet 0 actual_len=0 offset=1\n",
          "] SWAP CHANNELS packet 1 actual_len=2 offset=1\n"}},
        {"an empty packet first does not count",
         {Packet{{}}, Packet{{1, 2, 3, 4}}},
         {{3, 4}, {9, 10, 11, 12}},
         {"] SWAP CHANNELS packet 1 actual_len=2 offset=2\n"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        backend_ = std::make_shared<FakeBackend>();
        // TearDown does not empty this list, so bytes of the round before would be counted again.
        received_.clear();
        ASSERT_NO_FATAL_FAILURE(Open(QuirkCaptureStick()));
        auto stream = Start(2);
        ::testing::internal::CaptureStderr();
        FakeBackend::Complete(backend_->Take(), LIBUSB_TRANSFER_COMPLETED, c.first);
        FakeBackend::Complete(backend_->Take(), LIBUSB_TRANSFER_COMPLETED, {Packet{{9, 10, 11, 12}}});
        std::string trace = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(received_, c.delivered);
        // Counting the lines catches a drop that happens too often, which the searches for the
        // expected lines alone would miss.
        size_t swaps = 0;
        for (size_t at = trace.find("SWAP CHANNELS"); at != std::string::npos;
             at = trace.find("SWAP CHANNELS", at + 1))
        {
            ++swaps;
        }
        EXPECT_EQ(swaps, c.swaps.size()) << trace;
        for (const char* swap : c.swaps)
        {
            EXPECT_THAT(trace, HasSubstr(swap));
        }
        StopAndDrain(*stream);
    }
}

// The counterpart of the test above: the value passed to the fixture makes it a device without the
// mark, and all 4 bytes arrive.
TEST_F(UacStreamingTest, UnmarkedDevicesDropNothing)
{
    ASSERT_NO_FATAL_FAILURE(Open(QuirkCaptureStick(0x2110)));
    auto stream = Start(1);
    FakeBackend::Complete(backend_->Take(), LIBUSB_TRANSFER_COMPLETED, {Packet{{1, 2, 3, 4}}});
    EXPECT_THAT(received_, ElementsAre(Bytes{1, 2, 3, 4}));
    StopAndDrain(*stream);
}

// When the device is gone, resubmitting is pointless, so each completion drops its transfer and
// the submissions stay at 16. stop must then return by itself, as no completion is left to wake
// it.
TEST_F(UacStreamingTest, AVanishedDeviceEndsEveryTransferAndStopStillReturns)
{
    ASSERT_NO_FATAL_FAILURE(Open(Headset()));
    auto stream = Start(1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(backend_->CompleteAll(LIBUSB_TRANSFER_NO_DEVICE), 16u);
    std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(backend_->InFlight(), 0u);
    EXPECT_EQ(backend_->Submissions(), 16u);
    EXPECT_THAT(trace, HasSubstr("/cb] finish transfer due to LIBUSB_TRANSFER_NO_DEVICE\n"));
    EXPECT_THAT(trace, HasSubstr("] drop transfer... 16\n"));
    EXPECT_THAT(trace, HasSubstr("] drop transfer... 1\n"));

    // Requests to a vanished device fail too. Neither the return to setting 0 nor the release may
    // keep stop or the destructor from finishing.
    backend_->SetAltSettingResult(LIBUSB_ERROR_NO_DEVICE);
    backend_->SetReleaseResult(LIBUSB_ERROR_NO_DEVICE);
    StopAndDrain(*stream);
    ::testing::internal::CaptureStderr();
    stream.reset();
    trace = ::testing::internal::GetCapturedStderr();
    // A destructor has no way to return an error, so the failed release shows up only in the
    // trace.
    EXPECT_THAT(trace, HasSubstr("] Got error when releasing a stream: LIBUSB_ERROR_NO_DEVICE\n"));
}

TEST_F(UacStreamingTest, CompletionsAfterStopAreNotResubmitted)
{
    ASSERT_NO_FATAL_FAILURE(Open(Headset()));
    auto stream = Start(1);
    // A transfer that completes normally while stop runs is dropped, not sent again.
    auto stopped = std::async(std::launch::async, [&stream] { stream->stop(); });
    // Once all 16 cancels are in, stop is surely under way. Completing a transfer earlier could
    // still lead to a resubmission and make the test depend on timing.
    ASSERT_TRUE(backend_->WaitForCancels(16));
    ::testing::internal::CaptureStderr();
    FakeBackend::Complete(backend_->Take(), LIBUSB_TRANSFER_TIMED_OUT);
    FakeBackend::Complete(backend_->Take(), LIBUSB_TRANSFER_COMPLETED, {Packet{{1, 2}}});
    std::string trace = ::testing::internal::GetCapturedStderr();
    // LIBUSB_ERROR_INTERRUPTED is reported without a request to the back end, as the unchanged
    // count of submissions shows.
    EXPECT_THAT(trace, HasSubstr("/cb] on time out: submit transfer... LIBUSB_ERROR_INTERRUPTED\n"));
    EXPECT_EQ(backend_->Submissions(), 16u);
    // Two transfers have come back already; stop can return only after the other 14.
    backend_->CompleteAll(LIBUSB_TRANSFER_CANCELLED);
    ASSERT_EQ(stopped.wait_for(kLimit), std::future_status::ready);
}

TEST_F(UacStreamingTest, AFailedResubmissionDropsTheTransfer)
{
    ASSERT_NO_FATAL_FAILURE(Open(Headset()));
    auto stream = Start(1);
    // Set after the start, so the 16 first submissions succeed and only the resubmission fails.
    backend_->SetSubmitResult(LIBUSB_ERROR_IO);
    ::testing::internal::CaptureStderr();
    FakeBackend::Complete(backend_->Take(), LIBUSB_TRANSFER_TIMED_OUT);
    std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(trace, HasSubstr("/cb] on time out: submit transfer... LIBUSB_ERROR_IO\n"));
    EXPECT_THAT(trace, HasSubstr("] drop transfer... 16\n"));
    EXPECT_EQ(backend_->InFlight(), 15u);
    // The lost transfer must not be waited for: stop returns once the other 15 are back.
    StopAndDrain(*stream);
}

// A failed submission does not end the start; all 16 are tried, and only when none succeeds is the
// error thrown. By then setting 1 is already selected, so it has to be undone before the exception
// leaves.
TEST_F(UacStreamingTest, NoTransferSubmittedReturnsToSettingZero)
{
    ASSERT_NO_FATAL_FAILURE(Open(Headset()));
    backend_->SetSubmitResult(LIBUSB_ERROR_IO);
    ::testing::internal::CaptureStderr();
    try
    {
        Start(1);
        ADD_FAILURE() << "started";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "No transfers submitted!");
    }
    std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(backend_->AltSettings(), ElementsAre(std::make_pair(1, 1), std::make_pair(1, 0)));
    EXPECT_THAT(trace, HasSubstr("/start] submit transfer 0... LIBUSB_ERROR_IO\n"));
    EXPECT_THAT(trace, HasSubstr("/start] submit transfer 15... LIBUSB_ERROR_IO\n"));
    // The stream handle was built and is gone again: its interface is released.
    EXPECT_THAT(backend_->Releases(), ElementsAre(1));
}

// Transfers that end in an error are not sent again. After 15 such losses one is left, and its
// normal completion still puts it back in flight.
TEST_F(UacStreamingTest, SomeTransfersAreEnough)
{
    ASSERT_NO_FATAL_FAILURE(Open(Headset()));
    auto stream = handle_->start_streaming(intf_, Format(), [](const uint8_t*, size_t) {});
    EXPECT_EQ(backend_->InFlight(), 16u);
    // Losing all but one transfer to errors leaves the stream running on the last one.
    for (int i = 0; i < 15; ++i)
    {
        FakeBackend::Complete(backend_->Take(), LIBUSB_TRANSFER_ERROR);
    }
    FakeBackend::Complete(backend_->Take(), LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(backend_->InFlight(), 1u);
    StopAndDrain(*stream);
}

// stop acts only on a running stream. A second return to setting 0 would show up as an extra pair
// in the recorded settings.
TEST_F(UacStreamingTest, StopBeforeStartOrTwiceDoesNothing)
{
    ASSERT_NO_FATAL_FAILURE(Open(Headset()));
    {
        // Building the handle claims the interface but starts nothing. The inner scope destroys
        // it, so the interface is free again for the stream started below.
        uac_stream_handle_impl idle(handle_, intf_->interface_number(), intf_->altsettings()[0]);
        idle.stop();
        idle.stop();
        EXPECT_THAT(backend_->AltSettings(), IsEmpty());
    }
    EXPECT_THAT(backend_->Releases(), ElementsAre(1));

    auto stream = Start(1);
    StopAndDrain(*stream);
    ::testing::internal::CaptureStderr();
    stream->stop();
    std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(trace, Not(HasSubstr("Stop stream")));
    EXPECT_THAT(backend_->AltSettings(), ElementsAre(std::make_pair(1, 1), std::make_pair(1, 0)));
}

// Frequency requests work on a handle that was never started, since they need only the control
// endpoint.
TEST_F(UacStreamingTest, SamplingFrequencyRequests)
{
    ASSERT_NO_FATAL_FAILURE(Open(Headset()));
    uac_stream_handle_impl stream(handle_, intf_->interface_number(), intf_->altsettings()[0]);
    backend_->SetControlReply({0x44, 0xAC, 0x00});
    // The reply is read lowest byte first: 0x00AC44 is 44100.
    EXPECT_EQ(stream.get_sampling_freq(), 44100u);
    auto controls = backend_->Controls();
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(SetupPacket(controls[0]),
              std::make_tuple(0xA2, 0x81, 0x0100, 0x81, 3u));  // GET_CUR from the endpoint

    // LIBUSB_ERROR_PIPE is how libusb reports a control request that the device does not support.
    // It must reach the caller as an exception from both directions, not as a frequency of 0.
    backend_->SetControlReply({}, LIBUSB_ERROR_PIPE);
    try
    {
        stream.set_sampling_freq(96000);
        FAIL() << "no exception";
    }
    catch (const usb_exception& e)
    {
        EXPECT_STREQ(e.what(), "set_sampling_freq() LIBUSB_ERROR_PIPE");
    }
    EXPECT_THROW(stream.get_sampling_freq(), usb_exception_impl);
}

}  // namespace
}  // namespace uac
