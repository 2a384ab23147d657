/*
 * Runs one H.264 or H.265 channel of the codec unit: pictures enter through a queue, and coded
 * bytes leave as fragments or whole access units. Configure only stores settings and queues an
 * empty picture; the encode thread builds the channel and its buffer pools when it reaches that
 * picture, so a new configuration keeps its place among the queued pictures. The codec unit
 * answers through a callback that feeds the subscribers and gives the stream buffer back. Drain
 * ends waiting requests, queues a zero-size picture as flush, waits for its confirmation and
 * destroys the channel. The handle mutex keeps that destruction apart from calls that use the
 * channel.
 */
#include "codec/VcuEncoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <log4cpp/Category.hh>

#include "cmf/PictureInfo.h"
#include "codec/VcuConversions.h"
#include "codec/VcuPictureInfo.h"
#include "codecunit/AlAllocator.h"
#include "codecunit/AlError.h"
#include "codecunit/AlMetaData.h"
#include "codecunit/AlPixMapBuffer.h"
#include "codecunit/AlScheduler.h"
#include "xp/Time.h"

namespace
{
using Cmf::PictureInfo_t;
using Cmf::VideoCodecInfo_t;

// The constructor copies these eight bytes into the timestamp record once; PutFragment rewrites
// only the three words behind them, at offsets 8, 12 and 16.
constexpr uint8_t TIMESTAMP_RECORD_HEAD[] = {0x00, 0x00, 0x01, 0x0C, 0xAB, 0xCD, 0xEF, 0x80};
// A 27 MHz clock makes 27,000,000 / 1,000,000 = 27 ticks in a microsecond.
constexpr uint32_t TICKS_27M_PER_US = 27;
// CPB_CLOCK_UNITS counts ticks per second, so a thousandth of it turns milliseconds into ticks.
constexpr uint32_t MS_TO_90K = VcuEncoder::CPB_CLOCK_UNITS / 1000;
constexpr uint32_t KBIT = 1000;
// Picture sizes at and above which H.265 4:2:2 keeps the source prefetch.
constexpr uint64_t PREFETCH_MIN_WIDTH = 3840;
constexpr uint64_t PREFETCH_MIN_HEIGHT = 2160;
constexpr uint64_t PREFETCH_MIN_RATE = 50;
// The byte that closes a filler data unit in both standards: a stop bit of 1 and seven zero bits.
constexpr uint32_t FILLER_TAIL = 0x80;

// The system runs one encoder at a time, so these belong to the process: the presentation time of
// the access unit being delivered (callback thread only), the time of the previous RequestPicture
// (capture thread only) and the once-flag of RequestPicture's two failure lines.
std::atomic<int64_t> g_CurrentPts{0};
// 0 means that no request has been made yet; RequestPicture then logs an interval of 0.
std::atomic<uint64_t> g_PreviousRequestUs{0};
// Set by the first failure, so that a capture input asking again and again does not flood the log;
// the next successful request clears it.
std::atomic<bool> g_RequestFailureReported{false};

// Writes the most significant byte first whatever the host's byte order: 0x01020304 becomes 01 02
// 03 04. The caller provides four writable bytes.
void PutBigEndian(unsigned char* to, uint32_t value)
{
    to[0] = static_cast<unsigned char>(value >> 24);
    to[1] = static_cast<unsigned char>(value >> 16);
    to[2] = static_cast<unsigned char>(value >> 8);
    to[3] = static_cast<unsigned char>(value);
}

// Builds the value in a function so that the constructor can set m_CodecInfo in its initialiser
// list. The kind is the same for both codecs.
VideoCodecInfo_t MakeCodecInfo()
{
    VideoCodecInfo_t info;
    info.kind = VideoCodecInfo_t::KIND_AVC_HEVC;
    return info;
}

// Recognises the picture that Configure queues. IsEmpty is asked first, so the picture information
// is read only when there is some.
bool IsEmptyPicture(const Cmf::Picture& picture)
{
    return picture.IsEmpty() || picture.GetInfo()->pixelFormat.format == PictureInfo_t::PIXEL_FORMAT_NONE;
}

// Reads the information without a check, so Encode must rule out an empty picture first. That
// order also matters because a configuration picture has no size either and would pass for a
// flush.
bool IsFlushPicture(const Cmf::Picture& picture)
{
    return picture.GetInfo()->width == 0 || picture.GetInfo()->height == 0;
}

// Null when the buffer carries no section list; both delivery methods then give up on the buffer.
const AL_TStreamMetaData* StreamSections(const AL_TBuffer* stream)
{
    return static_cast<const AL_TStreamMetaData*>(AL_Buffer_GetMetaData(stream, AL_META_TYPE_STREAM));
}

// Null when no capture time was attached, as with a source buffer whose record could not be
// created. Callers must have a fallback.
const AL_TPtsMetaData* PtsRecord(const AL_TBuffer* buffer)
{
    return static_cast<const AL_TPtsMetaData*>(AL_Buffer_GetMetaData(buffer, AL_META_TYPE_PTS));
}

// Works in unsigned ticks, so the time must not lie ahead of the clock, or the difference wraps to
// a huge value. 270,000 ticks give 10,000 µs.
uint64_t MicrosecondsSince(int64_t pts27M)
{
    return (XP::Time::GetTicks27M() - static_cast<uint64_t>(pts27M)) / TICKS_27M_PER_US;
}
}  // namespace

// The thread is started last because Encode uses the allocator, the scheduler and the settings
// prepared before it. A failure in Init or in the thread start is only logged: the object still
// exists, but creates no context or takes no pictures.
VcuEncoder::VcuEncoder(Vcu::Codec_e codec)
    : m_Log(log4cpp::Category::getInstance(codec == Vcu::CODEC_HEVC ? "qvl.vcuhevcencoder"
                                                                    : "qvl.vcuavcencoder")),
      m_Codec(codec),
      m_CodecInfo(MakeCodecInfo()),
      m_Thread(XP::MakeFunctor(&VcuEncoder::Encode, this),
               codec == Vcu::CODEC_HEVC ? "QVL-VcuHevcEnc" : "QVL-VcuAvcEnc",
               XP::CThread::GetHighestPriority(XP::CThread::POLICY_FIFO), XP::CThread::POLICY_FIFO)
{
    AL_Settings_SetDefaults(&m_Settings);
    std::copy(std::begin(TIMESTAMP_RECORD_HEAD), std::end(TIMESTAMP_RECORD_HEAD), m_TimestampRecord.begin());
    Init();
    m_Thread.SetAffinity(THREAD_CPU);
    if (!m_Thread.Run())
    {
        m_Log.error("VcuEncoder: the encode thread %s could not be started", m_Thread.GetName().c_str());
    }
}

// Teardown follows the dependencies: the flush needs the encode thread, the channel needs the
// scheduler and the pools, and all of them rest on the allocator.
VcuEncoder::~VcuEncoder()
{
    m_Log.debug("~VcuEncoder: destruct");
    Drain();
    // Not before Drain, since this thread is the one that takes the flush picture off the queue
    // and passes it on.
    m_Thread.Cancel();
    if (m_SyncIpState)
    {
        m_SyncIp.Stop();
    }
    // A context that Drain left (the encoder was configured but never started) still has the
    // codec unit's channel, whose callbacks would reach a destroyed object.
    if (m_Handle.load() != nullptr)
    {
        DeleteEncoderContext();
    }
    // Queued pictures can hold source buffers, which they give back when they are dropped. That
    // has to happen while the source pool still exists.
    m_Queue.Clear();
    AL_BufPool_Deinit(&m_SinkPool);
    if (const auto pool = SrcPool())
    {
        pool->Uninit();
    }
    // The reverse of Init: the scheduler was created on the allocator, so the allocator goes last.
    AL_IEncScheduler_Destroy(m_Scheduler);
    AL_Allocator_Destroy(m_Allocator);
}

