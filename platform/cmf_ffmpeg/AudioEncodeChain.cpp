/*
 * Codes blocks of sound into access units stamped from the sounds that went in. PutSound passes a
 * block, through a resampler when its rate differs, into a fifo; EncodeFrames cuts the fifo into
 * frames of the encoder's size, and ReceivePackets delivers what the encoder returns. Two sample
 * counters tie the stages together: m_FifoPosition for what was written, m_FramePosition for what
 * was handed to the encoder. m_Sounds and m_Frames are keyed by these positions and carry the time
 * stamps across. Configure must succeed before sound is accepted; Drain codes the remainder and
 * closes. The private methods expect m_Mutex to be held.
 */
#include "cmf_ffmpeg/AudioEncodeChain.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include <log4cpp/Category.hh>

#include <algorithm>
#include <vector>

#include "cmf_ffmpeg/AudioCoderTable.h"
#include "cmf_ffmpeg/FfmpegLog.h"

namespace Cmf
{

namespace
{

constexpr uint32_t MAX_CHANNELS = 2;

}  // namespace

AudioEncodeChain::AudioEncodeChain()
    : m_Log(log4cpp::Category::getInstance("qvl.cmf_ffmpeg.AudioEncodeChain"))
{
    FfmpegLog::Install();
}

AudioEncodeChain::~AudioEncodeChain()
{
    XP::CMutex::CLock lock(m_Mutex);
    Close();
}

// Nothing held is delivered. The positions return to 0 because EncodeFrame recognises the first
// frame, whose time stamp the priming packets need, by m_FramePosition being 0.
void AudioEncodeChain::Close()
{
    m_Context.reset();
    m_Frame.reset();
    m_Packet.reset();
    m_Fifo.reset();
    m_Resampler.reset();
    m_ResamplerInputRate = 0;
    m_FifoPosition = 0;
    m_FramePosition = 0;
    m_Sounds.clear();
    m_Frames.clear();
    m_FrameStep = 0;
    m_FirstFramePts = Pcr();
    m_BitrateWindow.Reset();
}

bool AudioEncodeChain::Configure(const Config_t& config)
{
    XP::CMutex::CLock lock(m_Mutex);
    // The previous encoder is gone even when the new configuration is refused below; sound is then
    // dropped until a Configure succeeds.
    Close();

    const AudioCoder_t* coder = AudioCoderTable::Find(config.codec);
    if (coder == nullptr || coder->encoder == nullptr)
    {
        m_Log.error("Configure: codec %u has no encoder", config.codec);
        return false;
    }
    int profile = FF_PROFILE_UNKNOWN;
    switch (config.profile)
    {
        case 0:
            profile = FF_PROFILE_AAC_MAIN;
            break;
        case 1:
            profile = FF_PROFILE_AAC_LOW;
            break;
        case 2:
            // FFmpeg's encoder has no SSR tools; LC is what a decoder of SSR plays best.
            m_Log.info("Configure: profile %u (SSR) is encoded as LC", config.profile);
            profile = FF_PROFILE_AAC_LOW;
            break;
        case 3:
            profile = FF_PROFILE_AAC_LTP;
            break;
        default:
            m_Log.error("Configure: profile %u has no encoder", config.profile);
            return false;
    }
    if (config.channels == 0 || config.channels > MAX_CHANNELS || config.sampleRate == 0 ||
        config.bitRate == 0)
    {
        m_Log.error("Configure: channels %u, rate %u, bit rate %u cannot be encoded", config.channels,
                    config.sampleRate, config.bitRate);
        return false;
    }
    const AVCodec* codec = avcodec_find_encoder_by_name(coder->encoder);
    if (codec == nullptr)
    {
        m_Log.error("Configure: FFmpeg has no encoder \"%s\"", coder->encoder);
        return false;
    }

    FfmpegPtr<AVCodecContext> context(avcodec_alloc_context3(codec));
    FfmpegPtr<AVFrame> frame(av_frame_alloc());
    FfmpegPtr<AVPacket> packet(av_packet_alloc());
    if (!context || !frame || !packet)
    {
        m_Log.error("Configure: out of memory for codec %u", config.codec);
        return false;
    }
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->sample_rate = static_cast<int>(config.sampleRate);
    av_channel_layout_default(&context->ch_layout, static_cast<int>(config.channels));
    context->bit_rate = config.bitRate;
    context->profile = profile;
    // With a time base of one sample, packet time stamps come back as sample positions, which
    // TakePacketPts compares with those in m_Frames.
    context->time_base = AVRational{1, context->sample_rate};
    if (profile == FF_PROFILE_AAC_LTP)
    {
        // FFmpeg's encoder marks its LTP tools experimental.
        context->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    }
    if (const int error = avcodec_open2(context.get(), codec, nullptr); error < 0)
    {
        m_Log.error("Configure: the encoder refuses rate %u, %u channels, bit rate %u, profile %u: %s",
                    config.sampleRate, config.channels, config.bitRate, config.profile,
                    FfmpegLog::ErrorText(error).c_str());
        return false;
    }
    // frame_size is known only once the encoder is open. Four frames are the starting room;
    // av_audio_fifo_write enlarges the fifo when a block needs more.
    FfmpegPtr<AVAudioFifo> fifo(
        av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, static_cast<int>(config.channels), context->frame_size * 4));
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = context->sample_rate;
    frame->nb_samples = context->frame_size;
    if (!fifo || av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0 ||
        av_frame_get_buffer(frame.get(), 0) < 0)
    {
        m_Log.error("Configure: out of memory for frames of %d samples", context->frame_size);
        return false;
    }

