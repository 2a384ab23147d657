/*
 * Holds the capability texts of the senders as ready-made JSON and hands out a plain pointer to
 * each. The two video texts are joined from a shared head and tail when the program starts; the
 * audio and ancillary texts are literals. There is no parsing or checking here, so an edit has to
 * keep the JSON valid by hand.
 */
#include "nmos/NmosConstraintSets.h"

#include <string>

namespace
{

// The two video sets differ in the media type only, which stands between these two parts.
const char* const VIDEO_SET_HEAD =
    R"({"constraint_sets": [{)"
    R"("urn:x-nmos:cap:meta:label": "1080p Format Group as per VSF TR-05:2018", )"
    R"("urn:x-nmos:cap:meta:preference": 0, )"
    R"("urn:x-nmos:cap:meta:enabled": true, )"
    R"("urn:x-nmos:cap:format:media_type": {"enum": [")";
// Adjacent literals are joined without a separator, so each piece carries its own comma and blank.
const char* const VIDEO_SET_TAIL =
    R"("]}, )"
    R"("urn:x-nmos:cap:format:frame_width": {"enum": [1280, 1920, 3840, 4096]}, )"
    R"("urn:x-nmos:cap:format:frame_height": {"enum": [720, 1080, 2160, 2304]}, )"
    R"("urn:x-nmos:cap:format:grain_rate": {"enum": [)"
    R"({"numerator": 24000, "denominator": 1001}, {"numerator": 24, "denominator": 1}, )"
    R"({"numerator": 25, "denominator": 1}, {"numerator": 30000, "denominator": 1001}, )"
    R"({"numerator": 30, "denominator": 1}, {"numerator": 50, "denominator": 1}, )"
    R"({"numerator": 60000, "denominator": 1001}, {"numerator": 60, "denominator": 1}]}, )"
    R"("urn:x-nmos:cap:format:interlace_mode": {"enum": ["progressive"]}, )"
    R"("urn:x-nmos:cap:format:color_sampling": {"enum": ["YCbCr-4:2:0", "YCbCr-4:2:2", "YCbCr-4:4:4", "RGB"]}, )"
    R"("urn:x-nmos:cap:format:component_depth": {"enum": [8, 10]}}]})";

// The head ends with an opening quote and the tail begins with the closing one, so the bare media
// type goes between them: "enum": ["video/jxsv"].
const std::string JPEGXS_SET = std::string(VIDEO_SET_HEAD) + "video/jxsv" + VIDEO_SET_TAIL;
const std::string H264_SET = std::string(VIDEO_SET_HEAD) + "video/H264" + VIDEO_SET_TAIL;

const char* const AUDIO_SET =
    R"({"constraint_sets": [{)"
    R"("urn:x-nmos:cap:meta:label": "Audio Format Group", )"
    R"("urn:x-nmos:cap:meta:preference": 0, )"
    R"("urn:x-nmos:cap:meta:enabled": true, )"
    R"("urn:x-nmos:cap:format:media_type": {"enum": ["audio/L24", "audio/L20", "audio/L16"]}, )"
    R"("urn:x-nmos:cap:format:channel_count": {"enum": [2]}, )"
    R"("urn:x-nmos:cap:format:sample_rate": {"enum": [)"
    R"({"numerator": 44100, "denominator": 1}, {"numerator": 48000, "denominator": 1}]}, )"
    R"("urn:x-nmos:cap:format:sample_depth": {"enum": [16, 20, 24]}}]})";

// Constrains the media type alone; no frame size or rate is stated for ancillary data.
const char* const ANC_SET = R"({"constraint_sets": [{)"
                            R"("urn:x-nmos:cap:meta:label": "Default ANC sender capabilities", )"
                            R"("urn:x-nmos:cap:meta:preference": 100, )"
                            R"("urn:x-nmos:cap:meta:enabled": true, )"
                            R"("urn:x-nmos:cap:format:media_type": {"enum": ["video/smpte291"]}}]})";

}  // namespace

const char* GetVideoSenderConstraintJpegxs()
{
    // The string is const and lives until the program ends, so the pointer stays valid. It is
    // built during static initialisation, so no other file's static initialiser may rely on it.
    return JPEGXS_SET.c_str();
}

const char* GetVideoSenderConstraintH264()
{
    return H264_SET.c_str();
}

const char* GetAudioSenderConstraintDefault()
{
    return AUDIO_SET;
}

const char* GetAncSenderConstraintDefault()
{
    return ANC_SET;
}
