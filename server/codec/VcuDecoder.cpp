/*
 * Decodes H.264 or H.265 on the codec unit and publishes the pictures to subscribers. Producers
 * copy their data into packets on a queue, and one thread running Decode takes them out, creates
 * the decoder instance when a packet needs one, and pushes the bytes in source buffers. The codec
 * unit answers through static callbacks: one builds the display buffers, one carries time stamps
 * from source buffer to frame, one publishes frames and gives them back. Configure must run first,
 * since it creates the device objects and starts the thread. An empty packet marks the end of the
 * stream, and Drain and Stop send one to wake the thread.
 */
#include "codec/VcuDecoder.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <log4cpp/Category.hh>

#include "cmf/PictureInfo.h"
#include "codec/VcuConversions.h"
#include "codecunit/AlAllocator.h"
#include "codecunit/AlError.h"
#include "codecunit/AlMetaData.h"
#include "codecunit/AlPixMapBuffer.h"
#include "codecunit/AlScheduler.h"
#include "xp/Time.h"

namespace
{

// An access unit closes both its slice and its frame, so the decoder is told so and need not see
// the next unit to find the boundary.
constexpr uint8_t PUSH_FLAGS_AU = AL_STREAM_BUF_FLAG_ENDOFSLICE | AL_STREAM_BUF_FLAG_ENDOFFRAME;
// The windows are in milliseconds and the limits in microseconds. IgnoreFrameCount turns a window
// into frames at the stream's rate: 8000 ms at 60 fps is 480 frames, 6500 ms is 390.
constexpr uint32_t IGNORE_WINDOW_EARLY_MS = 8000;
constexpr uint32_t IGNORE_WINDOW_LATE_MS = 6500;
constexpr uint64_t IGNORE_EARLY_LIMIT_US = 300000;
constexpr uint64_t IGNORE_LATE_LIMIT_US = 1000000;
// With fewer recorded pushes than this an average interval says little, so PaceOrCache sleeps one
// plain frame period instead of calling PacingSleepMs.
constexpr size_t PACING_MIN_PUSH_TIMES = 10;
constexpr auto GATHER_PAUSE = std::chrono::microseconds(50);

// Mode 2 also changes the decoder settings in BuildSettings but does not count here, so it gets
// neither the packet gathering nor the start-up wait of modes 3 and 5.
bool IsLowLatency(uint32_t latencyMode)
{
    return latencyMode == 3 || latencyMode == 5;
}

// Microseconds, the unit of the _US constants and of every stored time compared with them.
uint64_t Now()
{
    return XP::Time::GetTicks1M();
}

}  // namespace

// The thread object is bound to Decode here but runs only once Configure calls Run, after the
// allocator, scheduler and source pool have been set up.
VcuDecoder::VcuDecoder(Vcu::Codec_e codec)
    : m_Log(log4cpp::Category::getInstance(codec == Vcu::CODEC_HEVC ? "qvl.vcuhevcdecoder"
                                                                    : "qvl.vcuavcdecoder")),
      m_Codec(codec),
      m_Thread(XP::MakeFunctor(&VcuDecoder::Decode, this),
               codec == Vcu::CODEC_HEVC ? "QVL-VcuHevcDec" : "QVL-VcuAvcDec",
               XP::CThread::GetHighestPriority(XP::CThread::POLICY_FIFO), XP::CThread::POLICY_FIFO)
{
    AL_DecSettings_SetDefaults(&m_Settings);
    m_Log.debug("VcuDecoder: construct");
}

// The thread is cancelled before Uninit because Decode uses the decoder instance and the source
// pool that Uninit destroys.
VcuDecoder::~VcuDecoder()
{
    m_Log.debug("~VcuDecoder: destruct");
    m_Thread.Cancel();
    Uninit();
    m_Queue.Clear();
}

// The dynamic type of the config picks the mode. A VcuDecodeConfig_t brings split input, caching
// and latency settings; a plain Config_t gives byte-stream input with no cushion and therefore no
// pacing.
void VcuDecoder::Configure(const Cmf::VideoDecoder::Config_t& config)
{
    if (const auto* advanced = dynamic_cast<const VcuDecodeConfig_t*>(&config))
    {
        {
            // The decode thread copies m_Config in AllocateDecoderContext and SetCodecInfo may
            // change it, so the whole structure is replaced under the lock.
            std::lock_guard<std::mutex> lock(m_ConfigMutex);
            m_Config = *advanced;
        }
        const uint32_t num = advanced->codecInfo.picture.frameRateNum != 0
                                 ? static_cast<uint32_t>(advanced->codecInfo.picture.frameRateNum)
                                 : DEFAULT_FRAME_RATE;
        const uint32_t den = advanced->codecInfo.picture.frameRateDen != 0
                                 ? static_cast<uint32_t>(advanced->codecInfo.picture.frameRateDen)
                                 : 1;
        m_FrameRateNum = num;
        m_FrameRateDen = den;
        m_SinkBufMin = advanced->sinkBufNum;
        m_LogFreq = advanced->logFreq;
        m_SplitInput = advanced->splitInput;
        m_LatencyMode = advanced->latencyMode;
        // Microseconds per frame, rounded down: 60000/1001 gives 1000000 * 1001 / 60000 = 16683.
        // The numerator fits 32 bits for den up to 4294.
        m_FramePeriodUs = 1000000u * den / num;
        // The caching time expressed in whole frames, rounded down: 500 ms at 60/1 is 30 frames,
        // at 60000/1001 it is 29. Zero turns off both the cushion and the pacing in PaceOrCache.
        m_CachingFrames = (advanced->cachingMs * num / den) / 1000u;
        m_Log.debug("Configure: advanced mode config, lm %d, bf %d, split %d, fps %d/%d, caching %d",
                    m_LatencyMode, advanced->bFrames, advanced->splitInput, num, den, m_CachingFrames);
    }
    else
    {
        {
            std::lock_guard<std::mutex> lock(m_ConfigMutex);
            m_Config = VcuDecodeConfig_t();
        }
        m_SinkBufMin = 0;
        m_LogFreq = 0;
        m_FrameRateNum = DEFAULT_FRAME_RATE;
        m_FrameRateDen = 1;
        m_FramePeriodUs = 0;
        m_CachingFrames = 0;
        m_SplitInput = false;
        m_Log.debug("Configure: simple mode config");
    }
    // Makes the next packet destroy any earlier decoder instance and build one from the new
    // settings.
    m_ContextValid = false;
    Init();
    // Start of two windows that Decode measures: the gathering of small packets in GetPacket and
    // the start-up wait in PaceOrCache.
    m_ConfigureTime = Now();
    // These flags are set before the thread starts. With m_Running still false, Decode would
    // discard the first packets, and a leftover request would end the stream or acknowledge a stop
    // nobody asked for.
    m_Running = true;
    m_DrainRequest = false;
    m_StopRequest = false;
    if (!m_Thread.Run())
    {
        m_Log.error("Configure: the decode thread %s could not be started", m_Thread.GetName().c_str());
    }
}

