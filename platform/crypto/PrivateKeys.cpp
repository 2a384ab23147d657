/*
 * Tries the bytes as PEM, then DER, then PKCS#12, and keeps the first key found. Each try opens a
 * new BIO, because a failed reader has already consumed some of the bytes. Failed tries leave
 * errors even when a later one succeeds, so the queue is cleared at the end.
 */
#include "crypto/PrivateKeys.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

namespace
{

// Hands OpenSSL the caller's password instead of prompting for one.
int GivePassword(char* buffer, int size, int /*writing*/, void* user)
{
    const std::string& password = *static_cast<const std::string*>(user);
    if (size <= 0 || password.size() > static_cast<size_t>(size))
    {
        // Fails the read rather than hand over a cut password.
        return -1;
    }
    std::memcpy(buffer, password.data(), password.size());
    return static_cast<int>(password.size());
}

// The BIO reads the string in place, so bytes must outlive it. The caller has already checked that
// the size fits an int.
BioPtr MemoryBio(const std::string& bytes)
{
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

}  // namespace

KeyRead_e ParsePrivateKey(const std::string& bytes, const std::string& password, EvpPkeyPtr& key)
{
    key.reset();
    if (bytes.empty() || bytes.size() > INT_MAX)
    {
        return KeyRead_e::NO_KEY;
    }
    std::string given = password;
    if (BioPtr bio = MemoryBio(bytes))
    {
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, GivePassword, &given));
    }
    if (!key)
    {
        if (BioPtr bio = MemoryBio(bytes))
        {
            key.reset(d2i_PrivateKey_bio(bio.get(), nullptr));
        }
    }
    if (!key)
    {
        BioPtr bio = MemoryBio(bytes);
        OpenSslPtr<PKCS12, PKCS12_free> bundle(bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
        EVP_PKEY* found = nullptr;
        X509* certificate = nullptr;
        if (bundle && PKCS12_parse(bundle.get(), password.c_str(), &found, &certificate, nullptr) == 1)
        {
            key.reset(found);
            // The parse hands out the certificate as well, and only the key is kept.
            X509_free(certificate);
        }
    }
    ERR_clear_error();
    return key ? KeyRead_e::OK : KeyRead_e::NO_KEY;
}

bool KeyMatchesCertificate(EVP_PKEY* key, X509* certificate)
{
    const bool match = key != nullptr && certificate != nullptr && X509_check_private_key(certificate, key) == 1;
    ERR_clear_error();
    return match;
}
