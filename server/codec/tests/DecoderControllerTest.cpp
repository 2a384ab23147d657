// The receiver's decode controller in process, on the simulated board under the manual clock:
// which decoder the input selection makes active (with the real decoders), the order of the
// commits and what reaches a decoder (with recording stand-ins in the decoder map), and the
// JPEG XS lock monitor's timing.
#include "codec/DecoderController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codec/AvcHevcDecoder.h"
#include "codec/tests/DecoderTestPeers.h"
#include "drivers/FpgaMemAdapter.h"
#include "drivers/IpmxFpgaHal.h"
#include "sim/SimBoard.h"
#include "testing/LogCapture.h"
#include "testing/system/ControllerTestBench.h"
#include "xp/CClock.h"

namespace
{

// The shipped board's features; a bench writes its feature file for the whole program, so every
// test names its own.
const char* const ALL_FEATURES = R"({"BaseFeatures": {
    "Ipmx": {"Feature_e": 1, "SupportState": "Supported"},
    "AvcHevc": {"Feature_e": 2, "SupportState": "Supported"},
    "Dante": {"Feature_e": 3, "SupportState": "Supported"},
    "CompressedAudio": {"Feature_e": 4, "SupportState": "Supported"}}})";

// A decoder that records what the controller calls, as "group:call(value)".
class RecordingDecoder : public VideoDecoder
{
public:
    RecordingDecoder(int group, std::vector<std::string>& calls, std::mutex& mutex)
        : m_Group(group), m_Calls(calls), m_Mutex(mutex)
    {
    }

    void Stop() override { Note("Stop", 0); }
    // Recorded before the flag changes. GetState reads the flag back without a record, so the
    // expected lists hold no queries.
    void SetState(bool enabled) override
    {
        Note("SetState", enabled);
        m_Enabled = enabled;
    }
    bool GetState() override { return m_Enabled; }
    void SetNativeChromaFormat(VideoChromaFormat_e v) override { Note("SetNativeChromaFormat", v); }
    void SetNativeColorDepth(VideoColorDepth_e v) override { Note("SetNativeColorDepth", v); }
    void SetColorMode(VideoColorMode_e v) override { Note("SetColorMode", v); }
    void SetChromaFormat(VideoChromaFormat_e v) override { Note("SetChromaFormat", v); }
    void SetColorDepth(VideoColorDepth_e v) override { Note("SetColorDepth", v); }
    void SetNativeFormat(DisplayType_e v) override { Note("SetNativeFormat", v); }
    void SetNativeTimingStd(VideoTimingStandard_e v) override { Note("SetNativeTimingStd", v); }
    void SetFormatMode(ModeAutoManual_e v) override { Note("SetFormatMode", v); }
    void SetManualFormat(DisplayType_e v) override { Note("SetManualFormat", v); }
    // Fills in the status field alone and leaves the caller's other fields as they were. Not
    // recorded, so status polling does not disturb the expected call lists.
    void GetStatus(Status_t& status) override { status.status = m_Status; }
    void CommitConfig() override { Note("CommitConfig", 0); }
    void ResetDecoder() override { Note("ResetDecoder", 0); }

    // Atomic because a test changes it from its own thread while the schedule thread may be
    // reading it.
    std::atomic<int32_t> m_Status{2};

private:
    // Bools and enums convert to the integer, so SetState(true) on group 1 becomes
    // "1:SetState(1)". Calls without an argument pass 0, which gives "0:CommitConfig(0)".
    void Note(const char* call, int64_t value)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Calls.push_back(std::to_string(m_Group) + ":" + call + "(" + std::to_string(value) + ")");
    }

    const int m_Group;
    std::vector<std::string>& m_Calls;
    std::mutex& m_Mutex;
    bool m_Enabled = false;  // schedule thread only
};

