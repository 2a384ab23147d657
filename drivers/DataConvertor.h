#pragma once
// Turns the text files delivered with chip firmware into the raw images the flash
// programmers write: Intel HEX firmware into a flat image, and hexadecimal byte lists
// (the on-screen-display tables) into binary. Paths are unit paths, resolved under the
// board root. Each failure is one error line on the category "qvl.drivers.DataConvertor"
// and a negative result.

#include <string>

namespace log4cpp
{
class Category;
}

class DataConvertor
{
public:
    // The most bytes a text file converts to, the trailing byte of the end-of-file pair
    // included; a longer text is refused.
    static constexpr int kTxtBufferSize = 5120;

    DataConvertor();
    ~DataConvertor() = default;

    // Byte pairs separated by ',' or white space, "0x" prefixes allowed. Returns the
    // bytes written, or -1 when a file cannot be opened or written or the text is too long.
    // Without dropLast a trailing 0x00 is written behind the data.
    [[nodiscard]] int TxtToBin(std::string txtPath, std::string binPath, bool dropLast) const;

    // Two hex digits (either case) into *out; false, *out untouched, for anything else.
    [[nodiscard]] bool CharToByte(const char* p, unsigned char* out) const;

    // Intel HEX with 16-bit record addresses into a flat image filled with 0xFF. Returns
    // the image size, -1 when a file cannot be opened, read or written or a record is
    // malformed, -2 without the end-of-file record.
    [[nodiscard]] int HexToBin(std::string hexPath, std::string binPath) const;

private:
    log4cpp::Category& m_Log;
};
