#pragma once
// One encoding channel of the codec unit's control software stand-in: what an AL_HEncoder is
// (AlEncoder.h says what the application sees). Internal to the codec unit library.
//
// Jobs (a source, a flush, new HDR SEI messages) queue in order for the channel's thread, which
// alone uses the codec and calls the application back. Thread rules: the public operations from
// any thread but Stop's, which the destructor runs (never on the channel's thread).

#include <atomic>
#include <cstdint>
#include <map>

#include "cmf_ffmpeg/FfmpegDeleter.h"
#include "codecunit/AlEncoder.h"
#include "codecunit/CAvEncoder.h"
#include "codecunit/CChannelQueue.h"
#include "xp/CThread.h"

namespace log4cpp
{
class Category;
}

namespace CodecUnit
{

class CEncoderChannel
{
public:
    CEncoderChannel(const AL_TEncSettings& settings, AL_CB_EndEncoding callback);
    ~CEncoderChannel();
    CEncoderChannel(const CEncoderChannel&) = delete;
    CEncoderChannel& operator=(const CEncoderChannel&) = delete;

    // Opens the codec and starts the thread; AL_ERR_RESOURCE_UNAVAILABLE when the codec cannot be
    // opened.
    [[nodiscard]] AL_ERR Start();

    [[nodiscard]] bool Process(AL_TBuffer* source);
    [[nodiscard]] bool PutStreamBuffer(AL_TBuffer* stream);
    void SetHdrSeis(const AL_t_HDRSEIs& seis);
    // The next source queued begins a new GOP.
    void RestartGop() { m_RestartGop = true; }
    [[nodiscard]] AL_ERR LastError() const { return m_LastError; }

private:
    enum class Job_e
    {
        SOURCE,
        FLUSH,
        HDR,
    };
    struct Job_t
    {
        Job_e kind;
        AL_TBuffer* buffer;  // the source, with a reference of the job's, for SOURCE
        bool restartGop;     // for SOURCE: the picture begins a new GOP
        AL_t_HDRSEIs seis;   // for HDR
    };

    [[nodiscard]] bool Step();
    void Encode(AL_TBuffer* source, bool restartGop);
    void Flush();
    void ApplySeis(const AL_t_HDRSEIs& seis);
    // Delivers what the codec has coded so far.
    void Collect();
    void Deliver(const AVPacket& packet);
    void Callback(AL_TBuffer* stream, const AL_TBuffer* source, AL_ERR status);
    void Release(AL_TBuffer* source, AL_ERR status);

    log4cpp::Category& m_Log;
    const AL_TEncSettings m_Settings;
    const AL_CB_EndEncoding m_Callback;
    const TFourCC m_FourCC;

    CChannelQueue<Job_t> m_Queue;  // the jobs, and the stream buffers the application gave

    std::atomic<AL_ERR> m_LastError{AL_SUCCESS};
    std::atomic<bool> m_RestartGop{false};

    // The channel's thread alone (and Start, before the thread runs).
    CAvEncoder m_Encoder;
    AL_t_HDRSEIs m_Seis;
    bool m_PicturesSent = false;  // since the codec was opened
    int64_t m_NextPts = 0;
    std::map<int64_t, AL_TBuffer*> m_InFlight;  // sources by time stamp, each with its job's reference
    // The picture handed to the codec; a converted picture's memory serves the next one.
    Cmf::FfmpegPtr<AVFrame> m_Frame;

    XP::CThread m_Thread;  // last: stopped before the state it uses goes
};

}  // namespace CodecUnit
