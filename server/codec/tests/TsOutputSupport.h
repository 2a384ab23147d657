#pragma once
// Test support of the MPEG-TS output tests: access units cut from ffmpeg-made clips by the
// media framework's recognisers, the encoder configuration that describes them, and loopback
// ports nobody else uses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "cmf/VideoAccessUnit.h"
#include "cmf/VideoEncoder.h"
#include "cmf/tests/MediaTools.h"
#include "cmf_ffmpeg/tests/StreamClips.h"

namespace TsTest
{

// The log category of the output, which the tests capture.
constexpr const char* OUTPUT_LOG = "qvl.vcuipout";

// 640x360 at 25 frames/s with an IDR picture (and its parameter sets) every 10 frames, so a
// receiver that joins late soon finds one.
constexpr uint64_t CLIP_WIDTH = 640;
constexpr uint64_t CLIP_HEIGHT = 360;
constexpr uint64_t CLIP_FPS = 25;
constexpr uint64_t TICKS_PER_FRAME = 90000 / CLIP_FPS;

// The clip's access units in decoding order, without time stamps.
inline std::vector<Cmf::VideoAccessUnit> ClipUnits(bool hevc)
{
    std::vector<std::string> args = {"-f",        "lavfi", "-i",       "testsrc2=size=640x360:rate=25",
                                     "-frames:v", "60",    "-g",       "10",
                                     "-bf",       "0",     "-pix_fmt", "yuv420p"};
    if (hevc)
    {
        args.insert(args.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
                                 "-f", "hevc"});
    }
    else
    {
        args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-f", "h264"});
    }
    const std::string path = Cmf::Test::MakeClip(hevc ? "ts-640x360-g10.265" : "ts-640x360-g10.264", args);
    if (path.empty())
    {
        return {};
    }
    const std::vector<uint8_t> stream = Cmf::Test::ReadBytes(path);
    Cmf::Test::Recogniser recogniser(hevc);
    recogniser.Put(stream.data(), stream.size());
    recogniser.Flush();
    return recogniser.AccessUnits();
}

// The unit with a presentation and decoding time stamp of `base` 90 kHz ticks.
inline Cmf::VideoAccessUnit Stamped(const Cmf::VideoAccessUnit& unit, uint64_t base)
{
    const Cmf::Pcr stamp(base, 0);
    return Cmf::VideoAccessUnit(Cmf::AccessUnit(unit.GetSlice(), stamp, stamp), unit.GetCodecInfo(),
                                unit.GetFrameType());
}

// The unit's bytes cut into `parts` pieces of about one size, each with the unit's stamps, as an
// encoder with per-slice output hands a picture over.
inline std::vector<Cmf::VideoAccessUnit> InParts(const Cmf::VideoAccessUnit& unit, size_t parts)
{
    std::vector<Cmf::VideoAccessUnit> pieces;
    const size_t size = unit.GetSize();
    for (size_t i = 0; i < parts; ++i)
    {
        const size_t begin = size * i / parts;
        const size_t end = size * (i + 1) / parts;
        pieces.emplace_back(Cmf::AccessUnit(XP::CSlice<unsigned char>(unit.GetData() + begin, end - begin),
                                            unit.GetPts(), unit.GetDts()),
                            unit.GetCodecInfo(), unit.GetFrameType());
    }
    return pieces;
}

inline Cmf::VideoEncoder::VideoEncoderConfig_t ClipConfig(bool hevc, uint64_t bitrate)
{
    Cmf::VideoEncoder::VideoEncoderConfig_t config;
    config.bitrate = bitrate;
    config.profile = hevc ? Cmf::VideoCodecInfo_t::PROFILE_MH_MAIN : Cmf::VideoCodecInfo_t::PROFILE_M4_HIGH;
    config.level = Cmf::VideoCodecInfo_t::LEVEL_3;
    config.picture.width = CLIP_WIDTH;
    config.picture.height = CLIP_HEIGHT;
    config.picture.frameRateNum = CLIP_FPS;
    config.picture.frameRateDen = 1;
    config.picture.pixelFormat.format = Cmf::PictureInfo_t::PIXEL_FORMAT_I420;
    config.picture.scanType = Cmf::PictureInfo_t::SCAN_TYPE_PROGRESSIVE;
    return config;
}

inline sockaddr_in LoopbackAddress(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A socket of `type` (SOCK_DGRAM, SOCK_STREAM) bound to a loopback port the kernel picked, and
// that port; closed with the object. A bound TCP socket that does not listen refuses every
// connection.
class BoundPort
{
public:
    explicit BoundPort(int type) : m_Fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address = LoopbackAddress(0);
        socklen_t length = sizeof(address);
        if (m_Fd >= 0 && ::bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        {
            m_Port = ntohs(address.sin_port);
        }
    }
    ~BoundPort()
    {
        if (m_Fd >= 0)
        {
            ::close(m_Fd);
        }
    }
    BoundPort(const BoundPort&) = delete;
    BoundPort& operator=(const BoundPort&) = delete;

    // 0 when no port could be bound.
    uint16_t Port() const { return m_Port; }
    int Fd() const { return m_Fd; }

private:
    int m_Fd;
    uint16_t m_Port = 0;
};

// A loopback port of `type` that the kernel just handed out and took back, so parallel tests do
// not pick the same one; 0 on failure.
inline uint16_t FreePort(int type)
{
    return BoundPort(type).Port();
}

// Someone has bound the UDP port (a receiver that started listening).
inline bool UdpPortTaken(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = LoopbackAddress(port);
    const bool taken =
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

// A transport packet of the null PID, which every demultiplexer skips.
inline std::vector<uint8_t> NullTransportPacket()
{
    std::vector<uint8_t> packet(188, 0xFF);
    packet[0] = 0x47;
    packet[1] = 0x1F;
    packet[2] = 0xFF;
    packet[3] = 0x10;
    return packet;
}

inline bool SendDatagram(uint16_t port, const std::vector<uint8_t>& bytes)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = LoopbackAddress(port);
    const bool sent = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                               sizeof(address)) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return sent;
}

// The file's last bytes are `tail`.
inline bool EndsWith(const std::string& path, const std::vector<uint8_t>& tail)
{
    const std::vector<uint8_t> bytes = Cmf::Test::ReadBytes(path);
    return bytes.size() >= tail.size() && std::equal(tail.begin(), tail.end(), bytes.end() - tail.size());
}

}  // namespace TsTest
