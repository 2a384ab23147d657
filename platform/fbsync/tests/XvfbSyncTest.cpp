// The frame-buffer synchronisation stand-in: the buffer record's layout, the channel sequence the
// capture input runs, the channel's error status, wrong states and injected failures.
#include "fbsync/XvfbSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fbsync/FbSyncFailures.h"
#include "testing/TempFolder.h"

namespace
{

// The characters N, V, 1 and 6 from the lowest byte up, which is how the buffer record carries a
// FourCC.
constexpr uint32_t NV16 = 0x3631564E;

// The twelve words as the capture input writes them.
void Fill(xvfbsync_xlnxll_buf& b, int fd, uint32_t fourcc, uint32_t width, uint32_t height,
          uint32_t lumaPitch, uint32_t chromaPitch)
{
    b.dmabuf_fd = fd;
    b.fourcc = fourcc;
    b.width = width;
    b.height = height;
    // Producer and consumer get the same layout, with chroma directly after luma. The offset is
    // counted with the pitch and not the width, so padding at the line ends is included: 1080
    // lines at pitch 1920 put chroma at byte 2073600.
    for (xvfbsync_plane* planes : {b.prod_planes, b.cons_planes})
    {
        planes[0] = {0, lumaPitch};
        planes[1] = {height * lumaPitch, chromaPitch};
    }
}

// Holds one set of channel records and an open descriptor. GoogleTest builds a new fixture for
// each test, so the records start unpopulated, while channels taken from the IP and injected
// failures outlast a test and have to be given back or cleared.
class XvfbSyncTest : public ::testing::Test
{
protected:
    // An ordinary file in the temporary folder takes the place of the device node; populate only
    // needs a valid descriptor here.
    void SetUp() override { m_Fd = ::open((m_Folder.Path() + "/xlnxsync0").c_str(), O_RDWR | O_CREAT, 0600); }
    void TearDown() override
    {
        // Runs even after a failed ASSERT, so a failure still injected at that point does not
        // reach the next test.
        FbSyncFailures::ClearAll();
        ::close(m_Fd);
    }

    // Populated, enabled and masked, as the capture input sets the channel up.
    void SetUpChannel()
    {
        ASSERT_EQ(xvfbsync_syncip_chan_populate(&m_Ip, &m_Chan, m_Fd), 0);
        ASSERT_EQ(xvfbsync_enc_sync_chan_populate(&m_Enc, &m_Chan, 32, 32), 0);
        ASSERT_EQ(xvfbsync_enc_sync_chan_enable(&m_Enc), 0);
        xvfbsync_intr_mask mask;
        // The sources from LUMA_DIFF (6) to CONS_FRAME_DONE (9) are masked; the sync errors and
        // watchdogs (0 to 5) still interrupt. The loop depends on the order of the enum.
        for (int i = XVFBSYNC_INTR_LUMA_DIFF; i < XVFBSYNC_INTR_COUNT; ++i)
        {
            mask.masked[i] = true;
        }
        ASSERT_EQ(xvfbsync_enc_sync_chan_set_intr_mask(&m_Enc, &mask), 0);
    }

    // Returns -2 when no record could be made, so that a test can tell this from the -1 of a
    // refused buffer. The record belongs to the channel after the add, even a refused one, so it
    // is not freed here.
    int AddFrame(int fd = 7)
    {
        xvfbsync_xlnxll_buf* b = xvfbsync_xlnxll_buf_new();
        if (b == nullptr)
        {
            return -2;
        }
        Fill(*b, fd, NV16, 1920, 1080, 1920, 1920);
        return xvfbsync_enc_sync_chan_add_buffer(&m_Enc, b);
    }

