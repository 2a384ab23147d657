/*
 * Drives one encoder channel for a test, from settings to the collected stream. The constructor
 * builds the parts in the order they depend on each other and leaves a text in m_Error on failure,
 * so Ok() is checked before the first Encode. Encode and Flush run on the test's thread; OnEncoded
 * is the channel's callback and shares the stream, the deliveries and the flush flag with them
 * under m_Mutex. Stream buffers circulate: the constructor hands them over, and OnEncoded returns
 * each one after copying its sections.
 */
#include "codecunit/tests/EncoderRig.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>

#include "codecunit/AlScheduler.h"
#include "codecunit/TenBitPacking.h"

namespace
{

constexpr const char* ENCODER_DEVICE = "/dev/allegroIP";
constexpr uint32_t ENCODER_SOURCE_BUFFERS = 16;
constexpr uint16_t SECTIONS = 404;

}  // namespace

EncoderRig::EncoderRig(const EncodeSetup_t& setup)
{
    m_Allocator = AL_DmaAlloc_Create(ENCODER_DEVICE);
    m_Scheduler =
        m_Allocator ? AL_SchedulerMcu_Create(AL_GetHardwareDriver(), m_Allocator, ENCODER_DEVICE) : nullptr;
    // Without an allocator the scheduler stays null too, so one test covers both failures.
    if (m_Scheduler == nullptr)
    {
        m_Error = "no allocator or scheduler";
        return;
    }
    AL_TEncSettings settings;
    AL_Settings_SetDefaults(&settings);
    AL_TEncChanParam& c = settings.tChParam[0];
    c.uEncWidth = c.uSrcWidth = setup.width;
    c.uEncHeight = c.uSrcHeight = setup.height;
    c.ePicFormat = setup.picFormat;
    c.uSrcBitDepth = AL_GET_BITDEPTH_LUMA(setup.picFormat);
    c.eProfile = setup.profile;
    c.uLevel = setup.level;
    c.uTier = 0;
    c.uNumSlices = setup.slices;
    c.bSubframeLatency = setup.perSlice;
    c.tGopParam.eMode = setup.gopMode;
    c.tGopParam.uGopLength = setup.gopLength;
    c.tGopParam.uNumB = setup.numB;
    c.tGopParam.uFreqIDR = setup.freqIdr;
    c.tGopParam.eGdrMode = setup.gdr;
    c.tGopParam.uFreqRP = setup.gopLength;
    c.tRCParam.eRCMode = setup.rateControl;
    // Both times are in 90 kHz ticks: 500 * 90 = 45000 is half a second, and the buffer size below
    // is one second.
    c.tRCParam.uInitialRemDelay = 500 * 90;
    c.tRCParam.uCPBSize = 1000 * 90;
    c.tRCParam.uTargetBitRate = setup.bitRate;
    c.tRCParam.uMaxBitRate = setup.bitRate;
    c.tRCParam.uFrameRate = setup.frameRate;
    c.tRCParam.uClkRatio = 1000;
    if (setup.hdr)
    {
        settings.uEnableSEI |= AL_SEI_MDCV | AL_SEI_CLL;
        settings.eColourDescription = AL_COLOUR_DESC_BT_2020;
        settings.eTransferCharacteristics = AL_TRANSFER_CHARAC_BT_2100_PQ;
        settings.eColourMatrixCoeffs = AL_COLOUR_MAT_COEFF_BT_2100_YCBCR;
    }
    // Comes after the assignments above, because it completes the settings from the values already
    // chosen.
    AL_Settings_SetDefaultParam(&settings);
    const e_ChromaMode chroma = AL_GET_CHROMA_MODE(c.ePicFormat);
    const AL_TPicFormat format = AL_EncGetSrcPicFormat(
        chroma, c.uSrcBitDepth, AL_GetSrcStorageMode(c.eSrcMode), AL_IsSrcCompressed(c.eSrcMode));
    m_FourCC = AL_GetFourCC(format);
    // Any non-zero result of the first check refuses the settings; the second refuses only on -1,
    // so its other results let the run go on.
    if (AL_Settings_CheckValidity(&settings, &c, stdout) != 0 ||
        AL_Settings_CheckCoherency(&settings, &c, m_FourCC, stdout) == -1)
    {
        m_Error = "settings refused";
        return;
    }
    const AL_ERR created =
        AL_Encoder_Create(&m_Encoder, m_Scheduler, m_Allocator, &settings, {&OnEncoded, this});
    if (AL_IS_ERROR_CODE(created))
    {
        m_Error = std::string("create: ") + AL_Codec_ErrorToString(created);
        return;
    }
    if (setup.hdr && !AL_Encoder_SetHDRSEIs(m_Encoder, &setup.seis))
    {
        m_Error = "HDR SEI messages refused";
        return;
    }

    // Source pool, laid out as the calling code lays it out.
    m_SourcePool.SetFormat({c.uSrcWidth, c.uSrcHeight}, m_FourCC);
    const int32_t pitch =
        AL_EncGetMinPitch(c.uSrcWidth, AL_GetBitDepth(m_FourCC), AL_GetStorageMode(m_FourCC));
    // Rounds up to a multiple of 8 lines: 720 stays 720, 1082 becomes 1088.
    const int32_t alignedHeight = (c.uSrcHeight + 7) / 8 * 8;
    std::vector<AL_TPlaneDescription> planes;
    uint32_t size = 0;
    for (AL_EPlaneId plane : AL_Plane_GetBufferPixelPlanes(format.eChromaOrder))
    {
        // The plane's record takes its own pitch, while the size function below is given the luma
        // pitch for either plane.
        const int32_t planePitch = plane == AL_PLANE_Y ? pitch : AL_GetChromaPitch(m_FourCC, pitch);
        // The size summed so far is this plane's offset, so the planes lie back to back in one
        // chunk.
        planes.push_back({plane, size, planePitch});
        size += AL_GetAllocSizeSrc_PixPlane(c.eSrcMode, pitch, alignedHeight, chroma, plane);
    }
    m_SourcePool.AddChunk(size, planes);
    if (!m_SourcePool.Init(m_Allocator, ENCODER_SOURCE_BUFFERS, "input"))
    {
        m_Error = "source pool";
        return;
    }

    // Stream pool, its buffers handed to the channel.
    const int32_t streamSize =
        setup.streamBufferSize != 0
            ? static_cast<int32_t>(setup.streamBufferSize)
            : AL_GetMitigatedMaxNalSize({c.uEncWidth, c.uEncHeight}, chroma, c.uSrcBitDepth);
    // With per-slice output, 4 slices give 8 buffers.
    const uint32_t count =
        setup.sinkBuffers != 0 ? setup.sinkBuffers : (setup.perSlice ? setup.slices * 2u : 2u);
    const AL_TBufPoolConfig config{count, static_cast<size_t>(streamSize), "stream",
                                   AL_StreamMetaData_Create(SECTIONS)};
    // A negative size has already become a huge size_t in config, so it is tested before the pool
    // is asked for memory.
    if (streamSize < 0 || !AL_BufPool_Init(&m_StreamPool, m_Allocator, &config))
    {
        m_Error = "stream pool";
        return;
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        AL_TBuffer* stream = AL_BufPool_GetBuffer(&m_StreamPool, AL_BUF_MODE_NONBLOCK);
        if (stream == nullptr || !AL_Encoder_PutStreamBuffer(m_Encoder, stream))
        {
            m_Error = "stream buffers";
        }
        AL_Buffer_Unref(stream);
    }
}

