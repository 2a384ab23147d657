/*
 * Each overload passes its object to the matching FFmpeg free call; four of those take the
 * pointer's address and null it, which here clears just the parameter's own copy.
 */
#include "cmf_ffmpeg/FfmpegDeleter.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

namespace Cmf
{

void FfmpegDeleter::operator()(AVAudioFifo* fifo) const
{
    av_audio_fifo_free(fifo);
}
void FfmpegDeleter::operator()(AVCodecContext* context) const
{
    avcodec_free_context(&context);
}
void FfmpegDeleter::operator()(AVFrame* frame) const
{
    av_frame_free(&frame);
}
void FfmpegDeleter::operator()(AVPacket* packet) const
{
    av_packet_free(&packet);
}
void FfmpegDeleter::operator()(SwrContext* swr) const
{
    swr_free(&swr);
}

}  // namespace Cmf
