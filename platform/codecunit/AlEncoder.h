#pragma once
// The codec unit's H.264/H.265 encoding channel as its control software offers it (this stand-in of
// it), over libavcodec with Debian's x264 and x265.
//
//   AL_TEncSettings settings;
//   AL_Settings_SetDefaults(&settings);
//   ... write the channel's parameters ...
//   AL_Settings_SetDefaultParam(&settings);
//   if (AL_Settings_CheckValidity(&settings, &settings.tChParam[0], stdout) != 0) ...
//   if (AL_Settings_CheckCoherency(&settings, &settings.tChParam[0], fourCC, stdout) == -1) ...
//   AL_HEncoder encoder = nullptr;
//   AL_ERR error = AL_Encoder_Create(&encoder, scheduler, allocator, &settings, {&OnEncoded, this});
//   ... give it stream buffers (AL_Encoder_PutStreamBuffer) and sources (AL_Encoder_Process) ...
//
// The channel: AL_Encoder_Process queues a source picture (the codec unit's layout: NV12, NV16, or
// XV15 and XV20, which are unpacked first) and returns; a thread of the channel encodes it, writes
// the coded picture into stream buffers the application gave it and calls the end-of-encoding
// callback with (stream buffer, source). The stream buffer's stream metadata (type 1) lists the
// picture's sections in order: the first holds the access-unit delimiter and any parameter sets and
// prefix SEI (flag 8), then one section per slice and per other unit (filler data: flag 0x20), and
// last an empty section with flag 4 (the picture ends). With per-slice output (bSubframeLatency)
// each slice comes in a callback and a stream buffer of its own, the first with the flag-8 section,
// the last with the flag-4 one. The source is the buffer given to Process, with its metadata (its
// presentation time among them); the channel holds a reference on it until its picture was
// delivered. The callback's `layer` is 0.
//
// A null source flushes: the pictures still in the encoder are delivered, then the callback comes
// once with (null, null), and the channel takes new sources as a new stream. During a callback
// AL_Encoder_GetLastError says how the picture went: AL_SUCCESS, or an error with nothing written
// (AL_ERR_STREAM_OVERFLOW for a picture or slice larger than its stream buffer: the stand-in never
// writes outside a buffer, and drops the rest of that picture). The application gives each stream
// buffer back with AL_Encoder_PutStreamBuffer when it has read it; the channel waits for one when
// it has none.
//
// The settings (AlEncSettings.h) say what is coded. The stand-in codes on one core, with x264's
// "superfast" and x265's "ultrafast" presets tuned for zero latency.
//
// Thread rules: Process, PutStreamBuffer, RestartGop, SetHDRSEIs and GetLastError from any thread;
// the callback runs on the channel's thread "QVL-AlEnc" and may call them; Destroy from any thread
// but the callback's, after which no callback comes.

#include "codecunit/AlBuffer.h"
#include "codecunit/AlEncSettings.h"
#include "codecunit/AlError.h"
#include "codecunit/AlScheduler.h"

struct AL_TEncoder;
using AL_HEncoder = AL_TEncoder*;

using AL_FuncEndEncoding = void (*)(void* userParam, AL_TBuffer* stream, const AL_TBuffer* source, int layer);
struct AL_CB_EndEncoding
{
    AL_FuncEndEncoding func = nullptr;
    void* userParam = nullptr;
};

// Creates the channel. Above 127: no channel (the handle stays null): AL_ERR_NO_DEVICE without a
// scheduler or an allocator, AL_ERR_REQUEST_MALFORMED for settings that do not pass the checks or
// no callback, AL_ERR_RESOURCE_UNAVAILABLE when libavcodec cannot open the codec, or the value of
// the failure switch "encoder-create".
[[nodiscard]] AL_ERR AL_Encoder_Create(AL_HEncoder* encoder, AL_IEncScheduler* scheduler,
                                       AL_TAllocator* allocator, const AL_TEncSettings* settings,
                                       AL_CB_EndEncoding callback);
void AL_Encoder_Destroy(AL_HEncoder encoder);
// Queues a source (or a flush); false (one log line) for a null handle, a source whose FourCC or
// size is not the settings', a QP table (not offered), or the failure switch "encoder-process".
[[nodiscard]] bool AL_Encoder_Process(AL_HEncoder encoder, AL_TBuffer* source, AL_TBuffer* qpTable);
// Gives the channel a stream buffer (it takes a reference); false for a null handle or buffer, or a
// buffer without stream metadata.
[[nodiscard]] bool AL_Encoder_PutStreamBuffer(AL_HEncoder encoder, AL_TBuffer* stream);
// The HDR SEI messages written with the pictures (the settings' SEI flags say which); they take
// effect for the stream that begins after the next flush when pictures were already queued.
[[nodiscard]] bool AL_Encoder_SetHDRSEIs(AL_HEncoder encoder, const AL_t_HDRSEIs* seis);
// The next picture queued begins a new GOP (an IDR picture).
[[nodiscard]] bool AL_Encoder_RestartGop(AL_HEncoder encoder);
// See above; AL_ERR_REQUEST_MALFORMED for a null handle.
[[nodiscard]] AL_ERR AL_Encoder_GetLastError(AL_HEncoder encoder);
