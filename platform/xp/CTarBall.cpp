/*
 * Indexes a tar archive once, then serves member contents straight from the file by offset. Open
 * drops the previous index and calls Index, which walks the archive header by header, checks
 * checksum, size and bounds, and records name, offset, size and type until an all-zero block. A
 * name record met on the way is held over for the next member. Names pass through Clean both when
 * stored and when looked up, so different spellings meet. A failed Open leaves no members, so
 * lookups find nothing.
 */
#include "xp/CTarBall.h"

#include <algorithm>
#include <cstring>
#include <log4cpp/Category.hh>

namespace XP
{

namespace
{

log4cpp::Category& TarBallLog()
{
    static log4cpp::Category& log = log4cpp::Category::getInstance("qvl.xp.CTarBall");
    return log;
}

const size_t BLOCK = 512;

// Numeric header field: octal text, or GNU base-256 when the top bit of the first byte is set.
[[nodiscard]] bool Number(const unsigned char* field, size_t length, uint64_t& value)
{
    value = 0;
    if (field[0] & 0x80)
    {
        if (field[0] != 0x80)
        {
            return false;  // negative or beyond 64 bits
        }
        for (size_t i = 1; i < length; ++i)
        {
            // The shift below would push out the top byte if it were in use, so a value beyond 64
            // bits is refused instead of wrapped.
            if (value >> 56)
            {
                return false;
            }
            value = (value << 8) | field[i];
        }
        return true;
    }
    size_t i = 0;
    while (i < length && field[i] == ' ')
    {
        ++i;
    }
    bool digits = false;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i)
    {
        // Multiplying by 8 needs the top three bits clear, or the value would overflow. As an
        // example, "0000644" gives 6*64 + 4*8 + 4 = 420.
        if (value >> 61)
        {
            return false;
        }
        value = value * 8 + static_cast<uint64_t>(field[i] - '0');
        digits = true;
    }
    for (; i < length; ++i)
    {
        if (field[i] != ' ' && field[i] != '\0')
        {
            return false;
        }
    }
    return digits;
}

std::string Text(const unsigned char* field, size_t length)
{
    const void* nul = std::memchr(field, 0, length);
    const size_t n = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - field) : length;
    return std::string(reinterpret_cast<const char*>(field), n);
}

// Sums the whole 512-byte header with the eight checksum bytes (148 to 155) counted as spaces,
// since the stored sum cannot include itself.
bool ChecksumOk(const unsigned char* h)
{
    uint64_t stored = 0;
    if (!Number(h + 148, 8, stored))
    {
        return false;
    }
    // Old writers summed signed chars; accept either sum.
    long unsignedSum = 0;
    long signedSum = 0;
    for (size_t i = 0; i < BLOCK; ++i)
    {
        const bool inField = i >= 148 && i < 156;
        unsignedSum += inField ? ' ' : h[i];
        signedSum += inField ? ' ' : static_cast<signed char>(h[i]);
    }
    return static_cast<long>(stored) == unsignedSum || static_cast<long>(stored) == signedSum;
}

uint64_t Padded(uint64_t size)
{
    // Rounds up to whole blocks: 0 stays 0, 1 and 512 give 512, 513 gives 1024.
    return (size + BLOCK - 1) / BLOCK * BLOCK;
}

// "path=" record of a pax extended header: records are "<length> key=value\n".
bool PaxPath(const std::string& data, std::string& path)
{
    // A bad record returns false even after an earlier path= was stored, so path counts only when
    // the result is true.
    size_t pos = 0;
    bool found = false;
    while (pos < data.size())
    {
        const size_t space = data.find(' ', pos);
        if (space == std::string::npos)
        {
            return false;
        }
        uint64_t length = 0;
        for (size_t i = pos; i < space; ++i)
        {
            // The length test before each step keeps the product small, so a long run of digits
            // cannot overflow.
            if (data[i] < '0' || data[i] > '9' || length > data.size())
            {
                return false;
            }
            length = length * 10 + static_cast<uint64_t>(data[i] - '0');
        }
        // The length counts the whole record, its own digits and newline included. In "12
        // path=a/b\n" the space is at 2 and the length is 12, so the substr below takes 12 - 2 - 2
        // = 8 characters, "path=a/b". The first test leaves room for the newline, so that
        // subtraction cannot go below zero.
        if (length <= space - pos + 1 || pos + length > data.size() || data[pos + length - 1] != '\n')
        {
            return false;
        }
        const std::string record = data.substr(space + 1, pos + length - space - 2);
        if (record.compare(0, 5, "path=") == 0)
        {
            path = record.substr(5);
            found = true;
        }
        pos += length;
    }
    return found;
}

}  // namespace