// The scheduler is built on the allocator, hence the early return. After a failure the members
// stay as they are and the error shows again when a context is created.
void VcuEncoder::Init()
{
    m_Allocator = AL_DmaAlloc_Create(VCU_ENC_DEVICE);
    if (m_Allocator == nullptr)
    {
        m_Log.error("Init: VCU DMA alloc failed");
        return;
    }
    m_Scheduler = AL_SchedulerMcu_Create(AL_GetHardwareDriver(), m_Allocator, VCU_ENC_DEVICE);
    if (m_Scheduler == nullptr)
    {
        m_Log.error("Init: VCU Scheduler create failed");
    }
}

// An expert record is stored as it is. Any other record supplies only bitrate, picture, profile,
// level and a few switches, from which the rest is derived. Nothing reaches the codec unit here;
// that happens on the encode thread in ApplyConfiguration.
void VcuEncoder::Configure(const Cmf::VideoEncoder::VideoEncoderConfig_t& config)
{
    // Cleared first, so that RequestPicture hands out no more buffers of the old format while the
    // new configuration is on its way.
    m_ContextReady = false;
    // The pointer form of the cast gives null for a plain base record instead of throwing; the
    // code below then uses defaults wherever it would read the caller's own fields.
    const auto* caller = dynamic_cast<const VcuEncodeConfig_t*>(&config);
    if (caller != nullptr && caller->expertModeState)
    {
        m_Log.debug("Configure: expert mode config");
        std::lock_guard<XP::CMutex> lock(m_ConfigMutex);
        m_Config = *caller;
    }
    else
    {
        m_Log.debug("Configure: simple mode config");
        std::lock_guard<XP::CMutex> lock(m_ConfigMutex);
        VcuEncodeConfig_t& c = m_Config;
        // Starts again from the defaults, so no field of an earlier expert configuration survives
        // into simple mode.
        c = VcuEncodeConfig_t();
        c.bitrate = config.bitrate;
        c.maxBitrate = config.maxBitrate;
        c.picture = config.picture;
        c.encodeMode = caller != nullptr ? caller->encodeMode : 1;
        c.autoBitrate = caller != nullptr ? caller->autoBitrate : true;
        const bool highQuality = c.encodeMode == 1;
        const auto bitrate = static_cast<uint32_t>(c.bitrate);
        c.minQpI = c.minQpP = c.minQpB = 0;
        c.maxQpI = static_cast<int32_t>(CaculateMaxQp(AL_SLICE_I, highQuality, c.autoBitrate, bitrate));
        c.maxQpP = static_cast<int32_t>(CaculateMaxQp(AL_SLICE_P, highQuality, c.autoBitrate, bitrate));
        c.maxQpB = static_cast<int32_t>(CaculateMaxQp(AL_SLICE_B, highQuality, c.autoBitrate, bitrate));

        // Whole frames per second, rounded down: 60000/1001 gives 59. A zero denominator gives 0
        // instead of a division fault.
        const uint64_t fps =
            c.picture.frameRateDen != 0 ? c.picture.frameRateNum / c.picture.frameRateDen : 0;
        const bool cbr = c.encodeMode == 2;
        // One second of pictures for CBR, two for low latency: with 59 from above, 59 or 118. IDR
        // and refresh intervals below take the same value.
        c.gopLength = static_cast<uint32_t>(cbr ? fps : 2 * fps);
        c.rateCtrlMode = cbr ? VCU_RATE_CTRL_CBR : VCU_RATE_CTRL_LOW_LATENCY;
        c.maxPictureSizeKbI = cbr ? 25000 : 2500;
        c.maxPictureSizeKbP = 2500;
        c.maxPictureSizeKbB = 2500;
        c.gopCtrlMode = cbr ? VCU_GOP_CTRL_DEFAULT : VCU_GOP_CTRL_LOW_DELAY_P;
        c.freqIdr = static_cast<int32_t>(c.gopLength);
        c.freqRp = c.gopLength;
        // The slice count also decides the number of stream buffers in low latency, see
        // InitSinkBufPool.
        c.numSlices = cbr ? 2 : 8;

        const bool avc = m_Codec == Vcu::CODEC_AVC;
        c.profile = config.profile;
        // Checked against the codec of this encoder, so a profile that belongs to the other
        // standard is replaced as well. Expert mode has no such replacement; there WriteSettings
        // leaves the default in place.
        if (!CheckVcuCodecProfile(c.profile, avc))
        {
            const auto fallback =
                avc ? VideoCodecInfo_t::PROFILE_M4_HIGH422 : VideoCodecInfo_t::PROFILE_MH_MAIN422_10;
            m_Log.debug("Configure: Profile %d not valid. Set profile to %d", c.profile, fallback);
            c.profile = fallback;
        }
        c.level = config.level;
        if (!CheckVcuCodecLevel(c.level, avc))
        {
            const auto fallback = avc ? VideoCodecInfo_t::LEVEL_5_2 : VideoCodecInfo_t::LEVEL_5_1;
            m_Log.debug("Configure: Level %d not valid. Set level to %d", c.level, fallback);
            c.level = fallback;
        }
        // The codec unit fails to create an H.265 4:2:2 channel below 2160p50 with the prefetch on.
        c.prefetchState = true;
        // H.265 1920x1080 in 4:2:2 turns the prefetch off; 3840x2160 with a rate of 60 keeps it.
        // One dimension below its limit is enough. H.264 and other chroma formats are not
        // affected.
        if (!avc && Cmf::GetPictureChroma(c.picture.pixelFormat) == PictureInfo_t::CHROMA_FORMAT_422 &&
            (c.picture.width < PREFETCH_MIN_WIDTH || c.picture.height < PREFETCH_MIN_HEIGHT ||
             c.picture.frameRateNum < PREFETCH_MIN_RATE))
        {
            c.prefetchState = false;
            m_Log.debug(
                "Configure: The vcu create will be failure when enable frame buffer, diable frame "
                "buffer to avoid error.");
        }
        // A base record cannot carry HDR10 metadata; the defaults set above then stay.
        if (caller != nullptr)
        {
            c.hdr10Meta = caller->hdr10Meta;
        }
    }

    // These apply in both modes. A simple configuration does not copy them into m_Config, so the
    // members are the values to read. With a base record every log and the synchronisation channel
    // are off.
    m_LogFreq = caller != nullptr ? caller->logFreq : 0;
    m_LogDetailedState = caller != nullptr && caller->logDetailedState;
    m_LogDelayTarget = caller != nullptr ? caller->logDelayTarget : 0;
    m_LogDelayTolerance = caller != nullptr ? caller->logDelayTolerance : 0;
    m_LogFrameDurationMaxTolerance = caller != nullptr ? caller->logFrameDurationMaxTolerance : 0;
    m_SyncIpState = caller != nullptr && caller->syncIpState;

    // Both flags must be set before the picture is queued: the encode thread may take it at once,
    // and would otherwise find the old configuration marked as applied or have its cleared pending
    // flag set again.
    m_ConfigApplied = false;
    m_ContextPending = true;
    m_Log.debug("Configure: Configure VCU encoder");
    if (m_SyncIpState)
    {
        m_SyncIp.Start();
    }
    // A picture without pixel format is the signal for ApplyConfiguration. It goes through the
    // blocking Queue, since a dropped one would leave the new configuration unused.
    Queue(Cmf::Picture(std::make_shared<PictureInfo_t>(), Cmf::Pcr(), false));
}

