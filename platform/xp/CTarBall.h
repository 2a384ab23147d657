#pragma once
// Reads a tar archive (POSIX ustar, with GNU long names and pax path records): checks its
// structure and hands out members by name. Used on uploaded firmware packages, so every
// field is checked against the file before it is trusted.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "xp/CFile.h"
#include "xp/CUncopyable.h"

namespace XP
{

class CTarBall : private CUncopyable
{
public:
    CTarBall() = default;
    // Opens the archive as Open does; an unsound one leaves IsFileOk() false, with Open's
    // log line.
    explicit CTarBall(const std::string& path);

    // Opens and indexes the archive; false (one log line) when it is not a sound archive.
    [[nodiscard]] bool Open(const std::string& path);

    // True when the file was read to its end-of-archive marker, every header's checksum
    // matched and every member lies inside the file.
    bool IsFileOk() const { return m_Ok; }

    // Member names as stored, without a leading "./".
    std::vector<std::string> GetMemberNames() const;
    // Lookup ignores a leading "./" on either side.
    bool HasMember(const std::string& name) const;
    // Size of a regular member, -1 when absent.
    int64_t GetMemberSize(const std::string& name) const;
    // Content of a regular member; false when absent, not a regular file or larger than maxBytes.
    [[nodiscard]] bool GetMemberData(const std::string& name, std::string& data,
                                     size_t maxBytes = 64u << 20) const;
    // Hands a regular member's content to sink in pieces of at most chunkBytes, in order, so
    // that a member of any size is read without holding it whole. False when the member is
    // absent or not a regular file, a read fails, or sink returns false.
    [[nodiscard]] bool ReadMember(const std::string& name,
                                  const std::function<bool(const char* data, size_t size)>& sink,
                                  size_t chunkBytes = 1u << 20) const;

private:
    struct Member_t
    {
        uint64_t offset = 0;
        uint64_t size = 0;
        char type = '0';
    };

    [[nodiscard]] bool Index();
    static std::string Clean(const std::string& name);

    CFile m_File;
    std::map<std::string, Member_t> m_Members;
    std::vector<std::string> m_Order;
    bool m_Ok = false;
};

}  // namespace XP
