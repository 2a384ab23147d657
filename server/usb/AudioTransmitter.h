#pragma once
// Bridges sound one way between two ALSA PCMs and mirrors one volume and one mute switch between
// their cards. The UAC audio function builds one per direction between the attached USB audio
// device's card and the UAC1 gadget's card:
//   "Mic": device capture -> gadget playback (the host hears the device's microphone); the host's
//          volume and mute, which arrive on the gadget's card, are set on the device's capture
//          controls.
//   any other name ("Spk"): gadget capture -> device playback, the host's settings going to the
//          device's playback controls.
// Frames pass through unconverted: both PCMs run with the same channels, rate and format. The
// mirror is one-way, from the watched card to the controlled card, first channel only.
//
// Cards are reached through the hardware seam's sound cards; device texts are "hw:<card>,<device>".
//
// Failures: a PCM that does not open ("Failed to open for Pcm ...") leaves the transmitter idle
// (Start does nothing, sizes 0); a missing mixer or control ends the mirror set-up, while the
// frames still flow. Read and write errors are not reported; a PCM whose device is gone is logged
// once and polled every 100 ms.
//
// Threads: two of its own, "<name>PcmLoop" (the PCMs and the transfer buffer) and
// "<name>MixerLoop" (the mixers after construction). The constructor, Start, Stop and the
// destructor run on the owner's thread. Stop returns only once both threads are out of their
// passes, so no frame moves and no control is set after it; handles close after that.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hw/HardwareSeam.h"
#include "xp/CThread.h"

namespace log4cpp
{
class Category;
}

class AudioTransmitter
{
public:
    static constexpr unsigned PERIOD_SIZE = 1024;  // frames
    static constexpr unsigned PERIOD_COUNT = 4;
    static constexpr unsigned START_THRESHOLD = 1024;
    static constexpr unsigned STOP_THRESHOLD = 4096;
    static constexpr unsigned SILENCE_THRESHOLD = 4096;
    static constexpr int PCM_WAIT_MS = 100;
    static constexpr int MIXER_WAIT_MS = 1000;

    // Opens both PCMs, then the mixers and controls, and mirrors the watched card's volume and
    // switch once; the threads are built, not started. Failures are logged and leave the
    // transmitter idle or without mirror (see above).
    AudioTransmitter(const std::string& captureDevice, const std::string& playbackDevice,
                     const std::string& name, unsigned rate, unsigned channels, unsigned bits);
    // Stop when both PCMs are open, then Cleanup.
    ~AudioTransmitter();
    AudioTransmitter(const AudioTransmitter&) = delete;
    AudioTransmitter& operator=(const AudioTransmitter&) = delete;

    // 8, 16, 24 (in 32-bit containers) and 32 bits; any other count gives 16 bits.
    static HW::PcmFormat_e ConvertBitsToFormat(unsigned bits);

    // Only with both PCMs open: prepares them and starts both threads.
    void Start();
    // Only with both PCMs open: pauses both threads and waits until each is out of its pass. The
    // PCMs and mixers stay open.
    void Stop();
    // Ends both threads and closes the mixers and PCMs.
    void Cleanup();

    // Reads card and device from deviceText and opens the PCM; pcm stays empty (logged) when it
    // does not open.
    void InitPcm(const std::string& deviceText, std::unique_ptr<HW::ISoundPcm>& pcm, bool capture);
    // The mixers and four controls by the role, then the one-time mirror and the event
    // subscription: 0, or -1 (logged) when a mixer or control is missing.
    [[nodiscard]] int InitMixer(const std::string& captureDevice, const std::string& playbackDevice,
                                const std::string& name);
    // The full name of the first control whose name contains key; empty when none does.
    std::string GetControlNameByKey(const HW::ISoundMixer& mixer, const std::string& key);

    // One pass of each thread; false ends the thread.
    bool PcmLoop();
    bool MixerLoop();

    unsigned FrameSize() const { return m_FrameSize; }
    unsigned BufferSize() const { return m_BufferSize; }
    unsigned BlockSize() const { return m_BlockSize; }
    const HW::PcmConfig& Config() const { return m_config; }

private:
    static constexpr int kNoControl = -1;

    // The index of the control named exactly name; kNoControl when empty or absent.
    static int FindControl(const HW::ISoundMixer& mixer, const std::string& name);

    // Owned by the PCM thread while it runs.
    std::unique_ptr<HW::ISoundPcm> m_capture;
    std::unique_ptr<HW::ISoundPcm> m_playback;
    // Owned by the mixer thread while it runs.
    std::unique_ptr<HW::ISoundMixer> m_controlledMixer;
    std::unique_ptr<HW::ISoundMixer> m_watchedMixer;
    int m_controlledVolume = kNoControl;
    int m_watchedVolume = kNoControl;
    std::string m_volumeName;
    int m_controlledSwitch = kNoControl;
    int m_watchedSwitch = kNoControl;
    std::string m_switchName;
    unsigned m_BufferSize = 0;      // frames of the capture ring; 0 unless both PCMs are open
    unsigned m_BlockSize = 0;       // m_BufferSize frames in bytes
    unsigned m_FrameSize = 0;       // bytes of one capture frame
    std::vector<uint8_t> m_buffer;  // m_BlockSize bytes; the PCM thread's
    HW::PcmConfig m_config;
    bool m_deviceGoneReported = false;  // the PCM thread's

    // Each pass runs under its mutex; Stop takes both to wait for the passes in progress, and
    // sets m_stopped under them so no pass starts moving again.
    std::mutex m_pcmPass;
    std::mutex m_mixerPass;
    bool m_stopped = false;  // set by Stop; guarded by both pass mutexes (written with both held)

    XP::CThread m_pcmThread;
    XP::CThread m_mixerThread;
    log4cpp::Category& m_log;
};
