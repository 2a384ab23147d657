/*
 * Attaches functions to a configuration by making a link in its folder that points at the
 * function's folder. Both folders must exist by then, and CGadget::RemoveRecursive takes the links
 * away again.
 */
#include "usbgadget/CGadgetConfig.h"

#include "usbgadget/CConfigFsTree.h"
#include "usbgadget/CGadgetFunction.h"
#include "usbgadget/GadgetError.h"

namespace UsbGadget
{

CGadgetConfig::CGadgetConfig(const CConfigFsTree& tree, int id, std::string label, std::string path)
    : m_tree(tree), m_id(id), m_label(std::move(label)), m_path(std::move(path))
{
}

int CGadgetConfig::AddFunction(const std::string& name, const CGadgetFunction& function) const
{
    // The link name need not match the function's; an empty name gives, for example,
    // "hid.1234_00ab_0".
    const std::string link = name.empty() ? function.Name() : name;
    if (link.find('/') != std::string::npos || link == "." || link == "..")
        return USBG_ERROR_INVALID_PARAM;
    return m_tree.Link(function.Path(), m_path + "/" + link);
}

}  // namespace UsbGadget
