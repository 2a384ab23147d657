#pragma once
// Sends the access units of an H.264 or H.265 encoder as an MPEG transport stream to a network
// URL (udp://127.0.0.1:5000, srt://..., ...), through libavformat's "mpegts" muxer: one video
// stream described from the encoder configuration, a constant mux rate of the target bit rate
// plus 2 Mbit/s, UDP datagrams of seven transport packets (1316 bytes), and time stamps in a
// 1/90000 time base that keep counting up where the encoder's 33-bit stamps wrap.
//
// What never happens: the URL is outside input (a client writes it), so only the network
// protocols of PROTOCOL_WHITELIST are opened; "file:", a bare path, "pipe:", "concat:" and every
// other local protocol fail like an unreachable peer, and nothing is created. Where the host
// policy keeps sends on loopback (a daemon on the simulated board), a host other than a literal
// loopback address is refused the same way.
//
// Lifecycle: Configure, then OpenOutput; CloseOutput (or the destructor) closes. The PTS
// unwrapping state lives as long as the object: a reopened output keeps counting up.
//
// Threads: no lock inside. The owner calls Configure, OpenOutput and CloseOutput on one thread
// and ReceiveAccessUnit on another (the encoder's output thread) only while it is subscribed,
// and it subscribes after opening and unsubscribes before closing, so the two never overlap.
//
// Errors: OpenOutput returns 0 or -1; every failure is one error line in the category
// "qvl.vcuipout" and leaves the object closed. A unit that cannot be written is dropped with
// one error line; a unit that arrives while closed is dropped without one.

#include <cstdint>
#include <string>
#include <vector>

extern "C"
{
#include <libavcodec/codec_id.h>
}

#include "cmf/VideoAccessUnit.h"
#include "cmf/VideoEncoder.h"

struct AVFormatContext;

namespace log4cpp
{
class Category;
}

class MpegIpOutput
{
public:
    // 2^33: one turn of the 33-bit presentation time stamp.
    static constexpr uint64_t PTS_LOOP_VALUE = 8589934592ull;
    // The protocols a URL may name, for the output and for any protocol it opens below it.
    static constexpr const char* PROTOCOL_WHITELIST = "udp,rtp,tcp,srt,rist";

    MpegIpOutput();
    // Closes an output the owner left open.
    ~MpegIpOutput();
    MpegIpOutput(const MpegIpOutput&) = delete;
    MpegIpOutput& operator=(const MpegIpOutput&) = delete;

    // Keeps a copy of the configuration's common part (target bit rate, profile, level,
    // picture) and the codec (AV_CODEC_ID_H264 or AV_CODEC_ID_HEVC) for the next OpenOutput.
    void Configure(const Cmf::VideoEncoder::VideoEncoderConfig_t& config, AVCodecID codecId);

    // 0: the muxer's header is written and access units go out; -1: logged, closed.
    [[nodiscard]] int OpenOutput(const std::string& url);

    // While open, gathers the units of one picture (all with its time stamp: the whole picture,
    // or its slices one by one with per-slice output) and writes the picture as one packet when
    // the next picture's first unit arrives; otherwise ignores the unit.
    void ReceiveAccessUnit(const Cmf::VideoAccessUnit& unit);

    // Writes the picture still gathered, the trailer, and closes; nothing to do when closed.
    // Always 0.
    int CloseOutput();

    // One frame period of the picture in the stream's 90 kHz time base, the duration every
    // packet carries; 0 when the frame rate is unknown.
    static int64_t GetFrameDuration(const Cmf::PictureInfo_t& picture);

    // The value of a private option of the open muxer as libavformat reads it back ("muxrate"
    // gives the rate it runs at); empty while closed or for an option it does not have.
    std::string GetMuxerOption(const std::string& name) const;

private:
    // Writes the gathered picture as one packet and empties it.
    void WritePicture();
    // Frees the context after a failed open (the I/O context too when it was opened).
    void DiscardContext(bool closeIo);

    log4cpp::Category& m_Log;
    // Owned; set from the start of OpenOutput and freed by every failure there, so outside
    // OpenOutput it is null exactly while closed.
    AVFormatContext* m_Context = nullptr;
    AVCodecID m_CodecId = AV_CODEC_ID_H264;
    Cmf::VideoEncoder::VideoEncoderConfig_t m_Config;
    int64_t m_FrameDuration = 0;       // 90 kHz ticks; 0 when the frame rate is unknown
    uint64_t m_LastPts = 0;            // 90 kHz ticks after unwrapping
    uint64_t m_PtsOffset = 0;          // added to every incoming PTS: the wraps seen so far
    bool m_DroppingUnstamped = false;  // within a run of units without a time stamp
    std::vector<uint8_t> m_Picture;    // the units of the picture being gathered
    uint64_t m_PicturePts = 0;         // its stamp, unwrapped
};
