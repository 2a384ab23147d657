/*
 * Encodes an RGB buffer as a PNG in memory and puts it on disk in one step. Write checks the path,
 * has Encode build the complete byte stream, writes that to a temporary file in the target folder
 * and renames it into place. Encode prefixes each line with its filter byte, compresses the lot
 * with zlib and wraps it in chunks.
 */
#include "sim/SimPngFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{
// Most significant byte first, as PNG wants: 640 (0x280) becomes 00 00 02 80.
void PutBigEndian(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

void PutChunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, size_t size)
{
    // The length field counts the data only, not the type or the CRC.
    PutBigEndian(out, static_cast<uint32_t>(size));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + size);
    // The CRC covers the type and the data, not the length.
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, out.data() + start, static_cast<uInt>(out.size() - start));
    PutBigEndian(out, static_cast<uint32_t>(crc));
}
}  // namespace

std::vector<uint8_t> SimPngFile::Encode(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb)
{
    // Widening before the multiplication keeps a large width from wrapping at 32 bits. A 2x2
    // picture has 6 bytes a line, so it needs 12 in rgb and fills 14 in raw; surplus input is
    // ignored.
    const size_t lineBytes = size_t{width} * 3;
    if (width == 0 || height == 0 || rgb.size() < lineBytes * height)
    {
        return {};
    }
    // Each line: filter type 0 (none), then its pixels.
    std::vector<uint8_t> raw;
    raw.reserve((lineBytes + 1) * height);
    for (uint32_t y = 0; y < height; ++y)
    {
        raw.push_back(0);
        raw.insert(raw.end(), rgb.begin() + static_cast<ptrdiff_t>(y * lineBytes),
                   rgb.begin() + static_cast<ptrdiff_t>((y + 1) * lineBytes));
    }
    // Goes in as the capacity of packed and comes back from compress2 as the bytes really used.
    // packed itself is not shrunk, so the IDAT chunk must take its size from here.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_SPEED) != Z_OK)
    {
        return {};
    }
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    PutBigEndian(header, width);
    PutBigEndian(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, truecolour, deflate, filter 0, no interlace
    PutChunk(png, "IHDR", header.data(), header.size());
    PutChunk(png, "IDAT", packed.data(), packedSize);
    PutChunk(png, "IEND", nullptr, 0);
    return png;
}

bool SimPngFile::Write(const std::string& hostPath, uint32_t width, uint32_t height,
                       const std::vector<uint8_t>& rgb, std::string& error)
{
    // Without a slash this is npos, but the tests for an empty path and a leading '/' reject that
    // case before slash is used.
    const size_t slash = hostPath.rfind('/');
    if (hostPath.empty() || hostPath[0] != '/' || slash + 1 == hostPath.size())
    {
        error = "\"" + hostPath + "\" is not an absolute file path";
        return false;
    }
    // Encoded before the disk is touched, so an unusable picture creates no file.
    const std::vector<uint8_t> png = Encode(width, height, rgb);
    if (png.empty())
    {
        error = "no picture to save (" + std::to_string(width) + "x" + std::to_string(height) + ")";
        return false;
    }
    // mkstemp creates with O_CREAT | O_EXCL: a name that exists, a link included, is never used.
    std::string temporary = hostPath.substr(0, slash + 1) + "." + hostPath.substr(slash + 1) + ".XXXXXX";
    // mkstemp fills in the X's in place, so temporary then holds the real name for rename and
    // unlink. "/tmp/a.png" starts from "/tmp/.a.png.XXXXXX"; staying in the same folder lets
    // rename replace the target atomically.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
    {
        error = "cannot create a file beside " + hostPath + ": " + std::strerror(errno);
        return false;
    }
    size_t written = 0;
    while (written < png.size())
    {
        // write may take fewer bytes than asked, hence the loop.
        const ssize_t n = ::write(fd, png.data() + written, png.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    // The reason is copied at once, because the calls below can overwrite errno.
    std::string failure = written == png.size() ? "" : std::strerror(errno);
    // mkstemp makes it 0600; a picture is for anyone who may read the folder.
    if (failure.empty() && ::fchmod(fd, 0644) != 0)
        failure = std::strerror(errno);
    // Closed on failure too, but an earlier reason is kept.
    if (::close(fd) != 0 && failure.empty())
        failure = std::strerror(errno);
    if (failure.empty() && ::rename(temporary.c_str(), hostPath.c_str()) != 0)
        failure = std::strerror(errno);
    if (!failure.empty())
    {
        error = "cannot write " + hostPath + ": " + failure;
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}
