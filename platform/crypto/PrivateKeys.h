#pragma once
// A private key handed in as a file's bytes, in the forms a TLS client takes: PEM (PKCS#8,
// encrypted PKCS#8 or a traditional key), DER, or a PKCS#12 bundle. An encrypted form is opened
// with the password given; no terminal prompt ever runs (OpenSSL's default would read one).
//
// Nothing is logged: each caller says what failed in its own words. The calling thread's
// OpenSSL error queue is left empty.

#include <openssl/evp.h>

#include <string>

#include "crypto/OpenSslPtr.h"

using EvpPkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;

enum class KeyRead_e
{
    OK,
    NO_KEY,  // no key in any form, or an encrypted one the password does not open
};

// key is replaced by what was parsed (empty unless OK).
[[nodiscard]] KeyRead_e ParsePrivateKey(const std::string& bytes, const std::string& password, EvpPkeyPtr& key);

// The key is the private half of the certificate's public key.
[[nodiscard]] bool KeyMatchesCertificate(EVP_PKEY* key, X509* certificate);
