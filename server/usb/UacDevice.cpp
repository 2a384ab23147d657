/*
 * Turns each attached audio device into one gadget function and, later, into one running bridge.
 * AddFunctions has BuildFunctions parse the device, fill the attributes of both directions,
 * register them with the gadget and file a UacFuncConfig in m_configs. EnableFunctions works from
 * that list, so it has nothing to start until AddFunctions has filled it. ClearFunctions drops the
 * running objects alone; the configurations last until the next AddFunctions.
 */
#include "usb/UacDevice.h"

#include <string>

#include <log4cpp/Category.hh>

#include "usb/GadgetController.h"
#include "usb/UacFunction.h"
#include "usb/UacParser.h"
#include "usbgadget/Uac1FunctionAttrs.h"

namespace
{
// The product-id contribution of one side: channel mask x sample size x (rate / 256). Computed
// wide, so outlandish descriptor values wrap into the 16 bits instead of overflowing.
int64_t Mix(int32_t chmask, int32_t ssize, int32_t srate)
{
    // Stereo 16-bit sound at 48000 Hz gives 3 * 2 * 187 = 1122, as the shift drops the fraction of
    // 187.5. A mask of 0 makes the product 0 whatever the rate and size, so an absent direction
    // adds nothing.
    return static_cast<int64_t>(chmask) * ssize * (srate >> 8);
}
}  // namespace

UacDevice::UacDevice(GadgetController& gadget)
    : m_gadget(gadget), m_log(log4cpp::Category::getInstance("qvl.uacDevice"))
{
}

UacDevice::~UacDevice()
{
    ClearFunctions();
}

bool UacDevice::EnableFunctions()
{
    for (const auto& config : m_configs)
    {
        // Stored before it is enabled, so that a function that fails to enable is still in the
        // list for ClearFunctions to release.
        m_functions.push_back(std::make_shared<UacFunction>(config));
        if (!m_functions.back()->Enable())
            return false;
    }
    return true;
}

void UacDevice::ClearFunctions()
{
    for (const auto& function : m_functions)
        function->Disable();
    m_functions.clear();
}

bool UacDevice::AddFunctions(const std::vector<UsbDeviceId_t>& ids)
{
    // ClearFunctions keeps the configurations, so without this a retried rebuild would list each
    // device twice.
    m_configs.clear();
    for (const auto& id : ids)
    {
        if (BuildFunctions(id) != 0)
            return false;
    }
    return true;
}

int UacDevice::BuildFunctions(const UsbDeviceId_t& id)
{
    UsbGadget::Uac1FunctionAttrs attrs;
    UacFuncConfig config;
    UacParser parser;
    if (!parser.Start(id.vendorId, id.productId))
    {
        m_log.error("BuildFunctions(): Start Uac Parser fail for %04x:%04x", id.vendorId, id.productId);
        return -1;
    }

    // A direction counts only when its first stream has a format; the format it runs with is the
    // last one its streams list.
    const auto choose = [this](bool supported, const std::vector<AudioStreamInfo>& streams, const char* side,
                               bool& present, StreamFormatInfo& chosen, int32_t& chmask, int32_t& srate,
                               int32_t& ssize)
    {
        const StreamFormatInfo* format = supported ? UacFuncConfig::ChooseFormat(streams) : nullptr;
        if (format == nullptr)
            return;
        present = true;
        // Copied, because format points into the parser's stream list, which ends with this call,
        // while the configuration lives on.
        chosen = *format;
        chmask = UacFuncConfig::ChannelMask(format->channels);
        srate = static_cast<int32_t>(UacFuncConfig::ChooseRate(*format));
        ssize = format->bitResolution / 8;
        m_log.debug("BuildFunctions(): %s conifg channels:[%d] rate:[%d] bit:[%d]", side, format->channels,
                    srate, format->bitResolution);
    };
    choose(parser.SupportsMicrophone(), parser.GetMicStreams(), "mic", config.micPresent, config.micFormat,
           attrs.p_chmask, attrs.p_srate, attrs.p_ssize);
    choose(parser.SupportsSpeaker(), parser.GetSpeakerStreams(), "spk", config.spkPresent, config.spkFormat,
           attrs.c_chmask, attrs.c_srate, attrs.c_ssize);
    parser.DumpAudioStreamInfo();

    std::string instance;
    if (const int rc =
            m_gadget.AddFunction(&attrs, UsbGadget::USBG_F_UAC1, id, instance, USB_DEVICE_TYPE_AUDIO);
        rc != 0)
    {
        // Reporting success here would leave the host a gadget without the audio it expects and
        // the worker no reason to retry.
        m_log.error("BuildFunctions(): UAC1 function for %04x:%04x refused: %d", id.vendorId, id.productId,
                    rc);
        return -1;
    }

    // With both directions stereo, 16 bit and 48000 Hz the sum is 2244, or 0x08c4.
    const uint16_t uacId = static_cast<uint16_t>((Mix(attrs.c_chmask, attrs.c_ssize, attrs.c_srate) +
                                                  Mix(attrs.p_chmask, attrs.p_ssize, attrs.p_srate)) &
                                                 0xFFFF);
    m_gadget.SetProductId(static_cast<uint16_t>(m_gadget.GetProductId() | uacId));
    m_log.debug("BuildFunctions(): ProductId:[0x%x] uacId:[0x%x]", m_gadget.GetProductId(), uacId);
    // Comes after the fold above, so that the fixed ids replace the mixed product id.
    if (id.vendorId == LOGITECH_MEETUP_VENDOR_ID && id.productId == LOGITECH_MEETUP_PRODUCT_ID)
    {
        m_gadget.SetVendorId(LOGITECH_MEETUP_VENDOR_ID);
        m_gadget.SetProductId(LOGITECH_MEETUP_PRODUCT_ID);
    }

    // Reached only once the gadget has accepted the function, so EnableFunctions gets no
    // configuration for a refused one.
    config.deviceId = id;
    m_configs.push_back(config);
    return 0;
}
