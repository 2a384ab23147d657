#pragma once
// One H.264 or H.265 stream decoded on the codec unit through its control software, on the
// device "/dev/allegroDecodeIP".
//
//   VcuDecoder decoder(Vcu::CODEC_HEVC);
//   decoder.Subscribe(...);                 // pictures, ignore-frame counts, HDR10 metadata
//   decoder.Configure(config);              // resources made, decode thread running
//   decoder.PutFragment(fragment);          // or PutAu(unit), from the input path
//   decoder.Drain();                        // end of stream flushed; then destroy the object
//
// A decoder is configured once; a new stream gets a new object. Configure makes the allocator,
// the scheduler and the stream-buffer pool; the decoder instance is created by the decode
// thread for the first packet, and the display-buffer pool when the codec unit reports the
// stream's size. Producers copy each packet into a queue of MAX_QUEUE_SIZE entries and never
// wait more than 10 ms for room (a packet that finds none is dropped, one error line per run
// of drops). The decode thread caches, paces and pushes the packets to the codec unit; the
// control software's callbacks hand decoded pictures to the subscribers without a copy (a
// picture refers to the decoder's frame buffer, which goes back to the decoder when the
// subscribers return and the last copy of the picture is released).
//
// Errors: set-up failures are logged and leave the decoder without its instance; packets are
// then dropped (one line per run) and creation is tried again for every packet. Drain and Stop
// return after 2000 ms even when the decode thread did not acknowledge them. A stream buffer
// that cannot be had (the pool shut down) ends the decode thread, never the daemon.
//
// Threads: PutFragment and PutAu from one producer thread; Configure, SetCodecInfo, Drain,
// Stop and the subscriptions from the owner's thread; subscribers are called on the control
// software's threads. The owner unsubscribes and drains before destroying the object.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "cmf/Fragment.h"
#include "cmf/Pcr.h"
#include "cmf/Picture.h"
#include "cmf/VideoAccessUnit.h"
#include "cmf/VideoCodecInfo.h"
#include "cmf/VideoDecoder.h"
#include "codec/CodecUnitDevices.h"
#include "codec/VcuCodec.h"
#include "codecunit/AlBufPool.h"
#include "codecunit/AlDecoder.h"
#include "codecunit/PixMapBufPool.h"
#include "formats/Hdr10Meta.h"
#include "xp/CDelegate.h"
#include "xp/CMessageQueue.h"
#include "xp/CPtrRef.h"
#include "xp/CSemaphore.h"
#include "xp/CThread.h"

namespace log4cpp
{
class Category;
}

// The decoder's configuration; a plain Cmf::VideoDecoder::Config_t runs the decoder in simple
// mode (see Configure).
struct VcuDecodeConfig_t : public Cmf::VideoDecoder::Config_t
{
    ~VcuDecodeConfig_t() override = default;

    // true: whole access units are pushed (split input); false: pieces of the byte stream.
    bool splitInput = false;
    // 1 to 5: how the codec unit trades latency for robustness (see BuildSettings).
    uint32_t latencyMode = 3;
    // Statistics log period in packets; 0: off.
    uint32_t logFreq = 0;
    // The stream has B pictures: the low-latency settings are all off.
    bool bFrames = false;
    // The cushion of access units kept queued when pacing, in milliseconds of stream.
    uint32_t cachingMs = 1000;
    // The least number of display buffers.
    uint32_t sinkBufNum = 16;
    Cmf::VideoCodecInfo_t codecInfo;
};

// One queued piece of the stream. Size 0 marks the end of the stream (or a stop).
struct VcuPacket_t
{
    XP::CPtrRef<std::vector<unsigned char>> owner;
    const unsigned char* data = nullptr;
    uint64_t size = 0;
    Cmf::Pcr pts;
    bool isAu = false;
};

