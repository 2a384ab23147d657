// The H.264/H.265 receive path end to end: quorvaled as a receiver on a fresh simulated board
// whose port 0 is the host's "lo", the channel-3 receive entry programmed through the packet
// engine model, and ffmpeg sending an H.264 stream as RTP to it. The decode status a user reads
// with qvlctl, the pictures the frame reader is handed, and a recording read back with ffprobe.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmf/tests/MediaTools.h"
#include "codec/tests/TsOutputSupport.h"
#include "sim/SimControlClient.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/PicturePsnr.h"
#include "testing/system/CDaemonHarness.h"

namespace
{

// From a codec change to the new codec's first picture at the frame reader, at most: about
// 1.8 s on a quiet machine, with room for a sanitizer build on a machine under load.
constexpr long CODEC_CHANGE_BOUND_MS = 8000;

class VideoDecodeProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // 4 s at 25 Hz, 1280x720, an I-frame a second, no B-frames.
        m_Clip = MovingClip("vdec-h264-720p25.es", 100);
        ASSERT_FALSE(m_Clip.empty());
        // The same at twice the length, for a status that needs pictures out of a codec that,
        // under ASan on a loaded machine, takes seconds to hand out its first.
        m_LongClip = MovingClip("vdec-h264-720p25-8s.es", 200);
        ASSERT_FALSE(m_LongClip.empty());
        CSF::CDaemonHarness::Options options;
        options.prepareBoard = [](const std::string& root)
        {
            const std::string path = root + "/etc/quorvale/simboard.json";
            std::ifstream in(path);
            nlohmann::json board = nlohmann::json::parse(in);
            in.close();
            for (nlohmann::json& adapter : board["network"])
            {
                if (adapter["name"] == "eth0")
                {
                    adapter["simInterface"] = "lo";
                }
            }
            std::ofstream(path) << board.dump(2);
        };
        ASSERT_TRUE(m_Daemon.Start(options)) << m_Daemon.Log();
        ASSERT_TRUE(m_Sim.ConnectRoot(m_Daemon.Root(), 10000));
        m_Port = TsTest::FreePort(SOCK_DGRAM);
        ASSERT_NE(m_Port, 0);
        // The unit takes the IP stream of group 2 (H.264/H.265). Once it has programmed that
        // group's video row (receive entry 3, channel 3, on), the entry is pointed at the test's
        // sender on loopback.
        ASSERT_TRUE(m_Daemon.Set({"inputselectionIpGroup.0=2"}));
        ASSERT_TRUE(EventuallyFromProcess(
            [&]
            {
                nlohmann::json entry;
                return m_Sim.Call({{"model", "ippacketengine"}, {"op", "rx_entry"}, {"port", 0}, {"cpu", 3}},
                                  &entry) &&
                       (entry.value("control", 0U) & 0x80000000U) != 0;
            }));
        nlohmann::json reply;
        ASSERT_TRUE(m_Sim.Request({{"model", "ippacketengine"},
                                   {"op", "set_rx_entry"},
                                   {"port", 0},
                                   {"cpu", 3},
                                   {"channel", 3},
                                   {"destIp", "127.0.0.1"},
                                   {"destPort", m_Port},
                                   {"enable", true}},
                                  reply));
        ASSERT_EQ(reply["ok"], true) << reply.dump();
    }

    // testsrc2 at 25 Hz, 1280x720, as H.264 with an I-frame a second and no B-frames.
    static std::string MovingClip(const std::string& name, int frames)
    {
        return Cmf::Test::MakeClip(name, {"-f",        "lavfi",   "-i",       "testsrc2=size=1280x720:rate=25",
                                          "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p",
                                          "-g",        "25",      "-bf",      "0",
                                          "-c:v",      "libx264", "-preset",  "veryfast",
                                          "-b:v",      "3M",      "-f",       "h264"});
    }
    // ffmpeg sends the clip at its pace, through the bit-stream filters given; its exit status.
    // Payload type 96 is H.264, 97 H.265.
    std::future<int> Send() { return Send(m_Clip, "h264", 96); }
    std::future<int> Send(const std::string& clip, const std::string& format, int payloadType,
                          const std::string& filters = "")
    {
        return std::async(std::launch::async,
                          [this, clip, format, payloadType, filters]
                          {
                              ChildProcess ffmpeg;
                              const int status = ffmpeg.Run(SenderArgs(clip, format, payloadType, filters),
                                                            std::chrono::milliseconds(60000));
                              if (status != 0)
                              {
                                  std::cerr << ffmpeg.Stderr();
                              }
                              return status;
                          });
    }
    // ffmpeg's arguments to send `input` ("pipe:0" for its standard input) as RTP to the unit,
    // at `frameRate` pictures a second.
    std::vector<std::string> SenderArgs(const std::string& input, const std::string& format, int payloadType,
                                        const std::string& filters = "", int frameRate = 25) const
    {
        std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel",
                                         "error",  "-re",          "-f",
                                         format,   "-framerate",   std::to_string(frameRate),
                                         "-i",     input,          "-c",
                                         "copy"};
        if (!filters.empty())
        {
            args.insert(args.end(), {"-bsf:v", filters});
        }
        args.insert(args.end(), {"-payload_type", std::to_string(payloadType), "-f", "rtp",
                                 "rtp://127.0.0.1:" + std::to_string(m_Port) + "?pkt_size=1400"});
        return args;
    }
    // "status codec width height" of the first decoder, read in one request: the status is 1
    // only while a stream runs, and a poll of four qvlctl runs on a busy machine can outlast a
    // short stream.
    std::string DecodeState()
    {
        const std::vector<std::string> names = {"videodecodeStatus.1", "videodecodeCodec.1",
                                                "videodecodeWidth.1", "videodecodeHeight.1"};
        std::vector<CSF::CsfVar> vars;
        if (!m_Daemon.Client().Get(names, vars))
        {
            return m_Daemon.Client().LastError();
        }
        std::map<std::string, std::string> values;
        for (const CSF::CsfVar& var : vars)
        {
            values[var.name + var.instance] = var.value;
        }
        std::string state;
        for (const std::string& name : names)
        {
            state += (state.empty() ? "" : " ") + values[name];
        }
        return state;
    }
    // Strobes of the frame reader (among its last 64), all or with its output on.
    size_t ShownPictures(bool outputOnly)
    {
        nlohmann::json reply;
        if (!m_Sim.Request({{"model", "framebufreader"}, {"op", "shown"}}, reply))
        {
            return 0;
        }
        size_t shown = 0;
        for (const nlohmann::json& picture : reply["shown"])
        {
            shown += !outputOnly || picture["output"] == true ? 1 : 0;
        }
        return shown;
    }

    // All strobes of the frame reader so far.
    uint64_t Strobes()
    {
        nlohmann::json reply;
        return m_Sim.Request({{"model", "framebufreader"}, {"op", "shown"}}, reply)
                   ? reply.value("strobes", uint64_t{0})
                   : 0;
    }

    // A large output frame drawn under ASan on a loaded machine takes seconds: the reply is
    // waited for generously, as a reply that times out closes the connection.
    nlohmann::json OutputFrame(const std::string& path)
    {
        nlohmann::json reply;
        return m_Sim.Call({{"model", "outputframe"}, {"op", "frame"}, {"path", path}}, &reply, 30000)
                   ? reply
                   : nlohmann::json();
    }

    CSF::CDaemonHarness m_Daemon;
    SimControlClient m_Sim;
    std::string m_Clip;
    std::string m_LongClip;
    uint16_t m_Port = 0;
};

