#pragma once
// The settings of the codec unit's H.264/H.265 encoding channel (this stand-in of its control
// software) and their checks; the channel itself is AlEncoder.h.
//
// What the settings steer on the stand-in: size, frame rate and clock ratio, rate control (constant
// QP, CBR, VBR, low latency, capped VBR) with target and maximum bit rate, CPB size and initial
// delay, QP range, GOP length (every GOP begins with an IDR picture; a shorter IDR frequency
// shortens it), B pictures (pyramidal and adaptive GOP modes; none in the low-delay modes),
// gradual decoder refresh (periodic intra refresh instead of IDR pictures after the first), slices,
// profile (a ceiling: the codec signals the lowest profile that carries the stream), level, tier
// (H.265), colour description and, for H.265, the HDR10 SEI messages. Carried but not applied:
// maximum picture sizes, QP control and QP tables, recovery-point frequency, source prefetch.
//
// Stateless functions; any thread.

#include <cstdint>
#include <cstdio>

#include "codecunit/AlHdr.h"
#include "codecunit/AlPicFormat.h"

// Profiles: H.264 profile_idc in bits 0-7 with its constraint flags from bit 8 (bit 11: intra only);
// H.265 general_profile_idc in bits 0-7 with bit 24 set and its constraint flags in bits 15-23
// (bit 17: intra only).
constexpr uint32_t AL_PROFILE_HEVC = 0x1000000;
constexpr uint32_t AL_PROFILE_AVC_BASELINE = 66;
constexpr uint32_t AL_PROFILE_AVC_MAIN = 77;
constexpr uint32_t AL_PROFILE_AVC_HIGH = 100;
constexpr uint32_t AL_PROFILE_AVC_HIGH10 = 110;
constexpr uint32_t AL_PROFILE_AVC_HIGH_422 = 122;
constexpr uint32_t AL_PROFILE_HEVC_MAIN = AL_PROFILE_HEVC | 1;
constexpr uint32_t AL_PROFILE_HEVC_MAIN10 = AL_PROFILE_HEVC | 2;
constexpr uint32_t AL_PROFILE_HEVC_RExt = AL_PROFILE_HEVC | 4;

enum e_SliceType : int32_t
{
    AL_SLICE_B = 0,
    AL_SLICE_P = 1,
    AL_SLICE_I = 2,
};

enum AL_ERateCtrlMode : int32_t
{
    AL_RC_CONST_QP = 0,
    AL_RC_CBR = 1,
    AL_RC_VBR = 2,
    AL_RC_LOW_LATENCY = 3,
    AL_RC_CAPPED_VBR = 4,
    AL_RC_BYPASS = 63,  // not offered by the stand-in
    AL_RC_PLUGIN = 64,  // not offered by the stand-in
};

// GOP control modes: flags of the GOP structure, combined into the modes below.
constexpr int32_t AL_GOP_FLAG_B_AS_LONG_TERM = 0x01;
constexpr int32_t AL_GOP_FLAG_DEFAULT = 0x02;
constexpr int32_t AL_GOP_FLAG_PYRAMIDAL = 0x04;
constexpr int32_t AL_GOP_FLAG_LOW_DELAY = 0x08;
constexpr int32_t AL_GOP_FLAG_ADAPTIVE = 0x10;
enum AL_EGopCtrlMode : int32_t
{
    AL_GOP_MODE_DEFAULT = AL_GOP_FLAG_DEFAULT,
    AL_GOP_MODE_DEFAULT_B = AL_GOP_FLAG_DEFAULT | AL_GOP_FLAG_B_AS_LONG_TERM,
    AL_GOP_MODE_PYRAMIDAL = AL_GOP_FLAG_PYRAMIDAL,
    AL_GOP_MODE_PYRAMIDAL_B = AL_GOP_FLAG_PYRAMIDAL | AL_GOP_FLAG_B_AS_LONG_TERM,
    AL_GOP_MODE_LOW_DELAY_P = AL_GOP_FLAG_LOW_DELAY,
    AL_GOP_MODE_LOW_DELAY_B = AL_GOP_FLAG_LOW_DELAY | AL_GOP_FLAG_B_AS_LONG_TERM,
    AL_GOP_MODE_ADAPTIVE = AL_GOP_FLAG_ADAPTIVE,
};

enum AL_EGdrMode : int32_t
{
    AL_GDR_OFF = 0,
    AL_GDR_VERTICAL = 2,
    AL_GDR_HORIZONTAL = 3,
};

enum e_QpCtrlMode : int32_t
{
    AL_QP_CTRL_NONE = 0,
    AL_QP_CTRL_AUTO = 1,
    AL_QP_CTRL_ADAPTIVE_AUTO = 2,
};

enum e_QpTableMode : int32_t
{
    AL_QP_TABLE_NONE = 0,
    AL_QP_TABLE_RELATIVE = 1,
    AL_QP_TABLE_ABSOLUTE = 2,
};

