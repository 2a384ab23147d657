#pragma once
// The file work of the gadget layer on one configfs tree: folders (configfs groups), attribute
// files and links, by the unit's paths, resolved under the board root.
//
// On the kernel's configfs, making a group makes its default groups and attribute files, and
// removing it removes them; only empty groups (no user-made folder, no link) can be removed. A
// board root's tree is a plain folder: there MakeGroup makes the default groups the caller names,
// and RemoveGroup deletes the group's files and those default groups before removing it, so the
// same calls in the same order leave the same tree, and a removal out of order fails the same way
// (USBG_ERROR_NOT_EMPTY).
//
// Results are GadgetError_e codes from the errno of the failing call. Failures log one debug line
// (the path and the system's text) under "qvl.usbgadget.CConfigFsTree"; the caller logs the step
// that failed. Not thread-safe: one owner thread, as the gadget handles that use it.

#include <string>
#include <vector>

namespace UsbGadget
{

class CConfigFsTree
{
public:
    // root: the configfs mount, a unit path ("/sys/kernel/config").
    explicit CConfigFsTree(std::string root);

    const std::string& Root() const { return m_root; }
    // Whether Root is the kernel's configfs (decided when built); false for a plain folder.
    bool IsKernelConfigFs() const { return m_kernel; }

    // mkdir; on a plain folder also the default groups (names inside path, parents before their
    // children: "control", "control/header").
    [[nodiscard]] int MakeGroup(const std::string& path, const std::vector<std::string>& defaultGroups) const;
    // rmdir; on a plain folder first the group's files and its (empty) default groups.
    [[nodiscard]] int RemoveGroup(const std::string& path,
                                  const std::vector<std::string>& defaultGroups) const;
    // Writes bytes in one write, as configfs takes a store.
    [[nodiscard]] int WriteAttribute(const std::string& path, const std::string& bytes) const;
    // The attribute's bytes (at most one page); USBG_ERROR_NOT_FOUND when there is no such file.
    [[nodiscard]] int ReadAttribute(const std::string& path, std::string& bytes) const;
    // A link at linkPath naming target (a unit path: the kernel resolves it, a board root
    // re-roots it).
    [[nodiscard]] int Link(const std::string& target, const std::string& linkPath) const;
    [[nodiscard]] int Unlink(const std::string& linkPath) const;
    // The sub-folders, or the links, directly inside path, sorted by name; empty when path cannot
    // be read.
    std::vector<std::string> ListFolders(const std::string& path) const;
    std::vector<std::string> ListLinks(const std::string& path) const;
    bool Exists(const std::string& path) const;

private:
    // The host path of a unit path; false when it leaves the board root.
    [[nodiscard]] bool Host(const std::string& path, std::string& host) const;
    int Fail(const char* function, const std::string& path, int errnoValue) const;
    std::vector<std::string> List(const std::string& path, bool links) const;
    // Whether a plain folder holds nothing user-made: only files, and default groups of files.
    static bool Removable(const std::string& host, const std::vector<std::string>& defaultGroups);

    const std::string m_root;
    const bool m_kernel;
};

}  // namespace UsbGadget
