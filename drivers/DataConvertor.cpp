/*
 * Converts firmware text into binary files. TxtToBin reads character by character and collects
 * bytes in memory, while HexToBin loads the whole file, checks and lists its records in a first
 * pass and fills the image in a second. Both share CharToByte for the digits and write the result
 * in one go at the end. The output file is created before the text is parsed, so a caller must go
 * by the returned value and not by the file's existence.
 */
#include "drivers/DataConvertor.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include <log4cpp/Category.hh>

#include "xp/CFile.h"

namespace
{

constexpr char kEndRecord[] = ":00000001";
// 1 + 2 + 4 + 2 + 2 = 11 characters besides the data, which starts behind the first 9 of them.
constexpr size_t kRecordOverhead = 11;  // ':' count(2) address(4) type(2) checksum(2)
constexpr size_t kDataStart = 9;

// Character reads of a file as stdio's getc gives them, EOF at the end or on an error.
class CCharReader
{
public:
    explicit CCharReader(XP::CFile& file) : m_File(file) {}

    // Refills the buffer once it is used up. After the end m_Next still equals m_Filled, so a
    // further call reads again and gets EOF again; TxtToBin relies on this for its last pair.
    int Get()
    {
        if (m_Next == m_Filled)
        {
            const ssize_t got = m_File.Read(m_Buffer, sizeof m_Buffer);
            if (got <= 0)
            {
                return EOF;
            }
            m_Filled = static_cast<size_t>(got);
            m_Next = 0;
        }
        // The cast keeps a 0xFF byte in the file apart from EOF, which is negative.
        return static_cast<unsigned char>(m_Buffer[m_Next++]);
    }

private:
    XP::CFile& m_File;
    char m_Buffer[4096];
    size_t m_Next = 0;
    size_t m_Filled = 0;
};

// EOF must not count as a separator: TxtToBin skips separators with continue and would then never
// leave its loop.
bool IsSeparator(int c)
{
    return c == ',' || (c != EOF && isspace(c));
}

}  // namespace

DataConvertor::DataConvertor() : m_Log(log4cpp::Category::getInstance("qvl.drivers.DataConvertor")) {}

// Writes *out only after both digits have passed, so "3a" gives 0x3A and "3g" changes nothing. A
// terminating NUL in the first place returns before the second character is read.
bool DataConvertor::CharToByte(const char* p, unsigned char* out) const
{
    if (p == nullptr || out == nullptr)
    {
        return false;
    }
    unsigned char nibbles[2];
    for (int i = 0; i < 2; ++i)
    {
        const char c = p[i];
        if (c >= '0' && c <= '9')
        {
            nibbles[i] = static_cast<unsigned char>(c - '0');
        }
        else if (c >= 'a' && c <= 'f')
        {
            nibbles[i] = static_cast<unsigned char>(c - 'a' + 10);
        }
        else if (c >= 'A' && c <= 'F')
        {
            nibbles[i] = static_cast<unsigned char>(c - 'A' + 10);
        }
        else
        {
            return false;
        }
    }
    *out = static_cast<unsigned char>(nibbles[0] << 4 | nibbles[1]);
    return true;
}

// Takes characters in pairs after skipping separators; "0x" is itself a pair and is dropped. The
// text "0x1F, 2a" gives 1F 2A plus the 00 of the end pair, so the result is 3, or 2 with dropLast.
int DataConvertor::TxtToBin(std::string txtPath, std::string binPath, bool dropLast) const
{
    XP::CFile txt(txtPath, XP::CFile::MODE_READ, XP::CFile::ACCESS_OPEN_EXISTING);
    if (!txt.IsValid())
    {
        m_Log.error("%s(): Error: Open txtfile fail! (%s)", __func__, txtPath.c_str());
        return -1;
    }
    XP::CFile bin(binPath, XP::CFile::MODE_READ_WRITE, XP::CFile::ACCESS_CREATE_ALWAYS);
    if (!bin.IsValid())
    {
        m_Log.error("%s(): Error: Open binfile fail! (%s)", __func__, binPath.c_str());
        return -1;
    }

    std::vector<unsigned char> bytes;
    bytes.reserve(kTxtBufferSize);
    CCharReader reader(txt);
    // The end of the file shows only once a read has failed, and that failed read still
    // forms one last pair, whose byte 0x00 follows the data (dropLast removes it).
    for (;;)
    {
        char pair[2];
        const int first = reader.Get();
        if (IsSeparator(first))
        {
            continue;
        }
        const int second = reader.Get();
        const bool end = second == EOF;
        if (!IsSeparator(second))
        {
            pair[0] = static_cast<char>(first);
            pair[1] = static_cast<char>(second);
            const bool prefix = first == '0' && (second == 'x' || second == 'X');
            if (!prefix)
            {
                // The end pair needs room too, even with dropLast, so the longest list that
                // converts holds 5119 data bytes.
                if (bytes.size() == static_cast<size_t>(kTxtBufferSize))
                {
                    m_Log.error("%s(): Error: txtfile converts to more than %d bytes! (%s)", __func__,
                                kTxtBufferSize, txtPath.c_str());
                    return -1;
                }
                unsigned char byte = 0;
                if (!CharToByte(pair, &byte))
                {
                    // A pair that is not two hex digits counts as 0x00. The end pair takes this
                    // path, as EOF is no digit.
                    byte = 0;
                }
                bytes.push_back(byte);
            }
        }
        if (end)
        {
            break;
        }
    }

    // Cannot underflow: the loop ends only on a pass whose second character is EOF, and that pass
    // has just added a byte.
    const size_t count = dropLast ? bytes.size() - 1 : bytes.size();
    if (count > 0 && bin.Write(bytes.data(), count) != static_cast<ssize_t>(count))
    {
        // A table that did not reach the file must not be flashed as if it had.
        m_Log.error("%s(): Error: Write file fail! (%s)", __func__, binPath.c_str());
        return -1;
    }
    return static_cast<int>(count);
}

