/*
 * Copies PCM frames from a capture device to a playback device on one thread, and on a second
 * thread repeats volume and switch changes of one card's mixer on the other's. The constructor
 * opens both sides and copies the current settings once; Start then clears the stop flag and runs
 * the threads, each repeating its pass while the pass returns true. A pass holds its own mutex
 * from start to end, waits included, so whoever obtains that mutex knows the pass is over. The
 * stop flag is written with both mutexes held because each loop reads it under only one.
 */
#include "usb/AudioTransmitter.h"

#include <cerrno>
#include <cstdio>

#include <log4cpp/Category.hh>

namespace
{
// Slows the loop after Wait reports -EIO, so that an error returned at once does not become a busy
// loop.
constexpr uint32_t kErrorPauseMs = 10;
constexpr uint32_t kDeviceGonePauseMs = 100;

// Card and device of "hw:<card>,<device>"; false when the text has no such numbers.
bool ParseDevice(const std::string& text, unsigned& card, unsigned& device)
{
    // The trailing %c catches text after the device number: "hw:1,0" converts two fields and
    // passes, "hw:1,0x" converts three and fails, "hw:1" converts one and fails. %u accepts a
    // minus sign and wraps the value, hence the separate search for '-'. When the result is false,
    // card and device may already have been written.
    char rest = 0;
    return std::sscanf(text.c_str(), "hw:%u,%u%c", &card, &device, &rest) == 2 &&
           text.find('-') == std::string::npos;
}
}  // namespace

AudioTransmitter::AudioTransmitter(const std::string& captureDevice, const std::string& playbackDevice,
                                   const std::string& name, unsigned rate, unsigned channels, unsigned bits)
    : m_pcmThread(XP::MakeFunctor(&AudioTransmitter::PcmLoop, this), name + "PcmLoop",
                  XP::CThread::GetPriority(), XP::CThread::GetPolicy()),
      m_mixerThread(XP::MakeFunctor(&AudioTransmitter::MixerLoop, this), name + "MixerLoop",
                    XP::CThread::GetPriority(), XP::CThread::GetPolicy()),
      m_log(log4cpp::Category::getInstance("qvl.AudioTransmitter"))
{
    // Both InitPcm calls below hand this one m_config to OpenPcm, so it has to be complete before
    // the first of them.
    m_config.channels = channels;
    m_config.rate = rate;
    // 4 periods of 1024 frames ask for a ring of 4096 frames. The start threshold equals one
    // period; the stop and silence thresholds equal the whole ring.
    m_config.periodSize = PERIOD_SIZE;
    m_config.periodCount = PERIOD_COUNT;
    m_config.format = ConvertBitsToFormat(bits);
    m_config.startThreshold = START_THRESHOLD;
    m_config.stopThreshold = STOP_THRESHOLD;
    m_config.silenceThreshold = SILENCE_THRESHOLD;
    m_config.silenceSize = 0;
    m_config.availMin = 0;

    InitPcm(captureDevice, m_capture, true);
    InitPcm(playbackDevice, m_playback, false);
    // Without the mirror the frames still flow; its failure is logged where it happens.
    (void)InitMixer(captureDevice, playbackDevice, name);
    // The sizes are asked of the opened capture PCM, not computed from m_config. With 4096 frames
    // of 4 bytes (16-bit stereo) the buffer becomes 16384 bytes, room for one read of the whole
    // ring. Otherwise it stays empty, and PcmLoop returns before using it.
    if (m_capture && m_playback)
    {
        m_FrameSize = m_capture->FrameBytes();
        m_BufferSize = m_capture->BufferSize();
        m_BlockSize = m_BufferSize * m_FrameSize;
        m_buffer.resize(m_BlockSize);
    }
    m_log.debug("AudioTransmitter(): m_FrameSize:[%u],m_BufferSize:[%u] m_BlockSize:[%u] period_size:[%d]",
                m_FrameSize, m_BufferSize, m_BlockSize, PERIOD_SIZE);
}

