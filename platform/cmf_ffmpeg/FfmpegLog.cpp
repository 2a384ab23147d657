/*
 * Filters FFmpeg's messages by level, formats them into one bounded line and passes them to
 * log4cpp; a separate helper turns error codes into text.
 */
#include "cmf_ffmpeg/FfmpegLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C"
{
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <log4cpp/Category.hh>

namespace Cmf
{

namespace
{

log4cpp::Category& FfmpegLogCategory()
{
    static log4cpp::Category& log = log4cpp::Category::getInstance("qvl.cmf_ffmpeg.FfmpegLog");
    return log;
}

void Forward(void* context, int level, const char* format, va_list args)
{
    // A custom callback replaces FFmpeg's default one, which makes this check itself, so
    // av_log_set_level has an effect only through this test. Larger numbers mean less severe
    // messages.
    if (level > av_log_get_level())
    {
        return;
    }
    const bool fatal = level <= AV_LOG_FATAL;
    if (!fatal && !FfmpegLogCategory().isDebugEnabled())
    {
        return;
    }
    char line[512];
    // Set afresh for each call, so even the continuation of a partial line gets FFmpeg's context
    // prefix.
    int prefix = 1;
    av_log_format_line2(context, level, format, args, line, sizeof(line), &prefix);
    const size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n')
    {
        line[length - 1] = '\0';
    }
    if (fatal)
    {
        FfmpegLogCategory().error("Forward(): %s", line);
    }
    else
    {
        FfmpegLogCategory().debug("Forward(): %s", line);
    }
}

}  // namespace

void FfmpegLog::Install()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(&Forward); });
}

std::string FfmpegLog::ErrorText(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

}  // namespace Cmf
