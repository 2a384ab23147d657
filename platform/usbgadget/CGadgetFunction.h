#pragma once
// One function of a gadget (usbg_function): the folder "functions/<type>.<instance>". A handle
// only: owned by its CGadget, valid while the gadget handle is.

#include <string>
#include <vector>

#include "usbgadget/GadgetAttrs.h"

namespace UsbGadget
{

class CGadgetFunction
{
public:
    CGadgetFunction(FunctionType_e type, std::string instance, std::string path);

    // The groups configfs makes inside a function folder of this kind, which a plain folder
    // needs made and removed by hand. HID and UAC1 functions have none; a kind with groups of its
    // own lists them here.
    static std::vector<std::string> DefaultGroups(int type);
    // The kind of a function folder name ("hid.1234_00ab_0" gives USBG_F_HID); -1 for a kind this
    // layer does not know.
    static int TypeOfName(const std::string& name);

    FunctionType_e Type() const { return m_type; }
    const std::string& Instance() const { return m_instance; }
    // "hid.1234_00ab_0"
    std::string Name() const;
    // Unit path of the folder.
    const std::string& Path() const { return m_path; }

private:
    const FunctionType_e m_type;
    const std::string m_instance;
    const std::string m_path;
};

}  // namespace UsbGadget
