/*
 * Opens an ALSA PCM, configures it and moves interleaved frames in and out of its memory-mapped
 * buffer. Open does all the set-up and hands out an object only once hardware and software
 * parameters are installed, so the other methods can rely on a configured handle. Reads and writes
 * share Move, which turns alsa-lib's results into a frame count, 0 for nothing ready, or a
 * negative error. Since the handle is non-blocking, callers use Wait to sleep until frames can be
 * moved.
 */
#include "hw/CAlsaPcm.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <string>

namespace HW
{

namespace
{

// A format not listed here is treated as S16_LE. Open uses this for the hardware format and for
// the frame size, so the two agree.
snd_pcm_format_t AlsaFormat(PcmFormat_e format)
{
    switch (format)
    {
        case PcmFormat_e::S8:
            return SND_PCM_FORMAT_S8;
        case PcmFormat_e::S24_LE:
            return SND_PCM_FORMAT_S24_LE;
        case PcmFormat_e::S32_LE:
            return SND_PCM_FORMAT_S32_LE;
        case PcmFormat_e::S16_LE:
        default:
            return SND_PCM_FORMAT_S16_LE;
    }
}

}  // namespace

CAlsaPcm::CAlsaPcm(snd_pcm_t* pcm, unsigned bufferSize, unsigned frameBytes)
    : m_pcm(pcm), m_bufferSize(bufferSize), m_frameBytes(frameBytes)
{
}

CAlsaPcm::~CAlsaPcm()
{
    snd_pcm_close(m_pcm);
}

int CAlsaPcm::Prepare()
{
    return snd_pcm_prepare(m_pcm);
}

int CAlsaPcm::Wait(int timeoutMs)
{
    const int rc = snd_pcm_wait(m_pcm, timeoutMs);
    // A timeout (0), readiness (1) and the errors for overrun or underrun, suspend and a vanished
    // device pass through unchanged; other errors become -EIO.
    if (rc >= 0 || rc == -EPIPE || rc == -ESTRPIPE || rc == -ENODEV)
        return rc;
    return -EIO;
}

int CAlsaPcm::ReadFrames(void* data, unsigned frames)
{
    // The count is in frames, not bytes: data needs room for frames times FrameBytes().
    return Move([&] { return snd_pcm_mmap_readi(m_pcm, data, frames); });
}

int CAlsaPcm::WriteFrames(const void* data, unsigned frames)
{
    return Move([&] { return snd_pcm_mmap_writei(m_pcm, data, frames); });
}

template <class F>
int CAlsaPcm::Move(F transfer)
{
    snd_pcm_sframes_t moved = transfer();
    // After -EPIPE the stream has to be prepared again before it can move frames, which
    // snd_pcm_recover does. If that fails, -EPIPE is returned; if the second transfer fails too,
    // its own error is returned.
    if (moved == -EPIPE && snd_pcm_recover(m_pcm, static_cast<int>(moved), 1) == 0)
        moved = transfer();
    if (moved == -EAGAIN)
        return 0;
    return static_cast<int>(moved);
}

std::unique_ptr<ISoundPcm> CAlsaPcm::Open(unsigned card, unsigned device, bool capture,
                                          const PcmConfig& config)
{
    const std::string name = "hw:" + std::to_string(card) + "," + std::to_string(device);
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, name.c_str(), capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                     SND_PCM_NONBLOCK) < 0)
        return nullptr;
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_sw_params_t* sw = nullptr;
    // Allocated on the stack, so these records need no free on any return path.
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_sw_params_alloca(&sw);
    // The set_..._near calls write the value the card chose back into these locals.
    snd_pcm_uframes_t period = config.periodSize;
    unsigned periods = config.periodCount;
    unsigned rate = config.rate;
    snd_pcm_uframes_t buffer = 0;
    // The chain stops at the first refusal, and its order matters: hw_params_any opens the full
    // range that the later calls narrow, snd_pcm_hw_params installs the result, and only then are
    // the real buffer size and the current software parameters read. An availMin of 0 keeps the
    // ALSA default.
    const bool configured =
        snd_pcm_hw_params_any(pcm, hw) >= 0 &&
        snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_MMAP_INTERLEAVED) >= 0 &&
        snd_pcm_hw_params_set_format(pcm, hw, AlsaFormat(config.format)) >= 0 &&
        snd_pcm_hw_params_set_channels(pcm, hw, config.channels) >= 0 &&
        snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr) >= 0 &&
        snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr) >= 0 &&
        snd_pcm_hw_params_set_periods_near(pcm, hw, &periods, nullptr) >= 0 &&
        snd_pcm_hw_params(pcm, hw) >= 0 && snd_pcm_hw_params_get_buffer_size(hw, &buffer) >= 0 &&
        snd_pcm_sw_params_current(pcm, sw) >= 0 &&
        snd_pcm_sw_params_set_start_threshold(pcm, sw, config.startThreshold) >= 0 &&
        snd_pcm_sw_params_set_stop_threshold(pcm, sw, config.stopThreshold) >= 0 &&
        snd_pcm_sw_params_set_silence_threshold(pcm, sw, config.silenceThreshold) >= 0 &&
        snd_pcm_sw_params_set_silence_size(pcm, sw, config.silenceSize) >= 0 &&
        (config.availMin == 0 || snd_pcm_sw_params_set_avail_min(pcm, sw, config.availMin) >= 0) &&
        snd_pcm_sw_params(pcm, sw) >= 0;
    if (!configured)
    {
        snd_pcm_close(pcm);
        return nullptr;
    }
    // The physical width counts padding: S24_LE takes 32 bits per sample, so a stereo frame is 32
    // / 8 * 2 = 8 bytes.
    const unsigned frameBytes =
        static_cast<unsigned>(snd_pcm_format_physical_width(AlsaFormat(config.format)) / 8 * config.channels);
    return std::unique_ptr<ISoundPcm>(new CAlsaPcm(pcm, static_cast<unsigned>(buffer), frameBytes));
}

}  // namespace HW
