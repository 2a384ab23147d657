/*
 * Turns pictures into JPEG access units with libavcodec's mjpeg encoder. Configure checks and
 * stores the settings under the lock and discards the current encoder; PutPicture then builds one
 * lazily, sized for the picture it was given, and keeps it while size and output format stay the
 * same. The encoder converts the picture into its own reused frame, encodes that and appends the
 * resulting packets to a list local to PutPicture. Subscribers get the list after the lock is
 * released.
 */
#include "cmf_ffmpeg/VideoEncodeChain.h"

#include <vector>

#include <log4cpp/Category.hh>

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "cmf_ffmpeg/FfmpegBinding.h"
#include "cmf_ffmpeg/FfmpegLog.h"
#include "cmf_ffmpeg/FfmpegPictureConverter.h"

namespace Cmf
{

// One opened mjpeg encoder for one picture size and output format, with the frame it encodes
// from. Rebuilt when either changes.
class VideoEncodeChain::Encoder : private XP::CUncopyable
{
public:
    Encoder(log4cpp::Category& log, int width, int height, AVPixelFormat format, uint32_t qscale)
        : m_Log(log), m_Width(width), m_Height(height), m_Format(format)
    {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
        m_Context = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
        m_Frame = av_frame_alloc();
        m_Packet = av_packet_alloc();
        if (m_Context == nullptr || m_Frame == nullptr || m_Packet == nullptr)
        {
            m_Log.error("Encoder(): no mjpeg encoder");
            return;
        }
        m_Context->width = width;
        m_Context->height = height;
        m_Context->pix_fmt = format;
        // Full-range samples, as JFIF readers expect; the encoder takes the planar YUV formats
        // only when told so.
        m_Context->color_range = AVCOL_RANGE_JPEG;
        m_Context->time_base = AVRational{1, 90000};
        // A fixed quantiser instead of a bit rate: every preview gets the same quality.
        m_Context->flags |= AV_CODEC_FLAG_QSCALE;
        // The quantiser is given in lambda units, FF_QP2LAMBDA (118) per step: scale 2 becomes
        // 236.
        m_Context->global_quality = static_cast<int>(qscale) * FF_QP2LAMBDA;
        int error = avcodec_open2(m_Context, codec, nullptr);
        if (error >= 0)
        {
            m_Frame->width = width;
            m_Frame->height = height;
            m_Frame->format = format;
            m_Frame->color_range = AVCOL_RANGE_JPEG;
            // Allocates the planes from the width, height and format set just above, so those must
            // come first.
            error = av_frame_get_buffer(m_Frame, 0);
        }
        if (error < 0)
        {
            char text[AV_ERROR_MAX_STRING_SIZE] = {};
            av_strerror(error, text, sizeof(text));
            m_Log.error("Encoder(): cannot open the mjpeg encoder for %dx%d %s: %s", width, height,
                        av_get_pix_fmt_name(format), text);
            // Leaves m_Context null, which is what IsOpen() tests. The chain keeps this closed
            // encoder, so further pictures of the same size and format are dropped without another
            // attempt to open it.
            avcodec_free_context(&m_Context);
        }
    }

    ~Encoder()
    {
        // The free functions accept null pointers, so this also works after a constructor that
        // returned early.
        av_packet_free(&m_Packet);
        av_frame_free(&m_Frame);
        avcodec_free_context(&m_Context);
    }

    bool IsOpen() const { return m_Context != nullptr; }
    bool Fits(int width, int height, AVPixelFormat format) const
    {
        return width == m_Width && height == m_Height && format == m_Format;
    }

