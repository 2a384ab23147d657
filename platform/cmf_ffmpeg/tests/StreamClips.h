#pragma once
// The coded clips the stream tests feed through the recognisers (ffmpeg lavfi testsrc2, 30
// frames, at most 1280x720), and the recognition chain as a user builds it: defragmenter ->
// extractor -> subscribers, fed in pieces of a chosen size.

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmf/AnnexBReader.h"
#include "cmf/Fragment.h"
#include "cmf/tests/MediaTools.h"
#include "cmf_ffmpeg/AvcDataExtractor.h"
#include "cmf_ffmpeg/AvcDefragmenter.h"
#include "cmf_ffmpeg/HevcDataExtractor.h"
#include "cmf_ffmpeg/HevcDefragmenter.h"
#include "xp/CFunctor.h"

namespace Cmf
{
namespace Test
{

struct Clip_t
{
    const char* name;  // file name in the clip cache; change it whenever the arguments change
    bool hevc;
    const char* source;  // lavfi testsrc2 options
    std::vector<std::string> encoder;
};

// The clips of the oracle table: profiles and B-frame patterns of both codecs, 4:2:0 and 4:2:2,
// 8 and 10 bits, 25, 29.97 and 59.94 Hz, a high-tier H.265 stream and an interlaced H.264 one.
// 640x360 is not a multiple of 16 lines, so the cropping of the coded size is checked too.
inline const std::vector<Clip_t>& Clips()
{
    static const std::vector<Clip_t> clips = {
        {"avc-420-bf0.264",
         false,
         "size=640x360:rate=25",
         {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264"}},
        {"avc-420-bf2-720p.264",
         false,
         "size=1280x720:rate=60000/1001",
         {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-pix_fmt", "yuv420p", "-f", "h264"}},
        {"avc-422.264",
         false,
         "size=640x360:rate=25",
         {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv422p", "-f", "h264"}},
        {"avc-420p10.264",
         false,
         "size=640x360:rate=30000/1001",
         {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p10le", "-f", "h264"}},
        {"avc-interlaced.264",
         false,
         "size=640x360:rate=25",
         {"-c:v", "libx264", "-preset", "veryfast", "-flags", "+ildct+ilme", "-top", "1", "-pix_fmt",
          "yuv420p", "-f", "h264"}},
        {"hevc-420.265",
         true,
         "size=640x360:rate=25",
         {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p",
          "-f", "hevc"}},
        {"hevc-422p10-bf2.265",
         true,
         "size=640x360:rate=60000/1001",
         {"-c:v", "libx265", "-preset", "ultrafast", "-bf", "2", "-x265-params", "log-level=error",
          "-pix_fmt", "yuv422p10le", "-f", "hevc"}},
        {"hevc-420-high-tier.265",
         true,
         "size=640x360:rate=25",
         {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
          "log-level=error:high-tier=1:level-idc=4:vbv-maxrate=30000:vbv-bufsize=30000:bitrate=25000",
          "-pix_fmt", "yuv420p", "-f", "hevc"}},
    };
    return clips;
}

inline void PrintTo(const Clip_t& clip, std::ostream* os)
{
    *os << clip.name;
}

inline const Clip_t& FindClip(const std::string& name)
{
    for (const Clip_t& clip : Clips())
    {
        if (name == clip.name)
        {
            return clip;
        }
    }
    throw std::invalid_argument(name);
}

// The clip's file (made on first use); empty with a test failure when ffmpeg could not make it.
inline std::string ClipPath(const Clip_t& clip)
{
    std::vector<std::string> args = {"-f",        "lavfi", "-i", std::string("testsrc2=") + clip.source,
                                     "-frames:v", "30"};
    args.insert(args.end(), clip.encoder.begin(), clip.encoder.end());
    return MakeClip(clip.name, args);
}

// One observation of the chain, in the order it happened.
struct Event_t
{
    bool codecInfo = false;  // a description notice; else an access unit
    VideoCodecInfo_t info;
    VideoAccessUnit au;
};

// Defragmenter and extractor of one codec, wired as the stream parser wires them.
class Recogniser
{
public:
    explicit Recogniser(bool hevc)
    {
        if (hevc)
        {
            m_Defragmenter = std::make_unique<HevcDefragmenter>();
            m_Extractor = std::make_unique<HevcDataExtractor>();
        }
        else
        {
            m_Defragmenter = std::make_unique<AvcDefragmenter>();
            m_Extractor = std::make_unique<AvcDataExtractor>();
        }
        m_Defragmenter->Subscribe(XP::MakeFunctor(&VideoDataExtractor::PutAu, m_Extractor.get()));
        m_Extractor->Subscribe([this](const VideoAccessUnit& au) { m_Events.push_back({false, {}, au}); });
        m_Extractor->SubscribeCodecInfo(
            [this](const VideoCodecInfo_t& info) {
                m_Events.push_back({true, info, {}});
            });
    }

    void Put(const uint8_t* data, size_t size, const Pcr& pts = Pcr())
    {
        m_Defragmenter->PutFragment(Fragment(XP::CSlice<unsigned char>(data, size), pts, false));
    }
    void Flush() { m_Defragmenter->Flush(); }

    const std::vector<Event_t>& Events() const { return m_Events; }
    std::vector<VideoAccessUnit> AccessUnits() const
    {
        std::vector<VideoAccessUnit> units;
        for (const Event_t& e : m_Events)
        {
            if (!e.codecInfo)
            {
                units.push_back(e.au);
            }
        }
        return units;
    }
    size_t CodecInfoCount() const
    {
        size_t count = 0;
        for (const Event_t& e : m_Events)
        {
            count += e.codecInfo ? 1 : 0;
        }
        return count;
    }
    VideoDefragmenter& Defragmenter() { return *m_Defragmenter; }
    VideoDataExtractor& Extractor() { return *m_Extractor; }

private:
    std::unique_ptr<VideoDefragmenter> m_Defragmenter;
    std::unique_ptr<VideoDataExtractor> m_Extractor;
    std::vector<Event_t> m_Events;
};

// Offsets where whole NAL units begin (at the first zero of their start code).
inline std::vector<size_t> NalStarts(const std::vector<uint8_t>& stream)
{
    std::vector<size_t> starts;
    const uint8_t* begin = stream.data();
    const uint8_t* end = begin + stream.size();
    for (const uint8_t* p = AnnexBReader::FindStartCode(begin, end); p != end;
         p = AnnexBReader::FindStartCode(p + 3, end))
    {
        const uint8_t* first = p;
        while (first > begin && first[-1] == 0 &&
               (starts.empty() || first - begin > static_cast<ptrdiff_t>(starts.back())))
        {
            --first;
        }
        starts.push_back(static_cast<size_t>(first - begin));
    }
    return starts;
}

// Feeds a stream cut at the given offsets (plus its end), each piece with the time stamp the
// stamp function gives for its first byte, then flushes.
inline void FeedPieces(Recogniser& r, const std::vector<uint8_t>& stream, std::vector<size_t> cuts,
                       const std::function<Pcr(size_t)>& stampAt)
{
    cuts.push_back(stream.size());
    size_t from = 0;
    for (size_t cut : cuts)
    {
        if (cut > from)
        {
            r.Put(stream.data() + from, cut - from, stampAt(from));
            from = cut;
        }
    }
    r.Flush();
}

inline std::vector<size_t> EveryNBytes(size_t size, size_t n)
{
    std::vector<size_t> cuts;
    for (size_t at = n; at < size; at += n)
    {
        cuts.push_back(at);
    }
    return cuts;
}

}  // namespace Test
}  // namespace Cmf