// A test calls Build first, then UseRecordingDecoders if it wants to see the calls, then changes
// values, advances the clock and reads the result with TakeCalls or Get.
class DecoderControllerTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // The controller goes first because it was built on the bench's server and schedule.
        // Resetting it here also drops the recording decoders while m_Calls and m_CallsMutex still
        // exist; as members, those two would be destroyed before m_Controller.
        Pumped([this] { m_Controller.reset(); });
        m_Bench.reset();
    }

    // Runs call on another thread while the manual clock moves on: the H.264/H.265 decoder's
    // chain waits on the clock for its ring reader when it stops.
    static void Pumped(const std::function<void()>& call)
    {
        // A thread of its own is needed: run inline, a call that waits on the manual clock would
        // block the only thread that advances it.
        std::future<void> done = std::async(std::launch::async, call);
        // Each real millisecond without a result moves the manual clock by 10 ms, so a wait of 500
        // manual ms takes about 50 real ms.
        while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        {
            XP::CClock::Advance(10);
        }
        // Rethrows here whatever exception the call ended with.
        done.get();
    }

    // Each stored entry is name, instance, value. The values are written before the controller is
    // constructed, so it finds them at its start instead of seeing them as later changes.
    void Build(const std::vector<std::vector<std::string>>& stored,
               const std::string& features = ALL_FEATURES)
    {
        m_Bench =
            std::make_unique<ControllerTestBench>(ControllerTestBench::Options{UNIT_MODE_RECEIVER, features});
        for (const std::vector<std::string>& value : stored)
        {
            // at() throws on an entry with fewer than three strings, so a mistyped test table
            // fails at once.
            m_Bench->Set(value.at(0), value.at(1), value.at(2));
        }
        m_Bench->StartClock();
        m_Controller = std::make_unique<DecoderController>(CSF::COid(".1"), m_Bench->Server(),
                                                           m_Bench->Schedule(), m_Hal);
        ASSERT_TRUE(m_Bench->Settle());
    }

    // Replaces the decoders by recording stand-ins (only the groups the build has).
    void UseRecordingDecoders()
    {
        // Replacing the map's entries can destroy the real decoders, and the H.264/H.265 one waits
        // on the clock when it stops, so the swap has to be pumped as well.
        Pumped(
            [this]
            {
                DecoderControllerTestPeer::ReplaceDecoders(
                    *m_Controller, {std::make_shared<RecordingDecoder>(0, m_Calls, m_CallsMutex),
                                    std::make_shared<RecordingDecoder>(1, m_Calls, m_CallsMutex)});
            });
    }
    RecordingDecoder& Recording(AVGroup_e group)
    {
        // The cast is unchecked: it holds only after UseRecordingDecoders, and only for a group in
        // the map, since a missing group gives a null pointer.
        return static_cast<RecordingDecoder&>(*DecoderControllerTestPeer::Decoder(*m_Controller, group));
    }
    std::vector<std::string> TakeCalls()
    {
        std::lock_guard<std::mutex> lock(m_CallsMutex);
        std::vector<std::string> calls;
        // The swap empties the shared list under the lock, so each call returns just what was
        // recorded since the one before.
        calls.swap(m_Calls);
        return calls;
    }
    // Writes as a client does and requires success, unlike m_Bench->Set, which the tests use for
    // values that other parts of the unit publish.
    void ClientSet(const std::vector<std::vector<std::string>>& writes)
    {
        const CSF::CRet ret = m_Bench->ClientSet(writes);
        ASSERT_TRUE(ret.Success()) << ret.Message();
    }
    std::string Get(const std::string& name) { return m_Bench->Get(name, ".1"); }

    // A receiver on the JPEG XS decoder (a recording stand-in) with the lock monitor on and an
    // intact stream; an effective change has started the monitor, and the decoder reports status
    // 2 from then on. The monitor's runs count from m_MonitorStart.
    void StartMonitor()
    {
        Build({{"inputselectionActiveSrc", ".0", "3"},
               {"inputselectionIpGroup", ".0", "1"},
               {"videodecodeState", ".1", "1"},
               {"videodecodeMonitorEnable", ".1", "1"},
               {"testmodedecodeEnable", ".1", "2"},
               {"ipmxinputConnectionStatus", ".1.1.1.1", "1"},
               {"ipmxinputContinuityStatus", ".1.1.1.1", "1"}});
        UseRecordingDecoders();
        // The colour mode is the effective change: writing a value that is already stored would
        // post no commit.
        ClientSet({{"videodecodeColorMode", ".1", "1"}});
        ASSERT_TRUE(m_Bench->Advance(200));
        // Taken after the 200 ms in which the commit runs, so the end of run n lies n x 1000 ms
        // after this point.
        m_MonitorStart = m_Bench->ElapsedMs();
    }
    // One monitor period; resets: how often it reset the JPEG XS decoder.
    void RunMonitor(size_t& resets)
    {
        ASSERT_TRUE(m_Bench->Advance(1000, 1000));
        const std::vector<std::string> calls = TakeCalls();
        // Other recorded calls, such as those left from the setup, are taken and dropped here;
        // only resets of group 0 count.
        resets = static_cast<size_t>(std::count(calls.begin(), calls.end(), "0:ResetDecoder(0)"));
    }

    IpmxFpgaHal m_Hal{FpgaMemAdapter::Instance()};
    std::unique_ptr<ControllerTestBench> m_Bench;
    std::unique_ptr<DecoderController> m_Controller;
    std::mutex m_CallsMutex;  // guards m_Calls
    std::vector<std::string> m_Calls;
    int64_t m_MonitorStart = 0;
};

