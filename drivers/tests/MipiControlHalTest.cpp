// The MIPI bridge control: register traces through a recording window, the receiver chip's
// input and audio settings through the LT8668SX model, the reset sequence on the clock, and
// the control register shared by two threads.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "drivers/Lt8668sxControlHal.h"
#include "drivers/Lt8668sxFlash.h"
#include "drivers/MemAdapter.h"
#include "drivers/MipiControlHal.h"
#include "drivers/tests/PeripheralBoard.h"
#include "sim/models/SimLt8668sx.h"
#include "sim/models/SimMipiBridge.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockPump.h"
#include "testing/SteppedRun.h"
#include "testing/system/RecordingMemAdapter.h"

namespace
{

using Access = RecordingMemAdapter::Access;
using Writes = std::vector<std::pair<unsigned, unsigned>>;

constexpr uint16_t CHIP_INPUT = 0xE0B0;       // 0x11 HDMI, 0x22 USB-C
constexpr uint16_t CHIP_AUDIO_MODE = 0xE618;  // 1 S/PDIF, 0 I2S

// The FPGA side is a plain recording window, while the receiver chip is a model on the simulated
// I2C bus. A test therefore checks register accesses in m_Fpga and chip settings through Chip().
class MipiControlHalTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        {
            // The chip driver pulses its reset on the clock while it is built.
            ManualClockPump pump;
            m_Chip = std::make_unique<Lt8668sxControlHal>(m_Board.Bus1(), m_Board.Gpio());
        }
        m_Mipi = std::make_unique<MipiControlHal>(m_Fpga, m_Board.Gpio(), *m_Chip);
        // Both registers start with values that no setting tested here produces (inputs are 0x11
        // or 0x22, audio modes 1 or 0), so a register still holding 0x00 or 0xAA afterwards was
        // left alone.
        Chip().Poke(CHIP_INPUT, 0x00);
        Chip().Poke(CHIP_AUDIO_MODE, 0xAA);
    }

    SimLt8668sx& Chip() { return m_Board.Model<SimLt8668sx>("lt8668sx"); }

    static DisplayType_e Format1080p60()
    {
        return IpmxCommon::GetTranslateVideoFormat(
            IpmxCommon::VideoInfo_t{1920, 1080, VIDEO_FRAME_RATE_60, 2});
    }

    // The order of these members matters: they are destroyed in reverse, so m_Mipi goes first and
    // m_Chip next, before the window and the board they were built on. The true puts the LT8668SX
    // model on the bus, which Chip() needs.
    PeripheralBoard m_Board{true};
    RecordingMemAdapter m_Fpga;
    std::unique_ptr<Lt8668sxControlHal> m_Chip;
    std::unique_ptr<MipiControlHal> m_Mipi;
};

TEST_F(MipiControlHalTest, OpenAndCloseTheBlocks)
{
    m_Mipi->OpenMipiRx();
    m_Mipi->OpenMipiTx();
    m_Mipi->CloseMipiRx();
    m_Mipi->CloseMipiTx();
    // Each block has its own register, 0x901AC for receive and 0x901B0 for transmit; opening
    // writes 3 and closing writes 0, with no effect on the other block.
    EXPECT_EQ(m_Fpga.Writes(), (Writes{{0x901AC, 3}, {0x901B0, 3}, {0x901AC, 0}, {0x901B0, 0}}));
}

