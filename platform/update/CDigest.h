#pragma once
// A message digest through OpenSSL's EVP interface, given as lower-case hexadecimal text: the
// form sha256sum and md5sum print.
//
//   CDigest digest(CDigest::SHA256);
//   std::string hex;
//   if (digest.Update(data, size) && digest.Final(hex)) ...
//
// Errors: Update and Final return false, with one log line, when OpenSSL refuses (an algorithm
// the library does not offer, an object already finished). One object per digest; an object is
// used by one thread at a time.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class CDigest
{
public:
    enum Algorithm_e
    {
        SHA256,
        MD5,
    };

    explicit CDigest(Algorithm_e algorithm);
    ~CDigest();
    CDigest(const CDigest&) = delete;
    CDigest& operator=(const CDigest&) = delete;

    [[nodiscard]] bool Update(const void* data, size_t size);
    // The digest of everything given; the object takes nothing more afterwards.
    [[nodiscard]] bool Final(std::string& hex);
    // The same, as the digest's bytes.
    [[nodiscard]] bool Final(std::vector<unsigned char>& bytes);

    // The digest of one text.
    [[nodiscard]] static bool Of(Algorithm_e algorithm, const std::string& data, std::string& hex);

private:
    struct CImpl;
    std::unique_ptr<CImpl> m_Impl;
};
