// The audio routing controller in process, on the simulated board under the manual clock: the
// volume scale, the stream words and the HDMI output's audio description, the commit's order
// and marks, the policing of the analog port, the packet-interval correction, the measured
// rate, the notices it refuses, and the Dante service decision with its idle stop.
#include "audio/AudioController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/tests/DanteControllerFixture.h"
#include "csf/CDbThread.h"
#include "csf/CServerDataEngine.h"
#include "drivers/FpgaMemAdapter.h"
#include "drivers/Lt86121exControlHal.h"
#include "sim/SimBoard.h"
#include "sim/models/SimLt86121ex.h"
#include "testing/Eventually.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"
#include "xp/CFs.h"

// Reaches the controller's state and runs its Dante job on the test thread.
class AudioControllerTestPeer
{
public:
    // Keeps a plain reference, so a peer is usable just as long as its controller; Build makes a
    // new one with each controller.
    explicit AudioControllerTestPeer(AudioController& controller) : m_Controller(controller) {}

    // The own schedule's thread stops, so only the test runs the Dante job.
    void TakeOverDanteJob() { m_Controller.m_DanteThread->Cancel(); }
    // One call is one check of the job, which the idle tests count. Call TakeOverDanteJob first,
    // or the controller's own thread adds checks of its own.
    void RunDanteJob() { m_Controller.UpdateDanteAudio(); }

    // Translates a state made up by the test instead of the controller's current one, so single
    // fields can be varied without notices or commits.
    AudioController::DigitalAudioConfig_t Words(const AudioController::State_t& state)
    {
        AudioController::DigitalAudioConfig_t config;
        m_Controller.GetTranslateDigitalAudioConfig(
            state, AudioController::GetDigitalAudioMode(static_cast<AudioSourceType_e>(state.selType)),
            config);
        return config;
    }
    // One commit of the digital set-up, on the calling thread.
    void CommitDigital()
    {
        {
            // The lock covers setting the mark and is released before CommitConfig, which takes
            // the mark over itself and would otherwise meet a mutex its own thread holds.
            std::lock_guard<std::mutex> lock(m_Controller.m_Mutex);
            m_Controller.m_Marks |= AudioController::MARK_DIGITAL;
        }
        m_Controller.CommitConfig();
    }
    // Whether a commit has taken the digital mark over; false while the lock is held.
    bool DigitalTakenOver()
    {
        // Tries instead of waiting, so a commit that wrongly kept the lock makes the poll fail
        // after its time limit instead of blocking the test. The marks are read just when the lock
        // was obtained.
        std::unique_lock<std::mutex> lock(m_Controller.m_Mutex, std::try_to_lock);
        return lock.owns_lock() && (m_Controller.m_Marks & AudioController::MARK_DIGITAL) == 0;
    }
    // A copy taken under the lock, so several fields read from it belong to the same moment.
    AudioController::State_t State()
    {
        std::lock_guard<std::mutex> lock(m_Controller.m_Mutex);
        return m_Controller.m_State;
    }
    using State_t = AudioController::State_t;

private:
    AudioController& m_Controller;
};

namespace
{

using DanteTest::FEATURES_WITH_DANTE;
using DanteTest::FEATURES_WITHOUT_DANTE;

// Offsets for Reg and SetReg. Several tests write 0xEE to one of these after the first commit: a
// value still there later shows that no commit has written the register.
constexpr unsigned REG_HDMI_VOLUME = 0x906D4;
constexpr unsigned REG_ANALOG_VOLUME = 0x90650;
constexpr unsigned REG_DANTE_VOLUME = 0x907A8;
constexpr unsigned REG_IP_VOLUME = 0x9060C;
constexpr unsigned REG_OUTPUT_MODE = 0x906C0;
constexpr unsigned REG_RX_OUTPUT_SOURCE = 0x906C8;
constexpr unsigned REG_ANALOG_SOURCE = 0x90648;
constexpr unsigned REG_CODEC_TYPE_TX = 0x908A0;
constexpr unsigned REG_AUDIO_UNMUTE = 0x91B0C;
constexpr unsigned REG_AUDIO_TX_SAMPLE_RATE = 0x91360;
constexpr unsigned REG_AUDIO_INPUT_CLOCK_WORD = 0x9210C;

// There is no SetUp: each test calls Build itself, because the unit mode, the feature set and the
// stored values have to be settled before the controller is constructed.
class AudioControllerTest : public testing::Test
{
protected:
    void TearDown() override
    {
        // The controller goes first, since it was given the bench's server and schedule.
        m_Audio.reset();
        m_Bench.reset();
    }

