/*
 * Runs one decoder and gathers what its callbacks deliver, so that a test can push bytes, flush
 * and then compare results. The constructor sets up allocator, scheduler, source pool and decoder
 * in that order, and stops with a text in m_Error at the first failure. Pushed data comes back
 * through OnResolution, which builds the display pool, OnParsed, which notes time stamps, and
 * OnDisplay, which records the picture and returns its frame. Callbacks and getters share the
 * results under m_Mutex, and Flush waits on m_Cv for the closing display call.
 */
#include "codecunit/tests/DecoderRig.h"

#include <cstring>

#include <gtest/gtest.h>

extern "C"
{
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include "codecunit/AlPixMapBuffer.h"
#include "codecunit/AlScheduler.h"
#include "codecunit/TenBitPacking.h"

namespace
{

constexpr const char* DECODER_DEVICE = "/dev/allegroDecodeIP";
// Push waits for a free buffer, so this limits how many pieces can be in the decoder's hands at
// once.
constexpr uint32_t DECODER_SOURCE_BUFFERS = 2;
// 4 MiB, the largest piece Push accepts.
constexpr size_t SOURCE_BUFFER_SIZE = 0x400000;

// The MD5 ffmpeg's framemd5 gives the picture: NV12 as it is (lines without padding); XV15 and XV20
// unpacked to the planar 16-bit layout of yuv420p10le and yuv422p10le.
std::string Md5Of(AL_TBuffer* frame, AL_TDimension size)
{
    const TFourCC fourCC = AL_PixMapBuffer_GetFourCC(frame);
    const bool packed = AL_Is10bPacked(fourCC);
    // Other formats give an empty text, which cannot equal a real digest of 32 hex digits.
    if (fourCC != AL_FourCC('N', 'V', '1', '2') && !packed)
    {
        return {};
    }
    const uint8_t* luma = AL_PixMapBuffer_GetPlaneAddress(frame, AL_PLANE_Y);
    const uint8_t* chroma = AL_PixMapBuffer_GetPlaneAddress(frame, AL_PLANE_UV);
    const int32_t lumaPitch = AL_PixMapBuffer_GetPlanePitch(frame, AL_PLANE_Y);
    const int32_t chromaPitch = AL_PixMapBuffer_GetPlanePitch(frame, AL_PLANE_UV);
    // 4:2:0 halves the chroma lines, 4:2:2 keeps them: a height of 240 gives 120 or 240.
    const int chromaLines = AL_GetChromaMode(fourCC) == AL_CHROMA_4_2_0 ? size.iHeight / 2 : size.iHeight;
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    if (!packed)
    {
        for (int line = 0; line < size.iHeight; ++line)
        {
            av_md5_update(md5, luma + line * lumaPitch, size.iWidth);
        }
        for (int line = 0; line < chromaLines; ++line)
        {
            // Cb and Cr are interleaved at half width, so a line of 320 pixels has 160 pairs and
            // again 320 bytes.
            av_md5_update(md5, chroma + line * chromaPitch, size.iWidth);
        }
    }
    else
    {
        const size_t half = static_cast<size_t>(size.iWidth / 2);
        std::vector<uint16_t> y(static_cast<size_t>(size.iWidth) * size.iHeight);
        std::vector<uint16_t> cb(half * chromaLines);
        std::vector<uint16_t> cr(half * chromaLines);
        for (int line = 0; line < size.iHeight; ++line)
        {
            CodecUnit::UnpackTenBitLine(luma + line * lumaPitch, size.iWidth, &y[line * size.iWidth]);
        }
        for (int line = 0; line < chromaLines; ++line)
        {
            CodecUnit::UnpackTenBitChromaLine(chroma + line * chromaPitch, half, &cb[line * half],
                                              &cr[line * half]);
        }
        // The digest depends on the order, so the planes go in as Y, Cb, Cr. Each sample is two
        // bytes: 320x240 luma is 76800 samples and 153600 bytes.
        for (const auto* plane : {&y, &cb, &cr})
        {
            av_md5_update(md5, reinterpret_cast<const uint8_t*>(plane->data()), plane->size() * 2);
        }
    }
    uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    char text[33];
    for (int i = 0; i < 16; ++i)
    {
        // Each pass writes two digits and a terminator that the next pass overwrites. The last
        // one, at i = 15, ends at text[32], which fills the array exactly.
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    }
    return text;
}

}  // namespace

DecoderRig::DecoderRig(const DecodeSetup_t& setup) : m_Setup(setup)
{
    m_Allocator = AL_DmaAlloc_Create(DECODER_DEVICE);
    // The scheduler is tried only with an allocator, so the one null test below covers both
    // failures.
    m_Scheduler = m_Allocator ? AL_DecSchedulerMcu_Create(AL_GetHardwareDriver(), DECODER_DEVICE) : nullptr;
    if (m_Scheduler == nullptr)
    {
        m_Error = "no allocator or scheduler";
        return;
    }
    const AL_TBufPoolConfig config{DECODER_SOURCE_BUFFERS, SOURCE_BUFFER_SIZE, "dec_src_buf", nullptr};
    // Split input takes its source buffers from the device allocator, unsplit input from the
    // default one. The choice has to agree with eInputMode below.
    if (!AL_BufPool_Init(&m_SourcePool, setup.splitInput ? m_Allocator : AL_GetDefaultAllocator(), &config))
    {
        m_Error = "source pool";
        return;
    }
    AL_TDecSettings settings;
    AL_DecSettings_SetDefaults(&settings);
    settings.eCodec = setup.hevc ? AL_CODEC_HEVC : AL_CODEC_AVC;
    settings.eInputMode = setup.splitInput ? AL_DEC_SPLIT_INPUT : AL_DEC_UNSPLIT_INPUT;
    settings.bLowLatencyParsing = setup.latencyMode == 3;
    // B pictures need reordering before display, so with them the unit, DPB and low-latency
    // settings keep their defaults whatever latencyMode says.
    if (!setup.bFrames)
    {
        const bool low = setup.latencyMode == 3 || setup.latencyMode == 5;
        settings.eDecUnit = low ? AL_VCL_NAL_UNIT : AL_AU_UNIT;
        // Modes 2, 3 and 5 turn reordering off; the others keep it. Mode 2 still decodes whole
        // access units, while 3 and 5 work on single VCL NAL units, and only 5 adds the early
        // callback.
        settings.eDpbMode =
            setup.latencyMode >= 2 && setup.latencyMode != 4 ? AL_DPB_NO_REORDERING : AL_DPB_NORMAL;
        settings.bLowLat = low;
        settings.bEarlyCallback = setup.latencyMode == 5;
    }
    AL_TDecCallBacks callbacks;
    // The callbacks find the rig through this pointer, so the rig must stay at its address while
    // the decoder exists.
    callbacks.endParsingCB = {&OnParsed, this};
    callbacks.displayCB = {&OnDisplay, this};
    callbacks.resolutionFoundCB = {&OnResolution, this};
    callbacks.errorCB = {&OnError, this};
    // Validity refuses on any non-zero result, coherency only on -1; its other results are
    // accepted.
    if (AL_DecSettings_CheckValidity(&settings, stdout) != 0 ||
        AL_DecSettings_CheckCoherency(&settings, stdout) == -1)
    {
        m_Error = "settings refused";
        return;
    }
    const AL_ERR created = AL_Decoder_Create(&m_Decoder, m_Scheduler, m_Allocator, &settings, &callbacks);
    // Only error codes count as failure here, so a warning from creation leaves m_Error untouched.
    if (AL_IS_ERROR_CODE(created))
    {
        m_Error = std::string("create: ") + AL_Codec_ErrorToString(created);
    }
}

DecoderRig::~DecoderRig()
{
    // The decoder goes first, since its callbacks use the rig and it works with buffers of both
    // pools. The allocator goes last, after the pools and the scheduler.
    AL_Decoder_Destroy(m_Decoder);
    AL_BufPool_Deinit(&m_SourcePool);
    m_DisplayPool.Uninit();
    AL_IDecScheduler_Destroy(m_Scheduler);
    AL_Allocator_Destroy(m_Allocator);
}

bool DecoderRig::Push(const uint8_t* data, size_t size, uint32_t pts90k, bool accessUnit)
{
    // Waits until a source buffer is free, which holds the caller back when it pushes faster than
    // the decoder reads.
    AL_TBuffer* buffer = AL_BufPool_GetBuffer(&m_SourcePool, AL_BUF_MODE_BLOCK);
    if (buffer == nullptr || size > AL_Buffer_GetSize(buffer))
    {
        AL_Buffer_Unref(buffer);
        return false;
    }
    std::memcpy(AL_Buffer_GetData(buffer), data, size);
    auto* pts = static_cast<AL_TPtsMetaData*>(AL_Buffer_GetMetaData(buffer, AL_META_TYPE_PTS));
    // Pool buffers are reused, and one that still carries its time stamp metadata only gets a new
    // value below.
    if (pts == nullptr)
    {
        pts = AL_PtsMetaData_Create(0, 0, 0, 0);
        if (!AL_Buffer_AddMetaData(buffer, pts))
        {
            // Metadata that could not be attached has no buffer to release it, so it is destroyed
            // here.
            AL_MetaData_Destroy(pts);
            AL_Buffer_Unref(buffer);
            return false;
        }
    }
    pts->uPts90k = pts90k;
    const bool pushed = AL_Decoder_PushStreamBuffer(m_Decoder, buffer, size, accessUnit ? 6 : 0);
    // Gives up the reference from GetBuffer, whether or not the decoder accepted the data.
    AL_Buffer_Unref(buffer);
    return pushed;
}

bool DecoderRig::Flush(std::chrono::milliseconds limit)
{
    AL_Decoder_Flush(m_Decoder);
    std::unique_lock<std::mutex> lock(m_Mutex);
    // The predicate is tested before waiting, so a closing display call that arrives before this
    // line is not missed. The result is false if the limit passes first.
    return m_Cv.wait_for(lock, limit, [this] { return m_Flushed; });
}

std::vector<Shown_t> DecoderRig::Shown() const
{
    // The getters return copies made under the lock, because a callback may be changing the
    // originals at the same time.
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Shown;
}

std::vector<AL_ERR> DecoderRig::Errors() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Errors;
}

