/*
 * Fills in, completes, checks and corrects the parameters of an encoding channel, keeping no state
 * between calls. Completion should come before the validity check, which counts a source size or
 * slice count still at 0 as an error. The validity check only reads the parameters, while the
 * coherency check rewrites the ones that clash. The two AL_Settings_Check functions put a failure
 * switch and null checks in front of the CodecUnit functions, which AL_Encoder_Create calls
 * directly. Both report through a Findings object, whose count becomes their result.
 */
#include "codecunit/AlEncSettings.h"

#include <algorithm>
#include <cstdarg>
#include <string>
#include <vector>

#include <log4cpp/Category.hh>

#include "codecunit/CodecUnitFailures.h"
#include "codecunit/EncSettingsRules.h"

namespace
{

log4cpp::Category& EncSettingsLog()
{
    return log4cpp::Category::getInstance("qvl.codecunit.AlEncSettings");
}

constexpr int MAX_DIMENSION = 8192;
constexpr int MAX_B_PICTURES = 4;
constexpr int MAX_QP = 51;
// Levels are stored times ten, so 41 means 4.1. Membership is tested instead of a range because
// the numbers have gaps: 33 lies between 10 and 62 but is refused.
constexpr uint8_t AVC_LEVELS[] = {10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52, 60, 61, 62};
constexpr uint8_t HEVC_LEVELS[] = {10, 20, 21, 30, 31, 40, 41, 50, 51, 52, 60, 61, 62};
// Profiles from the least to the most capable.
constexpr uint8_t AVC_PROFILES[] = {AL_PROFILE_AVC_BASELINE, AL_PROFILE_AVC_MAIN, AL_PROFILE_AVC_HIGH,
                                    AL_PROFILE_AVC_HIGH10, AL_PROFILE_AVC_HIGH_422};
// Rank() takes the position in this table as capability, so a new entry has to go in at its place
// in the order. Entries are the low byte of a profile code, without the codec bit or constraint
// flags.
constexpr uint8_t HEVC_PROFILES[] = {1, 2, 4};

// The modes are flag combinations, so a range test would let through mixtures such as 0x06
// (default with pyramidal). Hence the explicit list.
constexpr AL_EGopCtrlMode GOP_MODES[] = {
    AL_GOP_MODE_DEFAULT,     AL_GOP_MODE_DEFAULT_B,   AL_GOP_MODE_PYRAMIDAL, AL_GOP_MODE_PYRAMIDAL_B,
    AL_GOP_MODE_LOW_DELAY_P, AL_GOP_MODE_LOW_DELAY_B, AL_GOP_MODE_ADAPTIVE};

// One finding: a line to the caller's stream and to the log.
class Findings
{
public:
    // Keeps both pointers without copying, so the function name must outlive the object; the
    // callers here pass string literals.
    Findings(FILE* out, const char* function) : m_Out(out), m_Function(function) {}

    // The format attribute counts the implicit this as argument 1, which makes the format argument
    // 2 and the values start at 3.
    void operator()(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        // vsnprintf cuts a longer finding to 255 characters plus the terminator, so the line is
        // shortened, not overrun.
        char line[256];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        EncSettingsLog().warn("%s: %s", m_Function, line);
        if (m_Out != nullptr)
        {
            // The caller asked for the findings on its stream (the system passes stdout).
            std::fputs(line, m_Out);
            std::fputc('\n', m_Out);
        }
        // Counted with or without a stream, so a caller passing null still gets the right total.
        ++m_Count;
    }

    int Count() const { return m_Count; }

private:
    FILE* const m_Out;
    const char* const m_Function;
    int m_Count = 0;
};

template <class Table, class Value>
bool Contains(const Table& table, Value value)
{
    return std::find(std::begin(table), std::end(table), value) != std::end(table);
}

// The least profile_idc that carries the sampling.
uint8_t LeastProfileIdc(bool hevc, e_ChromaMode chroma, uint8_t bitDepth)
{
    // Sampling is tested before depth because the 4:2:2 profiles serve both depths: 4:2:2 at 10
    // bits must give 122 for H.264, not the 110 that the depth test would return.
    if (chroma == AL_CHROMA_4_2_2)
    {
        return hevc ? 4 : AL_PROFILE_AVC_HIGH_422;
    }
    if (bitDepth > 8)
    {
        return hevc ? 2 : AL_PROFILE_AVC_HIGH10;
    }
    return hevc ? 1 : AL_PROFILE_AVC_BASELINE;
}

// Position of the profile in its codec's table. An idc that is not listed gets the table's length
// (5 for H.264, 3 for H.265) and so ranks above the known ones; ReconcileEncSettings then leaves
// it alone, and rejecting it is up to CountEncSettingsErrors.
int Rank(bool hevc, uint8_t idc)
{
    if (hevc)
    {
        return static_cast<int>(std::find(std::begin(HEVC_PROFILES), std::end(HEVC_PROFILES), idc) -
                                std::begin(HEVC_PROFILES));
    }
    return static_cast<int>(std::find(std::begin(AVC_PROFILES), std::end(AVC_PROFILES), idc) -
                            std::begin(AVC_PROFILES));
}

}  // namespace

