/*
 * Makes repeatable text ids from names and converts ids between text and bytes. NameBased hashes
 * the namespace bytes followed by the name, stamps the version and variant bits into the digest
 * and lets Format write it out; Parse is the way back from text to bytes. Bytes keep the order of
 * the text throughout, so the host's byte order plays no part.
 */
#include "nmos/NmosUuid.h"

#include <openssl/evp.h>

namespace Nmos
{

// Made once for this library; never change it, or every node id changes.
const NmosUuid::Bytes_t NmosUuid::NODE_NAMESPACE = {0x5b, 0x2e, 0x0c, 0x71, 0x9d, 0x43, 0x4f, 0x8a,
                                                    0xa6, 0x1e, 0x37, 0xc4, 0x80, 0x52, 0xd9, 0x16};

std::string NmosUuid::NameBased(const Bytes_t& nameSpace, const std::string& name)
{
    std::string input(nameSpace.begin(), nameSpace.end());
    input += name;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    Bytes_t bytes{};
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr) == 1 && length >= 16)
    {
        // SHA-1 gives 20 bytes; the id keeps the first 16.
        for (size_t i = 0; i < bytes.size(); ++i)
        {
            bytes[i] = digest[i];
        }
    }
    // Only the high half is replaced: 0xa7 becomes 0x57, so the third group of the text starts
    // with 5.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x50);  // version 5
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return Format(bytes);
}

bool NmosUuid::Parse(const std::string& text, Bytes_t& bytes)
{
    if (text.size() != 36)
    {
        return false;
    }
    // Filled apart from the caller's array, since a bad character may follow digits already
    // stored.
    Bytes_t read{};
    size_t nibble = 0;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23)
        {
            if (c != '-')
            {
                return false;
            }
            continue;
        }
        int value = 0;
        if (c >= '0' && c <= '9')
        {
            value = c - '0';
        }
        else if (c >= 'a' && c <= 'f')
        {
            value = c - 'a' + 10;
        }
        else if (c >= 'A' && c <= 'F')
        {
            value = c - 'A' + 10;
        }
        else
        {
            return false;
        }
        // The high half comes first: "5b" stores 0x50, then adds 0x0b. With 36 characters and four
        // dashes, 32 digits remain, so the index ends at 15.
        read[nibble / 2] = static_cast<uint8_t>(read[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
        ++nibble;
    }
    bytes = read;
    return true;
}

std::string NmosUuid::Format(const Bytes_t& bytes)
{
    static const char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        if (i == 4 || i == 6 || i == 8 || i == 10)
        {
            text += '-';
        }
        text += HEX[bytes[i] >> 4];
        text += HEX[bytes[i] & 0x0f];
    }
    return text;
}

}  // namespace Nmos