// Replaces the stream description and the frame rate. The description is read when a decoder
// instance is built, so an instance that already exists keeps its settings, while the new frame
// period takes effect with the next pacing step. A missing rate falls back to the default over 1.
void VcuDecoder::SetCodecInfo(const Cmf::VideoCodecInfo_t& info)
{
    {
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        m_Config.codecInfo = info;
    }
    const uint32_t num = info.picture.frameRateNum != 0 ? static_cast<uint32_t>(info.picture.frameRateNum)
                                                        : DEFAULT_FRAME_RATE;
    const uint32_t den =
        info.picture.frameRateDen != 0 ? static_cast<uint32_t>(info.picture.frameRateDen) : 1;
    m_FrameRateNum = num;
    m_FrameRateDen = den;
    m_FramePeriodUs = 1000000u * den / num;
    // Both dimensions must be below 4K: 1920x1080 turns the gathering off, 3840x2160 keeps it.
    if (IsLowLatency(m_LatencyMode) && info.picture.width <= 3839 && info.picture.height <= 2159)
    {
        m_PacketGathering = false;
        m_Log.debug("SetCodecInfo: Low latency mode, disable PacketBufferProcess for less than 4k format");
    }
}

// The allocator comes first because the scheduler and the source pool follow only if it exists; on
// failure the method returns with neither.
void VcuDecoder::Init()
{
    m_Allocator = AL_DmaAlloc_Create(VCU_DEC_DEVICE);
    if (m_Allocator == nullptr)
    {
        m_Log.error("Init: VCU Decoder DMA alloc failed");
        return;
    }
    m_Scheduler = AL_DecSchedulerMcu_Create(AL_GetHardwareDriver(), VCU_DEC_DEVICE);
    if (m_Scheduler == nullptr)
    {
        m_Log.error("Init: VCU Decoder Scheduler create failed\n");
    }
    InitSrcBufPool();
}

void VcuDecoder::InitSrcBufPool()
{
    // Split input hands the codec unit whole access units straight from these buffers, so they
    // must be device memory; byte-stream pieces are copied by the control software first.
    const AL_TBufPoolConfig config{SRC_BUFFER_NUM, SRC_BUFFER_SIZE, "dec_src_buf", nullptr};
    // The pool depends on m_SplitInput, so Configure sets that before calling Init.
    // SRC_BUFFER_SIZE is also the largest packet the decoder accepts: Decode drops anything
    // bigger.
    if (!AL_BufPool_Init(&m_SrcPool, m_SplitInput ? m_Allocator : AL_GetDefaultAllocator(), &config))
    {
        m_Log.error("InitSrcBufPool: Failed to create src buf pool");
    }
    m_SrcPoolInit = true;
    m_Log.debug("InitSrcBufPool: Init src buf pool: %zu x %u", static_cast<size_t>(SRC_BUFFER_SIZE),
                SRC_BUFFER_NUM);
}

// Works from its arguments alone and starts from the library's defaults, so nothing of an earlier
// configuration survives in settings.
void VcuDecoder::BuildSettings(Vcu::Codec_e codec, const VcuDecodeConfig_t& config, AL_TDecSettings& settings)
{
    AL_DecSettings_SetDefaults(&settings);
    settings.eCodec = codec == Vcu::CODEC_HEVC ? AL_CODEC_HEVC : AL_CODEC_AVC;
    if (config.splitInput)
    {
        // The stream's description lets the control software allocate before the first
        // sequence header arrives.
        const Cmf::PictureInfo_t& picture = config.codecInfo.picture;
        settings.eInputMode = AL_DEC_SPLIT_INPUT;
        settings.tStream.tDim = {static_cast<int32_t>(picture.width), static_cast<int32_t>(picture.height)};
        settings.tStream.eSequenceMode = ConvertVideoScanTypeToVcuSequenceMode(picture.scanType);
        settings.tStream.eChroma = ConvertVideoChromaToVcuChroma(Cmf::GetPictureChroma(picture.pixelFormat));
        settings.tStream.iBitDepth = static_cast<int32_t>(Cmf::GetPictureBitDepth(picture.pixelFormat));
        // The converters give -1 for a profile without a code and 0 for a level outside their
        // list; level 5.1 arrives here as 51.
        settings.tStream.iProfileIdc = ConvertVideoProfileToVcuProfile(config.codecInfo.profile);
        settings.tStream.iLevel = ConvertVideoLevelToVcuLevel(config.codecInfo.level) & 0xFF;
    }
    else
    {
        settings.eInputMode = AL_DEC_UNSPLIT_INPUT;
    }
    // Depends on mode 3 alone, whereas the four latency fields below also look at bFrames.
    settings.bLowLatencyParsing = config.latencyMode == 3;

    struct Latency_t
    {
        AL_EDecUnit unit;
        AL_EDpbMode dpb;
        bool lowLat;
        bool earlyCallback;
    };
    Latency_t latency{AL_AU_UNIT, AL_DPB_NORMAL, false, false};
    // B frames are decoded in a different order from the one they are shown in, so a stream that
    // has them needs the reordering buffer whatever latency mode was asked for.
    if (!config.bFrames)
    {
        switch (config.latencyMode)
        {
            case 2:
                latency = {AL_AU_UNIT, AL_DPB_NO_REORDERING, false, false};
                break;
            // Feeding slice by slice lets decoding begin before the whole picture has arrived,
            // where mode 2 still waits for a full access unit.
            case 3:
                latency = {AL_VCL_NAL_UNIT, AL_DPB_NO_REORDERING, true, false};
                break;
            // The early callback is what sets mode 5 apart from mode 3, and it is why Decode and
            // the end-of-parsing callback leave time stamps alone in this mode.
            case 5:
                latency = {AL_VCL_NAL_UNIT, AL_DPB_NO_REORDERING, true, true};
                break;
            default:
                break;
        }
    }
    settings.eDecUnit = latency.unit;
    settings.eDpbMode = latency.dpb;
    settings.bLowLat = latency.lowLat;
    settings.bEarlyCallback = latency.earlyCallback;
}

