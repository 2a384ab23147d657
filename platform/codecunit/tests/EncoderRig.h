#pragma once
// The codec unit's encoder driven the way the system's encoder drives it: allocator and scheduler
// on "/dev/allegroIP", settings written, completed and checked, the channel created (HDR SEI
// messages set), a source pool of 16 picture buffers laid out from the format functions, a stream
// pool with room for 404 sections per buffer handed to the channel, then sources with their
// presentation time queued one by one and a flush. The callback appends every section to one
// stream, records what it saw and gives the stream buffer back, as the system's callback does.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "codecunit/AlBufPool.h"
#include "codecunit/AlEncoder.h"
#include "codecunit/AlPixMapBuffer.h"
#include "codecunit/PixMapBufPool.h"

struct EncodeSetup_t
{
    bool hevc = false;
    uint16_t width = 1280;
    uint16_t height = 720;
    uint32_t picFormat = AL_420_8BITS;
    uint32_t profile = AL_PROFILE_AVC_HIGH;
    uint8_t level = 41;
    uint16_t frameRate = 60;
    AL_ERateCtrlMode rateControl = AL_RC_LOW_LATENCY;
    uint32_t bitRate = 4000000;
    AL_EGopCtrlMode gopMode = AL_GOP_MODE_LOW_DELAY_P;
    uint16_t gopLength = 15;
    uint32_t freqIdr = 15;
    uint8_t numB = 0;
    AL_EGdrMode gdr = AL_GDR_OFF;
    uint16_t slices = 1;
    bool perSlice = false;
    bool hdr = false;
    AL_t_HDRSEIs seis;
    uint32_t sinkBuffers = 0;     // 0: 2, or 2 per slice with per-slice output
    size_t streamBufferSize = 0;  // 0: the mitigated largest coded picture
};

// One callback of the channel, as the callback saw it.
struct Delivery_t
{
    bool stream = false;
    bool source = false;
    AL_ERR error = AL_SUCCESS;
    uint32_t sourcePts90k = 0;   // of the source's presentation-time record, when it had one
    bool channelThread = false;  // the callback ran on the channel's thread "QVL-AlEnc"
    std::vector<AL_TStreamSection> sections;
};

class EncoderRig
{
public:
    explicit EncoderRig(const EncodeSetup_t& setup);
    ~EncoderRig();
    EncoderRig(const EncoderRig&) = delete;
    EncoderRig& operator=(const EncoderRig&) = delete;

    // The channel exists with its pools filled; else what went wrong.
    bool Ok() const { return m_Error.empty(); }
    const std::string& Error() const { return m_Error; }
    AL_HEncoder Handle() const { return m_Encoder; }
    TFourCC FourCC() const { return m_FourCC; }

    // Takes a source buffer (waiting for one), lets `fill` write its planes, stamps it with the
    // presentation time of picture `index` (90 kHz stamp = index x 1500) and queues it.
    [[nodiscard]] bool Encode(const std::function<void(AL_TBuffer*)>& fill, uint32_t index);
    [[nodiscard]] bool Flush(std::chrono::milliseconds limit = std::chrono::milliseconds(60000));
    // Called on the channel's thread as each flush is confirmed, before Flush returns.
    void OnFlushConfirmed(std::function<void()> hook);

    std::vector<uint8_t> Stream() const;
    std::vector<Delivery_t> Deliveries() const;

    // Fillers: raw frames as ffmpeg writes them (-f rawvideo), copied into the buffer's layout.
    static void FillNv12(AL_TBuffer* buffer, const uint8_t* frame, int width, int height, bool is422);
    static void FillPacked(AL_TBuffer* buffer, const uint16_t* frame, int width, int height, bool is422);

private:
    static void OnEncoded(void* user, AL_TBuffer* stream, const AL_TBuffer* source, int layer);

    std::string m_Error;
    TFourCC m_FourCC = 0;
    AL_TAllocator* m_Allocator = nullptr;
    AL_IEncScheduler* m_Scheduler = nullptr;
    AL_HEncoder m_Encoder = nullptr;
    PixMapBufPool m_SourcePool;
    AL_TBufPool m_StreamPool;

    mutable std::mutex m_Mutex;  // guards the fields below
    std::condition_variable m_Cv;
    std::vector<uint8_t> m_Stream;
    std::vector<Delivery_t> m_Deliveries;
    bool m_Flushed = false;
    std::function<void()> m_OnFlushConfirmed;
};
