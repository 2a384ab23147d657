/*
 * Decodes an H.264 or H.265 stream on a thread of its own and delivers the pictures through the
 * application's callbacks. Push and Flush only queue jobs; Step takes them one by one, Take
 * gathers or cuts the bytes into access units, Decode feeds libavcodec, and Receive passes each
 * finished frame to Show, which copies it into a display buffer. A running packet number ties a
 * frame coming out to the time record of the access unit that went in. Start must succeed before
 * queued work is done, and the error state is under a mutex because FrameError may be called from
 * other threads.
 */
#include "codecunit/CDecoderChannel.h"

#include <cmath>
#include <cstring>

#include <log4cpp/Category.hh>

extern "C"
{
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
}

#include "cmf/Fragment.h"
#include "cmf/VideoAccessUnit.h"
#include "cmf_ffmpeg/AvcDefragmenter.h"
#include "cmf_ffmpeg/FfmpegLog.h"
#include "cmf_ffmpeg/HevcDefragmenter.h"
#include "codecunit/AlPixMapBuffer.h"
#include "codecunit/CPixelTransfer.h"
#include "codecunit/CodecUnitFailures.h"

namespace CodecUnit
{

namespace
{

// Display buffers the channel fills ahead of display: one being filled, one spare.
constexpr int BUFFERS_AHEAD = 2;
// Presentation-time records kept for unsplit input, newest last: the cutter hands an access unit
// the 90 kHz stamp of its first byte, which is one of the last few records pushed.
constexpr size_t RECENT_PTS = 64;
// Access units decoded but not yet shown; more than any stream reorders.
constexpr size_t MAX_RECORDS = 64;

void FreeCodec(AVCodecContext* codec)
{
    avcodec_free_context(&codec);
}

// The record the frame's handle holds: a buffer with a copy of the access unit's time.
std::shared_ptr<AL_TBuffer> NewRecord(const AL_TPtsMetaData* pts)
{
    // The buffer's callback destroys it when its last reference goes. The reference taken below
    // belongs to the shared_ptr, whose deleter drops it, so the record lives as long as a copy of
    // the pointer does.
    AL_TBuffer* record = AL_Buffer_Create_And_Allocate(AL_GetDefaultAllocator(), 1,
                                                       [](AL_TBuffer* gone) { AL_Buffer_Destroy(gone); });
    if (record == nullptr)
    {
        return nullptr;
    }
    if (pts != nullptr)
    {
        AL_TPtsMetaData* copy = AL_PtsMetaData_Clone(pts);
        // The buffer owns the copy only once it has been added; on failure it is still ours to
        // destroy.
        if (!AL_Buffer_AddMetaData(record, copy))
        {
            AL_MetaData_Destroy(copy);
        }
    }
    AL_Buffer_Ref(record);
    return std::shared_ptr<AL_TBuffer>(record, &AL_Buffer_Unref);
}

bool Sampling(AVPixelFormat format, e_ChromaMode& chroma, uint8_t& depth)
{
    // Only YUV with chroma at half width passes: YUV420P10LE gives 4:2:0 and depth 10, while 4:4:4
    // (full-width chroma) and grey (one component) are refused. The outputs may have been written
    // even when the result is false, as with 12-bit video.
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    if (descriptor == nullptr || descriptor->nb_components != 3 || descriptor->log2_chroma_w != 1 ||
        (descriptor->flags & AV_PIX_FMT_FLAG_RGB) != 0)
    {
        return false;
    }
    chroma = descriptor->log2_chroma_h == 1 ? AL_CHROMA_4_2_0 : AL_CHROMA_4_2_2;
    depth = static_cast<uint8_t>(descriptor->comp[0].depth);
    return depth == 8 || depth == 10;
}

AL_EColourDescription ColourDescription(AVColorPrimaries primaries)
{
    switch (primaries)
    {
        case AVCOL_PRI_BT709:
            return AL_COLOUR_DESC_BT_709;
        case AVCOL_PRI_BT2020:
            return AL_COLOUR_DESC_BT_2020;
        case AVCOL_PRI_BT470BG:
            return AL_COLOUR_DESC_BT_601_PAL;
        case AVCOL_PRI_SMPTE170M:
            return AL_COLOUR_DESC_BT_601_NTSC;
        default:
            return AL_COLOUR_DESC_UNSPECIFIED;
    }
}

uint16_t Chromaticity(AVRational value)
{
    // The record counts in steps of 0.00002, so a coordinate of 0.3127 becomes 15635.
    return static_cast<uint16_t>(std::lround(av_q2d(value) * 50000));
}

}  // namespace

CDecoderChannel::CDecoderChannel(const AL_TDecSettings& settings, const AL_TDecCallBacks& callbacks)
    : m_Log(log4cpp::Category::getInstance("qvl.codecunit.CDecoderChannel")),
      m_Settings(settings),
      m_Callbacks(callbacks),
      m_Codec(nullptr, &FreeCodec),
      m_Thread(XP::MakeFunctor(&CDecoderChannel::Step, this), "QVL-AlDec")
{
}

CDecoderChannel::~CDecoderChannel()
{
    // The thread may be waiting for a job or a display buffer. Stop ends both waits, so Cancel
    // does not wait on a blocked thread.
    m_Queue.Stop();
    m_Thread.Cancel();
}

AL_ERR CDecoderChannel::Start()
{
    Cmf::FfmpegLog::Install();
    const bool hevc = m_Settings.eCodec == AL_CODEC_HEVC;
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    m_Codec.reset(codec == nullptr ? nullptr : avcodec_alloc_context3(codec));
    if (m_Codec == nullptr)
    {
        m_Log.error("Start(): libavcodec has no %s decoder", hevc ? "hevc" : "h264");
        return AL_ERR_RESOURCE_UNAVAILABLE;
    }
    // One thread: pictures come out as soon as the stream's order lets them.
    m_Codec->thread_count = 1;
    // Without reordering the decoder need not hold pictures back for display order.
    if (m_Settings.eDpbMode == AL_DPB_NO_REORDERING)
    {
        m_Codec->flags |= AV_CODEC_FLAG_LOW_DELAY;
    }
    if (avcodec_open2(m_Codec.get(), codec, nullptr) < 0)
    {
        m_Log.error("Start(): the %s decoder does not open", codec->name);
        m_Codec.reset();
        return AL_ERR_RESOURCE_UNAVAILABLE;
    }
    if (m_Settings.eInputMode == AL_DEC_UNSPLIT_INPUT)
    {
        if (hevc)
        {
            m_Cutter = std::make_unique<Cmf::HevcDefragmenter>();
        }
        else
        {
            m_Cutter = std::make_unique<Cmf::AvcDefragmenter>();
        }
        // The callback runs inside PutFragment or Flush, so access units are decoded on the
        // channel's thread.
        m_Cutter->Subscribe([this](const Cmf::VideoAccessUnit& unit) { OnAccessUnit(unit); });
    }
    // The thread starts last, because Step uses the codec and the cutter without a lock.
    return m_Thread.Run() ? AL_SUCCESS : AL_ERR_RESOURCE_UNAVAILABLE;
}

bool CDecoderChannel::Push(AL_TBuffer* buffer, size_t size, uint8_t flags)
{
    if (CodecUnitFailures::IsOn(CodecUnitFailures::DECODER_PUSH))
    {
        m_Log.error("Push(): failure switch on, buffer %p refused", static_cast<void*>(buffer));
        return false;
    }
    if (buffer == nullptr || size > AL_Buffer_GetSize(buffer))
    {
        m_Log.error("Push(): %zu bytes of buffer %p of %zu bytes refused", size, static_cast<void*>(buffer),
                    AL_Buffer_GetSize(buffer));
        return false;
    }
    // Taken only after the checks, so a refused buffer keeps its count. Take drops this reference,
    // or the queue does for a job never reached.
    AL_Buffer_Ref(buffer);
    m_Queue.PushJob({buffer, size, flags});
    return true;
}

void CDecoderChannel::Flush()
{
    // A job without a buffer marks the end of the stream; being queued, it takes effect after
    // everything pushed before it.
    m_Queue.PushJob({nullptr, 0, 0});
}

void CDecoderChannel::PutDisplayPicture(AL_TBuffer* frame)
{
    if (frame != nullptr)
    {
        m_Queue.PutBuffer(frame);
    }
}

AL_ERR CDecoderChannel::FrameError(AL_TBuffer* frame)
{
    std::lock_guard<std::mutex> lock(m_ErrorMutex);
    // No frame asks for the channel's last error; a frame not yet shown counts as a success.
    if (frame == nullptr)
    {
        return m_LastError;
    }
    const auto found = m_FrameErrors.find(frame);
    return found == m_FrameErrors.end() ? AL_SUCCESS : found->second;
}

bool CDecoderChannel::Step()
{
    Job_t job;
    if (!m_Queue.NextJob(job))
    {
        return false;
    }
    if (job.buffer != nullptr)
    {
        Take(job);
    }
    else
    {
        FinishStream();
    }
    return true;
}

void CDecoderChannel::Take(const Job_t& job)
{
    const auto* pts =
        static_cast<const AL_TPtsMetaData*>(AL_Buffer_GetMetaData(job.buffer, AL_META_TYPE_PTS));
    const uint8_t* data = AL_Buffer_GetData(job.buffer);
    if (m_Settings.eInputMode == AL_DEC_SPLIT_INPUT)
    {
        // The first piece of an access unit gives its time; times on later pieces are ignored.
        if (m_Pending.empty())
        {
            m_PendingPts.reset(AL_PtsMetaData_Clone(pts));
        }
        // Tested before appending, so the gathered bytes never exceed the limit; the piece that
        // would cross it is dropped along with those before it.
        if (m_Pending.size() + job.size > Cmf::VideoDefragmenter::MAX_ACCESS_UNIT_SIZE)
        {
            m_Log.warn("Take(): an access unit of more than %zu bytes dropped",
                       Cmf::VideoDefragmenter::MAX_ACCESS_UNIT_SIZE);
            m_Pending.clear();
            ReportError(AL_ERR_DECODE_FAILED);
        }
        else
        {
            m_Pending.insert(m_Pending.end(), data, data + job.size);
        }
        // After such a drop there is nothing to decode even if this piece ends the frame, hence
        // the test for empty.
        if ((job.flags & AL_STREAM_BUF_FLAG_ENDOFFRAME) != 0 && !m_Pending.empty())
        {
            Decode(m_Pending.data(), m_Pending.size(), m_PendingPts.get());
            m_Pending.clear();
        }
    }
    else
    {
        Cmf::Pcr stamp;
        if (pts != nullptr)
        {
            // Every ring block of one frame carries the frame's time: keep one entry per time, so
            // a large picture spread over more than RECENT_PTS pieces still finds its own.
            const bool repeated =
                !m_RecentPts.empty() && m_RecentPts.back() && m_RecentPts.back()->uPts90k == pts->uPts90k;
            if (!repeated)
            {
                if (m_RecentPts.size() == RECENT_PTS)
                {
                    m_RecentPts.pop_front();
                }
                m_RecentPts.emplace_back(AL_PtsMetaData_Clone(pts));
            }
            // The record's 90 kHz time travels through the cutter as the stamp's base;
            // OnAccessUnit uses it to find the full record again. Without a record the stamp stays
            // at its default.
            stamp = Cmf::Pcr(static_cast<uint64_t>(pts->uPts90k), 0U);
        }
        // Calls OnAccessUnit for every access unit these bytes complete.
        m_Cutter->PutFragment(Cmf::Fragment(XP::CSlice<unsigned char>(data, job.size), stamp, false));
    }
    // Released only now, since the data pointer above reads straight from this buffer.
    AL_Buffer_Unref(job.buffer);
}

void CDecoderChannel::OnAccessUnit(const Cmf::VideoAccessUnit& unit)
{
    const AL_TPtsMetaData* pts = nullptr;
    if (unit.GetPts().IsValid())
    {
        // Searches from the newest entry back, so if a time occurs twice the later record wins. No
        // match leaves the access unit without a time, and it is still decoded.
        for (auto it = m_RecentPts.rbegin(); it != m_RecentPts.rend() && pts == nullptr; ++it)
        {
            if (*it && (*it)->uPts90k == static_cast<uint32_t>(unit.GetPts().GetBase()))
            {
                pts = it->get();
            }
        }
    }
    Decode(unit.GetData(), unit.GetSize(), pts);
}

void CDecoderChannel::Decode(const uint8_t* data, size_t size, const AL_TPtsMetaData* pts)
{
    int64_t injected = 0;
    m_InjectedWarning = AL_SUCCESS;
    if (CodecUnitFailures::IsOn(CodecUnitFailures::DECODER_ERROR, injected))
    {
        // An injected error is only reported, while an injected warning is also kept and becomes
        // the status of the pictures shown until the next Decode. The data is decoded in both
        // cases.
        m_InjectedWarning =
            AL_IS_ERROR_CODE(static_cast<AL_ERR>(injected)) ? AL_SUCCESS : static_cast<AL_ERR>(injected);
        ReportError(static_cast<AL_ERR>(injected));
    }
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr || av_new_packet(packet, static_cast<int>(size)) < 0)
    {
        av_packet_free(&packet);
        ReportError(AL_ERR_NO_MEMORY);
        return;
    }
    // The copy is needed because av_new_packet adds the padding that libavcodec may read past the
    // end of the data.
    std::memcpy(packet->data, data, size);
    // This is a running number, not the stream's time: it stays unique when times repeat or are
    // missing, and the decoder returns it in the frame's pts.
    packet->pts = m_NextPts++;
    // An access unit that never yields a picture leaves its record behind; the limit stops such
    // leftovers from piling up.
    if (m_Records.size() >= MAX_RECORDS)
    {
        m_Records.erase(m_Records.begin());
    }
    m_Records[packet->pts] = NewRecord(pts);
    int result = avcodec_send_packet(m_Codec.get(), packet);
    // The decoder takes no input while finished pictures wait inside it, so they are shown first
    // and the same packet is sent again.
    if (result == AVERROR(EAGAIN))
    {
        Receive();
        result = avcodec_send_packet(m_Codec.get(), packet);
    }
    // Saved because av_packet_free also clears the pointer, and the record may still have to be
    // erased.
    const int64_t sent = packet->pts;
    av_packet_free(&packet);
    if (result < 0 || m_Codec->width == 0)
    {
        // Nothing decodable: garbage, or slices before their sequence header.
        m_Log.debug("Decode(): %zu bytes give no picture (%d)", size, result);
        m_Records.erase(sent);
        ReportError(AL_ERR_DECODE_FAILED);
    }
    // Runs after a failure too, as pictures from earlier packets may be ready.
    Receive();
}

