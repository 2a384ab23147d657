/*
 * Keeps a package's members as real files in a private folder, with m_Order recording which names
 * belong to it and in what sequence. Sign hashes the members into a manifest and goes on to
 * SignManifest, which has openssl write the signature; both results become members themselves.
 * Write then packs the names in m_Order. Members must therefore be set before Sign if the manifest
 * is to cover them, and Sign must come before Write for the archive to carry its results.
 */
#include "testing/TestUpdatePackage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "testing/ChildProcess.h"
#include "testing/TestPaths.h"

namespace fs = std::filesystem;

TestUpdatePackage::TestUpdatePackage() : m_Folder("qvl-package")
{
    fs::create_directories(m_Folder.Path() + "/members");
}

TestUpdatePackage::~TestUpdatePackage() = default;

void TestUpdatePackage::Set(const std::string& name, const std::string& content)
{
    std::error_code ignored;
    fs::create_directories(fs::path(Member(name)).parent_path(), ignored);
    fs::remove(Member(name), ignored);  // a link set before
    std::ofstream(Member(name), std::ios::binary | std::ios::trunc) << content;
    // Replacing a member leaves m_Order alone, so it keeps its place and is not packed twice.
    if (!Has(name))
    {
        m_Order.push_back(name);
    }
}

void TestUpdatePackage::SetProgram(const std::string& name, const std::string& content)
{
    Set(name, content);
    std::error_code error;
    fs::permissions(Member(name),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    error);
    EXPECT_FALSE(error) << name << ": " << error.message();
}

void TestUpdatePackage::SetLink(const std::string& name, const std::string& target)
{
    std::error_code error;
    fs::remove(Member(name), error);
    fs::create_symlink(target, Member(name), error);
    // error holds the result of create_symlink alone, since that call overwrites what remove left
    // in it.
    EXPECT_FALSE(error) << name << ": " << error.message();
    if (!Has(name))
    {
        m_Order.push_back(name);
    }
}

void TestUpdatePackage::Remove(const std::string& name)
{
    std::error_code ignored;
    fs::remove(Member(name), ignored);
    m_Order.erase(std::remove(m_Order.begin(), m_Order.end(), name), m_Order.end());
}

bool TestUpdatePackage::Has(const std::string& name) const
{
    return std::find(m_Order.begin(), m_Order.end(), name) != m_Order.end();
}

bool TestUpdatePackage::Sign(const Signer& signer)
{
    // env -C runs sha256sum inside the members folder, so the manifest lists plain names such as
    // "version" rather than host paths.
    std::vector<std::string> argv{"env", "-C", m_Folder.Path() + "/members", "sha256sum", "--"};
    for (const std::string& name : m_Order)
    {
        // The manifest cannot hold its own digest, and the signature is made after it. Skipping
        // both also lets Sign be called again on the same package.
        if (name != "manifest" && name != "manifest.sig")
        {
            argv.push_back(name);
        }
    }
    std::string manifest;
    if (!ChildProcess::RunTool(argv, &manifest))
    {
        return false;
    }
    Set("manifest", manifest);
    return SignManifest(signer);
}

bool TestUpdatePackage::SignManifest(const Signer& signer, bool detached)
{
    // Enters the name in m_Order; openssl then overwrites the empty file.
    Set("manifest.sig", "");
    std::vector<std::string> argv{
        "openssl", "cms",      "-sign",    "-binary", "-in",  Member("manifest"),    "-signer", signer.cert,
        "-inkey",  signer.key, "-outform", "DER",     "-out", Member("manifest.sig")};
    if (!detached)
    {
        // cms -sign leaves the signed content out by default; this flag embeds it.
        argv.push_back("-nodetach");
    }
    return ChildProcess::RunTool(argv);
}

bool TestUpdatePackage::Write(const std::string& hostPath) const
{
    std::error_code ignored;
    fs::create_directories(fs::path(hostPath).parent_path(), ignored);
    std::vector<std::string> argv{
        "tar", "--format=gnu", "-cf", hostPath, "-C", m_Folder.Path() + "/members", "--no-recursion", "--"};
    argv.insert(argv.end(), m_Order.begin(), m_Order.end());
    return ChildProcess::RunTool(argv);
}

std::string TestUpdatePackage::Version(const std::string& version, const std::string& productId,
                                       const std::string& treeName)
{
    return "version=" + version + "\nproductId=" + productId + "\nquorvaleDir=" + treeName + "\n";
}

std::string TestUpdatePackage::BuildCaCert()
{
    return std::string(QVL_UPDATE_KEYS_DIR) + "/ca.pem";
}

TestUpdatePackage::Signer TestUpdatePackage::BuildSigner()
{
    return {std::string(QVL_UPDATE_KEYS_DIR) + "/signer.pem",
            std::string(QVL_UPDATE_KEYS_DIR) + "/signer.key"};
}

bool TestUpdatePackage::MakeKeys(const std::string& folder, const std::string& name, Signer& signer,
                                 std::string& caCert)
{
    // The paths are filled in before the script runs, so the caller gets them even when it fails.
    signer = {folder + "/signer.pem", folder + "/signer.key"};
    caCert = folder + "/ca.pem";
    return ChildProcess::RunTool({QVL_UPDATE_KEYS_SCRIPT, folder, name});
}