EncoderRig::~EncoderRig()
{
    // The channel goes first, as its callback uses this object and its buffers come from the
    // pools. The allocator goes last, since the pools and the scheduler were made with it.
    AL_Encoder_Destroy(m_Encoder);
    m_SourcePool.Uninit();
    AL_BufPool_Deinit(&m_StreamPool);
    AL_IEncScheduler_Destroy(m_Scheduler);
    AL_Allocator_Destroy(m_Allocator);
}

bool EncoderRig::Encode(const std::function<void(AL_TBuffer*)>& fill, uint32_t index)
{
    AL_TBuffer* source = AL_BufPool_GetBuffer(m_SourcePool.GetPool(), AL_BUF_MODE_BLOCK);
    if (source == nullptr)
    {
        return false;
    }
    fill(source);
    auto* pts = static_cast<AL_TPtsMetaData*>(AL_Buffer_GetMetaData(source, AL_META_TYPE_PTS));
    // A buffer that comes round again may still carry its record, so one is added only when
    // missing and the times are overwritten either way.
    if (pts == nullptr)
    {
        pts = AL_PtsMetaData_Create(0, 0, 0, 0);
        if (!AL_Buffer_AddMetaData(source, pts))
        {
            // The buffer did not take the record, so it is still owned here.
            AL_MetaData_Destroy(pts);
            AL_Buffer_Unref(source);
            return false;
        }
    }
    // All four fields give one time at 60 pictures a second. Index 90 is 1 s and 30 * 16666667 =
    // 500000010 ns, 135000 ticks at 90 kHz and 40500000 at 27 MHz.
    pts->uSeconds = index / 60;
    pts->uNanoseconds = index % 60 * 16666667;
    pts->uPts90k = index * 1500;
    // Widened before multiplying: a 32-bit product would wrap from index 9545 on.
    pts->uPts27M = uint64_t{index} * 450000;
    const bool queued = AL_Encoder_Process(m_Encoder, source, nullptr);
    AL_Buffer_Unref(source);
    return queued;
}

