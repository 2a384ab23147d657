#pragma once
// The frame-buffer synchronisation library of the capture path ("libxvfbsync.so.1"), as a
// stand-in: the records and operations the capture input uses to tie the codec unit's reading of
// each source buffer to the frame writer's writing of it, on the synchronisation IP's device
// ("/dev/xlnxsync0", opened by the caller).
//
//   xvfbsync_syncip ip; xvfbsync_syncip_chan chan; xvfbsync_enc_sync_chan enc;
//   xvfbsync_syncip_chan_populate(&ip, &chan, fd);           // takes a free channel of the IP
//   xvfbsync_enc_sync_chan_populate(&enc, &chan, 32, 32);
//   xvfbsync_enc_sync_chan_enable(&enc);
//   xvfbsync_enc_sync_chan_set_intr_mask(&enc, &mask);
//   per source buffer: buf = xvfbsync_xlnxll_buf_new(); fill it; xvfbsync_enc_sync_chan_add_buffer(&enc,
//   buf); on a channel error (its status record's flag, under the record's own mutex):
//       xvfbsync_syncip_reset_err_status(&enc, &chan.status->err);
//   xvfbsync_enc_sync_chan_depopulate(&enc);                   // gives the channel back
//
// The IP has four channels; a channel holds the last three buffers registered with it (the ones
// the frame writer and the codec unit may be working on). Every operation returns 0 on success and
// -1 (one log line) when its record is not in the state the sequence above leaves it, its arguments
// are not valid, or a failure was injected (FbSyncFailures.h).
//
// Ownership: the caller owns the three channel records; a buffer record from
// xvfbsync_xlnxll_buf_new passes to the channel with xvfbsync_enc_sync_chan_add_buffer, whatever
// its result. Thread rules: a channel's records are used by one thread at a time (the capture
// input serialises its calls with a mutex of its own), except the status record, which its own
// mutex guards; different channels may be used from different threads.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

// Interrupt sources of a channel, in the order of the mask.
enum xvfbsync_intr_e
{
    XVFBSYNC_INTR_PROD_SYNC_ERR_LUMA = 0,
    XVFBSYNC_INTR_PROD_SYNC_ERR_CHROMA,
    XVFBSYNC_INTR_CONS_SYNC_ERR_LUMA,
    XVFBSYNC_INTR_CONS_SYNC_ERR_CHROMA,
    XVFBSYNC_INTR_PROD_WATCHDOG,
    XVFBSYNC_INTR_CONS_WATCHDOG,
    XVFBSYNC_INTR_LUMA_DIFF,
    XVFBSYNC_INTR_CHROMA_DIFF,
    XVFBSYNC_INTR_PROD_FRAME_DONE,
    XVFBSYNC_INTR_CONS_FRAME_DONE,
    XVFBSYNC_INTR_COUNT
};

// true: the source does not interrupt.
struct xvfbsync_intr_mask
{
    bool masked[XVFBSYNC_INTR_COUNT] = {};
};

// What went wrong on a channel: the consumer read a line the producer had not written, a watchdog
// ran out, or the luma and chroma planes drifted apart.
struct xvfbsync_chan_err
{
    bool sync_err = false;
    bool wdg_err = false;
    bool ldiff_err = false;
    bool cdiff_err = false;
};

// A channel's status: the error flag and what it means, guarded by `mutex`.
struct xvfbsync_chan_status
{
    std::mutex mutex;
    bool err_flag = false;
    xvfbsync_chan_err err;
};

struct xvfbsync_syncip
{
    int fd = -1;
    uint32_t num_chan = 0;
};

struct xvfbsync_syncip_chan
{
    xvfbsync_syncip* syncip = nullptr;
    int32_t id = -1;
    // The status record while the channel is populated; nullptr otherwise.
    xvfbsync_chan_status* status = nullptr;
    xvfbsync_chan_status status_record;
};

struct xvfbsync_plane
{
    uint32_t offset = 0;
    uint32_t pitch = 0;
};

// One source buffer, twelve 32-bit words: its DMA descriptor, FourCC and size, then its two planes
// (luma, interleaved chroma) as the producer writes them and as the consumer reads them.
struct xvfbsync_xlnxll_buf
{
    int32_t dmabuf_fd = -1;
    uint32_t fourcc = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    xvfbsync_plane prod_planes[2];
    xvfbsync_plane cons_planes[2];
};

struct xvfbsync_enc_sync_chan
{
    xvfbsync_syncip_chan* syncip_chan = nullptr;  // nullptr until populated
    uint32_t h_align = 0;
    uint32_t v_align = 0;
    bool enabled = false;
    xvfbsync_intr_mask intr_mask;
    std::deque<std::unique_ptr<xvfbsync_xlnxll_buf>> buffers;  // the last three, oldest first
};

[[nodiscard]] int xvfbsync_syncip_chan_populate(xvfbsync_syncip* syncip, xvfbsync_syncip_chan* chan, int fd);
// Alignments: powers of two.
[[nodiscard]] int xvfbsync_enc_sync_chan_populate(xvfbsync_enc_sync_chan* enc, xvfbsync_syncip_chan* chan,
                                                  uint32_t hAlign, uint32_t vAlign);
[[nodiscard]] int xvfbsync_enc_sync_chan_enable(xvfbsync_enc_sync_chan* enc);
[[nodiscard]] int xvfbsync_enc_sync_chan_set_intr_mask(xvfbsync_enc_sync_chan* enc,
                                                       const xvfbsync_intr_mask* mask);
// A zeroed record (descriptor -1); nullptr when it cannot be made.
xvfbsync_xlnxll_buf* xvfbsync_xlnxll_buf_new();
// Registers a buffer with an enabled channel: a descriptor, a FourCC of the codec unit (NV12,
// NV16, XV15, XV20), a size, pitches and a chroma plane after the luma plane.
[[nodiscard]] int xvfbsync_enc_sync_chan_add_buffer(xvfbsync_enc_sync_chan* enc, xvfbsync_xlnxll_buf* buffer);
// Clears the IP's error state of the channel (err: the channel's error details).
[[nodiscard]] int xvfbsync_syncip_reset_err_status(xvfbsync_enc_sync_chan* enc, xvfbsync_chan_err* err);
// Drops the channel's buffers and gives the IP channel back; the records may be populated again.
[[nodiscard]] int xvfbsync_enc_sync_chan_depopulate(xvfbsync_enc_sync_chan* enc);
