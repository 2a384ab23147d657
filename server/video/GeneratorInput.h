#pragma once
// A software source of test media for the flow interface (input kind 4): a full-HD picture of
// one flat colour (blue) at 29.97 frames per second and, from two sound senders (indexes 0 and
// 1), 1024-sample blocks of a 1 kHz test tone at 48 kHz, handed to the picture and sound
// functors of the receivers subscribed with SubscribeFlow.
//
// Timing: each stream sends one picture (block), works out when the next one is due (pictures
// by the 29.97 Hz cadence in 90 kHz ticks, 33366 µs apart; blocks 21333 µs apart) and posts
// itself again. The worker thread "Qvl-GenInput" moves the posted callbacks from a three-entry
// queue to Cmf::PreciseScheduler, which runs them at their due times on the XP clock. Each
// stream has exactly one callback posted at a time, so the queue never holds more than three.
// Picture time stamps count frames from 0 at each Enable (3003 ticks apart); the blocks' come
// from the tone generator, from 0 at each Enable (1920 ticks apart).
//
// Use: SubscribeFlow, then Enable to start; Disable, then UnsubscribeFlow to stop. Enable and
// Disable act only on a change of state. Disable returns when every stream's last callback has
// run: nothing is sent after it.
//
// Threads: the sends, and so the subscribers' calls, run on the precise scheduler's thread,
// except the first picture and block after Enable, which go out on Enable's caller. Enable,
// Disable and the flow calls come from one controlling thread. Disable blocks until the
// streams have stopped, so it is refused (error line, false) on the precise scheduler's thread,
// a subscriber's, where it would wait for itself for ever. The subscriber lists are not meant
// to change while the streams run.
//
// Ownership: the generator owns its picture, senders, queue and worker; the destructor
// disables, then stops the worker.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "cmf/Picture.h"
#include "cmf/PictureInfo.h"
#include "cmf/SoundGenerator.h"
#include "cmf/SoundInfo.h"
#include "video/FlowTypes.h"
#include "video/Serializer.h"
#include "xp/CDelegate.h"
#include "xp/CFunctor.h"
#include "xp/CMessageQueue.h"
#include "xp/CThread.h"
#include "xp/CUncopyable.h"

namespace log4cpp
{
class Category;
}

class GeneratorInput : private XP::CUncopyable
{
public:
    // The flat colours; Translate gives each its packed word.
    enum Color_e : uint32_t
    {
        COLOR_BLACK = 0,
        COLOR_WHITE = 1,
        COLOR_YELLOW = 2,
        COLOR_CYAN = 3,
        COLOR_MAGENTA = 4,
        COLOR_RED = 5,
        COLOR_BLUE = 6,
        COLOR_GREEN = 7,
        COLOR_GREY = 8,
    };

    static constexpr size_t MAX_AUDIO_COUNT = 2;
    static constexpr size_t QUEUE_CAPACITY = 3;
    static constexpr uint32_t WIDTH = 1920;
    static constexpr uint32_t HEIGHT = 1080;
    static constexpr uint32_t FRAME_RATE_NUM = 30000;
    static constexpr uint32_t FRAME_RATE_DEN = 1001;
    // The cadence of 29.97 Hz in the cadence table.
    static constexpr uint32_t CADENCE_KEY = 3;
    static constexpr size_t SOUND_SAMPLES = 1024;
    static constexpr uint32_t SOUND_RATE = 48000;
    static constexpr size_t SOUND_CHANNELS = 2;

    // A posted callback and its due time (µs of XP::Time::GetTicks1M).
    using Posted_t = std::pair<std::function<void(unsigned long)>, uint64_t>;
    using Queue_t = XP::CMessageQueue<Posted_t>;
    using SoundFunctor_t = XP::CFunctor<void(unsigned long, const Cmf::Sound&)>;

    // One stream of tone blocks, sent with its index.
    class SoundSender : private XP::CUncopyable
    {
    public:
        SoundSender(unsigned long index, Queue_t& queue);

        // Starts the stream from time stamp 0 (its first block goes out on the caller's
        // thread); nothing when it runs already.
        void Enable();
        // Stops the stream and returns when its last callback has run; true at once when it
        // was not running. Refused (false) on the precise scheduler's thread.
        [[nodiscard]] bool Disable();

        size_t SubscribeSound(const SoundFunctor_t& functor);
        size_t UnsubscribeSound(const SoundFunctor_t& functor);

        // One block to the subscribers, then the next one posted; the argument is unused.
        void SendSound(unsigned long);

    private:
        void Post();

        log4cpp::Category& m_Log;
        const unsigned long m_Index;
        const Cmf::SoundInfo_t m_Info;
        Cmf::SoundGenerator m_Generator;  // the stream's thread only
        std::atomic<bool> m_Enabled{false};
        Serializer m_Serializer;
        std::atomic<uint32_t> m_Posted{0};
        XP::CDelegate<void(unsigned long, const Cmf::Sound&)> m_SoundDelegate;
        Queue_t& m_Queue;
        uint64_t m_NextDueUs = 0;  // the stream's thread only once started
    };

    // Generates the picture and starts the worker; nothing is sent before Enable. A worker
    // that cannot be started is logged, and Enable then refuses to start.
    GeneratorInput();
    ~GeneratorInput();

    // Adds (removes) the receiver's picture functor and its sound functor to the picture
    // stream and to every sound sender.
    void SubscribeFlow(const FlowReceiver_t& receiver);
    void UnsubscribeFlow(const FlowReceiver_t& receiver);

    // True when the streams run on return (also when they ran already); false, nothing sent,
    // without a worker.
    [[nodiscard]] bool Enable();
    // See the threads above; true when the streams are stopped on return.
    [[nodiscard]] bool Disable();

    // The packed word of a colour: Cb in bits 7-0, Y in 15-8, Cr in 23-16, Y again in 31-24;
    // 0 above COLOR_GREY.
    static uint32_t Translate(Color_e color);
    // Frame durations in 90 kHz ticks by cadence key, used in turn: 0 23.976 Hz, 1 24 Hz,
    // 2 25 Hz, 3 29.97 Hz, 4 30 Hz, 5 50 Hz, 6 59.94 Hz, 7 60 Hz.
    static const std::map<uint32_t, std::vector<uint32_t>>& GetCadenceTable();

private:
    void GeneratePicture();
    // One picture to the subscribers, then the next one posted; the argument is unused.
    void SendPicture(unsigned long);
    void PostPicture();
    // The worker's body: one posted callback handed to the precise scheduler.
    bool RegisterCallback();

    log4cpp::Category& m_Log;
    const Color_e m_Color = COLOR_BLUE;
    const std::shared_ptr<Cmf::PictureInfo_t> m_Info;
    Cmf::Picture m_Picture;  // the stream's thread only once started
    const std::vector<uint32_t> m_Cadence;
    size_t m_CadencePos = 0;    // the stream's thread only once started
    uint64_t m_FrameCount = 0;  // the stream's thread only once started
    uint64_t m_NextDueUs = 0;   // the stream's thread only once started
    std::atomic<uint32_t> m_Posted{0};
    XP::CDelegate<void(const Cmf::Picture&)> m_PictureDelegate;
    Serializer m_Serializer;
    std::atomic<bool> m_Enabled{false};
    Queue_t m_Queue{QUEUE_CAPACITY};
    std::vector<std::unique_ptr<SoundSender>> m_Senders;
    XP::CThread m_Thread;  // last: stopped first
};