bool DecoderRig::ResolutionFirst() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ResolutionFirst;
}

AL_TStreamSettings DecoderRig::Stream() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Stream;
}

AL_ERR DecoderRig::OnResolution(int bufferNumber, int, const AL_TStreamSettings* settings,
                                const AL_TCropInfo*, void* user)
{
    auto* rig = static_cast<DecoderRig*>(user);
    {
        std::lock_guard<std::mutex> lock(rig->m_Mutex);
        // Must be worked out before m_Resolution is set, or it would be false every time. It is
        // true only for a first call that precedes every shown picture; a second call turns it
        // false.
        rig->m_ResolutionFirst = rig->m_Shown.empty() && !rig->m_Resolution;
        rig->m_Resolution = true;
        rig->m_Stream = *settings;
    }
    const AL_TPicFormat format =
        AL_GetDecPicFormat(settings->eChroma, static_cast<uint8_t>(settings->iBitDepth), AL_FB_RASTER, false);
    const int32_t pitch = AL_Decoder_GetMinPitch(settings->tDim.iWidth,
                                                 static_cast<uint8_t>(settings->iBitDepth), AL_FB_RASTER);
    const TFourCC fourCC = AL_GetDecFourCC(format);
    // Two more than the decoder asks for, or the setup's number if larger: a request for 5 with
    // sinkBuffers 4 gives 7.
    const uint32_t count = std::max<uint32_t>(bufferNumber + 2, rig->m_Setup.sinkBuffers);
    rig->m_DisplayPool.SetFormat(settings->tDim, fourCC);
    std::vector<AL_TPlaneDescription> planes;
    uint32_t size = 0;
    for (AL_EPlaneId plane : AL_Plane_GetBufferPixelPlanes(format.eChromaOrder))
    {
        const int32_t planePitch = plane == AL_PLANE_Y ? pitch : AL_GetChromaPitch(fourCC, pitch);
        // The planes lie one after another in a single chunk, so the size so far is the next
        // plane's offset. If luma takes 1000 bytes, chroma starts at 1000.
        planes.push_back({plane, size, planePitch});
        size += AL_DecGetAllocSize_Frame_PixPlane(&format, settings->tDim, planePitch, plane);
    }
    rig->m_DisplayPool.AddChunk(size, planes);
    if (!rig->m_DisplayPool.Init(rig->m_Allocator, count, "dec_sink_buf"))
    {
        return AL_ERR_NO_MEMORY;
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        // The pool was just made with count buffers, so none should be missing. Not blocking turns
        // a shortage into an error instead of a hang.
        AL_TBuffer* frame = AL_BufPool_GetBuffer(rig->m_DisplayPool.GetPool(), AL_BUF_MODE_NONBLOCK);
        if (frame == nullptr)
        {
            return AL_ERR_NO_MEMORY;
        }
        // A known fill makes any visible area the decoder leaves unwritten show up in the MD5.
        AL_Buffer_MemSet(frame, 0xDE);
        // OnDisplay reads the SEI data from this metadata. If it cannot be attached, the frame is
        // still used and its picture is recorded without HDR data.
        if (AL_Buffer_GetMetaData(frame, AL_META_TYPE_HDR) == nullptr)
        {
            AL_THDRMetaData* hdr = AL_HDRMetaData_Create();
            if (!AL_Buffer_AddMetaData(frame, hdr))
            {
                AL_MetaData_Destroy(hdr);
            }
        }
        AL_Decoder_PutDisplayPicture(rig->m_Decoder, frame);
        AL_Buffer_Unref(frame);
    }
    return AL_SUCCESS;
}

