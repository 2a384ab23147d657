// Each failure switch of the codec unit's stand-in, set in process and as a file of the simulated
// board, gives its operation the failure result the coding classes rely on; cleared, it gives none.
#include "codecunit/CodecUnitFailures.h"

#include <functional>

#include <gtest/gtest.h>

#include "codecunit/AlDecoder.h"
#include "codecunit/AlEncoder.h"
#include "codecunit/tests/CodecUnitBoard.h"
#include "codecunit/tests/DecoderRig.h"
#include "codecunit/tests/EncoderRig.h"
#include "xp/CFs.h"

namespace
{

using Switch = CodecUnitFailures;

// One frame of mid grey, enough for a coded picture.
void FillMidGrey(AL_TBuffer* buffer)
{
    AL_Buffer_MemSet(buffer, 0x80);
}

// Encoder cases, EncodeOne and SmallStream all use these settings. Both sides are multiples of 16
// (20 by 15 macroblocks), so the coded picture needs no cropping.
EncodeSetup_t SmallEncoder()
{
    EncodeSetup_t setup;
    setup.width = 320;
    setup.height = 240;
    setup.level = 30;
    return setup;
}

// The first delivery of one coded picture.
Delivery_t EncodeOne()
{
    // The checks here are EXPECT, because ASSERT can only stand in a function that returns void.
    // After a failed check the code runs on to the return.
    EncoderRig rig(SmallEncoder());
    EXPECT_TRUE(rig.Ok()) << rig.Error();
    EXPECT_TRUE(rig.Encode(FillMidGrey, 0));
    EXPECT_TRUE(rig.Flush());
    const auto deliveries = rig.Deliveries();
    // Calling front() on an empty vector is undefined, so a run without deliveries gives a default
    // Delivery_t and the caller's own comparison decides.
    return deliveries.empty() ? Delivery_t() : deliveries.front();
}

// A 320x240 H.264 stream of three pictures made by the stand-in's own encoder.
std::vector<uint8_t> SmallStream()
{
    // The rig lives only inside this function, so the stream is returned by value and the encoder
    // is gone before a test starts decoding.
    EncoderRig rig(SmallEncoder());
    for (uint32_t i = 0; i < 3; ++i)
    {
        EXPECT_TRUE(rig.Encode(FillMidGrey, i));
    }
    EXPECT_TRUE(rig.Flush());
    return rig.Stream();
}

// One row of the switch table. The test calls failed three times per row: switch off, set in
// process and set as a file. The predicate must therefore build and release everything it uses on
// each call and return false while the switch is off.
struct Case_t
{
    Switch::Switch_e which;
    const char* fileValue;  // the switch file's first line
    // True when the operation gave the failure (with the value the file or the default gives).
    std::function<bool()> failed;
};

// The caller owns the result and destroys it after whatever was allocated from it.
AL_TAllocator* Allocator()
{
    return AL_DmaAlloc_Create("/dev/allegroIP");
}

// Starts from default settings and compares the chosen check's result with the exact number
// expected. SettingsCheck(3, false) is true only if the validity check returns 3, so another
// non-zero result does not count as the switch's failure.
bool SettingsCheck(int expected, bool coherency)
{
    AL_TEncSettings settings;
    AL_Settings_SetDefaults(&settings);
    AL_Settings_SetDefaultParam(&settings);
    const int result = coherency ? AL_Settings_CheckCoherency(&settings, &settings.tChParam[0],
                                                              AL_FourCC('N', 'V', '1', '2'), nullptr)
                                 : AL_Settings_CheckValidity(&settings, &settings.tChParam[0], nullptr);
    return result == expected;
}

// The decoder's counterpart of SettingsCheck: coherency picks which of the two checks runs, and
// the other is not called.
bool DecSettingsCheck(int expected, bool coherency)
{
    AL_TDecSettings settings;
    AL_DecSettings_SetDefaults(&settings);
    return (coherency ? AL_DecSettings_CheckCoherency(&settings, nullptr)
                      : AL_DecSettings_CheckValidity(&settings, nullptr)) == expected;
}

const std::vector<Case_t>& Cases()
{
    // Built once, on the first call. The lambdas capture nothing, so they stay valid for later
    // calls. DECODER_ERROR has no row here, as DecoderErrorsAndWarnings tests it with several
    // codes.
    static const std::vector<Case_t> cases = {
        {Switch::DMA_ALLOC, "",
         []
         {
             AL_TAllocator* allocator = Allocator();
             AL_Allocator_Destroy(allocator);
             return allocator == nullptr;
         }},
        {Switch::DMA_EXHAUSTED, "",
         []
         {
             AL_TAllocator* allocator = Allocator();
             AL_TBufPool pool;
             const AL_TBufPoolConfig config{2, 4096, "stream", nullptr};
             const bool filled = AL_BufPool_Init(&pool, allocator, &config);
             // The pool goes before the allocator its buffers come from.
             AL_BufPool_Deinit(&pool);
             AL_Allocator_Destroy(allocator);
             // The allocator must exist, or the row would also pass on the failure that belongs to
             // DMA_ALLOC.
             return allocator != nullptr && !filled;
         }},
        {Switch::POOL_EMPTY, "",
         []
         {
             AL_TBufPool pool;
             // With one buffer, an empty result from the first request can only come from the
             // switch, since nothing else has taken the buffer.
             const AL_TBufPoolConfig config{1, 4096, "display", nullptr};
             EXPECT_TRUE(AL_BufPool_Init(&pool, AL_GetDefaultAllocator(), &config));
             AL_TBuffer* free = AL_BufPool_GetBuffer(&pool, AL_BUF_MODE_NONBLOCK);
             // The blocking request is made only when the first one gave nothing. With the switch
             // off, the first request holds the only buffer, and a blocking one would wait for
             // ever.
             AL_TBuffer* blocking =
                 free == nullptr ? AL_BufPool_GetBuffer(&pool, AL_BUF_MODE_BLOCK) : nullptr;
             AL_Buffer_Unref(free);
             AL_Buffer_Unref(blocking);
             return free == nullptr && blocking != nullptr;
         }},
        {Switch::SCHEDULER, "",
         []
         {
             AL_TAllocator* allocator = Allocator();
             AL_IEncScheduler* encoder =
                 AL_SchedulerMcu_Create(AL_GetHardwareDriver(), allocator, "/dev/allegroIP");
             AL_IDecScheduler* decoder =
                 AL_DecSchedulerMcu_Create(AL_GetHardwareDriver(), "/dev/allegroDecodeIP");
             // One switch covers both schedulers, so a single null pointer is not enough.
             const bool failed = encoder == nullptr && decoder == nullptr;
             AL_IEncScheduler_Destroy(encoder);
             AL_IDecScheduler_Destroy(decoder);
             AL_Allocator_Destroy(allocator);
             return failed;
         }},
        {Switch::SETTINGS_VALIDITY, "3", [] { return SettingsCheck(3, false); }},
        {Switch::SETTINGS_COHERENCY, "", [] { return SettingsCheck(-1, true); }},
        {Switch::ENCODER_CREATE, "0x90",
         []
         {
             EncoderRig rig(SmallEncoder());
             // The rig reports a failed creation as text, so the code is checked through the
             // message made from it. The 0x90 here must match the row's file value.
             return rig.Error() == std::string("create: ") + AL_Codec_ErrorToString(0x90) &&
                    rig.Handle() == nullptr;
         }},
        {Switch::ENCODER_PROCESS, "",
         []
         {
             EncoderRig rig(SmallEncoder());
             // Ok() shows that creation succeeded, which leaves the refused frame as the only
             // failure.
             return rig.Ok() && !rig.Encode(FillMidGrey, 0);
         }},
        {Switch::ENCODER_ERROR, "",
         []
         {
             const Delivery_t d = EncodeOne();
             // A failed picture is still delivered with both its stream and its source, but it has
             // no sections.
             return d.stream && d.source && d.error == AL_ERR_WATCHDOG_TIMEOUT && d.sections.empty();
         }},
        {Switch::DEC_SETTINGS_VALIDITY, "2", [] { return DecSettingsCheck(2, false); }},
        {Switch::DEC_SETTINGS_COHERENCY, "", [] { return DecSettingsCheck(-1, true); }},
        {Switch::DECODER_CREATE, "0x91",
         []
         {
             DecoderRig rig(DecodeSetup_t{});
             return rig.Error() == std::string("create: ") + AL_Codec_ErrorToString(0x91) &&
                    rig.Handle() == nullptr;
         }},
        {Switch::DECODER_PUSH, "",
         []
         {
             DecoderRig rig(DecodeSetup_t{});
             // Four bytes pass the size check in Push, so that check cannot be what returns false.
             const uint8_t bytes[4] = {0, 0, 1, 9};
             return rig.Ok() && !rig.Push(bytes, sizeof(bytes), 0, true);
         }},
    };
    return cases;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own board.
class CodecUnitFailureTest : public ::testing::Test
{
protected:
    CodecUnitBoard m_Board;
};

TEST_F(CodecUnitFailureTest, EachSwitchGivesItsFailureInProcessAndFromItsFile)
{
    for (const Case_t& c : Cases())
    {
        SCOPED_TRACE(Switch::FileName(c.which));
        // Without this check a predicate that is true regardless of the switch would pass the two
        // later ones.
        EXPECT_FALSE(c.failed()) << "switch off";
        int64_t value = 0;
        if (*c.fileValue != '\0')
        {
            // Base 0 lets the prefix choose the number system: "0x90" gives 144 and "3" gives 3.
            value = std::stoll(c.fileValue, nullptr, 0);
            Switch::Set(c.which, value);
        }
        else
        {
            Switch::Set(c.which);
        }
        EXPECT_TRUE(c.failed()) << "set in process";
        // The in-process setting is removed first, so the next failure can come only from the
        // file.
        Switch::Clear(c.which);
        m_Board.WriteSwitch(c.which, c.fileValue);
        EXPECT_TRUE(c.failed()) << "set as a file";
        EXPECT_TRUE(Switch::IsOn(c.which, value));
        // This is an ASSERT because a file left behind would keep its switch on while the
        // following rows run.
        ASSERT_TRUE(
            XP::CFs::DelFile(std::string(CodecUnitBoard::FAILURE_FOLDER) + Switch::FileName(c.which)));
        EXPECT_FALSE(Switch::IsOn(c.which));
    }
}

// The decoder's errors reach the application as the system's decoder reads them: errors through
// the error callback (the pictures still shown), warnings as the picture's and the channel's error.
TEST_F(CodecUnitFailureTest, DecoderErrorsAndWarnings)
{
    // Encoded before any switch is written, so the failures below belong to decoding alone.
    const std::vector<uint8_t> stream = SmallStream();
    ASSERT_FALSE(stream.empty());
    for (const AL_ERR injected :
         {AL_ERR_DECODE_FAILED, AL_WARN_SPS_NOT_COMPATIBLE_WITH_CHANNEL_SETTINGS, AL_WARN_SEI_OVERFLOW})
    {
        SCOPED_TRACE(injected);
        // The file holds the code as decimal text.
        m_Board.WriteSwitch(Switch::DECODER_ERROR, std::to_string(injected));
        DecodeSetup_t setup;
        // A new rig for each code starts with empty lists, so errors.front() belongs to this pass.
        DecoderRig rig(setup);
        ASSERT_TRUE(rig.Ok()) << rig.Error();
        // The cuts ignore picture boundaries, so accessUnit is false. The last piece is whatever
        // remains: 2500 bytes would go as 1008, 1008 and 484.
        for (size_t at = 0; at < stream.size(); at += 1008)
        {
            ASSERT_TRUE(rig.Push(stream.data() + at, std::min<size_t>(1008, stream.size() - at), 0, false));
        }
        ASSERT_TRUE(rig.Flush());
        const auto shown = rig.Shown();
        ASSERT_EQ(shown.size(), 3u);
        const auto errors = rig.Errors();
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.front(), injected);
        for (const Shown_t& picture : shown)
        {
            // An injected error leaves the pictures at AL_SUCCESS, while a warning appears on each
            // of the three.
            EXPECT_EQ(picture.error, AL_IS_ERROR_CODE(injected) ? AL_SUCCESS : injected);
        }
        // A null frame asks for the channel's error, which holds the code in both cases.
        EXPECT_EQ(AL_Decoder_GetFrameError(rig.Handle(), nullptr), injected);
    }
}

}  // namespace