class VcuDecoder
{
public:
    static constexpr const char* VCU_DEC_DEVICE = CodecUnitDevices::VCU_DEC_DEVICE;
    static constexpr uint32_t SRC_BUFFER_NUM = 2;
    static constexpr uint32_t SRC_BUFFER_SIZE = 0x400000;
    // Display buffers added to the number the decoder asks for.
    static constexpr uint32_t SINK_BUFFER_NUM = 2;
    static constexpr uint32_t MAX_QUEUE_SIZE = 3000;
    // Frame-rate numerator used when the stream gives none.
    static constexpr uint32_t DEFAULT_FRAME_RATE = 60;
    // Start-up caching in latency modes 3 and 5.
    static constexpr uint64_t DECODE_CACHING_TIME_US = 800000;
    // How long after Configure small packets are gathered in latency modes 3 and 5.
    static constexpr uint64_t DECODE_PACKET_BUFFER_TIME_US = 3000000;
    static constexpr uint32_t DECODE_PACKET_BUFFER_MIN_SIZE = 512;
    static constexpr uint64_t DECODE_FRAME_RATE_COMPUTE_TIME_US = 1000000;
    static constexpr uint64_t INPUT_FRAME_RATE_COMPUTE_TIME_US = 1000000;
    // How long a producer waits for room in the queue, and Drain and Stop for the decode thread.
    static constexpr uint32_t QUEUE_WAIT_MS = 10;
    static constexpr uint32_t REQUEST_WAIT_MS = 2000;

    // Builds the members and the (idle) decode thread; no codec-unit resource yet.
    explicit VcuDecoder(Vcu::Codec_e codec);
    // Ends the decode thread and releases every codec-unit resource and queued packet.
    ~VcuDecoder();
    VcuDecoder(const VcuDecoder&) = delete;
    VcuDecoder& operator=(const VcuDecoder&) = delete;

    // Takes the configuration (a VcuDecodeConfig_t, or any other record for simple mode), makes
    // the codec-unit resources (failures logged) and runs the decode thread. Called once.
    void Configure(const Cmf::VideoDecoder::Config_t& config);
    // The stream's description as the parser learnt it: frame rate and, in latency modes 3 and
    // 5, whether packets are gathered (only for streams of 3840x2160 and more).
    void SetCodecInfo(const Cmf::VideoCodecInfo_t& info);

    // Queue a copy of the bytes for the decode thread (see the file comment).
    void PutFragment(const Cmf::Fragment& fragment);
    void PutAu(const Cmf::VideoAccessUnit& unit);
    // Decode what was queued before it, flush the stream and wait (at most REQUEST_WAIT_MS) until
    // the last picture was shown; the decode thread then ends.
    void Drain();
    // Stop decoding and wait (at most REQUEST_WAIT_MS) for the decode thread to acknowledge;
    // packets queued afterwards are discarded.
    void Stop();

    size_t Subscribe(const XP::CFunctor<void(const Cmf::Picture&)>& subscriber);
    size_t Unsubscribe(const XP::CFunctor<void(const Cmf::Picture&)>& subscriber);
    size_t SubscribeIgnoreFrame(const XP::CFunctor<void(unsigned)>& subscriber);
    size_t UnsubscribeIgnoreFrame(const XP::CFunctor<void(unsigned)>& subscriber);
    size_t SubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& subscriber);
    size_t UnsubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& subscriber);

    // Stored only; nothing reads it.
    void AllowInputBlocking(bool allow) { m_InputBlocking = allow; }

    // The control software's settings for a codec and configuration: codec, input mode (with
    // the stream settings for split input), the low-latency parsing flag (latency mode 3) and
    // the latency settings by latency mode (all off with B frames).
    static void BuildSettings(Vcu::Codec_e codec, const VcuDecodeConfig_t& config, AL_TDecSettings& settings);
    // The pacing sleep in milliseconds before the next packet, for frame period P (µs),
    // cushion C (access units), queue length n, the time now and the oldest and newest of m
    // push times (µs): 0 when a frame period passed since the newest push, else the time left
    // to it scaled by how fast packets went out lately and how full the queue is.
    static uint32_t PacingSleepMs(uint32_t periodUs, uint32_t caching, uint64_t queueLength, uint64_t now,
                                  uint64_t first, uint64_t last, uint64_t count);
    // The frames the picture output skips after a decoding error `sinceResolutionUs` after the
    // stream's size was found, at the frame rate num/den; 0 outside the two windows.
    static uint32_t IgnoreFrameCount(uint64_t sinceResolutionUs, uint32_t num, uint32_t den);

    // Callbacks of the control software (user data: the decoder), on its threads.
    static void DecodingCallbackEndParsing(AL_TBuffer* frame, void* user, int parsingId);
    static void DecodingCallbackEndDecoding(AL_TBuffer* frame, void* user);
    static void DecodingCallbackDisplay(AL_TBuffer* frame, t_InfoDecode* info, void* user);
    static AL_ERR DecodingCallbackResolutionFound(int bufferNumber, int bufferSize,
                                                  const AL_TStreamSettings* settings,
                                                  const AL_TCropInfo* crop, void* user);
    static void DecodingError(AL_ERR error, void* user);

    // Steps of Uninit, for an owner that takes the decoder apart piece by piece.
    void DeleteDecoderContext();
    void UninitSrcBufPool();
    void UninitSinkBufPool();

