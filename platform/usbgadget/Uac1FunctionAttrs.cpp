/*
 * Writes six signed numbers as decimal text lines through the tree, one attribute each; the first
 * failed write ends the loop with its code, so earlier attributes stay written and later ones are
 * untouched.
 */
#include "usbgadget/Uac1FunctionAttrs.h"

#include "usbgadget/CConfigFsTree.h"
#include "usbgadget/GadgetError.h"

namespace UsbGadget
{

int Uac1FunctionAttrs::Write(const CConfigFsTree& tree, const std::string& functionPath) const
{
    const std::pair<const char*, int32_t> values[] = {{"c_chmask", c_chmask}, {"c_srate", c_srate},
                                                      {"c_ssize", c_ssize},   {"p_chmask", p_chmask},
                                                      {"p_srate", p_srate},   {"p_ssize", p_ssize}};
    for (const auto& [name, value] : values)
    {
        if (const int rc = tree.WriteAttribute(functionPath + "/" + name, std::to_string(value) + "\n");
            rc != USBG_SUCCESS)
            return rc;
    }
    return USBG_SUCCESS;
}

}  // namespace UsbGadget