    // Encodes one picture into units; false (one log line) when it cannot.
    bool Encode(const Picture& picture, std::vector<VideoAccessUnit>& units)
    {
        // The encoder may still hold a reference to the buffer of the previous picture; this gives
        // the frame a fresh buffer in that case, so that the conversion does not overwrite data in
        // use.
        if (av_frame_make_writable(m_Frame) < 0 ||
            !m_Converter.Convert(picture, m_Format, m_Width, m_Height, true, m_Frame->data,
                                 m_Frame->linesize))
        {
            return false;
        }
        // With a fixed quantiser the scale is taken per frame, so it is set again for each
        // picture.
        m_Frame->quality = m_Context->global_quality;
        m_Frame->pts = m_Pts++;
        int error = avcodec_send_frame(m_Context, m_Frame);
        VideoCodecInfo_t codecInfo;
        codecInfo.kind = VideoCodecInfo_t::KIND_JPEG;
        codecInfo.picture = *picture.GetInfo();
        // The loop ends only on a negative code. AVERROR(EAGAIN) is the normal end: the encoder
        // has given its packet and wants the next frame. A failed send skips the loop and is
        // reported below.
        while (error >= 0)
        {
            error = avcodec_receive_packet(m_Context, m_Packet);
            if (error < 0)
            {
                break;
            }
            // The unit gets the picture's own time stamp, not the m_Pts counter. Decoding and
            // presentation time are equal because JPEG pictures are never reordered.
            AccessUnit unit(XP::CSlice<unsigned char>(m_Packet->data, static_cast<size_t>(m_Packet->size)),
                            picture.GetPts(), picture.GetPts());
            units.emplace_back(std::move(unit), codecInfo, VideoAccessUnit::FRAME_TYPE_I);
            av_packet_unref(m_Packet);
        }
        if (error != AVERROR(EAGAIN) && error != AVERROR_EOF)
        {
            char text[AV_ERROR_MAX_STRING_SIZE] = {};
            av_strerror(error, text, sizeof(text));
            m_Log.error("Encode(): mjpeg encoder failed on %s: %s",
                        GetPictureInfoString(*picture.GetInfo()).c_str(), text);
            return false;
        }
        return true;
    }

private:
    log4cpp::Category& m_Log;
    const int m_Width;
    const int m_Height;
    const AVPixelFormat m_Format;
    AVCodecContext* m_Context = nullptr;  // nullptr when the encoder could not be opened
    AVFrame* m_Frame = nullptr;
    AVPacket* m_Packet = nullptr;
    int64_t m_Pts = 0;  // the encoder only wants them rising
    FfmpegPictureConverter m_Converter;
};

namespace
{

// The JPEG layout of a picture: its chroma subsampling kept, RGB and anything else as 4:4:4.
AVPixelFormat JpegFormatOf(const PictureInfo_t& info)
{
    switch (GetPictureChroma(info.pixelFormat))
    {
        case PictureInfo_t::CHROMA_FORMAT_420:
            return AV_PIX_FMT_YUV420P;
        case PictureInfo_t::CHROMA_FORMAT_422:
            return AV_PIX_FMT_YUV422P;
        default:
            return AV_PIX_FMT_YUV444P;
    }
}

}  // namespace

VideoEncodeChain::VideoEncodeChain()
    : m_Log(log4cpp::Category::getInstance("qvl.cmf_ffmpeg.VideoEncodeChain"))
{
    FfmpegLog::Install();
}

VideoEncodeChain::~VideoEncodeChain() = default;

bool VideoEncodeChain::Configure(const Config_t& config)
{
    // Quality 0 passes as the request for the default; 1 and 32 are refused, 2 and 31 accepted. A
    // refusal returns before anything is changed, so an earlier configuration stays in force.
    if (config.codec != CODEC_JPEG ||
        (config.quality != 0 && (config.quality < DEFAULT_JPEG_QSCALE || config.quality > MAX_JPEG_QSCALE)))
    {
        m_Log.error("Configure(): cannot encode with codec %d quality %u", static_cast<int>(config.codec),
                    config.quality);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Config = config;
    if (m_Config.quality == 0)
    {
        m_Config.quality = DEFAULT_JPEG_QSCALE;
    }
    // The quantiser is fixed when an encoder is opened and Fits() does not compare it, so without
    // this reset a new quality would not take effect until the picture size or format changed.
    m_Encoder.reset();
    return true;
}

void VideoEncodeChain::PutPicture(const Picture& picture)
{
    // Declared outside the locked block so that the units outlive it. Subscribers run without the
    // mutex, which is not recursive, and can therefore call Configure or PutPicture themselves.
    // With several feeding threads, units may reach subscribers in another order than they were
    // encoded.
    std::vector<VideoAccessUnit> units;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Config.codec != CODEC_JPEG)
        {
            m_Log.error("PutPicture(): not configured");
            return;
        }
        // Emptiness is tested first because the other tests read the description. The upper bounds
        // are checked before the dimensions are cast to int below.
        if (picture.IsEmpty() || picture.GetInfo()->width == 0 || picture.GetInfo()->height == 0 ||
            picture.GetInfo()->width > Picture::MAX_ALLOCATED_DIMENSION ||
            picture.GetInfo()->height > Picture::MAX_ALLOCATED_DIMENSION)
        {
            m_Log.error(
                "PutPicture(): cannot encode %s",
                picture.IsEmpty() ? "an empty picture" : GetPictureInfoString(*picture.GetInfo()).c_str());
            return;
        }
        const PictureInfo_t& info = *picture.GetInfo();
        const int width = static_cast<int>(info.width);
        const int height = static_cast<int>(info.height);
        const AVPixelFormat format = JpegFormatOf(info);
        // A change of chroma alone also rebuilds: 4:2:0 followed by 4:2:2 at the same size needs
        // another pixel format.
        if (m_Encoder == nullptr || !m_Encoder->Fits(width, height, format))
        {
            m_Encoder = std::make_unique<Encoder>(m_Log, width, height, format, m_Config.quality);
        }
        if (!m_Encoder->IsOpen() || !m_Encoder->Encode(picture, units))
        {
            return;
        }
    }
    for (const VideoAccessUnit& unit : units)
    {
        m_Output.Fire(unit);
    }
}

}  // namespace Cmf
