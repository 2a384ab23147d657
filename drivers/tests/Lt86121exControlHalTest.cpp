/*
 * Runs the LT86121EX driver against a simulated chip and checks what arrives in the chip's
 * registers. Commands travel through a mailbox: the driver takes it, waits for the
 * acknowledgement, wipes it, writes header and payload, and hands it back for processing. The
 * audio InfoFrame goes to a bank of its own instead. The tests cover the normal path, a chip that
 * does not answer, a payload that is too long, slow acknowledgements and two threads using one
 * driver object.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "drivers/Lt86121exControlHal.h"
#include "drivers/tests/LtChipBoard.h"
#include "testing/LogCapture.h"

namespace
{

// Counts the acknowledge readings.
class CountingLt86121ex : public SimLt86121ex
{
public:
    CountingLt86121ex() : SimLt86121ex("lt86121ex", nlohmann::json::object()) {}
    uint8_t ReadRegister(uint16_t address) override
    {
        // 0xE0AE is the register the driver polls after each hand-over, so the count tells how
        // long it waited.
        if (address == 0xE0AE)
            ++acknowledgeReads;
        return SimLt86121ex::ReadRegister(address);
    }
    // Atomic because one test drives the chip from two threads.
    std::atomic<unsigned> acknowledgeReads{0};
};

class Lt86121exControlHalTest : public LtChipTest
{
protected:
    // The counting chip has to replace the default model before the board is fitted and opened,
    // and the driver comes last because its constructor already talks to the chip.
    void SetUp() override
    {
        LtChipTest::SetUp();
        m_Board.lt86121ex = std::make_unique<CountingLt86121ex>();
        m_Board.Fit(false, false, true);
        Open();
        m_Hal = std::make_unique<Lt86121exControlHal>(*m_Bus0, m_Gpio);
    }
    // The driver works on the fixture's bus and GPIO objects, so it goes before the base class
    // tears those down.
    void TearDown() override
    {
        m_Hal.reset();
        LtChipTest::TearDown();
    }

    // The cast holds because SetUp() puts a CountingLt86121ex into this slot for every test.
    CountingLt86121ex& Chip() { return static_cast<CountingLt86121ex&>(*m_Board.lt86121ex); }
    // The whole mailbox, 0xE0B0 to 0xE0D1: 34 bytes, of which 4 are the header and 30 the payload.
    std::vector<uint8_t> Mailbox()
    {
        std::vector<uint8_t> bytes;
        for (uint16_t reg = 0xE0B0; reg <= 0xE0D1; ++reg)
            bytes.push_back(Chip().Peek(reg));
        return bytes;
    }
    // Pads with zeros to the full 30-byte payload area, which is what the chip sees after a short
    // command because the driver wipes the mailbox first.
    static std::vector<uint8_t> Payload(std::vector<uint8_t> bytes)
    {
        bytes.resize(30, 0);
        return bytes;
    }

    std::unique_ptr<Lt86121exControlHal> m_Hal;
};

TEST_F(Lt86121exControlHalTest, ConstructionResetsSwitches5vOnAndChecksId)
{
    EXPECT_EQ(Gpio(357), "1");
    EXPECT_EQ(Gpio(356), "1");
    EXPECT_TRUE(m_Hal->VerifyChipId());
    EXPECT_FALSE(Chip().BanksOpen());

    // Both values must drive the 5 V line low. It is switched on again in between, so the second
    // pass sees a real change and not a leftover.
    for (int value : {2, 0})
    {
        m_Hal->SetHdmi5vPower(static_cast<Enable_e>(value));
        EXPECT_EQ(Gpio(356), "0") << value;
        m_Hal->SetHdmi5vPower(ENABLE_ENABLED);
        EXPECT_EQ(Gpio(356), "1");
    }
    EXPECT_EQ(m_Hal->Disable(), 0);
    EXPECT_EQ(Gpio(357), "0");
    m_Hal->Reset();
    EXPECT_EQ(Gpio(357), "1");

    Chip().SetHotPlug(true);
    EXPECT_TRUE(m_Hal->GetHotPlugStatus());
    Chip().SetHotPlug(false);
    EXPECT_FALSE(m_Hal->GetHotPlugStatus());
}

TEST_F(Lt86121exControlHalTest, MailboxCommandsAndTheirPayloads)
{
    const Lt86121exControlHal::Lt86121exAudioMode_e mode = Lt86121exControlHal::LT86121EX_AUDIO_MODE_I2S_HBR;
    const Lt86121exControlHal::Lt86121exAudioSampleRate_e rate =
        Lt86121exControlHal::LT86121EX_AUDIO_SAMPLE_RATE_48000;
    const Lt86121exControlHal::ColorFormatConvert_e color = Lt86121exControlHal::COLOR_FORMAT_CONVERT_3;
    std::vector<unsigned char> avi(17);
    for (size_t i = 0; i < avi.size(); ++i)
        avi[i] = static_cast<unsigned char>(0x82 + i);
    LtCommon::HdrMetaData_t hdr{};
    for (unsigned i = 0; i < LtCommon::HdrMetaData_t::kSize; ++i)
        hdr.Bytes()[i] = static_cast<uint8_t>(0xC0 + i);

    struct Case
    {
        Lt86121exControlHal::Lt86121exCommand_e command;
        // Untyped, so it must point to the type that goes with the command. For the AVI InfoFrame
        // that is the vector object itself and not its bytes.
        const void* data;
        std::vector<uint8_t> payload;
    };
    // HDR_OFF is given the HDR record but must send an empty payload. The one-byte commands send
    // the enum's value, 2 for the audio mode and 0x2B for 48 kHz.
    const Case cases[] = {
        {Lt86121exControlHal::LT86121EX_COMMAND_HDR_OFF, &hdr, Payload({})},
        {Lt86121exControlHal::LT86121EX_COMMAND_AUDIO_MODE, &mode, Payload({2})},
        {Lt86121exControlHal::LT86121EX_COMMAND_AUDIO_SAMPLE_RATE, &rate, Payload({0x2B})},
        {Lt86121exControlHal::LT86121EX_COMMAND_COLOR_FORMAT, &color, Payload({3})},
        {Lt86121exControlHal::LT86121EX_COMMAND_AVI_INFOFRAME, &avi, Payload(avi)},
        {Lt86121exControlHal::LT86121EX_COMMAND_HDR_ON, &hdr,
         std::vector<uint8_t>(hdr.Bytes(), hdr.Bytes() + LtCommon::HdrMetaData_t::kSize)},
        // A shorter command after a longer one: the mailbox is wiped in between.
        {Lt86121exControlHal::LT86121EX_COMMAND_AUDIO_MODE, &mode, Payload({2})},
    };
    LogCapture log("qvl.lt86121excontrolhal");
    for (const auto& c : cases)
    {
        EXPECT_TRUE(m_Hal->Config(c.command, c.data)) << c.command;
        const auto taken = Chip().Commands();
        ASSERT_FALSE(taken.empty());
        EXPECT_EQ(taken.back().code, c.command);
        EXPECT_EQ(taken.back().payload, c.payload) << c.command;
        const auto mailbox = Mailbox();
        EXPECT_EQ(std::vector<uint8_t>(mailbox.begin(), mailbox.begin() + 4),
                  (std::vector<uint8_t>{'W', 'F', static_cast<uint8_t>(c.command), ':'}));
    }
    // One command per case: nothing was sent twice, and construction sent none.
    EXPECT_EQ(Chip().Commands().size(), std::size(cases));
    // The chip answers with the header it processed; the driver logs it.
    EXPECT_EQ(log.Count("Config LT86121EX success, get the response data:"), std::size(cases));
    // The answer is logged as hex bytes. 57 46 is "WF" and 3A the colon, so 39 is the command code
    // between them.
    EXPECT_TRUE(log.Contains("57 46 39 3A"));
}

TEST_F(Lt86121exControlHalTest, ChipThatNeverAnswersLeavesTheMailboxAlone)
{
    Chip().SetAnswering(false);
    // Removes any acknowledgement left from before, which the driver could otherwise take for an
    // answer to its request.
    Chip().Poke(0xE0AE, 0);
    std::vector<uint8_t> pattern(34);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<uint8_t>(0x5A ^ i);
    Chip().SetRegisters(0xE0B0, pattern);
    Chip().acknowledgeReads = 0;

    LogCapture log("qvl.lt86121excontrolhal");
    const Lt86121exControlHal::Lt86121exAudioMode_e mode = Lt86121exControlHal::LT86121EX_AUDIO_MODE_I2S_PCM;
    EXPECT_FALSE(m_Hal->Config(Lt86121exControlHal::LT86121EX_COMMAND_AUDIO_MODE, &mode));
    // The wait is bounded. After 51 readings without an answer Config() gives up, and since it has
    // not been given the mailbox it must not wipe or write it, which the pattern check confirms.
    EXPECT_EQ(Chip().acknowledgeReads.load(), 51u);
    EXPECT_EQ(Mailbox(), pattern);
    EXPECT_TRUE(Chip().Commands().empty());
    EXPECT_TRUE(log.Contains("SetI2cCommunication(): Lt86121ex i2c not ready[value=0], return."));
    EXPECT_FALSE(log.Contains("success"));
}

TEST_F(Lt86121exControlHalTest, AviLongerThanThePayloadAreaIsRefused)
{
    // 0xE0D2 is the first register behind the mailbox. The payload starts at 0xE0B4, so a 31st
    // byte would land here and replace the marker.
    Chip().Poke(0xE0D2, 0x99);
    Chip().acknowledgeReads = 0;
    const std::vector<unsigned char> tooLong(31, 0x11);
    EXPECT_FALSE(m_Hal->Config(Lt86121exControlHal::LT86121EX_COMMAND_AVI_INFOFRAME, &tooLong));
    EXPECT_EQ(Chip().acknowledgeReads.load(), 0u);  // the mailbox was not even taken
    EXPECT_EQ(Chip().Peek(0xE0D2), 0x99);
    // The lower-level call has to refuse the long packet too, since it can be reached without
    // Config().
    EXPECT_LT(m_Hal->ConfigAviPacket(&tooLong), 0);
    EXPECT_EQ(Chip().Peek(0xE0D2), 0x99);

    // Exactly 30 bytes is the longest packet that is accepted. It fills the area up to 0xE0D1 and
    // leaves the marker alone.
    const std::vector<unsigned char> fits(30, 0x22);
    EXPECT_TRUE(m_Hal->Config(Lt86121exControlHal::LT86121EX_COMMAND_AVI_INFOFRAME, &fits));
    EXPECT_EQ(Chip().Commands().back().payload, std::vector<uint8_t>(fits.begin(), fits.end()));
    EXPECT_EQ(Chip().Peek(0xE0D2), 0x99);
}

// The audio InfoFrame the digital audio driver builds for coding 1, two channels, 48 kHz,
// 16 bit, stereo layout: 84 01 0A, checksum, 11 0D 00 00 and six zeros.
TEST_F(Lt86121exControlHalTest, AudioInfoFrameGoesToBankEb)
{
    LtCommon::AudioInfoFrame_u frame{};
    frame.bytes[0] = 0x84;
    frame.bytes[1] = 0x01;
    frame.bytes[2] = 0x0A;
    frame.bytes[4] = 1 << 4 | 1;
    frame.bytes[5] = 3 << 2 | 1;
    frame.bytes[7] = 0;
    // Has to come after the other bytes are filled in. They add up to 0xAD, and 0x100 - 0xAD is
    // 0x53, which brings the whole frame to 0 modulo 256.
    frame.bytes[3] = LtCommon::CalculateAudioInfoFrameCheckSum(frame);
    EXPECT_EQ(frame.bytes[3], 0x53);

    LogCapture log("qvl.lt86121excontrolhal");
    EXPECT_EQ(m_Hal->WriteAudioInfoFrame(frame), 0);
    std::vector<uint8_t> written;
    // 14 registers, one for each byte of the frame including its header and checksum.
    for (uint16_t reg = 0xEBB1; reg <= 0xEBBE; ++reg)
        written.push_back(Chip().Peek(reg));
    EXPECT_EQ(written, (std::vector<uint8_t>{0x84, 0x01, 0x0A, 0x53, 0x11, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(Chip().BanksOpen());
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_EQ(log.Lines().front(),
              "WriteAudioInfoFrame(): Config LT86121EX audio infoframe success, EBB1=0x84");
}

// The chip's processor takes its time over each hand-over: the driver polls until the
// acknowledgement shows. Its sequence with the wait left out loses the command.
TEST_F(Lt86121exControlHalTest, HandOversWaitForTheChip)
{
    using Hal = Lt86121exControlHal;
    // An acknowledgement now shows at the sixth reading. Config() hands the mailbox over twice,
    // once to take it and once to have it processed, which makes 12 readings.
    Chip().SetAckPolls(5);
    const Hal::Lt86121exAudioMode_e mode = Hal::LT86121EX_AUDIO_MODE_I2S_HBR;
    Chip().acknowledgeReads = 0;
    EXPECT_TRUE(m_Hal->Config(Hal::LT86121EX_COMMAND_AUDIO_MODE, &mode));
    EXPECT_EQ(Chip().acknowledgeReads.load(), 12u) << "six readings per hand-over";
    ASSERT_EQ(Chip().Commands().size(), 1u);
    EXPECT_EQ(Chip().Commands().back().payload, Payload({2}));

    // Config's steps with the wait for the chip to let go of the mailbox left out: the
    // hand-back is acknowledged, but the chip never took the command.
    auto takeWithoutWaiting = [&]
    {
        // Register 0xFF selects the bank, so 0xDE here and 0xAE further down mean 0xE0DE and
        // 0xE0AE.
        EXPECT_EQ(m_Hal->WriteRegister(0xFF, 0xE0), 0);
        EXPECT_EQ(m_Hal->WriteRegister(0xDE, Hal::LT86121EX_WRITE_FLAG_TAKE), 0);
    };
    takeWithoutWaiting();
    EXPECT_EQ(m_Hal->WipeData(), 0);
    EXPECT_EQ(m_Hal->WriteCommand(Hal::LT86121EX_COMMAND_AUDIO_MODE), 0);
    EXPECT_EQ(m_Hal->SwitchAudioMode(&mode), 0);
    // The call reports success although the command count stays at 1. A true result says that the
    // hand-back was acknowledged, not that a command was taken.
    EXPECT_TRUE(m_Hal->SetI2cCommunication(Hal::LT86121EX_WRITE_FLAG_PROCESS));
    EXPECT_EQ(Chip().Commands().size(), 1u);

    // A hand-over read once instead of polled is not acknowledged yet.
    unsigned char acknowledge = 0;
    takeWithoutWaiting();
    EXPECT_EQ(m_Hal->ReadRegister(0xAE, &acknowledge), 0);
    EXPECT_NE(acknowledge, Hal::LT86121EX_WRITE_FLAG_TAKE);
    // Gives the mailbox back, so the take above is not left open at the end of the test.
    EXPECT_TRUE(m_Hal->SetI2cCommunication(Hal::LT86121EX_WRITE_FLAG_PROCESS));
}

// The audio driver writes InfoFrames while the output component sends mailbox commands
// from another thread: every command is taken as sent and the InfoFrame lands whole.
TEST_F(Lt86121exControlHalTest, AudioInfoFramesAndMailboxCommandsFromTwoThreads)
{
    using Hal = Lt86121exControlHal;
    LtCommon::AudioInfoFrame_u frame{};
    for (unsigned i = 0; i < LtCommon::AudioInfoFrame_u::kSize; ++i)
        frame.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    // Neighbouring commands carry different rates, so one that was lost, repeated or overwritten
    // shows up as a wrong payload at its index.
    const Hal::Lt86121exAudioSampleRate_e rates[] = {Hal::LT86121EX_AUDIO_SAMPLE_RATE_44100,
                                                     Hal::LT86121EX_AUDIO_SAMPLE_RATE_48000,
                                                     Hal::LT86121EX_AUDIO_SAMPLE_RATE_96000};
    constexpr unsigned kCommands = 12;

    std::atomic<bool> sent{false};
    std::atomic<unsigned> frames{0};
    std::atomic<unsigned> failedFrames{0};
    std::thread audio(
        [&]
        {
            // Writes at least one frame and goes on until the last command is out, so the two
            // kinds of access overlap for the whole loop below.
            do
            {
                if (m_Hal->WriteAudioInfoFrame(frame) != 0)
                    ++failedFrames;
                ++frames;
            } while (!sent.load());
        });
    // Waits until the audio thread is really running; otherwise the commands could be finished
    // before its first write.
    while (frames.load() == 0)
        std::this_thread::yield();
    unsigned refused = 0;
    for (unsigned i = 0; i < kCommands; ++i)
        if (!m_Hal->Config(Hal::LT86121EX_COMMAND_AUDIO_SAMPLE_RATE, &rates[i % 3]))
            ++refused;
    sent = true;
    // The thread is joined before the first ASSERT. A fatal assertion returns from the test, and
    // destroying a thread that is still joinable would end the process.
    audio.join();

    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(failedFrames.load(), 0u);
    const auto taken = Chip().Commands();
    ASSERT_EQ(taken.size(), kCommands) << "over " << frames.load() << " InfoFrame writes";
    for (unsigned i = 0; i < kCommands; ++i)
    {
        EXPECT_EQ(taken[i].code, Hal::LT86121EX_COMMAND_AUDIO_SAMPLE_RATE) << i;
        EXPECT_EQ(taken[i].payload, Payload({static_cast<uint8_t>(rates[i % 3])})) << i;
    }
    std::vector<uint8_t> written;
    for (uint16_t reg = 0xEBB1; reg <= 0xEBBE; ++reg)
        written.push_back(Chip().Peek(reg));
    EXPECT_EQ(written, std::vector<uint8_t>(frame.bytes, frame.bytes + LtCommon::AudioInfoFrame_u::kSize));
    EXPECT_FALSE(Chip().BanksOpen());
}

}  // namespace