    // The members change only now that every step has succeeded, so a set m_Context implies a
    // frame, a packet and a fifo that match it.
    m_Config = config;
    m_Info = AudioCodecInfo_t{coder->encodedAs, config.sampleRate, config.channels,
                              AudioCodecInfo_t::BITS_PER_SAMPLE_NONE};
    m_Context = std::move(context);
    m_Frame = std::move(frame);
    m_Packet = std::move(packet);
    m_Fifo = std::move(fifo);
    m_PutWhileClosedLogged = false;
    m_Log.debug("Configure: codec %u profile %u rate %u bit rate %u channels %u, frames of %d samples",
                config.codec, config.profile, config.sampleRate, config.bitRate, config.channels,
                m_Context->frame_size);
    return true;
}

void AudioEncodeChain::PutSound(const Sound& sound)
{
    XP::CMutex::CLock lock(m_Mutex);
    if (!m_Context)
    {
        if (!m_PutWhileClosedLogged)
        {
            m_Log.debug("PutSound: not configured, sound dropped");
            m_PutWhileClosedLogged = true;
        }
        return;
    }
    if (!sound.IsValid())
    {
        m_Log.debug("PutSound: invalid sound of %zu samples at %u Hz dropped", sound.GetSampleCount(),
                    sound.GetSampleFrequency());
        return;
    }
    // Recorded before Resample moves m_FifoPosition on: the entry must hold the position at which
    // this sound's output starts. If Resample fails, the entry is taken back.
    m_Sounds.emplace_back(m_FifoPosition, sound.GetPts());
    if (!Resample(sound))
    {
        m_Sounds.pop_back();
        return;
    }
    EncodeFrames(false);
}

bool AudioEncodeChain::PrepareResampler(uint32_t inputRate)
{
    if (m_Resampler && m_ResamplerInputRate == inputRate)
    {
        return true;
    }
    m_Resampler.reset();
    m_ResamplerInputRate = 0;
    SwrContext* swr = nullptr;
    const int error = swr_alloc_set_opts2(&swr, &m_Context->ch_layout, AV_SAMPLE_FMT_FLTP,
                                          m_Context->sample_rate, &m_Context->ch_layout, AV_SAMPLE_FMT_FLTP,
                                          static_cast<int>(inputRate), 0, nullptr);
    FfmpegPtr<SwrContext> resampler(swr);
    if (error < 0 || !resampler || swr_init(resampler.get()) < 0)
    {
        m_Log.error("PrepareResampler: no resampler from %u Hz to %d Hz", inputRate, m_Context->sample_rate);
        return false;
    }
    m_Resampler = std::move(resampler);
    m_ResamplerInputRate = inputRate;
    return true;
}

