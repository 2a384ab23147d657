// The digital audio paths: register traces through a recording window and the output
// chip's commands and audio InfoFrame through the LT86121EX model.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "drivers/DigitalAudioHal.h"
#include "drivers/Lt86121exControlHal.h"
#include "drivers/MemAdapter.h"
#include "drivers/tests/PeripheralBoard.h"
#include "sim/models/SimAudioInterface.h"
#include "sim/models/SimLt86121ex.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockPump.h"
#include "testing/system/RecordingMemAdapter.h"

namespace
{

using Writes = std::vector<std::pair<unsigned, unsigned>>;

// Runs DigitalAudioHal against two observers: m_Fpga records its FPGA register traffic, and m_Chip
// carries its chip traffic over the board's bus to the LT86121EX model. A test calls the HAL, then
// compares the recorded writes or reads commands and registers back from the model.
class DigitalAudioHalTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The chip driver's reset pulse and handshake polls run on the clock.
        m_Pump = std::make_unique<ManualClockPump>();
        // The chip driver needs the running pump, and the HAL is built on the chip driver, so the
        // three are created in this order.
        m_Chip = std::make_unique<Lt86121exControlHal>(m_Board.Bus0(), m_Board.Gpio());
        m_Digital = std::make_unique<DigitalAudioHal>(m_Fpga, *m_Chip);
    }
    void TearDown() override
    {
        // Reverse of SetUp: the HAL goes before the chip driver it was built on, and the pump goes
        // last so the clock still runs while the driver is destroyed.
        m_Digital.reset();
        m_Chip.reset();
        m_Pump.reset();
    }

    SimLt86121ex& Model() { return m_Board.Model<SimLt86121ex>("lt86121ex"); }
    // The payload byte of the last command the chip took with this code, -1 when none.
    int LastCommand(uint8_t code)
    {
        // Searched from the newest command back, so earlier commands with the same code don't hide
        // the latest. A result of -1 can also mean that the command was found with an empty
        // payload.
        const auto commands = Model().Commands();
        for (auto it = commands.rbegin(); it != commands.rend(); ++it)
        {
            if (it->code == code)
                return it->payload.empty() ? -1 : it->payload[0];
        }
        return -1;
    }

    PeripheralBoard m_Board{true};
    RecordingMemAdapter m_Fpga;
    std::unique_ptr<ManualClockPump> m_Pump;
    std::unique_ptr<Lt86121exControlHal> m_Chip;
    std::unique_ptr<DigitalAudioHal> m_Digital;
};