    // Each entry of stored is a name, an instance and a value. They are set before the controller
    // exists, so it finds them as its starting configuration and not as changes.
    void Build(UnitMode_e mode, bool dante = true, const std::vector<std::vector<std::string>>& stored = {})
    {
        m_Bench = std::make_unique<ControllerTestBench>(
            ControllerTestBench::Options{mode, dante ? FEATURES_WITH_DANTE : FEATURES_WITHOUT_DANTE});
        // Set before the controller is built, so its first commit already finds the output
        // connected.
        m_Bench->Board().ModelAs<SimLt86121ex>("lt86121ex")->SetHotPlug(true);
        // The Dante service: a script that records its word and says "running" while started.
        const std::string calls = m_Bench->Root() + "/var/log/dante-calls";
        const std::string flag = m_Bench->Root() + "/var/run/dante-test";
        // A log or flag left from before would add calls the test did not cause, or make the
        // service look started.
        std::remove(calls.c_str());
        std::remove(flag.c_str());
        // The shell that runs the script knows nothing of the board's root, so the paths inside it
        // are full host paths, while WriteFile and ReadFile take board paths. "check" exits with 1
        // while the flag file is absent, which is how the controller learns that the service is
        // down.
        ASSERT_TRUE(XP::CFs::WriteFile("/etc/init.d/dante",
                                       "#!/bin/sh\necho \"$1\" >>" + calls +
                                           "\ncase \"$1\" in\n  start) touch " + flag +
                                           " ;;\n  stop) rm -f " + flag + " ;;\n  check) [ -f " + flag +
                                           " ] || exit 1 ;;\nesac\nexit 0\n",
                                       0755));
        for (const std::vector<std::string>& value : stored)
        {
            m_Bench->Set(value.at(0), value.at(1), value.at(2));
        }
        BoardDrivers& drivers = BenchDrivers();
        m_Bench->StartClock();
        m_Audio = std::make_unique<AudioController>(".1", m_Bench->Server(), m_Bench->Schedule(),
                                                    drivers.IpmxFpga(), drivers.DigitalAudio(),
                                                    drivers.AnalogAudio(), drivers.DanteAudio());
        m_Peer = std::make_unique<AudioControllerTestPeer>(*m_Audio);
        // Lets the first commit finish, so tests start from registers that already hold the
        // configuration.
        ASSERT_TRUE(m_Bench->Settle());
    }

    // One word per line in the order of the calls, such as "check\nstart\n".
    std::string DanteCalls()
    {
        std::string text;
        static_cast<void>(XP::CFs::ReadFile("/var/log/dante-calls", text));  // none yet: ""
        return text;
    }

    // Sets the value on the server side, past the checks a client write meets. It therefore works
    // for variables whose table is not built here and can deliver malformed values.
    void Notice(const std::string& name, const std::string& instance, const std::string& value)
    {
        m_Bench->Set(name, instance, value);
        ASSERT_TRUE(m_Bench->Settle());
    }
    // Sends all writes as one request and requires it to be accepted, then waits until the
    // resulting commit is done.
    void Client(const std::vector<std::vector<std::string>>& writes)
    {
        ASSERT_TRUE(m_Bench->ClientSet(writes).Success());
        ASSERT_TRUE(m_Bench->Settle());
    }
    static unsigned Reg(unsigned offset) { return FpgaMemAdapter::Instance().Read(offset); }
    static void SetReg(unsigned offset, unsigned value) { FpgaMemAdapter::Instance().Write(offset, value); }
    // Data byte n (1..10) of the audio InfoFrame the output chip holds.
    uint8_t InfoFrameByte(unsigned n)
    {
        // Byte 1 is at 0xEBB5; n = 0 would address the byte before the data.
        return m_Bench->Board().ModelAs<SimLt86121ex>("lt86121ex")->Peek(static_cast<uint16_t>(0xEBB4 + n));
    }

