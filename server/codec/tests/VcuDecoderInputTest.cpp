// The receive-ring reader against the board's ring depacketiser model and the ring's DDR, on the
// manual clock: the reader's thread sleeps on it, so every pass starts with the blocks a test
// wrote and the reader reads them in one go. Ring edges, the continuity check, unit joining and
// its overflow, the codec announcements, the bit rate and the stop hand-shake.
#include "codec/VcuDecoderInput.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/tests/CodecFpgaBoard.h"
#include "hw/HardwareSeam.h"
#include "sim/SimBoard.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimRxRingDepacketiser.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "xp/CClock.h"
#include "xp/CFunctor.h"

namespace
{
using Block_t = SimRxRingDepacketiser::Block_t;

SimRxRingDepacketiser& Ring()
{
    return *CodecFpgaBoard::Board().ModelAs<SimRxRingDepacketiser>("rxring");
}

Block_t Data(size_t length, uint8_t fill, uint8_t cut = 0, uint8_t payloadType = 96)
{
    Block_t block;
    block.payload.assign(length, fill);
    block.cut = cut;
    block.payloadType = payloadType;
    return block;
}

// What the reader's subscribers were handed, in order; filled on the read thread.
struct Seen_t
{
    std::vector<std::vector<uint8_t>> fragments;
    std::vector<std::vector<uint8_t>> rawFragments;
    std::vector<uint32_t> timestamps;
    std::vector<HcCodec_e> codecs;
    std::vector<HcStreamGopMode_e> gopModes;
    std::vector<unsigned long> bitrates;
    size_t endsOfStream = 0;
};

// The board with the ring's memory unmappable, as "/dev/mem" refusing the ring's range.
class RinglessBoard : public HW::IBoardModel
{
public:
    std::unique_ptr<HW::IRegisterWindow> MapWindow(const std::string& memDevice, uint64_t physical,
                                                   size_t length) override
    {
        return physical == VcuDecoderInput::RBUF_DDR_BASE
                   ? nullptr
                   : CodecFpgaBoard::Board().MapWindow(memDevice, physical, length);
    }
    std::unique_ptr<HW::II2cBus> OpenI2cBus(const std::string& path) override
    {
        return CodecFpgaBoard::Board().OpenI2cBus(path);
    }
    std::unique_ptr<HW::IInterruptLine> OpenInterrupt(const std::string& path) override
    {
        return CodecFpgaBoard::Board().OpenInterrupt(path);
    }
};

class VcuDecoderInputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Baseline = XP::CClock::GetWaitingCount();
        m_Input = std::make_unique<VcuDecoderInput>();
        // Idle: the thread sleeps until Start wakes it.
        ASSERT_TRUE(WaitersAtLeast(m_Baseline + 1));
        m_Input->SubscribeFragment(XP::MakeFunctor(&VcuDecoderInputTest::OnFragment, this));
        m_Input->SubscribeStreamCodec(XP::MakeFunctor(&VcuDecoderInputTest::OnCodec, this));
        m_Input->SubscribeStreamGopMode(XP::MakeFunctor(&VcuDecoderInputTest::OnGopMode, this));
        m_Input->SubscribeVideoBitrate(XP::MakeFunctor(&VcuDecoderInputTest::OnBitrate, this));
        m_Input->SubscribeEndOfStream(XP::MakeFunctor(&VcuDecoderInputTest::OnEndOfStream, this));
    }

    void TearDown() override { m_Input.reset(); }