// Builds m_Handle from the current configuration. It expects m_Handle to be null, which is why
// Decode deletes an old instance first. Any failure leaves it null, and Decode then tries again
// with the next packet.
void VcuDecoder::AllocateDecoderContext()
{
    VcuDecodeConfig_t config;
    {
        // Only the copy is made under the lock, so a slow decoder creation never holds up
        // SetCodecInfo.
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        config = m_Config;
    }
    BuildSettings(m_Codec, config, m_Settings);
    if (config.splitInput)
    {
        const AL_TStreamSettings& stream = m_Settings.tStream;
        m_Log.debug("AllocateDecoderContext: prealloc args: %dx%d:%d:%d:%d:%XH:%d", stream.tDim.iWidth,
                    stream.tDim.iHeight, stream.eSequenceMode, stream.eChroma, stream.iBitDepth,
                    stream.iProfileIdc, stream.iLevel);
    }
    AL_TDecCallBacks callbacks;
    // Each callback is a static function that gets this back as its user pointer, so the decoder
    // instance must be destroyed before this object goes away.
    callbacks.endParsingCB = {&VcuDecoder::DecodingCallbackEndParsing, this};
    callbacks.endDecodingCB = {&VcuDecoder::DecodingCallbackEndDecoding, this};
    callbacks.displayCB = {&VcuDecoder::DecodingCallbackDisplay, this};
    callbacks.resolutionFoundCB = {&VcuDecoder::DecodingCallbackResolutionFound, this};
    callbacks.errorCB = {&VcuDecoder::DecodingError, this};

    if (AL_DecSettings_CheckValidity(&m_Settings, stdout) != 0)
    {
        m_Log.error("AllocateDecoderContext: Invalid settings");
        return;
    }
    // Only -1 is fatal here; with any other result the settings, as the check leaves them, go on
    // to AL_Decoder_Create.
    if (AL_DecSettings_CheckCoherency(&m_Settings, stdout) == -1)
    {
        m_Log.error("AllocateDecoderContext: Fatal coherency error in settings");
        return;
    }
    const AL_ERR result = AL_Decoder_Create(&m_Handle, m_Scheduler, m_Allocator, &m_Settings, &callbacks);
    if (AL_IS_ERROR_CODE(result))
    {
        m_Log.error("AllocateDecoderContext: Create decoder failed: %s, error code: 0x%X",
                    AL_Codec_ErrorToString(result), result);
        m_Handle = nullptr;
        return;
    }
    // A new instance needs its own display buffers. Clearing the flag makes its first resolution
    // callback build a fresh pool rather than return early.
    std::lock_guard<std::mutex> lock(m_ResolutionMutex);
    m_SinkPoolInit = false;
}

// Called once the stream's size and format are known. It works out the frame layout, allocates the
// display pool and hands its buffers to the decoder. While a pool is in place, further calls
// return success and change nothing.
AL_ERR VcuDecoder::DecodingCallbackResolutionFound(int bufferNumber, int, const AL_TStreamSettings* settings,
                                                   const AL_TCropInfo*, void* user)
{
    auto* self = static_cast<VcuDecoder*>(user);
    log4cpp::Category& log = self->m_Log;
    std::lock_guard<std::mutex> lock(self->m_ResolutionMutex);
    if (self->m_SinkPoolInit)
    {
        log.debug("DecodingCallbackResolutionFound: VCU Decoder Resolution Found2");
        return AL_SUCCESS;
    }
    log.debug("DecodingCallbackResolutionFound: VCU Decoder Resolution Found:");
    const uint8_t bitDepth = static_cast<uint8_t>(settings->iBitDepth);
    const AL_TPicFormat format =
        AL_GetDecPicFormat(settings->eChroma, bitDepth, self->m_Settings.eFBStorageMode,
                           self->m_Settings.bFrameBufferCompression);
    const int32_t minPitch =
        AL_Decoder_GetMinPitch(settings->tDim.iWidth, bitDepth, self->m_Settings.eFBStorageMode);
    const TFourCC fourCC = AL_GetDecFourCC(format);
    // The decoder's own need comes first, plus a reserve for pictures that subscribers still hold;
    // the configured minimum can raise the result but not lower it.
    uint32_t count =
        std::max<uint32_t>(static_cast<uint32_t>(bufferNumber) + SINK_BUFFER_NUM, self->m_SinkBufMin);

    self->m_SinkPool = std::make_unique<PixMapBufPool>();
    self->m_SinkPool->SetFormat(settings->tDim, fourCC);
    std::vector<AL_TPlaneDescription> layout;
    uint32_t size = 0;
    // The planes lie one after another in a single chunk. Size is the running total, so it serves
    // as the offset of the next plane and ends up as the size of the chunk: the first plane starts
    // at 0, the second where the first ends.
    for (AL_EPlaneId plane : AL_Plane_GetBufferPixelPlanes(format.eChromaOrder))
    {
        const int32_t pitch = plane == AL_PLANE_Y ? minPitch : AL_GetChromaPitch(fourCC, minPitch);
        layout.push_back({plane, size, pitch});
        size += AL_DecGetAllocSize_Frame_PixPlane(&format, settings->tDim, pitch, plane);
    }
    self->m_SinkPool->AddChunk(size, layout);
    // A failed allocation gets one more try, with fewer buffers if contiguous memory turns out to
    // be short. A second failure is reported to the decoder as AL_ERR_NO_MEMORY.
    if (!self->m_SinkPool->Init(self->m_Allocator, count, "dec_sink_buf"))
    {
        log.error("DecodingCallbackResolutionFound: SinkBufPool init failed %d x %d(%d)", size, count,
                  bufferNumber);
        const uint32_t freeKb = GetCmaFreeSizeFromSystem();
        // Multiplied in 64 bits, then brought to kB to match the kernel's figure: 20 buffers of
        // 12441600 bytes need 243000 kB.
        const int32_t needKb = static_cast<int32_t>(static_cast<uint64_t>(size) * count / 1024);
        if (size > 0 && static_cast<int64_t>(freeKb) < needKb)
        {
            log.error("DecodingCallbackResolutionFound: Cma memory not enough, need: %uKB, free: %uKB",
                      needKb, freeKb);
            // As many whole buffers as fit in 95 % of the free memory, leaving a little for
            // others. With 100000 kB free and 12441600 bytes per buffer, 97280000 / 12441600 gives
            // 7.
            count = (freeKb * 95u / 100u * 1024u) / size;
        }
        if (!self->m_SinkPool->Init(self->m_Allocator, count, "dec_sink_buf"))
        {
            log.error("DecodingCallbackResolutionFound: SinkBufPool init failed again %d x %d(%d)", size,
                      count, bufferNumber);
            return AL_ERR_NO_MEMORY;
        }
    }
    log.debug("DecodingCallbackResolutionFound: Init sink buf pool: %d x %d(%d)", size, count, bufferNumber);
    self->m_SinkPoolInit = true;

    for (uint32_t i = 0; i < count; ++i)
    {
        // Non-blocking, because waiting for a missing buffer would hang the callback while it
        // holds m_ResolutionMutex.
        AL_TBuffer* frame = AL_BufPool_GetBuffer(self->m_SinkPool->GetPool(), AL_BUF_MODE_NONBLOCK);
        if (frame == nullptr)
        {
            log.error("DecodingCallbackResolutionFound: display buffer %u of %u missing", i, count);
            break;
        }
        // A recognisable pattern, so a picture shown before the decoder wrote it stands out.
        AL_Buffer_MemSet(frame, 0xDE);
        // UpdateHdr10 looks for this record on every frame shown, so each buffer gets one before
        // the decoder sees it.
        if (AL_Buffer_GetMetaData(frame, AL_META_TYPE_HDR) == nullptr)
        {
            AL_THDRMetaData* hdr = AL_HDRMetaData_Create();
            if (!AL_Buffer_AddMetaData(frame, hdr))
            {
                // The buffer takes over the record only when adding succeeds; otherwise it is
                // still ours to destroy.
                AL_MetaData_Destroy(hdr);
            }
        }
        AL_Decoder_PutDisplayPicture(self->m_Handle, frame);
        // Gives up the reference from AL_BufPool_GetBuffer. Keeping it would stop the buffer from
        // ever returning to the pool.
        AL_Buffer_Unref(frame);
    }

    log.debug("DecodingCallbackResolutionFound: VCU Decoder Stream Info:");
    log.debug("DecodingCallbackResolutionFound: Resolution: %dx%d", settings->tDim.iWidth,
              settings->tDim.iHeight);
    // The first character sits in the low byte, so NV12 is 0x3231564E and prints from the low end
    // up.
    log.debug("DecodingCallbackResolutionFound: FourCC: %c%c%c%c", static_cast<char>(fourCC & 0xFF),
              static_cast<char>((fourCC >> 8) & 0xFF), static_cast<char>((fourCC >> 16) & 0xFF),
              static_cast<char>((fourCC >> 24) & 0xFF));
    log.debug("DecodingCallbackResolutionFound: Profile: %d", settings->iProfileIdc);
    log.debug("DecodingCallbackResolutionFound: Level: %d", settings->iLevel);
    log.debug("DecodingCallbackResolutionFound: Bitdepth: %d", settings->iBitDepth);
    // DecodingError measures from this moment. The release store that follows pairs with the
    // acquire load in CountPushed, which starts counting pushes only now.
    self->m_ResolutionTime = Now();
    self->m_ResolutionFound.store(true, std::memory_order_release);
    return AL_SUCCESS;
}

