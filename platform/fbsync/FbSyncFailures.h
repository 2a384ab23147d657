#pragma once
// Failure injection for the frame-buffer synchronisation stand-in (XvfbSync.h), for tests in the
// process: an operation made to fail gives -1 (nullptr for xvfbsync_xlnxll_buf_new) for the next
// `times` calls, or until cleared; and a channel error raised as the IP raises one (the status
// record's flag and details set under its mutex). Any thread.

#include <cstdint>

#include "fbsync/XvfbSync.h"

class FbSyncFailures
{
public:
    enum Operation_e
    {
        SYNCIP_CHAN_POPULATE,
        ENC_CHAN_POPULATE,
        ENC_CHAN_ENABLE,
        ENC_CHAN_SET_INTR_MASK,
        BUF_NEW,
        ENC_CHAN_ADD_BUFFER,
        RESET_ERR_STATUS,
        ENC_CHAN_DEPOPULATE,
        OPERATION_COUNT
    };
    static constexpr uint32_t ALWAYS = UINT32_MAX;

    FbSyncFailures() = delete;

    static void Fail(Operation_e operation, uint32_t times = ALWAYS);
    static void ClearAll();
    // True (and one failure used up) when the operation is to fail now.
    [[nodiscard]] static bool Take(Operation_e operation);

    // False when the channel is not populated.
    [[nodiscard]] static bool RaiseChannelError(xvfbsync_syncip_chan* chan, const xvfbsync_chan_err& err);
};
