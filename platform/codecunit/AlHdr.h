#pragma once
// Colour description and HDR SEI records of the codec unit's control software (this stand-in of
// it), as its encoder settings take them and its decoder reports them.

#include <cstdint>

// Colour primaries in the codec unit's own numbering.
enum AL_EColourDescription : int32_t
{
    AL_COLOUR_DESC_RESERVED = 0,
    AL_COLOUR_DESC_UNSPECIFIED = 1,
    AL_COLOUR_DESC_BT_601_NTSC = 3,
    AL_COLOUR_DESC_BT_601_PAL = 4,
    AL_COLOUR_DESC_BT_709 = 5,
    AL_COLOUR_DESC_BT_2020 = 6,
};

// Transfer characteristics and matrix coefficients: the code points of ITU-T H.273.
enum AL_ETransferCharacteristics : int32_t
{
    AL_TRANSFER_CHARAC_BT_709 = 1,
    AL_TRANSFER_CHARAC_UNSPECIFIED = 2,
    AL_TRANSFER_CHARAC_BT_2100_PQ = 16,
    AL_TRANSFER_CHARAC_BT_2100_HLG = 18,
};
enum AL_EColourMatrixCoefficients : int32_t
{
    AL_COLOUR_MAT_COEFF_BT_709 = 1,
    AL_COLOUR_MAT_COEFF_UNSPECIFIED = 2,
    AL_COLOUR_MAT_COEFF_BT_601 = 6,
    AL_COLOUR_MAT_COEFF_BT_2100_YCBCR = 9,
};

// The settings' SEI flags for the two HDR10 messages.
constexpr uint32_t AL_SEI_MDCV = 0x08;
constexpr uint32_t AL_SEI_CLL = 0x10;

// A chromaticity in the SEI's units of 0.00002.
struct AL_TChromaCoordinates
{
    uint16_t x = 0;
    uint16_t y = 0;
};

// Mastering display colour volume: the primaries in the SEI's order (green, blue, red), the white
// point, then the luminances in units of 0.0001 cd/m2, maximum first.
struct AL_TMasteringDisplayColourVolume
{
    AL_TChromaCoordinates tDisplayPrimaries[3];
    AL_TChromaCoordinates tWhitePoint;
    uint32_t uMaxDisplayMasteringLuminance = 0;
    uint32_t uMinDisplayMasteringLuminance = 0;
};

// Content light level in cd/m2.
struct AL_TContentLightLevel
{
    uint16_t uMaxContentLightLevel = 0;
    uint16_t uMaxPicAverageLightLevel = 0;
};

struct AL_TAlternativeTransferCharacteristics
{
    uint8_t uPreferredTransferCharacteristics = 0;
};

// The HDR SEI messages of a stream. The dynamic-metadata messages (SMPTE ST 2094-10 and -40) are
// not carried by this stand-in: their flags say whether a stream had them, and are always false
// from it.
struct AL_t_HDRSEIs
{
    bool bHasMDCV = false;
    AL_TMasteringDisplayColourVolume tMDCV;
    bool bHasCLL = false;
    AL_TContentLightLevel tCLL;
    bool bHasATC = false;
    AL_TAlternativeTransferCharacteristics tATC;
    bool bHasST2094_10 = false;
    bool bHasST2094_40 = false;
};
