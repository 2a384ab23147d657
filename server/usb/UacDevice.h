#pragma once
// Builds the composite gadget's audio function for an attached USB audio device: reads the
// device's audio-streaming formats (UacParser), adds one UAC1 function through GadgetController
// with channel mask, rate and sample size of each direction, and folds the audio format into the
// gadget's product id, so a host that saw one audio format does not reuse its cached driver state
// for another. The Logitech MeetUp instead lends the whole gadget its own ids. One UacFuncConfig
// per device is kept for the functions that bridge the sound once the gadget is bound.
//
// Attribute mapping: the gadget's capture side ("c_") is what the host plays, the attached
// device's speaker; its playback side ("p_") is what the host records, the device's microphone.
// A direction the device lacks keeps the defaults with channel mask 0 (no stream).
//
// Once the gadget is bound, EnableFunctions builds one UacFunction per configuration, which
// bridges the sound; ClearFunctions stops and releases them.
//
// Errors: BuildFunctions returns -1 (logged) when the device cannot be opened or the gadget
// refuses the function, so the gadget worker counts the rebuild as failed and retries.
// Threads: used on the gadget worker's thread only.

#include <cstdint>
#include <memory>
#include <vector>

#include "usb/IGadgetFunctions.h"
#include "usb/UacFuncConfig.h"
#include "usb/UsbCommon.h"

namespace log4cpp
{
class Category;
}

class GadgetController;
class UacFunction;

class UacDevice : public IGadgetFunctions
{
public:
    static constexpr uint16_t LOGITECH_MEETUP_VENDOR_ID = 0x046d;
    static constexpr uint16_t LOGITECH_MEETUP_PRODUCT_ID = 0x0867;

    explicit UacDevice(GadgetController& gadget);
    // ClearFunctions.
    ~UacDevice() override;
    UacDevice(const UacDevice&) = delete;
    UacDevice& operator=(const UacDevice&) = delete;

    // Forgets the configurations of the last build, then BuildFunctions for each id in order; the
    // first failure ends the walk and gives false. True for an empty list.
    [[nodiscard]] bool AddFunctions(const std::vector<UsbDeviceId_t>& ids) override;
    // One UAC1 function for the device with this id: 0, or -1 (logged) when the device cannot be
    // opened or the function is refused.
    [[nodiscard]] int BuildFunctions(const UsbDeviceId_t& id);

    // One enabled UacFunction per configuration, appended to those already running; the first
    // that does not enable ends the walk and gives false. True with no configuration.
    [[nodiscard]] bool EnableFunctions() override;
    // Disables and releases every function; the configurations stay.
    void ClearFunctions() override;

    // The configurations built since the last AddFunctions, in order.
    const std::vector<UacFuncConfig>& Configurations() const { return m_configs; }
    size_t FunctionCount() const { return m_functions.size(); }

private:
    std::vector<UacFuncConfig> m_configs;
    std::vector<std::shared_ptr<UacFunction>> m_functions;
    GadgetController& m_gadget;
    log4cpp::Category& m_log;
};