// Resetting the pointer makes a second call harmless and lets Decode see that there is no
// instance.
void VcuDecoder::DeleteDecoderContext()
{
    if (m_Handle != nullptr)
    {
        AL_Decoder_Destroy(m_Handle);
        m_Handle = nullptr;
    }
}

void VcuDecoder::UninitSrcBufPool()
{
    if (m_SrcPoolInit)
    {
        m_Log.debug("UninitSrcBufPool: Uninit src buffer pool");
        AL_BufPool_Deinit(&m_SrcPool);
        m_SrcPoolInit = false;
    }
}

void VcuDecoder::UninitSinkBufPool()
{
    // The same lock as in the resolution callback, so the pool cannot be torn down while that
    // callback is still filling it.
    std::lock_guard<std::mutex> lock(m_ResolutionMutex);
    if (m_SinkPoolInit)
    {
        m_Log.debug("UninitSinkBufPool: Uninit sink buffer pool");
        m_SinkPool->Uninit();
        m_SinkPoolInit = false;
    }
}

// Takes things down in the reverse order of their use: the decoder works with the buffers, the
// scheduler and the allocator, and the pools hold the allocator's memory. The checks on each step
// let it run after an incomplete Init or a second time.
void VcuDecoder::Uninit()
{
    DeleteDecoderContext();
    UninitSrcBufPool();
    UninitSinkBufPool();
    if (m_Scheduler != nullptr)
    {
        AL_IDecScheduler_Destroy(m_Scheduler);
        m_Scheduler = nullptr;
    }
    if (m_Allocator != nullptr)
    {
        AL_Allocator_Destroy(m_Allocator);
        m_Allocator = nullptr;
    }
}

// Subscribers are called from the display callback with m_DisplayMutex held, so a slow one delays
// the following pictures. The picture shares the decoder's buffer, and keeping it keeps that
// buffer out of use.
size_t VcuDecoder::Subscribe(const XP::CFunctor<void(const Cmf::Picture&)>& subscriber)
{
    return m_Pictures.Subscribe(subscriber);
}

size_t VcuDecoder::Unsubscribe(const XP::CFunctor<void(const Cmf::Picture&)>& subscriber)
{
    return m_Pictures.Unsubscribe(subscriber);
}

// The subscriber gets a number of frames, worked out by IgnoreFrameCount, when decoding fails
// shortly after the resolution was found.
size_t VcuDecoder::SubscribeIgnoreFrame(const XP::CFunctor<void(unsigned)>& subscriber)
{
    return m_IgnoreFrames.Subscribe(subscriber);
}

size_t VcuDecoder::UnsubscribeIgnoreFrame(const XP::CFunctor<void(unsigned)>& subscriber)
{
    return m_IgnoreFrames.Unsubscribe(subscriber);
}

// Called when the metadata changes, not for every picture, and with an empty record at the end of
// the stream.
size_t VcuDecoder::SubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& subscriber)
{
    return m_Hdr10.Subscribe(subscriber);
}

size_t VcuDecoder::UnsubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& subscriber)
{
    return m_Hdr10.Unsubscribe(subscriber);
}

// Run time: producers, queue and decode thread.

void VcuDecoder::Queue(VcuPacket_t packet, bool isAu)
{
    // Access units and fragments have separate flags, so trouble with one kind does not hide the
    // first report about the other.
    std::atomic<bool>& reported = isAu ? m_AuDropReported : m_FragmentDropReported;
    // Put waits at most QUEUE_WAIT_MS for room; after that the packet is lost and the producer
    // goes on.
    if (m_Queue.Put(std::move(packet), QUEUE_WAIT_MS))
    {
        reported = false;
        return;
    }
    // exchange returns the old value, so a run of drops logs one line, and the next packet that
    // gets through arms the report again.
    if (!reported.exchange(true))
    {
        m_Log.error(isAu ? "PutAu: Failed to queue au" : "PutFragment: Failed to queue packet");
    }
}

// The bytes are copied, so the caller may reuse its memory at once. A size of zero means end of
// stream to Decode.
void VcuDecoder::PutFragment(const Cmf::Fragment& fragment)
{
    VcuPacket_t packet;
    packet.owner.Reset(
        new std::vector<unsigned char>(fragment.GetData(), fragment.GetData() + fragment.GetSize()));
    // data points into the vector that owner holds, so the two must travel together until Decode
    // has copied the bytes out.
    packet.data = packet.owner->data();
    packet.size = fragment.GetSize();
    packet.pts = fragment.GetPts();
    packet.isAu = false;
    Queue(std::move(packet), false);
}

