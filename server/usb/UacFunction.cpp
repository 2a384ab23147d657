/*
 * Resolves two sound cards to ALSA "hw:" paths and runs one transmitter per direction between
 * them. Enable starts a bridge for each direction the configuration marks as present; each Start
 * method looks both paths up afresh, so card numbers are those of that moment. The gadget's card
 * number comes from its mixer name, the attached device's from its USB ids, and both searches end
 * in MatchPcmNode. m_enabled ties Enable to Disable, which does nothing without it.
 */
#include "usb/UacFunction.h"

#include <cstdio>
#include <vector>

#include <log4cpp/Category.hh>

#include "hw/HardwareSeam.h"
#include "usb/AudioTransmitter.h"

namespace
{
// "hw:<card>,<device>" from the first DEVNAME holding "pcmC<card>D": the one character after it
// is the device number (devices 0 to 9).
bool MatchPcmNode(const std::string& devName, const std::string& card, std::string& path)
{
    // The closing "D" keeps card 1 from matching a node of card 10. With card "1", a name holding
    // "pcmC1D0p" gives "hw:1,0". On a mismatch path stays untouched, which is how the callers'
    // default survives.
    const std::string key = "pcmC" + card + "D";
    const size_t at = devName.find(key);
    if (at == std::string::npos)
        return false;
    path = "hw:" + card + "," + devName.substr(at + key.size(), 1);
    return true;
}
}  // namespace

UacFunction::UacFunction(const UacFuncConfig& config)
    : m_config(config), m_log(log4cpp::Category::getInstance("qvl.UacFunc"))
{
    m_log.debug("UacFunction(): UacFunction");
}

UacFunction::~UacFunction()
{
    // The transmitters stop their own threads as they go.
    m_log.debug("~UacFunction(): ~UacFunction");
}

bool UacFunction::Enable()
{
    m_log.debug("Enable(): Enable UAC device");
    if (m_config.micPresent)
        StartMicrophone();
    if (m_config.spkPresent)
        StartSpeaker();
    // Set even when the device has neither direction, so the flag tells that Enable ran, not that
    // sound is moving.
    m_enabled = true;
    return true;
}

void UacFunction::Disable()
{
    if (!m_enabled)
        return;
    StopMicrophone();
    StopSpeaker();
    m_enabled = false;
    m_log.debug("Disable(): Disable UAC device");
}

void UacFunction::StartMicrophone()
{
    const std::string capture =
        FindSrcSoundDevicePath(m_config.deviceId.vendorId, m_config.deviceId.productId);
    const std::string playback = FindSinkSoundDevicePath(GADGET_CARD_ID);
    // Rate, channels and sample width come from the configuration, so the bridge runs with the
    // same format that was chosen for the gadget function.
    m_microphone = std::make_shared<AudioTransmitter>(
        capture, playback, "Mic", UacFuncConfig::ChooseRate(m_config.micFormat), m_config.micFormat.channels,
        m_config.micFormat.bitResolution);
    m_microphone->Start();
}

void UacFunction::StartSpeaker()
{
    const std::string capture = FindSinkSoundDevicePath(GADGET_CARD_ID);
    const std::string playback =
        FindSrcSoundDevicePath(m_config.deviceId.vendorId, m_config.deviceId.productId);
    m_speaker = std::make_shared<AudioTransmitter>(
        capture, playback, "Spk", UacFuncConfig::ChooseRate(m_config.spkFormat), m_config.spkFormat.channels,
        m_config.spkFormat.bitResolution);
    m_speaker->Start();
}

void UacFunction::StopMicrophone()
{
    // Empty when the direction was never started, as for a device without a microphone.
    if (m_microphone)
        m_microphone->Stop();
}

void UacFunction::StopSpeaker()
{
    if (m_speaker)
        m_speaker->Stop();
}

int UacFunction::GetSinkCardID(const std::string& mixerName)
{
    HW::ISoundCards& cards = HW::CHardwareSeam::SoundCards();
    // The loop has no upper bound of its own; the first card without a mixer ends it. If cards 0
    // and 1 open under other names and card 2 does not open, the result is 2.
    for (unsigned card = 0;; ++card)
    {
        const std::unique_ptr<HW::ISoundMixer> mixer = cards.OpenMixer(card);
        if (!mixer || mixer->Name() == mixerName)
            return static_cast<int>(card);
    }
}

std::string UacFunction::FindSinkSoundDevicePath(const std::string& cardId)
{
    std::string path = DEFAULT_SINK_PATH;
    // The mixer name alone decides the card number; cardId only decides from which entry of the
    // list on nodes are considered.
    const std::string card = std::to_string(GetSinkCardID(GADGET_MIXER_NAME));
    std::vector<HW::SoundDevice> devices;
    if (HW::CHardwareSeam::SoundCards().EnumerateSoundDevices(devices) < 0)
    {
        m_log.error("FindSinkSoundDevicePath(): Can't create udev");
        return path;
    }
    bool seen = false;
    for (const auto& device : devices)
    {
        // Stays true once set, so later entries count whatever their own id is. The result
        // therefore depends on the order of the list.
        seen = seen || device.id == cardId;
        if (!seen || device.devName.empty())
            continue;
        m_log.debug("FindSinkSoundDevicePath(): sink cardId:[%s] deviceName:[%s]", card.c_str(),
                    device.devName.c_str());
        if (MatchPcmNode(device.devName, card, path))
        {
            m_log.debug("FindSinkSoundDevicePath(): sink hwPath:[%s] ", path.c_str());
            break;
        }
    }
    return path;
}

std::string UacFunction::FindSrcSoundDevicePath(uint16_t vendorId, uint16_t productId)
{
    std::string path = DEFAULT_SRC_PATH;
    std::string card = "0";
    std::vector<HW::SoundDevice> devices;
    if (HW::CHardwareSeam::SoundCards().EnumerateSoundDevices(devices) < 0)
    {
        m_log.error("FindSrcSoundDevicePath(): Can't create udev");
        return path;
    }
    char vendor[8];
    char product[8];
    // The ids are compared as text, so they need the same form: four lowercase hex digits with
    // leading zeros, 0x46d as "046d".
    std::snprintf(vendor, sizeof(vendor), "%04x", vendorId);
    std::snprintf(product, sizeof(product), "%04x", productId);
    for (const auto& device : devices)
    {
        if (device.usbVendor != vendor || device.usbProduct != product)
            continue;
        // Taken before the devName check, because an entry without a node may still carry the
        // number. It then holds for the matching entries that follow, until another one replaces
        // it.
        if (!device.sysNum.empty())
            card = device.sysNum;
        if (device.devName.empty())
            continue;
        m_log.debug("FindSrcSoundDevicePath(): src cardId:[%s] deviceName[%s]", card.c_str(),
                    device.devName.c_str());
        if (MatchPcmNode(device.devName, card, path))
        {
            m_log.debug("FindSrcSoundDevicePath(): src hwPath:[%s] ", path.c_str());
            break;
        }
    }
    return path;
}