public:
    // A fresh reader for the next case of a table.
    void Restart()
    {
        m_Input.reset();
        m_Seen = Seen_t();
        m_Log.Clear();
        SetUp();
    }

    // Starts reading with the ring's indexes at `index` and lets the thread make its first pass
    // over the blocks written by `fill`.
    template <class Fill>
    void StartWith(uint32_t index, const VcuDecodeInputConfig_t& config, Fill fill)
    {
        Ring().SetIndexes(index, index);
        fill();
        m_Input->Configure(config);
        m_Input->Start();
        XP::CClock::Advance(VcuDecoderInput::STOP_WAIT_MS);
    }

    bool AllRead()
    {
        return Eventually(
            []
            {
                const SimRxRingDepacketiser::Status_t status = Ring().GetStatus();
                return status.read == status.write;
            });
    }

    Seen_t Seen()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Seen;
    }

    void OnFragment(const Cmf::Fragment& fragment)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Seen.fragments.emplace_back(fragment.GetData(), fragment.GetData() + fragment.GetSize());
        m_Seen.timestamps.push_back(static_cast<uint32_t>(fragment.GetPts().GetBase()));
    }
    void OnRawFragment(const Cmf::Fragment& fragment)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Seen.rawFragments.emplace_back(fragment.GetData(), fragment.GetData() + fragment.GetSize());
    }
    void OnCodec(const HcCodec_e& codec)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Seen.codecs.push_back(codec);
    }
    void OnGopMode(const HcStreamGopMode_e& mode)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Seen.gopModes.push_back(mode);
    }
    void OnBitrate(unsigned long bitrate)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Seen.bitrates.push_back(bitrate);
    }
    void OnEndOfStream()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Seen.endsOfStream;
    }

    ManualClockScope m_Clock;
    size_t m_Baseline = 0;
    LogCapture m_Log{"qvl.vcudecin"};
    std::mutex m_Mutex;  // guards m_Seen
    Seen_t m_Seen;
    std::unique_ptr<VcuDecoderInput> m_Input;
};

TEST_F(VcuDecoderInputTest, ConstructionProgramsAndEnablesTheRing)
{
    SimRegisterSpace& fpga = CodecFpgaBoard::Fpga();
    EXPECT_EQ(fpga.Peek(VcuDecoderInput::REG_BASE_LOW), 0x7D000000u);
    EXPECT_EQ(fpga.Peek(VcuDecoderInput::REG_BASE_HIGH), 8u);
    EXPECT_EQ(fpga.Peek(VcuDecoderInput::REG_BLOCK_COUNT), 0x4000u);
    EXPECT_EQ(fpga.Peek(VcuDecoderInput::REG_BLOCK_SIZE), 1024u);
    EXPECT_EQ(fpga.Peek(VcuDecoderInput::REG_ENABLE), 1u);
    EXPECT_TRUE(m_Log.Contains("map success"));
}

TEST_F(VcuDecoderInputTest, ReadsAcrossTheRingsEndInOrder)
{
    StartWith(16383, {},
              []
              {
                  for (uint8_t fill : {1, 2, 3})
                  {
                      ASSERT_TRUE(Ring().WriteBlock(Data(10, fill)));
                  }
              });
    ASSERT_TRUE(AllRead());
    const Seen_t seen = Seen();
    ASSERT_EQ(seen.fragments.size(), 3u);
    for (uint8_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(seen.fragments[i], std::vector<uint8_t>(10, i + 1));
    }
    EXPECT_EQ(Ring().GetStatus().read, 2u);
}

TEST_F(VcuDecoderInputTest, FpgaIndexesAreMaskedToTheRing)
{
    // Bits above the ring's 14 would put the reader's offsets far outside the mapping.
    Ring().SetIndexes(0xABCD0000 | 16383, 0xABCD0000 | 16383);
    ASSERT_TRUE(Ring().WriteBlock(Data(10, 1)));
    ASSERT_TRUE(Ring().WriteBlock(Data(10, 2)));
    m_Input->Configure({});
    m_Input->Start();
    XP::CClock::Advance(VcuDecoderInput::STOP_WAIT_MS);
    ASSERT_TRUE(AllRead());
    const Seen_t seen = Seen();
    ASSERT_EQ(seen.fragments.size(), 2u);
    EXPECT_EQ(seen.fragments[0], std::vector<uint8_t>(10, 1));
    EXPECT_EQ(seen.fragments[1], std::vector<uint8_t>(10, 2));
}

// Before Start the reader waits for it, not for the clock: however long the ring waits, its
// blocks are still there for the first pass.
TEST_F(VcuDecoderInputTest, AStoppedReaderLeavesTheRingToTheFirstPass)
{
    // The model counts for the whole program, whose tests share the board.
    const uint64_t consumed = Ring().GetStatus().consumed;
    Ring().SetIndexes(0, 0);
    for (uint8_t fill : {1, 2, 3})
    {
        ASSERT_TRUE(Ring().WriteBlock(Data(10, fill)));
    }
    for (int second = 0; second < 5; ++second)
    {
        ASSERT_TRUE(WaitersAtLeast(m_Baseline + 1));
        XP::CClock::Advance(1000);
    }
    ASSERT_TRUE(WaitersAtLeast(m_Baseline + 1));
    EXPECT_EQ(Ring().GetStatus().read, 0u);
    EXPECT_EQ(Ring().GetStatus().consumed, consumed);
    m_Input->Configure({});
    m_Input->Start();
    ASSERT_TRUE(AllRead());
    ASSERT_TRUE(Eventually([&] { return Seen().fragments.size() == 3u; }));
    EXPECT_EQ(Seen().fragments[2], std::vector<uint8_t>(10, 3));
}

