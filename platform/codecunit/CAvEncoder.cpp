/*
 * Turns one set of encoder settings into an opened libx264 or libx265 context, then passes
 * pictures in and coded packets out. Open does most of the work: it translates the first channel's
 * parameters into AVCodecContext fields, named options and a key=value list for the codec library,
 * and keeps the context only if avcodec_open2 accepts it. Send and Receive work on that context.
 * Pictures have to arrive in the pixel format Open chose, and sending nullptr starts the draining
 * that further Receive calls complete.
 */
#include "codecunit/CAvEncoder.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

#include <log4cpp/Category.hh>

extern "C"
{
#include <libavutil/dict.h>
}

#include "cmf_ffmpeg/FfmpegLog.h"

namespace CodecUnit
{

namespace
{

// Presets fast enough for a real-time stream of 1080p on one core, without picture delay.
constexpr const char* X264_PRESET = "superfast";
constexpr const char* X265_PRESET = "ultrafast";
constexpr const char* TUNE = "zerolatency";
// Quality of capped VBR, in each codec's own scale.
constexpr const char* X264_CAPPED_CRF = "23";
constexpr const char* X265_CAPPED_CRF = "28";

// A unique_ptr gives its deleter a plain pointer, while avcodec_free_context wants the address of
// one; the nulling it does reaches only this local copy.
void FreeContext(AVCodecContext* context)
{
    avcodec_free_context(&context);
}

const char* AvcProfileName(uint8_t idc)
{
    // An idc without a case of its own is encoded as High.
    switch (idc)
    {
        case AL_PROFILE_AVC_BASELINE:
            return "baseline";
        case AL_PROFILE_AVC_MAIN:
            return "main";
        case AL_PROFILE_AVC_HIGH10:
            return "high10";
        case AL_PROFILE_AVC_HIGH_422:
            return "high422";
        default:
            return "high";
    }
}

// x265 picks the least profile of the sampling itself; only intra-only profiles are asked for.
std::string HevcIntraProfileName(e_ChromaMode chroma, uint8_t bitDepth)
{
    // One name serves both depths of 4:2:2, so 8-bit 4:2:2 gets the 10-bit profile too; only 4:2:0
    // chooses by depth.
    if (chroma == AL_CHROMA_4_2_2)
    {
        return "main422-10-intra";
    }
    return bitDepth > 8 ? "main10-intra" : "main-intra";
}

AVColorPrimaries Primaries(AL_EColourDescription description)
{
    switch (description)
    {
        case AL_COLOUR_DESC_BT_601_NTSC:
            return AVCOL_PRI_SMPTE170M;
        case AL_COLOUR_DESC_BT_601_PAL:
            return AVCOL_PRI_BT470BG;
        case AL_COLOUR_DESC_BT_709:
            return AVCOL_PRI_BT709;
        case AL_COLOUR_DESC_BT_2020:
            return AVCOL_PRI_BT2020;
        default:
            return AVCOL_PRI_UNSPECIFIED;
    }
}

// FFmpeg numbers transfer characteristics and matrices as ITU-T H.273 does, like the settings.
AVColorTransferCharacteristic Transfer(AL_ETransferCharacteristics transfer)
{
    // Code 16 (PQ) passes unchanged, while 0, the reserved 3 and anything from AVCOL_TRC_NB up
    // become unspecified, so an out-of-range setting does not reach the codec.
    const int code = static_cast<int>(transfer);
    return code >= AVCOL_TRC_BT709 && code < AVCOL_TRC_NB && code != AVCOL_TRC_RESERVED
               ? static_cast<AVColorTransferCharacteristic>(code)
               : AVCOL_TRC_UNSPECIFIED;
}

AVColorSpace Matrix(AL_EColourMatrixCoefficients matrix)
{
    // Code 0 is FFmpeg's RGB matrix, which does not fit the YUV frames used here, so it too
    // becomes unspecified.
    const int code = static_cast<int>(matrix);
    return code >= AVCOL_SPC_BT709 && code < AVCOL_SPC_NB && code != AVCOL_SPC_RESERVED
               ? static_cast<AVColorSpace>(code)
               : AVCOL_SPC_UNSPECIFIED;
}

// Pictures from one IDR picture to the next.
int KeyInterval(const AL_TEncChanParam& channel)
{
    // In an intra-only profile each picture is a key picture. Otherwise the shorter length wins,
    // and an IDR frequency of 0 counts as not given: a GOP of 60 with IDR 30 gives 30, with IDR 0
    // or 120 it gives 60.
    if (AL_IsIntraProfile(channel.eProfile))
    {
        return 1;
    }
    const uint32_t gop = channel.tGopParam.uGopLength;
    const uint32_t idr = channel.tGopParam.uFreqIDR;
    return static_cast<int>(idr > 0 && idr < gop ? idr : gop);
}

// "key=value:key=value" for the codec's own parameter list.
class ParamList
{
public:
    template <class T>
    void Add(const std::string& key, const T& value)
    {
        // A number becomes text and goes through Add again, which then takes the other branch;
        // to_string also writes a uint8_t as digits, not as a character. Adding scenecut 0 and
        // then b-adapt 1 gives "scenecut=0:b-adapt=1".
        if constexpr (std::is_arithmetic_v<T>)
            Add(key, std::to_string(value));
        else
        {
            m_Text += (m_Text.empty() ? "" : ":") + key + "=" + std::string(value);
        }
    }
    const std::string& Text() const { return m_Text; }

private:
    std::string m_Text;
};

std::string HdrMasteringDisplay(const AL_TMasteringDisplayColourVolume& mdcv)
{
    // x265 names the primaries in the SEI's order: green, blue, red.
    const AL_TChromaCoordinates* p = mdcv.tDisplayPrimaries;
    // Ten numbers of at most 10 digits and 21 fixed characters make 121, so the text is not cut
    // off.
    char text[160];
    std::snprintf(text, sizeof(text), "G(%u,%u)B(%u,%u)R(%u,%u)WP(%u,%u)L(%u,%u)", p[0].x, p[0].y, p[1].x,
                  p[1].y, p[2].x, p[2].y, mdcv.tWhitePoint.x, mdcv.tWhitePoint.y,
                  mdcv.uMaxDisplayMasteringLuminance, mdcv.uMinDisplayMasteringLuminance);
    return text;
}

}  // namespace

CAvEncoder::CAvEncoder(log4cpp::Category& log) : m_Log(log), m_Context(nullptr, &FreeContext)
{
    Cmf::FfmpegLog::Install();
}

void CAvEncoder::Close()
{
    m_Context.reset();
}

bool CAvEncoder::Open(const AL_TEncSettings& settings, const AL_t_HDRSEIs& seis)
{
    // The old context goes first, so a failed Open leaves the encoder closed instead of running on
    // earlier settings. IsHevc and FrameFormat may by then already describe the refused ones.
    Close();
    const AL_TEncChanParam& c = settings.tChParam[0];
    const AL_TRCParam& rc = c.tRCParam;
    const AL_TGopParam& gop = c.tGopParam;
    m_Hevc = AL_IsHevcProfile(c.eProfile);
    const AVCodec* codec = avcodec_find_encoder_by_name(m_Hevc ? "libx265" : "libx264");
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> context(
        codec == nullptr ? nullptr : avcodec_alloc_context3(codec), &FreeContext);
    if (context == nullptr)
    {
        m_Log.error("Open(): libavcodec has no %s encoder", m_Hevc ? "libx265" : "libx264");
        return false;
    }
    const e_ChromaMode chroma = AL_GET_CHROMA_MODE(c.ePicFormat);
    const uint8_t depth = AL_GET_BITDEPTH_LUMA(c.ePicFormat);
    const bool is422 = chroma == AL_CHROMA_4_2_2;
    // libx265 takes planar frames only, while libx264 also takes 8-bit pictures with interleaved
    // chroma (NV12, NV16). Above 8 bits both get planar 10-bit samples.
    if (depth > 8)
    {
        m_FrameFormat = is422 ? AV_PIX_FMT_YUV422P10LE : AV_PIX_FMT_YUV420P10LE;
    }
    else if (m_Hevc)
    {
        m_FrameFormat = is422 ? AV_PIX_FMT_YUV422P : AV_PIX_FMT_YUV420P;
    }
    else
    {
        m_FrameFormat = is422 ? AV_PIX_FMT_NV16 : AV_PIX_FMT_NV12;
    }

    AVCodecContext& ctx = *context;
    ctx.width = c.uEncWidth;
    ctx.height = c.uEncHeight;
    ctx.pix_fmt = m_FrameFormat;
    // A rate of 30 with a clock ratio of 1001 gives 30000/1001, about 29.97 pictures a second; the
    // time base is its inverse, so one tick is one picture.
    ctx.framerate = av_make_q(rc.uFrameRate * 1000, rc.uClkRatio);
    ctx.time_base = av_inv_q(ctx.framerate);
    ctx.thread_count = 1;
    const int keyInterval = KeyInterval(c);
    ctx.gop_size = keyInterval;
    ctx.keyint_min = 1;
    // A B picture has to wait for a later picture, so a low-delay GOP gets none, whatever uNumB
    // says.
    ctx.max_b_frames = (gop.eMode & AL_GOP_FLAG_LOW_DELAY) != 0 ? 0 : gop.uNumB;
    ctx.color_primaries = Primaries(settings.eColourDescription);
    ctx.color_trc = Transfer(settings.eTransferCharacteristics);
    ctx.colorspace = Matrix(settings.eColourMatrixCoeffs);
    const bool constantQp = rc.eRCMode == AL_RC_CONST_QP;
    // Outside the two VBR modes the maximum may lie below the target or be 0; taking the larger
    // keeps the rate cap from undercutting the target.
    const int64_t maxRate = rc.eRCMode == AL_RC_VBR || rc.eRCMode == AL_RC_CAPPED_VBR
                                ? rc.uMaxBitRate
                                : std::max(rc.uTargetBitRate, rc.uMaxBitRate);
    if (!constantQp)
    {
        // With a bit rate of 0, capped VBR is steered by the crf value set further down and
        // limited by the maximum rate.
        ctx.bit_rate = rc.eRCMode == AL_RC_CAPPED_VBR ? 0 : rc.uTargetBitRate;
        ctx.rc_max_rate = maxRate;
        // The buffer size is a time in 90 kHz ticks and becomes bits at the maximum rate:
        // 6,000,000 bit/s and 45000 ticks give 3,000,000 bits. The product is 64-bit and clamped,
        // because the context field is an int.
        ctx.rc_buffer_size = static_cast<int>(std::min<int64_t>(INT32_MAX, maxRate * rc.uCPBSize / 90000));
        ctx.rc_initial_buffer_occupancy =
            static_cast<int>(std::min<int64_t>(INT32_MAX, maxRate * rc.uInitialRemDelay / 90000));
        // The settings have a QP range per picture type but the context has one, so it gets the
        // widest: minimums 10, 12 and 15 give 10.
        ctx.qmin = std::min({rc.iMinQP[0], rc.iMinQP[1], rc.iMinQP[2]});
        ctx.qmax = std::max({rc.iMaxQP[0], rc.iMaxQP[1], rc.iMaxQP[2]});
    }
    const int initialQp = rc.iInitialQP >= 0 ? rc.iInitialQP : 30;
    const bool pyramid = (gop.eMode & AL_GOP_FLAG_PYRAMIDAL) != 0;
    const bool adaptive = (gop.eMode & AL_GOP_FLAG_ADAPTIVE) != 0;
    const bool refresh = gop.eGdrMode != AL_GDR_OFF;

    AVDictionary* options = nullptr;
    av_dict_set(&options, "tune", TUNE, 0);
    av_dict_set(&options, "forced-idr", "1", 0);
    ParamList params;
    params.Add("scenecut", 0);
    params.Add("b-adapt", adaptive ? 1 : 0);
    if (!m_Hevc)
    {
        av_dict_set(&options, "preset", X264_PRESET, 0);
        av_dict_set(&options, "profile", AvcProfileName(AL_GetProfileIdc(c.eProfile)), 0);
        av_dict_set(&options, "aud", "1", 0);
        av_dict_set(&options, "b-pyramid", pyramid ? "normal" : "none", 0);
        av_dict_set(&options, "intra-refresh", refresh ? "1" : "0", 0);
        ctx.level = c.uLevel;
        ctx.slices = c.uNumSlices;
        if (constantQp)
        {
            av_dict_set_int(&options, "qp", initialQp, 0);
        }
        else if (rc.eRCMode == AL_RC_CAPPED_VBR)
        {
            av_dict_set(&options, "crf", X264_CAPPED_CRF, 0);
        }
        else if (rc.eRCMode == AL_RC_CBR)
        {
            av_dict_set(&options, "nal-hrd", "cbr", 0);
        }
        av_dict_set(&options, "x264-params", params.Text().c_str(), 0);
    }
    else
    {
        av_dict_set(&options, "preset", X265_PRESET, 0);
        if (AL_IsIntraProfile(c.eProfile))
        {
            av_dict_set(&options, "profile", HevcIntraProfileName(chroma, depth).c_str(), 0);
        }
        // x265 prints to standard error itself: its failures show in avcodec_open2's result instead.
        params.Add("log-level", "none");
        // One worker and one frame thread match thread_count above; more frame threads would hold
        // pictures back.
        params.Add("pools", 1);
        params.Add("frame-threads", 1);
        params.Add("aud", 1);
        params.Add("repeat-headers", 1);
        params.Add("open-gop", 0);
        params.Add("b-pyramid", pyramid ? 1 : 0);
        params.Add("slices", c.uNumSlices);
        // x265 wants the level with a dot, so 51 becomes "5.1"; x264 takes the plain number
        // through ctx.level.
        params.Add("level-idc", std::to_string(c.uLevel / 10) + "." + std::to_string(c.uLevel % 10));
        params.Add("high-tier", c.uTier != 0 ? 1 : 0);
        params.Add("intra-refresh", refresh ? 1 : 0);
        if (constantQp)
        {
            params.Add("qp", initialQp);
        }
        else
        {
            params.Add("qpmin", ctx.qmin);
            params.Add("qpmax", ctx.qmax);
            if (rc.eRCMode == AL_RC_CAPPED_VBR)
            {
                params.Add("crf", X265_CAPPED_CRF);
            }
            else if (rc.eRCMode == AL_RC_CBR)
            {
                params.Add("strict-cbr", 1);
            }
        }
        // HDR data is written only when the settings enable the message and the caller supplied
        // its values.
        if ((settings.uEnableSEI & AL_SEI_MDCV) != 0 && seis.bHasMDCV)
        {
            params.Add("master-display", HdrMasteringDisplay(seis.tMDCV));
        }
        if ((settings.uEnableSEI & AL_SEI_CLL) != 0 && seis.bHasCLL)
        {
            params.Add("max-cll", std::to_string(seis.tCLL.uMaxContentLightLevel) + "," +
                                      std::to_string(seis.tCLL.uMaxPicAverageLightLevel));
        }
        av_dict_set(&options, "x265-params", params.Text().c_str(), 0);
    }
    // Options the codec did not consume stay in the dictionary, so it is freed on success and
    // failure alike. On failure the local unique_ptr frees the context.
    const int result = avcodec_open2(&ctx, codec, &options);
    av_dict_free(&options);
    if (result < 0)
    {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(result, text, sizeof(text));
        m_Log.error("Open(): %s refused %dx%d, picture format 0x%X, profile 0x%X: %s", codec->name, ctx.width,
                    ctx.height, c.ePicFormat, c.eProfile, text);
        return false;
    }
    m_Context = std::move(context);
    return true;
}

bool CAvEncoder::Send(AVFrame* frame, bool forceIdr)
{
    if (!m_Context)
    {
        return false;
    }
    if (frame != nullptr)
    {
        // Set on every call, because a reused frame may still carry the type of its last use; NONE
        // lets the codec choose.
        frame->pict_type = forceIdr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    }
    const int result = avcodec_send_frame(m_Context.get(), frame);
    // A full codec (EAGAIN) counts as a refusal too, so the caller has to drain Receive between
    // pictures.
    if (result < 0)
    {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(result, text, sizeof(text));
        m_Log.error("Send(): the codec refused %s: %s",
                    frame == nullptr ? "the end of the stream" : "a picture", text);
        return false;
    }
    return true;
}

int CAvEncoder::Receive(AVPacket* packet)
{
    // Without a codec this reports the end, so a loop that drains packets stops.
    return m_Context ? avcodec_receive_packet(m_Context.get(), packet) : AVERROR_EOF;
}

}  // namespace CodecUnit