TEST_F(MipiControlHalTest, ReceivePathWithAndWithoutLoopThrough)
{
    const DisplayType_e format = Format1080p60();
    const auto timing = IpmxCommon::GetVideoTimingInfo(format, VIDEO_TIMING_STANDARD_CTA861);
    ASSERT_EQ(timing.hTotal, 2200u);
    ASSERT_EQ(timing.vTotal, 1125u);
    // Both words carry the horizontal value in the low 16 bits and the vertical one in the high 16
    // bits. The blanking is total minus active: 2200 - 1920 = 280 pixels and 1125 - 1080 = 45
    // lines.
    const unsigned size = 1920 + (1080 << 16);
    const unsigned blanking = 280 + (45 << 16);

    m_Mipi->SetMipiRx(format, INPUT_TYPE_USBC, ENABLE_ENABLED, VIDEO_CHROMA_FORMAT_422, VIDEO_COLOR_DEPTH_10,
                      VIDEO_TIMING_STANDARD_CTA861);
    // With loop-through enabled, the data type (12 for 4:2:2 at 10 bits) and the blanking are
    // written too. The size word comes last.
    EXPECT_EQ(m_Fpga.Writes(),
              (Writes{{0x906C4, 1}, {0x901CC, 12}, {0x90198, 1}, {0x901C0, blanking}, {0x901D0, size}}));
    EXPECT_EQ(Chip().Peek(CHIP_INPUT), 0x22);

    m_Fpga.ClearTrace();
    m_Mipi->SetMipiRx(format, INPUT_TYPE_HDMI, ENABLE_DISABLED, VIDEO_CHROMA_FORMAT_RGB, VIDEO_COLOR_DEPTH_8,
                      VIDEO_TIMING_STANDARD_CTA861);
    // With loop-through disabled, the data type and blanking registers are not written at all, so
    // they keep what the earlier call left there. Only the two zeroed switches and the size
    // appear.
    EXPECT_EQ(m_Fpga.Writes(), (Writes{{0x906C4, 0}, {0x90198, 0}, {0x901D0, size}}));
    EXPECT_EQ(Chip().Peek(CHIP_INPUT), 0x11);
}

TEST_F(MipiControlHalTest, ReceivePathRefusesInputTypeZero)
{
    LogCapture log("quorvale.mipicontrolhal");
    m_Mipi->SetMipiRx(Format1080p60(), INPUT_TYPE_NONE, ENABLE_ENABLED, VIDEO_CHROMA_FORMAT_RGB,
                      VIDEO_COLOR_DEPTH_8, VIDEO_TIMING_STANDARD_CTA861);
    // The whole trace is checked, not just the writes: the refusal comes before the first register
    // access, and the chip's input keeps its starting value as well.
    EXPECT_TRUE(m_Fpga.Trace().empty());
    EXPECT_EQ(Chip().Peek(CHIP_INPUT), 0x00);
    EXPECT_TRUE(log.Contains("SetMipiRx() Invalid parameter: inputType=0"));
}

TEST_F(MipiControlHalTest, TransmitPathAndLoopBack)
{
    const DisplayType_e format = Format1080p60();
    const unsigned size = 1920 + (1080 << 16);
    const unsigned blanking = 280 + (45 << 16);
    // With all three low bits set beforehand, the trace shows that the transmit path clears bit 0
    // alone: 0x7 becomes 0x6, and bits 1 and 2 survive the read-modify-write.
    m_Fpga.Preset(0x90198, 0x7);
    m_Mipi->SetMipiTx(format, VIDEO_CHROMA_FORMAT_422, VIDEO_COLOR_DEPTH_10, VIDEO_TIMING_STANDARD_CTA861);
    EXPECT_EQ(m_Fpga.Trace(), (std::vector<Access>{{true, 0x901CC, 12},
                                                   {false, 0x90198, 0x7},
                                                   {true, 0x90198, 0x6},
                                                   {true, 0x901C0, blanking},
                                                   {true, 0x901D0, size}}));

    m_Fpga.ClearTrace();
    m_Mipi->SetLoopBack(format, INPUT_TYPE_USBC, VIDEO_CHROMA_FORMAT_RGB, VIDEO_COLOR_DEPTH_12,
                        VIDEO_TIMING_STANDARD_CTA861);
    // Loop-back sets bit 0 again, starting from the 0x6 the window kept from the transmit call.
    // Here the control register changes before the data type is written, the reverse of the
    // transmit order, and the exact trace pins both orders.
    EXPECT_EQ(m_Fpga.Trace(), (std::vector<Access>{{false, 0x90198, 0x6},
                                                   {true, 0x90198, 0x7},
                                                   {true, 0x901CC, 62},
                                                   {true, 0x901C0, blanking},
                                                   {true, 0x901D0, size}}));
    EXPECT_EQ(Chip().Peek(CHIP_INPUT), 0x22);
}