void DecoderRig::OnParsed(AL_TBuffer* frame, void* user, int parsingId)
{
    auto* rig = static_cast<DecoderRig*>(user);
    auto* handles = static_cast<AL_THandleMetaData*>(AL_Buffer_GetMetaData(frame, AL_META_TYPE_HANDLE));
    AL_TDecMetaHandle* handle = AL_HandleMetaData_GetHandle(handles, parsingId);
    // The time stamp is read from the stream buffer behind the handle, so a handle without one is
    // reported as a test failure.
    if (handle == nullptr || handle->eState != AL_DEC_HANDLE_STATE_PROCESSED || handle->pHandle == nullptr)
    {
        ADD_FAILURE() << "a parsed frame without its processed handle";
        return;
    }
    const auto* pts =
        static_cast<const AL_TPtsMetaData*>(AL_Buffer_GetMetaData(handle->pHandle, AL_META_TYPE_PTS));
    if (pts != nullptr)
    {
        std::lock_guard<std::mutex> lock(rig->m_Mutex);
        // Frames are reused, so the same pointer can be entered several times with different time
        // stamps.
        rig->m_Parsed.emplace_back(frame, pts->uPts90k);
    }
}

void DecoderRig::OnDisplay(AL_TBuffer* frame, t_InfoDecode* info, void* user)
{
    auto* rig = static_cast<DecoderRig*>(user);
    // Both pointers null mark the end of the stream, and this is what lets Flush return.
    if (frame == nullptr && info == nullptr)
    {
        {
            std::lock_guard<std::mutex> lock(rig->m_Mutex);
            rig->m_Flushed = true;
        }
        rig->m_Cv.notify_all();
        return;
    }
    Shown_t shown;
    shown.fourCC = AL_PixMapBuffer_GetFourCC(frame);
    shown.size = info->tDim;
    shown.outputId = info->uOutputID;
    shown.error = AL_Decoder_GetFrameError(rig->m_Decoder, frame);
    // The hash is taken before the mutex is locked, so readers do not wait for it, and before the
    // frame goes back to the decoder.
    shown.md5 = Md5Of(frame, info->tDim);
    if (const auto* hdr = static_cast<const AL_THDRMetaData*>(AL_Buffer_GetMetaData(frame, AL_META_TYPE_HDR)))
    {
        shown.hasHdr = true;
        shown.seis = hdr->tHDRSEIs;
    }
    {
        std::lock_guard<std::mutex> lock(rig->m_Mutex);
        // Searched from the newest entry, as a reused frame has older ones: with (A, 0), (B,
        // 3000), (A, 6000), frame A gets 6000. Without a match hasPts is not set.
        for (auto it = rig->m_Parsed.rbegin(); it != rig->m_Parsed.rend(); ++it)
        {
            if (it->first == frame)
            {
                shown.hasPts = true;
                shown.pts90k = it->second;
                break;
            }
        }
        rig->m_Shown.push_back(shown);
    }
    // Comes last, because the decoder may write a new picture into the frame once it has it back.
    AL_Decoder_PutDisplayPicture(rig->m_Decoder, frame);
}

void DecoderRig::OnError(AL_ERR error, void* user)
{
    auto* rig = static_cast<DecoderRig*>(user);
    std::lock_guard<std::mutex> lock(rig->m_Mutex);
    // Kept in order of arrival, so the first element is the first error reported.
    rig->m_Errors.push_back(error);
}
