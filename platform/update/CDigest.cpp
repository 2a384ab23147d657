/*
 * Computes a digest in one pass: the constructor prepares an OpenSSL context, Update feeds it and
 * Final reads the result. The usable flag ties these together; a failure or a finished digest
 * clears it and nothing sets it again, so later calls return false.
 */
#include "update/CDigest.h"

#include <openssl/evp.h>

#include <log4cpp/Category.hh>

#include "crypto/OpenSslError.h"

namespace
{

log4cpp::Category& DigestLog()
{
    return log4cpp::Category::getInstance("qvl.update.CDigest");
}

}  // namespace

struct CDigest::CImpl
{
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md{nullptr, &EVP_MD_free};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{nullptr, &EVP_MD_CTX_free};
    const char* name = "";
    bool usable = false;  // initialised and not finished
};

CDigest::CDigest(Algorithm_e algorithm) : m_Impl(std::make_unique<CImpl>())
{
    m_Impl->name = algorithm == MD5 ? "MD5" : "SHA256";
    m_Impl->md.reset(EVP_MD_fetch(nullptr, m_Impl->name, nullptr));
    m_Impl->context.reset(EVP_MD_CTX_new());
    // The order matters: initialisation runs only once both the algorithm and the context exist.
    m_Impl->usable = m_Impl->md && m_Impl->context &&
                     EVP_DigestInit_ex2(m_Impl->context.get(), m_Impl->md.get(), nullptr) == 1;
    if (!m_Impl->usable)
    {
        // Update and Final report it again to the caller.
        DigestLog().error("CDigest(): %s is not available: %s", m_Impl->name, TakeOpenSslError().c_str());
    }
}

// Defined here because the unique_ptr needs the complete CImpl to delete it.
CDigest::~CDigest() = default;

bool CDigest::Update(const void* data, size_t size)
{
    if (!m_Impl->usable || EVP_DigestUpdate(m_Impl->context.get(), data, size) != 1)
    {
        DigestLog().error("Update(): %s digest refused %zu bytes: %s", m_Impl->name, size,
                          TakeOpenSslError().c_str());
        // After a refused block the digest would lack data, so Final must not deliver one.
        m_Impl->usable = false;
        return false;
    }
    return true;
}

bool CDigest::Final(std::vector<unsigned char>& bytes)
{
    // Clearing first leaves the caller with an empty result on failure, not an old one.
    bytes.clear();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!m_Impl->usable || EVP_DigestFinal_ex(m_Impl->context.get(), digest, &length) != 1)
    {
        DigestLog().error("Final(): no %s digest: %s", m_Impl->name, TakeOpenSslError().c_str());
        m_Impl->usable = false;
        return false;
    }
    m_Impl->usable = false;
    // Only the length reported is copied: 32 bytes for SHA256, 16 for MD5.
    bytes.assign(digest, digest + length);
    return true;
}

bool CDigest::Final(std::string& hex)
{
    hex.clear();
    std::vector<unsigned char> bytes;
    if (!Final(bytes))
    {
        return false;
    }
    static const char* const HEX = "0123456789abcdef";
    for (const unsigned char byte : bytes)
    {
        // The high half comes first, so 0x2c becomes "2c".
        hex += HEX[byte >> 4];
        hex += HEX[byte & 0x0f];
    }
    return true;
}

bool CDigest::Of(Algorithm_e algorithm, const std::string& data, std::string& hex)
{
    CDigest digest(algorithm);
    // If Update fails, Final is not reached and hex keeps its earlier content, so callers must
    // check the result.
    return digest.Update(data.data(), data.size()) && digest.Final(hex);
}