TEST_F(VcuDecoderInputTest, WithoutTheRingsMappingTheReaderOnlyEmptiesIt)
{
    RinglessBoard ringless;
    HW::CHardwareSeam::Install(&ringless);
    Restart();
    HW::CHardwareSeam::Install(&CodecFpgaBoard::Board());
    EXPECT_TRUE(m_Log.Contains("map failed"));
    StartWith(0, {},
              []
              {
                  for (uint8_t fill : {1, 2, 3})
                  {
                      ASSERT_TRUE(Ring().WriteBlock(Data(10, fill)));
                  }
              });
    // The FPGA's blocks are consumed unread, so its ring never fills.
    ASSERT_TRUE(AllRead());
    EXPECT_TRUE(Seen().fragments.empty());
}

TEST_F(VcuDecoderInputTest, AlmostFullRingDropsTheOldestBlocksUnread)
{
    // Each case writes its blocks from index 100 with the block's number in its payload.
    struct Case_t
    {
        uint32_t blocks;
        bool dropped;
    };
    for (const Case_t& c : {Case_t{12288, false}, Case_t{12289, true}})
    {
        SCOPED_TRACE(c.blocks);
        Restart();
        StartWith(100, {},
                  [&]
                  {
                      for (uint32_t i = 0; i < c.blocks; ++i)
                      {
                          Block_t block = Data(4, 0);
                          block.payload = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0, 0};
                          ASSERT_TRUE(Ring().WriteBlock(block));
                      }
                  });
        ASSERT_TRUE(AllRead());
        ASSERT_TRUE(Eventually([&] { return Seen().fragments.size() + (c.dropped ? 1025 : 0) == c.blocks; }));
        const uint32_t first = c.dropped ? 1025 : 0;
        EXPECT_EQ(Seen().fragments.front(),
                  (std::vector<uint8_t>{uint8_t(first >> 8), uint8_t(first), 0, 0}));
        EXPECT_EQ(m_Log.Count("rbuf almost full, empty size 4095"), c.dropped ? 1u : 0u);
    }
}

TEST_F(VcuDecoderInputTest, ContinuityGapsWarnOncePerRun)
{
    // 1 after Start and 0 after 63 are in sequence; 5 and 9 are one run of errors; 20 after 10
    // starts a new one.
    std::vector<int32_t> counters;
    for (int32_t cc = 1; cc < 64; ++cc)
    {
        counters.push_back(cc);
    }
    for (int32_t cc : {0, 1, 5, 9, 10, 20})
    {
        counters.push_back(cc);
    }
    StartWith(0, {},
              [&]
              {
                  for (int32_t cc : counters)
                  {
                      Block_t block = Data(1, 0);
                      block.continuity = cc;
                      ASSERT_TRUE(Ring().WriteBlock(block));
                  }
              });
    ASSERT_TRUE(AllRead());
    ASSERT_TRUE(Eventually([&] { return Seen().fragments.size() == counters.size(); }));
    EXPECT_EQ(m_Log.Count("cc error"), 2u);
    EXPECT_TRUE(m_Log.Contains("cc error old 1 new 5"));
    EXPECT_TRUE(m_Log.Contains("cc error old 10 new 20"));
}

TEST_F(VcuDecoderInputTest, JoinsTheBlocksOfAUnitOrPassesEachOn)
{
    const std::vector<Block_t> blocks = {Data(1008, 1, 1), Data(1008, 2, 2), Data(1008, 3, 2), Data(10, 4, 3),
                                         Data(0, 5, 0),    Data(7, 6, 1),    Data(5, 7, 0)};
    for (const bool assemble : {true, false})
    {
        SCOPED_TRACE(assemble);
        Restart();
        VcuDecodeInputConfig_t config;
        config.assembleNalu = assemble;
        config.logFreq = 1;
        StartWith(0, config,
                  [&]
                  {
                      for (const Block_t& block : blocks)
                      {
                          ASSERT_TRUE(Ring().WriteBlock(block));
                      }
                      // A size field beyond the block's room uses the whole room.
                      Block_t oversized = Data(1008, 8);
                      oversized.size = 4095;
                      ASSERT_TRUE(Ring().WriteBlock(oversized));
                  });
        ASSERT_TRUE(AllRead());
        std::vector<size_t> sizes;
        for (const auto& fragment : Seen().fragments)
        {
            sizes.push_back(fragment.size());
        }
        // Joined: the unit of cut 1, 2, 2, 3; the empty whole unit; a unit whose last block was
        // lost runs on into the next whole one.
        const std::vector<size_t> expected = assemble
                                                 ? std::vector<size_t>{3034, 0, 12, 1008}
                                                 : std::vector<size_t>{1008, 1008, 1008, 10, 0, 7, 5, 1008};
        EXPECT_EQ(sizes, expected);
        // The periodic log shows the size field as written.
        EXPECT_TRUE(m_Log.Contains("size 4095, cut 0"));
    }
}

