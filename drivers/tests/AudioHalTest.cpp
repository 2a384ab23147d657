// The analog codec and Dante exchange drivers: register traces through a recording window,
// the codec's GPIO sequences on the board's lines and the Dante sample window in the
// board's DDR memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include "drivers/AnalogAudioHal.h"
#include "drivers/DanteAudioHal.h"
#include "drivers/MemAdapter.h"
#include "drivers/tests/PeripheralBoard.h"
#include "sim/models/SimAudioInterface.h"
#include "testing/LogCapture.h"
#include "testing/SteppedRun.h"
#include "testing/system/RecordingMemAdapter.h"

namespace
{

using Access = RecordingMemAdapter::Access;
using Writes = std::vector<std::pair<unsigned, unsigned>>;

// ---- Analog codec ----

TEST(AnalogAudioHalTest, DirectionSequencesMuteSwitchUnmuteResetThenOutputRegister)
{
    struct Case
    {
        bool input;
        Enable_e open;
        unsigned output;  // 0x90644 at the end
    };
    // Only ENABLE_ENABLED ends with 9; ENABLE_NONE on an output gives 8 just as ENABLE_DISABLED
    // does. The input case does not pass its open value on.
    const Case cases[] = {
        {true, ENABLE_NONE, 8},
        {false, ENABLE_ENABLED, 9},
        {false, ENABLE_DISABLED, 8},
        {false, ENABLE_NONE, 8},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << (c.input ? "input" : "output") << " open " << c.open);
        PeripheralBoard board;
        RecordingMemAdapter fpga;
        AnalogAudioHal analog(fpga, board.Gpio());
        // Starts the line at the level opposite to the one the sequence must set, so the change
        // can be observed: 0 before input, 1 before output.
        board.SetLine(AnalogAudioHal::DIRECTION_MIO, c.input ? 0 : 1);
        // A descriptor that this test owns; it is closed below once the last levels have been
        // collected.
        const int reset = board.RecordLine(AnalogAudioHal::RESET_MIO);
        ASSERT_GE(reset, 0);
        std::string resetLevels;
        {
            // The sequence runs inside this object while the test moves time on with Advance, so
            // each wait can be examined before it ends. The scope closes before the final checks.
            SteppedRun run(
                [&]
                {
                    if (c.input)
                        analog.SetDirectionAsInput();
                    else
                        analog.SetDirectionAsOutput(c.open);
                });
            // Input is level 1 on the direction line and output is level 0.
            const int before = c.input ? 0 : 1;
            const int after = c.input ? 1 : 0;
            // Muted first, for 50 ms, with the direction still the old one.
            ASSERT_TRUE(run.WaitFor([&] { return board.Line(AnalogAudioHal::MUTE_MIO) == 1; }));
            EXPECT_EQ(board.Line(AnalogAudioHal::DIRECTION_MIO), before);
            run.Advance(50);
            // Then the new direction, still muted, for 50 ms.
            ASSERT_TRUE(run.WaitFor([&] { return board.Line(AnalogAudioHal::DIRECTION_MIO) == after; }));
            EXPECT_EQ(board.Line(AnalogAudioHal::MUTE_MIO), 1);
            // Elapsed matches the sum of the Advance calls: 50 here, 100 at the unmute and 200 at
            // the end. A different wait in the driver would break one of these steps.
            EXPECT_EQ(run.Elapsed(), 50);
            EXPECT_EQ(board.Direction(AnalogAudioHal::DIRECTION_MIO), "out");
            run.Advance(50);
            // Unmuted, and the codec reset line high for 100 ms before the low pulse.
            ASSERT_TRUE(run.WaitFor(
                [&]
                {
                    // The predicate may run several times, so it appends what it finds; an empty
                    // reading adds nothing and the wait goes on.
                    resetLevels += PeripheralBoard::Recorded(reset);
                    return !resetLevels.empty();
                }));
            // The reset line has just been seen high and the mute is already off, so the unmute
            // does not wait for the reset pulse.
            EXPECT_EQ(board.Line(AnalogAudioHal::MUTE_MIO), 0);
            EXPECT_EQ(resetLevels, "1");
            EXPECT_EQ(run.Elapsed(), 100);
            // The output register must stay untouched until the reset is over; its single write is
            // checked after the run.
            EXPECT_TRUE(fpga.Trace().empty());
            run.Advance(100);
            ASSERT_TRUE(run.WaitFor([&] { return run.Done(); }));
            EXPECT_EQ(run.Elapsed(), 200);
        }
        // Adds the levels since the last reading. With the "1" seen earlier, a low pulse and the
        // return to high make "101".
        resetLevels += PeripheralBoard::Recorded(reset);
        close(reset);
        // The low phase of the reset lasts only as long as the two writes.
        EXPECT_EQ(resetLevels, "101");
        // Compares the complete trace, so an extra access to another register, or a second write,
        // fails as well.
        EXPECT_EQ(fpga.Trace(), (std::vector<Access>{{true, 0x90644, c.output}}));
    }
}

