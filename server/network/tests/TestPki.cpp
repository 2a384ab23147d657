/*
 * Builds the test certificates by running the openssl command step by step in a temporary folder,
 * and reads results back through the same command. The constructor writes a small CA database
 * first, because its last step, openssl ca, works from it. The steps are chained with &&, so the
 * first one that fails ends the build and leaves m_Ok false. Failures are recorded with non-fatal
 * checks, so a test that needs the files has to ask Ok() itself.
 */
#include "network/tests/TestPki.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/ChildProcess.h"

TestPki::TestPki() : m_Folder("qvl-pki")
{
    const std::string dir = m_Folder.Path() + "/";
    // An empty index is a CA database with nothing issued yet; openssl ca refuses to run when the
    // file is missing.
    std::ofstream(dir + "index.txt");
    // The hexadecimal serial number that the openssl ca step gives to expired.pem.
    std::ofstream(dir + "serial") << "0A1B2C\n";
    std::ofstream(dir + "ca.cnf") << "[ ca ]\ndefault_ca = CA_default\n[ CA_default ]\n"
                                  << "database = " << dir << "index.txt\nnew_certs_dir = " << dir
                                  << "\nserial = " << dir << "serial\ndefault_md = sha256\n"
                                  << "policy = policy_any\nunique_subject = no\n"
                                  << "[ policy_any ]\ncommonName = supplied\n";
    // The order matters: ca.pem and ca.key sign what follows. The expired certificate goes through
    // openssl ca because that command takes explicit start and end dates.
    m_Ok = Run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "ca.key", "-out",
                dir + "ca.pem", "-days", "30", "-subj", "/C=DE/O=Test Org\\, Lab/CN=Test CA"}) &&
           Run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "server.key", "-out",
                dir + "server.csr", "-subj", "/CN=auth.example"}) &&
           Run({"x509", "-req", "-in", dir + "server.csr", "-CA", dir + "ca.pem", "-CAkey", dir + "ca.key",
                "-CAcreateserial", "-out", dir + "server.pem", "-days", "30"}) &&
           Run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                dir + "client.key", "-out", dir + "client.csr", "-subj", "/CN=tlsuser"}) &&
           Run({"x509", "-req", "-in", dir + "client.csr", "-CA", dir + "ca.pem", "-CAkey", dir + "ca.key",
                "-CAcreateserial", "-out", dir + "client.pem", "-days", "30"}) &&
           Run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "expired.key", "-out",
                dir + "expired.csr", "-subj", "/CN=Expired"}) &&
           Run({"ca", "-batch", "-config", dir + "ca.cnf", "-cert", dir + "ca.pem", "-keyfile",
                dir + "ca.key", "-in", dir + "expired.csr", "-out", dir + "expired.pem", "-startdate",
                "20200101000000Z", "-enddate", "20210101000000Z", "-notext"});
}

bool TestPki::Run(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess openssl;
    const int status = openssl.Run(argv);
    // args must hold at least one word, the openssl subcommand, since front() is read here.
    EXPECT_EQ(status, 0) << "openssl " << args.front() << ": " << openssl.Error() << openssl.Stderr();
    return status == 0;
}

std::string TestPki::Openssl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess openssl;
    EXPECT_EQ(openssl.Run(argv), 0) << openssl.Error() << openssl.Stderr();
    return openssl.Stdout();
}

std::string TestPki::X509Field(const std::string& certificate, const std::string& option,
                               const std::string& key)
{
    // RFC 2253 form prints names without blanks around "=", so the search for key + "=" matches.
    const std::string out = Openssl({"x509", "-in", certificate, "-noout", option, "-nameopt", "RFC2253"});
    const size_t at = out.find(key + "=");
    if (at == std::string::npos)
    {
        ADD_FAILURE() << "no " << key << " in: " << out;
        return "";
    }
    const size_t begin = at + key.size() + 1;
    // For "subject=CN=tlsuser\n" and key "subject", begin is 8 and the newline is at 18, which
    // gives the 10 characters "CN=tlsuser". Without a newline the huge count is cut at the end of
    // the text.
    return out.substr(begin, out.find('\n', begin) - begin);
}