// Queues one whole access unit and, when logging is on, measures the arrival rate shown in the log
// lines. m_ArrivalTimes has no lock, so calls must not overlap.
void VcuDecoder::PutAu(const Cmf::VideoAccessUnit& unit)
{
    if (m_LogFreq != 0)
    {
        const uint64_t now = Now();
        m_ArrivalTimes.push_back(now);
        const uint64_t span = now - m_ArrivalTimes.front();
        if (span != 0)
        {
            // Intervals rather than arrivals are counted: 61 arrivals spread over 1000000 us are
            // 60 intervals, so 60 per second.
            m_InputAuRate = static_cast<uint32_t>(((m_ArrivalTimes.size() - 1) * 1000000) / span);
            // Dropping the oldest time once the span is long enough keeps this a sliding average.
            if (span > INPUT_FRAME_RATE_COMPUTE_TIME_US)
            {
                m_ArrivalTimes.pop_front();
            }
        }
        else
        {
            m_InputAuRate = 0;
        }
    }
    VcuPacket_t packet;
    packet.owner.Reset(new std::vector<unsigned char>(unit.GetData(), unit.GetData() + unit.GetSize()));
    packet.data = packet.owner->data();
    packet.size = unit.GetSize();
    packet.pts = unit.GetPts();
    packet.isAu = true;
    Queue(std::move(packet), true);
}

// Lets everything already queued be decoded, then waits for the flush to finish. The display
// callback posts m_DrainDone at the end of the stream, or EndStream does if there is no decoder
// instance. A timeout is only logged.
void VcuDecoder::Drain()
{
    m_Log.debug("Drain: Drain Requested");
    m_Running = false;
    // Set before the marker is queued, so that the thread finds the request when the marker wakes
    // it.
    m_DrainRequest = true;
    if (!m_Queue.Put(VcuPacket_t(), XP::WAIT_FOREVER) || !m_DrainDone.Wait(REQUEST_WAIT_MS))
    {
        m_Log.warn("Drain: the decode thread did not finish the stream within %u ms", REQUEST_WAIT_MS);
    }
}

// Unlike Drain, this discards what is queued. The acknowledgement comes with the first packet the
// thread throws away, which may be one ahead of the marker; the rest are discarded as they come
// up, as long as m_Running stays false.
void VcuDecoder::Stop()
{
    m_Log.debug("Stop: Stop Requested");
    m_Running = false;
    m_StopRequest = true;
    if (!m_Queue.Put(VcuPacket_t(), XP::WAIT_FOREVER) || !m_StopDone.Wait(REQUEST_WAIT_MS))
    {
        m_Log.warn("Stop: the decode thread did not acknowledge within %u ms", REQUEST_WAIT_MS);
    }
}

// Normally takes one packet from the queue. In latency modes 3 and 5 it joins many small ones into
// a larger one for a limited time after Configure; clearing m_PacketGathering ends that phase.
bool VcuDecoder::GetPacket(VcuPacket_t& packet)
{
    if (IsLowLatency(m_LatencyMode) && m_PacketGathering)
    {
        if (Now() - m_ConfigureTime >= DECODE_PACKET_BUFFER_TIME_US)
        {
            m_Log.debug("GetPacket: The packet buffer process is done.");
            m_PacketGathering = false;
        }
        else
        {
            // A 4K stream's first seconds come in many small pieces; the codec unit takes fewer,
            // larger pushes better.
            XP::CPtrRef<std::vector<unsigned char>> gathered(new std::vector<unsigned char>());
            bool isAu = false;
            for (;;)
            {
                VcuPacket_t part;
                if (!m_Queue.Get(part))
                {
                    break;
                }
                // The bytes are appended before the size is tested, so the result can exceed the
                // minimum by almost one whole part.
                gathered->insert(gathered->end(), part.data, part.data + part.size);
                isAu = part.isAu;
                if (gathered->size() >= DECODE_PACKET_BUFFER_MIN_SIZE)
                {
                    break;
                }
                std::this_thread::sleep_for(GATHER_PAUSE);
                if (part.size == 0)
                {
                    // The end of the stream: what little was gathered is dropped and the empty
                    // packet ends the stream. More than the minimum never reaches here, so a
                    // larger gathering is pushed and the end marker waits for the next call.
                    gathered->clear();
                    break;
                }
            }
            // The joined packet starts out blank, so it has no time stamp of its own, and isAu
            // comes from the last part read. The owner keeps the joined bytes alive for data.
            packet = VcuPacket_t();
            packet.owner = gathered;
            packet.data = gathered->data();
            packet.size = gathered->size();
            packet.isAu = isAu;
            return true;
        }
    }
    return m_Queue.Get(packet);
}

// How long to wait before the next push, in whole milliseconds. The time left until one period
// after the last push is stretched when pushes have been coming too fast on average and shortened
// when too slow, so that the rate settles on the stream's own.
uint32_t VcuDecoder::PacingSleepMs(uint32_t periodUs, uint32_t caching, uint64_t queueLength, uint64_t now,
                                   uint64_t first, uint64_t last, uint64_t count)
{
    const uint64_t p = periodUs;
    const uint64_t c = caching;
    // Without earlier pushes there is no average, and a full period gone by means the push is due.
    // Past this test the time remaining is above zero, which the unsigned arithmetic relies on.
    if (count == 0 || now - last >= p)
    {
        return 0;
    }
    const uint64_t average = (now - first) / count;
    const uint64_t remaining = last + p - now;
    // 12/16 remains for averages of 5/4 of the period or more, the slowest case. With a period of
    // 20000 us and 10000 us remaining, that gives 7 ms, while an average of 14000 us takes 5/4 and
    // gives 12 ms.
    uint64_t num = 12;
    uint64_t den = 16;
    if (average < (3 * p) / 4)
    {
        num = 5;
        den = 4;
    }
    else if (average < (16 * p - p) / 16)
    {
        num = 9;
        den = 8;
    }
    else if (average < (16 * p + p) / 16)
    {
        // When the rate is within 1/16 of the target, the queue length decides: below the cushion
        // waits longer so it refills, above it waits less. With a cushion of 10, fewer than 7
        // queued gives 18/16, 7 to 9 gives 17/16, 10 or 11 gives 15/16, and 12 or more gives
        // 14/16.
        if (queueLength < (3 * c) / 4)
        {
            num = 18;
        }
        else if (queueLength < c)
        {
            num = 17;
        }
        else if (queueLength < (20 * c) / 16)
        {
            num = 15;
        }
        else
        {
            num = 14;
        }
    }
    else if (average < (5 * p) / 4)
    {
        num = 14;
    }
    return static_cast<uint32_t>((num * remaining / den) / 1000);
}

