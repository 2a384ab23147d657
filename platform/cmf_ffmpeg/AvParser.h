#pragma once
// One libavcodec parser of H.264 or H.265 with its codec context, as the recognisers use it.
// libavcodec's parsers read up to AV_INPUT_BUFFER_PADDING_SIZE bytes past what they are given, so
// bytes are parsed only from this object's staging buffer, which copies them and pads them with
// zeros: nothing past the caller's bytes is ever read. Internal to this library.
//
// The parser may be missing from the libavcodec build: IsReady then says so, with one error line
// in the owner's log category the first time. Not thread-safe; one owner.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

extern "C"
{
#include <libavcodec/avcodec.h>
}

namespace log4cpp
{
class Category;
}

namespace Cmf
{

class AvParser
{
public:
    // completeFrames: every Parse is one whole access unit (the parser only reads it); otherwise
    // the parser finds where access units end.
    AvParser(AVCodecID codec, bool completeFrames, log4cpp::Category& log);

    // A parser and a context exist; logs once when not.
    [[nodiscard]] bool IsReady();
    // A fresh parser: what the old one held of an unfinished access unit is gone.
    void Reset();

    // Copies size bytes into the staging buffer (replacing what it held) for the Parse calls.
    void Stage(const uint8_t* data, size_t size);
    // Parses the staged bytes [offset, offset + size); size 0 tells the end of the stream. Returns
    // the bytes taken (negative on a parser error, or when the range is not staged) and the access
    // unit completed by them in unit/unitSize (unitSize 0 when none), valid until the next call.
    // Call only when IsReady.
    int Parse(size_t offset, size_t size, const uint8_t*& unit, size_t& unitSize);

    // What the parser read of the last access unit (size, format, frame type, field order).
    const AVCodecParserContext& Parsed() const { return *m_Parser; }
    // What the parser learnt of the stream (profile, level, frame rate, sample aspect ratio).
    const AVCodecContext& Context() const { return *m_Context; }

private:
    const AVCodecID m_Codec;
    const bool m_CompleteFrames;
    log4cpp::Category& m_Log;
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> m_Context;
    std::unique_ptr<AVCodecParserContext, void (*)(AVCodecParserContext*)> m_Parser;
    std::vector<uint8_t> m_Staging;  // the staged bytes, then the padding
    size_t m_StagedSize = 0;
    bool m_MissingLogged = false;
};

}  // namespace Cmf
