// The authenticity rule on packages built as a release is built (GNU tar, sha256sum, openssl
// cms), on a unit with and without a trust store.
#include "update/CPackageSignature.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "testing/ChildProcess.h"
#include "testing/LogCapture.h"
#include "testing/TestBoardRoot.h"
#include "testing/TestUpdatePackage.h"
#include "xp/CTarBall.h"

namespace
{

// Gives each test an empty board root and a filled but unsigned package. Tests sign or change
// m_Package, and Check writes it to the board afresh at each call, so a result reflects the
// members as they are at that moment.
class CPackageSignatureTest : public ::testing::Test
{
protected:
    void SetUp() override { Fill(m_Package); }

    // The members of a release: version, inner archive (larger than one read), script.
    static void Fill(TestUpdatePackage& package)
    {
        package.Set("version", TestUpdatePackage::Version("1.1.0", "QV-RLT-4", "quorvale_b"));
        package.Set("quorvale_b.tgz", std::string(3000000, 'q'));
        package.Set("update.sh", "#!/bin/sh\nexit 0\n");
    }

    // Builds a package that is signed and then changed as `spoil` says.
    static std::function<bool(TestUpdatePackage&)> SignedThen(std::function<void(TestUpdatePackage&)> spoil)
    {
        // The returned function holds its own copy of spoil, which must outlive this call. Signing
        // comes first, so the manifest and signature still describe the members as they were
        // before the change. The result is that of the signing, so a failed signing is not
        // mistaken for a refused package.
        return [spoil](TestUpdatePackage& p)
        {
            const bool signedOk = p.Sign();
            spoil(p);
            return signedOk;
        };
    }

    void TrustBuildCa()
    {
        // Only the CA's certificate goes into the trust file, so a signer passes by chaining to
        // it, not by being listed itself.
        std::ifstream in(TestUpdatePackage::BuildCaCert(), std::ios::binary);
        m_Board.Write(UPDATE_TRUST_FILE, std::string(std::istreambuf_iterator<char>(in), {}));
    }

    // The package as it is now, checked on the board.
    bool Check()
    {
        // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function
        // returning bool does not allow.
        EXPECT_TRUE(m_Package.Write(m_Board.Host("/mnt/upload/fw.tar")));
        XP::CTarBall tar("/mnt/upload/fw.tar");
        EXPECT_TRUE(tar.IsFileOk());
        return CPackageSignature().Check(tar);
    }