// Translates the configuration into the first channel of m_Settings. It must follow
// AL_Settings_SetDefaults, because some fields are only added to or left alone, and must precede
// the validity checks. The result tells the caller whether HDR10 messages are to be handed over
// once the channel exists.
bool VcuEncoder::WriteSettings(const VcuEncodeConfig_t& config)
{
    AL_TEncChanParam& channel = m_Settings.tChParam[0];
    const PictureInfo_t& picture = config.picture;
    bool hdr10 = false;
    // One valid part is enough to switch on both messages and the BT.2020 / PQ colour description.
    if (config.hdr10Meta.masteringDisplayValid || config.hdr10Meta.contentLightLevelValid)
    {
        hdr10 = true;
        m_Settings.uEnableSEI |= AL_SEI_MDCV | AL_SEI_CLL;
        m_Settings.eColourDescription = AL_COLOUR_DESC_BT_2020;
        m_Settings.eTransferCharacteristics = AL_TRANSFER_CHARAC_BT_2100_PQ;
        m_Settings.eColourMatrixCoeffs = AL_COLOUR_MAT_COEFF_BT_2100_YCBCR;
    }
    // Source and coded size are the same: nothing is scaled. Both are 16 bits wide, so larger
    // dimensions would be cut.
    channel.uEncWidth = channel.uSrcWidth = static_cast<uint16_t>(picture.width);
    channel.uEncHeight = channel.uSrcHeight = static_cast<uint16_t>(picture.height);
    channel.ePicFormat = ConvertVideoFormatToVcuPicFormat(picture.pixelFormat.format);
    channel.uSrcBitDepth = static_cast<uint8_t>(Cmf::GetPictureBitDepth(picture.pixelFormat));
    const bool avc = m_Codec == Vcu::CODEC_AVC;
    // If either value does not suit the codec, all three fields keep their defaults, so that
    // profile, level and tier stay a matching set. Tiers exist only in H.265.
    if (CheckVcuCodecProfile(config.profile, avc) && CheckVcuCodecLevel(config.level, avc))
    {
        channel.eProfile = static_cast<uint32_t>(ConvertVideoProfileToVcuProfile(config.profile));
        channel.uLevel = ConvertVideoLevelToVcuLevel(config.level);
        channel.uTier =
            avc ? 0 : ConvertVideoTierToVcuTier(static_cast<VideoCodecInfo_t::Tier_e>(config.hevcTier));
    }
    channel.uNumSlices = static_cast<uint16_t>(config.numSlices);
    // Low latency delivers parts of a picture before the whole is coded; InitSinkBufPool sizes its
    // pool by this flag.
    channel.bSubframeLatency = config.rateCtrlMode == VCU_RATE_CTRL_LOW_LATENCY;

    AL_TGopParam& gop = channel.tGopParam;
    gop.eMode = ConvertGopCtrlMode(config.gopCtrlMode);
    gop.uGopLength = static_cast<uint16_t>(config.gopLength);
    gop.uNumB = static_cast<uint8_t>(config.numBFrames);
    gop.uFreqIDR = static_cast<uint32_t>(config.freqIdr);
    gop.eGdrMode = ConvertGdrMode(config.gopGdrMode);
    gop.uFreqRP = config.freqRp;

    AL_TRCParam& rc = channel.tRCParam;
    // Delay and buffer size are durations in ticks of the CPB clock, not amounts of data.
    rc.uInitialRemDelay = config.initialDelayMs * MS_TO_90K;
    rc.uCPBSize = config.cpbSizeMs * MS_TO_90K;
    rc.eRCMode = ConvertRateCtrlMode(config.rateCtrlMode);
    rc.uTargetBitRate = static_cast<uint32_t>(config.bitrate);
    rc.uMaxBitRate = config.maxBitrate;
    // Fractional rates are split into a whole rate and a clock ratio: 60000/1001 becomes 60 with
    // 1001, which is 60 * 1000 / 1001 = 59.94. Other rates pass their numerator with a ratio of
    // 1000, so 50/1 becomes 50 and 1000.
    if (picture.frameRateDen == 1001)
    {
        rc.uFrameRate = static_cast<uint16_t>(picture.frameRateNum / 1000);
        rc.uClkRatio = 1001;
    }
    else
    {
        rc.uFrameRate = static_cast<uint16_t>(picture.frameRateNum);
        rc.uClkRatio = 1000;
    }
    rc.iInitialQP = static_cast<int16_t>(config.sliceQp);
    rc.iMinQP[AL_SLICE_B] = static_cast<int16_t>(config.minQpB);
    rc.iMinQP[AL_SLICE_P] = static_cast<int16_t>(config.minQpP);
    rc.iMinQP[AL_SLICE_I] = static_cast<int16_t>(config.minQpI);
    rc.iMaxQP[AL_SLICE_B] = static_cast<int16_t>(config.maxQpB);
    rc.iMaxQP[AL_SLICE_P] = static_cast<int16_t>(config.maxQpP);
    rc.iMaxQP[AL_SLICE_I] = static_cast<int16_t>(config.maxQpI);
    rc.uMaxPictureSize[AL_SLICE_B] = config.maxPictureSizeKbB * KBIT;
    rc.uMaxPictureSize[AL_SLICE_P] = config.maxPictureSizeKbP * KBIT;
    rc.uMaxPictureSize[AL_SLICE_I] = config.maxPictureSizeKbI * KBIT;
    // The default mode, VCU_QP_MODE_AUTO, is 1 and so reads row 2, word 0x400. Bit 11 is clear,
    // which gives control value 1 + 0 = 1, and the low byte is zero, which gives no QP table.
    GetQpCtrlMode(config.codecUnitQpMode, channel.eQpCtrlMode, channel.eQpTableMode);
    channel.uSrcPrefetch = config.prefetchState ? 1 : 0;

    m_Log.debug("AllocateEncoderContext: chan: %d %d %d %d %d", channel.ePicFormat, channel.uSrcBitDepth,
                channel.eProfile, channel.uLevel, channel.uNumSlices);
    m_Log.debug("AllocateEncoderContext: gop: %d %d %d %d %d", gop.uGopLength, gop.uFreqIDR, gop.uNumB,
                gop.eMode, gop.eGdrMode);
    m_Log.debug("AllocateEncoderContext: rc: %d %d %d %d %d %d %d", rc.uCPBSize, rc.uInitialRemDelay,
                rc.eRCMode, rc.uMaxBitRate, rc.uTargetBitRate, rc.uFrameRate, rc.uClkRatio);
    m_Log.debug("AllocateEncoderContext: rc: minqp %d %d %d, maxqp %d %d %d, picsize %d %d %d",
                rc.iMinQP[AL_SLICE_I], rc.iMinQP[AL_SLICE_P], rc.iMinQP[AL_SLICE_B], rc.iMaxQP[AL_SLICE_I],
                rc.iMaxQP[AL_SLICE_P], rc.iMaxQP[AL_SLICE_B], rc.uMaxPictureSize[AL_SLICE_I],
                rc.uMaxPictureSize[AL_SLICE_P], rc.uMaxPictureSize[AL_SLICE_B]);
    return hdr10;
}