struct AL_TGopParam
{
    AL_EGopCtrlMode eMode = AL_GOP_MODE_DEFAULT;
    uint16_t uGopLength = 30;
    uint8_t uNumB = 0;
    // Pictures from one IDR picture to the next; 0: the GOP length.
    uint32_t uFreqIDR = 0;
    AL_EGdrMode eGdrMode = AL_GDR_OFF;
    uint32_t uFreqRP = 0;
};

// Rate control. Indexes of the per-slice-type arrays are e_SliceType values.
struct AL_TRCParam
{
    AL_ERateCtrlMode eRCMode = AL_RC_CBR;
    uint32_t uInitialRemDelay = 45000;  // 90 kHz units
    uint32_t uCPBSize = 90000;          // 90 kHz units
    uint16_t uFrameRate = 60;
    uint16_t uClkRatio = 1000;  // frames per second = uFrameRate x 1000 / uClkRatio
    uint32_t uTargetBitRate = 4000000;
    uint32_t uMaxBitRate = 4000000;
    int16_t iInitialQP = 30;
    int16_t iMinQP[3] = {0, 0, 0};
    int16_t iMaxQP[3] = {51, 51, 51};
    uint32_t uMaxPictureSize[3] = {0, 0, 0};  // bits; 0: no limit
};

struct AL_TEncChanParam
{
    uint16_t uEncWidth = 1920;
    uint16_t uEncHeight = 1080;
    uint16_t uSrcWidth = 1920;
    uint16_t uSrcHeight = 1080;
    uint32_t ePicFormat = AL_420_8BITS;
    uint8_t uSrcBitDepth = 8;
    AL_ESrcMode eSrcMode = AL_SRC_RASTER;
    uint32_t eProfile = AL_PROFILE_AVC_HIGH;
    uint8_t uLevel = 51;  // level x 10
    uint8_t uTier = 0;    // 1: high tier (H.265)
    uint16_t uNumSlices = 1;
    bool bSubframeLatency = false;  // per-slice output
    AL_TGopParam tGopParam;
    AL_TRCParam tRCParam;
    e_QpCtrlMode eQpCtrlMode = AL_QP_CTRL_NONE;
    e_QpTableMode eQpTableMode = AL_QP_TABLE_NONE;
    uint32_t uSrcPrefetch = 0;
};

// The channel's parameters begin the record.
struct AL_TEncSettings
{
    AL_TEncChanParam tChParam[1];
    uint32_t uEnableSEI = 0;  // AL_SEI_MDCV | AL_SEI_CLL
    AL_EColourDescription eColourDescription = AL_COLOUR_DESC_UNSPECIFIED;
    AL_ETransferCharacteristics eTransferCharacteristics = AL_TRANSFER_CHARAC_UNSPECIFIED;
    AL_EColourMatrixCoefficients eColourMatrixCoeffs = AL_COLOUR_MAT_COEFF_UNSPECIFIED;
};

// H.264 or H.265, as the profile says.
constexpr bool AL_IsHevcProfile(uint32_t profile)
{
    return (profile & AL_PROFILE_HEVC) != 0;
}

// The defaults above: 1920x1080 4:2:0 8-bit H.264 High 5.1 at 60 frames per second, CBR 4 Mbit/s.
void AL_Settings_SetDefaults(AL_TEncSettings* settings);
// Completes what was left to derive: source size and bit depth from the encoding's, a maximum bit
// rate below the target (CBR, low latency) raised to it, an empty CPB to one second, an initial
// delay beyond the CPB to half of it, a recovery-point frequency of 0 to the GOP length, 0 slices
// to 1.
void AL_Settings_SetDefaultParam(AL_TEncSettings* settings);
// The number of errors found, each written as one line to `out` (when given) and logged; 0 when the
// channel can be created with them.
[[nodiscard]] int AL_Settings_CheckValidity(AL_TEncSettings* settings, AL_TEncChanParam* channel, FILE* out);
// Corrects what does not fit together (a profile too low for the sampling, B pictures in a
// low-delay or refreshing GOP or a baseline profile, a high tier for H.264, more slices than rows
// of blocks) and returns the number of corrections, each written to `out` and logged; -1 when the
// source FourCC does not carry the picture format (fatal).
[[nodiscard]] int AL_Settings_CheckCoherency(AL_TEncSettings* settings, AL_TEncChanParam* channel,
                                             TFourCC fourCC, FILE* out);

// The parts of a profile code: the codec, its profile_idc (H.264) or general_profile_idc (H.265),
// and whether it allows intra pictures only.
constexpr uint8_t AL_GetProfileIdc(uint32_t profile)
{
    return static_cast<uint8_t>(profile & 0xFF);
}
constexpr bool AL_IsIntraProfile(uint32_t profile)
{
    return AL_IsHevcProfile(profile) ? (profile & (1U << 17)) != 0 : (profile & (1U << 11)) != 0;
}
