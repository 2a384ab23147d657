#pragma once
// One H.264 or H.265 encoding channel of the codec unit, through its control software, on the
// device "/dev/allegroIP".
//
//   VcuEncoder encoder(Vcu::CODEC_AVC);
//   encoder.SubscribeCodec(...); encoder.SubscribeFragment(...); encoder.Subscribe(...);
//   encoder.Configure(config);        // the encode thread creates the encoder context
//   encoder.SubscribeDelay(...);
//   encoder.Start();                  // codec told to the codec subscribers
//   ... the capture input calls RequestPicture and PutPicture ...
//   encoder.CloseRequests();          // no buffer lent any more; then stop the capture input
//   encoder.Drain();                  // flushed, context destroyed; then destroy the object
//
// Pictures: RequestPicture lends the capture input one of the codec unit's 16 source buffers as a
// hardware picture (VcuPictureInfo_t), so the FPGA writes pixels straight into it; PutPicture
// queues the filled picture (at most MAX_QUEUE_SIZE; the caller waits for room while input
// blocking is allowed, else the picture is dropped with a warning). The encode thread hands each
// picture to the codec unit, with its capture time as the buffer's presentation-time record. A
// memory picture (hardware flag clear) is copied into a source buffer first.
//
// Output, on the control software's callback thread, for each coded picture (or slice, with
// per-slice output): to the fragment subscribers, a 32-byte timestamp record (before the first
// section of a picture), then views of the stream buffer, one per section (two for a section that
// wraps past the buffer's end), and an empty fragment at the end of the picture; only the last
// fragment of a callback and the timestamp record carry a valid presentation time. Fragments are
// views: a subscriber copies what it keeps. To the access-unit subscribers, one copy of all the
// sections. The measured encode delay goes to the delay subscribers with the timestamp record.
//
// What never happens: no picture is queued before Start or after Drain (dropped silently); no
// uninitialised byte leaves in an access unit; no section outside its stream buffer is read or
// written (such a section is skipped with an error line); a stream buffer always goes back to the
// codec unit, with or without subscribers, after an error too.
//
// Threads: Configure, Start, CloseRequests, Drain, RestartGop, the subscriptions and destruction
// from the owner's thread; RequestPicture and PutPicture from the capture thread; the encode
// thread creates and destroys the encoder context; EncodingCallback (and so every fragment,
// access-unit and delay subscriber) runs on the control software's callback thread. The owner
// changes the subscriber lists only while no picture flows (each list takes a snapshot under its
// own lock as well).
//
// Errors: no status results on the public side; failures are log lines in "qvl.vcuavcencoder" or
// "qvl.vcuhevcencoder". Without a context (a refused configuration, a device that could not be
// opened) RequestPicture gives empty pictures and every configuration picture tries again. A
// closing encoder (CloseRequests or Drain, until the next Start) gives empty pictures without a
// line: the capture is being stopped, nothing failed. So does an encoder whose context is still
// being created after Configure (the capture input starts right after it and asks again): only a
// context that could not be created, or none asked for, is reported.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "cmf/Fragment.h"
#include "cmf/Picture.h"
#include "cmf/VideoAccessUnit.h"
#include "cmf/VideoCodecInfo.h"
#include "codec/CodecUnitDevices.h"
#include "codec/SyncIpControlHal.h"
#include "codec/VcuCodec.h"
#include "codec/VcuEncodeConfig.h"
#include "codecunit/AlBufPool.h"
#include "codecunit/AlEncoder.h"
#include "codecunit/PixMapBufPool.h"
#include "xp/CDelegate.h"
#include "xp/CMessageQueue.h"
#include "xp/CMutex.h"
#include "xp/CSemaphore.h"
#include "xp/CSlice.h"
#include "xp/CThread.h"

namespace log4cpp
{
class Category;
}

class VcuEncoder
{
public:
    static constexpr const char* VCU_ENC_DEVICE = CodecUnitDevices::VCU_ENC_DEVICE;
    static constexpr uint32_t SRC_BUFFER_NUM = 16;
    // Stream buffers without per-slice output; with it, two per slice.
    static constexpr uint32_t SINK_BUFFER_NUM = 2;
    static constexpr uint32_t MAX_QUEUE_SIZE = 150;
    // Clock of the coded-picture-buffer fields: milliseconds x 90.
    static constexpr uint32_t CPB_CLOCK_UNITS = 90000;
    static constexpr uint16_t STREAM_SECTIONS = 404;
    static constexpr uint32_t DRAIN_WAIT_MS = 2000;
    // Between destroying a context and creating the next one.
    static constexpr uint32_t RECREATE_PAUSE_MS = 1000;
    static constexpr int THREAD_CPU = 3;
    static constexpr size_t TIMESTAMP_RECORD_SIZE = 32;

