// The certificate checks of the 802.1X supplicant against the openssl command as the oracle.
#include "network/Dot1xSupplicant.h"

#include <openssl/err.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "network/tests/TestPki.h"
#include "testing/LogCapture.h"
#include "testing/TestBoardRoot.h"

namespace
{

class Dot1xCertificateTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_Pki.Ok()); }

    // Copies a file of the PKI into the board; returns its unit path.
    std::string Put(const std::string& name)
    {
        const std::string unitPath = "/mnt/upload/" + name;
        m_Board.Write(unitPath, "");
        std::filesystem::copy_file(m_Pki.Path(name), m_Board.Host(unitPath),
                                   std::filesystem::copy_options::overwrite_existing);
        return unitPath;
    }

    TestPki m_Pki;
    TestBoardRoot m_Board{TestBoardRoot::Tree_e::Empty};
};

// Every field against openssl's own print of it, for an RSA CA, an EC client certificate and
// an expired certificate that is no CA.
TEST_F(Dot1xCertificateTest, FieldsMatchOpenssl)
{
    const struct
    {
        const char* file;
        const char* keyType;
        const char* signature;
        bool isCa;
    } cases[] = {
        {"ca.pem", "rsaEncryption", "sha256WithRSAEncryption", true},
        {"client.pem", "id-ecPublicKey", "sha256WithRSAEncryption", false},
        {"expired.pem", "rsaEncryption", "sha256WithRSAEncryption", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        const std::string host = m_Pki.Path(c.file);
        const std::string unitPath = Put(c.file);
        LogCapture log("Dot1xSupplicant");
        Dot1xSupplicant::CertificateInfo_t info;
        ASSERT_TRUE(Dot1xSupplicant::ValidateCertFile(unitPath));
        ASSERT_TRUE(Dot1xSupplicant::ParseCertificateInfo(unitPath, info));

        const std::string text = TestPki::Openssl({"x509", "-in", host, "-noout", "-text"});
        EXPECT_EQ(info.issuer, TestPki::X509Field(host, "-issuer", "issuer"));
        EXPECT_EQ(info.subject, TestPki::X509Field(host, "-subject", "subject"));
        EXPECT_EQ(info.notBefore, TestPki::X509Field(host, "-startdate", "notBefore"));
        EXPECT_EQ(info.notAfter, TestPki::X509Field(host, "-enddate", "notAfter"));
        EXPECT_EQ(info.serialNumber, TestPki::X509Field(host, "-serial", "serial"));
        EXPECT_NE(text.find("Public Key Algorithm: " + info.publicKeyType + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Signature Algorithm: " + info.signature + "\n"), std::string::npos) << text;
        EXPECT_EQ(info.publicKeyType, c.keyType);
        EXPECT_EQ(info.signature, c.signature);
        EXPECT_EQ(info.isCa, c.isCa);

        EXPECT_TRUE(log.Contains("Issuer: " + info.issuer));
        EXPECT_TRUE(log.Contains("Subject: " + info.subject));
        EXPECT_TRUE(log.Contains("Not Before: " + info.notBefore));
        EXPECT_TRUE(log.Contains("Not After: " + info.notAfter));
        EXPECT_TRUE(log.Contains("serialNumber: " + info.serialNumber));
        EXPECT_TRUE(log.Contains("publicKeyType: " + info.publicKeyType));
        EXPECT_TRUE(log.Contains("Signature: " + info.signature));
        EXPECT_TRUE(log.Contains(std::string("CA: ") + (c.isCa ? "YES" : "NO")));
    }
    // The comma inside the organisation is escaped as RFC 2253 asks.
    Dot1xSupplicant::CertificateInfo_t ca;
    ASSERT_TRUE(Dot1xSupplicant::ParseCertificateInfo(Put("ca.pem"), ca));
    EXPECT_EQ(ca.issuer, "CN=Test CA,O=Test Org\\, Lab,C=DE");
}

// What is no certificate is refused with the line that says why, and leaves a record as it was.
TEST_F(Dot1xCertificateTest, RefusesWhatIsNoCertificate)
{
    const struct
    {
        const char* name;
        std::string contents;
        bool exists;
        const char* validateLine;
        const char* parseLine;
    } cases[] = {
        {"missing.pem", "", false, "unable to open: /mnt/upload/missing.pem", "Open certificate file failed"},
        {"notes.txt", "just some text\n", true, "unable to parse certificate in: /mnt/upload/notes.txt",
         "Parse certificate file failed"},
        {"key.pem", "", true, "unable to parse certificate in: /mnt/upload/key.pem",
         "Parse certificate file failed"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string unitPath = std::string("/mnt/upload/") + c.name;
        if (c.exists)
        {
            m_Board.Write(unitPath, c.contents);
        }
        if (std::string(c.name) == "key.pem")
        {
            std::filesystem::copy_file(m_Pki.Path("client.key"), m_Board.Host(unitPath),
                                       std::filesystem::copy_options::overwrite_existing);
        }
        LogCapture log("Dot1xSupplicant");
        EXPECT_FALSE(Dot1xSupplicant::ValidateCertFile(unitPath));
        EXPECT_TRUE(log.Contains(c.validateLine));
        // Nothing of the refusal stays in the thread's OpenSSL error queue for a later call.
        EXPECT_EQ(ERR_peek_error(), 0u);
        Dot1xSupplicant::CertificateInfo_t info;
        info.issuer = "kept";
        EXPECT_FALSE(Dot1xSupplicant::ParseCertificateInfo(unitPath, info));
        EXPECT_TRUE(log.Contains(c.parseLine));
        EXPECT_EQ(info.issuer, "kept");
    }
}

}  // namespace
