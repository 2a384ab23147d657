#pragma once
// The codec unit's decoder driven the way the system's decoder drives it: allocator and scheduler
// on "/dev/allegroDecodeIP", a source pool of two 4 MiB stream buffers (DMA memory for split input,
// plain memory otherwise), settings by latency mode, the channel with its five callbacks; at the
// resolution callback a display pool of picture buffers laid out from the format functions, each
// filled with 0xDE, given HDR metadata and handed to the channel; then the stream pushed piece by
// piece with each piece's presentation time, and a flush. The display callback records each
// picture (its planes' MD5, its time, its HDR record) and hands the buffer back, as the system's
// does.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "codecunit/AlBufPool.h"
#include "codecunit/AlDecoder.h"
#include "codecunit/PixMapBufPool.h"

struct DecodeSetup_t
{
    bool hevc = false;
    bool splitInput = false;  // whole access units (decode modes 2 and 3) or byte-stream pieces
    bool bFrames = true;      // the stream has B pictures: normal DPB
    uint32_t latencyMode = 1;
    uint32_t sinkBuffers = 16;
};

// One display callback with a frame, as the callback saw it.
struct Shown_t
{
    std::string md5;  // as ffmpeg's framemd5 in NV12 (NV12 frames) or 16-bit planar (XV15, XV20)
    TFourCC fourCC = 0;
    AL_TDimension size;
    AL_ERR error = AL_SUCCESS;
    uint32_t pts90k = 0;
    bool hasPts = false;  // the frame's handle led to a presentation-time record
    bool hasHdr = false;
    AL_t_HDRSEIs seis;
    uint32_t outputId = 0;
};

class DecoderRig
{
public:
    explicit DecoderRig(const DecodeSetup_t& setup);
    ~DecoderRig();
    DecoderRig(const DecoderRig&) = delete;
    DecoderRig& operator=(const DecoderRig&) = delete;

    bool Ok() const { return m_Error.empty(); }
    const std::string& Error() const { return m_Error; }
    AL_HDecoder Handle() const { return m_Decoder; }

    // Copies the bytes into a stream buffer (waiting for one), stamps it with the 90 kHz time and
    // pushes it, as an access unit (flags 6) or a piece (flags 0).
    [[nodiscard]] bool Push(const uint8_t* data, size_t size, uint32_t pts90k, bool accessUnit);
    // Flushes and waits for the display call without a frame.
    [[nodiscard]] bool Flush(std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

    std::vector<Shown_t> Shown() const;
    std::vector<AL_ERR> Errors() const;
    // Whether the resolution callback came before the first picture, and its stream settings.
    bool ResolutionFirst() const;
    AL_TStreamSettings Stream() const;

private:
    static AL_ERR OnResolution(int bufferNumber, int bufferSize, const AL_TStreamSettings* settings,
                               const AL_TCropInfo* crop, void* user);
    static void OnParsed(AL_TBuffer* frame, void* user, int parsingId);
    static void OnDisplay(AL_TBuffer* frame, t_InfoDecode* info, void* user);
    static void OnError(AL_ERR error, void* user);

    std::string m_Error;
    const DecodeSetup_t m_Setup;
    AL_TAllocator* m_Allocator = nullptr;
    AL_IDecScheduler* m_Scheduler = nullptr;
    AL_HDecoder m_Decoder = nullptr;
    AL_TBufPool m_SourcePool;
    PixMapBufPool m_DisplayPool;

    mutable std::mutex m_Mutex;  // guards the fields below
    std::condition_variable m_Cv;
    std::vector<Shown_t> m_Shown;
    std::vector<AL_ERR> m_Errors;
    bool m_Resolution = false;
    bool m_ResolutionFirst = false;
    AL_TStreamSettings m_Stream;
    std::vector<std::pair<AL_TBuffer*, uint32_t>> m_Parsed;  // frame -> time its handle gave
    bool m_Flushed = false;
};
