/*
 * Keeps a name-ordered list of gadget handles over one configfs tree, filled from disk at the
 * start and updated as gadgets are created and removed. The handles refer to the tree held inside
 * the state, so they must not outlive it.
 */
#include "usbgadget/CGadgetState.h"

#include <algorithm>

#include "usbgadget/GadgetError.h"

namespace UsbGadget
{

CGadgetState::CGadgetState(const std::string& configfsPath)
    : m_tree(configfsPath), m_gadgetsPath(configfsPath + "/usb_gadget")
{
}

CGadgetState::~CGadgetState() = default;

int CGadgetState::Init(const std::string& configfsPath, std::unique_ptr<CGadgetState>& state)
{
    // The state is built on the heap before any gadget is, so the m_tree address the handles keep
    // stays the same when ownership moves to the caller.
    std::unique_ptr<CGadgetState> made(new CGadgetState(configfsPath));
    if (!made->m_tree.Exists(made->m_gadgetsPath))
        return USBG_ERROR_NOT_FOUND;
    // ListFolders sorts by name, which gives m_gadgets the order GetFirstGadget relies on.
    for (const auto& name : made->m_tree.ListFolders(made->m_gadgetsPath))
        made->m_gadgets.push_back(
            std::make_unique<CGadget>(made->m_tree, name, made->m_gadgetsPath + "/" + name));
    state = std::move(made);
    return USBG_SUCCESS;
}

int CGadgetState::CreateGadget(const std::string& name, const GadgetAttrs* attrs,
                               const GadgetStrings* strings, CGadget*& gadget)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return USBG_ERROR_INVALID_PARAM;
    // Looks at the known handles, not the disk; a folder made by someone else since Init is met by
    // the mkdir in MakeGroup.
    const auto existing = std::find_if(m_gadgets.begin(), m_gadgets.end(),
                                       [&](const auto& other) { return other->Name() == name; });
    if (existing != m_gadgets.end())
        return USBG_ERROR_EXIST;
    const std::string path = m_gadgetsPath + "/" + name;
    if (const int rc = m_tree.MakeGroup(path, CGadget::DEFAULT_GROUPS); rc != USBG_SUCCESS)
        return rc;
    auto made = std::make_unique<CGadget>(m_tree, name, path);
    if (attrs)
    {
        if (const int rc = made->SetAttrs(*attrs); rc != USBG_SUCCESS)
            return rc;
    }
    if (strings)
    {
        if (const int rc = made->SetStrings(LANG_US_ENG, *strings); rc != USBG_SUCCESS)
            return rc;
    }
    gadget = made.get();
    m_gadgets.push_back(std::move(made));
    // Restores name order after the append. Only the owning pointers move, so handles given out
    // earlier stay valid.
    std::sort(m_gadgets.begin(), m_gadgets.end(),
              [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
    return USBG_SUCCESS;
}

CGadget* CGadgetState::GetFirstGadget() const
{
    return m_gadgets.empty() ? nullptr : m_gadgets.front().get();
}

int CGadgetState::RemoveGadget(CGadget*& gadget)
{
    // Compares addresses only, so a pointer that is not in the list is refused without being
    // dereferenced.
    const auto it = std::find_if(m_gadgets.begin(), m_gadgets.end(),
                                 [&](const auto& other) { return other.get() == gadget; });
    if (!gadget || it == m_gadgets.end())
        return USBG_ERROR_INVALID_PARAM;
    // On failure the gadget handle stays in the list and the removal can be tried again, though
    // its configuration and function handles are already released.
    if (const int rc = gadget->RemoveRecursive(); rc != USBG_SUCCESS)
        return rc;
    m_gadgets.erase(it);
    gadget = nullptr;
    return USBG_SUCCESS;
}

}  // namespace UsbGadget