TEST_F(VideoDecodeProcessTest, AnH264StreamIsDecodedAndRecorded)
{
    // The H.264/H.265 decoder is active, with no stream yet.
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_Daemon.Get("videodecodeStatus.1") == "2"; }))
        << m_Daemon.Get("videodecodeStatus.1") << m_Daemon.Log();

    const auto sent = std::chrono::steady_clock::now();
    std::future<int> sender = Send(m_LongClip, "h264", 96);
    // The status while pictures come out (it falls back to 2 two seconds after the last), and
    // the first picture the frame reader is handed, whichever comes first.
    bool decoding = false;
    std::chrono::steady_clock::time_point firstPicture{};
    ASSERT_TRUE(EventuallyFromProcess(
        [&]
        {
            if (firstPicture == std::chrono::steady_clock::time_point{} && ShownPictures(false) > 0)
            {
                firstPicture = std::chrono::steady_clock::now();
            }
            decoding = decoding || DecodeState() == "1 1 1280 720";
            return decoding && firstPicture != std::chrono::steady_clock::time_point{};
        }))
        << "decoding " << decoding << ", now " << DecodeState() << m_Daemon.Log();
    // The reader's output comes on after the pictures hidden behind the I-frame probe.
    ASSERT_TRUE(EventuallyFromProcess([&] { return ShownPictures(true) > 0; })) << m_Daemon.Log();
    ASSERT_EQ(sender.get(), 0);
    std::cout << "first picture at the reader "
              << std::chrono::duration_cast<std::chrono::milliseconds>(firstPicture - sent).count()
              << " ms after the stream started" << std::endl;
    // The stream ended: the status falls back to 2 once the input's rate reads 0.
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_Daemon.Get("videodecodeStatus.1") == "2"; }));

    // Recording in decode mode 3: the parser's access units and the ring's blocks.
    ASSERT_TRUE(m_Daemon.Set(
        {"vcudecodeMode.1=3", "vcudecodeInputFileState.1=1", "vcudecodeInputFilePath.1=/tmp/received.h264"}));
    const std::string recorded = m_Daemon.Root() + "/tmp/received.h264";
    ASSERT_TRUE(EventuallyFromProcess([&] { return std::filesystem::exists(recorded + ".raw"); }));
    sender = Send();
    ASSERT_EQ(sender.get(), 0);
    // The decoder restarts at the end of the stream; the recording goes on into the same files.
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_Daemon.Get("videodecodeStatus.1") == "2"; }));
    const std::string& record = recorded;
    // UDP over a loaded loopback may lose a packet, and with it a picture's slice: ffprobe's
    // description and count, not a clean decode, are the oracle.
    const std::optional<std::string> description =
        Cmf::Test::RunTool({"ffprobe", "-v", "quiet", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,width,height", "-of", "csv=p=0", record});
    ASSERT_TRUE(description.has_value());
    EXPECT_EQ(description->substr(0, description->find_last_not_of("\n") + 1), "h264,1280,720");
    const std::optional<std::string> count =
        Cmf::Test::RunTool({"ffprobe", "-v", "quiet", "-select_streams", "v:0", "-count_packets",
                            "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", record});
    ASSERT_TRUE(count.has_value());
    // Access units from an I-frame after the parser's probe (its 1.5 s B-frame window, then an
    // I-frame) on: the stream's last GOP of 25 at least, less a unit or few lost on the way.
    const int units = std::atoi(count->c_str());
    EXPECT_GE(units, 20) << *count;
    EXPECT_LE(units, 150) << *count;
    // Every ring block: a 16-byte header (payload type 96 in byte 14) before its payload.
    std::ifstream raw(record + ".raw", std::ios::binary);
    std::vector<uint8_t> header(16);
    ASSERT_TRUE(raw.read(reinterpret_cast<char*>(header.data()), 16));
    EXPECT_EQ(header[14] & 0x7F, 96);
    EXPECT_GT(std::filesystem::file_size(record + ".raw"), std::filesystem::file_size(record));
}

}  // namespace

