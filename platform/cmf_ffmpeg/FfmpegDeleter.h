#pragma once
// The release of the FFmpeg objects the audio chains and the codec unit hold, so that each lives
// in a std::unique_ptr (FfmpegPtr<AVFrame> and the like) and is freed with the call FFmpeg asks for.

#include <memory>

struct AVAudioFifo;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace Cmf
{

struct FfmpegDeleter
{
    void operator()(AVAudioFifo* fifo) const;
    void operator()(AVCodecContext* context) const;
    void operator()(AVFrame* frame) const;
    void operator()(AVPacket* packet) const;
    void operator()(SwrContext* swr) const;
};

template <class T>
using FfmpegPtr = std::unique_ptr<T, FfmpegDeleter>;

}  // namespace Cmf
