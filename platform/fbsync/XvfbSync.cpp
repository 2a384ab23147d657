/*
 * Imitates the encoder side of the frame-buffer synchronisation IP in memory: it hands out
 * channels, checks arguments and keeps the buffer records it is given, without touching a device.
 * A channel is populated first, then bound to an encoder record, enabled and given buffers;
 * depopulating returns it to the process-wide pool. The operations that can be made to fail ask
 * FbSyncFailures before they look at their arguments, so a call with bad arguments uses up an
 * injected failure too.
 */
#include "fbsync/XvfbSync.h"

#include <fcntl.h>

#include <array>
#include <new>

#include <log4cpp/Category.hh>

#include "fbsync/FbSyncFailures.h"

namespace
{

constexpr uint32_t CHANNELS = 4;
constexpr size_t BUFFERS_PER_CHANNEL = 3;

log4cpp::Category& XvfbSyncLog()
{
    return log4cpp::Category::getInstance("qvl.fbsync.XvfbSync");
}

// The IP's channels in use, across the process (one IP per unit).
struct Channels_t
{
    std::mutex mutex;  // guards used
    std::array<bool, CHANNELS> used{};
};

Channels_t& Channels()
{
    static Channels_t channels;
    return channels;
}

// The first character lands in the lowest byte: 'N', 'V', '1', '2' gives 0x3231564E.
constexpr uint32_t FourCC(char a, char b, char c, char d)
{
    return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
           static_cast<uint32_t>(d) << 24;
}

// Bytes of a luma line of `width` samples in the codec unit's layouts; 0 for other FourCCs.
uint64_t LineBytes(uint32_t fourcc, uint32_t width)
{
    if (fourcc == FourCC('N', 'V', '1', '2') || fourcc == FourCC('N', 'V', '1', '6'))
    {
        return width;
    }
    if (fourcc == FourCC('X', 'V', '1', '5') || fourcc == FourCC('X', 'V', '2', '0'))
    {
        // Three samples are packed into four bytes and a partial group takes a whole word: width
        // 1920 gives 1922 / 3 = 640 words, 2560 bytes; width 1921 gives 641 words, 2564 bytes. The
        // sum is done in 64 bits so that a width near UINT32_MAX cannot wrap.
        return (uint64_t{width} + 2) / 3 * 4;
    }
    return 0;
}

bool PowerOfTwo(uint32_t value)
{
    // Clearing the lowest set bit leaves 0 only for a power of two: 8 & 7 is 0, 6 & 5 is 4. Zero
    // needs its own test, as it would pass the second.
    return value != 0 && (value & (value - 1)) == 0;
}

// -1 with one log line when the operation is made to fail.
bool Injected(FbSyncFailures::Operation_e operation, const char* function)
{
    if (!FbSyncFailures::Take(operation))
    {
        return false;
    }
    XvfbSyncLog().error("%s: failure injected", function);
    return true;
}

bool Populated(const xvfbsync_enc_sync_chan* enc, const char* function)
{
    // The tests run from the outer pointer inwards, so each is dereferenced only once known to be
    // set. Callers rely on this to use enc->syncip_chan afterwards.
    if (enc == nullptr || enc->syncip_chan == nullptr || enc->syncip_chan->status == nullptr)
    {
        XvfbSyncLog().error("%s: the encoder channel is not populated", function);
        return false;
    }
    return true;
}

}  // namespace

