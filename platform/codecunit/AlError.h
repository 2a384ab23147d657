#pragma once
// Result codes of the codec unit's control software (this stand-in of it): 0 is success, 1 to 127
// are warnings (the work was done, with a remark), above 127 are errors (the work was not done).
// Every operation that reports an AL_ERR uses these; AL_Codec_ErrorToString gives the log text.

#include <cstdint>

using AL_ERR = uint32_t;

constexpr AL_ERR AL_SUCCESS = 0;
// A picture was decoded, with damaged parts concealed.
constexpr AL_ERR AL_WARN_CONCEAL_DETECT = 1;
// The stream's sequence header asks for more than the channel was set up for: its pictures are
// not decoded.
constexpr AL_ERR AL_WARN_SPS_NOT_COMPATIBLE_WITH_CHANNEL_SETTINGS = 5;
// An SEI message was larger than the room kept for it and was dropped.
constexpr AL_ERR AL_WARN_SEI_OVERFLOW = 6;
constexpr AL_ERR AL_ERROR = 0x80;
constexpr AL_ERR AL_ERR_NO_MEMORY = 0x87;
// A coded picture (or slice) does not fit its stream buffer, in bytes or in sections.
constexpr AL_ERR AL_ERR_STREAM_OVERFLOW = 0x88;
// The codec unit did not finish a picture in time.
constexpr AL_ERR AL_ERR_WATCHDOG_TIMEOUT = 0x8B;
// Arguments or settings the channel cannot work with.
constexpr AL_ERR AL_ERR_REQUEST_MALFORMED = 0x8C;
// No scheduler or no allocator was handed to the channel.
constexpr AL_ERR AL_ERR_NO_DEVICE = 0x8D;
// The coding engine behind the channel could not be opened.
constexpr AL_ERR AL_ERR_RESOURCE_UNAVAILABLE = 0x8E;
// Stream data that could not be decoded into a picture.
constexpr AL_ERR AL_ERR_DECODE_FAILED = 0xA2;

constexpr bool AL_IS_ERROR_CODE(AL_ERR error)
{
    return error > 127;
}
constexpr bool AL_IS_WARNING_CODE(AL_ERR error)
{
    return error > 0 && error <= 127;
}

// The text for a code; codes without one of their own give "Unknown error" or "Unknown warning".
// The text is static.
const char* AL_Codec_ErrorToString(AL_ERR error);
