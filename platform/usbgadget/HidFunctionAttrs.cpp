/*
 * Writes a HID function's numbers as decimal text lines and its report descriptor as raw bytes,
 * stopping at the first attribute the tree refuses and returning that code.
 */
#include "usbgadget/HidFunctionAttrs.h"

#include "usbgadget/CConfigFsTree.h"
#include "usbgadget/GadgetError.h"

namespace UsbGadget
{

int HidFunctionAttrs::Write(const CConfigFsTree& tree, const std::string& functionPath) const
{
    const std::string numbers[][2] = {{"protocol", std::to_string(protocol)},
                                      {"subclass", std::to_string(subclass)},
                                      {"report_length", std::to_string(reportLength)}};
    for (const auto& [name, value] : numbers)
    {
        if (const int rc = tree.WriteAttribute(functionPath + "/" + name, value + "\n"); rc != USBG_SUCCESS)
            return rc;
    }
    // The bytes go out unchanged, zeros included, and without the newline the numbers get: here it
    // would count as descriptor data.
    return tree.WriteAttribute(functionPath + "/report_desc",
                               std::string(reportDesc.begin(), reportDesc.end()));
}

}  // namespace UsbGadget
