#pragma once
// One decoding channel of the codec unit's control software stand-in: what an AL_HDecoder is
// (AlDecoder.h says what the application sees). Internal to the codec unit library.
//
// Pushes and flushes queue in order for the channel's thread, which alone uses the access-unit
// cutter and the codec and calls the application back. Thread rules: the public operations from
// any thread; the destructor never on the channel's thread.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

extern "C"
{
#include <libavcodec/avcodec.h>
}

#include "codecunit/AlDecoder.h"
#include "codecunit/AlMetaData.h"
#include "codecunit/CChannelQueue.h"
#include "xp/CThread.h"

namespace Cmf
{
class VideoAccessUnit;
class VideoDefragmenter;
}  // namespace Cmf

namespace log4cpp
{
class Category;
}

namespace CodecUnit
{

class CDecoderChannel
{
public:
    CDecoderChannel(const AL_TDecSettings& settings, const AL_TDecCallBacks& callbacks);
    ~CDecoderChannel();
    CDecoderChannel(const CDecoderChannel&) = delete;
    CDecoderChannel& operator=(const CDecoderChannel&) = delete;

    // Opens the codec and starts the thread; AL_ERR_RESOURCE_UNAVAILABLE when it cannot.
    [[nodiscard]] AL_ERR Start();

    [[nodiscard]] bool Push(AL_TBuffer* buffer, size_t size, uint8_t flags);
    void Flush();
    void PutDisplayPicture(AL_TBuffer* frame);
    [[nodiscard]] AL_ERR FrameError(AL_TBuffer* frame);

private:
    struct Job_t
    {
        AL_TBuffer* buffer;  // with the job's reference; nullptr: a flush
        size_t size;
        uint8_t flags;
    };
    // An access unit on its way through the codec: the record of its presentation time, as the
    // frame's handle will hold it.
    using Record_t = std::shared_ptr<AL_TBuffer>;

    [[nodiscard]] bool Step();
    void Take(const Job_t& job);
    void FinishStream();
    void OnAccessUnit(const Cmf::VideoAccessUnit& unit);
    void Decode(const uint8_t* data, size_t size, const AL_TPtsMetaData* pts);
    void Receive();
    void Show(const AVFrame& frame);
    [[nodiscard]] bool FindResolution(const AVFrame& frame);
    void WriteHdr(const AVFrame& frame, AL_TBuffer* target) const;
    void ReportError(AL_ERR error);

    log4cpp::Category& m_Log;
    const AL_TDecSettings m_Settings;
    const AL_TDecCallBacks m_Callbacks;

    CChannelQueue<Job_t> m_Queue;  // the pushes and flushes, and the display buffers put back
    std::mutex m_ErrorMutex;       // guards the two fields below
    std::map<const AL_TBuffer*, AL_ERR> m_FrameErrors;
    AL_ERR m_LastError = AL_SUCCESS;

    // The channel's thread alone (and Start, before the thread runs).
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> m_Codec;
    std::unique_ptr<Cmf::VideoDefragmenter> m_Cutter;          // unsplit input
    std::vector<uint8_t> m_Pending;                            // split input: the access unit so far
    std::unique_ptr<AL_TPtsMetaData> m_PendingPts;             // ... and its first buffer's time
    std::deque<std::unique_ptr<AL_TPtsMetaData>> m_RecentPts;  // unsplit input: by 90 kHz stamp
    std::map<int64_t, Record_t> m_Records;                     // by packet time stamp
    int64_t m_NextPts = 0;
    bool m_ResolutionFound = false;
    AL_ERR m_OutputRefused = AL_SUCCESS;  // the resolution callback's refusal
    AL_TDimension m_Size;
    int m_Format = -1;  // FFmpeg pixel format of the size found
    AL_ERR m_InjectedWarning = AL_SUCCESS;

    XP::CThread m_Thread;  // last: stopped before the state it uses goes
};

}  // namespace CodecUnit