// One input selection and what must follow from it: which decoder is enabled and which codec and
// status are published.
struct SourceCase_t
{
    const char* name;
    const char* activeSource;
    const char* ipGroup;
    bool jpegXsEnabled;
    bool avcHevcEnabled;
    const char* codec;  // videodecodeCodec published, "0" also when nothing is published
    const char* status;
};

class DecoderControllerSourceTest : public DecoderControllerTest,
                                    public ::testing::WithParamInterface<SourceCase_t>
{
};

TEST_P(DecoderControllerSourceTest, TheSelectionChoosesTheActiveDecoder)
{
    const SourceCase_t& c = GetParam();
    // The native format is stored as a display type number. 1920x1080 at 60 Hz is what later gives
    // the JPEG XS core its width of 1920.
    Build({{"inputselectionActiveSrc", ".0", c.activeSource},
           {"inputselectionIpGroup", ".0", c.ipGroup},
           {"videodecodeState", ".1", "1"},
           {"videodecodeNativeFormat", ".1",
            std::to_string(
                IpmxCommon::GetTranslateVideoFormat(VIDEO_RESOLUTION_1920X1080, VIDEO_FRAME_RATE_60))}});
    ASSERT_TRUE(m_Bench->Advance(1000));
    EXPECT_EQ(DecoderControllerTestPeer::Decoder(*m_Controller, AV_GROUP_JPEG_XS)->GetState(),
              c.jpegXsEnabled);
    EXPECT_EQ(DecoderControllerTestPeer::Decoder(*m_Controller, AV_GROUP_AVC_HEVC)->GetState(),
              c.avcHevcEnabled);
    EXPECT_EQ(Get("videodecodeCodec"), c.codec);
    EXPECT_EQ(Get("videodecodeStatus"), c.status);
    // Goes past the controller to the simulated core: an enabled flag alone would not show that
    // the decoder was really programmed.
    if (c.jpegXsEnabled)
    {
        const nlohmann::json state =
            m_Bench->Board().HandleControl({{"model", "jpegxsdecoder"}, {"op", "jpegxs.state"}});
        EXPECT_EQ(state["configured"], true) << state.dump();
        EXPECT_EQ(state["width"], 1920) << state.dump();
    }
}

