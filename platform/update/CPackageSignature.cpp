#include "update/CPackageSignature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <log4cpp/Category.hh>
#include <map>
#include <vector>

#include "crypto/OpenSslError.h"
#include "crypto/OpenSslPtr.h"
#include "crypto/PemCertificates.h"
#include "update/CDigest.h"
#include "xp/CFs.h"
#include "xp/CTarBall.h"
#include "xp/Str.h"

namespace
{

log4cpp::Category& PackageSignatureLog()
{
    return log4cpp::Category::getInstance("qvl.update.CPackageSignature");
}

// Bounds on what is read whole: a manifest of a few lines, a signature with its certificates,
// a trust store of a few certificates.
constexpr size_t MAX_MANIFEST_BYTES = 64u << 10;
constexpr size_t MAX_SIGNATURE_BYTES = 64u << 10;
constexpr size_t MAX_TRUST_BYTES = 1u << 20;
constexpr size_t SHA256_HEX_LENGTH = 64;

using Cms = OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;
using Store = OpenSslPtr<X509_STORE, X509_STORE_free>;

BioPtr MemoryBio(const std::string& data)
{
    return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// The trust file's certificates as a store for chain checks; null (logged) when the file
// cannot be read or holds no certificate.
Store LoadTrustStore(const std::string& trustFile)
{
    std::vector<X509Ptr> certificates;
    switch (ReadPemCertificates(trustFile, MAX_TRUST_BYTES, certificates))
    {
        case PemRead_e::OK:
            break;
        case PemRead_e::NOT_READ:
            PackageSignatureLog().error("Check(): cannot read the trust store %s", trustFile.c_str());
            return nullptr;
        case PemRead_e::NO_CERTIFICATE:
            PackageSignatureLog().error("Check(): the trust store %s holds no certificate",
                                        trustFile.c_str());
            return nullptr;
    }
    Store store(X509_STORE_new());
    if (!store)
    {
        PackageSignatureLog().error("Check(): no memory for the trust store: %s", TakeOpenSslError().c_str());
        return nullptr;
    }
    for (const X509Ptr& certificate : certificates)
    {
        // The store takes its own reference. A certificate it refuses (a second copy of one it
        // holds) leaves the others in force.
        static_cast<void>(X509_STORE_add_cert(store.get(), certificate.get()));
    }
    ERR_clear_error();
    // Any purpose for the chain: the store is the unit's own list of package signers' CAs, so
    // a chain to it is what matters (the signer's own key usage is checked after verifying).
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME);
    return store;
}

bool IsHex(const std::string& text)
{
    for (const char c : text)
    {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
        {
            return false;
        }
    }
    return true;
}

// One sha256sum line: 64 hexadecimal digits, a space, a space or '*' (binary mode), the name.
// A name that sha256sum had to escape (the line then starts with '\') is no member name.
[[nodiscard]] bool ParseManifestLine(const std::string& line, std::string& name, std::string& digest)
{
    if (line.size() < SHA256_HEX_LENGTH + 3 || line[SHA256_HEX_LENGTH] != ' ' ||
        (line[SHA256_HEX_LENGTH + 1] != ' ' && line[SHA256_HEX_LENGTH + 1] != '*'))
    {
        return false;
    }
    digest = line.substr(0, SHA256_HEX_LENGTH);
    if (!IsHex(digest))
    {
        return false;
    }
    for (char& c : digest)
    {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    name = line.substr(SHA256_HEX_LENGTH + 2);
    if (name.compare(0, 2, "./") == 0)
    {
        name.erase(0, 2);
    }
    return !name.empty();
}

[[nodiscard]] bool MemberDigest(const XP::CTarBall& package, const std::string& name, std::string& hex)
{
    CDigest digest(CDigest::SHA256);
    return package.ReadMember(name,
                              [&](const char* data, size_t size) { return digest.Update(data, size); }) &&
           digest.Final(hex);
}

}  // namespace

CPackageSignature::CPackageSignature(const std::string& trustFile) : m_TrustFile(trustFile) {}

bool CPackageSignature::HasTrustStore() const
{
    // A dangling link counts: the unit asked for a trust store, and a broken one must not
    // turn the check off.
    return XP::CFs::FsNodeExists(m_TrustFile);
}

bool CPackageSignature::Check(const XP::CTarBall& package) const
{
    const bool trustStore = HasTrustStore();
    if (!package.HasMember(SIGNATURE))
    {
        if (trustStore)
        {
            PackageSignatureLog().error(
                "Check(): the package is not signed; the trust store %s asks for signed packages",
                m_TrustFile.c_str());
            return false;
        }
        PackageSignatureLog().info("Check(): unsigned package accepted: the unit has no trust store (%s)",
                                   m_TrustFile.c_str());
        return true;
    }
    std::string manifest;
    std::string signature;
    if (!package.GetMemberData(MANIFEST, manifest, MAX_MANIFEST_BYTES) ||
        !package.GetMemberData(SIGNATURE, signature, MAX_SIGNATURE_BYTES))
    {
        PackageSignatureLog().error(
            "Check(): the package has no readable %s and %s of at most %zu bytes each", MANIFEST, SIGNATURE,
            MAX_MANIFEST_BYTES);
        return false;
    }
    // The signature first: it is cheap, and digests of an unsigned list would prove nothing.
    return VerifySignature(manifest, signature, trustStore) && VerifyManifest(package, manifest);
}

bool CPackageSignature::VerifySignature(const std::string& manifest, const std::string& signature,
                                        bool trustStore) const
{
    ERR_clear_error();
    BioPtr signatureBio = MemoryBio(signature);
    Cms cms(signatureBio ? d2i_CMS_bio(signatureBio.get(), nullptr) : nullptr);
    if (!cms)
    {
        PackageSignatureLog().error("Check(): %s is not a CMS structure in DER: %s", SIGNATURE,
                                    TakeOpenSslError().c_str());
        return false;
    }
    // The format is a detached signature: CMS_verify would check one that carries content of
    // its own against the manifest given and ignore the copy inside, which no reader should
    // have to think about.
    if (CMS_is_detached(cms.get()) != 1)
    {
        PackageSignatureLog().error(
            "Check(): %s carries content of its own; a detached signature is expected", SIGNATURE);
        ERR_clear_error();
        return false;
    }
    Store store;
    unsigned int flags = CMS_BINARY;
    if (trustStore)
    {
        store = LoadTrustStore(m_TrustFile);
        if (!store)
        {
            return false;
        }
    }
    else
    {
        flags |= CMS_NO_SIGNER_CERT_VERIFY;
    }
    BioPtr content = MemoryBio(manifest);
    if (!content || CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, flags) != 1)
    {
        PackageSignatureLog().error("Check(): the signature over %s does not verify%s: %s", MANIFEST,
                                    trustStore ? " against the trust store" : "", TakeOpenSslError().c_str());
        return false;
    }
    if (!trustStore)
    {
        return true;
    }
    // Every signer chained to the store; one whose certificate names its uses must allow code
    // signing (X509_get_extended_key_usage gives all bits when the certificate names none).
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    bool allowed = signers != nullptr && sk_X509_num(signers) > 0;
    for (int i = 0; allowed && i < sk_X509_num(signers); ++i)
    {
        allowed = (X509_get_extended_key_usage(sk_X509_value(signers, i)) & XKU_CODE_SIGN) != 0;
    }
    sk_X509_free(signers);
    if (!allowed)
    {
        PackageSignatureLog().error("Check(): a signer's certificate does not allow code signing");
        ERR_clear_error();
    }
    return allowed;
}

