#pragma once
// The codec unit's H.264/H.265 decoder as its control software offers it (this stand-in of it),
// over libavcodec's h264 and hevc decoders.
//
//   AL_TDecSettings settings;
//   AL_DecSettings_SetDefaults(&settings);
//   ... codec, input mode, latency settings ...
//   AL_DecSettings_CheckValidity / AL_DecSettings_CheckCoherency
//   AL_HDecoder decoder = nullptr;
//   AL_ERR error = AL_Decoder_Create(&decoder, scheduler, allocator, &settings, &callbacks);
//   ... AL_Decoder_PushStreamBuffer for each piece of the stream, AL_Decoder_Flush at the end ...
//
// Input: in mode AL_DEC_UNSPLIT_INPUT the pushed buffers are pieces of an Annex-B byte stream cut
// anywhere; the channel finds the access units (one is decoded when the next begins, or at the
// flush). In mode AL_DEC_SPLIT_INPUT they are whole access units, or pieces of one of which the
// last is pushed with AL_STREAM_BUF_FLAG_ENDOFFRAME. The channel copies what it needs and drops its
// reference on a pushed buffer at once, so a small pool of stream buffers keeps flowing. An access
// unit carries the presentation-time record (metadata type 10) of the buffer that held its first
// byte.
//
// Output, on the channel's thread "QVL-AlDec", for each decoded picture in display order:
//   1. resolution found, before the first picture: the stream's size, sampling, profile and level,
//      the number of buffers the channel fills ahead of display (2) and the size of one; the
//      application answers with display buffers of that size and the FourCC of AL_GetDecFourCC
//      (AL_Decoder_PutDisplayPicture). An error code above 127 from it stops the output of pictures
//      (each later one is reported through the error callback).
//   2. end of parsing (frame, parsing id 0): the frame the picture goes into carries handle metadata
//      (type 5) with one processed handle (state 1) whose buffer holds the access unit's
//      presentation-time record (the stream buffer itself went back to its pool already).
//   3. end of decoding (frame), then display (frame, information): the picture in the frame's
//      FourCC layout (NV12, NV16, XV15, XV20), its HDR metadata (type 7: colour description,
//      transfer characteristics, matrix, and the mastering-display and content-light SEI of the
//      picture) written into the frame's record. Output id 1; picture structure 0 (a frame), or 3
//      or 4 for both fields of an interlaced picture in one frame.
// The channel waits for a display buffer when it has none; a buffer put back is the channel's to
// overwrite, whoever still holds a reference on it (as on the codec unit). AL_Decoder_Flush decodes
// what is left and ends with a display call without frame and information; the channel then takes
// a new stream.
//
// Errors: stream data that yields no picture (garbage, slices without their sequence header) calls
// the error callback with AL_ERR_DECODE_FAILED (0xA2); a picture whose sequence header does not fit
// the size found first (or the stream settings given for split input) is not shown and reports
// AL_WARN_SPS_NOT_COMPATIBLE_WITH_CHANNEL_SETTINGS (5) through the error callback and as the
// channel's error; a picture with concealed damage is shown with AL_WARN_CONCEAL_DETECT as its
// error. AL_Decoder_GetFrameError gives a frame's error, or the channel's last one for a null frame.
//
// Settings that tune the codec unit's latency (decoding unit, low-latency flag, early callback,
// low-latency parsing) do not change what the stand-in does; DPB mode AL_DPB_NO_REORDERING shows
// pictures in decoding order. The parsed-SEI callback is never called.
//
// Thread rules: Push, Flush, PutDisplayPicture and GetFrameError from any thread (the callbacks may
// call them); Destroy from any thread but the channel's, after which no callback comes.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "codecunit/AlBuffer.h"
#include "codecunit/AlError.h"
#include "codecunit/AlPicFormat.h"
#include "codecunit/AlScheduler.h"

enum AL_ECodec : int32_t
{
    AL_CODEC_AVC = 0,
    AL_CODEC_HEVC = 1,
};

enum AL_EDecInputMode : int32_t
{
    AL_DEC_UNSPLIT_INPUT = 0,  // pieces of a byte stream
    AL_DEC_SPLIT_INPUT = 1,    // whole access units
};

enum AL_EDecUnit : int32_t
{
    AL_AU_UNIT = 0,
    AL_VCL_NAL_UNIT = 1,
};

enum AL_EDpbMode : int32_t
{
    AL_DPB_NORMAL = 0,
    AL_DPB_NO_REORDERING = 1,
};

enum AL_ESequenceMode : int32_t
{
    AL_SM_UNKNOWN = 0,
    AL_SM_PROGRESSIVE = 1,
    AL_SM_INTERLACED = 2,
};

enum AL_EPicStruct : int32_t
{
    AL_PS_FRM = 0,
    AL_PS_TOP_FLD = 1,
    AL_PS_BOT_FLD = 2,
    AL_PS_TOP_FLD_BOT_FLD = 3,
    AL_PS_BOT_FLD_TOP_FLD = 4,
};

// Push flags.
constexpr uint8_t AL_STREAM_BUF_FLAG_UNKNOWN = 0;
constexpr uint8_t AL_STREAM_BUF_FLAG_ENDOFSLICE = 0x02;
constexpr uint8_t AL_STREAM_BUF_FLAG_ENDOFFRAME = 0x04;

// A stream as its sequence header describes it.
struct AL_TStreamSettings
{
    AL_TDimension tDim;
    e_ChromaMode eChroma = AL_CHROMA_4_2_0;
    int32_t iBitDepth = 0;
    int32_t iLevel = 0;
    int32_t iProfileIdc = 0;
    AL_ESequenceMode eSequenceMode = AL_SM_UNKNOWN;
};