int xvfbsync_syncip_chan_populate(xvfbsync_syncip* syncip, xvfbsync_syncip_chan* chan, int fd)
{
    if (Injected(FbSyncFailures::SYNCIP_CHAN_POPULATE, "xvfbsync_syncip_chan_populate"))
    {
        return -1;
    }
    // F_GETFD only asks whether the descriptor is open, not what it refers to. A non-null status
    // marks a channel as populated, so populating it again is refused before a second slot is
    // taken.
    if (syncip == nullptr || chan == nullptr || fd < 0 || ::fcntl(fd, F_GETFD) == -1 ||
        chan->status != nullptr)
    {
        XvfbSyncLog().error(
            "xvfbsync_syncip_chan_populate(): no records, descriptor %d not open, or channel populated", fd);
        return -1;
    }
    int32_t id = -1;
    {
        std::lock_guard<std::mutex> lock(Channels().mutex);
        // Takes the lowest free slot; the id < 0 condition ends the search at the first one.
        // Search and marking share one lock, so two threads cannot get the same channel.
        for (uint32_t i = 0; i < CHANNELS && id < 0; ++i)
        {
            if (!Channels().used[i])
            {
                Channels().used[i] = true;
                id = static_cast<int32_t>(i);
            }
        }
    }
    if (id < 0)
    {
        XvfbSyncLog().error("xvfbsync_syncip_chan_populate(): all %u channels of the IP are in use",
                            CHANNELS);
        return -1;
    }
    // The records are written only after a slot was found, so a refused call leaves them as they
    // were. The descriptor is stored as it is, not duplicated.
    syncip->fd = fd;
    syncip->num_chan = CHANNELS;
    chan->syncip = syncip;
    chan->id = id;
    {
        std::lock_guard<std::mutex> lock(chan->status_record.mutex);
        chan->status_record.err_flag = false;
        chan->status_record.err = xvfbsync_chan_err();
    }
    // From here on the channel counts as populated, so the pointer is set after the old error
    // details have been wiped.
    chan->status = &chan->status_record;
    return 0;
}

int xvfbsync_enc_sync_chan_populate(xvfbsync_enc_sync_chan* enc, xvfbsync_syncip_chan* chan, uint32_t hAlign,
                                    uint32_t vAlign)
{
    if (Injected(FbSyncFailures::ENC_CHAN_POPULATE, "xvfbsync_enc_sync_chan_populate"))
    {
        return -1;
    }
    if (enc == nullptr || chan == nullptr || chan->status == nullptr || !PowerOfTwo(hAlign) ||
        !PowerOfTwo(vAlign))
    {
        XvfbSyncLog().error(
            "xvfbsync_enc_sync_chan_populate(): no populated channel, or alignments %u and %u", hAlign,
            vAlign);
        return -1;
    }
    enc->syncip_chan = chan;
    enc->h_align = hAlign;
    enc->v_align = vAlign;
    // Binding starts afresh: the channel must be enabled again before it takes buffers, and
    // records left from earlier use are dropped.
    enc->enabled = false;
    enc->buffers.clear();
    return 0;
}

int xvfbsync_enc_sync_chan_enable(xvfbsync_enc_sync_chan* enc)
{
    if (Injected(FbSyncFailures::ENC_CHAN_ENABLE, "xvfbsync_enc_sync_chan_enable") ||
        !Populated(enc, "xvfbsync_enc_sync_chan_enable"))
    {
        return -1;
    }
    enc->enabled = true;
    return 0;
}

int xvfbsync_enc_sync_chan_set_intr_mask(xvfbsync_enc_sync_chan* enc, const xvfbsync_intr_mask* mask)
{
    if (Injected(FbSyncFailures::ENC_CHAN_SET_INTR_MASK, "xvfbsync_enc_sync_chan_set_intr_mask") ||
        !Populated(enc, "xvfbsync_enc_sync_chan_set_intr_mask") || mask == nullptr)
    {
        return -1;
    }
    enc->intr_mask = *mask;
    return 0;
}

xvfbsync_xlnxll_buf* xvfbsync_xlnxll_buf_new()
{
    if (Injected(FbSyncFailures::BUF_NEW, "xvfbsync_xlnxll_buf_new"))
    {
        return nullptr;
    }
    return new (std::nothrow) xvfbsync_xlnxll_buf();
}

