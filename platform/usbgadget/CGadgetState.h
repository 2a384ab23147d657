#pragma once
// The gadgets of one configfs tree (usbg_state): the folders under "<configfs>/usb_gadget",
// which the kernel offers once libcomposite is loaded. Init reads which gadgets exist; the tree
// is read again by each call that needs it, so a gadget folder holding functions of any kind can
// be removed. Destroying the state (usbg_cleanup) releases the handles and leaves configfs as it
// is.
//
// A plain folder stands in for configfs under a board root (see CConfigFsTree); the calls and
// their results are the same. Every call returns 0 or a GadgetError_e and logs nothing of its own.
// Not thread-safe: one owner thread, which also uses the handles.

#include <memory>
#include <string>
#include <vector>

#include "usbgadget/CConfigFsTree.h"
#include "usbgadget/CGadget.h"
#include "usbgadget/GadgetAttrs.h"

namespace UsbGadget
{

class CGadgetState
{
public:
    ~CGadgetState();
    CGadgetState(const CGadgetState&) = delete;
    CGadgetState& operator=(const CGadgetState&) = delete;

    // usbg_init on configfsPath (a unit path): USBG_ERROR_NOT_FOUND when it has no "usb_gadget"
    // folder (libcomposite not loaded).
    [[nodiscard]] static int Init(const std::string& configfsPath, std::unique_ptr<CGadgetState>& state);

    // usbg_create_gadget: the folder with its attributes and, in LANG_US_ENG, its strings (each
    // optional). USBG_ERROR_EXIST when a gadget of that name exists. A failure after the folder
    // was made leaves it, as libusbgx does, for a later removal.
    [[nodiscard]] int CreateGadget(const std::string& name, const GadgetAttrs* attrs,
                                   const GadgetStrings* strings, CGadget*& gadget);
    // usbg_get_first_gadget: the first gadget in name order; nullptr when there is none.
    CGadget* GetFirstGadget() const;
    // usbg_rm_gadget(gadget, USBG_RM_RECURSE) (see CGadget::RemoveRecursive); on success the
    // handle is released.
    [[nodiscard]] int RemoveGadget(CGadget*& gadget);

    const CConfigFsTree& Tree() const { return m_tree; }

private:
    explicit CGadgetState(const std::string& configfsPath);

    CConfigFsTree m_tree;
    const std::string m_gadgetsPath;
    std::vector<std::unique_ptr<CGadget>> m_gadgets;  // in name order
};

}  // namespace UsbGadget
