#pragma once
// The configuration of the codec unit's H.264/H.265 encoder (VcuEncoder) as its front end fills it
// from the "VcuEncode" table, the system's enumerations it carries, and their translation to the
// codec unit's own numbering.
//
// The record is handed to VcuEncoder::Configure through the framework's base record and told apart
// by its dynamic type, so the base-type record still encodes (simple mode with this record's
// defaults). A value type; the translations are stateless (any thread).

#include <cstdint>

#include "cmf/VideoEncoder.h"
#include "codecunit/AlEncSettings.h"
#include "formats/Hdr10Meta.h"

enum VcuRateCtrlMode_e : uint32_t
{
    VCU_RATE_CTRL_CONST_QP = 0,
    VCU_RATE_CTRL_CBR = 1,
    VCU_RATE_CTRL_VBR = 2,
    VCU_RATE_CTRL_LOW_LATENCY = 3,
    VCU_RATE_CTRL_CAPPED_VBR = 4,
    VCU_RATE_CTRL_BYPASS = 5,
    VCU_RATE_CTRL_PLUGIN = 6,
};

enum VcuGopCtrlMode_e : uint32_t
{
    VCU_GOP_CTRL_DEFAULT = 0,
    VCU_GOP_CTRL_LOW_DELAY_P = 1,
    VCU_GOP_CTRL_LOW_DELAY_B = 2,
    VCU_GOP_CTRL_PYRAMIDAL = 3,
    VCU_GOP_CTRL_ADAPTIVE = 4,
    VCU_GOP_CTRL_DEFAULT_B = 5,
    VCU_GOP_CTRL_PYRAMIDAL_B = 6,
};

enum VcuGopGdrMode_e : uint32_t
{
    VCU_GDR_OFF = 0,
    VCU_GDR_VERTICAL = 1,
    VCU_GDR_HORIZONTAL = 2,
};

// QP control per coding unit; the data model's "not set" reads as VCU_QP_MODE_DEFAULT.
enum VcuCodecUnitQpMode_e : uint32_t
{
    VCU_QP_MODE_UNIFORM = 0,
    VCU_QP_MODE_AUTO = 1,
    VCU_QP_MODE_ABSOLUTE_TABLE = 2,
    VCU_QP_MODE_ADAPTIVE_AUTO = 3,
    VCU_QP_MODE_ROI = 4,
    VCU_QP_MODE_RELATIVE_TABLE = 5,
    VCU_QP_MODE_DEFAULT = 0xFFFFFFFF,
};

struct VcuEncodeConfig_t : public Cmf::VideoEncoder::VideoEncoderConfig_t
{
    ~VcuEncodeConfig_t() override = default;

    uint32_t logFreq = 0;  // statistics every N-th picture; 0: off
    bool logDetailedState = false;
    uint32_t logDelayTarget = 0;  // µs; 0: no delay log
    uint32_t logDelayTolerance = 0;
    uint32_t logFrameDurationMaxTolerance = 0;  // µs; 0: no warning
    uint32_t encodeMode = 1;                    // simple-mode preset: 2 CBR, else low latency
    uint32_t latencyMode = 3;                   // for the capture input; the encoder never reads it
    bool expertModeState = false;               // every field taken as it is
    bool syncIpState = false;                   // the frame-buffer synchronisation channel
    Hdr10Meta_t hdr10Meta;
    VcuRateCtrlMode_e rateCtrlMode = VCU_RATE_CTRL_LOW_LATENCY;
    bool autoBitrate = true;
    int32_t sliceQp = 30;
    int32_t minQpI = 0;
    int32_t minQpP = 0;
    int32_t minQpB = 0;
    int32_t maxQpI = 30;
    int32_t maxQpP = 51;
    int32_t maxQpB = 51;
    uint32_t initialDelayMs = 500;
    uint32_t cpbSizeMs = 1000;
    int32_t sceneChangeResilience = 1;  // carried, not applied
    uint32_t maxPictureSizeKbI = 25000;
    uint32_t maxPictureSizeKbP = 2500;
    uint32_t maxPictureSizeKbB = 2500;
    VcuGopCtrlMode_e gopCtrlMode = VCU_GOP_CTRL_LOW_DELAY_P;
    uint32_t gopSize = 120;  // the front end's; the encoder reads the base record's GOP length
    uint32_t numBFrames = 0;
    int32_t freqIdr = 120;
    VcuGopGdrMode_e gopGdrMode = VCU_GDR_HORIZONTAL;
    uint32_t freqRp = 120;
    // The front end's choice of the base profile and level; not read by the encoder.
    uint32_t avcProfile = 0;
    uint32_t hevcProfile = 0;
    uint32_t avcLevel = 0;
    uint32_t hevcLevel = 0;
    uint32_t hevcTier = Cmf::VideoCodecInfo_t::TIER_HIGH;
    uint32_t avcEntropyMode = 1;  // carried, not applied
    uint32_t numSlices = 8;
    VcuCodecUnitQpMode_e codecUnitQpMode = VCU_QP_MODE_AUTO;
    bool loopFilterState = true;  // carried, not applied
    bool prefetchState = true;
    uint32_t reserved = 3;  // copied, never read
};

// Rate-control modes 0..6 as the codec unit numbers them; 65 above.
AL_ERateCtrlMode ConvertRateCtrlMode(VcuRateCtrlMode_e mode);
// GOP control modes 0..6 as the codec unit numbers them; 33 above.
AL_EGopCtrlMode ConvertGopCtrlMode(VcuGopCtrlMode_e mode);
// Vertical and horizontal refresh; off for anything else.
AL_EGdrMode ConvertGdrMode(VcuGopGdrMode_e mode);
// The codec unit's QP control and QP table modes of a QP mode; none and none outside the table.
void GetQpCtrlMode(VcuCodecUnitQpMode_e mode, e_QpCtrlMode& qpCtrl, e_QpTableMode& qpTable);