TEST(AnalogAudioHalTest, RegistersAndLines)
{
    PeripheralBoard board;
    RecordingMemAdapter fpga;
    AnalogAudioHal analog(fpga, board.Gpio());
    // Pairs each call with all the writes it may cause, in order. The source calls show that one
    // register value carries both the source and the codec type.
    const std::pair<std::function<void()>, Writes> steps[] = {
        {[&] { analog.SetOutputChipRegisters(ENABLE_ENABLED); }, {{0x90644, 9}}},
        {[&] { analog.SetOutputChipRegisters(ENABLE_DISABLED); }, {{0x90644, 8}}},
        {[&] { analog.OpenAudioOutput(); }, {{0x90644, 9}}},
        {[&] { analog.CloseAudioOutput(); }, {{0x90644, 8}}},
        {[&] { analog.SetAudioSource(INPUT_AUDIO_SOURCE_DANTE, AUDIO_CODEC_TYPE_PCM); }, {{0x90648, 2}}},
        {[&] { analog.SetAudioSource(INPUT_AUDIO_SOURCE_IP_STREAM, AUDIO_CODEC_TYPE_COMPRESSED); },
         {{0x90648, 5}}},
        {[&] { analog.SetOutputVolume(200); }, {{0x90650, 200}}},
    };
    for (size_t i = 0; i < std::size(steps); ++i)
    {
        SCOPED_TRACE(::testing::Message() << "step " << i);
        // Without this the writes of earlier steps would be compared again with the present one.
        fpga.ClearTrace();
        steps[i].first();
        EXPECT_EQ(fpga.Writes(), steps[i].second);
    }

    // Passing true drives either line to 1. Both lines are then taken back to 0, so a level left
    // over from before cannot satisfy the checks.
    analog.SetDirectionByGpio(true);
    analog.SetAudioMuteByGpio(true);
    EXPECT_EQ(board.Line(AnalogAudioHal::DIRECTION_MIO), 1);
    EXPECT_EQ(board.Line(AnalogAudioHal::MUTE_MIO), 1);
    analog.SetDirectionByGpio(false);
    analog.SetAudioMuteByGpio(false);
    EXPECT_EQ(board.Line(AnalogAudioHal::DIRECTION_MIO), 0);
    EXPECT_EQ(board.Line(AnalogAudioHal::MUTE_MIO), 0);

    // Input status comes from 0x90630 and output status from 0x90678; the two get opposite
    // contents, then swap, so reading the wrong register fails. The result is 1 for a non-zero
    // word and 2 for zero: 5 gives 1, and so does 0x80000000, where only the top bit is set.
    fpga.Preset(0x90630, 5);
    fpga.Preset(0x90678, 0);
    EXPECT_EQ(analog.GetInputStatus(), 1u);
    EXPECT_EQ(analog.GetOutputStatus(), 2u);
    fpga.Preset(0x90630, 0);
    fpga.Preset(0x90678, 0x80000000);
    EXPECT_EQ(analog.GetInputStatus(), 2u);
    EXPECT_EQ(analog.GetOutputStatus(), 1u);
}

// ---- Dante exchange ----

XP::CSlice<int> Words(std::vector<int> values)
{
    // The vector ends with this function while the slice is used afterwards, so this relies on the
    // slice constructor copying the values.
    return XP::CSlice<int>(values.data(), values.size());
}