private:
    friend class VcuDecoderTestPeer;

    void Init();
    void InitSrcBufPool();
    void AllocateDecoderContext();
    void Uninit();

    // The decode thread's body and its steps.
    bool Decode();
    [[nodiscard]] bool GetPacket(VcuPacket_t& packet);
    void PaceOrCache(bool& again);
    void Queue(VcuPacket_t packet, bool isAu);
    void UpdateHdr10(AL_TBuffer* frame);
    void CountPushed(uint64_t now);
    // Flushes the decoder for the end of the stream; the display callback's end-of-stream call
    // (or, without a decoder instance, this) releases Drain.
    void EndStream();

    log4cpp::Category& m_Log;
    const Vcu::Codec_e m_Codec;
    bool m_SplitInput = false;
    AL_TDecSettings m_Settings;

    // Control-software handles, made by Init and AllocateDecoderContext on the owner's and the
    // decode thread; Uninit (owner, thread stopped) releases them.
    AL_HDecoder m_Handle = nullptr;
    AL_IDecScheduler* m_Scheduler = nullptr;
    AL_TAllocator* m_Allocator = nullptr;
    AL_TBufPool m_SrcPool;
    bool m_SrcPoolInit = false;
    // A fresh pool for each resolution report that finds none made: a pool keeps the layout it
    // was given, so one that failed could never be set up again. Guarded by m_ResolutionMutex.
    std::unique_ptr<PixMapBufPool> m_SinkPool;
    bool m_SinkPoolInit = false;

    uint32_t m_SinkBufMin = 0;
    uint32_t m_LogFreq = 0;
    uint64_t m_Pushed = 0;  // decode thread only

    uint32_t m_LatencyMode = 3;
    std::atomic<bool> m_PacketGathering{true};
    uint64_t m_ConfigureTime = 0;
    std::atomic<uint64_t> m_ResolutionTime{0};

    std::mutex m_ConfigMutex;  // guards m_Config
    VcuDecodeConfig_t m_Config;
    std::atomic<bool> m_ContextValid{false};

    XP::CDelegate<void(const Cmf::Picture&)> m_Pictures;
    XP::CDelegate<void(unsigned)> m_IgnoreFrames;
    XP::CDelegate<void(const Hdr10Meta_t&)> m_Hdr10;

    XP::CMessageQueue<VcuPacket_t> m_Queue{MAX_QUEUE_SIZE};
    // Each set by the first drop after a queued packet of its kind: one error line per run.
    std::atomic<bool> m_FragmentDropReported{false};
    std::atomic<bool> m_AuDropReported{false};
    // Set by the first packet dropped for want of a decoder instance; cleared by a push.
    bool m_NoHandleReported = false;

    XP::CThread m_Thread;
    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_DrainRequest{false};
    std::atomic<bool> m_StopRequest{false};
    XP::CSemaphore m_DrainDone{0};
    XP::CSemaphore m_StopDone{0};

    std::mutex m_DisplayMutex;     // held through the display callback; guards m_LastHdr10
    std::mutex m_ResolutionMutex;  // held through the resolution callback

    std::atomic<bool> m_ResolutionFound{false};
    bool m_InputBlocking = true;

    // Written by Configure and SetCodecInfo (owner), read by the decode thread and callbacks.
    std::atomic<uint32_t> m_FrameRateNum{DEFAULT_FRAME_RATE};
    std::atomic<uint32_t> m_FrameRateDen{1};
    std::atomic<uint32_t> m_FramePeriodUs{0};
    uint32_t m_CachingFrames = 0;

    std::atomic<bool> m_CachingActive{true};
    std::atomic<bool> m_PacingEnabled{false};

    std::deque<uint64_t> m_PushTimes;     // decode thread only
    std::deque<uint64_t> m_ArrivalTimes;  // producer only
    std::atomic<uint32_t> m_InputAuRate{0};
    uint64_t m_PreviousPushTime = 0;  // decode thread only; 0: none yet

    Hdr10Meta_t m_LastHdr10;
};
