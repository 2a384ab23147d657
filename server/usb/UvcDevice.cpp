/*
 * Keeps two parallel lists for the gadget's cameras: the creaters that put functions into the
 * gadget, and the relays that run on them once it is bound. AddFunctions fills the first list,
 * EnableFunctions builds the second from it, and ClearFunctions empties only the second.
 */
#include "usb/UvcDevice.h"

#include <string>

#include <log4cpp/Category.hh>

#include "usb/UvcCreater.h"
#include "usb/UvcFunction.h"

UvcDevice::UvcDevice(GadgetController& gadget)
    : m_gadget(gadget), m_log(log4cpp::Category::getInstance("qvl.usbuvcdevice"))
{
}

UvcDevice::~UvcDevice()
{
    // Relays first: their threads stop before anything they were built from goes.
    m_functions.clear();
    m_creaters.clear();
}

bool UvcDevice::AddFunctions(const std::vector<UsbDeviceId_t>& ids)
{
    m_creaters.clear();
    for (const UsbDeviceId_t& id : ids)
    {
        auto creater = std::make_shared<UvcCreater>(id, m_gadget);
        if (creater->AddUvcFunctions() != 0)
        {
            m_log.error("AddFunctions(): the camera %04x:%04x has no function", id.vendorId, id.productId);
            return false;
        }
        m_creaters.push_back(std::move(creater));
    }
    return true;
}

// Relays are appended, so ClearFunctions has to run before a second call or a camera would get
// two. On failure the relay just built is destroyed, while the earlier ones keep running until
// ClearFunctions.
bool UvcDevice::EnableFunctions()
{
    for (const auto& creater : m_creaters)
    {
        // A path not found still builds the relay: its nodes then fail to open and say so.
        UsbFunctionPath_t path;
        (void)creater->GetUvcFunctionPath(path);
        std::string id;
        (void)creater->GetUvcFunctionId(id);
        auto function = std::make_shared<UvcFunction>(path);
        if (!function->Initialize(id) || !function->EnableStream())
            return false;
        m_functions.push_back(std::move(function));
    }
    return true;
}

void UvcDevice::ClearFunctions()
{
    for (const auto& function : m_functions)
    {
        (void)function->DisableStream();
        (void)function->Uninitialize();
    }
    m_functions.clear();
}