namespace
{

// The receiver's HDMI output shows the decoded picture of the IP stream: the output frame, read
// back as video-range BT.709 (as the model draws it), against ffmpeg's own decode of the sent
// stream. The picture stands still, so whichever picture the reader shows compares.
TEST_F(VideoDecodeProcessTest, TheOutputShowsTheDecodedPicture)
{
    const std::string framePath = "/tmp/fx83-output.ppm";
    const std::string still = Cmf::Test::MakeClip(
        "vdec-h264-still-720p25-10s.es",
        {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-vf", "loop=loop=-1:size=1:start=0",
         "-frames:v", "250", "-pix_fmt", "yuv420p", "-g", "25", "-bf", "0", "-c:v", "libx264", "-preset",
         "veryfast", "-b:v", "4M", "-f", "h264"});
    ASSERT_FALSE(still.empty());
    nlohmann::json frame;
    std::future<int> sender = Send(still, "h264", 96);
    ASSERT_TRUE(EventuallyFromProcess(
        [&]
        {
            frame = OutputFrame(framePath);
            return !frame.is_null() && frame["background"] == "decoded";
        }))
        << frame.dump() << ", now " << DecodeState() << m_Daemon.Log();
    const std::string host = frame["file"].get<std::string>();
    ASSERT_EQ(sender.get(), 0);
    // The output's size may be another than the stream's: the reference is taken to it the way
    // the model takes the picture (nearest pixel).
    std::string log;
    const std::optional<double> db = PicturePsnr::Measure(host, {"-f", "h264", "-i", still},
                                                           frame["width"].get<unsigned>(),
                                                           frame["height"].get<unsigned>(), &log);
    ASSERT_TRUE(db.has_value()) << "ffmpeg failed (tools/install-deps installs it): " << log;
    std::cout << "output frame against ffmpeg's decode: PSNR " << *db << " dB" << std::endl;
    EXPECT_GE(*db, 35.0) << log;
}

}  // namespace

