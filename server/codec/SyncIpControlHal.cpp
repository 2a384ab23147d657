/*
 * Ties encoder source buffers to the synchronisation device. Start and Reset open the device, fill
 * the library's records from the descriptor, enable the channel and choose its interrupts.
 * EncSyncChanAddBuffer then describes a buffer to that channel and clears a raised channel error.
 * Public calls take m_Mutex and leave the work to the two unlocked helpers, with m_SetUp deciding
 * whether the records and the descriptor may be used.
 */
#include "codec/SyncIpControlHal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include <log4cpp/Category.hh>

#include "codec/CodecUnitDevices.h"
#include "xp/CRootDir.h"
#include "xp/CThread.h"

const char* const SyncIpControlHal::SYNC_IP_DEVICE = CodecUnitDevices::SYNC_IP_DEVICE;

namespace
{
int OpenDevice(const char* unitPath)
{
    // Callers log errno after a negative result, so a path that does not resolve has to set it
    // too; otherwise the log would show a stale reason.
    std::string hostPath;
    if (!XP::CRootDir::Resolve(unitPath, hostPath))
    {
        errno = ENOENT;
        return -1;
    }
    // O_CLOEXEC keeps the descriptor from surviving into a program this process executes.
    return ::open(hostPath.c_str(), O_RDWR | O_CLOEXEC);
}
}  // namespace

SyncIpControlHal::SyncIpControlHal() : m_Log(log4cpp::Category::getInstance("qvl.SyncIpControlHal")) {}

SyncIpControlHal::~SyncIpControlHal()
{
    // Does nothing to the device after a failed set-up: that path has already closed the
    // descriptor and left m_SetUp false.
    std::lock_guard<XP::CMutex> lock(m_Mutex);
    CleanUpSyncIp();
}

void SyncIpControlHal::Start()
{
    std::lock_guard<XP::CMutex> lock(m_Mutex);
    SetUpSyncIp();
}

void SyncIpControlHal::Stop()
{
    std::lock_guard<XP::CMutex> lock(m_Mutex);
    CleanUpSyncIp();
}

void SyncIpControlHal::Reset()
{
    // One lock spans both steps, so no buffer can be added between them. When not set up, the
    // first step only logs and the second still tries to set up.
    std::lock_guard<XP::CMutex> lock(m_Mutex);
    CleanUpSyncIp();
    SetUpSyncIp();
}

bool SyncIpControlHal::IsSetUp() const
{
    std::lock_guard<XP::CMutex> lock(m_Mutex);
    return m_SetUp;
}

void SyncIpControlHal::SetUpSyncIp()
{
    // A second Start must not open the device again: it would overwrite m_Fd and lose the open
    // descriptor.
    if (m_SetUp)
    {
        m_Log.debug("SetUpSyncIp: SyncIp is already init.");
        return;
    }
    m_Fd = OpenDevice(SYNC_IP_DEVICE);
    if (m_Fd < 0)
    {
        // One retry after OPEN_RETRY_MS. The wait runs with m_Mutex held, so the other calls on
        // this object wait as well.
        m_Log.error("SetUpSyncIp: Failed to open syncip device, errno: %d, errstr: %s", errno,
                    std::strerror(errno));
        (void)XP::CThread::Sleep(OPEN_RETRY_MS);
        m_Fd = OpenDevice(SYNC_IP_DEVICE);
        if (m_Fd < 0)
        {
            m_Log.error("SetUpSyncIp: Failed to open syncip device again, errno: %d, errstr: %s", errno,
                        std::strerror(errno));
            m_Fd = INVALID_FD;
            return;
        }
    }
    // Fresh records for this set-up. Those of an earlier one stay allocated until replaced here,
    // so test m_SetUp, not the pointers, before using them.
    m_SyncIp = std::make_unique<xvfbsync_syncip>();
    m_Chan = std::make_unique<xvfbsync_syncip_chan>();
    m_EncChan = std::make_unique<xvfbsync_enc_sync_chan>();
    // The order is fixed: the channel is filled from the descriptor, the encoder channel from the
    // channel, and only then can it be enabled.
    if (xvfbsync_syncip_chan_populate(m_SyncIp.get(), m_Chan.get(), m_Fd) != 0)
    {
        m_Log.error("SetUpSyncIp: Failed to populate syncip channel");
        CloseDevice();
        return;
    }
    if (xvfbsync_enc_sync_chan_populate(m_EncChan.get(), m_Chan.get(), HORIZONTAL_ALIGNMENT,
                                        VERTICAL_ALIGNMENT) != 0)
    {
        m_Log.error("SetUpSyncIp: Failed to populate encoder syncip channel");
        CloseDevice();
        return;
    }
    if (xvfbsync_enc_sync_chan_enable(m_EncChan.get()) != 0)
    {
        m_Log.error("SetUpSyncIp: Failed to enable encoder syncip channel");
        CloseDevice();
        return;
    }
    // Only the frame-done and watchdog sources of both sides interrupt.
    xvfbsync_intr_mask mask;
    // True silences a source: entries 0 to 5 stay active, 6 and above are masked. The loop writes
    // every entry because mask starts uninitialised.
    for (int i = 0; i < XVFBSYNC_INTR_COUNT; ++i)
    {
        mask.masked[i] = i >= 6;
    }
    if (xvfbsync_enc_sync_chan_set_intr_mask(m_EncChan.get(), &mask) != 0)
    {
        m_Log.error("SetUpSyncIp: Failed to set interrupt mask for encoder syncip channel");
        CloseDevice();
        return;
    }
    // Set only after the last step has succeeded, so CleanUpSyncIp never depopulates a half-built
    // channel.
    m_SetUp = true;
    m_Log.debug("SetUpSyncIp: SyncIp is set up.");
}