AudioTransmitter::~AudioTransmitter()
{
    // With a PCM missing, Start returned early and no thread ran, so there is no pass to wait for.
    if (m_capture && m_playback)
        Stop();
    Cleanup();
}

HW::PcmFormat_e AudioTransmitter::ConvertBitsToFormat(unsigned bits)
{
    switch (bits)
    {
        case 8:
            return HW::PcmFormat_e::S8;
        case 24:
            return HW::PcmFormat_e::S24_LE;
        case 32:
            return HW::PcmFormat_e::S32_LE;
        case 16:
        default:
            return HW::PcmFormat_e::S16_LE;
    }
}

void AudioTransmitter::InitPcm(const std::string& deviceText, std::unique_ptr<HW::ISoundPcm>& pcm,
                               bool capture)
{
    unsigned card = 0;
    unsigned device = 0;
    if (!ParseDevice(deviceText, card, device))
    {
        m_log.error("InitPcm(): Failed to open for Pcm [%s]: not hw:<card>,<device>", deviceText.c_str());
        // The caller's pointer may already hold a PCM; it is emptied so that this failure looks
        // the same as a failed open.
        pcm.reset();
        return;
    }
    pcm = HW::CHardwareSeam::SoundCards().OpenPcm(card, device, capture, m_config);
    if (!pcm)
        m_log.error("InitPcm(): Failed to open for Pcm %u,%u", card, device);
}

int AudioTransmitter::InitMixer(const std::string& captureDevice, const std::string& playbackDevice,
                                const std::string& name)
{
    // The microphone's host settings arrive on the gadget's playback card and go to the device's
    // capture card; the speaker's the other way round.
    const bool mic = name == "Mic";
    // Example: for "Mic" with capture hw:1,0 and playback hw:2,0, a change of "Playback Volume" on
    // card 2 is set on "Capture Volume" of card 1. For another name with capture hw:2,0 and
    // playback hw:1,0, "Capture Volume" on card 2 drives "Playback Volume" on card 1.
    const std::string& controlledDevice = mic ? captureDevice : playbackDevice;
    const std::string& watchedDevice = mic ? playbackDevice : captureDevice;
    const char* controlledVolumeKey = mic ? "Capture Volume" : "Playback Volume";
    const char* watchedVolumeKey = mic ? "Playback Volume" : "Capture Volume";
    const char* controlledSwitchKey = mic ? "Capture Switch" : "Playback Switch";
    const char* watchedSwitchKey = mic ? "Playback Switch" : "Capture Switch";

    unsigned controlledCard = 0;
    unsigned watchedCard = 0;
    // A mixer belongs to a whole card, so the device number is parsed but not used.
    unsigned device = 0;
    if (ParseDevice(controlledDevice, controlledCard, device))
        m_controlledMixer = HW::CHardwareSeam::SoundCards().OpenMixer(controlledCard);
    // A text that does not parse leaves the pointer as it was, null during construction, so a bad
    // text and a failed open both end here.
    if (!m_controlledMixer)
    {
        m_log.error("InitMixer(): Failed to open %s mixer", controlledDevice.c_str());
        return -1;
    }
    if (ParseDevice(watchedDevice, watchedCard, device))
        m_watchedMixer = HW::CHardwareSeam::SoundCards().OpenMixer(watchedCard);
    if (!m_watchedMixer)
    {
        m_log.error("InitMixer(): Failed to open %s mixer", watchedDevice.c_str());
        // The controlled mixer stays open, but MixerLoop needs both: its first pass returns false
        // and the thread ends.
        return -1;
    }

    // Built only after both null checks, because the entries dereference the mixers. The control
    // field refers to the member itself, so the loop below fills the four indexes directly.
    const struct
    {
        HW::ISoundMixer& mixer;
        const char* key;
        int& control;
        const char* failure;
    } lookups[] = {
        {*m_controlledMixer, controlledVolumeKey, m_controlledVolume, "Failed to get capture volume control"},
        {*m_watchedMixer, watchedVolumeKey, m_watchedVolume, "Failed to get playback volume control"},
        {*m_controlledMixer, controlledSwitchKey, m_controlledSwitch, "Failed to get capture switch control"},
        {*m_watchedMixer, watchedSwitchKey, m_watchedSwitch, "Failed to get playback switch control"},
    };
    for (const auto& lookup : lookups)
    {
        // The key is matched as a part of the name, the name then exactly: "Playback Volume" finds
        // "PCM Playback Volume", whose index is stored. When no name contains the key, the empty
        // result makes FindControl return kNoControl.
        lookup.control = FindControl(lookup.mixer, GetControlNameByKey(lookup.mixer, lookup.key));
        if (lookup.control == kNoControl)
        {
            m_log.error("InitMixer(): %s", lookup.failure);
            // The first missing control ends the set-up before any value is copied or events are
            // subscribed.
            return -1;
        }
    }

    m_volumeName = m_watchedMixer->ControlName(m_watchedVolume);
    // The volume travels as a percentage because the raw ranges of two cards can differ; the
    // switch below is copied as its raw value. A negative percentage means the read failed, and
    // the controlled volume is left alone.
    const int percent = m_watchedMixer->GetPercent(m_watchedVolume, 0);
    if (percent >= 0)
    {
        if (const int rc = m_controlledMixer->SetPercent(m_controlledVolume, 0, percent); rc < 0)
            m_log.warn("InitMixer(): volume %d%% not set: %d", percent, rc);
    }
    m_switchName = m_watchedMixer->ControlName(m_watchedSwitch);
    long value = 0;
    if (m_watchedMixer->GetValue(m_watchedSwitch, 0, value) == 0)
    {
        if (const int rc = m_controlledMixer->SetValue(m_controlledSwitch, 0, value); rc < 0)
            m_log.warn("InitMixer(): switch %ld not set: %d", value, rc);
    }
    if (const int rc = m_watchedMixer->SubscribeEvents(true); rc < 0)
        m_log.warn("InitMixer(): events of %s not subscribed: %d", watchedDevice.c_str(), rc);
    return 0;
}

