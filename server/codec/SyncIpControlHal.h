#pragma once
// The frame-buffer synchronisation IP ("/dev/xlnxsync0", through the synchronisation library):
// in low-latency capture it ties the codec unit's reading of each source buffer to the frame
// writer's writing of it. The encoder owns one: it starts it when configured, registers every
// source buffer before encoding it, resets it after a codec-unit watchdog time-out and stops it
// when destroyed.
//
// Lifecycle: not set up <-> set up through Start, Stop and Reset. A set-up that fails part-way
// closes the device and stays not set up (its error lines say which step failed); Stop and Reset
// then only log "SyncIp is not init.". Nothing is registered while not set up.
//
// Threads: Start, Stop, Reset and EncSyncChanAddBuffer may come from different threads (the
// controller, the codec unit's callback thread, the encode thread); m_Mutex serialises them.
// SetUpSyncIp and CleanUpSyncIp take no lock: callers hold m_Mutex.
//
// Errors: EncSyncChanAddBuffer returns false when the buffer is not registered; every failure is
// one line in "qvl.SyncIpControlHal" (a run of add failures is reported once).

#include <cstdint>
#include <memory>

#include "fbsync/XvfbSync.h"
#include "xp/CMutex.h"

namespace log4cpp
{
class Category;
}

class SyncIpControlHal
{
public:
    static const char* const SYNC_IP_DEVICE;
    static constexpr int INVALID_FD = -1;
    static constexpr uint32_t HORIZONTAL_ALIGNMENT = 32;
    static constexpr uint32_t VERTICAL_ALIGNMENT = 32;
    static constexpr uint32_t SUCCESS_COUNT_THRESHOLD = 8;
    static constexpr uint32_t OPEN_RETRY_MS = 10;

    // One source buffer.
    struct Config_t
    {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t fourCC = 0;
        uint32_t lumaPitch = 0;
        uint32_t chromaPitch = 0;
        int32_t dmaFd = -1;
    };

    // Touches no device.
    SyncIpControlHal();
    // Cleans up when set up.
    ~SyncIpControlHal();
    SyncIpControlHal(const SyncIpControlHal&) = delete;
    SyncIpControlHal& operator=(const SyncIpControlHal&) = delete;

    void Start();
    void Stop();
    void Reset();
    bool IsSetUp() const;

    // Registers one source buffer with the encoder's synchronisation channel and clears a
    // channel error the IP raised. False when not set up or the buffer was not registered.
    [[nodiscard]] bool EncSyncChanAddBuffer(const Config_t& config);

private:
    void SetUpSyncIp();
    void CleanUpSyncIp();
    // Closes the device after a failed set-up step.
    void CloseDevice();

    log4cpp::Category& m_Log;
    mutable XP::CMutex m_Mutex{"SyncIpControlHal"};  // guards every member below
    int m_Fd = INVALID_FD;
    bool m_SetUp = false;
    // The library's records; the channel records point into each other, so they never move.
    std::unique_ptr<xvfbsync_syncip> m_SyncIp;
    std::unique_ptr<xvfbsync_syncip_chan> m_Chan;
    std::unique_ptr<xvfbsync_enc_sync_chan> m_EncChan;
    // A failure of EncSyncChanAddBuffer was reported and not yet followed by
    // SUCCESS_COUNT_THRESHOLD successes.
    bool m_FailureReported = false;
    uint32_t m_SuccessCount = 0;
};