    TempFolder m_Folder;
    int m_Fd = -1;
    xvfbsync_syncip m_Ip;
    xvfbsync_syncip_chan m_Chan;
    xvfbsync_enc_sync_chan m_Enc;
};

// Compares the record with twelve plain words, so a reordered, resized or padded field shows up.
// The chroma pitch of 1312 differs from the luma pitch of 1280 to catch the two being swapped.
TEST(XvfbSyncRecordTest, BufferRecordIsTwelveWordsInOrder)
{
    static_assert(sizeof(xvfbsync_xlnxll_buf) == 12 * sizeof(uint32_t));
    static_assert(offsetof(xvfbsync_xlnxll_buf, dmabuf_fd) == 0);
    static_assert(offsetof(xvfbsync_xlnxll_buf, fourcc) == 4);
    static_assert(offsetof(xvfbsync_xlnxll_buf, width) == 8);
    static_assert(offsetof(xvfbsync_xlnxll_buf, height) == 12);
    static_assert(offsetof(xvfbsync_xlnxll_buf, prod_planes) == 16);
    static_assert(offsetof(xvfbsync_xlnxll_buf, cons_planes) == 32);
    xvfbsync_xlnxll_buf b;
    Fill(b, 9, NV16, 1280, 720, 1280, 1312);
    uint32_t words[12];
    std::memcpy(words, &b, sizeof(words));
    const uint32_t expected[12] = {9, NV16, 1280, 720, 0, 1280, 720 * 1280, 1312, 0, 1280, 720 * 1280, 1312};
    EXPECT_EQ(std::memcmp(words, expected, sizeof(words)), 0);
    xvfbsync_xlnxll_buf fresh;
    EXPECT_EQ(fresh.dmabuf_fd, -1);
    EXPECT_EQ(fresh.prod_planes[1].pitch, 0u);
}

// Walks the whole life of a channel: set-up, buffers, an error, and the return of the channel to
// the IP.
TEST_F(XvfbSyncTest, ChannelSequenceErrorStatusAndDepopulate)
{
    SetUpChannel();
    EXPECT_EQ(m_Ip.fd, m_Fd);
    EXPECT_GE(m_Chan.id, 0);
    ASSERT_NE(m_Chan.status, nullptr);
    EXPECT_TRUE(m_Enc.enabled);
    EXPECT_FALSE(m_Enc.intr_mask.masked[XVFBSYNC_INTR_PROD_WATCHDOG]);
    EXPECT_TRUE(m_Enc.intr_mask.masked[XVFBSYNC_INTR_CONS_FRAME_DONE]);

    // Four frames, with descriptors 10 to 13, go into a channel that keeps three. The first one is
    // dropped, so 11 is now the oldest.
    for (int fd = 10; fd < 14; ++fd)
    {
        EXPECT_EQ(AddFrame(fd), 0);
    }
    ASSERT_EQ(m_Enc.buffers.size(), 3u) << "the channel holds the last three";
    EXPECT_EQ(m_Enc.buffers.front()->dmabuf_fd, 11);

    // An error the IP raised: the caller clears the flag and resets the status under the mutex.
    ASSERT_TRUE(FbSyncFailures::RaiseChannelError(&m_Chan, {true, false, false, true}));
    {
        // The reset works on details inside the status record, so the caller holds the record's
        // mutex across the call. A std::mutex is not recursive, so the reset must not lock it
        // again.
        std::lock_guard<std::mutex> lock(m_Chan.status->mutex);
        ASSERT_TRUE(m_Chan.status->err_flag);
        m_Chan.status->err_flag = false;
        EXPECT_EQ(xvfbsync_syncip_reset_err_status(&m_Enc, &m_Chan.status->err), 0);
        EXPECT_FALSE(m_Chan.status->err.sync_err || m_Chan.status->err.cdiff_err);
    }

    // Depopulated, the channel goes back to the IP: four channels can be had, not five.
    ASSERT_EQ(xvfbsync_enc_sync_chan_depopulate(&m_Enc), 0);
    EXPECT_EQ(m_Chan.status, nullptr);
    EXPECT_TRUE(m_Enc.buffers.empty());
    // With the channel given back, the encoder record no longer accepts buffers.
    EXPECT_EQ(AddFrame(), -1);
    // Separate IP records still draw on the same four channels. Had the depopulate above kept its
    // channel, the fourth populate would already fail.
    xvfbsync_syncip ips[5];
    xvfbsync_syncip_chan chans[5];
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(xvfbsync_syncip_chan_populate(&ips[i], &chans[i], m_Fd), 0) << i;
    }
    EXPECT_EQ(xvfbsync_syncip_chan_populate(&ips[4], &chans[4], m_Fd), -1);
    for (int i = 0; i < 4; ++i)
    {
        // A channel is given back through an encoder record, so each one is populated just for
        // that. Without this the channels would stay taken for later tests in the process.
        xvfbsync_enc_sync_chan enc;
        ASSERT_EQ(xvfbsync_enc_sync_chan_populate(&enc, &chans[i], 32, 32), 0);
        ASSERT_EQ(xvfbsync_enc_sync_chan_depopulate(&enc), 0);
    }
}

