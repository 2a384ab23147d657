#pragma once
// Certificates and keys for the 802.1X tests, made with the openssl command in a folder of
// their own: a CA (RSA, an organisation name holding a comma), a server certificate (RSA) and
// a client certificate (EC P-256, subject "CN=tlsuser") signed by it, and an expired
// certificate that is no CA. A step that fails is recorded as a test failure; Ok() says
// whether everything was made.

#include <string>
#include <vector>

#include "testing/TempFolder.h"

class TestPki
{
public:
    TestPki();

    bool Ok() const { return m_Ok; }
    // Host path of a file: "ca.pem", "ca.key", "server.pem", "server.key", "client.pem",
    // "client.key", "expired.pem".
    std::string Path(const std::string& name) const { return m_Folder.Path() + "/" + name; }

    // What `openssl args...` prints on standard output; a failure is recorded.
    static std::string Openssl(const std::vector<std::string>& args);
    // The text after "key=" in one of `openssl x509 -noout ...`'s lines.
    static std::string X509Field(const std::string& certificate, const std::string& option,
                                 const std::string& key);

private:
    bool Run(const std::vector<std::string>& args);

    TempFolder m_Folder;
    bool m_Ok = false;
};