void SyncIpControlHal::CloseDevice()
{
    ::close(m_Fd);
    m_Fd = INVALID_FD;
}

void SyncIpControlHal::CleanUpSyncIp()
{
    if (!m_SetUp)
    {
        m_Log.debug("CleanUpSyncIp: SyncIp is not init.");
        return;
    }
    // Comes before the close because the channel was built on this descriptor. A failure is only
    // logged: the device is closed and the state cleared anyway, so a later Start can open it
    // again.
    if (xvfbsync_enc_sync_chan_depopulate(m_EncChan.get()) != 0)
    {
        m_Log.error("CleanUpSyncIp: Failed to depopulate encoder syncip channel");
    }
    CloseDevice();
    m_SetUp = false;
    m_Log.debug("CleanUpSyncIp: SyncIp is cleaned up.");
}

bool SyncIpControlHal::EncSyncChanAddBuffer(const Config_t& config)
{
    std::lock_guard<XP::CMutex> lock(m_Mutex);
    if (!m_SetUp)
    {
        return false;
    }
    xvfbsync_xlnxll_buf* buffer = xvfbsync_xlnxll_buf_new();
    if (buffer == nullptr)
    {
        m_Log.error("EncSyncChanAddBuffer: Failed to allocate xlnxllbuf");
        return false;
    }
    buffer->dmabuf_fd = config.dmaFd;
    buffer->fourcc = config.fourCC;
    buffer->width = config.width;
    buffer->height = config.height;
    // The writer and the codec unit see the same layout: luma, then the chroma plane right
    // after height lines of luma.
    const xvfbsync_plane luma{0, config.lumaPitch};
    // The chroma offset is in bytes: 1080 lines with a luma pitch of 1920 put it at 2073600. A
    // height without the padding lines of the real buffer would point into luma.
    const xvfbsync_plane chroma{config.height * config.lumaPitch, config.chromaPitch};
    buffer->prod_planes[0] = luma;
    buffer->prod_planes[1] = chroma;
    buffer->cons_planes[0] = luma;
    buffer->cons_planes[1] = chroma;

    const bool added = xvfbsync_enc_sync_chan_add_buffer(m_EncChan.get(), buffer) == 0;
    if (!added)
    {
        // Only the first failure of a run is logged. Each failure restarts the count, so the
        // eighth success in a row ends the run; seven successes and a failure keep it open and
        // silent.
        if (!m_FailureReported)
        {
            m_Log.error("EncSyncChanAddBuffer: Failed to add buffer to syncip channel");
            m_FailureReported = true;
        }
        m_SuccessCount = 0;
    }
    else if (++m_SuccessCount >= SUCCESS_COUNT_THRESHOLD && m_FailureReported)
    {
        m_FailureReported = false;
        m_SuccessCount = 0;
        m_Log.debug("EncSyncChanAddBuffer: Successfully add buffer to syncip channel");
    }

    // Looked at after a failed add too, so an error raised on the channel is still cleared then.
    xvfbsync_chan_status* status = m_Chan->status;
    if (status == nullptr)
    {
        m_Log.error("EncSyncChanAddBuffer: Failed to get syncip channel status");
        return false;
    }
    {
        // The status record has its own mutex, which guards the flag and the error details;
        // m_Mutex does not stand in for it.
        std::lock_guard<std::mutex> statusLock(status->mutex);
        if (status->err_flag)
        {
            status->err_flag = false;
            if (xvfbsync_syncip_reset_err_status(m_EncChan.get(), &status->err) != 0)
            {
                m_Log.error("EncSyncChanAddBuffer: Failed to reset syncip channel error status");
            }
        }
    }
    return added;
}