void AL_Settings_SetDefaults(AL_TEncSettings* settings)
{
    // Overwrites the whole record, so it has to run before the caller writes its own parameters.
    if (settings != nullptr)
    {
        *settings = AL_TEncSettings();
    }
}

void AL_Settings_SetDefaultParam(AL_TEncSettings* settings)
{
    if (settings == nullptr)
    {
        return;
    }
    AL_TEncChanParam& channel = settings->tChParam[0];
    AL_TRCParam& rc = channel.tRCParam;
    // One missing dimension replaces both, so a half-filled source size is not kept. A nonzero
    // size that differs from the encoded one stays as it is and is counted later as an error.
    if (channel.uSrcWidth == 0 || channel.uSrcHeight == 0)
    {
        channel.uSrcWidth = channel.uEncWidth;
        channel.uSrcHeight = channel.uEncHeight;
    }
    if (channel.uSrcBitDepth == 0)
    {
        channel.uSrcBitDepth = AL_GET_BITDEPTH_LUMA(channel.ePicFormat);
    }
    // VBR and capped VBR are left out on purpose of this branch's condition: there a maximum below
    // the target is reported by CountEncSettingsErrors, not repaired.
    if ((rc.eRCMode == AL_RC_CBR || rc.eRCMode == AL_RC_LOW_LATENCY) && rc.uMaxBitRate < rc.uTargetBitRate)
    {
        rc.uMaxBitRate = rc.uTargetBitRate;
    }
    if (rc.uCPBSize == 0)
    {
        rc.uCPBSize = 90000;
    }
    // Must follow the CPB default, since against a CPB of 0 any delay would be too long and become
    // 0. With a CPB of 30000, a delay of 45000 becomes 15000.
    if (rc.uInitialRemDelay == 0 || rc.uInitialRemDelay > rc.uCPBSize)
    {
        rc.uInitialRemDelay = rc.uCPBSize / 2;
    }
    if (channel.tGopParam.uFreqRP == 0)
    {
        channel.tGopParam.uFreqRP = channel.tGopParam.uGopLength;
    }
    if (channel.uNumSlices == 0)
    {
        channel.uNumSlices = 1;
    }
}

