#pragma once
// Unit-wide codes that drivers take from the controllers: the unit mode, the kind of the
// selected input and the digital audio mode. Values are fixed: they are stored as decimal
// text in the data model, and any value of the underlying type may arrive.

#include <cstdint>

// The side of the link the unit is on; 0 and 3 are invalid.
enum UnitMode_e : int32_t
{
    UNIT_MODE_NONE = 0,
    UNIT_MODE_RECEIVER = 1,
    UNIT_MODE_TRANSMITTER = 2,
    UNIT_MODE_INVALID = 3,
};

enum InputType_e : int32_t
{
    INPUT_TYPE_NONE = 0,
    INPUT_TYPE_HDMI = 1,
    INPUT_TYPE_USBC = 2,
    INPUT_TYPE_IP_STREAM = 3,  // the kind follows inputselectionIpGroup
    INPUT_TYPE_TEST_GENERATOR = 4,
};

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