    std::unique_ptr<ControllerTestBench> m_Bench;
    std::unique_ptr<AudioController> m_Audio;
    std::unique_ptr<AudioControllerTestPeer> m_Peer;
};

// The scale is not one straight rounding: 100 gives 16 and 101 already 17, yet 200 and 201 both
// give 32. The cases sit on both sides of such edges, so a tidier formula would fail here.
TEST(AudioVolumeTest, EveryVolumeHasItsStep)
{
    const struct
    {
        unsigned volume;
        unsigned step;
    } cases[] = {{0, 0},    {3, 0},    {4, 1},    {50, 8},   {99, 16},  {100, 16},
                 {101, 17}, {102, 17}, {150, 24}, {200, 32}, {201, 32}, {255, 40}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(AudioController::CalculateVolume(static_cast<unsigned char>(c.volume)), c.step) << c.volume;
    }
}

TEST_F(AudioControllerTest, MuteAndToneDecideTheAnalogStep)
{
    Build(UNIT_MODE_RECEIVER);
    EXPECT_EQ(Reg(REG_ANALOG_VOLUME), 16u);  // the default 100
    EXPECT_EQ(Reg(REG_HDMI_VOLUME), 16u);
    EXPECT_EQ(Reg(REG_DANTE_VOLUME), 16u);
    Client({{"analogaudioOutputVolumeControl", ".1", "150"}});
    EXPECT_EQ(Reg(REG_ANALOG_VOLUME), 24u);
    Client({{"analogaudioOutputMuteEnable", ".1", "1"}});
    EXPECT_EQ(Reg(REG_ANALOG_VOLUME), 0u);
    Client({{"analogaudioToneEnable", ".1", "1"}});
    // The tone overrides the mute with a fixed step of its own: neither the muted 0 nor the 24
    // that volume 150 gives.
    EXPECT_EQ(Reg(REG_ANALOG_VOLUME), 4u);
    EXPECT_EQ(Reg(REG_ANALOG_SOURCE), 6u);  // the tone's source code
    Notice("hdmioutputAudioOutputMuteEnable", ".1", "1");
    // The HDMI output has a mute of its own; the analog one set above did not touch it.
    EXPECT_EQ(Reg(REG_HDMI_VOLUME), 0u);
}

// Every output volume is one byte: a client may write up to 255, whichever output it is, and
// the step follows; a value beyond the byte is refused and changes nothing.
TEST_F(AudioControllerTest, EveryOutputVolumeTakesTheWholeByte)
{
    Build(UNIT_MODE_RECEIVER);
    const struct
    {
        const char* variable;
        unsigned reg;
    } outputs[] = {{"hdmioutputAudioVolumeControl", REG_HDMI_VOLUME},
                   {"analogaudioOutputVolumeControl", REG_ANALOG_VOLUME},
                   {"danteaudiooutputVolumeControl", REG_DANTE_VOLUME}};
    // The output tables' owners are not built here: tables that only store the writes stand in.
    for (const char* table : {"HdmiOutput", "DanteAudioOutput"})
    {
        // Without a table the client write below would be refused for its name, and the test would
        // say nothing about the range.
        ASSERT_TRUE(m_Bench->Engine().CreateGroup(table, CSF::COid(".1"), nullptr).Success()) << table;
    }
    for (const auto& output : outputs)
    {
        SCOPED_TRACE(output.variable);
        Client({{output.variable, ".1", "255"}});
        // 255 is step 40, as in the scale's own test; a limit at 100 or 200 would show as 16 or
        // 32.
        EXPECT_EQ(Reg(output.reg), 40u);
        EXPECT_FALSE(m_Bench->ClientSet({{output.variable, ".1", "256"}}).Success());
        // Gives a commit wrongly caused by the refused write time to run before the register is
        // read again.
        ASSERT_TRUE(m_Bench->Settle());
        EXPECT_EQ(m_Bench->Get(output.variable, ".1"), "255");
        EXPECT_EQ(Reg(output.reg), 40u);
    }
}

// A commit sets the chips without the controller's lock: a notice that comes while the output
// chip keeps the commit in its mailbox handshake (asleep on the standing clock) is taken at once.
TEST_F(AudioControllerTest, ANoticeIsTakenWhileACommitWaitsForTheChips)
{
    Build(UNIT_MODE_RECEIVER);
    SimLt86121ex& chip = *m_Bench->Board().ModelAs<SimLt86121ex>("lt86121ex");
    // The chip acknowledges after 50 polls, and the commit sleeps on the clock between them. As
    // the clock stands still, the commit stays in the handshake until the test advances it.
    chip.SetAckPolls(50);
    std::atomic<bool> finished{false};
    // Up to the join the checks are EXPECTs: an ASSERT would leave the test with this thread still
    // joinable, which terminates the process.
    std::thread commit(
        [&]
        {
            m_Peer->CommitDigital();
            finished = true;
        });
    // Waits until the commit is past its locked part, so the notice below really arrives during
    // the handshake.
    EXPECT_TRUE(Eventually([&] { return m_Peer->DigitalTakenOver(); }));
    // Uses Set directly, because Notice would also wait for things to settle, and the commit
    // cannot end while the clock stands.
    m_Bench->Set("hdmioutputAudioVolumeControl", ".1", "50");
    EXPECT_TRUE(m_Bench->Engine().WaitQuiet(std::chrono::seconds(5))) << "the notice waits for the commit";
    EXPECT_FALSE(finished) << "the handshake waits for the clock";

    EXPECT_TRUE(Eventually(
        [&]
        {
            // Small steps in a loop, since the commit goes back to sleep after each poll and one
            // jump would not carry it through all of them.
            XP::CClock::Advance(10);
            return finished.load();
        }));
    commit.join();
    EXPECT_EQ(m_Peer->State().hdmiVolume, 50u);
    // The chip model gets its usual answer time back.
    chip.SetAckPolls(SimLt86121ex::kDefaultAckPolls);
}

TEST_F(AudioControllerTest, StreamWordsFollowTheModeRateAndLayout)
{
    Build(UNIT_MODE_RECEIVER);
    AudioControllerTestPeer::State_t state;
    state.rxRate = AUDIO_SAMPLE_RATE_44100;
    EXPECT_EQ(m_Peer->Words(state).words[1], 44100u);
    // Word 1 carries the true 44100, but word 6 is 4800 * 512 = 2457600 and not 4410 * 512. The
    // next two rates double it in turn, to 9600 * 512 and 19200 * 512.
    EXPECT_EQ(m_Peer->Words(state).words[6], 2457600u);
    state.rxRate = AUDIO_SAMPLE_RATE_88200;
    EXPECT_EQ(m_Peer->Words(state).words[6], 4915200u);
    state.rxRate = AUDIO_SAMPLE_RATE_176400;
    EXPECT_EQ(m_Peer->Words(state).words[6], 9830400u);
    // Each larger layout in the list adds one low bit to the mask: 1, 3, 7, 15.
    const struct
    {
        uint32_t layout;
        uint32_t mask;
    } layouts[] = {{0, 1}, {3, 3}, {11, 7}, {12, 15}};
    for (const auto& l : layouts)
    {
        state.rxLayout = l.layout;
        EXPECT_EQ(m_Peer->Words(state).words[4], l.mask) << l.layout;
    }
    // The words reach the receive engine: a notice of 44.1 kHz gives its clock word.
    Notice("st2110inputaudioSampleRate", ".1", "2");
    EXPECT_EQ(Reg(REG_AUDIO_INPUT_CLOCK_WORD), 2457600u);
}

TEST_F(AudioControllerTest, ATransmitterClocksTheRateItSends)
{
    Build(UNIT_MODE_TRANSMITTER);
    AudioControllerTestPeer::State_t state;
    state.audioSource = INPUT_AUDIO_SOURCE_HDMI;
    state.hdmiRate = AUDIO_SAMPLE_RATE_44100;
    // 4410 * 512 = 2257920, where a receiver at the same 44.1 kHz gets 2457600: the transmitter's
    // clock keeps to the exact rate.
    EXPECT_EQ(m_Peer->Words(state).words[6], 4410u * 512);
    // The type alone brings the full mask of 15, as the test sets no layout in this state.
    state.selType = AUDIO_SOURCE_TYPE_HBR;
    EXPECT_EQ(m_Peer->Words(state).words[4], 15u);
    EXPECT_EQ(m_Peer->Words(state).words[5], 4u);
}

TEST_F(AudioControllerTest, TheHdmiOutputDescribesPcmAndLeavesBitstreamsToTheirHeader)
{
    Build(UNIT_MODE_RECEIVER);
    Notice("inputselectionActiveSrc", ".0", "3");
    EXPECT_EQ(Reg(REG_OUTPUT_MODE), 4u);
    EXPECT_EQ(InfoFrameByte(1), 0x11);  // PCM, two channels
    // 15 in all: rate code 3 (48 kHz) above the two low bits, which hold sample size code 3 (24
    // bits).
    EXPECT_EQ(InfoFrameByte(2), (3 << 2) | 3);
    // Returns to the first source, for which the type set below decides the output mode.
    Notice("inputselectionActiveSrc", ".0", "1");

    const struct
    {
        const char* type;
        unsigned outputMode;
    } bitstreams[] = {{"4", 1}, {"2", 3}};
    for (const auto& b : bitstreams)
    {
        Notice("inputselectionAudioSourceType", ".0", b.type);
        EXPECT_EQ(Reg(REG_OUTPUT_MODE), b.outputMode) << b.type;
        // All five bytes must be cleared; anything left from the PCM description above would
        // contradict the bitstream's own header.
        for (unsigned n = 1; n <= 5; ++n)
        {
            EXPECT_EQ(InfoFrameByte(n), 0) << b.type << " byte " << n;
        }
    }
    // AES67: the AES67 format with layout 0.
    Notice("inputselectionAudioSourceType", ".0", "5");
    Notice("inputselectionAudioChannelLayout", ".0", "11");
    // Shows that the selected layout does reach byte 4, so the 0 expected once AES67 is on is a
    // real change although layout 11 is still stored.
    EXPECT_EQ(InfoFrameByte(4), 11);
    Notice("st2110inputaudioAes67ChannelNumber", ".1", "6");
    Notice("st2110inputaudioAes67Enable", ".1", "1");
    // The low bits hold the channel count less one: six channels give 5, and with PCM's 0x10 that
    // makes 0x15.
    EXPECT_EQ(InfoFrameByte(1), 0x15);
    EXPECT_EQ(InfoFrameByte(4), 0);
}

// The HDMI output chip is told the rate of the source the unit plays: the received stream (its
// AES67 format when that is on), the Dante input or the HDMI input.
TEST_F(AudioControllerTest, TheOutputChipTakesTheRateOfTheSourcePlayed)
{
    Build(UNIT_MODE_RECEIVER, true,
          {{"inputselectionAudioSource", ".0", "4"}, {"st2110inputaudioSampleRate", ".1", "2"}});
    SimLt86121ex& chip = *m_Bench->Board().ModelAs<SimLt86121ex>("lt86121ex");
    // Searches the chip's commands from the newest back, since others may follow the rate command.
    // The result is -1 if no rate was sent.
    auto chipRate = [&chip]
    {
        const std::vector<SimLt86121ex::Command> commands = chip.Commands();
        for (auto c = commands.rbegin(); c != commands.rend(); ++c)
        {
            if (c->code == Lt86121exControlHal::LT86121EX_COMMAND_AUDIO_SAMPLE_RATE)
            {
                return static_cast<int>(c->payload.at(0));
            }
        }
        return -1;
    };
    EXPECT_EQ(chipRate(), Lt86121exControlHal::LT86121EX_AUDIO_SAMPLE_RATE_44100);
    // The order matters, as each step builds on those before. A rate that arrives for a source not
    // being played leaves the chip as it is: the AES67 rate waits for AES67 to be enabled, the
    // Dante rate for source 2 and the HDMI input's 32 kHz for source 1.
    const struct
    {
        const char* name;
        const char* instance;
        const char* value;
        int rate;
    } steps[] = {
        {"st2110inputaudioAes67SampleRate", ".1", "5",
         Lt86121exControlHal::LT86121EX_AUDIO_SAMPLE_RATE_44100},
        {"st2110inputaudioAes67Enable", ".1", "1", Lt86121exControlHal::LT86121EX_AUDIO_SAMPLE_RATE_96000},
        {"danteaudioinputSampleRate", ".1", "4", Lt86121exControlHal::LT86121EX_AUDIO_SAMPLE_RATE_96000},
        {"inputselectionAudioSource", ".0", "2", Lt86121exControlHal::LT86121EX_AUDIO_SAMPLE_RATE_88200},
        {"hdmiinputAudioChannelSamples", ".1", "32000",
         Lt86121exControlHal::LT86121EX_AUDIO_SAMPLE_RATE_88200},
        {"inputselectionAudioSource", ".0", "1", Lt86121exControlHal::LT86121EX_AUDIO_SAMPLE_RATE_32000},
    };
    for (const auto& step : steps)
    {
        Notice(step.name, step.instance, step.value);
        EXPECT_EQ(chipRate(), step.rate) << step.name << " = " << step.value;
    }
}

TEST_F(AudioControllerTest, WhileTheOutputIsOffOnlyVolumesAndTheOutputStateApply)
{
    Build(UNIT_MODE_RECEIVER, true, {{"outputState", ".0", "2"}});
    // The output has been off since Build, so these markers must outlast every notice until it is
    // switched on.
    SetReg(REG_RX_OUTPUT_SOURCE, 0xEE);
    SetReg(REG_OUTPUT_MODE, 0xEE);
    // Cleared so that the output-state step, which runs even while the output is off, can be seen
    // writing 1.
    SetReg(REG_AUDIO_UNMUTE, 0);
    Notice("inputselectionAudioSource", ".0", "1");
    Notice("inputselectionAudioBitDepth", ".0", "1");  // marks the output-state step
    Client({{"analogaudioOutputVolumeControl", ".1", "50"}});
    EXPECT_EQ(Reg(REG_RX_OUTPUT_SOURCE), 0xEEu);
    EXPECT_EQ(Reg(REG_OUTPUT_MODE), 0xEEu);
    // Volume 50 is step 8, applied at once in spite of the output being off.
    EXPECT_EQ(Reg(REG_ANALOG_VOLUME), 8u);
    EXPECT_EQ(Reg(REG_AUDIO_UNMUTE), 1u);

    Notice("outputState", ".0", "1");
    // The source chosen while the output was off takes effect now, without a new notice for it.
    EXPECT_EQ(Reg(REG_RX_OUTPUT_SOURCE), 0u);  // HDMI input
    EXPECT_EQ(Reg(REG_OUTPUT_MODE), 0u);       // the kept digital mark applied
}

TEST_F(AudioControllerTest, AnUnchangedValueSetsItsMarksButCommitsNothing)
{
    Build(UNIT_MODE_RECEIVER);
    // Replaces what the first commit wrote, so any further commit would show itself by overwriting
    // the markers.
    SetReg(REG_RX_OUTPUT_SOURCE, 0xEE);
    SetReg(REG_ANALOG_VOLUME, 0xEE);
    // A client write of the stored value: no commit runs.
    Client({{"analogaudioOutputVolumeControl", ".1", m_Bench->Get("analogaudioOutputVolumeControl", ".1")}});
    EXPECT_EQ(Reg(REG_RX_OUTPUT_SOURCE), 0xEEu);
    EXPECT_EQ(Reg(REG_ANALOG_VOLUME), 0xEEu);
    // The next commit, for another value, applies the kept volume mark.
    Client({{"analogaudioInputAudioSource", ".1", "1"}});
    EXPECT_NE(Reg(REG_RX_OUTPUT_SOURCE), 0xEEu);
    // The volume was not changed by this write: the mark left by the unchanged one is applied, and
    // the default 100 gives step 16.
    EXPECT_EQ(Reg(REG_ANALOG_VOLUME), 16u);
}

// An analog port used as an output can no longer supply audio, so every selection of it (source 3)
// falls back to the HDMI input (1) on a transmitter and to the received stream (4) on a receiver.
TEST_F(AudioControllerTest, AnOutputPortRewritesTheSourcesThatWereTheAnalogInput)
{
    for (UnitMode_e mode : {UNIT_MODE_TRANSMITTER, UNIT_MODE_RECEIVER})
    {
        Build(mode, true,
              {{"analogaudioDirection", ".1", "1"},
               {"inputselectionAudioSource", ".0", "3"},
               {"analogaudioInputAudioSource", ".1", "3"},
               {"danteaudiooutputAudioSource", ".1", "3"}});
        const std::string fallback = mode == UNIT_MODE_TRANSMITTER ? "1" : "4";
        // While the port is still an input the selection must stand, so the rewrite below can come
        // from nothing but the change of direction.
        EXPECT_EQ(m_Bench->Get("inputselectionAudioSource", ".0"), "3");
        Client({{"analogaudioDirection", ".1", "2"}});
        const std::pair<const char*, const char*> sources[] = {{"inputselectionAudioSource", ".0"},
                                                               {"analogaudioInputAudioSource", ".1"},
                                                               {"danteaudiooutputAudioSource", ".1"}};
        for (const auto& [name, instance] : sources)
        {
            EXPECT_EQ(m_Bench->Get(name, instance), fallback) << name << " in mode " << mode;
        }
        // The controller's own state has to follow as well as the stored values, or its next
        // commit would still route the analog input.
        EXPECT_EQ(m_Peer->State().audioSource, std::stoul(fallback));
        // Clears the first mode's controller and bench before the next Build. The framework calls
        // it once more at the end, when resetting the empty pointers does nothing.
        TearDown();
    }
}

TEST_F(AudioControllerTest, TheAutoPacketIntervalFollowsTheHdmiRate)
{
    Build(UNIT_MODE_TRANSMITTER);
    const struct
    {
        const char* hz;
        const char* interval;
    } steps[] = {{"48000", "1"}, {"32000", "2"}, {"48000", "1"}};
    for (const auto& s : steps)
    {
        Notice("hdmiinputAudioChannelSamples", ".1", s.hz);
        EXPECT_EQ(m_Bench->Get("st2110outputaudioPacketInterval", ".1"), s.interval) << s.hz;
    }
    // Mode 2 switches the automatic choice off. The last notice is 48000, for which the automatic
    // mode would store 1, so the 2 that remains was left alone.
    Client(
        {{"st2110outputaudioPacketIntervalMode", ".1", "2"}, {"st2110outputaudioPacketInterval", ".1", "2"}});
    Notice("hdmiinputAudioChannelSamples", ".1", "32000");
    Notice("hdmiinputAudioChannelSamples", ".1", "48000");
    EXPECT_EQ(m_Bench->Get("st2110outputaudioPacketInterval", ".1"), "2");
}

TEST_F(AudioControllerTest, TheMeasuredRateMovesOnlyByWholeSteps)
{
    Build(UNIT_MODE_TRANSMITTER);
    SetReg(REG_AUDIO_TX_SAMPLE_RATE, 48000);
    // Lets the periodic measurement run on the manual clock; the register by itself causes no
    // notice.
    ASSERT_TRUE(m_Bench->Advance(2000));
    EXPECT_EQ(m_Bench->Get("st2110outputaudioMeasuredSampleRate", ".1"), "48000");
    // 1023 off the stored value is still too little to move it; 1024 in the other direction,
    // below, is enough.
    SetReg(REG_AUDIO_TX_SAMPLE_RATE, 48000 + 1023);
    ASSERT_TRUE(m_Bench->Advance(2000));
    EXPECT_EQ(m_Bench->Get("st2110outputaudioMeasuredSampleRate", ".1"), "48000");
    SetReg(REG_AUDIO_TX_SAMPLE_RATE, 48000 - 1024);
    ASSERT_TRUE(m_Bench->Advance(2000));
    // The reading itself is stored, 48000 - 1024 = 46976, and not a multiple of the step.
    EXPECT_EQ(m_Bench->Get("st2110outputaudioMeasuredSampleRate", ".1"), "46976");
}

TEST_F(AudioControllerTest, NoticesOutsideTheirRangeAreIgnored)
{
    Build(UNIT_MODE_RECEIVER);
    // The cases run in order on one controller, so an ignored value is expected to show the one
    // accepted before it. Text that is not a number is different: it gives the field's default, 3
    // for the type and 2 for the channels. "false" counts as 0, which audioIpGroup accepts and
    // activeInput ignores.
    const struct
    {
        const char* name;
        const char* instance;
        const char* value;
        // A pointer to a member of the state, so a single table can check a different field in
        // each case.
        uint32_t AudioControllerTestPeer::State_t::*field;
        uint32_t expected;
    } cases[] = {
        {"inputselectionAudioSourceType", ".0", "5", &AudioControllerTestPeer::State_t::selType, 5},
        {"inputselectionAudioSourceType", ".0", "1", &AudioControllerTestPeer::State_t::selType, 5},
        {"inputselectionAudioSourceType", ".0", "0", &AudioControllerTestPeer::State_t::selType, 5},
        {"inputselectionAudioSourceType", ".0", "pcm", &AudioControllerTestPeer::State_t::selType, 3},
        {"st2110inputaudioAes67ChannelMask", ".1", "3", &AudioControllerTestPeer::State_t::aesMask, 3},
        {"st2110inputaudioAes67ChannelMask", ".1", "4", &AudioControllerTestPeer::State_t::aesMask, 3},
        {"st2110inputaudioSampleRate", ".1", "5", &AudioControllerTestPeer::State_t::rxRate, 5},
        {"st2110inputaudioSampleRate", ".1", "0", &AudioControllerTestPeer::State_t::rxRate, 5},
        {"st2110inputaudioChannelNumber", ".1", "8", &AudioControllerTestPeer::State_t::rxChannels, 8},
        {"st2110inputaudioChannelNumber", ".1", "many", &AudioControllerTestPeer::State_t::rxChannels, 2},
        {"inputselectionActiveSrc", ".0", "TRUE", &AudioControllerTestPeer::State_t::activeInput, 1},
        {"inputselectionActiveSrc", ".0", "false", &AudioControllerTestPeer::State_t::activeInput, 1},
        {"inputselectionAudioIpGroup", ".0", "false", &AudioControllerTestPeer::State_t::audioIpGroup, 0},
        {"inputselectionAudioIpGroup", ".0", "TRUE", &AudioControllerTestPeer::State_t::audioIpGroup, 1},
    };
    for (const auto& c : cases)
    {
        Notice(c.name, c.instance, c.value);
        EXPECT_EQ(m_Peer->State().*(c.field), c.expected) << c.name << " = " << c.value;
    }
}

TEST_F(AudioControllerTest, DanteIsSwitchedOnWhileNeededAndStoppedAfterItsIdleChecks)
{
    Build(UNIT_MODE_RECEIVER);
    // From here on the number of checks is exactly the number of RunDanteJob calls.
    m_Peer->TakeOverDanteJob();
    // The first commit's run: nothing needs Dante yet.
    m_Peer->RunDanteJob();
    Client({{"analogaudioInputAudioSource", ".1", "2"}});
    m_Peer->RunDanteJob();
    // Choosing source 2 for the analog output is what makes Dante needed.
    EXPECT_EQ(m_Bench->Get("danteaudioinputEnableStatus", ".1"), "1");
    // Kept as a prefix for the comparisons below, so they concern just the calls made after the
    // start.
    const std::string started = DanteCalls();
    EXPECT_NE(started.find("start\n"), std::string::npos) << started;

    // No longer needed: the service runs through 1800 checks and stops at the next.
    Client({{"analogaudioInputAudioSource", ".1", "4"}});
    m_Peer->RunDanteJob();
    // The status changes with the first check that finds no need, long before the service itself
    // is stopped.
    EXPECT_EQ(m_Bench->Get("danteaudioinputEnableStatus", ".1"), "2");
    // With the check above this makes 1 + 1799 = 1800 idle checks and no further call of the
    // script; the next one, number 1801, stops the service.
    for (int i = 0; i < 1799; ++i)
    {
        m_Peer->RunDanteJob();
    }
    EXPECT_EQ(DanteCalls(), started);
    m_Peer->RunDanteJob();
    EXPECT_EQ(DanteCalls(), started + "stop\n");

    // Needed again: restarted.
    Client({{"analogaudioInputAudioSource", ".1", "2"}});
    m_Peer->RunDanteJob();
    // The stop removed the flag file, so "check" fails and "start" has to follow.
    EXPECT_EQ(DanteCalls(), started + "stop\ncheck\nstart\n");
}

TEST_F(AudioControllerTest, ANeedBeforeTheIdleStopLeavesTheServiceAlone)
{
    Build(UNIT_MODE_RECEIVER);
    m_Peer->TakeOverDanteJob();
    m_Peer->RunDanteJob();
    Client({{"analogaudioInputAudioSource", ".1", "2"}});
    m_Peer->RunDanteJob();
    Client({{"analogaudioInputAudioSource", ".1", "4"}});
    // Fewer than the 1800 idle checks the service is allowed, so it is still running when Dante is
    // needed again.
    for (int i = 0; i < 1000; ++i)
    {
        m_Peer->RunDanteJob();
    }
    const std::string before = DanteCalls();
    Client({{"analogaudioInputAudioSource", ".1", "2"}});
    m_Peer->RunDanteJob();
    // The service answers that it is running, so it is not started a second time.
    EXPECT_EQ(DanteCalls(), before + "check\n");
}

TEST_F(AudioControllerTest, WithoutDanteThereIsNoDanteDeviceNorDanteSetUp)
{
    Build(UNIT_MODE_RECEIVER, false);
    SetReg(REG_DANTE_VOLUME, 0xEE);
    // The device table does not exist on a unit without the feature, so even a harmless value is
    // refused.
    EXPECT_FALSE(m_Bench->ClientSet({{"dantedevicePrefix", ".1", "ABC"}}).Success());
    Client({{"analogaudioOutputVolumeControl", ".1", "50"}, {"analogaudioInputAudioSource", ".1", "2"}});
    // The controller keeps its own schedule here, and the clock goes on for three seconds so that
    // a Dante job would have had its turn.
    ASSERT_TRUE(m_Bench->Advance(3000));
    EXPECT_EQ(Reg(REG_DANTE_VOLUME), 0xEEu);
    // Not even a "check" is made, although the analog output was switched to the Dante source.
    EXPECT_EQ(DanteCalls(), "");
}

}  // namespace