std::string AudioTransmitter::GetControlNameByKey(const HW::ISoundMixer& mixer, const std::string& key)
{
    for (unsigned i = 0; i < mixer.ControlCount(); ++i)
    {
        const std::string name = mixer.ControlName(i);
        if (name.empty())
            continue;
        m_log.debug("GetControlNameByKey(): id:[%d] control name:[%s]", i, name.c_str());
        if (name.find(key) != std::string::npos)
            return name;
    }
    return {};
}

int AudioTransmitter::FindControl(const HW::ISoundMixer& mixer, const std::string& name)
{
    // The test for an empty name matters: without it an unnamed control would equal the empty text
    // that stands for "not found", and its index would be taken.
    for (unsigned i = 0; !name.empty() && i < mixer.ControlCount(); ++i)
    {
        if (mixer.ControlName(i) == name)
            return static_cast<int>(i);
    }
    return kNoControl;
}

void AudioTransmitter::Start()
{
    if (!m_capture || !m_playback)
        return;
    // After a Stop the flag is still set here, so no pass uses the PCMs while they are prepared. A
    // failure is logged and the start goes on.
    if (const int rc = m_capture->Prepare(); rc < 0)
        m_log.warn("Start(): capture PCM not prepared: %d", rc);
    if (const int rc = m_playback->Prepare(); rc < 0)
        m_log.warn("Start(): playback PCM not prepared: %d", rc);
    {
        // The flag must be false before Run: a pass that still saw it true would return false and
        // end its thread. scoped_lock takes the two mutexes without risk of deadlock.
        std::scoped_lock lock(m_pcmPass, m_mixerPass);
        m_stopped = false;
    }
    if (!m_pcmThread.Run())
        m_log.error("Start(): thread %s not started", m_pcmThread.GetName().c_str());
    if (!m_mixerThread.Run())
        m_log.error("Start(): thread %s not started", m_mixerThread.GetName().c_str());
}