// Source 3 with group 1 selects JPEG XS and the other groups tried, 0 included, select
// H.264/H.265; source 1 leaves both off. The names use underscores because gtest accepts only
// letters, digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(Selections, DecoderControllerSourceTest,
                         ::testing::Values(SourceCase_t{"hdmi", "1", "1", false, false, "0", "0"},
                                           SourceCase_t{"ip_group_1", "3", "1", true, false, "4", "2"},
                                           SourceCase_t{"ip_group_2", "3", "2", false, true, "0", "2"},
                                           SourceCase_t{"ip_group_0", "3", "0", false, true, "0", "2"},
                                           SourceCase_t{"ip_group_3", "3", "3", false, true, "0", "2"}),
                         [](const ::testing::TestParamInfo<SourceCase_t>& info)
                         { return std::string(info.param.name); });

TEST_F(DecoderControllerTest, SwitchingGroupsDisablesThenSetsUpInMapOrder)
{
    Build({{"inputselectionActiveSrc", ".0", "3"},
           {"inputselectionIpGroup", ".0", "1"},
           {"videodecodeState", ".1", "1"}});
    UseRecordingDecoders();
    m_Bench->Set("inputselectionIpGroup", ".0", "2");
    ASSERT_TRUE(m_Bench->Advance(300));
    // The old decoder is disabled and committed before the new one gets its first call, so the two
    // are never enabled together. The new one's commit comes last, after its settings. The
    // settings are 0 because the test stored none.
    const std::vector<std::string> expected = {"0:SetState(0)",
                                               "0:CommitConfig(0)",
                                               "1:SetState(1)",
                                               "1:SetNativeFormat(0)",
                                               "1:SetNativeTimingStd(0)",
                                               "1:SetNativeChromaFormat(0)",
                                               "1:SetNativeColorDepth(0)",
                                               "1:SetFormatMode(0)",
                                               "1:SetManualFormat(0)",
                                               "1:SetColorMode(0)",
                                               "1:SetChromaFormat(0)",
                                               "1:SetColorDepth(0)",
                                               "1:CommitConfig(0)"};
    // Taking the calls also empties the list, so the check further down sees only what the
    // repeated write causes.
    EXPECT_EQ(TakeCalls(), expected);
    // Later runs commit only the enabled decoder, and only after an effective change.
    ClientSet({{"videodecodeState", ".1", "1"}});
    ASSERT_TRUE(m_Bench->Advance(1000));
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{}) << "the same value again posts no commit";
}

TEST_F(DecoderControllerTest, ManualFrameRateCombinesWithTheStoredResolution)
{
    Build({{"inputselectionActiveSrc", ".0", "3"},
           {"inputselectionIpGroup", ".0", "2"},
           {"videodecodeState", ".1", "1"},
           {"videodecodeManualResolution", ".1", std::to_string(VIDEO_RESOLUTION_3840X2160)}});
    UseRecordingDecoders();
    // Only the frame rate is written; the resolution must come from the stored value, giving one
    // display type for 3840x2160 at 30 Hz.
    ClientSet({{"videodecodeManualFrameRate", ".1", std::to_string(VIDEO_FRAME_RATE_30)}});
    ASSERT_TRUE(m_Bench->Advance(300));
    const std::string manual =
        "1:SetManualFormat(" +
        std::to_string(IpmxCommon::GetTranslateVideoFormat(VIDEO_RESOLUTION_3840X2160, VIDEO_FRAME_RATE_30)) +
        ")";
    const std::vector<std::string> calls = TakeCalls();
    // Searches for the one call, since the same commit passes the other settings too and their
    // order is checked elsewhere.
    EXPECT_NE(std::find(calls.begin(), calls.end(), manual), calls.end()) << ::testing::PrintToString(calls);
}