CTarBall::CTarBall(const std::string& path)
{
    // Reported through IsFileOk() and Open's log line, as the header says.
    static_cast<void>(Open(path));
}

// Strips repeatedly, so "././a", ".//a" and "/./a" all become "a", and "dir/" becomes "dir". "./"
// and "/" become empty, and Index leaves such a member out.
std::string CTarBall::Clean(const std::string& name)
{
    std::string out = name;
    for (;;)
    {
        if (out.compare(0, 2, "./") == 0)
        {
            out.erase(0, 2);
        }
        else if (!out.empty() && out[0] == '/')
        {
            out.erase(0, 1);
        }
        else
        {
            break;
        }
    }
    while (out.size() > 1 && out.back() == '/')
    {
        out.pop_back();
    }
    return out;
}

bool CTarBall::Open(const std::string& path)
{
    m_Members.clear();
    m_Order.clear();
    m_Ok = false;
    if (!m_File.Open(path, CFile::MODE_READ, CFile::ACCESS_OPEN_EXISTING))
    {
        return false;
    }
    m_Ok = Index();
    if (!m_Ok)
    {
        m_Members.clear();
        m_Order.clear();
    }
    return m_Ok;
}

bool CTarBall::Index()
{
    const int64_t fileSize = m_File.GetSize();
    const std::string& path = m_File.GetPath();
    if (fileSize < 0)
    {
        return false;
    }
    const uint64_t total = static_cast<uint64_t>(fileSize);
    uint64_t pos = 0;
    // Set by an 'L' or 'x' entry and cleared once a member has used it; a 'g' or 'K' entry in
    // between leaves it alone.
    std::string longName;
    unsigned char h[BLOCK];
    while (true)
    {
        if (pos + BLOCK > total)
        {
            TarBallLog().error("IsFileOk(): %s ends without an end-of-archive block", path.c_str());
            return false;
        }
        if (m_File.ReadAt(h, BLOCK, pos) != static_cast<ssize_t>(BLOCK))
        {
            return false;
        }
        bool zero = true;
        for (unsigned char c : h)
        {
            if (c != 0)
            {
                zero = false;
                break;
            }
        }
        // One all-zero block ends the walk, and whatever follows it is not read.
        if (zero)
        {
            return true;
        }
        uint64_t size = 0;
        if (!ChecksumOk(h) || !Number(h + 124, 12, size))
        {
            TarBallLog().error("IsFileOk(): %s: bad header at byte %llu", path.c_str(),
                               static_cast<unsigned long long>(pos));
            return false;
        }
        const uint64_t data = pos + BLOCK;
        // The first test keeps size small enough that the rounding and the sum in the second
        // cannot wrap. The padding has to fit as well: a 513-byte member needs 1024 bytes after
        // its header.
        if (size > total || data + Padded(size) > total)
        {
            TarBallLog().error("IsFileOk(): %s: member at byte %llu runs past the end", path.c_str(),
                               static_cast<unsigned long long>(pos));
            return false;
        }
        const char type = static_cast<char>(h[156]);
        if (type == 'L' || type == 'x')
        {
            // The name of the next member; a name longer than any path is no name.
            if (size > 65536)
            {
                TarBallLog().error("IsFileOk(): %s: oversized name record", path.c_str());
                return false;
            }
            std::string record(static_cast<size_t>(size), '\0');
            if (m_File.ReadAt(record.data(), record.size(), data) != static_cast<ssize_t>(record.size()))
            {
                return false;
            }
            if (type == 'L')
            {
                longName = Text(reinterpret_cast<const unsigned char*>(record.data()), record.size());
            }
            else
            {
                std::string paxPath;
                if (PaxPath(record, paxPath))
                {
                    longName = paxPath;
                }
            }
        }
        else if (type != 'g' && type != 'K')
        {
            // 'g' (pax global) and 'K' (GNU long link target) describe no member of their own.
            std::string name = longName;
            if (name.empty())
            {
                name = Text(h, 100);
                const std::string prefix = Text(h + 345, 155);
                // Headers without the ustar magic may hold other data at byte 345, so the prefix
                // counts only with it.
                if (std::memcmp(h + 257, "ustar", 5) == 0 && !prefix.empty())
                {
                    name = prefix + "/" + name;
                }
            }
            longName.clear();
            name = Clean(name);
            Member_t member;
            member.offset = data;
            member.size = size;
            // Older archives mark a regular file with a NUL type; storing '0' lets the read
            // methods test for one value.
            member.type = type == '\0' ? '0' : type;
            if (!name.empty())
            {
                // m_Order gets a name just once, so a replaced member keeps its first position.
                if (m_Members.find(name) == m_Members.end())
                {
                    m_Order.push_back(name);
                }
                // A later copy of a name replaces the earlier one, as tar extracts it.
                m_Members[name] = member;
            }
        }
        pos = data + Padded(size);
    }
}

