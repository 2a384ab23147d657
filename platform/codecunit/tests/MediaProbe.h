#pragma once
// What ffprobe and ffmpeg say of a coded stream, for the codec unit's tests: the stream's codec,
// size, sampling and profile, each frame's key flag and side data, and the MD5 of each decoded
// frame (ffmpeg's framemd5 in a chosen pixel format). A tool that cannot run fails the test.

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmf/tests/MediaTools.h"

struct Probe_t
{
    std::string codec;
    int width = 0;
    int height = 0;
    std::string pixelFormat;
    std::string profile;
    int level = 0;
    std::vector<bool> keyFrames;                     // one per frame, in presentation order
    std::vector<std::string> pictureTypes;           // "I", "P", "B" per frame
    std::vector<std::vector<std::string>> sideData;  // the side-data types of each frame
};

// ffprobe's -show_frames of the file's first video stream.
inline Probe_t ProbeStream(const std::string& path)
{
    Probe_t probe;
    const auto text = Cmf::Test::RunTool(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_streams", "-show_frames", "-show_entries",
         "stream=codec_name,width,height,pix_fmt,profile,level:frame=key_frame,"
         "pict_type:"
         "side_data=side_data_type",
         path});
    if (!text)
    {
        ADD_FAILURE() << "ffprobe failed on " << path << " (tools/install-deps installs it)";
        return probe;
    }
    std::istringstream lines(*text);
    std::string line;
    std::string section;
    while (std::getline(lines, line))
    {
        if (line == "[STREAM]" || line == "[FRAME]")
        {
            section = line;
            if (line == "[FRAME]")
            {
                probe.sideData.emplace_back();
            }
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
        {
            continue;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (section == "[STREAM]")
        {
            if (key == "codec_name")
                probe.codec = value;
            else if (key == "width")
                probe.width = std::stoi(value);
            else if (key == "height")
                probe.height = std::stoi(value);
            else if (key == "pix_fmt")
                probe.pixelFormat = value;
            else if (key == "profile")
                probe.profile = value;
            else if (key == "level")
                probe.level = std::stoi(value);
        }
        else if (section == "[FRAME]")
        {
            if (key == "key_frame")
                probe.keyFrames.push_back(value == "1");
            else if (key == "pict_type")
                probe.pictureTypes.push_back(value);
            else if (key == "side_data_type")
                probe.sideData.back().push_back(value);
        }
    }
    return probe;
}

// ffprobe -count_frames: the frames a decoder makes of the stream.
inline int CountFrames(const std::string& path)
{
    const auto text = Cmf::Test::RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                                          "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path});
    if (!text || text->empty())
    {
        ADD_FAILURE() << "ffprobe -count_frames failed on " << path;
        return -1;
    }
    return std::stoi(*text);
}

// The MD5 of every decoded frame in `pixelFormat`, in output order (ffmpeg -f framemd5).
inline std::vector<std::string> FrameMd5s(const std::string& path, const std::string& pixelFormat)
{
    std::vector<std::string> md5s;
    const auto text = Cmf::Test::RunTool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path,
                                          "-pix_fmt", pixelFormat, "-f", "framemd5", "-"});
    if (!text)
    {
        ADD_FAILURE() << "ffmpeg -f framemd5 failed on " << path;
        return md5s;
    }
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.empty() || line[0] == '#')
        {
            continue;
        }
        md5s.push_back(line.substr(line.find_last_of(", ") + 1));
    }
    return md5s;
}