TEST_F(DigitalAudioHalTest, Registers)
{
    DigitalAudioHal& digital = *m_Digital;
    // Each step pairs a call with the exact {address, value} writes it must cause. Order counts:
    // SetInput must write 1 and then 0 to 0x9068C, the same values as a close followed by an open.
    const std::pair<std::function<void()>, Writes> steps[] = {
        {[&] { digital.OpenI2sInput(); }, {{0x9068C, 0}}},
        {[&] { digital.CloseI2sInput(); }, {{0x9068C, 1}}},
        {[&] { digital.SetInput(); }, {{0x9068C, 1}, {0x9068C, 0}}},
        {[&] { digital.OpenAudioRx(); }, {{0x90688, 1}}},
        {[&] { digital.CloseAudioRx(); }, {{0x90688, 0}}},
        {[&] { digital.SetAudioInputMode(DigitalAudioHal::DIGITAL_AUDIO_MODE_RAW); }, {{0x90680, 3}}},
        {[&] { digital.SetAudioOutputMode(DigitalAudioHal::DIGITAL_AUDIO_MODE_IP_STREAM); }, {{0x906C0, 4}}},
        {[&] { digital.SetOutput(2); }, {{0x906CC, 2}}},
        {[&] { digital.SetOutputVolume(77); }, {{0x906D4, 77}}},
        // A transmitter feeds both transmit paths and leaves the HDMI audio flag alone.
        {[&]
         { digital.SetAudioSource(UNIT_MODE_TRANSMITTER, INPUT_AUDIO_SOURCE_HDMI, AUDIO_CODEC_TYPE_PCM); },
         {{0x908A0, 0}, {0x90608, 0}}},
        {[&]
         { digital.SetAudioSource(UNIT_MODE_TRANSMITTER, INPUT_AUDIO_SOURCE_ANALOG, AUDIO_CODEC_TYPE_PCM); },
         {{0x908A0, 3}, {0x90608, 3}}},
        {[&] { digital.SetAudioSource(UNIT_MODE_RECEIVER, INPUT_AUDIO_SOURCE_HDMI, AUDIO_CODEC_TYPE_PCM); },
         {{0x906C4, 1}, {0x906C8, 0}}},
        {[&] {
             // Compressed IP stream audio selects 5 in 0x906C8 and clears 0x906C4, which is 1 only
             // in the HDMI receiver step. The UNIT_MODE_NONE step below expects the same register
             // pair as a receiver.
             digital.SetAudioSource(UNIT_MODE_RECEIVER, INPUT_AUDIO_SOURCE_IP_STREAM,
                                    AUDIO_CODEC_TYPE_COMPRESSED);
         },
         {{0x906C4, 0}, {0x906C8, 5}}},
        {[&] { digital.SetAudioSource(UNIT_MODE_NONE, INPUT_AUDIO_SOURCE_DANTE, AUDIO_CODEC_TYPE_PCM); },
         {{0x906C4, 0}, {0x906C8, 2}}},
    };
    for (size_t i = 0; i < std::size(steps); ++i)
    {
        SCOPED_TRACE(::testing::Message() << "step " << i);
        // Without this, the writes of earlier steps would still be in the trace and the exact
        // comparison would fail.
        m_Fpga.ClearTrace();
        steps[i].first();
        EXPECT_EQ(m_Fpga.Writes(), steps[i].second);
    }
}

TEST_F(DigitalAudioHalTest, MeasuredPcmRateSnapsToItsBand)
{
    // A band reaches 1000 Hz to either side of its nominal rate, ends included: 31000 and 33000
    // both give 32000, while 30999 and 33001 give 0.
    const std::pair<unsigned, unsigned> cases[] = {
        {0, 0},           {30999, 0},       {31000, 32000},   {33000, 32000},   {33001, 0},
        {43099, 0},       {44100, 44100},   {45100, 44100},   {45101, 0},       {47000, 48000},
        {49000, 48000},   {87200, 88200},   {89200, 88200},   {95000, 96000},   {97001, 0},
        {175400, 176400}, {177400, 176400}, {191000, 192000}, {193000, 192000}, {193001, 0},
    };
    for (const auto& [measured, rate] : cases)
    {
        SCOPED_TRACE(::testing::Message() << "measured " << measured);
        m_Fpga.Preset(0x906B4, measured);
        EXPECT_EQ(m_Digital->GetNonStandardPcmSampleRate(), rate);
    }
}