std::vector<std::string> CTarBall::GetMemberNames() const
{
    return m_Order;
}

bool CTarBall::HasMember(const std::string& name) const
{
    return m_Members.count(Clean(name)) != 0;
}

int64_t CTarBall::GetMemberSize(const std::string& name) const
{
    const auto it = m_Members.find(Clean(name));
    // Directories and links are indexed too, so HasMember can be true where this gives -1.
    if (it == m_Members.end() || it->second.type != '0')
    {
        return -1;
    }
    return static_cast<int64_t>(it->second.size);
}

bool CTarBall::GetMemberData(const std::string& name, std::string& data, size_t maxBytes) const
{
    data.clear();
    const auto it = m_Members.find(Clean(name));
    if (it == m_Members.end() || it->second.type != '0')
    {
        return false;
    }
    // Tested before the resize, so maxBytes bounds the memory used; a size equal to it is
    // accepted.
    if (it->second.size > maxBytes)
    {
        TarBallLog().error("GetMemberData(): %s is larger than %zu bytes", name.c_str(), maxBytes);
        return false;
    }
    data.resize(static_cast<size_t>(it->second.size));
    // ReadAt does not move the file position, so readers may share the archive.
    if (m_File.ReadAt(data.data(), data.size(), it->second.offset) != static_cast<ssize_t>(data.size()))
    {
        data.clear();
        return false;
    }
    return true;
}

bool CTarBall::ReadMember(const std::string& name, const std::function<bool(const char*, size_t)>& sink,
                          size_t chunkBytes) const
{
    const auto it = m_Members.find(Clean(name));
    // A zero chunkBytes would give zero-length reads that never advance done.
    if (it == m_Members.end() || it->second.type != '0' || chunkBytes == 0)
    {
        return false;
    }
    // One buffer serves all the pieces, so the pointer given to sink is good only during the call.
    // A 2.5 MiB member at the default 1 MiB goes out as 1, 1 and 0.5 MiB; an empty one returns
    // true without calling sink.
    std::string chunk(static_cast<size_t>(std::min<uint64_t>(chunkBytes, it->second.size)), '\0');
    for (uint64_t done = 0; done < it->second.size;)
    {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(chunk.size(), it->second.size - done));
        if (m_File.ReadAt(chunk.data(), length, it->second.offset + done) != static_cast<ssize_t>(length))
        {
            TarBallLog().error("ReadMember(): %s: read of %s failed at byte %llu", m_File.GetPath().c_str(),
                               name.c_str(), static_cast<unsigned long long>(done));
            return false;
        }
        if (!sink(chunk.data(), length))
        {
            return false;
        }
        done += length;
    }
    return true;
}

}  // namespace XP
