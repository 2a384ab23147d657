/*
 * Turns queued source pictures into coded stream buffers and reports each outcome through one
 * callback. Process, SetHdrSeis and PutStreamBuffer only check and queue; Step, on the channel's
 * thread, takes one job at a time and runs Encode, Flush or ApplySeis. Encode numbers the picture,
 * sends it to the codec and parks the source in m_InFlight until Deliver finds it again by that
 * number. The reference Process takes on a source travels with it and is dropped after its last
 * callback. Start has to succeed before queued jobs are worked on.
 */
#include "codecunit/CEncoderChannel.h"

#include <log4cpp/Category.hh>

#include "codecunit/AlPixMapBuffer.h"
#include "codecunit/CPixelTransfer.h"
#include "codecunit/CStreamSections.h"
#include "codecunit/CodecUnitFailures.h"

namespace CodecUnit
{

namespace
{

TFourCC SourceFourCC(const AL_TEncSettings& settings)
{
    // Only the first channel's format counts. The result is kept in m_FourCC, against which
    // Process compares each source.
    const uint32_t format = settings.tChParam[0].ePicFormat;
    return AL_GetFourCC(
        AL_EncGetSrcPicFormat(AL_GET_CHROMA_MODE(format), AL_GET_BITDEPTH_LUMA(format), AL_FB_RASTER, false));
}

}  // namespace

CEncoderChannel::CEncoderChannel(const AL_TEncSettings& settings, AL_CB_EndEncoding callback)
    : m_Log(log4cpp::Category::getInstance("qvl.codecunit.CEncoderChannel")),
      m_Settings(settings),
      m_Callback(callback),
      m_FourCC(SourceFourCC(settings)),
      m_Encoder(m_Log),
      m_Thread(XP::MakeFunctor(&CEncoderChannel::Step, this), "QVL-AlEnc")
{
}

CEncoderChannel::~CEncoderChannel()
{
    // The thread has to be gone before m_InFlight is walked, because no lock guards that map.
    m_Queue.Stop();
    m_Thread.Cancel();
    for (const auto& [pts, source] : m_InFlight)
    {
        // These sources were sent but never delivered; their references are dropped here without a
        // callback.
        AL_Buffer_Unref(source);
    }
}

AL_ERR CEncoderChannel::Start()
{
    // The codec is opened first, on the caller's thread, and a failure there means the thread is
    // not run.
    if (!m_Encoder.Open(m_Settings, m_Seis) || !m_Thread.Run())
    {
        return AL_ERR_RESOURCE_UNAVAILABLE;
    }
    return AL_SUCCESS;
}

bool CEncoderChannel::Process(AL_TBuffer* source)
{
    if (CodecUnitFailures::IsOn(CodecUnitFailures::ENCODER_PROCESS))
    {
        m_Log.error("Process(): failure switch on, source %p refused", static_cast<void*>(source));
        return false;
    }
    const AL_TEncChanParam& channel = m_Settings.tChParam[0];
    if (source != nullptr)
    {
        const TFourCC fourCC = AL_PixMapBuffer_GetFourCC(source);
        const AL_TDimension size = AL_PixMapBuffer_GetDimension(source);
        // The size has to match exactly, since Encode reads every source with the channel's width
        // and height, not the buffer's own.
        if (fourCC != m_FourCC || size.iWidth != channel.uSrcWidth || size.iHeight != channel.uSrcHeight)
        {
            m_Log.error("Process(): source of FourCC 0x%08x and %dx%d, the channel takes 0x%08x and %ux%u",
                        fourCC, size.iWidth, size.iHeight, m_FourCC, channel.uSrcWidth, channel.uSrcHeight);
            return false;
        }
        // Keeps the source alive until its job is done, even if the caller drops its own reference
        // on return.
        AL_Buffer_Ref(source);
    }
    // A restart belongs to the picture queued after it, however far the thread is behind.
    const bool restart = source != nullptr && m_RestartGop.exchange(false);
    // A null source becomes a flush. It leaves a pending restart set, since the && above stops
    // before the exchange, so the restart still reaches the next picture.
    m_Queue.PushJob({source != nullptr ? Job_e::SOURCE : Job_e::FLUSH, source, restart, {}});
    return true;
}

bool CEncoderChannel::PutStreamBuffer(AL_TBuffer* stream)
{
    // Checked here because Deliver clears the sections of a failed buffer without testing the
    // metadata for null.
    if (stream == nullptr || AL_Buffer_GetMetaData(stream, AL_META_TYPE_STREAM) == nullptr)
    {
        m_Log.error("PutStreamBuffer(): stream buffer %p has no stream metadata", static_cast<void*>(stream));
        return false;
    }
    m_Queue.PutBuffer(stream);
    return true;
}

void CEncoderChannel::SetHdrSeis(const AL_t_HDRSEIs& seis)
{
    m_Queue.PushJob({Job_e::HDR, nullptr, false, seis});
}

bool CEncoderChannel::Step()
{
    Job_t job;
    if (!m_Queue.NextJob(job))
    {
        return false;
    }
    switch (job.kind)
    {
        case Job_e::SOURCE:
            Encode(job.buffer, job.restartGop);
            break;
        case Job_e::FLUSH:
            Flush();
            break;
        case Job_e::HDR:
            ApplySeis(job.seis);
            break;
    }
    return true;
}

void CEncoderChannel::Encode(AL_TBuffer* source, bool restartGop)
{
    // Reached when an earlier reopen in Flush or ApplySeis failed; the source goes back with an
    // error instead of being lost.
    if (!m_Encoder.IsOpen())
    {
        Release(source, AL_ERR_RESOURCE_UNAVAILABLE);
        return;
    }
    const AL_TEncChanParam& channel = m_Settings.tChParam[0];
    if (!m_Frame)
    {
        m_Frame.reset(av_frame_alloc());
    }
    if (!m_Frame || !CPixelTransfer::FromBuffer(source, {channel.uSrcWidth, channel.uSrcHeight},
                                                m_Encoder.FrameFormat(), *m_Frame, m_Log))
    {
        Release(source, AL_ERR_REQUEST_MALFORMED);
        return;
    }
    // A running number, not a time. It is not reset by a flush, so numbers stay unique across
    // reopens. If pictures 0, 1, 2 come out coded as 0, 2, 1, each still finds its source.
    const int64_t pts = m_NextPts++;
    m_Frame->pts = pts;
    const bool sent = m_Encoder.Send(m_Frame.get(), restartGop);
    // A picture in the source's own memory lets go of the source now; converted memory the codec
    // still holds is left to it.
    if (av_frame_is_writable(m_Frame.get()) == 0)
    {
        av_frame_unref(m_Frame.get());
    }
    if (!sent)
    {
        Release(source, AL_ERROR);
        return;
    }
    // Entered only after a successful send, so a refused source is released once, and before
    // Collect, which may already receive this very picture.
    m_InFlight[pts] = source;
    m_PicturesSent = true;
    Collect();
}

void CEncoderChannel::Flush()
{
    // Remembered because m_PicturesSent is cleared before the reopen is decided. With nothing
    // sent, a flush is just the callback.
    const bool drained = m_PicturesSent;
    if (drained)
    {
        // A null frame tells libavcodec to drain; Collect then receives until the end of the
        // stream. A drained encoder takes no more frames, hence the reopen below.
        if (m_Encoder.Send(nullptr, false))
        {
            Collect();
        }
        // Sources the codec never gave back a picture for.
        for (const auto& [pts, source] : m_InFlight)
        {
            m_Log.error("Flush(): no coded picture for source %p", static_cast<const void*>(source));
            Release(source, AL_ERROR);
        }
        m_InFlight.clear();
        m_PicturesSent = false;
    }
    // The flush is over once everything is delivered: the application hears it now, not after
    // the reopen below, which takes as long as opening the codec (the application may be waiting
    // with a bound to tear the channel down). Sources it queues meanwhile wait on this thread.
    Callback(nullptr, nullptr, AL_SUCCESS);
    if (drained && !m_Encoder.Open(m_Settings, m_Seis))
    {
        m_Log.error("Flush(): the codec could not be opened again; sources will be refused");
    }
}

void CEncoderChannel::ApplySeis(const AL_t_HDRSEIs& seis)
{
    // Kept even when a stream is running, so that the open at the end of the next flush uses it.
    m_Seis = seis;
    // x265 takes them when it opens: at once for a stream not begun, else after the next flush.
    if (!m_PicturesSent && !m_Encoder.Open(m_Settings, m_Seis))
    {
        m_Log.error("ApplySeis(): the codec refused the HDR SEI messages");
    }
}

void CEncoderChannel::Collect()
{
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr)
    {
        return;
    }
    for (;;)
    {
        const int result = m_Encoder.Receive(packet);
        // EAGAIN means the codec wants more input first, AVERROR_EOF that it is fully drained;
        // neither is an error.
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
        {
            break;
        }
        if (result < 0)
        {
            m_Log.error("Collect(): the codec failed with %d", result);
            break;
        }
        Deliver(*packet);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
}

void CEncoderChannel::Deliver(const AVPacket& packet)
{
    const auto found = m_InFlight.find(packet.pts);
    if (found == m_InFlight.end())
    {
        m_Log.error("Deliver(): coded picture %lld of no known source dropped",
                    static_cast<long long>(packet.pts));
        return;
    }
    AL_TBuffer* source = found->second;
    // From here this method holds the source's reference, and Flush can't report the same source
    // again.
    m_InFlight.erase(found);
    int64_t injected = AL_SUCCESS;
    // A failure value from the switch replaces success: the picture then gives one callback with
    // that status and no sections.
    const AL_ERR status = CodecUnitFailures::IsOn(CodecUnitFailures::ENCODER_ERROR, injected)
                              ? static_cast<AL_ERR>(injected)
                              : AL_SUCCESS;
    // Each parcel gets its own stream buffer and callback, all naming the same source. Of three
    // parcels, if the second does not fit its buffer, the application hears success, then
    // AL_ERR_STREAM_OVERFLOW, and the third is not delivered.
    const auto parcels = CStreamSections::Cut(packet.data, static_cast<size_t>(packet.size),
                                              m_Encoder.IsHevc(), m_Settings.tChParam[0].bSubframeLatency);
    for (const CStreamSections::Parcel_t& parcel : parcels)
    {
        AL_TBuffer* stream = m_Queue.TakeBuffer();
        if (stream == nullptr)
        {
            break;
        }
        AL_ERR result = status;
        if (status == AL_SUCCESS && !CStreamSections::Write(parcel, packet.data, stream))
        {
            m_Log.error("Deliver(): %zu sections of picture %lld do not fit stream buffer %p of %zu bytes",
                        parcel.size(), static_cast<long long>(packet.pts), static_cast<void*>(stream),
                        AL_Buffer_GetSize(stream));
            result = AL_ERR_STREAM_OVERFLOW;
        }
        if (result != AL_SUCCESS)
        {
            // A failed buffer goes back with no sections, so nothing in it can be taken for coded
            // data.
            AL_StreamMetaData_ClearAllSections(
                static_cast<AL_TStreamMetaData*>(AL_Buffer_GetMetaData(stream, AL_META_TYPE_STREAM)));
        }
        Callback(stream, source, result);
        AL_Buffer_Unref(stream);
        if (result != AL_SUCCESS)
        {
            // The rest of a failed picture is dropped, as the codec unit drops it.
            break;
        }
    }
    // Only after the last parcel, as every callback above passes the source pointer.
    AL_Buffer_Unref(source);
}

void CEncoderChannel::Callback(AL_TBuffer* stream, const AL_TBuffer* source, AL_ERR status)
{
    // Set before the call, so that LastError asked from inside the callback gives this status. A
    // later success overwrites an earlier error.
    m_LastError = status;
    m_Callback.func(m_Callback.userParam, stream, source, 0);
}

void CEncoderChannel::Release(AL_TBuffer* source, AL_ERR status)
{
    // Called before the reference is dropped, so the pointer is still valid while the application
    // looks at it.
    Callback(nullptr, source, status);
    AL_Buffer_Unref(source);
}

}  // namespace CodecUnit
