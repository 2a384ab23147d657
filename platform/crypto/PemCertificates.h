#pragma once
// The X.509 certificates of a PEM file, in file order. Blocks of other kinds (a key, parameters)
// and text between blocks are skipped, as OpenSSL's PEM reader skips them.
//
// Nothing is logged: each caller says what failed in its own words. The calling thread's
// OpenSSL error queue is left empty (the reader records the end of the text as an error),
// so no entry of this read is blamed on a later OpenSSL call of the thread.

#include <cstddef>
#include <string>
#include <vector>

#include "crypto/OpenSslPtr.h"

enum class PemRead_e
{
    OK,              // at least one certificate
    NOT_READ,        // the file cannot be read, or is larger than maxBytes
    NO_CERTIFICATE,  // the file holds no PEM certificate
};

// The certificates of PEM text already read (NOT_READ never comes back). certificates is
// replaced by what was found (empty unless OK).
[[nodiscard]] PemRead_e ParsePemCertificates(const std::string& pem, std::vector<X509Ptr>& certificates);

// path: a unit path (XP::CRootDir). certificates is replaced by what was read (empty unless OK).
[[nodiscard]] PemRead_e ReadPemCertificates(const std::string& path, size_t maxBytes,
                                            std::vector<X509Ptr>& certificates);