// Called on the encode thread, and only while there is no channel. Each failure before the handle
// is stored returns with m_Handle still null, so the next configuration picture tries again.
bool VcuEncoder::AllocateEncoderContext()
{
    // Works on a copy, so that the mutex is not held while the channel is created and a new
    // Configure need not wait for it.
    VcuEncodeConfig_t config;
    {
        std::lock_guard<XP::CMutex> lock(m_ConfigMutex);
        config = m_Config;
    }
    m_Log.debug("AllocateEncoderContext: Setup VCU encoder: %s",
                Cmf::GetPictureInfoString(config.picture).c_str());
    if (config.picture.pixelFormat.format == PictureInfo_t::PIXEL_FORMAT_NONE)
    {
        m_Log.error("AllocateEncoderContext: VcuEncoder:: Invalid frame! This should never happen");
        return false;
    }
    // The settings outlive a context. Without the reset, the SEI flags that WriteSettings ORs in
    // for an HDR10 stream would stay on for the next one.
    AL_Settings_SetDefaults(&m_Settings);
    const bool hdr10 = WriteSettings(config);
    AL_Settings_SetDefaultParam(&m_Settings);
    // The checks log what they find; the daemon's standard output stays quiet.
    if (AL_Settings_CheckValidity(&m_Settings, &m_Settings.tChParam[0], nullptr) != 0)
    {
        m_Log.error("AllocateEncoderContext: Invalid settings");
        return false;
    }
    // Only -1 ends the attempt; any other result lets the creation go on with the settings as they
    // stand after the call.
    if (AL_Settings_CheckCoherency(&m_Settings, &m_Settings.tChParam[0],
                                   GetVideoFormatFourCC(config.picture.pixelFormat), nullptr) == -1)
    {
        m_Log.fatal("AllocateEncoderContext: Fatal coherency error in settings");
        return false;
    }
    AL_HEncoder handle = nullptr;
    // The channel keeps this object's address for its callbacks, so it has to be destroyed before
    // the object is.
    const AL_ERR created = AL_Encoder_Create(&handle, m_Scheduler, m_Allocator, &m_Settings,
                                             {&VcuEncoder::EncodingCallback, this});
    if (AL_IS_ERROR_CODE(created))
    {
        m_Log.error("AllocateEncoderContext: Create encoder failed: %s, error code: 0x%X",
                    AL_Codec_ErrorToString(created), created);
        return false;
    }
    // Stored before the pools are set up, because InitSinkBufPool already passes its buffers to
    // the channel through m_Handle.
    m_Handle = handle;
    if (hdr10)
    {
        const AL_t_HDRSEIs seis = ConvertHdr10MetaToXilinxHdr10Meta(config.hdr10Meta);
        // A refusal costs only the HDR10 messages; the channel stays in use.
        if (!AL_Encoder_SetHDRSEIs(handle, &seis))
        {
            m_Log.error("AllocateEncoderContext: HDR10 SEI messages refused");
        }
        m_Log.debug("AllocateEncoderContext: Enable HDR10 with SEI flag: %X", m_Settings.uEnableSEI);
    }
    // A pool that could not be filled is logged only: the channel is there and the next
    // configuration picture would not create it again.
    (void)InitSrcBufPool();
    (void)InitSinkBufPool();
    m_FrameCounter = 0;
    // Set last: RequestPicture takes this flag as proof that m_SrcPool is the pool of the new
    // format.
    m_ContextReady = true;
    return true;
}

// Asks the codec library for the source layout that suits the chosen format, then describes a
// buffer as one chunk of memory with its planes one behind the other. RequestPicture relies on the
// single chunk when it derives the chroma address and passes on one file descriptor.
bool VcuEncoder::InitSrcBufPool()
{
    const AL_TEncChanParam& channel = m_Settings.tChParam[0];
    const e_ChromaMode chroma = AL_GET_CHROMA_MODE(channel.ePicFormat);
    const AL_TPicFormat format =
        AL_EncGetSrcPicFormat(chroma, channel.uSrcBitDepth, AL_GetSrcStorageMode(channel.eSrcMode),
                              AL_IsSrcCompressed(channel.eSrcMode));
    const TFourCC fourCC = AL_GetFourCC(format);
    // Each context gets a new pool object. A request still waiting on the old one holds its own
    // shared pointer, so the old pool outlives the exchange.
    auto pool = std::make_shared<PixMapBufPool>();
    {
        std::lock_guard<std::mutex> lock(m_SrcPoolMutex);
        m_SrcPool = pool;
    }
    pool->SetFormat({channel.uSrcWidth, channel.uSrcHeight}, fourCC);
    const int32_t pitch =
        AL_EncGetMinPitch(channel.uSrcWidth, AL_GetBitDepth(fourCC), AL_GetStorageMode(fourCC));
    // Rounds up to a multiple of 8: 1080 stays 1080, while 1084 becomes 1091 / 8 * 8 = 1088.
    const int32_t alignedHeight = (channel.uSrcHeight + 7) / 8 * 8;
    std::vector<AL_TPlaneDescription> planes;
    uint32_t size = 0;
    for (AL_EPlaneId plane : AL_Plane_GetBufferPixelPlanes(format.eChromaOrder))
    {
        // The running size is the offset of the next plane, so it must be recorded before the
        // plane's own size is added. The first plane therefore starts at 0.
        const int32_t planePitch = plane == AL_PLANE_Y ? pitch : AL_GetChromaPitch(fourCC, pitch);
        planes.push_back({plane, size, planePitch});
        size += AL_GetAllocSizeSrc_PixPlane(channel.eSrcMode, pitch, alignedHeight, chroma, plane);
    }
    pool->AddChunk(size, planes);
    if (!pool->Init(m_Allocator, SRC_BUFFER_NUM, "input"))
    {
        m_Log.error("InitSrcBufPool: source pool of %u x %u bytes failed", SRC_BUFFER_NUM, size);
        return false;
    }
    return true;
}

// Creates the stream buffers and gives them all to the channel. From then on they circulate: the
// codec unit fills one, OnEncoded delivers it and puts it back.
bool VcuEncoder::InitSinkBufPool()
{
    const AL_TEncChanParam& channel = m_Settings.tChParam[0];
    const e_ChromaMode chroma = AL_GET_CHROMA_MODE(channel.ePicFormat);
    // Luma and chroma may differ in depth; the deeper one decides the size.
    const int bitDepth =
        std::max(AL_GET_BITDEPTH_LUMA(channel.ePicFormat), AL_GET_BITDEPTH_CHROMA(channel.ePicFormat));
    const AL_TDimension dimension{channel.uEncWidth, channel.uEncHeight};
    int32_t size = AL_GetMitigatedMaxNalSize(dimension, chroma, bitDepth);
    // Intra-only and lossless profiles code pictures close to their raw size: they get the
    // largest unit the codec unit can write.
    const uint32_t profile = channel.eProfile;
    // The first line needs bit 20 set, bit 21 clear and a zero top byte. With the top byte known
    // to be zero, the masked comparison only tests the low byte for 0x2C; bit 11 is the
    // alternative.
    if ((profile & (1U << 20)) != 0 && (profile & (1U << 21)) == 0 && (profile >> 24) == 0 &&
        ((profile & 0xFF0000FF) == 0x2C || (profile & (1U << 11)) != 0))
    {
        size = AL_GetMaxNalSize(dimension, chroma, bitDepth, profile, channel.uLevel);
    }
    // Has to come before the cast to size_t below, where a negative size would turn into an
    // enormous one.
    if (size < 0)
    {
        m_Log.error("InitSinkBufPool: Stream buffer size error %lu", static_cast<unsigned long>(size));
        return false;
    }
    // In low latency the count grows with the slices: 8 slices give 16 buffers. Otherwise it is
    // fixed.
    const uint32_t count = channel.bSubframeLatency ? channel.uNumSlices * 2u : SINK_BUFFER_NUM;
    const AL_TBufPoolConfig config{count, static_cast<size_t>(size), "stream",
                                   AL_StreamMetaData_Create(STREAM_SECTIONS)};
    if (!AL_BufPool_Init(&m_SinkPool, m_Allocator, &config))
    {
        m_Log.error("InitSinkBufPool: stream pool of %u x %d bytes failed", count, size);
        return false;
    }
    m_Log.debug("InitSinkBufPool: %u stream buffers of %d bytes", count, size);
    for (uint32_t i = 0; i < count; ++i)
    {
        // The pool is new and holds exactly this many buffers, so none should be missing. Not
        // blocking turns a shortage into an error instead of stopping the encode thread for good.
        AL_TBuffer* stream = AL_BufPool_GetBuffer(&m_SinkPool, AL_BUF_MODE_NONBLOCK);
        if (stream == nullptr)
        {
            m_Log.error("InitSinkBufPool: Get null stream buffer");
            return false;
        }
        const bool given = AL_Encoder_PutStreamBuffer(m_Handle, stream);
        // The loop's own reference is dropped whether or not the buffer was accepted, so a refused
        // one goes back to the pool.
        AL_Buffer_Unref(stream);
        if (!given)
        {
            m_Log.error("InitSinkBufPool: Push stream buffer to VCU encoder failed");
            return false;
        }
    }
    return true;
}

