#pragma once
// Codes of the unit's media settings that are not formats of their own: which input feeds the
// unit, which IP group a stream input belongs to, the digital audio mode, and whether an output
// follows its input's format and colour or a manual setting. (The formats themselves, video
// and audio, are IpmxCommon.h's.) Values are fixed: they are stored as decimal text in the data
// model, and any value of the underlying type may arrive, so no reader relies on the listed
// values alone.

#include <cstdint>

enum InputType_e : int32_t
{
    INPUT_TYPE_NONE = 0,
    INPUT_TYPE_HDMI = 1,
    INPUT_TYPE_USBC = 2,
    INPUT_TYPE_IP_STREAM = 3,  // the kind follows inputselectionIpGroup
    INPUT_TYPE_TEST_GENERATOR = 4,
};

// The kind of stream an IP stream input takes: 1 JPEG XS over IPMX, 2 H.264/H.265.
enum InputIpGroup_e : int32_t
{
    INPUT_IP_GROUP_NONE = 0,
    INPUT_IP_GROUP_IPMX = 1,
    INPUT_IP_GROUP_AVC_HEVC = 2,
};

// The group a stored inputselectionIpGroup value selects, as the decoder and the input controller
// take it (the video path controller's rule too): 1 the IPMX group, any other value (0 included,
// kept by a database older than the schema's range) the H.264/H.265 group.
constexpr InputIpGroup_e GetInputIpGroup(uint32_t value)
{
    return value == INPUT_IP_GROUP_IPMX ? INPUT_IP_GROUP_IPMX : INPUT_IP_GROUP_AVC_HEVC;
}

// The digital audio mode derived from an audio source type; 0 and 5 leave the chips on
// their automatic choice.
enum AudioMode_e : int32_t
{
    AUDIO_MODE_NONE = 0,
    AUDIO_MODE_PCM = 1,
    AUDIO_MODE_PCM_MULTI = 2,
    AUDIO_MODE_HBR = 3,
    AUDIO_MODE_RAW = 4,
    AUDIO_MODE_AUTO = 5,
};

// 1 follows the input; any other value uses the manual setting.
enum ModeAutoManual_e : int32_t
{
    MODE_AUTO_MANUAL_NONE = 0,
    MODE_AUTO = 1,
    MODE_MANUAL = 2,
};

// 1 follows the input's colour; any other value uses the manual setting.
enum VideoColorMode_e : int32_t
{
    VIDEO_COLOR_MODE_NONE = 0,
    VIDEO_COLOR_MODE_AUTO = 1,
    VIDEO_COLOR_MODE_MANUAL = 2,
};