void AudioTransmitter::Stop()
{
    if (!m_capture || !m_playback)
        return;
    // Both threads are paused before either mutex is awaited, so the waits overlap. Stop can still
    // take about a second, since a mixer pass may sit in WaitEvent for MIXER_WAIT_MS.
    m_pcmThread.Pause();
    m_mixerThread.Pause();
    // Pause returns at once: taking the pass mutexes waits for the passes in progress.
    std::scoped_lock lock(m_pcmPass, m_mixerPass);
    m_stopped = true;
}

void AudioTransmitter::Cleanup()
{
    // The threads end before the handles go, because their passes use the mixers and PCMs through
    // these pointers.
    m_pcmThread.Cancel();
    m_mixerThread.Cancel();
    m_controlledMixer.reset();
    m_watchedMixer.reset();
    m_capture.reset();
    m_playback.reset();
}

bool AudioTransmitter::PcmLoop()
{
    std::lock_guard<std::mutex> lock(m_pcmPass);
    if (!m_capture || !m_playback || m_stopped)
        return false;
    // Only -EIO and -ENODEV are handled apart; a timeout or another result goes on to ReadFrames,
    // whose own result decides whether anything is written.
    const int ready = m_capture->Wait(PCM_WAIT_MS);
    if (ready == -EIO)
    {
        XP::CThread::Sleep(kErrorPauseMs);
        return true;
    }
    if (ready == -ENODEV)
    {
        // The attached device left: nothing will come until the bridge is rebuilt, so do not spin.
        if (!m_deviceGoneReported)
            m_log.error("PcmLoop(): capture device gone: bridge idle until rebuilt");
        // Nothing sets this back to false, so the message appears once per object.
        m_deviceGoneReported = true;
        XP::CThread::Sleep(kDeviceGonePauseMs);
        return true;
    }
    // m_buffer holds exactly m_BufferSize frames, so a full read fits. Only the frames read are
    // written: 1024 frames of 4 bytes use the first 4096 bytes. The test for a positive count also
    // keeps a negative error from turning into a huge unsigned count.
    const int frames = m_capture->ReadFrames(m_buffer.data(), m_BufferSize);
    if (frames > 0)
        (void)m_playback->WriteFrames(m_buffer.data(), static_cast<unsigned>(frames));
    return true;
}

bool AudioTransmitter::MixerLoop()
{
    std::lock_guard<std::mutex> lock(m_mixerPass);
    if (!m_controlledMixer || !m_watchedMixer || m_stopped)
        return false;
    HW::SoundMixerEvent event;
    // ReadEvent runs only after WaitEvent has reported something. A timeout returns true, which
    // keeps the thread going and frees the mutex between passes.
    if (m_watchedMixer->WaitEvent(MIXER_WAIT_MS) <= 0 || m_watchedMixer->ReadEvent(event) != 1)
        return true;
    const std::string name = m_watchedMixer->ControlName(event.control);
    m_log.debug("MixerLoop(): control name:[%s]", name.c_str());
    // The event's control serves only to look up a name, which is compared with the names
    // InitMixer stored; the values are read and set through the stored indexes.
    if (m_watchedVolume != kNoControl && m_controlledVolume != kNoControl && name == m_volumeName)
    {
        // The level is read now rather than taken from the event, so when several changes queue
        // up, each pass copies the current level.
        const int percent = m_watchedMixer->GetPercent(m_watchedVolume, 0);
        if (percent < 0)
            return true;
        (void)m_controlledMixer->SetPercent(m_controlledVolume, 0, percent);
        m_log.debug("MixerLoop(): event type:[%d] name:[%s] volume percent :[%d]", event.type, name.c_str(),
                    percent);
    }
    else if (m_watchedSwitch != kNoControl && m_controlledSwitch != kNoControl && name == m_switchName)
    {
        long value = 0;
        if (m_watchedMixer->GetValue(m_watchedSwitch, 0, value) < 0)
            return true;
        (void)m_controlledMixer->SetValue(m_controlledSwitch, 0, value);
        m_log.debug("MixerLoop(): event type:[%d] name:[%s] switch:[%ld]", event.type, name.c_str(), value);
    }
    return true;
}