TEST_F(MipiControlHalTest, DataTypeOfEveryChromaFormatAndDepth)
{
    // Rows: chroma format 0 (unset), RGB, 4:2:0, 4:2:2, 4:4:4; columns: depth unset, 8, 10, 12.
    const unsigned expected[5][4] = {
        {12, 12, 12, 12}, {62, 62, 62, 62}, {44, 44, 61, 61}, {44, 44, 12, 28}, {62, 62, 62, 62},
    };
    // The check goes through both steps, from format and depth to a colour space and from that to
    // the data type, so a change in either the translation or the data type list shows up here.
    for (int chroma = 0; chroma < 5; ++chroma)
    {
        for (int depth = 0; depth < 4; ++depth)
        {
            SCOPED_TRACE(::testing::Message() << "chroma " << chroma << " depth " << depth);
            const auto space = m_Mipi->GetTranslateColorSpace(static_cast<VideoChromaFormat_e>(chroma),
                                                              static_cast<VideoColorDepth_e>(depth));
            EXPECT_EQ(MipiControlHal::GetDataType(space), expected[chroma][depth]);
        }
    }

    // Outside the table: the unset entry and a warning, never a read past the table.
    LogCapture log("quorvale.mipicontrolhal");
    // Each index is tried out of range by itself and then both together. {1, 4} matters most: in a
    // flat table of 4 columns it would land on 1 * 4 + 4 = 8, a valid entry of another row, so the
    // depth needs a check of its own.
    const std::pair<int, int> outside[] = {{5, 1}, {1, 4}, {-1, 0}, {0, -3}, {0x7FFFFFFF, 0x7FFFFFFF}};
    for (const auto& [chroma, depth] : outside)
    {
        SCOPED_TRACE(::testing::Message() << "chroma " << chroma << " depth " << depth);
        // Without this, the warning from an earlier pair would satisfy the check for a later one.
        log.Clear();
        EXPECT_EQ(m_Mipi->GetTranslateColorSpace(static_cast<VideoChromaFormat_e>(chroma),
                                                 static_cast<VideoColorDepth_e>(depth)),
                  4);
        EXPECT_TRUE(log.Contains("outside the table"));
    }

    // Colour spaces above 11 have no data type.
    EXPECT_EQ(MipiControlHal::GetDataType(static_cast<MipiControlHal::ColorSpace_e>(11)), 29u);
    EXPECT_EQ(MipiControlHal::GetDataType(static_cast<MipiControlHal::ColorSpace_e>(12)), 0u);
    EXPECT_EQ(MipiControlHal::GetDataType(static_cast<MipiControlHal::ColorSpace_e>(-1)), 0u);
    // An unknown colour space does not stop the write: space 3 stores its data type 44, while
    // space 12 stores 0. The translations above added nothing to the trace, so these two writes
    // are all there is.
    m_Mipi->SetVideoFormat(1, 2, static_cast<MipiControlHal::ColorSpace_e>(3));
    m_Mipi->SetVideoFormat(1, 2, static_cast<MipiControlHal::ColorSpace_e>(12));
    EXPECT_EQ(m_Fpga.Writes(), (Writes{{0x901CC, 44}, {0x901CC, 0}}));
}

