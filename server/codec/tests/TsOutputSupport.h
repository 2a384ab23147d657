#pragma once
// Test support of the MPEG-TS output tests: access units cut from ffmpeg-made clips by the
// media framework's recognisers, the encoder configuration that describes them, loopback ports
// nobody else uses, and outside programs (ffprobe, tshark, socat) run in the background while a
// test sends to them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmf/VideoAccessUnit.h"
#include "cmf/VideoEncoder.h"
#include "cmf/tests/MediaTools.h"
#include "cmf_ffmpeg/tests/StreamClips.h"
#include "testing/Eventually.h"

namespace TsTest
{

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

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An outside program running beside the test, its standard output and error in files. Killed
// (with its process group) if still running when the object goes.
class ToolProcess
{
public:
    ToolProcess(const std::vector<std::string>& argv, std::string outPath, std::string errPath)
        : m_OutPath(std::move(outPath)), m_ErrPath(std::move(errPath))
    {
        std::vector<char*> args;
        for (const std::string& arg : argv)
        {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, m_OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, m_ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (::posix_spawnp(&m_Pid, args[0], &actions, &attributes, args.data(), environ) != 0)
        {
            m_Pid = -1;
            ADD_FAILURE() << argv[0] << " could not be started (tools/install-deps installs it)";
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ToolProcess()
    {
        if (m_Pid > 0 && !m_Exited)
        {
            ::kill(-m_Pid, SIGKILL);
            ::waitpid(m_Pid, &m_Status, 0);
        }
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    bool Started() const { return m_Pid > 0; }
    bool Exited()
    {
        if (m_Pid > 0 && !m_Exited && ::waitpid(m_Pid, &m_Status, WNOHANG) == m_Pid)
        {
            m_Exited = true;
        }
        return m_Exited;
    }
    // Exited with status 0.
    bool Succeeded() { return Exited() && WIFEXITED(m_Status) && WEXITSTATUS(m_Status) == 0; }
    // Sends the signal and waits for the end, at most `limit`.
    [[nodiscard]] bool Stop(int signal, std::chrono::milliseconds limit)
    {
        if (m_Pid <= 0)
        {
            return false;
        }
        if (!Exited())
        {
            ::kill(m_Pid, signal);
        }
        return Eventually([this] { return Exited(); }, limit, std::chrono::milliseconds(10));
    }
    std::string Output() const { return ReadText(m_OutPath); }
    std::string Errors() const { return ReadText(m_ErrPath); }

private:
    std::string m_OutPath;
    std::string m_ErrPath;
    pid_t m_Pid = -1;
    bool m_Exited = false;
    int m_Status = 0;
};

}  // namespace TsTest
