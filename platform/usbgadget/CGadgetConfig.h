#pragma once
// One configuration of a gadget (usbg_config): the folder "configs/<label>.<id>" and the links to
// the functions it carries. A handle only: owned by its CGadget, valid while the gadget handle is.

#include <string>

namespace UsbGadget
{

class CConfigFsTree;
class CGadgetFunction;

class CGadgetConfig
{
public:
    CGadgetConfig(const CConfigFsTree& tree, int id, std::string label, std::string path);

    int Id() const { return m_id; }
    const std::string& Label() const { return m_label; }
    const std::string& Path() const { return m_path; }

    // usbg_add_config_function: links the function into this configuration under name (the
    // function's own name when empty). 0, or a GadgetError_e.
    [[nodiscard]] int AddFunction(const std::string& name, const CGadgetFunction& function) const;

private:
    const CConfigFsTree& m_tree;
    const int m_id;
    const std::string m_label;
    const std::string m_path;
};

}  // namespace UsbGadget
