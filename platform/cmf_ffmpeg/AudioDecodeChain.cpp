/*
 * Turns coded audio fragments into blocks of planar float samples. A fragment passes from
 * PutFragment through the parser, which cuts it into frames; each frame goes to the decoder as one
 * packet, and what the decoder gives is delivered as description, sound and bit rate. SetCodec has
 * to succeed first: a set m_Context is the mark by which PutFragment and Drain know there is a
 * decoder to feed. Drain pushes out what parser and decoder still hold and closes the chain. The
 * private methods rely on their caller holding m_Mutex.
 */
#include "cmf_ffmpeg/AudioDecodeChain.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

#include <log4cpp/Category.hh>

#include <cstring>
#include <string>

#include "cmf_ffmpeg/AudioCoderTable.h"
#include "cmf_ffmpeg/AvParser.h"
#include "cmf_ffmpeg/FfmpegLog.h"

namespace Cmf
{

AudioDecodeChain::AudioDecodeChain()
    : m_Log(log4cpp::Category::getInstance("qvl.cmf_ffmpeg.AudioDecodeChain"))
{
    FfmpegLog::Install();
}

AudioDecodeChain::~AudioDecodeChain()
{
    XP::CMutex::CLock lock(m_Mutex);
    Close();
}

// Discards without delivering. Resetting m_LastInfo makes the first frame of the next codec
// announce its description even if it equals the last one delivered.
void AudioDecodeChain::Close()
{
    m_Context.reset();
    m_Frame.reset();
    m_Packet.reset();
    m_Parser.reset();
    m_LastInfo = AudioCodecInfo_t();
    m_BitrateWindow.Reset();
    m_RefusalLogged = false;
}

bool AudioDecodeChain::SetCodec(AudioCodecInfo_t::Codec_e codec)
{
    XP::CMutex::CLock lock(m_Mutex);
    // Closing before the table is consulted means a refused codec leaves no decoder open, not the
    // previous one.
    Close();
    const AudioCoder_t* coder = AudioCoderTable::Find(codec);
    if (coder == nullptr || coder->decoder == nullptr)
    {
        m_Log.error("SetCodec: codec %u has no decoder", static_cast<unsigned>(codec));
        return false;
    }
    const AVCodec* decoder = avcodec_find_decoder_by_name(coder->decoder);
    if (decoder == nullptr)
    {
        m_Log.error("SetCodec: FFmpeg has no decoder \"%s\" for codec %u", coder->decoder,
                    static_cast<unsigned>(codec));
        return false;
    }
    // Built in locals and moved to the members only after avcodec_open2 succeeds; on an early
    // return they free themselves and m_Context stays null.
    FfmpegPtr<AVCodecContext> context(avcodec_alloc_context3(decoder));
    FfmpegPtr<AVFrame> frame(av_frame_alloc());
    FfmpegPtr<AVPacket> packet(av_packet_alloc());
    auto parser = std::make_unique<AvParser>(decoder->id, false, m_Log);
    if (!context || !frame || !packet || !parser->IsReady())
    {
        m_Log.error("SetCodec: out of memory for the decoder of codec %u", static_cast<unsigned>(codec));
        return false;
    }
    if (const int error = avcodec_open2(context.get(), decoder, nullptr); error < 0)
    {
        m_Log.error("SetCodec: decoder \"%s\" does not open: %s", coder->decoder,
                    FfmpegLog::ErrorText(error).c_str());
        return false;
    }
    m_Codec = codec;
    m_Context = std::move(context);
    m_Frame = std::move(frame);
    m_Packet = std::move(packet);
    m_Parser = std::move(parser);
    m_PutWhileClosedLogged = false;
    m_Log.debug("SetCodec: codec %u decoded by \"%s\"", static_cast<unsigned>(codec), coder->decoder);
    return true;
}

void AudioDecodeChain::PutFragment(const Fragment& fragment)
{
    XP::CMutex::CLock lock(m_Mutex);
    if (!m_Context)
    {
        if (!m_PutWhileClosedLogged)
        {
            m_Log.debug("PutFragment: no decoder, fragment of %zu bytes dropped", fragment.GetSize());
            m_PutWhileClosedLogged = true;
        }
        return;
    }
    // An empty fragment must stop here, since a size of 0 tells ParseStaged that the stream has
    // ended.
    if (fragment.GetSize() == 0)
    {
        return;
    }
    m_Parser->Stage(fragment.GetData(), fragment.GetSize());
    ParseStaged(fragment.GetSize(), fragment.GetPts());
}

void AudioDecodeChain::ParseStaged(size_t size, const Pcr& pts)
{
    // The body runs once even for size 0, which is how Drain gets the last unit out of the parser.
    // If the first parse of 1000 bytes uses 400, the next starts at 400 with 600 left.
    size_t offset = 0;
    do
    {
        const uint8_t* unit = nullptr;
        size_t unitSize = 0;
        const int used = m_Parser->Parse(offset, size - offset, unit, unitSize);
        if (used < 0)
        {
            // The parser's own complaint is logged; what it held is of no use.
            m_Parser->Reset();
            return;
        }
        offset += static_cast<size_t>(used);
        if (unitSize > 0)
        {
            DecodeFrame(unit, unitSize, pts);
        }
        // No bytes used and no unit found: another pass would see the same input and never end.
        if (used == 0 && unitSize == 0)
        {
            return;
        }
    } while (offset < size);
}

void AudioDecodeChain::DecodeFrame(const uint8_t* data, size_t size, const Pcr& pts)
{
    // The parser's unit lives in its own buffer until the next parse: the packet keeps a copy,
    // padded as the decoder reads.
    if (av_new_packet(m_Packet.get(), static_cast<int>(size)) < 0)
    {
        m_Log.error("DecodeFrame: out of memory for a frame of %zu bytes", size);
        return;
    }
    std::memcpy(m_Packet->data, data, size);
    // Only the base goes through the decoder, as the packet's pts; DeliverFrame builds the time
    // stamp of the sound from it, with 0 as the second part.
    m_Packet->pts = pts.IsValid() ? static_cast<int64_t>(pts.GetBase()) : AV_NOPTS_VALUE;
    const int error = avcodec_send_packet(m_Context.get(), m_Packet.get());
    av_packet_unref(m_Packet.get());
    if (error < 0)
    {
        if (!m_RefusalLogged)
        {
            m_Log.warn("DecodeFrame: a frame of %zu bytes does not decode (%s), dropped", size,
                       FfmpegLog::ErrorText(error).c_str());
            m_RefusalLogged = true;
        }
        return;
    }
    ReceiveSounds(size);
}

void AudioDecodeChain::ReceiveSounds(size_t codedBytes)
{
    // One packet may give none, one or several frames; the loop empties the decoder so that it can
    // accept the next packet.
    for (;;)
    {
        const int error = avcodec_receive_frame(m_Context.get(), m_Frame.get());
        if (error == AVERROR(EAGAIN) || error == AVERROR_EOF)
        {
            return;
        }
        if (error < 0)
        {
            if (!m_RefusalLogged)
            {
                m_Log.warn("ReceiveSounds: the decoder drops a frame: %s",
                           FfmpegLog::ErrorText(error).c_str());
                m_RefusalLogged = true;
            }
            return;
        }
        DeliverFrame(codedBytes);
        // The coded bytes belong to the first frame a packet gives.
        codedBytes = 0;
        av_frame_unref(m_Frame.get());
    }
}

void AudioDecodeChain::DeliverFrame(size_t codedBytes)
{
    const AVFrame& frame = *m_Frame;
    const int channels = frame.ch_layout.nb_channels;
    // The copy below takes one plane of floats per channel, so a frame in another format is
    // dropped before it reaches the subscribers or the bit rate.
    if (frame.format != AV_SAMPLE_FMT_FLTP || channels <= 0 || frame.nb_samples <= 0 ||
        frame.sample_rate <= 0)
    {
        m_Log.warn("DeliverFrame: a frame of format %d, %d channels, %d samples at %d Hz dropped",
                   frame.format, channels, frame.nb_samples, frame.sample_rate);
        return;
    }
    m_RefusalLogged = false;
    const uint32_t rate = static_cast<uint32_t>(frame.sample_rate);
    const AudioCodecInfo_t info{m_Codec, rate, static_cast<uint32_t>(channels),
                                AudioCodecInfo_t::BITS_PER_SAMPLE_FLOAT};
    // Fired before the sound, so a subscriber knows rate and channels before the first block they
    // apply to.
    if (info != m_LastInfo)
    {
        m_LastInfo = info;
        m_Log.debug("DeliverFrame: codec %u, %u Hz, %u channels", static_cast<unsigned>(m_Codec), rate,
                    info.channels);
        m_Info.Fire(info);
    }

    const Pcr pts =
        frame.pts != AV_NOPTS_VALUE && frame.pts >= 0 ? Pcr(static_cast<uint64_t>(frame.pts), 0) : Pcr();
    const size_t samples = static_cast<size_t>(frame.nb_samples);
    Sound sound(SoundInfo_t{SoundInfo_t::LAYOUT_PLANAR_32, rate}, static_cast<size_t>(channels), samples,
                pts);
    // extended_data reaches every plane; data alone stops at AV_NUM_DATA_POINTERS channels.
    for (int c = 0; c < channels; ++c)
    {
        std::memcpy(sound.GetChannel(static_cast<size_t>(c)).GetData(), frame.extended_data[c],
                    samples * sizeof(float));
    }
    m_Sound.Fire(sound);

    unsigned long bitrate = 0;
    if (m_BitrateWindow.Add(codedBytes, frame.nb_samples, rate, bitrate))
    {
        m_Bitrate.Fire(bitrate);
    }
}

void AudioDecodeChain::Drain()
{
    XP::CMutex::CLock lock(m_Mutex);
    if (!m_Context)
    {
        return;
    }
    // The parser is emptied first, as its last unit must still pass the decoder. That unit is
    // completed by no fragment and so goes in without a time stamp.
    m_Parser->Stage(nullptr, 0);
    ParseStaged(0, Pcr());
    // A null packet switches the decoder to draining: it gives its remaining frames, then
    // AVERROR_EOF, and takes no further packets, hence the Close below.
    if (const int error = avcodec_send_packet(m_Context.get(), nullptr); error < 0)
    {
        m_Log.error("Drain: the decoder refuses the end of stream: %s", FfmpegLog::ErrorText(error).c_str());
    }
    else
    {
        ReceiveSounds(0);
    }
    m_Log.debug("Drain: decoder of codec %u closed", static_cast<unsigned>(m_Codec));
    Close();
}

}  // namespace Cmf
