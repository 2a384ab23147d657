#pragma once
// Runs one enabled UAC1 gadget function: finds the attached device's sound card and the gadget's
// ("UAC1_Gadget", udev id "UAC1Gadget") and bridges each direction the device has with one
// AudioTransmitter: "Mic" from the device's capture PCM to the gadget's playback PCM, "Spk" from
// the gadget's capture PCM to the device's playback PCM.
//
// Cards are found through the hardware seam's sound cards: mixers by name and the udev "sound"
// devices. A card not found leaves the default path ("hw:1,0" for the gadget, "hw:0,0" for the
// device); the bridge then fails in its own way (logged there) and Enable still succeeds.
//
// Threads: built, enabled, disabled and destroyed on the gadget worker's thread; the audio moves
// on the transmitters' threads.

#include <cstdint>
#include <memory>
#include <string>

#include "usb/UacFuncConfig.h"

namespace log4cpp
{
class Category;
}

class AudioTransmitter;

class UacFunction
{
public:
    static constexpr const char* GADGET_MIXER_NAME = "UAC1_Gadget";
    static constexpr const char* GADGET_CARD_ID = "UAC1Gadget";
    static constexpr const char* DEFAULT_SINK_PATH = "hw:1,0";
    static constexpr const char* DEFAULT_SRC_PATH = "hw:0,0";

    explicit UacFunction(const UacFuncConfig& config);
    // The transmitters end with it, each stopping its threads first.
    ~UacFunction();
    UacFunction(const UacFunction&) = delete;
    UacFunction& operator=(const UacFunction&) = delete;

    // Starts the microphone, then the speaker bridge, each when the device has that direction.
    // True.
    bool Enable();
    // When enabled: stops both bridges (they stay built until replaced or destroyed).
    void Disable();
    bool CheckEnable() const { return m_enabled; }
    void StartMicrophone();
    void StartSpeaker();
    void StopMicrophone();
    void StopSpeaker();

    // The number of the first card whose mixer is named mixerName, or else of the first card that
    // does not open.
    int GetSinkCardID(const std::string& mixerName);
    // "hw:<card>,<device>" of the gadget's first PCM node, card by GetSinkCardID of
    // GADGET_MIXER_NAME, found once the card with udev id cardId was listed; DEFAULT_SINK_PATH when
    // there is none.
    std::string FindSinkSoundDevicePath(const std::string& cardId);
    // "hw:<card>,<device>" of the first PCM node below the USB device with these ids;
    // DEFAULT_SRC_PATH when there is none.
    std::string FindSrcSoundDevicePath(uint16_t vendorId, uint16_t productId);

private:
    const UacFuncConfig m_config;
    log4cpp::Category& m_log;
    std::shared_ptr<AudioTransmitter> m_speaker;
    std::shared_ptr<AudioTransmitter> m_microphone;
    bool m_enabled = false;
};