TEST_F(DecoderControllerTest, MonitorResetsEveryNineRunsAndGivesUpAfterSix)
{
    ASSERT_NO_FATAL_FAILURE(StartMonitor());
    LogCapture log("qvl.DecoderController");
    std::vector<int64_t> resets;
    // Seventy runs: long enough for a seventh reset at run 63 to show up if the monitor had not
    // given up after the sixth at 54.
    while (m_Bench->ElapsedMs() - m_MonitorStart < 70000)
    {
        size_t count = 0;
        ASSERT_NO_FATAL_FAILURE(RunMonitor(count));
        // Stores the run number once per reset, so two resets within one period would appear as a
        // repeated number and fail the comparison.
        resets.insert(resets.end(), count, (m_Bench->ElapsedMs() - m_MonitorStart) / 1000);
    }
    EXPECT_EQ(resets, (std::vector<int64_t>{9, 18, 27, 36, 45, 54}));
    EXPECT_EQ(log.Count("Reset decoder counter is greater than the minimum counter threshold and it can't "
                        "recovery, stopped checking."),
              1u);
    EXPECT_EQ(log.Count("need to reset decoder to recovery"), 6u);
}

TEST_F(DecoderControllerTest, AnyOtherReadingRestartsTheCount)
{
    ASSERT_NO_FATAL_FAILURE(StartMonitor());
    // Runs 1..5 count; run 6 sees a broken continuity, run 7 a decoding status; the count starts
    // again at run 8, so the first reset is on run 16.
    struct Step_t
    {
        int run;
        const char* name;
        const char* instance;
        const char* value;
    };
    // A step is applied after the run it names, before the next: continuity breaks in time for run
    // 6 and is intact again for run 7.
    const Step_t steps[] = {{5, "ipmxinputContinuityStatus", ".1.1.1.1", "2"},
                            {6, "ipmxinputContinuityStatus", ".1.1.1.1", "1"}};
    int64_t firstReset = -1;
    // The limit of 17 ends the loop one run after the expected reset; without a reset firstReset
    // stays -1 and the check fails.
    for (int run = 1; run <= 17 && firstReset < 0; ++run)
    {
        for (const Step_t& step : steps)
        {
            if (step.run == run - 1)
            {
                m_Bench->Set(step.name, step.instance, step.value);
            }
        }
        // Set before the clock advances, so this run's reading already sees it.
        Recording(AV_GROUP_JPEG_XS).m_Status = run == 7 ? 1 : 2;
        size_t count = 0;
        ASSERT_NO_FATAL_FAILURE(RunMonitor(count));
        if (count > 0)
        {
            firstReset = (m_Bench->ElapsedMs() - m_MonitorStart) / 1000;
        }
    }
    // Runs 8 to 16 are nine in a row. A count that merely paused during runs 6 and 7 would reset
    // at run 11 (5 + 4), and one that ignored them at run 9.
    EXPECT_EQ(firstReset, 16);
}

TEST_F(DecoderControllerTest, StreamStoppedWithoutTheAvcHevcFeatureDoesNothing)
{
    // Features 1 and 4 only: no H.264/H.265 decoder.
    Build({{"inputselectionActiveSrc", ".0", "3"}, {"inputselectionIpGroup", ".0", "2"}},
          R"({"BaseFeatures": {"Ipmx": {"Feature_e": 1, "SupportState": "Supported"},
                               "CompressedAudio": {"Feature_e": 4, "SupportState": "Supported"}}})");
    EXPECT_EQ(DecoderControllerTestPeer::Decoder(*m_Controller, AV_GROUP_AVC_HEVC), nullptr);
    LogCapture log("qvl.DecoderController");
    // With no decoder for the group, the call must return without using the null pointer and
    // without logging.
    m_Controller->ReceiveStreamStopped();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{});
    ASSERT_TRUE(m_Bench->Advance(1000));
    EXPECT_EQ(Get("videodecodeStatus"), "0") << "a choice naming a missing decoder publishes nothing";
}

}  // namespace