bool EncoderRig::Flush(std::chrono::milliseconds limit)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Cleared before the flush is requested, since the confirmation may arrive before the wait
        // below starts and would otherwise be wiped out.
        m_Flushed = false;
    }
    if (!AL_Encoder_Process(m_Encoder, nullptr, nullptr))
    {
        return false;
    }
    std::unique_lock<std::mutex> lock(m_Mutex);
    // Every delivery wakes this wait, so the flag decides; false means the limit ran out.
    return m_Cv.wait_for(lock, limit, [this] { return m_Flushed; });
}

void EncoderRig::OnFlushConfirmed(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_OnFlushConfirmed = std::move(hook);
}

std::vector<uint8_t> EncoderRig::Stream() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Returns a copy, because the callback may grow the vector once the lock is released.
    return m_Stream;
}

std::vector<Delivery_t> EncoderRig::Deliveries() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Deliveries;
}

// Both pointers set mean coded data, both null the end of a flush. A call with just one of them is
// recorded, but adds no bytes and gives no buffer back.
void EncoderRig::OnEncoded(void* user, AL_TBuffer* stream, const AL_TBuffer* source, int)
{
    auto* rig = static_cast<EncoderRig*>(user);
    Delivery_t delivery;
    delivery.stream = stream != nullptr;
    delivery.source = source != nullptr;
    delivery.error = AL_Encoder_GetLastError(rig->m_Encoder);
    // A Linux thread name has at most 15 characters and a terminator.
    char thread[16] = {};
    delivery.channelThread = ::pthread_getname_np(::pthread_self(), thread, sizeof(thread)) == 0 &&
                             std::string(thread) == "QVL-AlEnc";
    if (const auto* pts =
            static_cast<const AL_TPtsMetaData*>(AL_Buffer_GetMetaData(source, AL_META_TYPE_PTS)))
    {
        delivery.sourcePts90k = pts->uPts90k;
    }
    std::vector<uint8_t> bytes;
    if (stream != nullptr && source != nullptr && !AL_IS_ERROR_CODE(delivery.error))
    {
        const auto* meta =
            static_cast<const AL_TStreamMetaData*>(AL_Buffer_GetMetaData(stream, AL_META_TYPE_STREAM));
        for (uint16_t i = 0; meta != nullptr && i < meta->uNumSection; ++i)
        {
            const AL_TStreamSection& section = meta->pSections[i];
            delivery.sections.push_back(section);
            // Sections are joined in list order, each from its own offset, whatever lies between
            // them in the buffer.
            const uint8_t* data = AL_Buffer_GetData(stream) + section.uOffset;
            bytes.insert(bytes.end(), data, data + section.uLength);
        }
    }
    std::function<void()> confirmed;
    {
        std::lock_guard<std::mutex> lock(rig->m_Mutex);
        confirmed = rig->m_OnFlushConfirmed;
    }
    if (stream == nullptr && source == nullptr && confirmed)
    {
        // Runs without m_Mutex, so the hook may call Stream() or Deliveries(), which lock it. This
        // confirmation is not yet among the deliveries then.
        confirmed();
    }
    {
        std::lock_guard<std::mutex> lock(rig->m_Mutex);
        rig->m_Stream.insert(rig->m_Stream.end(), bytes.begin(), bytes.end());
        rig->m_Deliveries.push_back(delivery);
        // Once set, the flag survives later deliveries; only the next Flush clears it.
        rig->m_Flushed = rig->m_Flushed || (stream == nullptr && source == nullptr);
    }
    rig->m_Cv.notify_all();
    // Comes after the copying above, as the channel may overwrite the buffer once it has it.
    // Buffers of failed pictures go back too, or the channel would run short.
    if (stream != nullptr && source != nullptr && !AL_Encoder_PutStreamBuffer(rig->m_Encoder, stream))
    {
        ADD_FAILURE() << "the channel took its stream buffer back only once";
    }
}