// The sooner after the resolution was found, the longer the window. At 60000/1001 fps an error
// after 200000 us gives 479 frames and one after 500000 us gives 389; at 0 us or past one second
// the result is 0.
uint32_t VcuDecoder::IgnoreFrameCount(uint64_t sinceResolutionUs, uint32_t num, uint32_t den)
{
    uint32_t windowMs = 0;
    if (sinceResolutionUs >= 1 && sinceResolutionUs < IGNORE_EARLY_LIMIT_US)
    {
        windowMs = IGNORE_WINDOW_EARLY_MS;
    }
    else if (sinceResolutionUs >= IGNORE_EARLY_LIMIT_US && sinceResolutionUs <= IGNORE_LATE_LIMIT_US)
    {
        windowMs = IGNORE_WINDOW_LATE_MS;
    }
    if (windowMs == 0 || den == 0)
    {
        return 0;
    }
    return static_cast<uint32_t>(static_cast<uint64_t>(windowMs) * num / den) / 1000;
}

// Runs before each read of the queue and decides whether to wait, drop a packet or go on. Setting
// again tells Decode to return without taking a packet, so the waiting is done in short steps and
// a drain or stop is noticed between them.
void VcuDecoder::PaceOrCache(bool& again)
{
    again = false;
    const uint32_t period = m_FramePeriodUs;
    const uint32_t caching = m_CachingFrames;
    // A pending drain or stop goes straight to the queue: its marker must not wait behind a
    // cushion that will never fill.
    if (!m_Running)
    {
        return;
    }
    if (caching != 0 && m_PacingEnabled)
    {
        const uint64_t n = m_Queue.GetSize();
        // Once pacing is on, nothing is pushed until the queue holds the whole cushion, checked
        // once per frame period. m_CachingActive also serves the start-up wait further down, so
        // whichever finishes first ends both.
        if (m_CachingActive)
        {
            if (n < caching)
            {
                XP::CThread::Sleep(period / 1000);
                again = true;
                return;
            }
            m_Log.debug("Decode: au queue cache full");
            m_CachingActive = false;
        }
        // Twice the cushion means the delay has grown too far, so one packet is given up per
        // round: with a cushion of 30 this starts at 60 queued.
        if (n >= 2ull * caching)
        {
            VcuPacket_t dropped;
            if (m_Queue.TryGet(dropped))
            {
                m_Log.warn("Decode: %lu: drop for queue full, queue size %lu, au fps %u", m_Pushed, n,
                           m_InputAuRate.load());
            }
        }
        else if (n <= 1)
        {
            // The cushion is nearly used up; two periods without a push let the producer get ahead
            // again.
            XP::CThread::Sleep(2 * period / 1000);
            m_Log.warn("Decode: %lu: wait for queue empty, queue size %lu, au fps %u", m_Pushed, n,
                       m_InputAuRate.load());
        }
        else if (m_PushTimes.size() >= PACING_MIN_PUSH_TIMES)
        {
            const uint64_t now = Now();
            const uint64_t first = m_PushTimes.front();
            XP::CThread::Sleep(
                PacingSleepMs(period, caching, n, now, first, m_PushTimes.back(), m_PushTimes.size()));
            // One old push time leaves per round, so the average follows recent pushes instead of
            // the whole stream.
            if (now - first > DECODE_FRAME_RATE_COMPUTE_TIME_US)
            {
                m_PushTimes.pop_front();
            }
        }
        else
        {
            XP::CThread::Sleep(period / 1000);
        }
        return;
    }
    // Reached when there is no cushion or pacing has not begun yet. The first push in modes 3 and
    // 5 is held back for DECODE_CACHING_TIME_US after Configure, polling every millisecond, while
    // the queue collects data.
    if (IsLowLatency(m_LatencyMode) && m_CachingActive)
    {
        if (Now() - m_ConfigureTime <= DECODE_CACHING_TIME_US)
        {
            XP::CThread::Sleep(1);
            again = true;
            return;
        }
        m_Log.debug("Decode: The cached data is full, the queue size is %lu", m_Queue.GetSize());
        m_CachingActive = false;
    }
}

// Records a push for PaceOrCache and for the log. Pushes before the resolution is known are left
// out, and byte-stream input is never counted because its pieces are not frames.
void VcuDecoder::CountPushed(uint64_t now)
{
    if (!m_SplitInput || !m_ResolutionFound.load(std::memory_order_acquire))
    {
        return;
    }
    ++m_Pushed;
    const uint32_t caching = m_CachingFrames;
    if (caching != 0)
    {
        const uint64_t sincePrevious = m_PushTimes.empty() ? 0 : now - m_PushTimes.back();
        m_PushTimes.push_back(now);
        if (m_Pushed > caching && m_LogFreq != 0 && m_Pushed % m_LogFreq == 0)
        {
            const uint64_t count = m_PushTimes.size();
            const uint64_t span = now - m_PushTimes.front();
            // Worked out in tenths and rounded to the nearest whole: 31 pushes over 500500 us give
            // 599 tenths, and (599 + 5) / 10 is 60.
            const uint32_t rate =
                span != 0 ? static_cast<uint32_t>(((count - 1) * 10000000 / span + 5) / 10) : 0;
            const uint64_t average = count > 1 ? span / (count - 1) : 0;
            m_Log.debug("Decode: %lu: fps %u(%u), queue %lu, duration %lu - %lu", m_Pushed, rate,
                        m_InputAuRate.load(), m_Queue.GetSize(), sincePrevious, average);
        }
        // The first frames go through unpaced; from here on PaceOrCache fills the cushion and then
        // keeps the pace.
        if (m_Pushed == caching)
        {
            m_PacingEnabled = true;
        }
    }
    else if (m_LogFreq != 0)
    {
        if (m_PreviousPushTime == 0)
        {
            m_PreviousPushTime = now;
        }
        if (m_Pushed % m_LogFreq == 0)
        {
            m_Log.debug("Decode: %lu: fps %u, duration %lu", m_Pushed, m_InputAuRate.load(),
                        now - m_PreviousPushTime);
        }
        m_PreviousPushTime = now;
    }
}

// Clearing m_ContextValid makes the next packet start with a new decoder instance. After the flush
// the remaining pictures still come through the display callback, whose last call releases Drain.
void VcuDecoder::EndStream()
{
    m_ContextValid = false;
    if (m_Handle == nullptr)
    {
        // Nothing was decoded, so no display call will end the stream.
        m_Log.debug("Decode: End of stream without a decoder instance");
        m_DrainDone.Post();
        return;
    }
    AL_Decoder_Flush(m_Handle);
    m_Log.debug("Decode: End of stream. Flush decoder");
}

