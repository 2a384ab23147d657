#pragma once
// libavcodec's x264 or x265 opened as the encoder settings describe (see AlEncSettings.h for what
// is applied), and the pictures sent to it and the coded pictures received from it. Internal to
// the codec unit library.
//
// One thread at a time; the owner (the channel's thread) serialises the calls.

#include <memory>

extern "C"
{
#include <libavcodec/avcodec.h>
}

#include "codecunit/AlEncSettings.h"

namespace log4cpp
{
class Category;
}

namespace CodecUnit
{

class CAvEncoder
{
public:
    explicit CAvEncoder(log4cpp::Category& log);

    // Opens the codec for the settings and HDR SEI messages (closing an open one); false (one log
    // line) when libavcodec has no such codec or refuses the parameters.
    [[nodiscard]] bool Open(const AL_TEncSettings& settings, const AL_t_HDRSEIs& seis);
    void Close();
    bool IsOpen() const { return m_Context != nullptr; }
    bool IsHevc() const { return m_Hevc; }
    // The FFmpeg format of the frames Send takes.
    AVPixelFormat FrameFormat() const { return m_FrameFormat; }

    // Sends a picture (nullptr: the end of the stream); an IDR picture when forced. False (one log
    // line) when the codec refuses it.
    [[nodiscard]] bool Send(AVFrame* frame, bool forceIdr);
    // The next coded picture: 0 with the packet filled, AVERROR(EAGAIN) when the codec wants more
    // pictures, AVERROR_EOF after the end, another negative value on failure.
    [[nodiscard]] int Receive(AVPacket* packet);

private:
    log4cpp::Category& m_Log;
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> m_Context;
    AVPixelFormat m_FrameFormat = AV_PIX_FMT_NONE;
    bool m_Hevc = false;
};

}  // namespace CodecUnit