    // Opens the codec unit (allocator and scheduler; a failure is logged and every later context
    // creation fails) and runs the encode thread, which waits for Configure.
    explicit VcuEncoder(Vcu::Codec_e codec);
    // Drains, ends the encode thread and releases every codec-unit resource.
    virtual ~VcuEncoder();
    VcuEncoder(const VcuEncoder&) = delete;
    VcuEncoder& operator=(const VcuEncoder&) = delete;

    // Stores the configuration (a VcuEncodeConfig_t in expert mode as it is, anything else through
    // the simple-mode preset) and has the encode thread (re-)create the encoder context.
    void Configure(const Cmf::VideoEncoder::VideoEncoderConfig_t& config);
    // Accepts pictures from now on and tells the codec subscribers the codec.
    void Start();
    // Lends no source buffer any more, until the next Start: every later RequestPicture gives an
    // empty picture, and so does one that waits for a free buffer (all 16 held by the capture
    // input, the queue and the codec unit), at once. Only then is the source pool shut down, as
    // Drain would shut it, to end that wait: without a waiting request the pool stays as it is,
    // for memory pictures still queued. Pictures already lent and queued are coded as usual.
    // The owner calls it before stopping the capture input, whose thread may wait in
    // RequestPicture, so that Stop is acknowledged before Drain and the destruction.
    void CloseRequests();
    // Closes the requests, stops accepting pictures, flushes the codec unit (waiting at most
    // DRAIN_WAIT_MS, also on an XP thread being cancelled) and destroys the context. A second
    // call returns at once.
    void Drain();
    // The next picture starts a new GOP; nothing before Start, after Drain or without a context.
    void RestartGop();
    void AllowInputBlocking(bool allow) { m_AllowInputBlocking = allow; }
    // An encoder context exists and its pools are filled: false before the first Configure is
    // applied, after Drain, and while the codec unit refused the configuration.
    bool HasContext() const { return m_ContextReady; }

    // A free source buffer as a hardware picture (waits for one of the 16); an empty picture
    // while no context is ready (one error line, except while the context is being created) or
    // once the requests are closed.
    Cmf::Picture RequestPicture();
    void PutPicture(const Cmf::Picture& picture);

    size_t Subscribe(const XP::CFunctor<void(const Cmf::VideoAccessUnit&)>& subscriber);
    size_t Unsubscribe(const XP::CFunctor<void(const Cmf::VideoAccessUnit&)>& subscriber);
    size_t SubscribeFragment(const XP::CFunctor<void(const Cmf::Fragment&)>& subscriber);
    size_t UnsubscribeFragment(const XP::CFunctor<void(const Cmf::Fragment&)>& subscriber);
    size_t SubscribeCodec(const XP::CFunctor<void(const Vcu::Codec_e&)>& subscriber);
    size_t UnsubscribeCodec(const XP::CFunctor<void(const Vcu::Codec_e&)>& subscriber);
    size_t SubscribeDelay(const XP::CFunctor<void(const unsigned long&)>& subscriber);
    size_t UnsubscribeDelay(const XP::CFunctor<void(const unsigned long&)>& subscriber);

    // The control software's end-of-encoding callback; user: the encoder.
    static void EncodingCallback(void* user, AL_TBuffer* stream, const AL_TBuffer* source, int layer);

private:
    friend class VcuEncoderTestPeer;

    void Init();
    [[nodiscard]] bool AllocateEncoderContext();
    void DeleteEncoderContext();
    // Writes the channel's settings from a stored configuration; true when HDR10 SEI messages
    // are on.
    bool WriteSettings(const VcuEncodeConfig_t& config);
    [[nodiscard]] bool InitSrcBufPool();
    void UninitSrcBufPool();
    [[nodiscard]] bool InitSinkBufPool();
    void UninitSinkBufPool();

    // The encode thread's body: one queued picture per call.
    bool Encode();
    void ApplyConfiguration();
    [[nodiscard]] bool EncodeMemoryPicture(const Cmf::Picture& picture);
    [[nodiscard]] bool EncodeHardwarePicture(const Cmf::Picture& picture);
    // Hands the codec unit one source (nullptr: the flush) under m_HandleMutex.
    [[nodiscard]] bool Process(AL_TBuffer* source);
    void SendFlushPicture();
    void Queue(const Cmf::Picture& picture);