    TestBoardRoot m_Board{TestBoardRoot::Tree_e::Empty, "qvl-sig-board"};
    TestUpdatePackage m_Package;
};

TEST_F(CPackageSignatureTest, TheRuleWithAndWithoutATrustStore)
{
    TempFolder foreignKeys("qvl-foreign");
    TestUpdatePackage::Signer foreign;
    std::string foreignCa;
    // The foreign CA is never written to the trust file, so its signer can pass only where no
    // chain is asked for.
    ASSERT_TRUE(TestUpdatePackage::MakeKeys(foreignKeys.Path(), "Foreign", foreign, foreignCa));

    struct Case
    {
        // The last two fields are the results expected from Check with and without a trust file;
        // what labels a failure.
        const char* what;
        std::function<bool(TestUpdatePackage&)> build;
        bool withTrustStore;
        bool withoutTrustStore;
    };
    // An altered or added member leaves the signature valid and fails in the manifest comparison.
    // With manifest.sig removed, the package counts as unsigned and its leftover manifest is not
    // read, so it passes without a trust store.
    const Case cases[] = {
        {"signed by the trusted signer", [](TestUpdatePackage& p) { return p.Sign(); }, true, true},
        {"unsigned", [](TestUpdatePackage&) { return true; }, false, true},
        // Without a trust store any signer proves only that the package is intact.
        {"signed under another CA", [&](TestUpdatePackage& p) { return p.Sign(foreign); }, false, true},
        {"a member altered after signing",
         SignedThen([](TestUpdatePackage& p) { p.Set("update.sh", "#!/bin/sh\nrm -rf /\n"); }), false, false},
        {"a member added after signing",
         SignedThen([](TestUpdatePackage& p) { p.Set("extra.sh", "#!/bin/sh\n"); }), false, false},
        {"a listed member missing", SignedThen([](TestUpdatePackage& p) { p.Remove("update.sh"); }), false,
         false},
        {"a manifest without its signature",
         SignedThen([](TestUpdatePackage& p) { p.Remove("manifest.sig"); }), false, true},
        {"a signature that carries the manifest inside",
         [](TestUpdatePackage& p)
         { return p.Sign() && p.SignManifest(TestUpdatePackage::BuildSigner(), false); },
         false, false},
        {"a signature that is no CMS structure",
         SignedThen([](TestUpdatePackage& p) { p.Set("manifest.sig", "not a signature"); }), false, false},
    };
    for (const bool trustStore : {true, false})
    {
        if (trustStore)
        {
            TrustBuildCa();
        }
        else
        {
            // The pass with the trust store ran first and wrote this file; from here on the unit
            // has none.
            std::filesystem::remove(m_Board.Host(UPDATE_TRUST_FILE));
        }
        EXPECT_EQ(CPackageSignature().HasTrustStore(), trustStore);
        for (const Case& c : cases)
        {
            // A fresh package for each case, so that one case's altered or removed members do not
            // reach the next.
            TestUpdatePackage package;
            Fill(package);
            ASSERT_TRUE(c.build(package)) << c.what;
            ASSERT_TRUE(package.Write(m_Board.Host("/mnt/upload/fw.tar")));
            XP::CTarBall tar("/mnt/upload/fw.tar");
            ASSERT_TRUE(tar.IsFileOk()) << c.what;
            EXPECT_EQ(CPackageSignature().Check(tar), trustStore ? c.withTrustStore : c.withoutTrustStore)
                << c.what << (trustStore ? ", with" : ", without") << " a trust store";
        }
    }
}

// Manifests written by hand and signed by the trusted signer: only the sha256sum form naming
// every other member once passes.
TEST_F(CPackageSignatureTest, TheManifestMustNameEveryOtherMemberOnce)
{
    // With the trust store in place and each manifest signed anew, the signature verifies in every
    // case and the manifest's content alone decides.
    TrustBuildCa();
    ASSERT_TRUE(m_Package.Sign());
    std::string manifest;
    {
        // The block ends the archive object's life before the loop below writes other packages to
        // the same path.
        XP::CTarBall tar;
        ASSERT_TRUE(m_Package.Write(m_Board.Host("/mnt/upload/fw.tar")));
        ASSERT_TRUE(tar.Open("/mnt/upload/fw.tar"));
        ASSERT_TRUE(tar.GetMemberData("manifest", manifest));
    }
    // The index just past the first newline, so that first keeps its newline and can be appended
    // as a complete line.
    const size_t secondLine = manifest.find('\n') + 1;
    const std::string first = manifest.substr(0, secondLine);
    std::string upper = manifest;
    // The first 64 characters are the first line's digest. Digits stay as they are; the parser
    // lowers the letters before comparing.
    for (size_t i = 0; i < 64; ++i)
    {
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    }
    std::string binaryMode = manifest;
    // In a line, 0 to 63 is the digest, 64 a space, 65 the mode marker, and the name starts at 66.
    binaryMode[65] = '*';
    std::string dotSlash = manifest;
    dotSlash.insert(66, "./");

    struct Case
    {
        const char* what;
        std::string manifest;
        bool passes;
    };
    // The zero digests are never compared: the manifest's own name is refused on sight, and
    // "other" is left over once all members are matched. Without its first digit a line has its
    // spaces at 63 and 64, so 65 holds a letter of the name and the line is refused. A leading
    // backslash shifts a digit to 64, with the same result. An empty manifest parses, but then the
    // first member is not listed.
    const Case cases[] = {
        {"as sha256sum wrote it", manifest, true},
        {"digests in capitals", upper, true},
        {"binary-mode marker", binaryMode, true},
        {"name with ./", dotSlash, true},
        {"a line twice", manifest + first, false},
        {"a line missing", manifest.substr(secondLine), false},
        {"the manifest itself named", manifest + std::string(64, '0') + "  manifest\n", false},
        {"a name that is no member", manifest + std::string(64, '0') + "  other\n", false},
        {"a blank line", manifest + "\n", false},
        {"a short digest", manifest.substr(1), false},
        {"an escaped name", "\\" + manifest, false},
        {"empty", "", false},
    };
    for (const Case& c : cases)
    {
        m_Package.Set("manifest", c.manifest);
        // Signed again after the change; otherwise the old signature would fail and the manifest
        // would not be looked at.
        ASSERT_TRUE(m_Package.SignManifest()) << c.what;
        EXPECT_EQ(Check(), c.passes) << c.what << ":\n" << c.manifest;
    }
}

TEST_F(CPackageSignatureTest, ATrustStoreWithoutCertificatesRefusesEveryPackage)
{
    // The package itself is good, so a refusal can come only from the trust file.
    ASSERT_TRUE(m_Package.Sign());
    for (const char* content : {"", "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n"})
    {
        m_Board.Write(UPDATE_TRUST_FILE, content);
        // A new capture for each content, so each must log the message itself. The text matters
        // because a refusal for another reason would also return false.
        LogCapture log("qvl.update.CPackageSignature");
        EXPECT_FALSE(Check()) << '"' << content << '"';
        EXPECT_TRUE(log.Contains("holds no certificate")) << '"' << content << '"';
    }
}

// A signer certified by the trusted CA for another use (e-mail) may not sign packages.
TEST_F(CPackageSignatureTest, ASignerMustBeAllowedToSignCode)
{
    TrustBuildCa();
    TempFolder keys("qvl-email-signer");
    const std::string ext = keys.Path() + "/email.ext";
    // The certificate names its uses and code signing is not among them; one that names none would
    // be accepted.
    std::ofstream(ext) << "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                          "extendedKeyUsage=emailProtection\n";
    const TestUpdatePackage::Signer email{keys.Path() + "/email.pem", keys.Path() + "/email.key"};
    const std::string ca = TestUpdatePackage::BuildCaCert();
    // Swaps the last four characters, so ca.pem becomes ca.key; the CA's key is expected beside
    // its certificate.
    const std::string caKey = ca.substr(0, ca.size() - 4) + ".key";
    ChildProcess openssl;
    // The key is left unencrypted (-nodes), so that signing with it asks for no passphrase.
    ASSERT_EQ(openssl.Run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                           "-nodes", "-subj", "/CN=mail signer", "-keyout", email.key, "-out",
                           keys.Path() + "/email.csr"}),
              0)
        << openssl.Stderr();
    // The extensions come from the file, as openssl x509 does not take them from the request by
    // itself. The trusted CA signs, so the chain is good and only the use is wrong.
    ASSERT_EQ(openssl.Run({"openssl", "x509", "-req", "-days", "30", "-in", keys.Path() + "/email.csr", "-CA",
                           ca, "-CAkey", caKey, "-set_serial", "7", "-extfile", ext, "-out", email.cert}),
              0)
        << openssl.Stderr();

    ASSERT_TRUE(m_Package.Sign(email));
    LogCapture log("qvl.update.CPackageSignature");
    EXPECT_FALSE(Check());
    EXPECT_TRUE(log.Contains("does not allow code signing")) << "refused for its use, not its chain";
    // The same package and trust store with the usual signer pass, which leaves the signer's
    // certificate as the only cause of the refusal above.
    ASSERT_TRUE(m_Package.Sign());
    EXPECT_TRUE(Check());
}

}  // namespace