TEST(DanteAudioHalTest, SampleWindowBlocksStayInsideTheWindow)
{
    PeripheralBoard board;
    RecordingMemAdapter fpga;
    DanteAudioHal dante(fpga);
    // Stops here if the window is missing, since reads and writes would then do nothing and the
    // later checks would mislead.
    ASSERT_TRUE(dante.IsMapped());
    LogCapture log("quorvale.DanteAudioHal");

    // Offsets are bytes and each sample takes four, so these three fill 0x100 to 0x10B. The
    // negative and the largest positive value show that all 32 bits survive.
    dante.WriteAudioInputData(0x100, Words({1, -2, 0x7FFFFFFF}));
    XP::CSlice<int> read(3);
    dante.ReadAudioData(0x100, read);
    EXPECT_EQ(read, Words({1, -2, 0x7FFFFFFF}));
    // The last two words of the window.
    const unsigned end = DanteAudioHal::DANTE_DDR_SIZE;
    dante.WriteAudioInputData(end - 8, Words({11, 12}));
    XP::CSlice<int> last(2);
    dante.ReadAudioData(end - 8, last);
    EXPECT_EQ(last, Words({11, 12}));
    // A block ending exactly at the window's end is still inside and must not be reported.
    EXPECT_EQ(log.Count("leaves"), 0u);

    struct Refused
    {
        unsigned offset;
        size_t words;
        bool logged;
    };
    // Misaligned and empty requests are dropped silently; those beyond the window are logged. For
    // 0xFFFFFFFC with two words, offset plus 8 bytes wraps to 4 in 32 bits, so a plain comparison
    // of the sum with the size would let it through.
    const Refused refused[] = {
        {6, 1, false},          // not word-aligned
        {0x100, 0, false},      // empty
        {end - 8, 3, true},     // one word past the end
        {end, 1, true},         // starts at the end
        {0xFFFFFFFC, 2, true},  // offset + length wraps around
        {0x80000000, 1, true},  //
    };
    for (const Refused& r : refused)
    {
        SCOPED_TRACE(::testing::Message() << "offset " << r.offset << " words " << r.words);
        log.Clear();
        // A sentinel in the slice shows that a refused read leaves it alone.
        XP::CSlice<int> sentinel(r.words);
        for (auto& word : sentinel)
            word = 0x5A5A5A5A;
        dante.ReadAudioData(r.offset, sentinel);
        for (int word : sentinel)
            EXPECT_EQ(word, 0x5A5A5A5A);
        dante.WriteAudioInputData(r.offset, sentinel);
        // One line from the refused read and one from the refused write, hence 2.
        EXPECT_EQ(log.Count("leaves"), r.logged ? 2u : 0u);
    }
    // The refused writes changed nothing inside the window either.
    dante.ReadAudioData(0x100, read);
    EXPECT_EQ(read, Words({1, -2, 0x7FFFFFFF}));
    dante.ReadAudioData(end - 8, last);
    EXPECT_EQ(last, Words({11, 12}));
    XP::CSlice<int> first(2);
    // Offset 0 is where the second word of the wrapping write would have landed, as 0xFFFFFFFC + 4
    // is 0.
    dante.ReadAudioData(0, first);
    EXPECT_EQ(first, Words({0, 0}));
    // Samples travel through the mapped window and never through the register adapter.
    EXPECT_TRUE(fpga.Trace().empty());
}

// A board that maps no memory at all.
class NoMemoryBoard : public HW::IBoardModel
{
public:
    std::unique_ptr<HW::IRegisterWindow> MapWindow(const std::string&, uint64_t, size_t) override
    {
        return nullptr;
    }
    std::unique_ptr<HW::II2cBus> OpenI2cBus(const std::string&) override { return nullptr; }
    std::unique_ptr<HW::IInterruptLine> OpenInterrupt(const std::string&) override { return nullptr; }
};

