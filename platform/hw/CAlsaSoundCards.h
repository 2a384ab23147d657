#pragma once
// The sound part of the seam on the unit: each card's mixer through the kernel's ALSA control
// device "/dev/snd/controlC<card>" (resolved under the board root), read and written with the
// control ioctls tinyalsa's mixer uses; the PCMs through alsa-lib ("hw:<card>,<device>",
// memory-mapped, non-blocking); the "sound" devices through libudev. Stateless; each mixer and
// PCM holds its own handle.

#include <memory>
#include <vector>

#include "hw/HardwareSeam.h"

namespace HW
{

class CAlsaSoundCards : public ISoundCards
{
public:
    std::unique_ptr<ISoundMixer> OpenMixer(unsigned card) override;
    std::unique_ptr<ISoundPcm> OpenPcm(unsigned card, unsigned device, bool capture,
                                       const PcmConfig& config) override;
    int EnumerateSoundDevices(std::vector<SoundDevice>& devices) override;
};

}  // namespace HW