void CDecoderChannel::Receive()
{
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr)
    {
        return;
    }
    while (avcodec_receive_frame(m_Codec.get(), frame) == 0)
    {
        Show(*frame);
        av_frame_unref(frame);
    }
    av_frame_free(&frame);
}

void CDecoderChannel::Show(const AVFrame& frame)
{
    Record_t record;
    if (const auto found = m_Records.find(frame.pts); found != m_Records.end())
    {
        record = found->second;
        m_Records.erase(found);
    }
    // Once the application has refused the stream it is not asked again; each further picture only
    // repeats its error.
    if (AL_IS_ERROR_CODE(m_OutputRefused))
    {
        ReportError(m_OutputRefused);
        return;
    }
    if (!m_ResolutionFound && !FindResolution(frame))
    {
        return;
    }
    // The first accepted picture fixes size and format, and later ones must match exactly, because
    // the display buffers were sized for it.
    if (frame.width != m_Size.iWidth || frame.height != m_Size.iHeight || frame.format != m_Format)
    {
        m_Log.warn("Show(): a %dx%d picture of format %d in a %dx%d stream of format %d is not shown",
                   frame.width, frame.height, frame.format, m_Size.iWidth, m_Size.iHeight, m_Format);
        ReportError(AL_WARN_SPS_NOT_COMPATIBLE_WITH_CHANNEL_SETTINGS);
        return;
    }
    // Waits until the application supplies a display buffer, so decoding cannot run ahead of
    // display. This is nullptr only when the channel is being stopped, and the picture is then
    // dropped.
    AL_TBuffer* target = m_Queue.TakeBuffer();
    if (target == nullptr)
    {
        return;
    }
    if (!CPixelTransfer::ToBuffer(frame, target, m_Log))
    {
        // A display buffer smaller than the stream needs: it goes back, the picture is not shown.
        ReportError(AL_WARN_SPS_NOT_COMPATIBLE_WITH_CHANNEL_SETTINGS);
        m_Queue.ReturnBuffer(target);
        return;
    }
    auto* handles = static_cast<AL_THandleMetaData*>(AL_Buffer_GetMetaData(target, AL_META_TYPE_HANDLE));
    // Display buffers come round again, so the handle list is made on first use, then emptied and
    // refilled for each picture.
    if (handles == nullptr)
    {
        handles = AL_HandleMetaData_Create(1);
        if (!AL_Buffer_AddMetaData(target, handles))
        {
            AL_MetaData_Destroy(handles);
            handles = nullptr;
        }
    }
    AL_HandleMetaData_ResetHandles(handles);
    // The handle gets a bare pointer; the local record keeps its buffer alive through the
    // callbacks below.
    if (!AL_HandleMetaData_AddHandle(handles, {AL_DEC_HANDLE_STATE_PROCESSED, record.get()}))
    {
        m_Log.error("Show(): frame %p has no room for its handle", static_cast<void*>(target));
    }
    WriteHdr(frame, target);
    const bool concealed = (frame.flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame.decode_error_flags != 0;
    // Real damage to the picture takes precedence over an injected warning.
    const AL_ERR error = concealed ? AL_WARN_CONCEAL_DETECT : m_InjectedWarning;
    {
        std::lock_guard<std::mutex> lock(m_ErrorMutex);
        // Keyed by buffer and overwritten with each picture, so FrameError answers for the
        // buffer's latest content. It is stored before the callbacks so that they can ask for it.
        m_FrameErrors[target] = error;
        if (error != AL_SUCCESS)
        {
            m_LastError = error;
        }
    }
    e_ChromaMode chroma = AL_CHROMA_4_2_0;
    uint8_t depth = 8;
    // The result can be ignored: FindResolution accepted this format and the comparison above let
    // no other through.
    static_cast<void>(Sampling(static_cast<AVPixelFormat>(frame.format), chroma, depth));
    t_InfoDecode info;
    info.tDim = m_Size;
    info.eChromaMode = chroma;
    info.uBitDepthY = depth;
    info.uBitDepthC = depth;
    info.ePicStruct = frame.interlaced_frame
                          ? (frame.top_field_first ? AL_PS_TOP_FLD_BOT_FLD : AL_PS_BOT_FLD_TOP_FLD)
                          : AL_PS_FRM;
    // The order is fixed: parsed, decoded, displayed. The first two callbacks are optional, while
    // displayCB is called without a test and so has to be set.
    if (m_Callbacks.endParsingCB.func != nullptr)
    {
        m_Callbacks.endParsingCB.func(target, m_Callbacks.endParsingCB.userParam, 0);
    }
    if (m_Callbacks.endDecodingCB.func != nullptr)
    {
        m_Callbacks.endDecodingCB.func(target, m_Callbacks.endDecodingCB.userParam);
    }
    m_Callbacks.displayCB.func(target, &info, m_Callbacks.displayCB.userParam);
    // Drops the reference that came with the buffer from the queue; an application that keeps the
    // picture needs its own before displayCB returns.
    AL_Buffer_Unref(target);
}

bool CDecoderChannel::FindResolution(const AVFrame& frame)
{
    e_ChromaMode chroma = AL_CHROMA_4_2_0;
    uint8_t depth = 0;
    const AL_TStreamSettings& given = m_Settings.tStream;
    const bool sampled = Sampling(static_cast<AVPixelFormat>(frame.format), chroma, depth);
    // The given settings are a limit only for split input with a width set: with 1920x1080 at 8
    // bits given, a 10-bit stream is refused but a 1280x720 one at 8 bits passes.
    const bool exceeds = m_Settings.eInputMode == AL_DEC_SPLIT_INPUT && given.tDim.iWidth > 0 &&
                         (frame.width > given.tDim.iWidth || frame.height > given.tDim.iHeight ||
                          chroma > given.eChroma || depth > given.iBitDepth);
    if (!sampled || exceeds)
    {
        m_Log.warn("FindResolution(): a %dx%d stream of FFmpeg format %d is not one the channel can show",
                   frame.width, frame.height, frame.format);
        ReportError(AL_WARN_SPS_NOT_COMPATIBLE_WITH_CHANNEL_SETTINGS);
        return false;
    }
    AL_TStreamSettings stream;
    stream.tDim = {frame.width, frame.height};
    stream.eChroma = chroma;
    stream.iBitDepth = depth;
    stream.iLevel = m_Codec->level;
    stream.iProfileIdc = m_Codec->profile;
    stream.eSequenceMode = frame.interlaced_frame ? AL_SM_INTERLACED : AL_SM_PROGRESSIVE;
    const AL_TPicFormat format = AL_GetDecPicFormat(chroma, depth, AL_FB_RASTER, false);
    const TFourCC fourCC = AL_GetDecFourCC(format);
    const int32_t pitch = AL_Decoder_GetMinPitch(frame.width, depth, AL_FB_RASTER);
    uint32_t size = 0;
    // Adds up the planes, each chroma plane with the chroma pitch, to tell the application how
    // many bytes a display buffer needs.
    for (AL_EPlaneId plane : AL_Plane_GetBufferPixelPlanes(format.eChromaOrder))
    {
        size += AL_DecGetAllocSize_Frame_PixPlane(
            &format, stream.tDim, plane == AL_PLANE_Y ? pitch : AL_GetChromaPitch(fourCC, pitch), plane);
    }
    const AL_TCropInfo crop;
    const AL_ERR answer =
        m_Callbacks.resolutionFoundCB.func == nullptr
            ? AL_SUCCESS
            : m_Callbacks.resolutionFoundCB.func(BUFFERS_AHEAD, static_cast<int>(size), &stream, &crop,
                                                 m_Callbacks.resolutionFoundCB.userParam);
    if (AL_IS_ERROR_CODE(answer))
    {
        m_Log.error("FindResolution(): the application refused a %dx%d stream with 0x%X", frame.width,
                    frame.height, answer);
        m_OutputRefused = answer;
        ReportError(answer);
        return false;
    }
    // Set only after the application agrees, or has no callback to ask.
    m_ResolutionFound = true;
    m_Size = stream.tDim;
    m_Format = frame.format;
    return true;
}

void CDecoderChannel::WriteHdr(const AVFrame& frame, AL_TBuffer* target) const
{
    auto* hdr = static_cast<AL_THDRMetaData*>(AL_Buffer_GetMetaData(target, AL_META_TYPE_HDR));
    if (hdr == nullptr)
    {
        hdr = AL_HDRMetaData_Create();
        if (!AL_Buffer_AddMetaData(target, hdr))
        {
            AL_MetaData_Destroy(hdr);
            return;
        }
    }
    hdr->eColourDescription = ColourDescription(frame.color_primaries);
    hdr->eTransferCharacteristics = frame.color_trc == AVCOL_TRC_UNSPECIFIED
                                        ? AL_TRANSFER_CHARAC_UNSPECIFIED
                                        : static_cast<AL_ETransferCharacteristics>(frame.color_trc);
    hdr->eColourMatrixCoeffs = frame.colorspace == AVCOL_SPC_UNSPECIFIED
                                   ? AL_COLOUR_MAT_COEFF_UNSPECIFIED
                                   : static_cast<AL_EColourMatrixCoefficients>(frame.colorspace);
    // A reused buffer still carries the last picture's HDR messages; clearing them keeps old
    // values off a picture that has none.
    hdr->tHDRSEIs = AL_t_HDRSEIs();
    if (const AVFrameSideData* side =
            av_frame_get_side_data(&frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA))
    {
        const auto* mastering = reinterpret_cast<const AVMasteringDisplayMetadata*>(side->data);
        // The message is marked present only when both halves are known, as it has no way to carry
        // one alone.
        if (mastering->has_primaries && mastering->has_luminance)
        {
            AL_TMasteringDisplayColourVolume& mdcv = hdr->tHDRSEIs.tMDCV;
            // FFmpeg keeps the primaries as red, green, blue; the SEI (and the record) as green, blue, red.
            constexpr int FROM_FFMPEG[3] = {1, 2, 0};
            for (int i = 0; i < 3; ++i)
            {
                mdcv.tDisplayPrimaries[i] = {Chromaticity(mastering->display_primaries[FROM_FFMPEG[i]][0]),
                                             Chromaticity(mastering->display_primaries[FROM_FFMPEG[i]][1])};
            }
            mdcv.tWhitePoint = {Chromaticity(mastering->white_point[0]),
                                Chromaticity(mastering->white_point[1])};
            // Luminance is stored in steps of 0.0001 cd/m2, so 1000 becomes 10000000.
            mdcv.uMaxDisplayMasteringLuminance =
                static_cast<uint32_t>(std::lround(av_q2d(mastering->max_luminance) * 10000));
            mdcv.uMinDisplayMasteringLuminance =
                static_cast<uint32_t>(std::lround(av_q2d(mastering->min_luminance) * 10000));
            hdr->tHDRSEIs.bHasMDCV = true;
        }
    }
    if (const AVFrameSideData* side = av_frame_get_side_data(&frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL))
    {
        const auto* light = reinterpret_cast<const AVContentLightMetadata*>(side->data);
        hdr->tHDRSEIs.tCLL = {static_cast<uint16_t>(light->MaxCLL), static_cast<uint16_t>(light->MaxFALL)};
        hdr->tHDRSEIs.bHasCLL = true;
    }
}

void CDecoderChannel::ReportError(AL_ERR error)
{
    {
        // The lock ends before the callback is called: the application may call FrameError from
        // it, which takes the same non-recursive mutex and would otherwise deadlock.
        std::lock_guard<std::mutex> lock(m_ErrorMutex);
        m_LastError = error;
    }
    if (m_Callbacks.errorCB.func != nullptr)
    {
        m_Callbacks.errorCB.func(error, m_Callbacks.errorCB.userParam);
    }
}

void CDecoderChannel::FinishStream()
{
    if (m_Settings.eInputMode == AL_DEC_SPLIT_INPUT)
    {
        // The last access unit may have come without its end-of-frame flag; it is decoded as it
        // stands.
        if (!m_Pending.empty())
        {
            Decode(m_Pending.data(), m_Pending.size(), m_PendingPts.get());
            m_Pending.clear();
        }
    }
    else
    {
        // Comes before the empty packet below, so an access unit the cutter still gives out
        // reaches the decoder first.
        m_Cutter->Flush();
    }
    // An empty packet makes the decoder release the pictures it holds for reordering. From then on
    // it refuses input until its buffers are flushed, which is why the flush follows.
    if (avcodec_send_packet(m_Codec.get(), nullptr) == 0)
    {
        Receive();
    }
    // A new stream may follow.
    avcodec_flush_buffers(m_Codec.get());
    m_Records.clear();
    // A null picture tells the application that the stream has ended; it comes after the last real
    // one.
    m_Callbacks.displayCB.func(nullptr, nullptr, m_Callbacks.displayCB.userParam);
}

}  // namespace CodecUnit
