#pragma once
// A test sink of the flow interface (output kind 0): it takes pictures and blocks of sound
// through the functors of GetFlow, hands each on to its own subscribers, counts them and, when
// asked to, prints the frame rate and the sample rate of each sound index it has received to
// standard output every 2 seconds:
//
//   "\rFrames 60 fps 29.970000 Sound 0 count 94 samplerate 48000.000000 "
//
// The rates are averages since construction; the carriage return makes each status overwrite
// the one before on a terminal. Sound indexes are listed in ascending order, standard output
// flushed after each; with no sound received the line holds only the frame part (unflushed).
//
// Threads: ReceivePicture and ReceiveSound run on the feeding threads, the status job on the
// schedule's thread. The frame count is atomic and the sound statistics are guarded by
// m_SoundMutex, so the status job reads a consistent view. The subscriber lists are not meant
// to change while media flows. The schedule outlives the mock output.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "video/FlowTypes.h"
#include "xp/CDelegate.h"
#include "xp/CFunctor.h"
#include "xp/CSchedule.h"
#include "xp/CUncopyable.h"

namespace Cmf
{
class Picture;
class Sound;
}  // namespace Cmf
namespace log4cpp
{
class Category;
}

class MockOutput : private XP::CUncopyable
{
public:
    static constexpr uint32_t PRINT_PERIOD_MS = 2000;

    // With printStatus, the status job starts (first line after 2 s); without it nothing is
    // ever posted or printed.
    MockOutput(bool printStatus, XP::CSchedule& schedule);
    // Cancels the status job.
    ~MockOutput();

    // Functors that call ReceivePicture and ReceiveSound on this object.
    FlowReceiver_t GetFlow();

    // Each returns the subscriber count afterwards; removal matches function and object.
    size_t SubscribePicture(const XP::CFunctor<void(const Cmf::Picture&)>& functor);
    size_t UnsubscribePicture(const XP::CFunctor<void(const Cmf::Picture&)>& functor);
    size_t SubscribeSound(const XP::CFunctor<void(unsigned long, const Cmf::Sound&)>& functor);
    size_t UnsubscribeSound(const XP::CFunctor<void(unsigned long, const Cmf::Sound&)>& functor);

    void ReceivePicture(const Cmf::Picture& picture);
    void ReceiveSound(unsigned long index, const Cmf::Sound& sound);

    uint64_t GetFrameCount() const { return m_FrameCount.load(); }
    // Blocks received of a sound index (0 for an index never seen).
    uint64_t GetSoundCount(unsigned long index) const;

    // The status line (see above).
    void PrintStatus();

private:
    struct SoundStats_t
    {
        uint64_t count = 0;
        uint64_t samples = 0;
    };

    log4cpp::Category& m_Log;
    XP::CDelegate<void(const Cmf::Picture&)> m_PictureDelegate;
    XP::CDelegate<void(unsigned long, const Cmf::Sound&)> m_SoundDelegate;
    XP::CSchedule& m_Schedule;
    XP::CSchedule::CEvent m_StatusEvent;
    uint64_t m_StartMs = 0;  // written before the status job is posted
    std::atomic<uint64_t> m_FrameCount{0};
    mutable std::mutex m_SoundMutex;  // guards m_Sound
    std::map<unsigned long, SoundStats_t> m_Sound;
};