namespace
{

// The sender switches from H.264 to H.265 with about 0.3 s of silence, less than the receive
// ring's end of stream: the running H.264 codec goes and an H.265 one shows the new stream. The H.265
// stream is what a sender of live pictures sends: 50 Hz with an I-frame every 0.5 s, so the
// time to its pictures is the unit's, not a long GOP's. The H.265 sender is started beforehand
// and waits on its input, so that only its reading of the input adds to the silence. The new
// stream is a still picture of other content than the first's: the output frame (what the
// frame reader shows) against ffmpeg's decode of it tells its pictures from the old stream's.
//
// The time runs from the new stream's first packet (the sender also sends it to a port of the
// test's) to the first picture the frame reader shows of it: the old codec's output goes off
// when it is torn down and the new codec's first pictures are hidden, so the first strobe with
// the output on after hidden ones is the new codec's first picture shown. The unit needs the
// I-frame after the first (the stream's probe) and then hides 1.3 s of pictures (the output's
// rule for a stream the codec unit takes as it comes): about 1.8 s at this GOP. A sanitizer
// build on a loaded machine decodes little faster than the stream comes, and takes 1.8-4.8 s
// (load 25-38, beside stress-ng --cpu 2); CODEC_CHANGE_BOUND_MS holds for that.
TEST_F(VideoDecodeProcessTest, ACodecChangeWithinASecondShowsTheNewCodecsPictures)
{
    const std::string hevc = Cmf::Test::MakeClip(
        "vdec-h265-bars-720p50-g25-12s.es",
        {"-f", "lavfi", "-i", "smptehdbars=size=1280x720:rate=50", "-frames:v", "600", "-pix_fmt", "yuv420p",
         "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
         "log-level=error:bframes=0:keyint=25:min-keyint=25:scenecut=0", "-b:v", "3M", "-f", "hevc"});
    ASSERT_FALSE(hevc.empty());
    // The H.265 sender's standard input: a stream socket, so that a write to a sender that died
    // fails rather than raising SIGPIPE.
    int input[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input), 0);
    const struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } feedEnd{input[1]};
    // The sender also sends the stream to a port of the test's own: its first datagram there is
    // the time of the new codec's first packet.
    const TsTest::BoundPort watch(SOCK_DGRAM);
    ASSERT_NE(watch.Port(), 0);
    std::vector<std::string> args = SenderArgs("pipe:0", "hevc", 97, "", 50);
    args.insert(args.end(), {"-c", "copy", "-payload_type", "97", "-f", "rtp",
                             "rtp://127.0.0.1:" + std::to_string(watch.Port()) + "?pkt_size=1400"});
    ChildProcess hevcSender;
    const bool started = hevcSender.Start(args, input[0]);
    ::close(input[0]);
    ASSERT_TRUE(started) << hevcSender.Error();
    std::future<std::optional<std::chrono::steady_clock::time_point>> firstPacket =
        std::async(std::launch::async,
                   [fd = watch.Fd()]() -> std::optional<std::chrono::steady_clock::time_point>
                   {
                       pollfd readable{fd, POLLIN, 0};
                       if (::poll(&readable, 1, 60000) != 1)
                       {
                           return std::nullopt;
                       }
                       return std::chrono::steady_clock::now();
                   });

    std::future<int> h264 = Send(m_LongClip, "h264", 96);
    ASSERT_TRUE(EventuallyFromProcess([&] { return DecodeState() == "1 1 1280 720"; }))
        << DecodeState() << m_Daemon.Log();
    // Read before the silence: the sender is fed at once when it ends.
    const std::vector<uint8_t> bytes = Cmf::Test::ReadBytes(hevc);
    ASSERT_EQ(h264.get(), 0);
    const auto h264Ended = std::chrono::steady_clock::now();
    // The new sender is fed 0.1 s after the old one ended; with its own start-up (reading and
    // probing its input, 0.15-0.5 s here) the stream pauses about 0.3 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    nlohmann::json reply;
    ASSERT_TRUE(m_Sim.Request({{"model", "framebufreader"}, {"op", "shown"}}, reply));
    uint64_t processed = reply.value("strobes", uint64_t{0});
    std::future<bool> fed =
        std::async(std::launch::async,
                   [&bytes, fd = feedEnd.fd]
                   {
                       size_t at = 0;
                       while (at < bytes.size())
                       {
                           const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                           if (n <= 0)
                           {
                               break;
                           }
                           at += static_cast<size_t>(n);
                       }
                       // The end of the input ends the sender.
                       ::shutdown(fd, SHUT_WR);
                       return at == bytes.size();
                   });

    // The strobes since the switch, in order (the reader keeps its last 64): a hidden picture,
    // then one shown.
    bool hiddenSeen = false;
    std::optional<std::chrono::steady_clock::time_point> firstNew;
    ASSERT_TRUE(Eventually(
        [&]
        {
            nlohmann::json shown;
            if (!m_Sim.Request({{"model", "framebufreader"}, {"op", "shown"}}, shown))
            {
                return false;
            }
            const uint64_t strobes = shown.value("strobes", uint64_t{0});
            const nlohmann::json& list = shown["shown"];
            for (uint64_t index = std::max(processed, strobes - list.size()); index < strobes; ++index)
            {
                const bool output =
                    list[static_cast<size_t>(index - (strobes - list.size()))]["output"] == true;
                hiddenSeen = hiddenSeen || !output;
                if (hiddenSeen && !firstNew)
                {
                    firstNew = std::chrono::steady_clock::now();
                }
                if (hiddenSeen && output)
                {
                    return true;
                }
            }
            processed = strobes;
            return false;
        },
        std::chrono::milliseconds(30000), std::chrono::milliseconds(20)))
        << "now " << DecodeState() << (hiddenSeen ? ", new pictures hidden" : ", no new picture")
        << m_Daemon.Log();
    const auto shown = std::chrono::steady_clock::now();
    const std::optional<std::chrono::steady_clock::time_point> sent = firstPacket.get();
    ASSERT_TRUE(sent.has_value()) << "the sender's stream never came";
    const auto shownAfter = std::chrono::duration_cast<std::chrono::milliseconds>(shown - *sent);
    const auto firstAfter = std::chrono::duration_cast<std::chrono::milliseconds>(*firstNew - *sent);
    // The sender's own start-up adds to the silence; beyond the ring's end of stream (1 s) the
    // chain would restart on that, and the codec change would not be what is measured.
    const auto silence = std::chrono::duration_cast<std::chrono::milliseconds>(*sent - h264Ended);
    EXPECT_LT(silence.count(), 1000) << "the silence between the two streams";

    const std::string framePath = "/tmp/codec-change-output.ppm";
    std::optional<double> db;
    std::string log;
    ASSERT_TRUE(EventuallyFromProcess(
        [&]
        {
            if (DecodeState() != "1 2 1280 720")
            {
                return false;
            }
            const nlohmann::json frame = OutputFrame(framePath);
            if (frame.is_null() || frame["background"] != "decoded")
            {
                return false;
            }
            db = PicturePsnr::Measure(frame["file"].get<std::string>(), {"-f", "hevc", "-i", hevc},
                                      frame["width"].get<unsigned>(), frame["height"].get<unsigned>(), &log);
            return db.has_value() && *db >= 35.0;
        }))
        << "now " << DecodeState() << ", PSNR " << db.value_or(-1.0) << " " << log << m_Daemon.Log();
    std::cout << "H.265 pictures at the frame reader " << firstAfter.count() << " ms (hidden) and "
              << shownAfter.count() << " ms (shown) after the first H.265 packet (" << silence.count()
              << " ms of silence), PSNR " << *db << " dB" << std::endl;
    EXPECT_LE(firstAfter.count(), shownAfter.count());
    EXPECT_LE(shownAfter.count(), CODEC_CHANGE_BOUND_MS) << m_Daemon.Log();
    EXPECT_TRUE(fed.get());
    EXPECT_EQ(hevcSender.Wait(std::chrono::milliseconds(30000)), 0) << hevcSender.Stderr();
}