// Runs through every check without stopping at the first failure, so one call reports all the
// findings. Nothing in the parameters is changed.
int CodecUnit::CountEncSettingsErrors(const AL_TEncChanParam& c, FILE* out)
{
    Findings error(out, "AL_Settings_CheckValidity");
    const e_ChromaMode chroma = AL_GET_CHROMA_MODE(c.ePicFormat);
    const uint8_t depth = AL_GET_BITDEPTH_LUMA(c.ePicFormat);
    // The height must be even only for 4:2:0, which halves chroma vertically; 4:2:2 halves it
    // horizontally alone, so 1920x1081 passes there.
    if (c.uEncWidth < 2 || c.uEncHeight < 2 || c.uEncWidth > MAX_DIMENSION || c.uEncHeight > MAX_DIMENSION ||
        c.uEncWidth % 2 != 0 || (chroma == AL_CHROMA_4_2_0 && c.uEncHeight % 2 != 0))
    {
        error("picture size %ux%u is not an even size from 2x2 to %dx%d", c.uEncWidth, c.uEncHeight,
              MAX_DIMENSION, MAX_DIMENSION);
    }
    if (c.uSrcWidth != c.uEncWidth || c.uSrcHeight != c.uEncHeight)
    {
        error("source size %ux%u differs from the encoded size %ux%u (the channel does not scale)",
              c.uSrcWidth, c.uSrcHeight, c.uEncWidth, c.uEncHeight);
    }
    // Luma and chroma must have the same depth, and bits above the low twelve of the format must
    // be clear.
    if ((chroma != AL_CHROMA_4_2_0 && chroma != AL_CHROMA_4_2_2) || (depth != 8 && depth != 10) ||
        AL_GET_BITDEPTH_CHROMA(c.ePicFormat) != depth || (c.ePicFormat & ~0xFFFU) != 0)
    {
        error("picture format 0x%X is not 4:2:0 or 4:2:2 at 8 or 10 bits", c.ePicFormat);
    }
    if (c.uSrcBitDepth != depth)
    {
        error("source bit depth %u differs from the picture format's %u", c.uSrcBitDepth, depth);
    }
    if (c.eSrcMode != AL_SRC_RASTER)
    {
        error("source mode %d is not raster", static_cast<int>(c.eSrcMode));
    }
    const bool hevc = AL_IsHevcProfile(c.eProfile);
    const uint8_t idc = AL_GetProfileIdc(c.eProfile);
    // Only the low byte is compared, so constraint flags in the higher bits do not affect the
    // result.
    if (hevc ? !Contains(HEVC_PROFILES, idc) : !Contains(AVC_PROFILES, idc))
    {
        error("profile 0x%X is not one of the codec's", c.eProfile);
    }
    if (hevc ? !Contains(HEVC_LEVELS, c.uLevel) : !Contains(AVC_LEVELS, c.uLevel))
    {
        error("level %u is not one of the codec's", c.uLevel);
    }
    if (c.uTier > 1)
    {
        error("tier %u is neither main (0) nor high (1)", c.uTier);
    }
    // Only the lower bound is an error; too many slices for the height are reduced by
    // ReconcileEncSettings.
    if (c.uNumSlices < 1)
    {
        error("a picture needs at least one slice");
    }
    const AL_TGopParam& gop = c.tGopParam;
    if (!Contains(GOP_MODES, gop.eMode))
    {
        error("GOP control mode %d is not offered", static_cast<int>(gop.eMode));
    }
    if (gop.uGopLength < 1)
    {
        error("GOP length 0");
    }
    if (gop.uNumB > MAX_B_PICTURES)
    {
        error("%u B pictures, at most %d", gop.uNumB, MAX_B_PICTURES);
    }
    // Compared value by value because the enumeration skips 1, which a range test would accept.
    if (gop.eGdrMode != AL_GDR_OFF && gop.eGdrMode != AL_GDR_VERTICAL && gop.eGdrMode != AL_GDR_HORIZONTAL)
    {
        error("GDR mode %d is not offered", static_cast<int>(gop.eGdrMode));
    }
    const AL_TRCParam& rc = c.tRCParam;
    // The offered modes run without gaps from 0 to 4, so a range is enough and shuts out bypass
    // (63) and plugin (64).
    if (rc.eRCMode < AL_RC_CONST_QP || rc.eRCMode > AL_RC_CAPPED_VBR)
    {
        error("rate-control mode %d is not offered", static_cast<int>(rc.eRCMode));
    }
    // The ratio 1001 gives the fractional rates: 60 with 1001 is 60 x 1000 / 1001, about 59.94
    // frames per second.
    if (rc.uFrameRate < 1 || (rc.uClkRatio != 1000 && rc.uClkRatio != 1001))
    {
        error("frame rate %u with clock ratio %u: the rate must be at least 1 and the ratio 1000 or 1001",
              rc.uFrameRate, rc.uClkRatio);
    }
    if (rc.eRCMode != AL_RC_CONST_QP && rc.uTargetBitRate < 1)
    {
        error("target bit rate 0");
    }
    if ((rc.eRCMode == AL_RC_VBR || rc.eRCMode == AL_RC_CAPPED_VBR) && rc.uMaxBitRate < rc.uTargetBitRate)
    {
        error("maximum bit rate %u below the target %u", rc.uMaxBitRate, rc.uTargetBitRate);
    }
    // -1 is accepted here as well as the real QP values, unlike in the ranges below.
    if (rc.iInitialQP < -1 || rc.iInitialQP > MAX_QP)
    {
        error("initial QP %d outside -1 to %d", rc.iInitialQP, MAX_QP);
    }
    for (int type = 0; type < 3; ++type)
    {
        // Testing the minimum against 0, the maximum against 51 and the two against each other
        // keeps both ends inside 0 to 51. An equal pair is valid and pins the QP.
        if (rc.iMinQP[type] < 0 || rc.iMaxQP[type] > MAX_QP || rc.iMinQP[type] > rc.iMaxQP[type])
        {
            error("QP range %d to %d of slice type %d is not inside 0 to %d", rc.iMinQP[type],
                  rc.iMaxQP[type], type, MAX_QP);
        }
    }
    if (c.eQpCtrlMode < AL_QP_CTRL_NONE || c.eQpCtrlMode > AL_QP_CTRL_ADAPTIVE_AUTO ||
        c.eQpTableMode < AL_QP_TABLE_NONE || c.eQpTableMode > AL_QP_TABLE_ABSOLUTE)
    {
        error("QP control mode %d or QP table mode %d is not offered", static_cast<int>(c.eQpCtrlMode),
              static_cast<int>(c.eQpTableMode));
    }
    return error.Count();
}

