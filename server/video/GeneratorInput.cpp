/*
 * Runs one picture stream and two tone streams as callbacks that post themselves again after each
 * send. Enable makes the first send directly; from then on the path is send, queue, worker thread,
 * precise scheduler and back to the send, with an absolute due time carried along. A stream ends
 * through its serializer, asked at the start of a send, and m_Posted, the count of callbacks still
 * on their way. Disable waits on the serializer, so the worker and the scheduler must keep running
 * until it returns.
 */
#include "video/GeneratorInput.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <array>

#include "cmf/Pcr.h"
#include "cmf/PreciseScheduler.h"
#include "cmf/Sound.h"
#include "xp/Time.h"

namespace
{
constexpr uint64_t PTS_CLOCK = 90000;
constexpr uint64_t US_PER_S = 1000000;

// The packed words of GeneratorInput::Color_e, by value.
constexpr std::array<uint32_t, GeneratorInput::COLOR_GREY + 1> COLOR_WORDS = {
    0x10801080,  // black
    0xEB80EB80,  // white
    0xD292D210,  // yellow
    0xAA10AAA6,  // cyan
    0x6BDE6BCA,  // magenta
    0x52F0525A,  // red
    0x296E29F0,  // blue
    0x91229136,  // green
    0x55805580,  // grey
};

std::shared_ptr<Cmf::PictureInfo_t> MakePictureInfo()
{
    auto info = std::make_shared<Cmf::PictureInfo_t>();
    info->width = GeneratorInput::WIDTH;
    info->height = GeneratorInput::HEIGHT;
    info->frameRateNum = GeneratorInput::FRAME_RATE_NUM;
    info->frameRateDen = GeneratorInput::FRAME_RATE_DEN;
    info->pixelFormat = {Cmf::PictureInfo_t::PIXEL_FORMAT_I420, false};
    info->scanType = Cmf::PictureInfo_t::SCAN_TYPE_INTERLACED;
    return info;
}

// Refused on the precise scheduler's thread, where the wait would never end.
bool MayWait(log4cpp::Category& log, const char* function)
{
    if (Cmf::PreciseScheduler::GetInstance().IsSchedulerThread())
    {
        log.error("%s(): called on the precise scheduler's thread, which runs the streams: refused",
                  function);
        return false;
    }
    return true;
}
}  // namespace

GeneratorInput::SoundSender::SoundSender(unsigned long index, Queue_t& queue)
    : m_Log(log4cpp::Category::getInstance("qvl.GeneratorInput")),
      m_Index(index),
      m_Info{Cmf::SoundInfo_t::LAYOUT_PLANAR_32, SOUND_RATE},
      m_Queue(queue)
{
}

void GeneratorInput::SoundSender::Enable()
{
    // A second start would set a second chain of callbacks going on the same generator and
    // counter.
    if (m_Enabled.load())
    {
        return;
    }
    m_Generator.SetBasePts(Cmf::Pcr(0, 0));
    m_Serializer.Reset();
    m_Enabled.store(true);
    m_NextDueUs = XP::Time::GetTicks1M();
    // SendSound begins by taking one off m_Posted. Without this step the direct call would wrap
    // the unsigned count from 0 to 4294967295, and a stop would not see it reach 0.
    ++m_Posted;
    SendSound(0);
}

bool GeneratorInput::SoundSender::Disable()
{
    if (!MayWait(m_Log, "SoundSender::Disable"))
    {
        return false;
    }
    if (!m_Enabled.exchange(false))
    {
        return true;
    }
    return m_Serializer.Wait();
}

size_t GeneratorInput::SoundSender::SubscribeSound(const SoundFunctor_t& functor)
{
    return m_SoundDelegate.Subscribe(functor);
}

size_t GeneratorInput::SoundSender::UnsubscribeSound(const SoundFunctor_t& functor)
{
    return m_SoundDelegate.Unsubscribe(functor);
}

