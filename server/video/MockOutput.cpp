/*
 * Ends a media flow for tests. The feeding side calls the functors handed out by GetFlow; each
 * picture or sound block is first passed to the subscribers of its kind and then added to the
 * totals. A periodic job, posted only on request, divides those totals by the time since
 * construction and writes the result to the terminal.
 */
#include "video/MockOutput.h"

#include <log4cpp/Category.hh>

#include <cstdio>
#include <string>

#include "cmf/Sound.h"
#include "xp/Time.h"

namespace
{
// One piece of the status line, as the C library formats it.
template <class... A>
std::string Format(const char* format, A... args)
{
    // The null buffer of size 0 makes this call only measure. "\rFrames 60 fps 29.970000 "
    // measures 25, so the buffer gets 26 bytes, one for the terminating null, and is then cut back
    // to 25.
    const int length = std::snprintf(nullptr, 0, format, args...);
    if (length <= 0)
    {
        return {};
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, args...);
    text.resize(static_cast<size_t>(length));
    return text;
}
}  // namespace

MockOutput::MockOutput(bool printStatus, XP::CSchedule& schedule)
    : m_Log(log4cpp::Category::getInstance("qvl.MockOutput")), m_Schedule(schedule)
{
    if (printStatus)
    {
        m_StartMs = XP::Time::GetTicks1K();
        m_StatusEvent =
            m_Schedule.AddEvent(XP::MakeFunctor(&MockOutput::PrintStatus, this), PRINT_PERIOD_MS, true);
    }
}

MockOutput::~MockOutput()
{
    m_StatusEvent.Cancel();
    m_Log.debug("~MockOutput(): %llu frames", static_cast<unsigned long long>(m_FrameCount.load()));
}

FlowReceiver_t MockOutput::GetFlow()
{
    // Both functors hold a plain pointer to this object, so it must outlive whatever feeds them.
    return {XP::MakeFunctor(&MockOutput::ReceivePicture, this),
            XP::MakeFunctor(&MockOutput::ReceiveSound, this)};
}

size_t MockOutput::SubscribePicture(const XP::CFunctor<void(const Cmf::Picture&)>& functor)
{
    return m_PictureDelegate.Subscribe(functor);
}

size_t MockOutput::UnsubscribePicture(const XP::CFunctor<void(const Cmf::Picture&)>& functor)
{
    return m_PictureDelegate.Unsubscribe(functor);
}

size_t MockOutput::SubscribeSound(const XP::CFunctor<void(unsigned long, const Cmf::Sound&)>& functor)
{
    return m_SoundDelegate.Subscribe(functor);
}

size_t MockOutput::UnsubscribeSound(const XP::CFunctor<void(unsigned long, const Cmf::Sound&)>& functor)
{
    return m_SoundDelegate.Unsubscribe(functor);
}

void MockOutput::ReceivePicture(const Cmf::Picture& picture)
{
    m_PictureDelegate.Fire(picture);
    ++m_FrameCount;
}

void MockOutput::ReceiveSound(unsigned long index, const Cmf::Sound& sound)
{
    // Fired before the lock is taken: the mutex is not recursive, so a subscriber calling
    // GetSoundCount from its callback would otherwise deadlock.
    m_SoundDelegate.Fire(index, sound);
    std::lock_guard<std::mutex> lock(m_SoundMutex);
    // The first block of an index creates its zeroed entry, which is what makes PrintStatus list
    // it.
    SoundStats_t& stats = m_Sound[index];
    ++stats.count;
    stats.samples += sound.GetSampleCount();
}

uint64_t MockOutput::GetSoundCount(unsigned long index) const
{
    std::lock_guard<std::mutex> lock(m_SoundMutex);
    // A lookup that inserts nothing, so asking about an unseen index does not add it to the status
    // line.
    const auto found = m_Sound.find(index);
    return found == m_Sound.end() ? 0 : found->second.count;
}

void MockOutput::PrintStatus()
{
    // With 2002 ms elapsed, 60 frames give 60 * 1000 / 2002 = 29.97 fps and 96096 samples give
    // 48000 per second.
    const double elapsedMs = static_cast<double>(XP::Time::GetTicks1K() - m_StartMs);
    // The first run comes a whole period after the start: elapsed is never 0 here, but a
    // direct call right after construction must not divide by it.
    const double perSecond = elapsedMs > 0 ? 1000.0 / elapsedMs : 0.0;
    const uint64_t frames = m_FrameCount.load();
    std::fputs(Format("\rFrames %lu fps %f ", static_cast<unsigned long>(frames),
                      static_cast<double>(frames) * perSecond)
                   .c_str(),
               stdout);
    std::map<unsigned long, SoundStats_t> sound;
    {
        std::lock_guard<std::mutex> lock(m_SoundMutex);  // not held while writing: stdout may block
        sound = m_Sound;
    }
    for (const auto& [index, stats] : sound)
    {
        std::fputs(
            Format("Sound %zu count %lu samplerate %f ", static_cast<size_t>(index),
                   static_cast<unsigned long>(stats.count), static_cast<double>(stats.samples) * perSecond)
                .c_str(),
            stdout);
        std::fflush(stdout);
    }
}