TEST_F(MipiControlHalTest, BypassAndBlackFrameBits)
{
    struct Case
    {
        unsigned before;
        std::function<void(MipiControlHal&)> call;
        unsigned after;
    };
    // Bit 0 is the bypass and bits 1 and 2 hold the black frame choice. A black frame call
    // replaces just those two bits: from 0x3, BLACK with false gives 0x5 (field 2), and with true
    // gives 0x3 (field 1). NONE clears the field whatever the flag, and 0xF6 to 0xF0 shows the
    // higher bits surviving. An enum value outside the known ones writes 0 to the whole register.
    const Case cases[] = {
        {0x6, [](MipiControlHal& m) { m.SetByPass(MipiControlHal::BYPASS_ON); }, 0x7},
        {0x7, [](MipiControlHal& m) { m.SetByPass(MipiControlHal::BYPASS_OFF); }, 0x6},
        {0x7, [](MipiControlHal& m) { m.SetByPass(static_cast<MipiControlHal::ByPass_e>(5)); }, 0x0},
        {0x3, [](MipiControlHal& m) { m.SetBlackFrame(MipiControlHal::OUTPUT_BLACK_FRAME_BLACK, false); },
         0x5},
        {0x5, [](MipiControlHal& m) { m.SetBlackFrame(MipiControlHal::OUTPUT_BLACK_FRAME_BLACK, true); },
         0x3},
        {0x7, [](MipiControlHal& m) { m.SetBlackFrame(MipiControlHal::OUTPUT_BLACK_FRAME_NONE, true); }, 0x1},
        {0xF6, [](MipiControlHal& m) { m.SetBlackFrame(MipiControlHal::OUTPUT_BLACK_FRAME_NONE, false); },
         0xF0},
        {0x7,
         [](MipiControlHal& m) { m.SetBlackFrame(static_cast<MipiControlHal::OutputBlackFrame_e>(2), true); },
         0x0},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(::testing::Message() << "case " << i);
        // The window keeps the result of the previous case, so the starting value has to be set
        // anew each time. Preset leaves no trace entry, and each case must then show exactly one
        // read followed by one write.
        m_Fpga.Preset(0x90198, cases[i].before);
        m_Fpga.ClearTrace();
        cases[i].call(*m_Mipi);
        EXPECT_EQ(m_Fpga.Trace(),
                  (std::vector<Access>{{false, 0x90198, cases[i].before}, {true, 0x90198, cases[i].after}}));
    }
}

TEST_F(MipiControlHalTest, StatusWords)
{
    m_Fpga.Preset(0x90180, 0x1234);
    m_Fpga.Preset(0x90184, 0x5678);
    EXPECT_EQ(m_Mipi->GetMipiPort0VideoFormat(), 0x1234u);
    EXPECT_EQ(m_Mipi->GetMipiPort1VideoFormat(), 0x5678u);
    EXPECT_EQ(m_Mipi->GetMipiTxReady(), 1u);
    // The status is 1 only in the pair where both words are non-zero; a zero in either one gives
    // 2. Testing 5 and 0 both ways round catches a check that looks at one word alone.
    const std::pair<std::pair<unsigned, unsigned>, unsigned> cases[] = {
        {{0, 0}, 2}, {{0, 5}, 2}, {{5, 0}, 2}, {{5, 1}, 1}};
    for (const auto& [words, status] : cases)
    {
        m_Fpga.Preset(0x901C4, words.first);
        m_Fpga.Preset(0x901C8, words.second);
        EXPECT_EQ(m_Mipi->GetMipiTxPortStatus(), status);
    }
    EXPECT_TRUE(m_Fpga.Writes().empty());
}

TEST_F(MipiControlHalTest, ReceiverChipInputAndAudioMode)
{
    m_Mipi->InitInput(INPUT_TYPE_HDMI, AUDIO_MODE_AUTO);
    EXPECT_EQ(Chip().Peek(CHIP_INPUT), 0x11);
    // The automatic mode leaves the audio register as it was, while RAW writes 1 and PCM writes 0.
    // The starting value 0xAA is what tells "not written" from "PCM".
    EXPECT_EQ(Chip().Peek(CHIP_AUDIO_MODE), 0xAA);
    m_Mipi->InitInput(INPUT_TYPE_USBC, AUDIO_MODE_RAW);
    EXPECT_EQ(Chip().Peek(CHIP_INPUT), 0x22);
    EXPECT_EQ(Chip().Peek(CHIP_AUDIO_MODE), 1);
    m_Mipi->InitInput(INPUT_TYPE_HDMI, AUDIO_MODE_PCM);
    EXPECT_EQ(Chip().Peek(CHIP_AUDIO_MODE), 0);

    // The input was HDMI just before, so reading 0x22 back proves that the restore call selects
    // the input itself. None of the chip calls touches the FPGA window.
    m_Mipi->RestoreLt8668sxConfig(INPUT_TYPE_USBC, VIDEO_CHROMA_FORMAT_420, VIDEO_COLOR_DEPTH_10);
    EXPECT_EQ(Chip().Peek(CHIP_INPUT), 0x22);
    EXPECT_TRUE(m_Fpga.Trace().empty());
}

