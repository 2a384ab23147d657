/*
 * Takes certificates from PEM text one at a time until the reader finds no further one; the file
 * variant loads the text within its limit and passes it on.
 */
#include "crypto/PemCertificates.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

#include "xp/CFs.h"

PemRead_e ReadPemCertificates(const std::string& path, size_t maxBytes, std::vector<X509Ptr>& certificates)
{
    certificates.clear();
    std::string pem;
    if (!XP::CFs::ReadFile(path, pem, maxBytes))
    {
        return PemRead_e::NOT_READ;
    }
    return ParsePemCertificates(pem, certificates);
}

PemRead_e ParsePemCertificates(const std::string& pem, std::vector<X509Ptr>& certificates)
{
    certificates.clear();
    // The BIO takes its length as an int.
    if (pem.size() > INT_MAX)
    {
        return PemRead_e::NO_CERTIFICATE;
    }
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    for (X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
         certificate; certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)))
    {
        // The move leaves certificate null, so the loop's reset frees nothing the vector now owns.
        certificates.push_back(std::move(certificate));
    }
    ERR_clear_error();
    return certificates.empty() ? PemRead_e::NO_CERTIFICATE : PemRead_e::OK;
}