TEST(DanteAudioHalTest, RegistersAndAnUnmappedWindow)
{
    NoMemoryBoard noMemory;
    // The board without memory has to be in the seam while the constructor runs, because that is
    // when the window is mapped. IsMapped stays false after the board is taken out again.
    HW::CHardwareSeam::Install(&noMemory);
    RecordingMemAdapter fpga;
    {
        DanteAudioHal dante(fpga);
        HW::CHardwareSeam::Install(nullptr);
        DriverTestBoard::Get();
        EXPECT_FALSE(dante.IsMapped());
        XP::CSlice<int> words = Words({7, 8});
        dante.WriteAudioInputData(0, words);
        dante.ReadAudioData(0, words);
        // Without a window the write is dropped and the read leaves the caller's slice as it was.
        EXPECT_EQ(words, Words({7, 8}));

        // The register operations still run.
        const std::pair<std::function<void()>, Writes> steps[] = {
            {[&] { dante.WriteAudioInputMetadata(0, 0x1200, 0x12345); },
             {{0x90754, 0}, {0x90758, 0x12002345}, {0x90750, 0}, {0x90750, 1}, {0x90750, 0}}},
            {[&] { dante.SetAudioInputMclk(48000); },
             {{0x90770, 24576000}, {0x90774, 148500000}, {0x90778, 0}, {0x90778, 1}, {0x90778, 0}}},
            {[&] { dante.SetAudioInputReferenceTimestamp(0xDEADBEEF); }, {{0x9075C, 0xDEADBEEF}}},
            {[&] { dante.SetAudioSource(INPUT_AUDIO_SOURCE_ANALOG, AUDIO_CODEC_TYPE_PCM); }, {{0x907A0, 3}}},
            {[&] { dante.SetOutputVolume(255); }, {{0x907A8, 255}}},
        };
        for (size_t i = 0; i < std::size(steps); ++i)
        {
            SCOPED_TRACE(::testing::Message() << "step " << i);
            fpga.ClearTrace();
            steps[i].first();
            // The metadata word holds the offset in its upper half and the low 16 bits of the
            // length below: 0x1200 and 0x12345 make 0x12002345. Data registers are written before
            // the 0, 1, 0 pulse that follows them, and the order is part of the comparison.
            EXPECT_EQ(fpga.Writes(), steps[i].second);
        }
        fpga.Preset(0x90A54, 123456789);
        EXPECT_EQ(dante.GetEpochNsTimestamp(), 123456789u);
    }
}

// ---- Over the board's FPGA audio block ----

TEST(AudioFpgaTest, StatusWordsMclkAndBlocksReachTheFpga)
{
    PeripheralBoard board;
    MemAdapter fpga(0x80000000U, 0x20000000U);
    ASSERT_TRUE(fpga.IsValid());
    // A reference into the board's own model, so the effect of a register write is seen from the
    // FPGA side.
    SimAudioInterface& model = board.Model<SimAudioInterface>("audiointerface");

    AnalogAudioHal analog(fpga, board.Gpio());
    EXPECT_EQ(analog.GetInputStatus(), 2u);
    model.SetAnalogInput(0x3);
    EXPECT_EQ(analog.GetInputStatus(), 1u);
    EXPECT_EQ(analog.GetOutputStatus(), 2u);
    analog.OpenAudioOutput();
    EXPECT_EQ(analog.GetOutputStatus(), 1u);
    analog.CloseAudioOutput();
    EXPECT_EQ(analog.GetOutputStatus(), 2u);

    DanteAudioHal dante(fpga);
    dante.SetAudioInputMclk(48000);
    // 48000 * 512 = 24576000, the value the driver wrote to 0x90770 in the trace test.
    EXPECT_EQ(model.Mclk(), 48000u * 512);
    // The whole 0, 1, 0 pulse counts as one load.
    EXPECT_EQ(model.MclkLoads(), 1u);
    dante.WriteAudioInputData(0x200, Words({1, 2, 3, 4}));
    // Four samples of four bytes give the length of 16. The samples are written first, so they are
    // in place when the metadata pulse announces the block.
    dante.WriteAudioInputMetadata(0, 0x200, 16);
    EXPECT_EQ(model.Blocks(), 1u);
    EXPECT_EQ(model.LastBlock().offset, 0x200u);
    EXPECT_EQ(model.LastBlock().length, 16u);
}

}  // namespace