void EncoderRig::FillNv12(AL_TBuffer* buffer, const uint8_t* frame, int width, int height, bool is422)
{
    uint8_t* luma = AL_PixMapBuffer_GetPlaneAddress(buffer, AL_PLANE_Y);
    uint8_t* chroma = AL_PixMapBuffer_GetPlaneAddress(buffer, AL_PLANE_UV);
    const int32_t lumaPitch = AL_PixMapBuffer_GetPlanePitch(buffer, AL_PLANE_Y);
    const int32_t chromaPitch = AL_PixMapBuffer_GetPlanePitch(buffer, AL_PLANE_UV);
    for (int line = 0; line < height; ++line)
    {
        // Copied line by line, because the buffer's pitch may exceed the width while the raw frame
        // has no padding.
        std::memcpy(luma + line * lumaPitch, frame + line * width, width);
    }
    const uint8_t* in = frame + width * height;
    // A chroma line holds width / 2 CbCr pairs, so it is width bytes long; 4:2:0 has half as many
    // lines as luma, 4:2:2 the same number.
    for (int line = 0; line < (is422 ? height : height / 2); ++line)
    {
        std::memcpy(chroma + line * chromaPitch, in + line * width, width);
    }
}

void EncoderRig::FillPacked(AL_TBuffer* buffer, const uint16_t* frame, int width, int height, bool is422)
{
    uint8_t* luma = AL_PixMapBuffer_GetPlaneAddress(buffer, AL_PLANE_Y);
    uint8_t* chroma = AL_PixMapBuffer_GetPlaneAddress(buffer, AL_PLANE_UV);
    const int32_t lumaPitch = AL_PixMapBuffer_GetPlanePitch(buffer, AL_PLANE_Y);
    const int32_t chromaPitch = AL_PixMapBuffer_GetPlanePitch(buffer, AL_PLANE_UV);
    for (int line = 0; line < height; ++line)
    {
        // The frame advances in 16-bit samples, the buffer in bytes.
        CodecUnit::PackTenBitLine(frame + line * width, width, luma + line * lumaPitch);
    }
    const int chromaLines = is422 ? height : height / 2;
    const uint16_t* cb = frame + width * height;
    // The frame is planar: at 1280x720 in 4:2:0, cb starts at sample 921600 and cr 640 * 360 =
    // 230400 later, at 1152000.
    const uint16_t* cr = cb + width / 2 * chromaLines;
    for (int line = 0; line < chromaLines; ++line)
    {
        // The line offset is line * width halved, which matches the plane size above only for an
        // even width.
        CodecUnit::PackTenBitChromaLine(cb + line * width / 2, cr + line * width / 2, width / 2,
                                        chroma + line * chromaPitch);
    }
}