// The channel goes first, since it may still be using buffers of both pools. Runs on the encode
// thread for a new configuration, and on the caller's thread in Drain and the destructor.
void VcuEncoder::DeleteEncoderContext()
{
    m_Log.debug("DeleteEncoderContext: Destory VCU encoder contex");
    {
        // Destroy returns after the callback in progress, which still needs the handle.
        std::lock_guard<std::mutex> lock(m_HandleMutex);
        // The lock keeps Process and RestartGop out until the handle is null. OnEncoded must not
        // take it: Destroy waits for that callback, and the two would wait for each other.
        AL_Encoder_Destroy(m_Handle.load());
        m_Handle = nullptr;
    }
    UninitSrcBufPool();
    UninitSinkBufPool();
    m_ContextReady = false;
}

// m_SrcPool goes on pointing at the closed pool until InitSrcBufPool replaces it, so a non-null
// SrcPool does not prove that buffers are to be had.
void VcuEncoder::UninitSrcBufPool()
{
    m_Log.debug("UninitSrcBufPool: Uninit src buffer pool");
    if (const auto pool = SrcPool())
    {
        pool->Uninit();
    }
}

void VcuEncoder::UninitSinkBufPool()
{
    m_Log.debug("UninitSinkBufPool: Uninit sink buffer pool");
    AL_BufPool_Deinit(&m_SinkPool);
}

// Opens the input only; the channel comes from Configure. Requests are admitted again before
// pictures are accepted, and the codec is announced to the subscribers last.
void VcuEncoder::Start()
{
    {
        std::lock_guard<std::mutex> lock(m_RequestMutex);
        m_RequestsClosed = false;
    }
    m_Running = true;
    m_Codecs(m_Codec);
}

// Flag and list are handled under one lock, so a request either sees the flag and turns back or is
// already in the list and gets woken. None can slip between and wait on.
void VcuEncoder::CloseRequests()
{
    std::vector<std::shared_ptr<PixMapBufPool>> waited;
    {
        std::lock_guard<std::mutex> lock(m_RequestMutex);
        m_RequestsClosed = true;
        waited = m_WaitedPools;
    }
    for (const auto& pool : waited)
    {
        m_Log.debug("CloseRequests: a request waits for a source buffer: source pool shut down");
        // Ends the blocking GetBuffer in RequestPicture. Done outside the lock, because the woken
        // request needs m_RequestMutex to remove its entry.
        AL_BufPool_Decommit(pool->GetPool());
    }
}

// Requests are closed even if the encoder is not running. The rest happens once per Start: flush,
// wait, destroy. It must not be called on the encode thread, which has to process the flush that
// is awaited here.
void VcuEncoder::Drain()
{
    CloseRequests();
    // The exchange lets only one caller go on, so the destructor's call after an explicit Drain
    // does no second flush. From here PutPicture ignores its input.
    if (!m_Running.exchange(false))
    {
        return;
    }
    if (!m_ContextReady)
    {
        return;
    }
    m_Log.debug("Drain: VcuEncoder::Drain Requested");
    // The flush is awaited even on a thread being cancelled (a commit during shutdown): the
    // context must not go while the encode thread still hands it pictures.
    const XP::CThread::CCancelShield shield;
    // Queued behind the pictures already waiting, so these are still encoded.
    SendFlushPicture();
    // Posted by OnEncoded when the codec unit reports the end of the stream. After a timeout the
    // context is destroyed all the same, and what was still being encoded is lost.
    if (!m_FlushDone.Wait(DRAIN_WAIT_MS))
    {
        m_Log.warn("Drain: the flush was not confirmed within %u ms", DRAIN_WAIT_MS);
    }
    DeleteEncoderContext();
}

// Holds the handle mutex for the whole call, so the channel cannot be destroyed meanwhile. Without
// a running encoder or a channel it does nothing.
void VcuEncoder::RestartGop()
{
    std::lock_guard<std::mutex> lock(m_HandleMutex);
    const AL_HEncoder handle = m_Handle;
    if (!m_Running || handle == nullptr)
    {
        return;
    }
    if (!AL_Encoder_RestartGop(handle))
    {
        m_Log.error("RestartGop: the codec unit refused to restart the GOP");
    }
}

// Size 0 marks the flush, and the pixel format keeps it from being taken for a configuration
// picture. Drain sends it only with a ready context, which is never created for a picture without
// format.
void VcuEncoder::SendFlushPicture()
{
    auto info = std::make_shared<PictureInfo_t>();
    {
        std::lock_guard<XP::CMutex> lock(m_ConfigMutex);
        info->pixelFormat = m_Config.picture.pixelFormat;
    }
    Queue(Cmf::Picture(info, Cmf::Pcr(), false));
}

// Waits as long as the queue is full. Configuration and flush pictures come this way because
// losing one would stall the steps that depend on it.
void VcuEncoder::Queue(const Cmf::Picture& picture)
{
    if (!m_Queue.Put(picture, XP::WAIT_FOREVER))
    {
        m_Log.error("Queue: VcuEncoder:: Failed to queue packet");
    }
}

// Pictures that arrive before Start or after Drain are ignored without a log line.
void VcuEncoder::PutPicture(const Cmf::Picture& picture)
{
    if (!m_Running)
    {
        return;
    }
    if (!m_AllowInputBlocking)
    {
        // A timeout of 0 drops the new picture when the queue is full, so the capture is never
        // held up by the encoder.
        if (!m_Queue.Put(picture, 0))
        {
            m_Log.warn("PutPicture: VcuEncoder:: dropping picture");
        }
        return;
    }
    Queue(picture);
}