// One round of the decode thread, handling at most one packet. It returns true to be called again,
// also after a packet was dropped, and false after the end of the stream, a failed read of the
// queue or the loss of the source pool.
bool VcuDecoder::Decode()
{
    bool again = false;
    PaceOrCache(again);
    if (again)
    {
        return true;
    }
    VcuPacket_t packet;
    if (!GetPacket(packet))
    {
        return false;
    }

    // exchange marks the context valid and tells whether it was. If not, the old instance is
    // replaced; the other branch retries after a creation that failed.
    if (!m_ContextValid.exchange(true))
    {
        DeleteDecoderContext();
        AllocateDecoderContext();
    }
    else if (m_Handle == nullptr)
    {
        AllocateDecoderContext();
    }

    // A drain keeps what was fed before it: packets ahead of its end marker are still decoded
    // (without pacing) and the marker flushes. A stop discards them.
    const bool drainPending = m_DrainRequest && packet.size != 0;
    if (!m_Running && !drainPending)
    {
        // Testing and clearing in one step makes sure each request is served once. A drain is
        // looked at first, and it ends this run of the thread, while a stop lets it go on emptying
        // the queue.
        if (m_DrainRequest.exchange(false))
        {
            EndStream();
            return false;
        }
        if (m_StopRequest.exchange(false))
        {
            m_StopDone.Post();
        }
        return true;
    }

    // An empty packet while running is the producer's own end of stream, with the same flush as a
    // drain.
    if (packet.size == 0)
    {
        EndStream();
        return false;
    }

    // Creation is tried again with each packet, so the message is held back after the first time
    // until an instance exists.
    if (m_Handle == nullptr)
    {
        if (!m_NoHandleReported)
        {
            m_Log.error("Decode: no decoder instance, %lu bytes dropped", packet.size);
            m_NoHandleReported = true;
        }
        return true;
    }
    m_NoHandleReported = false;

    // Waits until the decoder has released a source buffer. This is what slows the thread to the
    // decoder's speed: the queue then fills up and the producers' Put starts to time out.
    AL_TBuffer* buffer = AL_BufPool_GetBuffer(&m_SrcPool, AL_BUF_MODE_BLOCK);
    if (buffer == nullptr)
    {
        // The source pool was shut down under the thread: nothing more can be decoded.
        m_Log.error("Decode: bufpool_decommited_error");
        return false;
    }
    const size_t capacity = AL_Buffer_GetSize(buffer);
    // The buffers have a fixed size, so a larger packet is dropped whole and its buffer given
    // back; the stream carries on with the next one.
    if (capacity < packet.size)
    {
        m_Log.error("Decode: AU size %ld is more than the decoder input buffer size %ld",
                    static_cast<long>(packet.size), static_cast<long>(capacity));
        AL_Buffer_Unref(buffer);
        return true;
    }
    std::memcpy(AL_Buffer_GetData(buffer), packet.data, packet.size);
    // Latency mode 5 hands pictures out before parsing ends, so no time stamp could follow them.
    if (m_LatencyMode != 5)
    {
        // The time base is cut to 32 bits, which at 90 kHz wraps round after about 13.3 hours.
        const uint32_t base = static_cast<uint32_t>(packet.pts.GetBase());
        // Source buffers are used again and may still carry the record of an earlier packet, so
        // that one is overwritten and a new one is made only when there is none.
        auto* pts = static_cast<AL_TPtsMetaData*>(AL_Buffer_GetMetaData(buffer, AL_META_TYPE_PTS));
        if (pts != nullptr)
        {
            pts->uSeconds = 0;
            pts->uNanoseconds = 0;
            pts->uPts90k = base;
            pts->uPts27M = 0;
        }
        else
        {
            pts = AL_PtsMetaData_Create(0, 0, base, 0);
            if (pts != nullptr && AL_Buffer_AddMetaData(buffer, pts))
            {
                m_Log.debug("Decode: Create PTS meta data success");
            }
            else
            {
                AL_MetaData_Destroy(pts);
                m_Log.error("Decode: Create PTS meta data failed");
            }
        }
    }
    // Fragments can begin and end anywhere, so no boundary is promised for them and the decoder
    // has to find the frames itself.
    const uint8_t flags = packet.isAu ? PUSH_FLAGS_AU : AL_STREAM_BUF_FLAG_UNKNOWN;
    if (!AL_Decoder_PushStreamBuffer(m_Handle, buffer, packet.size, flags))
    {
        m_Log.error("Decode: VCU Decode failed, flags %x, isAu %d", flags, packet.isAu);
    }
    CountPushed(Now());
    // The reference from the pool is dropped whether or not the push worked; otherwise the
    // blocking request above would run out of buffers.
    AL_Buffer_Unref(buffer);
    return true;
}

// Callbacks.

void VcuDecoder::DecodingCallbackEndParsing(AL_TBuffer* frame, void* user, int parsingId)
{
    // Carries the time stamp from the source buffer to the frame decoded from it. The frame's
    // handle record lists its source buffers, and parsingId picks the one just parsed. Whatever is
    // missing on the way is logged and leaves the frame without a stamp.
    auto* self = static_cast<VcuDecoder*>(user);
    log4cpp::Category& log = self->m_Log;
    if (self->m_LatencyMode == 5)
    {
        return;
    }
    auto* handles = static_cast<AL_THandleMetaData*>(AL_Buffer_GetMetaData(frame, AL_META_TYPE_HANDLE));
    if (handles == nullptr)
    {
        log.error("DecodingCallbackEndParsing: HandleMetaData null");
        return;
    }
    if (parsingId > AL_HandleMetaData_GetNumHandles(handles))
    {
        log.error("DecodingCallbackEndParsing: ParsingID is out of bounds");
        return;
    }
    AL_TDecMetaHandle* handle = AL_HandleMetaData_GetHandle(handles, parsingId);
    if (handle == nullptr)
    {
        log.error("DecodingCallbackEndParsing: DecMetaData null");
        return;
    }
    if (handle->eState != AL_DEC_HANDLE_STATE_PROCESSED)
    {
        log.error("DecodingCallbackEndParsing: DecMetaData ignore state %d", handle->eState);
        return;
    }
    if (handle->pHandle == nullptr)
    {
        log.error("DecodingCallbackEndParsing: TBuffer is not allocated");
        return;
    }
    const auto* pts =
        static_cast<const AL_TPtsMetaData*>(AL_Buffer_GetMetaData(handle->pHandle, AL_META_TYPE_PTS));
    if (pts == nullptr)
    {
        log.error("DecodingCallbackEndParsing: PTS meta data null");
        return;
    }
    // A frame can be reported more than once when it is fed in slices; the first stamp stays and
    // later ones are ignored.
    if (AL_Buffer_GetMetaData(frame, AL_META_TYPE_PTS) == nullptr)
    {
        // A clone is needed because Decode rewrites the source buffer's record when the buffer is
        // used again, perhaps before this frame is shown.
        AL_TPtsMetaData* clone = AL_PtsMetaData_Clone(pts);
        if (clone == nullptr || !AL_Buffer_AddMetaData(frame, clone))
        {
            AL_MetaData_Destroy(clone);
            log.error("DecodingCallbackEndParsing: Clone PTS meta data failed");
        }
    }
}