TEST_F(MipiControlHalTest, ResetHoldsBothMipiResetsThenTheReceiverChip)
{
    // The board's lines start at 0, so the line must be raised first; otherwise the wait for a low
    // level below would succeed before the reset began.
    m_Board.SetLine(MipiControlHal::RECEIVER_RESET_MIO, 1);
    SteppedRun run([&] { m_Mipi->ResetMipiRxTx(); });
    // The sequence is stopped at its first wait: both MIPI resets are asserted, and the receiver's
    // line must still be high until the clock moves.
    ASSERT_TRUE(run.WaitFor([&] { return m_Fpga.Trace().size() == 2; }));
    EXPECT_EQ(m_Fpga.Writes(), (Writes{{0x9019C, 3}, {0x90194, 3}}));
    EXPECT_EQ(m_Board.Line(MipiControlHal::RECEIVER_RESET_MIO), 1);
    run.Advance(100);
    ASSERT_TRUE(run.WaitFor([&] { return m_Board.Line(MipiControlHal::RECEIVER_RESET_MIO) == 0; }));
    // Once the receiver's line is low, both MIPI resets have already been released. The two resets
    // follow each other, each taking 100 on the clock, which makes 200 in total.
    EXPECT_EQ(m_Fpga.Writes(), (Writes{{0x9019C, 3}, {0x90194, 3}, {0x9019C, 0}, {0x90194, 0}}));
    EXPECT_EQ(run.Elapsed(), 100);
    // The receiver's reset is one of its driver's sequences: while it holds the line low no
    // other sequence of the chip (an EDID programming on another thread) can run, and it
    // never starts inside one.
    const bool chipFree = Lt8668sxChipLock().try_lock();
    // A try_lock that succeeds has to be undone before the expectation is reported, or the lock
    // would stay held and block the driver's later sequences.
    if (chipFree)
        Lt8668sxChipLock().unlock();
    EXPECT_FALSE(chipFree);
    run.Advance(100);
    ASSERT_TRUE(run.WaitFor([&] { return run.Done(); }));
    EXPECT_EQ(run.Elapsed(), 200);
    // The lock must be free again once the sequence is done. ASSERT leaves the test on failure, so
    // the unlock runs only when the lock was really taken.
    ASSERT_TRUE(Lt8668sxChipLock().try_lock());
    Lt8668sxChipLock().unlock();
    EXPECT_EQ(m_Board.Line(MipiControlHal::RECEIVER_RESET_MIO), 1);
}

// A window that notices when a change of the control register starts while another
// thread's read-modify-write of it is still open. Reads are slowed so that an unguarded
// pair of threads would overlap at once.
class OverlapWindow : public IMemAdapter
{
public:
    using IMemAdapter::Read;
    using IMemAdapter::Write;

    unsigned Read(unsigned offset) override
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (offset == 0x90198)
        {
            Enter();
            // The mutex is released during the sleep so that the other thread can get in. Holding
            // it would make the window itself serialise the threads and hide a missing guard in
            // the driver.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            lock.lock();
        }
        return m_Words[offset];
    }
    void Write(unsigned offset, unsigned value) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (offset == 0x90198)
        {
            // A write by the owner closes its own change. A write by another thread goes through
            // Enter first and counts as an overlap if a change is open.
            if (m_Owner != std::this_thread::get_id())
                Enter();
            m_Owner = std::thread::id();
        }
        m_Words[offset] = value;
    }
    bool IsValid() const override { return true; }

    unsigned Overlaps() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Overlaps;
    }
    unsigned Word(unsigned offset)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Words[offset];
    }

