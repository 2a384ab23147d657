#include "codec/MpegIpOutput.h"

#include <log4cpp/Category.hh>

#include <climits>
#include <cstring>

extern "C"
{
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "cmf_ffmpeg/FfmpegBinding.h"
#include "cmf_ffmpeg/FfmpegLog.h"
#include "xp/CHostPolicy.h"
#include "xp/CIpAddress.h"

namespace
{

constexpr AVRational TIME_BASE_90KHZ = {1, 90000};
// Seven 188-byte transport packets: the largest datagram that stays below a 1500-byte MTU.
constexpr const char* UDP_PACKET_SIZE = "1316";
constexpr uint64_t MUXRATE_HEADROOM = 2000000;
// The muxer's largest lead of the transport clock over a packet's decoding time, in µs.
constexpr const char* MAX_DELAY_US = "1000000";
// A stamp this far below the last one has wrapped rather than stepped back.
constexpr uint64_t PTS_WRAP_DISTANCE = 4294967295ull;

bool NeedsFile(const AVFormatContext* context)
{
    return (context->oformat->flags & AVFMT_NOFILE) == 0;
}

// Where the host policy keeps sends on loopback, only a literal loopback address may be the
// peer: any other host is reached through a real interface.
bool PolicyAllowsPeer(const std::string& url)
{
    char host[256] = {};
    av_url_split(nullptr, 0, nullptr, 0, host, sizeof(host), nullptr, nullptr, 0, url.c_str());
    // A loopback peer is reached from a loopback address.
    return XP::CHostPolicy::Current()->MaySendFrom(XP::CIpAddress(host));
}

}  // namespace

MpegIpOutput::MpegIpOutput() : m_Log(log4cpp::Category::getInstance("qvl.vcuipout"))
{
    Cmf::FfmpegLog::Install();
}

MpegIpOutput::~MpegIpOutput()
{
    (void)CloseOutput();
}

void MpegIpOutput::Configure(const Cmf::VideoEncoder::VideoEncoderConfig_t& config, AVCodecID codecId)
{
    m_Config = config;
    m_CodecId = codecId;
    m_FrameDuration = GetFrameDuration(m_Config.picture);
}

int64_t MpegIpOutput::GetFrameDuration(const Cmf::PictureInfo_t& picture)
{
    if (picture.frameRateNum == 0)
    {
        return 0;
    }
    // Wide enough for any denominator; a period that does not fit is no frame rate at all.
    const unsigned __int128 ticks =
        static_cast<unsigned __int128>(TIME_BASE_90KHZ.den) * picture.frameRateDen / picture.frameRateNum;
    return ticks > INT64_MAX ? 0 : static_cast<int64_t>(ticks);
}

int MpegIpOutput::OpenOutput(const std::string& url)
{
    if (m_Context != nullptr)
    {
        (void)CloseOutput();
    }

    if (!PolicyAllowsPeer(url))
    {
        m_Log.error("OpenOutput(): Could not open output file '%s': sends stay on loopback on this host",
                    url.c_str());
        return -1;
    }

    if (avformat_alloc_output_context2(&m_Context, nullptr, "mpegts", url.c_str()) < 0 ||
        m_Context == nullptr)
    {
        m_Log.error("OpenOutput(): Could not create output context");
        m_Context = nullptr;
        return -1;
    }
    if (av_opt_set(m_Context, "protocol_whitelist", PROTOCOL_WHITELIST, 0) < 0)
    {
        m_Log.error("OpenOutput(): Could not create output context");
        DiscardContext(false);
        return -1;
    }

    AVStream* stream = avformat_new_stream(m_Context, nullptr);
    if (stream == nullptr)
    {
        m_Log.error("OpenOutput(): Failed allocating output stream");
        DiscardContext(false);
        return -1;
    }
    stream->time_base = TIME_BASE_90KHZ;
    AVCodecParameters* parameters = stream->codecpar;
    parameters->codec_type = AVMEDIA_TYPE_VIDEO;
    parameters->codec_id = m_CodecId;
    parameters->codec_tag = 0;
    parameters->width = static_cast<int>(m_Config.picture.width);
    parameters->height = static_cast<int>(m_Config.picture.height);
    parameters->format = Cmf::ConvertToAvFramePixelFormat(m_Config.picture.pixelFormat);
    parameters->profile = Cmf::ConvertVideoProfileToAvProfile(m_Config.profile);
    parameters->level = m_CodecId == AV_CODEC_ID_H264 ? Cmf::ConvertVideoLevelToAvAvcLevel(m_Config.level)
                                                      : Cmf::ConvertVideoLevelToAvHevcLevel(m_Config.level);
    parameters->bit_rate = static_cast<int64_t>(m_Config.bitrate);

    av_dump_format(m_Context, 0, url.c_str(), 1);

    const bool needsFile = NeedsFile(m_Context);
    if (needsFile)
    {
        AVDictionary* options = nullptr;
        av_dict_set(&options, "pkt_size", UDP_PACKET_SIZE, 0);
        av_dict_set(&options, "reuse", "1", 0);
        // avio_open2 does not take the context's list: protocols opened below this one
        // (udp under rtp) inherit it from here.
        av_dict_set(&options, "protocol_whitelist", PROTOCOL_WHITELIST, 0);
        m_Context->flush_packets = 0;
        const int result = avio_open2(&m_Context->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, &options);
        av_dict_free(&options);
        if (result < 0)
        {
            m_Log.error("OpenOutput(): Could not open output file '%s'", url.c_str());
            DiscardContext(false);
            return -1;
        }
    }

    const std::string muxrate = std::to_string(m_Config.bitrate + MUXRATE_HEADROOM);
    if (av_opt_set(m_Context->priv_data, "muxrate", muxrate.c_str(), 0) < 0)
    {
        m_Log.warn("OpenOutput(): muxrate %s not taken, the stream has a variable rate", muxrate.c_str());
    }

    AVDictionary* options = nullptr;
    av_dict_set(&options, "max_delay", MAX_DELAY_US, 0);
    const int result = avformat_write_header(m_Context, &options);
    av_dict_free(&options);
    if (result < 0)
    {
        m_Log.error("OpenOutput(): Error occurred when opening output file");
        DiscardContext(needsFile);
        return -1;
    }

    return 0;
}

void MpegIpOutput::ReceiveAccessUnit(const Cmf::VideoAccessUnit& unit)
{
    if (m_Context == nullptr)
    {
        return;
    }
    // An invalid stamp would read as 2^63 and make every later stamp look wrapped: such a unit
    // is left out, and the unwrapping state with it.
    const int64_t stamp = Cmf::ConvertPtsToAvPts(unit.GetPts());
    if (stamp == AV_NOPTS_VALUE)
    {
        if (!m_DroppingUnstamped)
        {
            m_Log.error(
                "ReceiveAccessUnit(): access unit without a time stamp dropped, and the next ones "
                "until one has a time stamp");
            m_DroppingUnstamped = true;
        }
        return;
    }
    m_DroppingUnstamped = false;

    uint64_t pts = static_cast<uint64_t>(stamp) + m_PtsOffset;
    if (pts + PTS_WRAP_DISTANCE < m_LastPts)
    {
        m_PtsOffset += PTS_LOOP_VALUE;
        pts += PTS_LOOP_VALUE;
        m_Log.debug("ReceiveAccessUnit(): Loop PTS %lu", static_cast<unsigned long>(pts));
    }
    m_LastPts = pts;

    // With per-slice output the encoder hands a picture over slice by slice, each with the
    // picture's stamp: the muxer takes a picture as one packet (a second packet with the same
    // stamp is refused), so the slices are gathered until the next picture begins.
    if (!m_Picture.empty() && pts != m_PicturePts)
    {
        WritePicture();
    }
    m_PicturePts = pts;
    const uint8_t* bytes = unit.GetData();
    m_Picture.insert(m_Picture.end(), bytes, bytes + unit.GetSize());
}

void MpegIpOutput::WritePicture()
{
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr || m_Picture.size() > INT_MAX ||
        av_new_packet(packet, static_cast<int>(m_Picture.size())) < 0)
    {
        m_Log.error("ReceiveAccessUnit(): Failed to initialize packet");
        av_packet_free(&packet);
        m_Picture.clear();
        return;
    }
    std::memcpy(packet->data, m_Picture.data(), m_Picture.size());
    m_Picture.clear();
    packet->stream_index = 0;
    packet->pts = static_cast<int64_t>(m_PicturePts);
    packet->dts = packet->pts;
    packet->duration = m_FrameDuration;
    packet->pos = -1;
    if (av_write_frame(m_Context, packet) < 0)
    {
        m_Log.error("ReceiveAccessUnit(): Error muxing packet");
    }
    av_packet_free(&packet);
}

int MpegIpOutput::CloseOutput()
{
    if (m_Context == nullptr)
    {
        return 0;
    }
    if (!m_Picture.empty())
    {
        WritePicture();
    }
    av_write_trailer(m_Context);
    if (NeedsFile(m_Context))
    {
        avio_closep(&m_Context->pb);
    }
    avformat_free_context(m_Context);
    m_Context = nullptr;
    return 0;
}

std::string MpegIpOutput::GetMuxerOption(const std::string& name) const
{
    if (m_Context == nullptr)
    {
        return {};
    }
    uint8_t* value = nullptr;
    if (av_opt_get(m_Context->priv_data, name.c_str(), 0, &value) < 0 || value == nullptr)
    {
        return {};
    }
    std::string text(reinterpret_cast<const char*>(value));
    av_free(value);
    return text;
}

void MpegIpOutput::DiscardContext(bool closeIo)
{
    if (closeIo)
    {
        avio_closep(&m_Context->pb);
    }
    avformat_free_context(m_Context);
    m_Context = nullptr;
}