bool CPackageSignature::VerifyManifest(const XP::CTarBall& package, const std::string& manifest)
{
    std::map<std::string, std::string> listed;  // member name -> digest
    size_t start = 0;
    while (start < manifest.size())
    {
        size_t end = manifest.find('\n', start);
        if (end == std::string::npos)
        {
            end = manifest.size();
        }
        const std::string line = manifest.substr(start, end - start);
        start = end + 1;
        std::string name;
        std::string digest;
        if (!ParseManifestLine(line, name, digest))
        {
            PackageSignatureLog().error("Check(): %s: \"%s\" is not a sha256sum line", MANIFEST,
                                        XP::Str::Printable(line).c_str());
            return false;
        }
        if (name == MANIFEST || name == SIGNATURE)
        {
            PackageSignatureLog().error("Check(): %s names %s, which it cannot cover", MANIFEST,
                                        name.c_str());
            return false;
        }
        if (!listed.emplace(name, digest).second)
        {
            PackageSignatureLog().error("Check(): %s names %s twice", MANIFEST,
                                        XP::Str::Printable(name).c_str());
            return false;
        }
    }
    for (const std::string& member : package.GetMemberNames())
    {
        if (member == MANIFEST || member == SIGNATURE)
        {
            continue;
        }
        const auto it = listed.find(member);
        if (it == listed.end())
        {
            PackageSignatureLog().error("Check(): member %s is not in %s", XP::Str::Printable(member).c_str(),
                                        MANIFEST);
            return false;
        }
        std::string digest;
        if (!MemberDigest(package, member, digest) || digest != it->second)
        {
            PackageSignatureLog().error(
                "Check(): member %s cannot be read or does not match its digest in %s",
                XP::Str::Printable(member).c_str(), MANIFEST);
            return false;
        }
        listed.erase(it);
    }
    if (!listed.empty())
    {
        PackageSignatureLog().error("Check(): %s names %s, which the package does not hold", MANIFEST,
                                    XP::Str::Printable(listed.begin()->first).c_str());
        return false;
    }
    return true;
}