struct AL_TCropInfo
{
    bool bCropping = false;
    uint32_t uCropOffsetLeft = 0;
    uint32_t uCropOffsetRight = 0;
    uint32_t uCropOffsetTop = 0;
    uint32_t uCropOffsetBottom = 0;
};

// What the display callback says of a picture.
struct t_InfoDecode
{
    AL_TDimension tDim;
    AL_TCropInfo tCrop;
    e_ChromaMode eChromaMode = AL_CHROMA_4_2_0;
    uint8_t uBitDepthY = 8;
    uint8_t uBitDepthC = 8;
    AL_EFbStorageMode eFbStorageMode = AL_FB_RASTER;
    AL_EPicStruct ePicStruct = AL_PS_FRM;
    uint32_t uOutputID = 1;
};

struct AL_TDecSettings
{
    AL_ECodec eCodec = AL_CODEC_AVC;
    AL_EDecInputMode eInputMode = AL_DEC_UNSPLIT_INPUT;
    bool bLowLatencyParsing = false;
    // What split input says ahead of the stream (zero size: nothing).
    AL_TStreamSettings tStream;
    AL_EDecUnit eDecUnit = AL_AU_UNIT;
    AL_EDpbMode eDpbMode = AL_DPB_NORMAL;
    bool bLowLat = false;
    bool bEarlyCallback = false;
    AL_EFbStorageMode eFBStorageMode = AL_FB_RASTER;
    bool bFrameBufferCompression = false;
};

using AL_CB_EndParsingFunc = void (*)(AL_TBuffer* frame, void* userParam, int parsingId);
using AL_CB_EndDecodingFunc = void (*)(AL_TBuffer* frame, void* userParam);
using AL_CB_DisplayFunc = void (*)(AL_TBuffer* frame, t_InfoDecode* info, void* userParam);
using AL_CB_ResolutionFoundFunc = AL_ERR (*)(int bufferNumber, int bufferSize,
                                             const AL_TStreamSettings* settings, const AL_TCropInfo* crop,
                                             void* userParam);
using AL_CB_ParsedSeiFunc = void (*)(bool prefix, int payloadType, uint8_t* payload, int size,
                                     void* userParam);
using AL_CB_DecoderErrorFunc = void (*)(AL_ERR error, void* userParam);

// Each callback with its user data; a missing function is not called (display is required).
struct AL_TDecCallBacks
{
    struct
    {
        AL_CB_EndParsingFunc func = nullptr;
        void* userParam = nullptr;
    } endParsingCB;
    struct
    {
        AL_CB_EndDecodingFunc func = nullptr;
        void* userParam = nullptr;
    } endDecodingCB;
    struct
    {
        AL_CB_DisplayFunc func = nullptr;
        void* userParam = nullptr;
    } displayCB;
    struct
    {
        AL_CB_ResolutionFoundFunc func = nullptr;
        void* userParam = nullptr;
    } resolutionFoundCB;
    struct
    {
        AL_CB_ParsedSeiFunc func = nullptr;
        void* userParam = nullptr;
    } parsedSeiCB;
    struct
    {
        AL_CB_DecoderErrorFunc func = nullptr;
        void* userParam = nullptr;
    } errorCB;
};

void AL_DecSettings_SetDefaults(AL_TDecSettings* settings);
// The number of errors (an unknown codec, input mode, decoding unit, DPB mode or storage mode, a
// compressed frame buffer, stream settings with a negative size, a chroma mode other than 4:2:0 or
// 4:2:2, or a bit depth other than 0, 8 and 10), each written to `out` (when given) and logged.
[[nodiscard]] int AL_DecSettings_CheckValidity(AL_TDecSettings* settings, FILE* out);
// Corrects the low-latency flag and the early callback, which need DPB mode no reordering, and
// returns the number of corrections; -1 (fatal) for a decoding unit of VCL NAL units with a normal
// DPB.
[[nodiscard]] int AL_DecSettings_CheckCoherency(AL_TDecSettings* settings, FILE* out);

struct AL_TDecoder;
using AL_HDecoder = AL_TDecoder*;

// Creates the channel. Above 127: no channel (the handle stays null): AL_ERR_NO_DEVICE without a
// scheduler or an allocator, AL_ERR_REQUEST_MALFORMED for settings that do not pass the checks or
// no display callback, AL_ERR_RESOURCE_UNAVAILABLE when libavcodec has no such decoder, or the
// value of the failure switch "decoder-create".
[[nodiscard]] AL_ERR AL_Decoder_Create(AL_HDecoder* decoder, AL_IDecScheduler* scheduler,
                                       AL_TAllocator* allocator, AL_TDecSettings* settings,
                                       AL_TDecCallBacks* callbacks);
void AL_Decoder_Destroy(AL_HDecoder decoder);
// Queues `size` bytes of the buffer; false (one log line) for a null handle or buffer, more bytes
// than the buffer holds, or the failure switch "decoder-push".
[[nodiscard]] bool AL_Decoder_PushStreamBuffer(AL_HDecoder decoder, AL_TBuffer* buffer, size_t size,
                                               uint8_t flags);
void AL_Decoder_Flush(AL_HDecoder decoder);
// Hands a display buffer to the channel (it takes a reference).
void AL_Decoder_PutDisplayPicture(AL_HDecoder decoder, AL_TBuffer* frame);
[[nodiscard]] AL_ERR AL_Decoder_GetFrameError(AL_HDecoder decoder, AL_TBuffer* frame);
// The smallest pitch of a decoded frame's lines; as AL_EncGetMinPitch.
int32_t AL_Decoder_GetMinPitch(int32_t width, uint8_t bitDepth, AL_EFbStorageMode storage);
