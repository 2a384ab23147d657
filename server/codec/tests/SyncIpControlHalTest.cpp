// The synchronisation IP driver over the library stand-in: set-up and clean-up with a missing
// device and with each failing step, the buffer record it registers, and how a run of add
// failures is reported.
#include "codec/SyncIpControlHal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fbsync/FbSyncFailures.h"
#include "testing/LogCapture.h"
#include "testing/TestBoardRoot.h"

namespace
{
constexpr uint32_t NV16 = 0x3631564E;

class SyncIpControlHalTest : public ::testing::Test
{
protected:
    void SetUp() override { m_Root.Write(SyncIpControlHal::SYNC_IP_DEVICE, ""); }
    void TearDown() override { FbSyncFailures::ClearAll(); }

    // A 1920x1080 NV16 buffer; the descriptor only has to be an open one.
    SyncIpControlHal::Config_t Buffer() const { return {1920, 1080, NV16, 2048, 2048, 0}; }

    TestBoardRoot m_Root{TestBoardRoot::Tree_e::Empty, "qvl-syncip"};
    LogCapture m_Log{"qvl.SyncIpControlHal"};
};

TEST_F(SyncIpControlHalTest, MissingDeviceIsTriedTwiceAndLeavesItNotSetUp)
{
    std::filesystem::remove(m_Root.Host(SyncIpControlHal::SYNC_IP_DEVICE));
    SyncIpControlHal hal;
    hal.Start();
    EXPECT_FALSE(hal.IsSetUp());
    EXPECT_EQ(m_Log.Count("Failed to open syncip device, errno: 2"), 1u);
    EXPECT_EQ(m_Log.Count("Failed to open syncip device again, errno: 2"), 1u);
    EXPECT_FALSE(hal.EncSyncChanAddBuffer(Buffer()));
    hal.Stop();
    hal.Reset();
    EXPECT_EQ(m_Log.Count("SyncIp is not init."), 2u);
}

TEST_F(SyncIpControlHalTest, EachFailingSetUpStepClosesAndStaysNotSetUp)
{
    const std::pair<FbSyncFailures::Operation_e, const char*> steps[] = {
        {FbSyncFailures::SYNCIP_CHAN_POPULATE, "Failed to populate syncip channel"},
        {FbSyncFailures::ENC_CHAN_POPULATE, "Failed to populate encoder syncip channel"},
        {FbSyncFailures::ENC_CHAN_ENABLE, "Failed to enable encoder syncip channel"},
        {FbSyncFailures::ENC_CHAN_SET_INTR_MASK, "Failed to set interrupt mask for encoder syncip channel"},
    };
    for (const auto& [operation, message] : steps)
    {
        SCOPED_TRACE(message);
        m_Log.Clear();
        FbSyncFailures::Fail(operation, 1);
        SyncIpControlHal hal;
        hal.Start();
        EXPECT_FALSE(hal.IsSetUp());
        EXPECT_EQ(m_Log.Count(message), 1u);
        // The channel taken by a failed step is not held: a new set-up works.
        hal.Start();
        EXPECT_TRUE(hal.IsSetUp());
    }
}

TEST_F(SyncIpControlHalTest, StartStopResetCycleTheChannel)
{
    SyncIpControlHal hal;
    EXPECT_FALSE(hal.EncSyncChanAddBuffer(Buffer())) << "before Start";
    EXPECT_EQ(m_Log.Lines().size(), 0u) << "a refusal before Start logs nothing";
    hal.Start();
    ASSERT_TRUE(hal.IsSetUp());
    hal.Start();
    EXPECT_EQ(m_Log.Count("SyncIp is already init."), 1u);
    EXPECT_TRUE(hal.EncSyncChanAddBuffer(Buffer()));
    hal.Reset();
    EXPECT_TRUE(hal.IsSetUp());
    EXPECT_EQ(m_Log.Count("SyncIp is cleaned up."), 1u);
    hal.Stop();
    EXPECT_FALSE(hal.IsSetUp());
    EXPECT_FALSE(hal.EncSyncChanAddBuffer(Buffer()));
    // The four IP channels are given back: set-ups never run out.
    for (int i = 0; i < 6; ++i)
    {
        hal.Reset();
        ASSERT_TRUE(hal.IsSetUp());
    }
}

TEST_F(SyncIpControlHalTest, AddFailuresAreReportedOncePerRun)
{
    SyncIpControlHal hal;
    hal.Start();
    ASSERT_TRUE(hal.IsSetUp());
    FbSyncFailures::Fail(FbSyncFailures::ENC_CHAN_ADD_BUFFER, 2);
    EXPECT_FALSE(hal.EncSyncChanAddBuffer(Buffer()));
    EXPECT_FALSE(hal.EncSyncChanAddBuffer(Buffer()));
    EXPECT_EQ(m_Log.Count("Failed to add buffer to syncip channel"), 1u);
    for (int i = 0; i < 7; ++i)
    {
        EXPECT_TRUE(hal.EncSyncChanAddBuffer(Buffer()));
    }
    EXPECT_EQ(m_Log.Count("Successfully add buffer to syncip channel"), 0u);
    EXPECT_TRUE(hal.EncSyncChanAddBuffer(Buffer()));
    EXPECT_TRUE(hal.EncSyncChanAddBuffer(Buffer()));
    EXPECT_EQ(m_Log.Count("Successfully add buffer to syncip channel"), 1u);
    // After the recovery a new failure is reported again.
    FbSyncFailures::Fail(FbSyncFailures::ENC_CHAN_ADD_BUFFER, 1);
    EXPECT_FALSE(hal.EncSyncChanAddBuffer(Buffer()));
    EXPECT_EQ(m_Log.Count("Failed to add buffer to syncip channel"), 2u);

    FbSyncFailures::Fail(FbSyncFailures::BUF_NEW, 1);
    EXPECT_FALSE(hal.EncSyncChanAddBuffer(Buffer()));
    EXPECT_EQ(m_Log.Count("Failed to allocate xlnxllbuf"), 1u);
}
}  // namespace
