#pragma once
// A PCM of the unit through alsa-lib: "hw:<card>,<device>" opened non-blocking with memory-mapped
// interleaved access and the configuration asked for (rate and period sizes as near as the card
// allows). Kept apart from the mixer, whose kernel header alsa-lib's own would clash with.
// Closed with the object; used by one thread at a time.

#include <memory>

#include "hw/HardwareSeam.h"

typedef struct _snd_pcm snd_pcm_t;

namespace HW
{

class CAlsaPcm : public ISoundPcm
{
public:
    // nullptr when the PCM does not open or refuses the configuration.
    static std::unique_ptr<ISoundPcm> Open(unsigned card, unsigned device, bool capture,
                                           const PcmConfig& config);
    ~CAlsaPcm() override;
    CAlsaPcm(const CAlsaPcm&) = delete;
    CAlsaPcm& operator=(const CAlsaPcm&) = delete;

    unsigned BufferSize() const override { return m_bufferSize; }
    unsigned FrameBytes() const override { return m_frameBytes; }
    int Prepare() override;
    int Wait(int timeoutMs) override;
    int ReadFrames(void* data, unsigned frames) override;
    int WriteFrames(const void* data, unsigned frames) override;

private:
    // Takes the open PCM.
    CAlsaPcm(snd_pcm_t* pcm, unsigned bufferSize, unsigned frameBytes);
    // One transfer; an overrun or underrun is recovered once, as tinyalsa does; nothing ready is 0.
    template <class F>
    int Move(F transfer);

    snd_pcm_t* const m_pcm;
    const unsigned m_bufferSize;
    const unsigned m_frameBytes;
};

}  // namespace HW
