#pragma once
// Recognises an H.264 or H.265 stream from its access units. PutAu takes one complete access
// unit (Annex-B, as a defragmenter delivers it) and hands it on to the access-unit subscribers
// with its frame type and the stream's description (VideoCodecInfo_t: size, pixel format from
// chroma format and bit depth, frame rate from the timing information, scan type, profile,
// level, tier). When the description changes, the codec-info subscribers get the new one first,
// before the access unit that brought it.
//
// libavcodec's parser of the codec reads the parameter sets and slice headers (size, format,
// frame rate, sample aspect ratio, frame type, profile and level numbers); a small reader of the
// subclass adds what the parser does not give (level 1b of H.264; the tier, range-extension
// profile and source scan flags of H.265).
//
// Until the stream's parameter sets have been seen, access units go on with the default
// (empty) description and FRAME_TYPE_UNKNOWN, and no description is announced. An access unit
// without a slice has FRAME_TYPE_UNKNOWN.
//
// Outside input, handled safely: the parser sees a padded copy (it reads ahead of what it is
// given); an access unit over MAX_ACCESS_UNIT_SIZE is dropped with one log line; no error of
// the stream is fatal.
//
// Not thread-safe: one thread calls PutAu. Subscribers are called on that thread, inside
// PutAu; they may subscribe and unsubscribe (XP::CDelegate rules).

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C"
{
#include <libavcodec/codec_id.h>
}

#include "cmf/VideoAccessUnit.h"
#include "cmf/VideoCodecInfo.h"
#include "xp/CDelegate.h"

namespace log4cpp
{
class Category;
}

namespace Cmf
{

class AvParser;

class VideoDataExtractor
{
public:
    static constexpr size_t MAX_ACCESS_UNIT_SIZE = 4 * 1024 * 1024;

    using AccessUnitFunctor_t = XP::CFunctor<void(const VideoAccessUnit&)>;
    using CodecInfoFunctor_t = XP::CFunctor<void(const VideoCodecInfo_t&)>;

    virtual ~VideoDataExtractor();
    VideoDataExtractor(const VideoDataExtractor&) = delete;
    VideoDataExtractor& operator=(const VideoDataExtractor&) = delete;

    void PutAu(const VideoAccessUnit& au);

    // The description as known now (the default one before any parameter set).
    const VideoCodecInfo_t& GetCodecInfo() const { return m_Info; }

    size_t Subscribe(const AccessUnitFunctor_t& functor) { return m_AccessUnits.Subscribe(functor); }
    size_t Unsubscribe(const AccessUnitFunctor_t& functor) { return m_AccessUnits.Unsubscribe(functor); }
    size_t SubscribeCodecInfo(const CodecInfoFunctor_t& functor) { return m_CodecInfo.Subscribe(functor); }
    size_t UnsubscribeCodecInfo(const CodecInfoFunctor_t& functor)
    {
        return m_CodecInfo.Unsubscribe(functor);
    }

protected:
    // logCategory: the subclass's log category. Without a parser of the codec in libavcodec
    // every access unit is dropped with one log line.
    VideoDataExtractor(AVCodecID codec, const char* logCategory);

    // One NAL unit of an access unit, header first: the subclass keeps what it reads from
    // parameter sets. size may be 0.
    virtual void ReadNal(const uint8_t* nal, size_t size) = 0;
    // Whether the NAL unit is a coded slice.
    virtual bool IsSlice(const uint8_t* nal, size_t size) const = 0;
    // Completes a description whose picture part is filled: profile, level and tier from the
    // parser's numbers (FFmpeg's profile and level_idc) and what ReadNal kept; may refine the
    // scan type.
    virtual void Describe(VideoCodecInfo_t& info, int avProfile, int avLevel) const = 0;

    log4cpp::Category& m_Log;

private:
    std::unique_ptr<AvParser> m_Parser;
    VideoCodecInfo_t m_Info;
    XP::CDelegate<void(const VideoAccessUnit&)> m_AccessUnits;
    XP::CDelegate<void(const VideoCodecInfo_t&)> m_CodecInfo;
};

}  // namespace Cmf
