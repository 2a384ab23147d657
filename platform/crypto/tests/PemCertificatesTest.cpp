// PEM certificate files as the unit meets them: the build's test CA and signer (made with the
// openssl command), alone, together with a key, and files that hold no certificate.
#include "crypto/PemCertificates.h"

#include <openssl/err.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "testing/TestBoardRoot.h"
#include "testing/TestUpdatePackage.h"

namespace
{

std::string Slurp(const std::string& hostPath)
{
    std::ifstream in(hostPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string CommonName(const X509Ptr& certificate)
{
    char text[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, text, sizeof(text));
    return text;
}

// Every case leaves the thread's OpenSSL error queue empty, so that a later call on the same
// thread (the data engine's runs both the 802.1X uploads and the package check) is never
// blamed for an entry of this read.
TEST(PemCertificatesTest, ReadsEveryCertificateAndNothingElse)
{
    const std::string ca = Slurp(TestUpdatePackage::BuildCaCert());
    const TestUpdatePackage::Signer signer = TestUpdatePackage::BuildSigner();
    const std::string signerCert = Slurp(signer.cert);
    const std::string signerKey = Slurp(signer.key);
    ASSERT_FALSE(ca.empty());
    ASSERT_FALSE(signerCert.empty());
    ASSERT_FALSE(signerKey.empty());

    const struct
    {
        const char* name;
        std::string contents;
        size_t maxBytes;
        PemRead_e result;
        std::vector<std::string> commonNames;
    } cases[] = {
        {"ca.pem", ca, 1u << 20, PemRead_e::OK, {"Quorvale test update CA"}},
        {"key-then-certificates.pem",
         signerKey + "notes\n" + signerCert + ca,
         1u << 20,
         PemRead_e::OK,
         {"Quorvale test package signer", "Quorvale test update CA"}},
        {"larger-than-allowed.pem", ca, ca.size() - 1, PemRead_e::NOT_READ, {}},
        {"missing.pem", "", 1u << 20, PemRead_e::NOT_READ, {}},
        {"key.pem", signerKey, 1u << 20, PemRead_e::NO_CERTIFICATE, {}},
        {"notes.txt", "just some text\n", 1u << 20, PemRead_e::NO_CERTIFICATE, {}},
        {"empty.pem", "", 1u << 20, PemRead_e::NO_CERTIFICATE, {}},
        {"cut.pem", ca.substr(0, ca.size() / 2), 1u << 20, PemRead_e::NO_CERTIFICATE, {}},
    };
    TestBoardRoot board(TestBoardRoot::Tree_e::Empty);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string unitPath = std::string("/mnt/upload/") + c.name;
        if (std::string(c.name) != "missing.pem")
        {
            board.Write(unitPath, c.contents);
        }
        std::vector<X509Ptr> certificates;
        certificates.emplace_back(X509_new());  // replaced, whatever the result
        EXPECT_EQ(ReadPemCertificates(unitPath, c.maxBytes, certificates), c.result);
        ASSERT_EQ(certificates.size(), c.commonNames.size());
        for (size_t i = 0; i < certificates.size(); ++i)
        {
            EXPECT_EQ(CommonName(certificates[i]), c.commonNames[i]);
        }
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

}  // namespace