// Lends the capture input a source buffer to write into, wrapped as a picture with plane
// addresses, pitches and file descriptor. An empty picture means none is available now. The wait
// for a buffer happens outside the lock, with the pool listed so that CloseRequests can end it.
Cmf::Picture VcuEncoder::RequestPicture()
{
    std::shared_ptr<PixMapBufPool> pool;
    // Read before the ready flag: the encode thread sets that flag before it clears this one.
    const bool pending = m_ContextPending;
    {
        std::lock_guard<std::mutex> lock(m_RequestMutex);
        if (m_RequestsClosed)
        {
            return {};
        }
        if (m_ContextReady)
        {
            pool = SrcPool();
        }
        if (pool != nullptr)
        {
            // Must be listed under the same lock that checked the flag. The same pool can stand
            // here more than once, one entry for each waiting request.
            m_WaitedPools.push_back(pool);
        }
    }
    if (pool == nullptr)
    {
        // A context still being created is no fault: the capture input asks again shortly.
        if (pending)
        {
            return {};
        }
        if (!g_RequestFailureReported.exchange(true))
        {
            m_Log.error("RequestPicture: Request VCU encoder buffer failed: source buffers not ready");
        }
        return {};
    }
    const uint64_t t0 = XP::Time::GetTicks1M();
    uint64_t previous = g_PreviousRequestUs.load();
    if (previous == 0)
    {
        previous = t0;
    }
    // Waits until the encoder releases a source buffer or the pool is shut down, which gives null.
    AL_TBuffer* raw = pool->GetBuffer(AL_BUF_MODE_BLOCK);
    bool closed = false;
    {
        std::lock_guard<std::mutex> lock(m_RequestMutex);
        // The search always succeeds, since this call added an entry and each request removes only
        // one. Equal entries are interchangeable.
        m_WaitedPools.erase(std::find(m_WaitedPools.begin(), m_WaitedPools.end(), pool));
        closed = m_RequestsClosed;
    }
    if (closed)
    {
        // CloseRequests ended the wait, or came while the buffer was being taken: the capture is
        // stopping and gets nothing more.
        if (raw != nullptr)
        {
            AL_Buffer_Unref(raw);
        }
        return {};
    }
    if (raw == nullptr)
    {
        // The pool was shut down (the context is going): the capture input asks again later.
        if (!g_RequestFailureReported.exchange(true))
        {
            m_Log.error("RequestPicture: bufpool_decommited_error");
        }
        return {};
    }
    // From here the reference is dropped by whoever lets go last, which also covers the early
    // return below.
    std::shared_ptr<AL_TBuffer> buffer(raw, AL_Buffer_Unref);
    const uint64_t t1 = XP::Time::GetTicks1M();
    const uint32_t frame = m_FrameCounter;
    if (m_LogFreq != 0 && frame % m_LogFreq == 0)
    {
        m_Log.debug("RequestPicture: %u: req pic interval %luus, delay %luus", frame,
                    static_cast<unsigned long>(t0 - previous), static_cast<unsigned long>(t1 - t0));
    }
    // Keeps the time before the wait, so the logged interval runs from request to request and the
    // time spent waiting shows up separately.
    g_PreviousRequestUs = t0;

    const auto* pixmap =
        static_cast<const AL_TPixMapMetaData*>(AL_Buffer_GetMetaData(raw, AL_META_TYPE_PIXMAP));
    if (pixmap == nullptr)
    {
        if (!g_RequestFailureReported.exchange(true))
        {
            m_Log.error("RequestPicture: Request VCU encoder buffer failed: pixmap meta not found");
        }
        return {};
    }
    // A success arms the error line again, so a later failure is reported once more.
    g_RequestFailureReported = false;

    auto info = std::make_shared<VcuPictureInfo_t>();
    {
        std::lock_guard<XP::CMutex> lock(m_ConfigMutex);
        info->width = m_Config.picture.width;
        info->height = m_Config.picture.height;
        info->pixelFormat = m_Config.picture.pixelFormat;
    }
    AL_TAllocator* allocator = AL_Buffer_GetAllocator(raw);
    const AL_HANDLE chunk = AL_Buffer_GetHandleChunk(raw, 0);
    // Addresses are passed on in 32 bits, so the buffer has to lie in the lower 4 GB.
    const auto luma = static_cast<uint32_t>(AL_Allocator_GetPhysicalAddr(allocator, chunk));
    // Both planes share one chunk, so chroma lies at a fixed offset from luma. The third plane
    // stays 0, as chroma is a single interleaved plane.
    info->planeAddress = {luma, luma + pixmap->tPlanes[AL_PLANE_UV].iOffset, 0};
    info->planePitch = {static_cast<uint32_t>(AL_PixMapBuffer_GetPlanePitch(raw, AL_PLANE_Y)),
                        static_cast<uint32_t>(AL_PixMapBuffer_GetPlanePitch(raw, AL_PLANE_UV)), 0};
    info->fourCC = pixmap->tFourCC;
    info->dmaFd = AL_DmaAlloc_GetFd(allocator, chunk);
    // The picture now owns the reference: the buffer stays out of the pool until the last copy of
    // the picture is gone.
    info->vcuBuffer = std::move(buffer);
    return Cmf::Picture(info, Cmf::Pcr(), false);
}

// One pass of the encode thread: takes a picture and sorts it by kind. The order of the tests
// matters: configuration first, then flush, then pictures in memory or in a codec unit buffer.
// False is returned only when the queue yields nothing.
bool VcuEncoder::Encode()
{
    Cmf::Picture picture;
    if (!m_Queue.Get(picture))
    {
        return false;
    }
    if (IsEmptyPicture(picture))
    {
        ApplyConfiguration();
        return true;
    }
    bool processed = false;
    if (IsFlushPicture(picture))
    {
        // A null source asks the codec unit to finish all it holds; the answer is the callback
        // that Drain waits for.
        processed = Process(nullptr);
    }
    else if (!picture.GetInfo()->pixelFormat.packed)
    {
        processed = EncodeMemoryPicture(picture);
    }
    else
    {
        processed = EncodeHardwarePicture(picture);
    }
    if (!processed)
    {
        m_Log.error("Encode: VcuEncoder::Encode() Encode failed");
        // Process failed, so the next configuration picture has to rebuild the context instead of
        // keeping the present one.
        m_ConfigApplied = false;
    }
    return true;
}

// Brings the channel in line with the stored configuration: an outdated one is destroyed, a
// missing one created.
void VcuEncoder::ApplyConfiguration()
{
    // The picture Configure posts: no fault, so not an error line.
    m_Log.debug("Encode: VcuEncoder::Encode() Unknown picture pixel format");
    // After several quick Configure calls the first queued picture already applies the newest
    // settings; those behind it find the flag set and the channel present, and change nothing.
    if (!m_ConfigApplied.exchange(true))
    {
        m_Log.debug("Encode: Get new encoder config");
        if (m_Handle.load() != nullptr)
        {
            DeleteEncoderContext();
            (void)XP::CThread::Sleep(RECREATE_PAUSE_MS);
        }
    }
    // Separate from the test above, so that a creation that failed earlier is tried again even
    // when the configuration is already marked as applied.
    if (m_Handle.load() == nullptr)
    {
        if (AllocateEncoderContext())
        {
            m_Log.debug("Encode: Allocate VCU encoder context success");
        }
        else
        {
            m_Log.error("Encode: Allocate VCU encoder context failed");
        }
    }
    // Cleared only after the ready flag was set, and also after a failure, so that RequestPicture
    // then reports the missing buffers instead of going on waiting quietly.
    m_ContextPending = false;
}

// Copies a picture from ordinary memory into a source buffer and encodes that. Failures before
// Process lose only this picture and return true, so that they do not mark the context for
// rebuilding.
bool VcuEncoder::EncodeMemoryPicture(const Cmf::Picture& picture)
{
    const auto pool = SrcPool();
    // Holds up the encode thread until a source buffer is free, so the queue fills behind it when
    // the codec unit is slow.
    AL_TBuffer* raw = pool != nullptr ? pool->GetBuffer(AL_BUF_MODE_BLOCK) : nullptr;
    if (raw == nullptr)
    {
        // Only a context going away shuts the pool: the picture has nowhere to go.
        m_Log.error("Encode: bufpool_decommited_error");
        return true;
    }
    std::shared_ptr<AL_TBuffer> buffer(raw, AL_Buffer_Unref);
    if (!GetVcuFrameFromSwPicture(picture, buffer))
    {
        m_Log.error("Encode: Get VCU frame from picture failed");
        return true;
    }
    return Process(raw);
}

// The picture already lies in a buffer that RequestPicture lent out, so nothing is copied. Its
// capture times are attached to the buffer, where PutFragment and PutAccessUnit find them once the
// picture is coded.
bool VcuEncoder::EncodeHardwarePicture(const Cmf::Picture& picture)
{
    const std::shared_ptr<VcuPictureInfo_t> info = GetVcuPicInfoFromHwPicture(picture);
    if (info == nullptr || info->vcuBuffer == nullptr)
    {
        m_Log.error("Encode: VcuEncoder::Encode() Get VCU frame failed");
        return true;
    }
    AL_TBuffer* buffer = info->vcuBuffer.get();
    auto* pts = static_cast<AL_TPtsMetaData*>(AL_Buffer_GetMetaData(buffer, AL_META_TYPE_PTS));
    // Buffers are reused, so a record from an earlier picture is overwritten; otherwise the old
    // times would travel with the new picture.
    if (pts != nullptr)
    {
        pts->uSeconds = info->captureSeconds;
        pts->uNanoseconds = info->captureNanoseconds;
        pts->uPts90k = info->capture90k;
        pts->uPts27M = info->capture27M;
    }
    else
    {
        pts = AL_PtsMetaData_Create(info->captureSeconds, info->captureNanoseconds, info->capture90k,
                                    info->capture27M);
        // Once added, the record belongs to the buffer. Otherwise it is destroyed here, and the
        // picture is encoded without times.
        if (pts != nullptr && AL_Buffer_AddMetaData(buffer, pts))
        {
            m_Log.debug("Encode: Create PTS meta data success");
        }
        else
        {
            AL_MetaData_Destroy(pts);
            m_Log.error("Encode: Create PTS meta data failed");
        }
    }
    // The synchronisation channel is given the buffer before the codec unit is.
    if (m_SyncIpState)
    {
        (void)m_SyncIp.EncSyncChanAddBuffer({static_cast<uint32_t>(info->width),
                                             static_cast<uint32_t>(info->height), info->fourCC,
                                             info->planePitch[0], info->planePitch[1], info->dmaFd});
    }
    return Process(buffer);
}