// Changes the parameters in place and returns how many corrections it made, so a positive result
// is no failure. The steps build on each other: the profile is settled before the B-picture rule
// reads it.
int CodecUnit::ReconcileEncSettings(AL_TEncChanParam& c, TFourCC fourCC, FILE* out)
{
    Findings correction(out, "AL_Settings_CheckCoherency");
    const e_ChromaMode chroma = AL_GET_CHROMA_MODE(c.ePicFormat);
    const uint8_t depth = AL_GET_BITDEPTH_LUMA(c.ePicFormat);
    AL_TPicFormat source;
    // Checked before any correction, so a result of -1 leaves the parameters untouched.
    if (!AL_GetPicFormat(fourCC, source) || source.eChromaMode != chroma || source.uBitDepth != depth)
    {
        correction("source FourCC 0x%08X does not carry picture format 0x%X", fourCC, c.ePicFormat);
        return -1;
    }
    const bool hevc = AL_IsHevcProfile(c.eProfile);
    const uint8_t least = LeastProfileIdc(hevc, chroma, depth);
    if (Rank(hevc, AL_GetProfileIdc(c.eProfile)) < Rank(hevc, least))
    {
        // Only the idc byte is replaced; the codec bit and constraint flags stay. H.264 High
        // (0x64) with 4:2:0 at 10 bits has rank 2 against 3 and becomes 0x6E.
        const uint32_t raised = (c.eProfile & ~0xFFU) | least;
        correction("profile 0x%X cannot carry picture format 0x%X: raised to 0x%X", c.eProfile, c.ePicFormat,
                   raised);
        c.eProfile = raised;
    }
    if (!hevc && c.uTier != 0)
    {
        correction("H.264 has no tier: tier %u set to 0", c.uTier);
        c.uTier = 0;
    }
    AL_TGopParam& gop = c.tGopParam;
    // Read after the raise: a baseline profile lifted to High 10 for a 10-bit format no longer
    // counts as baseline and may keep its B pictures.
    const bool baseline = !hevc && AL_GetProfileIdc(c.eProfile) == AL_PROFILE_AVC_BASELINE;
    if (gop.uNumB > 0 && ((gop.eMode & AL_GOP_FLAG_LOW_DELAY) != 0 || gop.eGdrMode != AL_GDR_OFF ||
                          baseline || AL_IsIntraProfile(c.eProfile)))
    {
        correction("%u B pictures in a low-delay, refreshing, baseline or intra stream: none", gop.uNumB);
        gop.uNumB = 0;
    }
    // A slice holds at least one row of blocks (16 lines for H.264, 64 for H.265).
    const int rowLines = hevc ? 64 : 16;
    // Rounds up, as a partial last row still counts: 1080 lines give 68 rows for H.264 and 17 for
    // H.265. The minimum of 1 keeps a height of 0 from setting the slices to 0.
    const int rows = std::max(1, (c.uEncHeight + rowLines - 1) / rowLines);
    if (c.uNumSlices > rows)
    {
        correction("%u slices in %d rows of blocks: %d", c.uNumSlices, rows, rows);
        c.uNumSlices = static_cast<uint16_t>(rows);
    }
    return correction.Count();
}

int AL_Settings_CheckValidity(AL_TEncSettings* settings, AL_TEncChanParam* channel, FILE* out)
{
    int64_t injected = 0;
    // The switch comes before the null checks and returns its value as the error count, with
    // nothing written to the stream.
    if (CodecUnitFailures::IsOn(CodecUnitFailures::SETTINGS_VALIDITY, injected))
    {
        EncSettingsLog().warn("AL_Settings_CheckValidity(): failure switch on, %lld errors",
                              static_cast<long long>(injected));
        return static_cast<int>(injected);
    }
    // The settings are tested for null and otherwise unused; the check reads the channel passed
    // beside them.
    if (settings == nullptr || channel == nullptr)
    {
        EncSettingsLog().error("AL_Settings_CheckValidity(): no settings");
        return 1;
    }
    return CodecUnit::CountEncSettingsErrors(*channel, out);
}

int AL_Settings_CheckCoherency(AL_TEncSettings* settings, AL_TEncChanParam* channel, TFourCC fourCC,
                               FILE* out)
{
    int64_t injected = 0;
    if (CodecUnitFailures::IsOn(CodecUnitFailures::SETTINGS_COHERENCY, injected))
    {
        EncSettingsLog().warn("AL_Settings_CheckCoherency(): failure switch on, %lld",
                              static_cast<long long>(injected));
        return static_cast<int>(injected);
    }
    // Uses the same -1 as a FourCC mismatch, so callers testing for the fatal result catch this
    // too.
    if (settings == nullptr || channel == nullptr)
    {
        EncSettingsLog().error("AL_Settings_CheckCoherency(): no settings");
        return -1;
    }
    return CodecUnit::ReconcileEncSettings(*channel, fourCC, out);
}
