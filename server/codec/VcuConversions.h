#pragma once
// Translations between the media framework's and the system's descriptions of pictures and
// codec settings and the codec unit's control software: profiles, levels, tiers, scan types,
// chroma and picture formats, FourCCs, the frame buffers' memory formats, the rate control's
// QP ceiling, HDR10 records; hardware pictures that carry a codec-unit buffer without a copy
// (VcuPictureInfo_t) and the copies between such buffers and ordinary memory pictures; and the
// free contiguous memory the kernel reports.
//
// Stateless free functions over constant tables: no lock, any thread (the codec threads and
// callbacks call them). Failures are sentinel values (-1, 0, false, an invalid pixel format)
// or empty pictures; a few also print one line on standard output, as the codec unit's own
// tools of the system do: the texts are given with each function.

#include <cstdint>
#include <memory>

#include "cmf/Picture.h"
#include "cmf/PictureInfo.h"
#include "cmf/VideoCodecInfo.h"
#include "codec/VcuPictureInfo.h"
#include "codec/XVidCColorFormat.h"
#include "codecunit/AlDecoder.h"
#include "codecunit/AlEncSettings.h"
#include "codecunit/AlHdr.h"
#include "codecunit/AlPicFormat.h"
#include "formats/Hdr10Meta.h"

struct AL_TBuffer;

// Codec settings. An input outside the tables gives the value stated.

// Whether the codec unit encodes the profile for the codec (isAvc: H.264, else H.265).
bool CheckVcuCodecProfile(Cmf::VideoCodecInfo_t::Profile_e profile, bool isAvc);
// The codec unit's profile code (H.264 profile_idc with constraint flags, or H.265 with
// AL_PROFILE_HEVC set); -1 for profiles it has no code for.
int32_t ConvertVideoProfileToVcuProfile(Cmf::VideoCodecInfo_t::Profile_e profile);
// Whether the codec unit encodes the level for the codec.
bool CheckVcuCodecLevel(Cmf::VideoCodecInfo_t::Level_e level, bool isAvc);
// Level number x 10 (level 5.1 is 51); 0 for level 1b and outside the list.
uint8_t ConvertVideoLevelToVcuLevel(Cmf::VideoCodecInfo_t::Level_e level);
// 1 (high) for the high tier, 0 (main) for anything else.
uint8_t ConvertVideoTierToVcuTier(Cmf::VideoCodecInfo_t::Tier_e tier);
AL_ESequenceMode ConvertVideoScanTypeToVcuSequenceMode(Cmf::PictureInfo_t::ScanType_e scanType);
// 4:2:0, 4:2:2 and 4:4:4 as they are; 4:0:0 for anything else.
e_ChromaMode ConvertVideoChromaToVcuChroma(Cmf::PictureInfo_t::ChromaFormat_e chroma);
// The settings' picture-format code (AL_EPicFormat); 4:0:0 8-bit for unknown formats.
uint32_t ConvertVideoFormatToVcuPicFormat(Cmf::PictureInfo_t::PixelFormat_e format);
// The frame buffers' memory format of a semi-planar format; XVIDC_CSF_UNKNOWN for others.
XVidC_ColorFormat ConvertPixelFormatToXilinxColorFormat(Cmf::PictureInfo_t::PixelFormat_e format);
// The largest QP of a slice type. highQuality: the encoder's encode mode 1; autoBitrate: its
// automatic bit rate.
uint32_t CaculateMaxQp(e_SliceType sliceType, bool highQuality, bool autoBitrate, uint32_t bitrate);

// Pixel formats.

// FourCC (first character in the low byte) of a pixel format; 0 for formats the codec unit has
// none for, and for the planar formats with the packed (hardware) flag.
TFourCC GetVideoFormatFourCC(const Cmf::PictureInfo_t::PixelFormat_t& format);
// The semi-planar format of a chroma mode and bit depth, with the given hardware flag. A bit
// depth other than 8 or 10 prints "Unsupported bit depth <depth>" and gives PIXEL_FORMAT_NONE;
// a chroma mode other than 4:2:0 or 4:2:2 gives PIXEL_FORMAT_NONE silently.
Cmf::PictureInfo_t::PixelFormat_t ConvertToPicturePixelFormat(e_ChromaMode mode, uint8_t bitDepth,
                                                              bool hardware);

// HDR10 metadata. Only the mastering display and content light level messages are carried;
// the codec unit's other HDR messages are written absent and ignored when read.
AL_t_HDRSEIs ConvertHdr10MetaToXilinxHdr10Meta(const Hdr10Meta_t& meta);
Hdr10Meta_t ConvertXilinxHdr10MetaToHdr10Meta(const AL_t_HDRSEIs& seis);

// Pictures and buffers.

// The description of a hardware picture; null for an empty picture, a description of another
// type, or a clear hardware flag (which prints "Not Vcu HW frame").
std::shared_ptr<VcuPictureInfo_t> GetVcuPicInfoFromHwPicture(const Cmf::Picture& picture);
// The same test, then the picture's codec-unit buffer; null otherwise.
std::shared_ptr<AL_TBuffer> GetVcuFrameFromHwPicture(const Cmf::Picture& picture);
// Copies an ordinary memory picture into a codec-unit source buffer: each channel as one
// block into its plane (luma; interleaved chroma, or the two planar chroma planes), so the
// picture's line sizes must already be the buffer's pitches. False, with a line printed, when
// the FourCCs differ ("Error: the picture fourcc %08x is not the expected %08x"), the picture
// is larger than the buffer ("Error: dst buffer size %lu is less than the src buffer size
// %lu"), or a channel would run past the end of the buffer from its plane; nothing is written
// then.
[[nodiscard]] bool GetVcuFrameFromSwPicture(const Cmf::Picture& picture, std::shared_ptr<AL_TBuffer> dst);
// A decoded frame as a hardware picture, without a copy: the description takes one reference
// on the buffer (see VcuPictureInfo.h) and records the physical plane addresses and pitches;
// the time is the 90 kHz stamp of the buffer's presentation-time record (invalid without one)
// and the frame rate is left 0/1. An empty picture, with "Unsupported pixel format" or
// "Request VCU encoder buffer failed: pixmap meta not found" printed, when the decode
// information names no semi-planar 8 or 10-bit format or the buffer has no pixel map.
Cmf::Picture ConvertVcuFrameToHwPicture(AL_TBuffer* frame, t_InfoDecode* info);
// A view of a decoded frame's memory as an ordinary picture: no copy, no reference on the
// buffer (the caller keeps the buffer alive while the picture is in use); invalid time.
Cmf::Picture ConvertVcuFrameToSwPicture(AL_TBuffer* frame, t_InfoDecode* info);
// A copy of a hardware picture in newly allocated, unpadded memory; empty when the picture is
// not a hardware picture or a line is longer than its plane's pitch.
Cmf::Picture ConvertHwPictureToSwPicture(const Cmf::Picture& picture);

// Memory.

// The free contiguous (CMA) memory in kB from "/proc/meminfo"; 0 when it cannot be read.
uint32_t GetCmaFreeSizeFromSystem();