// The lock covers the whole call, since Drain can destroy the channel from another thread. A
// missing channel counts as failure; a null source is the flush.
bool VcuEncoder::Process(AL_TBuffer* source)
{
    std::lock_guard<std::mutex> lock(m_HandleMutex);
    const AL_HEncoder handle = m_Handle;
    return handle != nullptr && AL_Encoder_Process(handle, source, nullptr);
}

// The library calls a plain function; user is the object passed when the channel was created.
void VcuEncoder::EncodingCallback(void* user, AL_TBuffer* stream, const AL_TBuffer* source, int)
{
    static_cast<VcuEncoder*>(user)->OnEncoded(stream, source);
}

// Both buffers null means the flush is complete, and one null means that a buffer was merely
// released. Only with both present is there coded data, which goes to the subscribers before the
// stream buffer is put back.
void VcuEncoder::OnEncoded(AL_TBuffer* stream, const AL_TBuffer* source)
{
    if (stream == nullptr && source == nullptr)
    {
        m_FlushDone.Post();
        m_Log.debug("EncodingCallback: End of stream. Flush done");
        return;
    }
    if (stream == nullptr || source == nullptr)
    {
        m_Log.debug("EncodingCallback: SinkBuf released flag %d, SrcBuf released flag %d",
                    stream != nullptr && source == nullptr, stream == nullptr && source != nullptr);
        return;
    }
    // Read without the handle mutex, as DeleteEncoderContext holds that one while it waits for
    // this callback. The handle stays valid until the callback returns.
    const AL_HEncoder handle = m_Handle;
    const AL_ERR code = AL_Encoder_GetLastError(handle);
    if (AL_IS_ERROR_CODE(code))
    {
        m_Log.error("EncodingCallback: Encode process callback last error: %s", AL_Codec_ErrorToString(code));
        if (code == AL_ERR_WATCHDOG_TIMEOUT && m_SyncIpState)
        {
            m_Log.warn(
                "EncodingCallback: Because vcu hw watchdog timeout, reset syncip channel to avoid syncip "
                "error");
            m_SyncIp.Reset();
        }
    }
    else
    {
        // A warning is logged, but the data is still delivered; only an error holds it back.
        if (code != AL_SUCCESS)
        {
            m_Log.warn("EncodingCallback: Encode process callback last warning: %s",
                       AL_Codec_ErrorToString(code));
        }
        if (!m_Fragments.IsEmpty())
        {
            PutFragment(stream, source);
        }
        // Independent of the fragments: with both kinds of subscribers the same buffer is
        // delivered twice. Filler sections are then completed a second time, which changes
        // nothing.
        if (!m_AccessUnits.IsEmpty())
        {
            PutAccessUnit(stream, source);
        }
    }
    // Done after an error as well, since the channel would run out of stream buffers if they were
    // kept back.
    if (!AL_Encoder_PutStreamBuffer(handle, stream))
    {
        m_Log.warn("EncodingCallback: Push stream buffer to VCU encoder failed");
    }
}

// The stream buffer is used as a ring, so a section may run past the end and go on at the start:
// in 1000 bytes, offset 900 with length 200 is accepted. Filler is not, because it is written in
// place as one piece. An empty section always fits. The offset is tested first, which keeps the
// subtraction from wrapping.
bool VcuEncoder::SectionFits(const AL_TStreamSection& section, size_t size) const
{
    const bool filler = (section.uFlags & AL_SECTION_APP_FILLER_FLAG) != 0;
    const bool fits = section.uLength == 0 || (section.uOffset < size && section.uLength <= size &&
                                               (!filler || section.uLength <= size - section.uOffset));
    if (!fits)
    {
        m_Log.error(
            "SectionFits: section at %u of %u bytes (flags %x) lies outside the %zu-byte stream buffer",
            section.uOffset, section.uLength, section.uFlags, size);
    }
    return fits;
}

// Passes on a view of the stream buffer, which goes back to the codec unit when OnEncoded ends.
// PutFragment uses null with length 0 to mark the end of a picture.
void VcuEncoder::DeliverFragment(unsigned char* data, size_t length, const Cmf::Pcr& pts)
{
    m_Fragments(Cmf::Fragment(XP::CSlice<unsigned char>::View(data, length), pts, false));
}

// Sends each section as a fragment: a timestamp record ahead of a picture's first section, and an
// empty fragment at its end. A picture can spread over several stream buffers; g_CurrentPts
// carries its time from one call to the next.
void VcuEncoder::PutFragment(AL_TBuffer* stream, const AL_TBuffer* source)
{
    const AL_TStreamMetaData* meta = StreamSections(stream);
    if (meta == nullptr)
    {
        m_Log.error("PutFragment: the stream buffer has no sections");
        return;
    }
    unsigned char* data = AL_Buffer_GetData(stream);
    const size_t size = AL_Buffer_GetSize(stream);
    const int count = meta->uNumSection;
    for (int i = 0; i < count; ++i)
    {
        const AL_TStreamSection& section = meta->pSections[static_cast<size_t>(i)];
        // A configuration section at the head of the buffer is taken as the start of a picture;
        // only there are the time and the delay renewed.
        if (i == 0 && (section.uFlags & AL_SECTION_CONFIG_FLAG) != 0)
        {
            const AL_TPtsMetaData* pts = PtsRecord(source);
            if (pts != nullptr)
            {
                unsigned char* record = m_TimestampRecord.GetData();
                PutBigEndian(record + 8, pts->uNanoseconds);
                PutBigEndian(record + 12, pts->uSeconds);
                PutBigEndian(record + 16, pts->uPts90k);
                g_CurrentPts = static_cast<int64_t>(pts->uPts27M);
                m_Fragments(Cmf::Fragment(m_TimestampRecord, Cmf::Pcr(g_CurrentPts.load()), false));
            }
            else
            {
                // Without a capture time the present time stands in, so the delay measured below
                // is close to 0, and no timestamp record is sent.
                g_CurrentPts = static_cast<int64_t>(XP::Time::GetTicks27M());
                m_Log.error("PutFragment: Get PTS meta data failed");
            }
            const unsigned long delay = MicrosecondsSince(g_CurrentPts);
            if (!m_Delays.IsEmpty())
            {
                m_Delays(delay);
            }
            const uint32_t target = m_LogDelayTarget;
            const uint32_t tolerance = m_LogDelayTolerance;
            // Logs only delays outside the window: target 10000 and tolerance 2000 leave 8000 to
            // 12000 µs unmentioned. A target of 0 turns this off.
            if (target != 0 && (delay > target + tolerance || delay < target - tolerance))
            {
                m_Log.debug("PutFragment: %u: encode delay %luus", m_FrameCounter.load(), delay);
            }
        }
        const uint32_t frame = m_FrameCounter;
        // The frequency is tested first, which avoids a remainder by zero. Without the detailed
        // state one line is written per logged picture, at its first section.
        if (m_LogFreq != 0 && frame % m_LogFreq == 0 &&
            (m_LogDetailedState || (i == 0 && (section.uFlags & AL_SECTION_CONFIG_FLAG) != 0)))
        {
            m_Log.debug("PutFragment: %u: delay %luus, section %d of %d, flags %x, len %d", frame,
                        static_cast<unsigned long>(MicrosecondsSince(g_CurrentPts)), i, count, section.uFlags,
                        section.uLength);
        }
        if (!SectionFits(section, size))
        {
            continue;
        }
        const Cmf::Pcr currentPts(g_CurrentPts.load());
        if ((section.uFlags & AL_SECTION_APP_FILLER_FLAG) != 0)
        {
            // Completes the filler in place and then lets it go out below like any other section;
            // a malformed one is left out.
            if (!FillSectionFillerData(data + section.uOffset, section.uLength))
            {
                continue;
            }
        }
        else if ((section.uFlags & AL_SECTION_END_FRAME_FLAG) != 0)
        {
            // The empty fragment tells subscribers that the picture is complete. The counter moves
            // here, so sections of one picture share a number.
            DeliverFragment(nullptr, 0, currentPts);
            const uint32_t frames = ++m_FrameCounter;
            const uint32_t limit = m_LogFrameDurationMaxTolerance;
            const uint64_t duration = MicrosecondsSince(g_CurrentPts);
            if (limit != 0 && duration > limit)
            {
                m_Log.warn("PutFragment: %u: frame duration %luus is greater than max tolerance %u", frames,
                           static_cast<unsigned long>(duration), limit);
            }
            continue;
        }
        if (section.uLength == 0)
        {
            continue;
        }
        // Only the last section of a buffer carries the time; the others go out with a default
        // one.
        const Cmf::Pcr pts = i == count - 1 ? currentPts : Cmf::Pcr();
        const size_t remaining = size - section.uOffset;
        if (section.uLength > remaining)
        {
            m_Log.debug(
                "PutFragment: VcuEncoder:: The remaining size %u is less than section size %u, %d of %d "
                "sections",
                static_cast<unsigned>(remaining), section.uLength, i, count);
            // A section that wraps goes out in two parts: in 1000 bytes, offset 900 and length 200
            // give 100 bytes from 900 and 100 from the start. The time belongs to the second part,
            // which completes the section.
            DeliverFragment(data + section.uOffset, remaining, Cmf::Pcr());
            DeliverFragment(data, section.uLength - remaining, pts);
        }
        else
        {
            DeliverFragment(data + section.uOffset, section.uLength, pts);
        }
    }
}

