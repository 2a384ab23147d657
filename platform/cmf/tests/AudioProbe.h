#pragma once
// Test support for coded audio, with ffprobe and ffmpeg as the independent readers: what
// ffprobe finds in a file, and the pitch of a tone as ffmpeg decodes it. A missing tool or an
// unreadable file fails the test that asked (GoogleTest failure), it never skips.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "cmf/tests/MediaClips.h"
#include "testing/SoxTone.h"

namespace Cmf
{
namespace Test
{

struct ProbedAudio_t
{
    std::string codec;    // "aac"
    std::string profile;  // "LC"
    unsigned sampleRate = 0;
    unsigned channels = 0;
    bool operator==(const ProbedAudio_t&) const = default;
};

inline void PrintTo(const ProbedAudio_t& a, std::ostream* os)
{
    *os << a.codec << " " << a.profile << " " << a.sampleRate << " Hz " << a.channels << " ch";
}

// The first audio stream of a file as ffprobe describes it; empty fields when it finds none.
inline ProbedAudio_t ProbeAudio(const std::string& path)
{
    ProbedAudio_t probed;
    const std::optional<std::string> out = RunTool(
        {"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
         "stream=codec_name,profile,sample_rate,channels", "-of", "default=noprint_wrappers=1", path});
    if (!out)
    {
        ADD_FAILURE() << "ffprobe could not read " << path;
        return probed;
    }
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);)
    {
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
        {
            continue;
        }
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "codec_name")
        {
            probed.codec = value;
        }
        else if (key == "profile")
        {
            probed.profile = value;
        }
        else if (key == "sample_rate")
        {
            probed.sampleRate = static_cast<unsigned>(std::stoul(value));
        }
        else if (key == "channels")
        {
            probed.channels = static_cast<unsigned>(std::stoul(value));
        }
    }
    return probed;
}

// The pitch in Hz of the tone in the first channel of a coded file, as ffmpeg decodes it: the
// strongest frequency of the decoded samples after the first `skipSeconds` (the coder's
// start-up), at the file's own rate. A spectrum rather than a count of zero crossings, which
// every click of a block dropped on a loaded machine raises. 0 with a failure when nothing
// decodes.
inline double DecodedToneHz(const std::string& path, double skipSeconds = 0.1)
{
    const ProbedAudio_t probed = ProbeAudio(path);
    const std::optional<std::string> pcm = RunTool(
        {"ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-af", "pan=mono|c0=c0", "-f", "s16le", "-"});
    if (!pcm || probed.sampleRate == 0)
    {
        ADD_FAILURE() << "ffmpeg could not decode " << path;
        return 0;
    }
    std::vector<int16_t> words(pcm->size() / 2);
    std::memcpy(words.data(), pcm->data(), words.size() * 2);
    const size_t first = static_cast<size_t>(skipSeconds * probed.sampleRate);
    if (words.size() <= first + probed.sampleRate / 10)
    {
        ADD_FAILURE() << path << " decodes to only " << words.size() << " samples";
        return 0;
    }
    std::vector<double> samples(words.begin() + static_cast<std::ptrdiff_t>(first), words.end());
    return SoxTone::PeakHz(samples, probed.sampleRate);
}

}  // namespace Test
}  // namespace Cmf