TEST_F(VcuDecoderInputTest, AReassemblyOverflowDropsTheUnitAndReadingGoesOn)
{
    const uint32_t whole = VcuDecoderInput::NALU_BUF_MAX_SIZE / 1008;  // 4161 blocks of 1008
    const uint32_t rest = VcuDecoderInput::NALU_BUF_MAX_SIZE - whole * 1008;
    for (const uint32_t extra : {0u, 1u})
    {
        SCOPED_TRACE(extra);
        Restart();
        StartWith(0, {},
                  [&]
                  {
                      for (uint32_t i = 0; i < whole; ++i)
                      {
                          ASSERT_TRUE(Ring().WriteBlock(Data(1008, 1, i == 0 ? 1 : 2)));
                      }
                      ASSERT_TRUE(Ring().WriteBlock(Data(rest + extra, 2, 3)));
                      ASSERT_TRUE(Ring().WriteBlock(Data(5, 3, 0)));
                  });
        ASSERT_TRUE(AllRead());
        std::vector<size_t> sizes;
        for (const auto& fragment : Seen().fragments)
        {
            sizes.push_back(fragment.size());
        }
        const std::vector<size_t> expected =
            extra == 0 ? std::vector<size_t>{VcuDecoderInput::NALU_BUF_MAX_SIZE, 5} : std::vector<size_t>{5};
        EXPECT_EQ(sizes, expected);
        EXPECT_EQ(m_Log.Contains("copy nalu fragment overflow"), extra != 0);
    }
}

TEST_F(VcuDecoderInputTest, AnEndOfStreamBlockEndsTheBatch)
{
    m_Input->SubscribeRawFragment(XP::MakeFunctor(&VcuDecoderInputTest::OnRawFragment, this));
    StartWith(0, {},
              []
              {
                  // The count a fresh reader expects first; the model's own goes on from the
                  // earlier tests of the program.
                  Block_t first = Data(3, 1);
                  first.continuity = 1;
                  ASSERT_TRUE(Ring().WriteBlock(first));
                  Block_t end;
                  end.endOfStream = true;
                  end.continuity = 40;  // never compared
                  ASSERT_TRUE(Ring().WriteBlock(end));
                  ASSERT_TRUE(Ring().WriteBlock(Data(3, 2)));
              });
    ASSERT_TRUE(AllRead());
    const Seen_t seen = Seen();
    EXPECT_EQ(seen.endsOfStream, 1u);
    EXPECT_EQ(seen.fragments.size(), 2u);
    EXPECT_FALSE(m_Log.Contains("cc error"));
    // Raw fragments are the header as the FPGA wrote it, then the payload.
    ASSERT_EQ(seen.rawFragments.size(), 2u);
    ASSERT_EQ(seen.rawFragments[0].size(), 16u + 3u);
    EXPECT_EQ(seen.rawFragments[0][14], 96);
    EXPECT_EQ(seen.rawFragments[0][16], 1);
}