// Joins all sections of one stream buffer into a single contiguous array, undoing the wrap at the
// buffer's end, and sends it with the presentation time of the source.
void VcuEncoder::PutAccessUnit(AL_TBuffer* stream, const AL_TBuffer* source)
{
    const AL_TStreamMetaData* meta = StreamSections(stream);
    if (meta == nullptr)
    {
        m_Log.error("PutAccessUnit: the stream buffer has no sections");
        return;
    }
    unsigned char* data = AL_Buffer_GetData(stream);
    const size_t size = AL_Buffer_GetSize(stream);
    size_t total = 0;
    for (uint16_t i = 0; i < meta->uNumSection; ++i)
    {
        // Counts every section, including those left out below, so the array is never too small.
        total += meta->pSections[i].uLength;
    }
    XP::CSlice<unsigned char> unit(total);
    size_t written = 0;
    for (uint16_t i = 0; i < meta->uNumSection; ++i)
    {
        const AL_TStreamSection& section = meta->pSections[i];
        if (section.uLength == 0 || !SectionFits(section, size))
        {
            continue;
        }
        if ((section.uFlags & AL_SECTION_APP_FILLER_FLAG) != 0 &&
            !FillSectionFillerData(data + section.uOffset, section.uLength))
        {
            continue;
        }
        const size_t remaining = size - section.uOffset;
        if (section.uLength > remaining)
        {
            m_Log.debug(
                "PutAccessUnit: VcuEncoder:: The remaining size %u is less than section size %u, %d of %d "
                "sections",
                static_cast<unsigned>(remaining), section.uLength, i, meta->uNumSection);
            // The wrapped section is put together again: first the bytes up to the end of the
            // buffer, then the rest from its start.
            std::memcpy(unit.GetData() + written, data + section.uOffset, remaining);
            std::memcpy(unit.GetData() + written + remaining, data, section.uLength - remaining);
        }
        else
        {
            std::memcpy(unit.GetData() + written, data + section.uOffset, section.uLength);
        }
        written += section.uLength;
    }
    // A skipped section leaves the end of the array unwritten: the unit ends where its bytes do.
    if (written != total)
    {
        unit = XP::CSlice<unsigned char>(unit.GetData(), written);
    }
    const AL_TPtsMetaData* pts = PtsRecord(source);
    // -1 stands for a missing capture time; unlike PutFragment, no present time is put in its
    // place.
    const Cmf::Pcr presentation(pts != nullptr ? static_cast<int64_t>(pts->uPts27M) : -1);
    m_AccessUnits(
        Cmf::VideoAccessUnit(Cmf::AccessUnit(std::move(unit), presentation, Cmf::Pcr()), m_CodecInfo));
}

// Everything from the first 0xFF up to the last byte is set to 0xFF, while the header before it
// and the closing byte stay: 0C FF 00 00 00 80 becomes 0C FF FF FF FF 80. False tells the caller
// to leave the section out.
bool VcuEncoder::FillSectionFillerData(unsigned char* data, unsigned length)
{
    // Also keeps the pointer to the last byte valid, which a length of 0 would place before the
    // data.
    if (length <= 4)
    {
        m_Log.error("FillSectionFillerData: section length %u must be higher than 4", length);
        return false;
    }
    unsigned char* last = data + length - 1;
    // The last byte is outside the search and the fill. If there is no 0xFF before it, first
    // equals last and nothing is written.
    unsigned char* first = std::find(data, last, 0xFF);
    std::fill(first, last, 0xFF);
    if (*last != FILLER_TAIL)
    {
        m_Log.error("FillSectionFillerData:  secotion must end with 0x80");
        return false;
    }
    return true;
}

// Returns a shared pointer taken under the lock, so the pool stays alive for the caller even if
// the encode thread replaces it. Null before the first context.
std::shared_ptr<PixMapBufPool> VcuEncoder::SrcPool() const
{
    std::lock_guard<std::mutex> lock(m_SrcPoolMutex);
    return m_SrcPool;
}

// Units are built only while someone subscribes. The subscriber runs inside the codec unit's
// callback, so a slow one delays the return of the stream buffer.
size_t VcuEncoder::Subscribe(const XP::CFunctor<void(const Cmf::VideoAccessUnit&)>& subscriber)
{
    return m_AccessUnits.Subscribe(subscriber);
}

size_t VcuEncoder::Unsubscribe(const XP::CFunctor<void(const Cmf::VideoAccessUnit&)>& subscriber)
{
    return m_AccessUnits.Unsubscribe(subscriber);
}

// Fragments arrive section by section, earlier than a joined unit, and likewise inside the
// callback.
size_t VcuEncoder::SubscribeFragment(const XP::CFunctor<void(const Cmf::Fragment&)>& subscriber)
{
    return m_Fragments.Subscribe(subscriber);
}

size_t VcuEncoder::UnsubscribeFragment(const XP::CFunctor<void(const Cmf::Fragment&)>& subscriber)
{
    return m_Fragments.Unsubscribe(subscriber);
}

// Raised once by each Start, on the thread that calls it; a subscriber that comes later misses it
// until the next Start.
size_t VcuEncoder::SubscribeCodec(const XP::CFunctor<void(const Vcu::Codec_e&)>& subscriber)
{
    return m_Codecs.Subscribe(subscriber);
}

size_t VcuEncoder::UnsubscribeCodec(const XP::CFunctor<void(const Vcu::Codec_e&)>& subscriber)
{
    return m_Codecs.Unsubscribe(subscriber);
}

// The delay is measured in PutFragment, so nothing arrives here unless there is a fragment
// subscriber too.
size_t VcuEncoder::SubscribeDelay(const XP::CFunctor<void(const unsigned long&)>& subscriber)
{
    return m_Delays.Subscribe(subscriber);
}

size_t VcuEncoder::UnsubscribeDelay(const XP::CFunctor<void(const unsigned long&)>& subscriber)
{
    return m_Delays.Unsubscribe(subscriber);
}
