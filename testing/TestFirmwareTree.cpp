/*
 * Builds a firmware tree in a temporary folder and packs it with its checksum list into a gzipped
 * tar, returned as bytes. Set and SetLink change entries under the tree's own folder. Archive
 * writes the checksums first, lets the caller alter the folder next and packs last, so an
 * alteration can contradict the list.
 */
#include "testing/TestFirmwareTree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "testing/ChildProcess.h"

namespace fs = std::filesystem;

TestFirmwareTree::TestFirmwareTree(const std::string& name) : m_Folder("qvl-tree"), m_Name(name)
{
    std::error_code ignored;
    fs::create_directories(m_Folder.Path() + "/" + name, ignored);
}

void TestFirmwareTree::SetRelease(const std::string& versionText)
{
    Set("etc/version", versionText);
    Set("boot/lite_receive.bit", "receive image of " + m_Name);
    Set("boot/lite_transmit.bit", "transmit image of " + m_Name);
}

void TestFirmwareTree::Set(const std::string& path, const std::string& content)
{
    const std::string host = m_Folder.Path() + "/" + m_Name + "/" + path;
    std::error_code ignored;
    fs::create_directories(fs::path(host).parent_path(), ignored);
    // Without this, writing to a path that is a link would change the link's target instead of
    // replacing the link.
    fs::remove(host, ignored);
    std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
}

void TestFirmwareTree::SetLink(const std::string& path, const std::string& target)
{
    const std::string host = m_Folder.Path() + "/" + m_Name + "/" + path;
    std::error_code error;
    fs::create_directories(fs::path(host).parent_path(), error);
    fs::remove(host, error);
    fs::create_symlink(target, host, error);
    EXPECT_FALSE(error) << path << ": " << error.message();
}

std::string TestFirmwareTree::Archive(const std::function<void(const std::string& folder)>& spoil)
{
    // Names relative to the folder the installation unpacks into: they begin with the tree.
    if (!ChildProcess::RunTool(
            {"sh", "-c", "cd \"$1\" && find \"$2\" -type f -print0 | sort -z | xargs -0 -r md5sum > md5s",
             "sh", m_Folder.Path(), m_Name}))
    {
        return "";
    }
    if (spoil)
    {
        spoil(m_Folder.Path());
    }
    // The archive lies beside the folder, not in it, so m_Folder's destructor would not remove it;
    // that is done below once the bytes are read.
    const std::string archive = m_Folder.Path() + ".tgz";
    std::vector<std::string> argv{"tar", "--format=gnu", "-czf", archive, "-C", m_Folder.Path(), m_Name};
    // spoil may have removed the list, and tar fails when it is given a name that does not exist.
    if (fs::exists(m_Folder.Path() + "/md5s"))
    {
        argv.push_back("md5s");
    }
    if (!ChildProcess::RunTool(argv))
    {
        return "";
    }
    std::ifstream in(archive, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::error_code ignored;
    fs::remove(archive, ignored);
    return bytes.str();
}
