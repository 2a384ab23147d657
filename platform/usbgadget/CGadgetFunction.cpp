/*
 * Maps between function kinds and their configfs folder names, and tells which default groups a
 * kind brings.
 */
#include "usbgadget/CGadgetFunction.h"

#include "usbgadget/UvcFunctionAttrs.h"

namespace UsbGadget
{

CGadgetFunction::CGadgetFunction(FunctionType_e type, std::string instance, std::string path)
    : m_type(type), m_instance(std::move(instance)), m_path(std::move(path))
{
}

std::vector<std::string> CGadgetFunction::DefaultGroups(int type)
{
    return type == USBG_F_UVC ? UvcFunctionAttrs::DEFAULT_GROUPS : std::vector<std::string>{};
}

int CGadgetFunction::TypeOfName(const std::string& name)
{
    // Cuts at the first dot, so dots in the instance do no harm; without a dot the whole name is
    // compared.
    const std::string kind = name.substr(0, name.find('.'));
    for (const int type : {USBG_F_HID, USBG_F_UAC1, USBG_F_UVC})
    {
        if (kind == FunctionTypeName(type))
            return type;
    }
    return -1;
}

std::string CGadgetFunction::Name() const
{
    return std::string(FunctionTypeName(m_type)) + "." + m_instance;
}

}  // namespace UsbGadget