bool AudioEncodeChain::Resample(const Sound& sound)
{
    const size_t channels = m_Config.channels;
    const int samples = static_cast<int>(sound.GetSampleCount());
    std::vector<const uint8_t*> input(channels);
    for (size_t c = 0; c < channels; ++c)
    {
        // A sound with fewer channels repeats its last one, and one with more loses the rest: for
        // two coded channels, mono gives min(0, 0) and min(1, 0), channel 0 twice, while six
        // channels give 0 and 1.
        const size_t from = std::min(c, sound.GetChannelCount() - 1);
        input[c] = reinterpret_cast<const uint8_t*>(sound.GetChannel(from).GetData());
    }

    if (sound.GetSampleFrequency() == m_Config.sampleRate && !m_Resampler)
    {
        // The fifo only reads the channels; its signature lacks the const.
        std::vector<void*> planes(channels);
        for (size_t c = 0; c < channels; ++c)
        {
            planes[c] = const_cast<uint8_t*>(input[c]);
        }
        const int written = av_audio_fifo_write(m_Fifo.get(), planes.data(), samples);
        if (written < samples)
        {
            m_Log.error("PutSound: out of memory for %d samples", samples);
            return false;
        }
        m_FifoPosition += written;
        return true;
    }

    // A resampler, once made, stays in the road even when the rate comes back to the coded
    // one: the samples it holds back must come out before the later ones.
    if (!PrepareResampler(sound.GetSampleFrequency()))
    {
        return false;
    }
    // An upper bound that includes samples still held back: 1024 samples from 44100 Hz to 48000 Hz
    // need room for at least 1115. The conversion may give fewer, so only the converted count
    // enters the fifo and m_FifoPosition.
    const int capacity = swr_get_out_samples(m_Resampler.get(), samples);
    Sound out(SoundInfo_t{SoundInfo_t::LAYOUT_PLANAR_32, m_Config.sampleRate}, channels,
              static_cast<size_t>(std::max(capacity, 1)), Pcr());
    std::vector<uint8_t*> output(channels);
    for (size_t c = 0; c < channels; ++c)
    {
        output[c] = reinterpret_cast<uint8_t*>(out.GetChannel(c).GetData());
    }
    const int converted = swr_convert(m_Resampler.get(), output.data(), capacity, input.data(), samples);
    if (converted < 0)
    {
        m_Log.error("PutSound: resampling %d samples from %u Hz failed: %s", samples,
                    sound.GetSampleFrequency(), FfmpegLog::ErrorText(converted).c_str());
        return false;
    }
    if (av_audio_fifo_write(m_Fifo.get(), reinterpret_cast<void**>(output.data()), converted) < converted)
    {
        m_Log.error("PutSound: out of memory for %d samples", converted);
        return false;
    }
    m_FifoPosition += converted;
    return true;
}

void AudioEncodeChain::EncodeFrames(bool flush)
{
    const int frameSize = m_Context->frame_size;
    // Without flush an incomplete frame waits for more sound: of 2500 samples at a frame size of
    // 1024, two frames are coded and 452 stay. With flush those 452 become a short frame, which
    // the encoder takes only as the last one, so flush belongs to Drain.
    while (av_audio_fifo_size(m_Fifo.get()) >= frameSize || (flush && av_audio_fifo_size(m_Fifo.get()) > 0))
    {
        if (!EncodeFrame(std::min(frameSize, av_audio_fifo_size(m_Fifo.get()))))
        {
            // What is left can never be coded in order: start afresh with the next sound.
            av_audio_fifo_reset(m_Fifo.get());
            // The discarded samples still count as passed: the next sound is recorded at
            // m_FifoPosition, and the next frame has to start at that same position to find it.
            m_FramePosition = m_FifoPosition;
            m_Sounds.clear();
            return;
        }
    }
}

bool AudioEncodeChain::EncodeFrame(int samples)
{
    // The encoder may still hold the buffer of the previous frame.
    if (av_frame_make_writable(m_Frame.get()) < 0)
    {
        m_Log.error("EncodeFrame: out of memory for a frame of %d samples", samples);
        return false;
    }
    m_Frame->nb_samples = samples;
    if (av_audio_fifo_read(m_Fifo.get(), reinterpret_cast<void**>(m_Frame->data), samples) < samples)
    {
        m_Log.error("EncodeFrame: the fifo gave less than %d samples", samples);
        return false;
    }
    // The sound that supplied the frame's first sample gives its time stamp.
    while (m_Sounds.size() > 1 && m_Sounds[1].first <= m_FramePosition)
    {
        // With sounds at 0, 1000 and 2000, a frame at 1024 drops the first, as 1000 <= 1024, and
        // stops at the second. The time stamp is that sound's own, not moved on by the 24 samples
        // between. The loop leaves the last entry in place, so later frames of a long sound still
        // find it.
        m_Sounds.pop_front();
    }
    const Pcr pts = m_Sounds.empty() ? Pcr() : m_Sounds.front().second;
    // Both branches prepare TakePacketPts. The step is taken modulo BASE_WRAP so that it survives
    // a wrap between the two frames: with W for BASE_WRAP, bases of W - 900 and 1020 give (1020 +
    // W - (W - 900)) % W = 1920.
    if (m_FramePosition == 0)
    {
        m_FirstFramePts = pts;
    }
    else if (m_FramePosition == m_Context->frame_size)
    {
        // Second frame: the step the priming frames are counted back by.
        m_FrameStep = (pts.GetBase() + Pcr::BASE_WRAP - m_FirstFramePts.GetBase()) % Pcr::BASE_WRAP;
    }
    // Entered before the send, because ReceivePackets looks the time stamp up by this position; a
    // refused frame takes its entry out again.
    m_Frames.emplace_back(m_FramePosition, pts);
    m_Frame->pts = m_FramePosition;
    m_FramePosition += samples;

    if (const int error = avcodec_send_frame(m_Context.get(), m_Frame.get()); error < 0)
    {
        m_Log.error("EncodeFrame: the encoder refuses a frame of %d samples: %s", samples,
                    FfmpegLog::ErrorText(error).c_str());
        m_Frames.pop_back();
        return false;
    }
    ReceivePackets();
    return true;
}