void GeneratorInput::SoundSender::SendSound(unsigned long)
{
    --m_Posted;
    if (!m_Serializer.Continue())
    {
        // A callback that is refused posts nothing, so the chain ends here once no other callback
        // is counted.
        if (m_Posted.load() == 0)
        {
            m_Serializer.Notify();  // the last thing done: Disable may return and destroy us
        }
        return;
    }
    Cmf::Sound sound(m_Info, SOUND_CHANNELS, SOUND_SAMPLES, Cmf::Pcr(0, 0));
    static_cast<void>(m_Generator.GenerateSound(sound));  // a valid block by construction
    m_SoundDelegate.Fire(m_Index, sound);
    // The step is 1024 * 1000000 / 48000 = 21333 µs, the fraction dropped. It is added to the
    // previous due time and not to the present time, so a late callback does not delay the ones
    // after it.
    m_NextDueUs += SOUND_SAMPLES * US_PER_S / m_Info.sampleRate;
    Post();
}

void GeneratorInput::SoundSender::Post()
{
    // Counted before Put, because the callback may run on the scheduler's thread before Put
    // returns. The callback holds a bare pointer to this sender, which must therefore live until
    // the stream has stopped.
    ++m_Posted;
    if (!m_Queue.Put({[this](unsigned long now) { SendSound(now); }, m_NextDueUs}, XP::WAIT_FOREVER))
    {
        // Only when the posting thread is being cancelled: the stream ends here, and a
        // Disable must still find it stopped.
        m_Log.error("SoundSender::Post(): sound %lu not posted, the stream stops", m_Index);
        --m_Posted;
        m_Serializer.Notify();
    }
}

GeneratorInput::GeneratorInput()
    : m_Log(log4cpp::Category::getInstance("qvl.GeneratorInput")),
      m_Info(MakePictureInfo()),
      m_Cadence(GetCadenceTable().at(CADENCE_KEY)),
      m_Thread(XP::MakeFunctor(&GeneratorInput::RegisterCallback, this), "Qvl-GenInput",
               XP::CThread::GetPriority(), XP::CThread::GetPolicy())
{
    GeneratePicture();
    for (unsigned long index = 0; index < MAX_AUDIO_COUNT; ++index)
    {
        // Held by pointer, so that a sender keeps its address when the vector grows: the posted
        // callbacks refer to it.
        m_Senders.push_back(std::make_unique<SoundSender>(index, m_Queue));
    }
    if (!m_Thread.Run())
    {
        m_Log.error("GeneratorInput(): worker thread %s not started", m_Thread.GetName().c_str());
    }
}

GeneratorInput::~GeneratorInput()
{
    // Disable comes first because the worker is still needed to pass a queued last callback to the
    // scheduler. With the worker cancelled first, the wait in Disable could miss that callback.
    static_cast<void>(Disable());
    m_Thread.Cancel();
}

void GeneratorInput::SubscribeFlow(const FlowReceiver_t& receiver)
{
    m_PictureDelegate.Subscribe(receiver.picture);
    for (auto& sender : m_Senders)
    {
        // The same functor goes to both senders; the receiver tells the streams apart by the index
        // argument.
        sender->SubscribeSound(receiver.sound);
    }
}

void GeneratorInput::UnsubscribeFlow(const FlowReceiver_t& receiver)
{
    m_PictureDelegate.Unsubscribe(receiver.picture);
    for (auto& sender : m_Senders)
    {
        sender->UnsubscribeSound(receiver.sound);
    }
}

bool GeneratorInput::Enable()
{
    if (m_Enabled.load())
    {
        return true;
    }
    // Tested before any state changes: without the worker nothing would empty the queue, and the
    // streams would not get past their first sends.
    if (!m_Thread.IsRunning())
    {
        m_Log.error("Enable(): worker thread %s not running, nothing sent", m_Thread.GetName().c_str());
        return false;
    }
    m_CadencePos = 0;
    m_FrameCount = 0;
    m_Enabled.store(true);
    m_Serializer.Reset();
    for (auto& sender : m_Senders)
    {
        sender->Enable();
    }
    m_NextDueUs = XP::Time::GetTicks1M();
    ++m_Posted;
    SendPicture(0);
    return true;
}

