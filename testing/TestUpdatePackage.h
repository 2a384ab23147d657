#pragma once
// A firmware package for tests, built with the host's tools the way a release is built: GNU tar
// for the archive, sha256sum for "manifest", openssl cms for the detached "manifest.sig".
// Members live in a private folder and go into the archive in the order first set.
//
//   TestUpdatePackage package;
//   package.Set("version", TestUpdatePackage::Version("1.1.0", "QV-RLT-4", "quorvale_b"));
//   package.Set("quorvale_b.tgz", "inner archive");
//   ASSERT_TRUE(package.Sign());                               // the build's test signer
//   ASSERT_TRUE(package.Write(board.Host("/mnt/upload/fw.tar")));
//
// Keys: the build makes a test CA and a signer it certifies (sim/update-keys.sh into the build
// tree); every copy of the simulated board trusts that CA. MakeKeys makes another set, a CA the
// board does not trust.
//
// A tool that fails records a test failure with its output, and the call returns false.

#include <string>
#include <vector>

#include "testing/TempFolder.h"

class TestUpdatePackage
{
public:
    struct Signer
    {
        std::string cert;  // host paths, PEM
        std::string key;
    };

    TestUpdatePackage();
    ~TestUpdatePackage();
    TestUpdatePackage(const TestUpdatePackage&) = delete;
    TestUpdatePackage& operator=(const TestUpdatePackage&) = delete;

    // Adds a regular member, or replaces the content of one and keeps its place. A name with
    // '/' makes the folders above it (they are no members of their own).
    void Set(const std::string& name, const std::string& content);
    // The same for a program (mode 0755), such as "update.sh".
    void SetProgram(const std::string& name, const std::string& content);
    // Adds a symbolic-link member.
    void SetLink(const std::string& name, const std::string& target);
    void Remove(const std::string& name);
    bool Has(const std::string& name) const;

    // Writes "manifest" over every other member as they are now and signs it into
    // "manifest.sig". A member set afterwards keeps its old digest in the manifest.
    [[nodiscard]] bool Sign(const Signer& signer = BuildSigner());
    // Signs the "manifest" member as it is (a test may have set one of its own); `detached`
    // false puts the manifest inside the signature, as a release must not.
    [[nodiscard]] bool SignManifest(const Signer& signer = BuildSigner(), bool detached = true);
    // Writes the archive to a host path.
    [[nodiscard]] bool Write(const std::string& hostPath) const;

    // A "version" member's text.
    static std::string Version(const std::string& version, const std::string& productId,
                               const std::string& treeName);

    // The build's test keys: the CA the simulated board trusts, and its signer.
    static std::string BuildCaCert();
    static Signer BuildSigner();
    // Makes a CA and a signer it certifies in folder (a host path); name goes into their
    // subjects.
    [[nodiscard]] static bool MakeKeys(const std::string& folder, const std::string& name, Signer& signer,
                                       std::string& caCert);

private:
    std::string Member(const std::string& name) const { return m_Folder.Path() + "/members/" + name; }

    TempFolder m_Folder;
    std::vector<std::string> m_Order;
};
