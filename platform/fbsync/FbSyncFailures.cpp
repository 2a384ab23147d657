/*
 * Keeps one count of pending failures per operation, shared by the process under one mutex: tests
 * set the counts and XvfbSync.cpp uses them up through Take(). Channel errors bypass the counts
 * and go straight into the channel's status record.
 */
#include "fbsync/FbSyncFailures.h"

#include <array>
#include <mutex>

namespace
{

struct State_t
{
    std::mutex mutex;  // guards left
    std::array<uint32_t, FbSyncFailures::OPERATION_COUNT> left{};
};

State_t& State()
{
    static State_t state;
    return state;
}

}  // namespace

void FbSyncFailures::Fail(Operation_e operation, uint32_t times)
{
    if (operation >= 0 && operation < OPERATION_COUNT)
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().left[operation] = times;
    }
}

void FbSyncFailures::ClearAll()
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().left.fill(0);
}

bool FbSyncFailures::Take(Operation_e operation)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    // at() throws std::out_of_range for OPERATION_COUNT or beyond, whereas Fail() ignores such
    // values.
    uint32_t& left = State().left.at(operation);
    if (left == 0)
    {
        return false;
    }
    // ALWAYS is never counted down, so it lasts until ClearAll() or another Fail().
    if (left != ALWAYS)
    {
        --left;
    }
    return true;
}

bool FbSyncFailures::RaiseChannelError(xvfbsync_syncip_chan* chan, const xvfbsync_chan_err& err)
{
    if (chan == nullptr || chan->status == nullptr)
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(chan->status->mutex);
    chan->status->err_flag = true;
    chan->status->err = err;
    return true;
}