int xvfbsync_enc_sync_chan_add_buffer(xvfbsync_enc_sync_chan* enc, xvfbsync_xlnxll_buf* buffer)
{
    // Ownership passes here, before any check, so the record is freed on every failing path as
    // well and the caller must not delete it after a -1.
    std::unique_ptr<xvfbsync_xlnxll_buf> owned(buffer);
    if (Injected(FbSyncFailures::ENC_CHAN_ADD_BUFFER, "xvfbsync_enc_sync_chan_add_buffer") ||
        !Populated(enc, "xvfbsync_enc_sync_chan_add_buffer"))
    {
        return -1;
    }
    if (!enc->enabled || !owned)
    {
        XvfbSyncLog().error("xvfbsync_enc_sync_chan_add_buffer(): channel %d not enabled, or no buffer",
                            enc->syncip_chan->id);
        return -1;
    }
    const xvfbsync_xlnxll_buf& b = *owned;
    const uint64_t line = LineBytes(b.fourcc, b.width);
    // Both planes need room for a full line, and chroma must start after the last luma line: 1080
    // lines at pitch 1920 need an offset of at least 2073600. The product is 64 bits wide, so a
    // large height cannot wrap and pass.
    const bool planesFit = b.prod_planes[0].pitch >= line && b.prod_planes[1].pitch >= line &&
                           b.prod_planes[1].offset >= uint64_t{b.height} * b.prod_planes[0].pitch;
    if (b.dmabuf_fd < 0 || line == 0 || b.height == 0 || !planesFit)
    {
        XvfbSyncLog().error(
            "xvfbsync_enc_sync_chan_add_buffer(): buffer %d of FourCC 0x%08x, %ux%u, pitches %u and %u, "
            "chroma "
            "at %u does not describe a frame",
            b.dmabuf_fd, b.fourcc, b.width, b.height, b.prod_planes[0].pitch, b.prod_planes[1].pitch,
            b.prod_planes[1].offset);
        return -1;
    }
    // Only the newest three records are kept: a fourth drops the oldest, and the call still
    // succeeds.
    if (enc->buffers.size() == BUFFERS_PER_CHANNEL)
    {
        enc->buffers.pop_front();
    }
    enc->buffers.push_back(std::move(owned));
    return 0;
}

int xvfbsync_syncip_reset_err_status(xvfbsync_enc_sync_chan* enc, xvfbsync_chan_err* err)
{
    if (Injected(FbSyncFailures::RESET_ERR_STATUS, "xvfbsync_syncip_reset_err_status") ||
        !Populated(enc, "xvfbsync_syncip_reset_err_status") || err == nullptr)
    {
        // On failure the details in err stay unchanged.
        return -1;
    }
    // The caller holds the status record's mutex and has cleared the flag; the details go here.
    *err = xvfbsync_chan_err();
    // No lock is taken in this function, because std::mutex is not recursive and the caller
    // already holds it.
    return 0;
}

int xvfbsync_enc_sync_chan_depopulate(xvfbsync_enc_sync_chan* enc)
{
    // A failure here changes nothing: the channel keeps its slot and its status, so the call can
    // be repeated. After a success, a second call fails because syncip_chan is null.
    if (Injected(FbSyncFailures::ENC_CHAN_DEPOPULATE, "xvfbsync_enc_sync_chan_depopulate") ||
        !Populated(enc, "xvfbsync_enc_sync_chan_depopulate"))
    {
        return -1;
    }
    xvfbsync_syncip_chan* chan = enc->syncip_chan;
    {
        std::lock_guard<std::mutex> lock(Channels().mutex);
        // The range check keeps an id such as -1 from indexing outside the table.
        if (chan->id >= 0 && chan->id < static_cast<int32_t>(CHANNELS))
        {
            Channels().used[chan->id] = false;
        }
    }
    // Clearing status marks the channel as unpopulated, which lets the same record be populated
    // again.
    chan->status = nullptr;
    chan->id = -1;
    enc->buffers.clear();
    enc->enabled = false;
    enc->syncip_chan = nullptr;
    return 0;
}