TEST_F(VcuDecoderInputTest, ACodecChangeIsAnnouncedAndClearsTheBitRate)
{
    StartWith(0, {}, [] { ASSERT_TRUE(Ring().WriteBlock(Data(1000, 1, 0, 96))); });
    ASSERT_TRUE(AllRead());
    // Over a second later the next block publishes the measured rate.
    ASSERT_TRUE(Ring().WriteBlock(Data(1000, 1, 0, 96)));
    XP::CClock::Advance(1001);
    ASSERT_TRUE(Eventually([&] { return !Seen().bitrates.empty(); }));
    EXPECT_GT(Seen().bitrates.back(), 0u);
    ASSERT_TRUE(Ring().WriteBlock(Data(1000, 1, 0, 97)));
    XP::CClock::Advance(1);
    // The reader announces the codec, then clears the rate: wait for both.
    ASSERT_TRUE(Eventually(
        [&]
        {
            const Seen_t now = Seen();
            return now.codecs.size() == 2 && now.bitrates.size() == 2;
        }));
    Seen_t seen = Seen();
    EXPECT_EQ(seen.codecs, (std::vector<HcCodec_e>{HC_CODEC_H264, HC_CODEC_H265}));
    EXPECT_EQ(seen.gopModes, (std::vector<HcStreamGopMode_e>{HC_STREAM_GOP_MODE_1}));
    ASSERT_EQ(seen.bitrates.size(), 2u);
    EXPECT_EQ(seen.bitrates.back(), 0u);

    // A type of neither codec announces none of both.
    ASSERT_TRUE(Ring().WriteBlock(Data(1, 1, 0, 100)));
    XP::CClock::Advance(1);
    ASSERT_TRUE(Eventually([&] { return Seen().fragments.size() == 4; }));
    seen = Seen();
    EXPECT_EQ(seen.codecs, (std::vector<HcCodec_e>{HC_CODEC_H264, HC_CODEC_H265, HC_CODEC_NONE}));
    EXPECT_EQ(seen.gopModes, (std::vector<HcStreamGopMode_e>{HC_STREAM_GOP_MODE_1, HC_STREAM_GOP_MODE_NONE}));
}

TEST_F(VcuDecoderInputTest, ControlOpsWriteChosenBlocks)
{
    // What the board's control socket hands the model: a block of a foreign payload type with an
    // oversized size field and a chosen counter, cut as the middle of a unit.
    const uint64_t consumed = Ring().GetStatus().consumed;
    StartWith(0, {},
              []
              {
                  const nlohmann::json reply = Ring().HandleControl({{"op", "write_block"},
                                                                     {"length", 2000},
                                                                     {"fill", 7},
                                                                     {"size", 4095},
                                                                     {"cc", 1},
                                                                     {"pt", 100}});
                  ASSERT_TRUE(reply.value("written", false)) << reply.dump();
              });
    ASSERT_TRUE(AllRead());
    const nlohmann::json status = Ring().HandleControl({{"op", "status"}});
    EXPECT_EQ(status.value("read", 0u), 1u);
    EXPECT_EQ(status.value("consumed", uint64_t{0}), consumed + 1);
    const Seen_t seen = Seen();
    ASSERT_EQ(seen.fragments.size(), 1u);
    EXPECT_EQ(seen.fragments[0], std::vector<uint8_t>(1008, 7));
    EXPECT_EQ(seen.codecs, std::vector<HcCodec_e>{});
    EXPECT_FALSE(m_Log.Contains("cc error"));
}

TEST_F(VcuDecoderInputTest, StopOnTheReadThreadReturnsAfterItsLimit)
{
    std::atomic<int> stage{0};
    struct Stopper_t
    {
        VcuDecoderInput* input;
        std::atomic<int>* stage;
        void OnEnd()
        {
            *stage = 1;
            input->Stop();
            *stage = 2;
        }
    } stopper{m_Input.get(), &stage};
    m_Input->SubscribeEndOfStream(XP::MakeFunctor(&Stopper_t::OnEnd, &stopper));
    // Start wakes the stopped reader at once: the clock stands still until its Stop waits.
    Ring().SetIndexes(0, 0);
    Block_t end;
    end.endOfStream = true;
    ASSERT_TRUE(Ring().WriteBlock(end));
    m_Input->Configure({});
    m_Input->Start();
    ASSERT_TRUE(Eventually([&] { return stage == 1; }));
    ASSERT_TRUE(WaitersAtLeast(m_Baseline + 1));
    XP::CClock::Advance(VcuDecoderInput::STOP_WAIT_MS - 1);
    EXPECT_EQ(stage, 1);
    EXPECT_EQ(CodecFpgaBoard::Fpga().Peek(VcuDecoderInput::REG_ENABLE), 1u);
    XP::CClock::Advance(1);
    ASSERT_TRUE(Eventually([&] { return stage == 2; }));
    EXPECT_EQ(CodecFpgaBoard::Fpga().Peek(VcuDecoderInput::REG_ENABLE), 0u);
}
}  // namespace
