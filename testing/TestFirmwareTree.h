#pragma once
// A firmware tree as a release ships it inside a package: the inner archive "<tree>.tgz"
// holding the tree folder and, beside it, its checksum list "md5s" as md5sum writes it, built
// with the host's md5sum and GNU tar.
//
//   TestFirmwareTree tree("quorvale_b");
//   tree.Set("etc/version", TestUpdatePackage::Version("1.1.0", "QV-RLT-4", "quorvale_b"));
//   package.Set("quorvale_b.tgz", tree.Archive());
//
// A tool that fails records a test failure with its output, and Archive returns "".

#include <functional>
#include <string>

#include "testing/TempFolder.h"

class TestFirmwareTree
{
public:
    explicit TestFirmwareTree(const std::string& name);

    // The files of a release of the simulated board: "etc/version" with `versionText`, and
    // both FPGA images in "boot/" (without the image link the unit mode makes).
    void SetRelease(const std::string& versionText);
    // A file of the tree (the folders above it made), replacing what was there.
    void Set(const std::string& path, const std::string& content);
    // A link of the tree.
    void SetLink(const std::string& path, const std::string& target);
    // Host folder holding the tree folder and "md5s".
    const std::string& Folder() const { return m_Folder.Path(); }

    // The inner archive's bytes. The list covers every file of the tree as it is now; then
    // `spoil`, when given, changes the folder (alters a file, removes the list) before it is
    // packed.
    std::string Archive(const std::function<void(const std::string& folder)>& spoil = {});

private:
    TempFolder m_Folder;
    std::string m_Name;
};