int DataConvertor::HexToBin(std::string hexPath, std::string binPath) const
{
    XP::CFile hex(hexPath, XP::CFile::MODE_READ, XP::CFile::ACCESS_OPEN_EXISTING);
    if (!hex.IsValid())
    {
        m_Log.error("%s(): Error: Open hexfile fail! (%s)", __func__, hexPath.c_str());
        return -1;
    }
    const int64_t size = hex.GetSize();
    m_Log.debug("%s(): hex file size=%d", __func__, static_cast<int>(size));
    XP::CFile bin(binPath, XP::CFile::MODE_READ_WRITE, XP::CFile::ACCESS_CREATE_ALWAYS);
    if (!bin.IsValid())
    {
        m_Log.error("%s(): Error: Open binfile fail! (%s)", __func__, binPath.c_str());
        return -1;
    }
    // A negative size gives an empty buffer here and is reported after the read loop.
    std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    size_t got = 0;
    // A read may return fewer bytes than asked, so it repeats until the buffer is full or a read
    // gives nothing.
    while (got < text.size())
    {
        const ssize_t n = hex.Read(text.data() + got, text.size() - got);
        if (n <= 0)
        {
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (size < 0 || got != text.size())
    {
        m_Log.error("%s(): Error: Read file fail! (%s)", __func__, hexPath.c_str());
        return -1;
    }

    // Parsing stops at the first match. An empty file gets past the size check and ends here with
    // -2.
    const size_t end = text.find(kEndRecord);
    if (end == std::string::npos)
    {
        m_Log.error("%s(): Error: unable to find \":00000001\" fail! (%s)", __func__, hexPath.c_str());
        return -2;
    }

    struct Record
    {
        size_t position;
        unsigned address;
        unsigned count;
    };
    std::vector<Record> records;
    size_t highestAddress = 0;
    size_t highestCount = 0;
    size_t total = 0;
    size_t extent = 0;
    size_t at = text.find(':');
    while (at < end)
    {
        // Every record must lie wholly before the end record and hold only hex digits:
        // a truncated record or a stray character would otherwise be read as data.
        unsigned char count = 0;
        unsigned char high = 0;
        unsigned char low = 0;
        // The length test comes first so that the digits are read only inside the text before the
        // end record. If it fails, count stays 0 and good stays false.
        bool good = at + kRecordOverhead <= end && CharToByte(&text[at + 1], &count) &&
                    CharToByte(&text[at + 3], &high) && CharToByte(&text[at + 5], &low);
        // For ":0300300002337A1E" count is 3 and the length 11 + 6 = 17; the three data bytes go
        // to 0x30 through 0x32.
        const size_t length = kRecordOverhead + 2u * count;
        good = good && at + length <= end;
        // Starts behind the count and address, which are already decoded, and runs through the
        // last checksum digit.
        for (size_t i = at + 7; good && i < at + length; i += 2)
        {
            unsigned char byte = 0;
            good = CharToByte(&text[i], &byte);
        }
        if (!good)
        {
            m_Log.error("%s(): Error: bad record at offset %d! (%s)", __func__, static_cast<int>(at),
                        hexPath.c_str());
            return -1;
        }
        const unsigned address = high * 256u + low;
        // With equal addresses the later record sets highestCount.
        if (address >= highestAddress)
        {
            highestAddress = address;
            highestCount = count;
        }
        total += count;
        // Records that overlap the highest one may reach past it; the image must hold them.
        if (address + count > extent)
        {
            extent = address + count;
        }
        records.push_back({at, address, count});
        // The record ends at or before end, so this search finds the end record's colon at the
        // latest and the loop stops there.
        at = text.find(':', at + length);
    }

    // Takes the largest of three sizes. Records of 32 bytes at 0x10 and 4 bytes at 0x20 give 36
    // from the highest address and 36 in total, but the first reaches 48, so the image has 48
    // bytes. The fill loop below relies on extent being covered.
    size_t imageSize = highestAddress + highestCount;
    if (total > imageSize)
    {
        imageSize = total;
    }
    if (extent > imageSize)
    {
        imageSize = extent;
    }
    std::vector<unsigned char> image(imageSize, 0xFF);
    // Runs in file order, so where records overlap the later one wins; bytes no record covers keep
    // 0xFF.
    for (const Record& record : records)
    {
        for (unsigned i = 0; i < record.count; ++i)
        {
            // Every digit of the record was checked above.
            static_cast<void>(
                CharToByte(&text[record.position + kDataStart + 2 * i], &image[record.address + i]));
        }
    }

    // A file with only the end record gives an empty image: nothing is written and the result is
    // 0.
    if (imageSize > 0 && bin.Write(image.data(), imageSize) != static_cast<ssize_t>(imageSize))
    {
        m_Log.error("%s(): Error: Write file fail! (%s)", __func__, binPath.c_str());
        return -1;
    }
    return static_cast<int>(imageSize);
}