private:
    // The caller holds m_Mutex. If A reads, B reads and then both write, B's read counts one
    // overlap and takes ownership, A's write counts a second and clears it, and B's write finds no
    // owner and adds nothing.
    void Enter()
    {
        if (m_Owner != std::thread::id() && m_Owner != std::this_thread::get_id())
            ++m_Overlaps;
        m_Owner = std::this_thread::get_id();
    }

    mutable std::mutex m_Mutex;
    std::map<unsigned, unsigned> m_Words;
    // The thread whose read-modify-write is open; a default id means none is.
    std::thread::id m_Owner;
    unsigned m_Overlaps = 0;
};

TEST_F(MipiControlHalTest, ControlRegisterChangesFromTwoThreadsAreSerialised)
{
    OverlapWindow window;
    // Both threads must share this one object, since the guard under test is the one between calls
    // on the same control.
    MipiControlHal mipi(window, m_Board.Gpio(), *m_Chip);
    constexpr int rounds = 200;
    // The HDMI input switches the bypass while the processing controller sets black frames.
    std::thread input(
        [&]
        {
            for (int i = 0; i < rounds; ++i)
                mipi.SetByPass(i % 2 == 0 ? MipiControlHal::BYPASS_ON : MipiControlHal::BYPASS_OFF);
            // The loop ends on i = 199, which switches the bypass off, so this last call fixes the
            // final bit. The other thread does the same for its field.
            mipi.SetByPass(MipiControlHal::BYPASS_ON);
        });
    std::thread processing(
        [&]
        {
            for (int i = 0; i < rounds; ++i)
                mipi.SetBlackFrame(MipiControlHal::OUTPUT_BLACK_FRAME_BLACK, i % 2 == 0);
            mipi.SetBlackFrame(MipiControlHal::OUTPUT_BLACK_FRAME_BLACK, true);
        });
    input.join();
    processing.join();
    EXPECT_EQ(window.Overlaps(), 0u);
    // Bypass on gives 0x1 and the black frame field gives 0x2, so the result is 0x3 whichever
    // thread finishes last. A lost update could leave one of the parts out.
    EXPECT_EQ(window.Word(0x90198), 0x3u);
}

TEST_F(MipiControlHalTest, TransmitPortStatusFollowsTheBoardsTransmitter)
{
    // The real adapter is used here, over the same base and size as the FPGA in the board's
    // description, so the accesses reach the bridge model instead of a recording.
    MemAdapter fpga(0x80000000U, 0x20000000U);
    ASSERT_TRUE(fpga.IsValid());
    SimMipiBridge& bridge = m_Board.Model<SimMipiBridge>("mipibridge");
    MipiControlHal mipi(fpga, m_Board.Gpio(), *m_Chip);
    EXPECT_EQ(mipi.GetMipiTxPortStatus(), 2u);
    mipi.OpenMipiTx();
    EXPECT_EQ(mipi.GetMipiTxPortStatus(), 1u);
    {
        // The reset waits on the clock in this same thread, so something else has to move the time
        // forward. The open transmitter must still report 1 afterwards.
        ManualClockPump pump;
        mipi.ResetMipiRxTx();
    }
    EXPECT_EQ(bridge.ResetPulses(), 1u);
    EXPECT_EQ(mipi.GetMipiTxPortStatus(), 1u);
    mipi.CloseMipiTx();
    EXPECT_EQ(mipi.GetMipiTxPortStatus(), 2u);

    bridge.SetPortFormat(1, 0x00420001);
    // Port 0 still reads 0, which shows that the two ports' format words are not mixed up.
    EXPECT_EQ(mipi.GetMipiPort0VideoFormat(), 0u);
    EXPECT_EQ(mipi.GetMipiPort1VideoFormat(), 0x00420001u);
}

}  // namespace
