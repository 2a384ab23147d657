#pragma once
// The sound part of the seam on the unit: each card's mixer through the kernel's ALSA control
// device "/dev/snd/controlC<card>" (resolved under the board root), read and written with the
// control ioctls tinyalsa's mixer uses. Stateless; each mixer holds its own descriptor.

#include <memory>

#include "hw/HardwareSeam.h"

namespace HW
{

class CAlsaSoundCards : public ISoundCards
{
public:
    std::unique_ptr<ISoundMixer> OpenMixer(unsigned card) override;
};

}  // namespace HW
