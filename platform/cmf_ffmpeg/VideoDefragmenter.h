#pragma once
// Cuts an Annex-B H.264 or H.265 byte stream into access units. The stream arrives in
// fragments cut anywhere (single bytes, ring payloads, whole NAL units); each complete access
// unit goes to the subscribers as a VideoAccessUnit that owns a copy of its bytes, starts with
// a start code, carries the time stamp of the fragment that held its first byte as its PTS
// (while the time stamp changes at most 256 times within the bytes the parser holds, as it does
// once per access unit in any real stream; DTS invalid), no codec description and an unknown
// frame type (the data extractor adds those). Access-unit boundaries are found by libavcodec's parser of the
// codec, which knows an access unit is complete only when the next one begins: a unit is delivered when the
// first bytes of the next have arrived, or at Flush.
//
// Outside input, handled safely: the parser only ever sees a padded copy of the bytes (it reads
// ahead of what it is given), so nothing past a fragment is read.
// An access unit over MAX_ACCESS_UNIT_SIZE is dropped with one log line: when the parser holds
// more than that (plus one staging buffer of look-ahead) it is restarted, and what it hands out
// next is delivered only from the first NAL unit that can begin an access unit. Bytes before
// the first start code of a unit are skipped, and a unit without any start code is dropped, so
// garbage never grows memory beyond the cap.
//
// Not thread-safe: one thread feeds it. Subscribers are called on that thread, inside
// PutFragment or Flush; they may subscribe and unsubscribe (XP::CDelegate rules).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

extern "C"
{
#include <libavcodec/codec_id.h>
}

#include "cmf/Fragment.h"
#include "cmf/Pcr.h"
#include "cmf/VideoAccessUnit.h"
#include "xp/CDelegate.h"

namespace log4cpp
{
class Category;
}

namespace Cmf
{

class AvParser;

class VideoDefragmenter
{
public:
    static constexpr size_t MAX_ACCESS_UNIT_SIZE = 4 * 1024 * 1024;

    using AccessUnitFunctor_t = XP::CFunctor<void(const VideoAccessUnit&)>;

    virtual ~VideoDefragmenter();
    VideoDefragmenter(const VideoDefragmenter&) = delete;
    VideoDefragmenter& operator=(const VideoDefragmenter&) = delete;

    // Takes the next piece of the stream (any size, 0 included).
    void PutFragment(const Fragment& fragment);
    // End of stream: delivers the access unit in progress and starts afresh.
    void Flush();

    size_t Subscribe(const AccessUnitFunctor_t& functor) { return m_AccessUnits.Subscribe(functor); }
    size_t Unsubscribe(const AccessUnitFunctor_t& functor) { return m_AccessUnits.Unsubscribe(functor); }

protected:
    // logCategory: the subclass's log category. The parser cannot be created only when
    // libavcodec lacks the codec: then every fragment is dropped with one log line.
    VideoDefragmenter(AVCodecID codec, const char* logCategory);

    // Whether a NAL unit (header first, size may be 0) can be the first of an access unit: an
    // access unit delimiter, a parameter set, a prefix SEI, or the first slice of a picture.
    virtual bool StartsAccessUnit(const uint8_t* nal, size_t size) const = 0;

private:
    struct Stamp_t
    {
        uint64_t offset;  // stream offset of the first byte with this time stamp
        Pcr pts;
    };

    void Feed(const unsigned char* data, size_t size, const Pcr& pts);
    void Parse(size_t size);
    void Deliver(const uint8_t* data, size_t size);
    // The first byte (a start code's first zero) of the first unit that can begin an access unit.
    const uint8_t* FindAccessUnitStart(const uint8_t* data, size_t size) const;
    void DropInProgress();
    Pcr StampAt(uint64_t offset);

    log4cpp::Category& m_Log;
    std::unique_ptr<AvParser> m_Parser;
    // Stream offsets: bytes given to the parser, and bytes it has handed back (delivered or
    // dropped); the difference is what it holds of the unit in progress.
    uint64_t m_Consumed = 0;
    uint64_t m_Returned = 0;
    // Time stamps of the bytes the parser still holds, where they change.
    std::deque<Stamp_t> m_Stamps;
    // An oversized unit is being dropped: the parser's next unit begins with its tail.
    bool m_Dropping = false;
    XP::CDelegate<void(const VideoAccessUnit&)> m_AccessUnits;
};

}  // namespace Cmf