TEST_F(DigitalAudioHalTest, OutputChipAudioModeAndSampleRateCommands)
{
    LogCapture log("quorvale.digitalAudioHal");
    struct ModeCase
    {
        int mode;
        int sent;  // -1: nothing sent
        const char* message;
    };
    // The byte sent is not the mode number: modes 2 and 3 send 3 and 2. Mode 7 behaves as mode 1,
    // and modes 0 and 5 only log.
    const ModeCase modes[] = {
        {1, 1, "SetLontiumAudioMode() audio mode: iis pcm"},
        {2, 3, "SetLontiumAudioMode() audio mode: iis pcm multichannel"},
        {3, 2, "SetLontiumAudioMode() audio mode: iis raw hbr"},
        {4, 0, "SetLontiumAudioMode() audio mode: spdif raw"},
        {7, 1, "SetLontiumAudioMode() audio mode: iis pcm"},
        {0, -1, "SetLontiumAudioMode() audio mode: auto"},
        {5, -1, "SetLontiumAudioMode() audio mode: auto"},
    };
    for (const ModeCase& c : modes)
    {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode);
        // The count is what shows that nothing was sent, since LastCommand would still find the
        // '9' command of an earlier mode.
        const size_t before = Model().Commands().size();
        log.Clear();
        m_Digital->SetLontiumAudioMode(static_cast<AudioMode_e>(c.mode));
        EXPECT_EQ(log.Lines(), std::vector<std::string>{c.message});
        if (c.sent < 0)
        {
            EXPECT_EQ(Model().Commands().size(), before);
        }
        else
        {
            ASSERT_EQ(Model().Commands().size(), before + 1);
            EXPECT_EQ(LastCommand('9'), c.sent);
        }
    }

    // Rates 0 and 8 lie outside 1 to 7 and fall back to the byte of rate 3, 0x2B. Rate 0 comes
    // after rate 7, so the model must have taken a new command to replace 0xEB.
    const std::pair<int, int> rates[] = {{1, 0x3B}, {2, 0x0B}, {3, 0x2B}, {4, 0x8B}, {5, 0xAB},
                                         {6, 0xCB}, {7, 0xEB}, {0, 0x2B}, {8, 0x2B}};
    for (const auto& [rate, sent] : rates)
    {
        SCOPED_TRACE(::testing::Message() << "rate " << rate);
        m_Digital->SetLontiumAudioSampleRate(static_cast<AudioSampleRate_e>(rate));
        EXPECT_EQ(LastCommand('3'), sent);
    }
}

TEST_F(DigitalAudioHalTest, OutputAudioInfoFrame)
{
    // The second argument is the channel count minus one. The checksum follows the three header
    // bytes: 0x84 + 0x01 + 0x0A + 0x11 + 0x0D is 0xAD, and 0x53 brings the sum to 0x100.
    m_Digital->SetOutputAudioInfoFrame(1, 1, 3, 1, 0);
    std::vector<uint8_t> frame;
    for (uint16_t reg = 0xEBB1; reg <= 0xEBBE; ++reg)
        frame.push_back(Model().Peek(reg));
    // CTA-861 audio InfoFrame: PCM, 2 channels, 48 kHz, 16 bit; the bytes sum to 0.
    EXPECT_EQ(frame, (std::vector<uint8_t>{0x84, 0x01, 0x0A, 0x53, 0x11, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0}));

    // Large field values show the packing: 1 << 4 | 7 gives 0x17, 7 << 2 | 3 gives 0x1F, and the
    // last argument lands unchanged in 0xEBB8.
    m_Digital->SetOutputAudioInfoFrame(1, 7, 7, 3, 0x13);
    unsigned sum = 0;
    for (uint16_t reg = 0xEBB1; reg <= 0xEBBE; ++reg)
        sum += Model().Peek(reg);
    EXPECT_EQ(sum % 256, 0u);
    EXPECT_EQ(Model().Peek(0xEBB5), 0x17);
    EXPECT_EQ(Model().Peek(0xEBB6), 0x1F);
    EXPECT_EQ(Model().Peek(0xEBB8), 0x13);
}

TEST_F(DigitalAudioHalTest, MeasuredRateFromTheBoardsAudioReceiver)
{
    // This HAL reads through a MemAdapter instead of the recording window, so the measured rate
    // comes from the board's audio model and not from a preset register.
    MemAdapter fpga(0x80000000U, 0x20000000U);
    DigitalAudioHal digital(fpga, *m_Chip);
    SimAudioInterface& model = m_Board.Model<SimAudioInterface>("audiointerface");
    // 44150 is 50 Hz off 44100 and snaps to it; 40000 lies between the bands ending at 33000 and
    // starting at 43100, so it gives 0.
    model.SetPcmRate(44150);
    EXPECT_EQ(digital.GetNonStandardPcmSampleRate(), 44100u);
    model.SetPcmRate(40000);
    EXPECT_EQ(digital.GetNonStandardPcmSampleRate(), 0u);
}

}  // namespace
