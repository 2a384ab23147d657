// libFuzzer target: the SDP parser on any text, then the writer on what it read. Every line the
// writer renders is one SDP field ending in CRLF, and reading and rendering again settles after
// one round (a code the writer cannot express, such as an unknown channel count, is written in
// the form the parser then reads as the standard's default).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmf/Sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Cmf::Sdp sdp;
    if (!sdp.SetMessage(std::string(reinterpret_cast<const char*>(data), size)))
    {
        if (!sdp.GetVideoInfo().empty() || !sdp.GetAudioInfo().empty())
        {
            std::abort();
        }
        return 0;
    }
    const std::string written = sdp.GetMessage();
    for (size_t line = 0; line < written.size();)
    {
        const size_t end = written.find("\r\n", line);
        if (end == std::string::npos || end < line + 2 || written[line + 1] != '=' ||
            written.find_first_of("\r\n", line) != end)
        {
            std::abort();
        }
        line = end + 2;
    }
    Cmf::Sdp again;
    if (!again.SetMessage(written) || again.GetVideoInfo().size() != sdp.GetVideoInfo().size() ||
        again.GetAudioInfo().size() != sdp.GetAudioInfo().size())
    {
        std::abort();
    }
    const std::string settled = again.GetMessage();
    Cmf::Sdp third;
    if (!third.SetMessage(settled) || third.GetMessage() != settled)
    {
        std::abort();
    }
    (void)sdp.GetVideoMessage();
    (void)sdp.GetAudioMessage();
    return 0;
}