// A sender's first IDR, with its parameter sets, comes 7 s after the join: until then only its
// P-frames arrive (ffmpeg drops the key frames of the first 175 pictures), which describe no
// picture size, and the parser's probe times out on them. In decode modes 2 and 3 the codec
// needs that size: the stream still decodes once the IDR came.
TEST_F(VideoDecodeProcessTest, ParameterSetsSevenSecondsLateStillDecodeInModes2And3)
{
    const std::string clip = MovingClip("vdec-h264-720p25-12s.es", 300);
    ASSERT_FALSE(clip.empty());
    for (const char* mode : {"2", "3"})
    {
        SCOPED_TRACE(std::string("decode mode ") + mode);
        ASSERT_TRUE(m_Daemon.Set({std::string("vcudecodeMode.1=") + mode}));
        ASSERT_TRUE(EventuallyFromProcess([&] { return m_Daemon.Get("videodecodeStatus.1") == "2"; }))
            << DecodeState();
        const uint64_t before = Strobes();
        const auto joined = std::chrono::steady_clock::now();
        std::future<int> sender = Send(clip, "h264", 96, "noise=drop=key*lt(n\\,175)");
        ASSERT_TRUE(
            EventuallyFromProcess([&] { return DecodeState() == "1 1 1280 720" && Strobes() > before; }))
            << "now " << DecodeState() << ", strobes " << Strobes() - before << m_Daemon.Log();
        const auto decoding = std::chrono::steady_clock::now();
        EXPECT_GE(decoding - joined, std::chrono::milliseconds(6500)) << "nothing decodes before the IDR";
        std::cout << "mode " << mode << ": decoding "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(decoding - joined).count()
                  << " ms after the join" << std::endl;
        ASSERT_EQ(sender.get(), 0);
    }
}

}  // namespace
