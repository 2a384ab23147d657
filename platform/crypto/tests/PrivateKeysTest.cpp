// Private keys in every form a TLS client takes, each made from the build's test signer key by
// the openssl command: PEM, traditional PEM, DER, encrypted PKCS#8 and PKCS#12, and what must
// not pass for a key.
#include "crypto/PrivateKeys.h"

#include <openssl/err.h>

#include <gtest/gtest.h>


#include "crypto/PemCertificates.h"
#include "testing/ChildProcess.h"
#include "testing/TempFolder.h"
#include "testing/TestUpdatePackage.h"
#include "xp/CFs.h"

namespace
{

// A host path: the tests run with the board root at "/".
std::string FileBytes(const std::string& hostPath)
{
    std::string bytes;
    EXPECT_TRUE(XP::CFs::ReadFile(hostPath, bytes)) << hostPath;
    return bytes;
}

// What `openssl args...` writes to `out` (a host path), read back.
std::string Openssl(std::vector<std::string> args, const std::string& out)
{
    args.insert(args.begin(), "openssl");
    args.insert(args.end(), {"-out", out});
    ChildProcess openssl;
    EXPECT_EQ(openssl.Run(args), 0) << openssl.Stderr();
    return FileBytes(out);
}

TEST(PrivateKeysTest, EveryFormParsesWithItsPasswordAndMatchesItsCertificate)
{
    const TestUpdatePackage::Signer signer = TestUpdatePackage::BuildSigner();
    const TempFolder folder("qvl-keys");
    const std::string dir = folder.Path() + "/";
    const std::string pem = FileBytes(signer.key);
    ASSERT_FALSE(pem.empty());
    std::vector<X509Ptr> certificates;
    ASSERT_EQ(ParsePemCertificates(FileBytes(signer.cert), certificates), PemRead_e::OK);
    std::vector<X509Ptr> otherCertificates;
    ASSERT_EQ(ParsePemCertificates(FileBytes(TestUpdatePackage::BuildCaCert()), otherCertificates), PemRead_e::OK);

    const std::string traditional = Openssl({"pkey", "-in", signer.key, "-traditional"}, dir + "rsa.pem");
    const std::string der = Openssl({"pkey", "-in", signer.key, "-outform", "DER"}, dir + "key.der");
    const std::string sealed =
        Openssl({"pkcs8", "-topk8", "-in", signer.key, "-passout", "pass:s3cret"}, dir + "sealed.pem");
    const std::string bundle = Openssl({"pkcs12", "-export", "-inkey", signer.key, "-in", signer.cert, "-passout",
                                        "pass:s3cret"},
                                       dir + "bundle.p12");
    const struct
    {
        const char* what;
        std::string bytes;
        const char* password;
        KeyRead_e result;
    } cases[] = {
        {"PKCS#8 PEM", pem, "", KeyRead_e::OK},
        {"traditional PEM", traditional, "", KeyRead_e::OK},
        {"DER", der, "", KeyRead_e::OK},
        {"encrypted PKCS#8 with its password", sealed, "s3cret", KeyRead_e::OK},
        {"encrypted PKCS#8, no password", sealed, "", KeyRead_e::NO_KEY},
        {"encrypted PKCS#8, another password", sealed, "S3cret", KeyRead_e::NO_KEY},
        {"PKCS#12 with its password", bundle, "s3cret", KeyRead_e::OK},
        {"PKCS#12, another password", bundle, "nope", KeyRead_e::NO_KEY},
        {"a certificate", FileBytes(signer.cert), "", KeyRead_e::NO_KEY},
        {"empty", "", "", KeyRead_e::NO_KEY},
        {"text", "-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n", "", KeyRead_e::NO_KEY},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EvpPkeyPtr key;
        EXPECT_EQ(ParsePrivateKey(c.bytes, c.password, key), c.result);
        EXPECT_EQ(key != nullptr, c.result == KeyRead_e::OK);
        EXPECT_EQ(ERR_peek_error(), 0u);
        if (key)
        {
            EXPECT_TRUE(KeyMatchesCertificate(key.get(), certificates.front().get()));
            EXPECT_FALSE(KeyMatchesCertificate(key.get(), otherCertificates.front().get()));
            EXPECT_EQ(ERR_peek_error(), 0u);
        }
    }
}

}  // namespace