// Steps through the sequence and tries a wrong call at each stage. The right calls in between
// succeed, which shows that a refusal leaves the records usable.
TEST_F(XvfbSyncTest, WrongStatesAndArgumentsAreRefused)
{
    EXPECT_EQ(xvfbsync_enc_sync_chan_enable(&m_Enc), -1) << "not populated";
    EXPECT_EQ(xvfbsync_syncip_chan_populate(&m_Ip, &m_Chan, -1), -1);
    EXPECT_EQ(xvfbsync_enc_sync_chan_populate(&m_Enc, &m_Chan, 32, 32), -1) << "IP channel not populated";
    ASSERT_EQ(xvfbsync_syncip_chan_populate(&m_Ip, &m_Chan, m_Fd), 0);
    EXPECT_EQ(xvfbsync_syncip_chan_populate(&m_Ip, &m_Chan, m_Fd), -1) << "populated twice";
    // 24 is not a power of two.
    EXPECT_EQ(xvfbsync_enc_sync_chan_populate(&m_Enc, &m_Chan, 24, 32), -1);
    ASSERT_EQ(xvfbsync_enc_sync_chan_populate(&m_Enc, &m_Chan, 32, 32), 0);
    EXPECT_EQ(AddFrame(), -1) << "not enabled";
    ASSERT_EQ(xvfbsync_enc_sync_chan_enable(&m_Enc), 0);
    EXPECT_EQ(AddFrame(-1), -1) << "no descriptor";
    xvfbsync_xlnxll_buf* narrow = xvfbsync_xlnxll_buf_new();
    // The luma pitch of 1280 is less than the width of 1920, while the chroma pitch is wide
    // enough.
    Fill(*narrow, 5, NV16, 1920, 1080, 1280, 1920);
    EXPECT_EQ(xvfbsync_enc_sync_chan_add_buffer(&m_Enc, narrow), -1) << "pitch below the width";
    xvfbsync_xlnxll_buf* unknown = xvfbsync_xlnxll_buf_new();
    // The pitches are wide enough for the width, which leaves the FourCC as the reason for the
    // refusal.
    Fill(*unknown, 5, 0x32595559, 1920, 1080, 3840, 3840);
    EXPECT_EQ(xvfbsync_enc_sync_chan_add_buffer(&m_Enc, unknown), -1) << "not a codec-unit FourCC";
    EXPECT_EQ(xvfbsync_enc_sync_chan_add_buffer(&m_Enc, nullptr), -1);
    EXPECT_EQ(xvfbsync_syncip_reset_err_status(&m_Enc, nullptr), -1);
    // None of the refused buffers was kept by the channel.
    EXPECT_TRUE(m_Enc.buffers.empty());
    ASSERT_EQ(xvfbsync_enc_sync_chan_depopulate(&m_Enc), 0);
}

// Fails each operation of the sequence in turn. A count of 1 fails a single call; the repeated
// call then has to succeed with the same records, so a failed call must not leave them half
// changed.
TEST_F(XvfbSyncTest, InjectedFailuresFailOnceThenPass)
{
    using F = FbSyncFailures;
    F::Fail(F::SYNCIP_CHAN_POPULATE, 1);
    EXPECT_EQ(xvfbsync_syncip_chan_populate(&m_Ip, &m_Chan, m_Fd), -1);
    EXPECT_EQ(xvfbsync_syncip_chan_populate(&m_Ip, &m_Chan, m_Fd), 0);
    F::Fail(F::ENC_CHAN_POPULATE, 1);
    EXPECT_EQ(xvfbsync_enc_sync_chan_populate(&m_Enc, &m_Chan, 32, 32), -1);
    EXPECT_EQ(xvfbsync_enc_sync_chan_populate(&m_Enc, &m_Chan, 32, 32), 0);
    F::Fail(F::ENC_CHAN_ENABLE, 1);
    EXPECT_EQ(xvfbsync_enc_sync_chan_enable(&m_Enc), -1);
    EXPECT_EQ(xvfbsync_enc_sync_chan_enable(&m_Enc), 0);
    const xvfbsync_intr_mask mask;
    F::Fail(F::ENC_CHAN_SET_INTR_MASK, 1);
    EXPECT_EQ(xvfbsync_enc_sync_chan_set_intr_mask(&m_Enc, &mask), -1);
    EXPECT_EQ(xvfbsync_enc_sync_chan_set_intr_mask(&m_Enc, &mask), 0);
    F::Fail(F::BUF_NEW, 1);
    EXPECT_EQ(AddFrame(), -2) << "no record";
    // Without a count the failure lasts until ClearAll, so two adds in a row are refused.
    F::Fail(F::ENC_CHAN_ADD_BUFFER);
    EXPECT_EQ(AddFrame(), -1);
    EXPECT_EQ(AddFrame(), -1) << "until cleared";
    F::ClearAll();
    EXPECT_EQ(AddFrame(), 0);
    F::Fail(F::RESET_ERR_STATUS, 1);
    EXPECT_EQ(xvfbsync_syncip_reset_err_status(&m_Enc, &m_Chan.status->err), -1);
    // A failed depopulate leaves the channel populated, and the second call can still give it
    // back.
    F::Fail(F::ENC_CHAN_DEPOPULATE, 1);
    EXPECT_EQ(xvfbsync_enc_sync_chan_depopulate(&m_Enc), -1);
    EXPECT_EQ(xvfbsync_enc_sync_chan_depopulate(&m_Enc), 0);
}

}  // namespace