    void OnEncoded(AL_TBuffer* stream, const AL_TBuffer* source);
    void PutFragment(AL_TBuffer* stream, const AL_TBuffer* source);
    void PutAccessUnit(AL_TBuffer* stream, const AL_TBuffer* source);
    // Completes the filler data the codec unit left to the application: 0xFF from the first 0xFF
    // up to the closing 0x80. False (one error line) for a section of 4 bytes or less, or one
    // that does not end in 0x80.
    [[nodiscard]] bool FillSectionFillerData(unsigned char* data, unsigned length);
    // Whether a section lies inside its stream buffer (a filler section must not wrap); one error
    // line when not.
    [[nodiscard]] bool SectionFits(const AL_TStreamSection& section, size_t size) const;
    void DeliverFragment(unsigned char* data, size_t length, const Cmf::Pcr& pts);
    std::shared_ptr<PixMapBufPool> SrcPool() const;

    log4cpp::Category& m_Log;
    const Vcu::Codec_e m_Codec;
    const Cmf::VideoCodecInfo_t m_CodecInfo;

    // The encode thread's (and Drain's once the thread is idle after the flush).
    AL_TEncSettings m_Settings;
    std::atomic<AL_HEncoder> m_Handle{nullptr};
    // Held around each call that hands the context work (the encode thread's pictures and flush,
    // a GOP restart from any thread) and around its destruction: a context never goes while a
    // call into it is under way, even when Drain stops waiting for the flush. The codec unit's
    // callbacks never take it (the destruction waits for the callback in progress).
    std::mutex m_HandleMutex;
    AL_IEncScheduler* m_Scheduler = nullptr;
    AL_TAllocator* m_Allocator = nullptr;
    // A fresh source pool per context (a pool keeps the layout it was first given). The capture
    // thread takes its own reference, so a context going away under RequestPicture only shuts
    // the pool down.
    mutable std::mutex m_SrcPoolMutex;  // guards the pointer m_SrcPool
    std::shared_ptr<PixMapBufPool> m_SrcPool;
    // RequestPicture notes the pool it is about to wait on under the same lock under which it
    // reads the closed flag, so CloseRequests either sees the waiting request and shuts that pool
    // down, or the request sees the flag and never waits.
    std::mutex m_RequestMutex;  // guards the two fields below; taken before m_SrcPoolMutex
    bool m_RequestsClosed = false;
    std::vector<std::shared_ptr<PixMapBufPool>> m_WaitedPools;  // one entry per waiting request
    AL_TBufPool m_SinkPool;

    XP::CMessageQueue<Cmf::Picture> m_Queue{MAX_QUEUE_SIZE};
    XP::CSemaphore m_FlushDone{0};

    std::atomic<bool> m_ConfigApplied{false};
    std::atomic<bool> m_ContextReady{false};
    // From Configure until the encode thread has tried to create the context it asked for.
    std::atomic<bool> m_ContextPending{false};
    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_AllowInputBlocking{true};

    XP::CMutex m_ConfigMutex{"VcuEncoderConfig"};  // guards m_Config
    VcuEncodeConfig_t m_Config;

    // Run-time copies of the configuration, written by Configure before the pictures flow.
    std::atomic<uint32_t> m_LogFreq{0};
    std::atomic<bool> m_LogDetailedState{false};
    std::atomic<uint32_t> m_LogDelayTarget{0};
    std::atomic<uint32_t> m_LogDelayTolerance{0};
    std::atomic<uint32_t> m_LogFrameDurationMaxTolerance{0};
    std::atomic<bool> m_SyncIpState{false};

    // End-of-frame sections seen by the fragment output; reset with each new context.
    std::atomic<uint32_t> m_FrameCounter{0};
    // Bytes 0-7 fixed, 8-19 rewritten per access unit on the callback thread.
    XP::CSlice<unsigned char> m_TimestampRecord{TIMESTAMP_RECORD_SIZE};

    SyncIpControlHal m_SyncIp;

    XP::CDelegate<void(const Cmf::VideoAccessUnit&)> m_AccessUnits;
    XP::CDelegate<void(const Cmf::Fragment&)> m_Fragments;
    XP::CDelegate<void(const Vcu::Codec_e&)> m_Codecs;
    XP::CDelegate<void(const unsigned long&)> m_Delays;

    XP::CThread m_Thread;  // last: built after everything its body uses
};