bool GeneratorInput::Disable()
{
    if (!MayWait(m_Log, "Disable"))
    {
        return false;
    }
    if (!m_Enabled.exchange(false))
    {
        return true;
    }
    bool stopped = true;
    for (auto& sender : m_Senders)
    {
        // Disable stands on the left of && so that it is called even after another sender has
        // failed. The picture's Wait below is placed first for the same reason.
        stopped = sender->Disable() && stopped;
    }
    return m_Serializer.Wait() && stopped;
}

uint32_t GeneratorInput::Translate(Color_e color)
{
    return color < COLOR_WORDS.size() ? COLOR_WORDS[color] : 0;
}

const std::map<uint32_t, std::vector<uint32_t>>& GeneratorInput::GetCadenceTable()
{
    // Unequal entries average out a duration that is not a whole number of ticks: 3754 + 3754 +
    // 3754 + 3753 = 15015 is four frames of 3753.75, and 1501 + 1502 = 3003 is two frames of
    // 1501.5.
    static const std::map<uint32_t, std::vector<uint32_t>> table = {
        {0, {3754, 3754, 3754, 3753}},
        {1, {3750}},
        {2, {3600}},
        {3, {3003}},
        {4, {3000}},
        {5, {1800}},
        {6, {1501, 1502}},
        {7, {1500}},
    };
    return table;
}

void GeneratorInput::GeneratePicture()
{
    // The picture is built once with an invalid time stamp; SendPicture sets a real one before
    // each send.
    Cmf::Pcr invalid;
    invalid.SetInvalid();
    m_Picture = Cmf::Picture(m_Info, invalid, true);
    const uint32_t word = Translate(m_Color);
    // Blue, 0x296E29F0, gives Y 0x29, Cb 0xF0 and Cr 0x6E. The second Y in bits 15-8 is not used
    // here.
    const std::array<unsigned char, 3> planes = {
        static_cast<unsigned char>(word >> 24),  // Y
        static_cast<unsigned char>(word),        // Cb
        static_cast<unsigned char>(word >> 16),  // Cr
    };
    for (size_t plane = 0; plane < planes.size(); ++plane)
    {
        Cmf::Picture::Channel_t& channel = m_Picture.GetChannel(plane);
        std::fill(channel.begin(), channel.end(), planes[plane]);
    }
}

void GeneratorInput::SendPicture(unsigned long)
{
    --m_Posted;
    if (!m_Serializer.Continue())
    {
        if (m_Posted.load() == 0)
        {
            m_Serializer.Notify();  // the last thing done: Disable may return and destroy us
        }
        return;
    }
    // Multiplying before dividing keeps the result exact: frame 2 gives 2 * 1001 * 90000 / 30000 =
    // 6006.
    const uint64_t pts = m_FrameCount * m_Info->frameRateDen * PTS_CLOCK / m_Info->frameRateNum;
    ++m_FrameCount;
    m_Picture.SetPts(Cmf::Pcr(pts, 0));
    const uint64_t duration = m_Cadence[m_CadencePos];
    m_CadencePos = (m_CadencePos + 1) % m_Cadence.size();
    // 90 ticks last 1000 µs, so 3003 ticks give 33366 µs, the fraction dropped.
    m_NextDueUs += duration * 1000 / 90;
    // The next send is posted only after the subscribers return, because both sends use the same
    // m_Picture and the next one changes its time stamp.
    m_PictureDelegate.Fire(m_Picture);
    PostPicture();
}

void GeneratorInput::PostPicture()
{
    // Counted before Put for the same reason as in SoundSender::Post.
    ++m_Posted;
    if (!m_Queue.Put({[this](unsigned long now) { SendPicture(now); }, m_NextDueUs}, XP::WAIT_FOREVER))
    {
        m_Log.error("PostPicture(): picture %llu not posted, the stream stops",
                    static_cast<unsigned long long>(m_FrameCount));
        --m_Posted;
        m_Serializer.Notify();
    }
}

bool GeneratorInput::RegisterCallback()
{
    Posted_t posted;
    if (!m_Queue.Get(posted))
    {
        return false;  // cancelled
    }
    // The due time is absolute, so time spent in the queue does not shift the schedule.
    Cmf::PreciseScheduler::GetInstance().ScheduleEvent(std::move(posted.first), posted.second);
    return true;
}
