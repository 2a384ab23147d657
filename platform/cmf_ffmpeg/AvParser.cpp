/*
 * Runs a libavcodec parser over a private copy of the caller's bytes. Stage fills that buffer, and
 * Parse then works through ranges of it, so one Stage can serve several Parse calls. Reset
 * replaces the parser but keeps both the codec context and the staged bytes. Parse uses the parser
 * and the context unchecked, which is why IsReady has to be true first.
 */
#include "cmf_ffmpeg/AvParser.h"

#include <cstring>

#include <log4cpp/Category.hh>

#include "cmf_ffmpeg/FfmpegLog.h"

namespace Cmf
{

namespace
{

void CloseParser(AVCodecParserContext* parser)
{
    av_parser_close(parser);
}

// avcodec_free_context also nulls the pointer it is given; here that is just the local copy, as
// the unique_ptr has already let go.
void FreeContext(AVCodecContext* context)
{
    avcodec_free_context(&context);
}

}  // namespace

AvParser::AvParser(AVCodecID codec, bool completeFrames, log4cpp::Category& log)
    : m_Codec(codec),
      m_CompleteFrames(completeFrames),
      m_Log(log),
      m_Context(nullptr, &FreeContext),
      m_Parser(nullptr, &CloseParser)
{
    FfmpegLog::Install();
    m_Context.reset(avcodec_alloc_context3(nullptr));
    if (m_Context != nullptr && codec == AV_CODEC_ID_H264)
    {
        // H.264 timing counts fields: two ticks make a frame, as the H.264 decoder sets it.
        m_Context->ticks_per_frame = 2;
    }
    Reset();
}

bool AvParser::IsReady()
{
    if (m_Parser != nullptr && m_Context != nullptr)
    {
        return true;
    }
    if (!m_MissingLogged)
    {
        m_Log.error("IsReady(): libavcodec has no parser for codec %d, dropping the stream",
                    static_cast<int>(m_Codec));
        m_MissingLogged = true;
    }
    return false;
}

void AvParser::Reset()
{
    m_Parser.reset(av_parser_init(m_Codec));
    if (m_Parser != nullptr && m_CompleteFrames)
    {
        m_Parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    }
}

void AvParser::Stage(const uint8_t* data, size_t size)
{
    m_StagedSize = size;
    m_Staging.resize(size + AV_INPUT_BUFFER_PADDING_SIZE);
    if (size > 0)
    {
        std::memcpy(m_Staging.data(), data, size);
    }
    // The buffer is reused, so resize alone does not give zeros: 40 bytes staged after 100 would
    // be followed by old data.
    std::memset(m_Staging.data() + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
}

int AvParser::Parse(size_t offset, size_t size, const uint8_t*& unit, size_t& unitSize)
{
    uint8_t* out = nullptr;
    int outSize = 0;
    unit = nullptr;
    unitSize = 0;
    // Comparing with the bytes left avoids a sum that could wrap. With 100 bytes staged, offset 60
    // passes with size 40 and fails with 41; offset 100 with size 0 passes, so the end of the
    // stream can be told.
    if (offset > m_StagedSize || size > m_StagedSize - offset)
    {
        m_Log.error("Parse(): bytes %zu to %zu are not staged (%zu are)", offset, offset + size,
                    m_StagedSize);
        return -1;
    }
    const int used =
        av_parser_parse2(m_Parser.get(), m_Context.get(), &out, &outSize, m_Staging.data() + offset,
                         static_cast<int>(size), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    unit = out;
    unitSize = outSize > 0 ? static_cast<size_t>(outSize) : 0;
    return used;
}

}  // namespace Cmf