// Nothing is done here because frames are published from the display callback, which also delivers
// them in the right order.
void VcuDecoder::DecodingCallbackEndDecoding(AL_TBuffer*, void*) {}

// Publishes the metadata only when it differs from the last one sent. Meta stays empty for a
// stream that is not HDR10, so a change from HDR10 to ordinary video is also reported, once. It
// runs under m_DisplayMutex, which guards m_LastHdr10.
void VcuDecoder::UpdateHdr10(AL_TBuffer* frame)
{
    Hdr10Meta_t meta;
    const auto* hdr =
        frame != nullptr ? static_cast<const AL_THDRMetaData*>(AL_Buffer_GetMetaData(frame, AL_META_TYPE_HDR))
                         : nullptr;
    if (hdr != nullptr)
    {
        AL_THDRMetaData copy;
        AL_HDRMetaData_Copy(hdr, &copy);
        // Only an HDR10 stream (BT.2020 primaries, PQ transfer, BT.2020 non-constant matrix)
        // carries metadata the display side can use.
        if (copy.eColourDescription == AL_COLOUR_DESC_BT_2020 &&
            copy.eTransferCharacteristics == AL_TRANSFER_CHARAC_BT_2100_PQ &&
            copy.eColourMatrixCoeffs == AL_COLOUR_MAT_COEFF_BT_2100_YCBCR)
        {
            meta = ConvertXilinxHdr10MetaToHdr10Meta(copy.tHDRSEIs);
        }
    }
    if (meta != m_LastHdr10)
    {
        m_Log.debug("DecodingCallbackDisplay: Update HDR meta %d %d", meta.masteringDisplayValid,
                    meta.contentLightLevelValid);
        m_LastHdr10 = meta;
        m_Hdr10(meta);
    }
}

// Serves three kinds of call: a frame with info is to be shown, a frame without info has merely
// been released, and neither means the end of the stream. A frame with an error is not shown but
// goes back to the decoder.
void VcuDecoder::DecodingCallbackDisplay(AL_TBuffer* frame, t_InfoDecode* info, void* user)
{
    auto* self = static_cast<VcuDecoder*>(user);
    log4cpp::Category& log = self->m_Log;
    if (frame != nullptr)
    {
        // The codec unit writes past the processor's cache, so stale lines are dropped before
        // anything reads the pixels.
        AL_Buffer_InvalidateMemory(frame);
    }
    std::lock_guard<std::mutex> lock(self->m_DisplayMutex);
    const AL_ERR error = AL_Decoder_GetFrameError(self->m_Handle, frame);
    if (!AL_IS_ERROR_CODE(error) && (frame != nullptr || info != nullptr))
    {
        if (info == nullptr)
        {
            log.debug("DecodingCallbackDisplay: Released");
            return;
        }
        Cmf::Picture picture = ConvertVcuFrameToHwPicture(frame, info);
        if (!picture.IsEmpty())
        {
            Cmf::PictureInfo_t& description = *picture.GetInfo();
            // The conversion leaves the rate at 0/1, so the one from Configure or SetCodecInfo is
            // filled in before subscribers see the picture.
            if (description.frameRateNum == 0 || description.frameRateDen == 0)
            {
                description.frameRateNum = self->m_FrameRateNum;
                description.frameRateDen = self->m_FrameRateDen;
            }
        }
        if (frame != nullptr)
        {
            // The conversion has already read the stamp. It must go before the frame returns to
            // the decoder, because the end-of-parsing callback keeps a stamp it finds, and the
            // next picture in this buffer would show the old time.
            if (auto* pts = AL_Buffer_GetMetaData(frame, AL_META_TYPE_PTS))
            {
                if (AL_Buffer_RemoveMetaData(frame, pts))
                {
                    AL_MetaData_Destroy(pts);
                }
            }
        }
        if (!picture.IsEmpty())
        {
            self->m_Pictures(picture);
        }
        if (info->uOutputID != 1 && info->uOutputID != 2)
        {
            log.warn("DecodingCallbackDisplay: Why come here?");
        }
        else
        {
            self->UpdateHdr10(frame);
        }
        // Every frame shown goes back, whatever its output: a frame kept here would be lost to
        // the decoder's display pool for good.
        if (frame != nullptr)
        {
            AL_Decoder_PutDisplayPicture(self->m_Handle, frame);
        }
        return;
    }
    if (error == AL_WARN_SPS_NOT_COMPATIBLE_WITH_CHANNEL_SETTINGS)
    {
        log.warn("DecodingCallbackDisplay: SPS not compatible with the channel settings");
    }
    else if (error == AL_WARN_SEI_OVERFLOW)
    {
        log.warn("DecodingCallbackDisplay: SEI metadata buffer was too small");
    }
    else if (AL_IS_ERROR_CODE(error))
    {
        log.error("DecodingCallbackDisplay: Unknown error: %d", error);
        if (frame != nullptr || info != nullptr)
        {
            // Not shown, but given back so the display pool never starves.
            if (frame != nullptr)
            {
                AL_Decoder_PutDisplayPicture(self->m_Handle, frame);
            }
            return;
        }
    }
    // The end of the stream, as the answer to the flush: subscribers get an empty record so that
    // they do not keep the finished stream's HDR10 settings.
    if (!self->m_Hdr10.IsEmpty())
    {
        log.debug("DecodingCallbackDisplay: Flush HDR meta");
        self->m_Hdr10(Hdr10Meta_t());
    }
    // Logged before Drain is released, so the line is there when Drain returns.
    log.debug("DecodingCallbackDisplay: End of stream. Flush done");
    self->m_DrainDone.Post();
}

// Errors are logged here, and only a failed decode goes further: soon after the resolution was
// found, subscribers are told how many frames to ignore.
void VcuDecoder::DecodingError(AL_ERR error, void* user)
{
    auto* self = static_cast<VcuDecoder*>(user);
    log4cpp::Category& log = self->m_Log;
    if (error == AL_ERR_DECODE_FAILED)
    {
        // Read before Now is called, so a resolution found in between cannot make the unsigned
        // difference wrap.
        const uint64_t resolutionTime = self->m_ResolutionTime;
        const uint64_t since = Now() - resolutionTime;
        const uint32_t frames = IgnoreFrameCount(since, self->m_FrameRateNum, self->m_FrameRateDen);
        if (frames != 0 && !self->m_IgnoreFrames.IsEmpty())
        {
            log.warn("DecodingError: DecodingError error: %s, Ignore frame number: %u",
                     AL_Codec_ErrorToString(error), frames);
            self->m_IgnoreFrames(frames);
        }
        log.error("DecodingError: DecodingError error: %s, error code: 0x%X", AL_Codec_ErrorToString(error),
                  error);
    }
    else if (AL_IS_ERROR_CODE(error))
    {
        log.error("DecodingError: DecodingError error: %s, error code: 0x%X", AL_Codec_ErrorToString(error),
                  error);
    }
}