void AudioEncodeChain::ReceivePackets()
{
    while (avcodec_receive_packet(m_Context.get(), m_Packet.get()) == 0)
    {
        const Pcr pts = TakePacketPts(m_Packet->pts);
        AccessUnit unit(XP::CSlice<unsigned char>(m_Packet->data, static_cast<size_t>(m_Packet->size)), pts,
                        pts);
        // Read now, because av_packet_unref resets the packet's fields.
        const size_t bytes = static_cast<size_t>(m_Packet->size);
        const int64_t duration = m_Packet->duration > 0 ? m_Packet->duration : m_Context->frame_size;
        av_packet_unref(m_Packet.get());
        m_AccessUnits.Fire(AudioAccessUnit(std::move(unit), m_Info));
        CountBitrate(bytes, duration);
    }
}

Pcr AudioEncodeChain::TakePacketPts(int64_t packetPts)
{
    if (packetPts < 0)
    {
        // Priming: frames before the first, one step each.
        const int64_t frameSize = m_Context->frame_size;
        // Rounded up to whole frames: at a frame size of 1024, -1024 gives (1024 + 1023) / 1024 =
        // 1 and -1025 gives 2.
        const uint64_t framesBack = static_cast<uint64_t>((-packetPts + frameSize - 1) / frameSize);
        if (!m_FirstFramePts.IsValid())
        {
            return Pcr();
        }
        // A step of 1920 and two frames back make 3840. As back is below BASE_WRAP, adding
        // BASE_WRAP before taking it off keeps the unsigned result from going below zero.
        const uint64_t back = (framesBack * m_FrameStep) % Pcr::BASE_WRAP;
        return Pcr(m_FirstFramePts.GetBase() + Pcr::BASE_WRAP - back, 0);
    }
    while (!m_Frames.empty() && m_Frames.front().first < packetPts)
    {
        m_Frames.pop_front();
    }
    if (!m_Frames.empty() && m_Frames.front().first == packetPts)
    {
        const Pcr pts = m_Frames.front().second;
        m_Frames.pop_front();
        return pts;
    }
    return Pcr();
}

void AudioEncodeChain::CountBitrate(size_t bytes, int64_t samples)
{
    unsigned long bitrate = 0;
    if (m_BitrateWindow.Add(bytes, samples, m_Config.sampleRate, bitrate))
    {
        m_Bitrate.Fire(bitrate);
    }
}

void AudioEncodeChain::Drain()
{
    XP::CMutex::CLock lock(m_Mutex);
    if (!m_Context)
    {
        return;
    }
    // The stages are emptied in the order sound passes them: resampler, fifo, encoder.
    if (m_Resampler)
    {
        // What the resampler holds back.
        const int capacity = swr_get_out_samples(m_Resampler.get(), 0);
        if (capacity > 0)
        {
            Sound out(SoundInfo_t{SoundInfo_t::LAYOUT_PLANAR_32, m_Config.sampleRate}, m_Config.channels,
                      static_cast<size_t>(capacity), Pcr());
            std::vector<uint8_t*> output(m_Config.channels);
            for (size_t c = 0; c < output.size(); ++c)
            {
                output[c] = reinterpret_cast<uint8_t*>(out.GetChannel(c).GetData());
            }
            // Null input makes swr_convert flush its delayed samples. They get no entry in
            // m_Sounds and so fall under the last sound's time stamp. If this fails, only this
            // tail is left out and the rest is still coded.
            const int converted = swr_convert(m_Resampler.get(), output.data(), capacity, nullptr, 0);
            if (converted > 0 && av_audio_fifo_write(m_Fifo.get(), reinterpret_cast<void**>(output.data()),
                                                     converted) == converted)
            {
                m_FifoPosition += converted;
            }
        }
    }
    EncodeFrames(true);
    // A null frame puts the encoder into draining: it returns its delayed packets and accepts no
    // more frames.
    if (const int error = avcodec_send_frame(m_Context.get(), nullptr); error < 0)
    {
        m_Log.error("Drain: the encoder refuses the end of stream: %s", FfmpegLog::ErrorText(error).c_str());
    }
    else
    {
        ReceivePackets();
    }
    // Logged before Close, which sets m_FramePosition to 0.
    m_Log.debug("Drain: %lld samples coded", static_cast<long long>(m_FramePosition));
    Close();
}

}  // namespace Cmf
