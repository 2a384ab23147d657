/*
 * Maps a result code to static text for logs: a linear search through one constant table, then a
 * fallback chosen by the code's numeric range.
 */
#include "codecunit/AlError.h"

namespace
{

struct ErrorText_t
{
    AL_ERR code;
    const char* text;
};

constexpr ErrorText_t ERROR_TEXTS[] = {
    {AL_SUCCESS, "Success"},
    {AL_WARN_CONCEAL_DETECT, "Damaged parts of a picture were concealed"},
    {AL_WARN_SPS_NOT_COMPATIBLE_WITH_CHANNEL_SETTINGS, "SPS not compatible with the channel settings"},
    {AL_WARN_SEI_OVERFLOW, "SEI metadata buffer was too small"},
    {AL_ERROR, "Error"},
    {AL_ERR_NO_MEMORY, "Not enough memory"},
    {AL_ERR_STREAM_OVERFLOW, "The coded picture does not fit the stream buffer"},
    {AL_ERR_WATCHDOG_TIMEOUT, "The codec unit's watchdog timed out"},
    {AL_ERR_REQUEST_MALFORMED, "The request or its settings are not valid"},
    {AL_ERR_NO_DEVICE, "No scheduler or allocator for the channel"},
    {AL_ERR_RESOURCE_UNAVAILABLE, "The coding engine is not available"},
    {AL_ERR_DECODE_FAILED, "The stream could not be decoded"},
};

}  // namespace

const char* AL_Codec_ErrorToString(AL_ERR error)
{
    for (const ErrorText_t& entry : ERROR_TEXTS)
    {
        if (entry.code == error)
        {
            return entry.text;
        }
    }
    // Only codes without a table entry get here, and the split is at 127: 0x90 (144) gives
    // "Unknown error", 50 gives "Unknown warning". Success (0) has its own entry, so it is not
    // mistaken for a warning.
    return AL_IS_ERROR_CODE(error) ? "Unknown error" : "Unknown warning";
}
