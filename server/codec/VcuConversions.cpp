/*
 * Translates between the program's picture and codec descriptions and those of the hardware codec
 * unit, and moves pictures across that border. Settings go through constant tables and switches,
 * where an unknown value gives a default or a failure value instead of an exception. A decoded
 * frame becomes either a hardware picture that holds a reference on the unit's buffer, or a
 * software picture described by plane addresses and pitches. The packed flag of the pixel format
 * tells the two kinds apart, and the functions that unwrap a hardware picture depend on it. Two
 * further functions copy the pixels, one from a hardware picture into fresh memory and one from a
 * software picture into a buffer of the unit.
 */
#include "codec/VcuConversions.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "codecunit/AlBuffer.h"
#include "codecunit/AlMetaData.h"
#include "codecunit/AlPixMapBuffer.h"
#include "xp/CFs.h"

namespace
{
using Cmf::PictureInfo_t;
using Cmf::VideoCodecInfo_t;

constexpr const char* MEMINFO_PATH = "/proc/meminfo";
constexpr const char* CMA_FREE_KEY = "CmaFree:";

// The codec unit's lines go to standard output, as its own tools print them; they are not
// part of the daemon's log.
void Print(const char* text)
{
    // The flush makes each line appear at once even when standard output is a pipe or a file,
    // which would otherwise be buffered in blocks.
    std::cout << text << std::flush;
}

// A text longer than 159 characters is cut, and snprintf still ends it with a zero. A call with a
// text alone picks the plain overload above, so a percent sign in it is printed as it stands.
template <class... Args>
void Print(const char* format, Args... args)
{
    char line[160];
    std::snprintf(line, sizeof(line), format, args...);
    Print(static_cast<const char*>(line));
}

// Profiles the codec unit has a code for. A code below AL_PROFILE_HEVC is an H.264 profile.
struct ProfileRow_t
{
    VideoCodecInfo_t::Profile_e profile;
    int32_t vcuProfile;
};
// Searched from the top by profile. Two profiles may share a code, as PROFILE_MH_MAIN422_10 and
// PROFILE_MH_FRX do, so a code cannot be turned back into one profile.
constexpr ProfileRow_t PROFILE_TABLE[] = {
    {VideoCodecInfo_t::PROFILE_M4_BASELINE, 66},
    {VideoCodecInfo_t::PROFILE_M4_CONSTRAINED_BASELINE, 0x242},
    {VideoCodecInfo_t::PROFILE_M4_MAIN, 77},
    {VideoCodecInfo_t::PROFILE_M4_HIGH, 100},
    {VideoCodecInfo_t::PROFILE_M4_HIGH10, 110},
    {VideoCodecInfo_t::PROFILE_M4_HIGH422, 122},
    {VideoCodecInfo_t::PROFILE_MH_MAIN, 0x1000001},
    {VideoCodecInfo_t::PROFILE_MH_MAIN_INTRA, 0x1FA0004},
    {VideoCodecInfo_t::PROFILE_MH_MAIN10, 0x1000002},
    {VideoCodecInfo_t::PROFILE_MH_MAIN10_INTRA, 0x1DA0004},
    {VideoCodecInfo_t::PROFILE_MH_MAIN422, 0x1F08004},
    {VideoCodecInfo_t::PROFILE_MH_MAIN422_10, 0x1D08004},
    {VideoCodecInfo_t::PROFILE_MH_MAIN422_10_INTRA, 0x1D20004},
    // The format-range-extensions profile is encoded as Main 4:2:2 10.
    {VideoCodecInfo_t::PROFILE_MH_FRX, 0x1D08004},
    {VideoCodecInfo_t::PROFILE_M4_HIGH10_INTRA, 0x86E},
    {VideoCodecInfo_t::PROFILE_M4_HIGH422_INTRA, 0x87A},
};

// Levels with their codes and the codecs the codec unit encodes them for.
struct LevelRow_t
{
    VideoCodecInfo_t::Level_e level;
    // Ten times the level number, 51 for level 5.1; 0 for level 1b.
    uint8_t vcuLevel;
    bool avc;
    bool hevc;
};
// Code and flags are independent: level 6 has the code 60 although both flags are false. A code
// alone therefore does not show that the level can be encoded; CheckVcuCodecLevel answers that.
constexpr LevelRow_t LEVEL_TABLE[] = {
    {VideoCodecInfo_t::LEVEL_1, 10, true, true},     {VideoCodecInfo_t::LEVEL_1_B, 0, false, false},
    {VideoCodecInfo_t::LEVEL_1_1, 11, true, false},  {VideoCodecInfo_t::LEVEL_1_2, 12, true, false},
    {VideoCodecInfo_t::LEVEL_1_3, 13, true, false},  {VideoCodecInfo_t::LEVEL_2, 20, true, true},
    {VideoCodecInfo_t::LEVEL_2_1, 21, true, true},   {VideoCodecInfo_t::LEVEL_2_2, 22, true, false},
    {VideoCodecInfo_t::LEVEL_3, 30, true, true},     {VideoCodecInfo_t::LEVEL_3_1, 31, true, true},
    {VideoCodecInfo_t::LEVEL_3_2, 32, true, false},  {VideoCodecInfo_t::LEVEL_4, 40, true, true},
    {VideoCodecInfo_t::LEVEL_4_1, 41, true, true},   {VideoCodecInfo_t::LEVEL_4_2, 42, true, false},
    {VideoCodecInfo_t::LEVEL_5, 50, true, true},     {VideoCodecInfo_t::LEVEL_5_1, 51, true, true},
    {VideoCodecInfo_t::LEVEL_5_2, 52, true, false},  {VideoCodecInfo_t::LEVEL_6, 60, false, false},
    {VideoCodecInfo_t::LEVEL_6_1, 61, false, false}, {VideoCodecInfo_t::LEVEL_6_2, 62, false, false},
};

// The pointer leads into the constant table, so it stays valid for the life of the program; null
// for a level without a row.
const LevelRow_t* FindLevel(VideoCodecInfo_t::Level_e level)
{
    for (const LevelRow_t& row : LEVEL_TABLE)
    {
        if (row.level == level)
        {
            return &row;
        }
    }
    return nullptr;
}

// Settings picture-format codes of the pixel formats 0 to 13, by format code.
constexpr uint32_t PIC_FORMAT_TABLE[] = {
    AL_420_8BITS, AL_400_8BITS, AL_420_10BITS, AL_422_8BITS, AL_400_8BITS,  AL_422_10BITS, AL_444_8BITS,
    AL_400_8BITS, AL_420_8BITS, AL_420_10BITS, AL_422_8BITS, AL_422_10BITS, AL_422_8BITS,  AL_422_10BITS,
};

// FourCCs of the pixel formats the codec unit reads and writes: the ordinary memory layout,
// and the codec unit's packed layout (0 where it has none).
struct FourCCRow_t
{
    PictureInfo_t::PixelFormat_e format;
    TFourCC memory;
    TFourCC packed;
};
// The 8-bit semi-planar formats have the same code in both columns, so NV12 and NV16 do not show
// which layout is meant. The 10-bit ones do: P010 becomes XV15 when packed.
constexpr FourCCRow_t FOURCC_TABLE[] = {
    {PictureInfo_t::PIXEL_FORMAT_I420, AL_FourCC('I', '4', '2', '0'), 0},
    {PictureInfo_t::PIXEL_FORMAT_I0AL, AL_FourCC('I', '0', 'A', 'L'), 0},
    {PictureInfo_t::PIXEL_FORMAT_I422, AL_FourCC('I', '4', '2', '2'), 0},
    {PictureInfo_t::PIXEL_FORMAT_I2AL, AL_FourCC('I', '2', 'A', 'L'), 0},
    {PictureInfo_t::PIXEL_FORMAT_NV12, AL_FourCC('N', 'V', '1', '2'), AL_FourCC('N', 'V', '1', '2')},
    {PictureInfo_t::PIXEL_FORMAT_P010, AL_FourCC('P', '0', '1', '0'), AL_FourCC('X', 'V', '1', '5')},
    {PictureInfo_t::PIXEL_FORMAT_NV16, AL_FourCC('N', 'V', '1', '6'), AL_FourCC('N', 'V', '1', '6')},
    {PictureInfo_t::PIXEL_FORMAT_P210, AL_FourCC('P', '2', '1', '0'), AL_FourCC('X', 'V', '2', '0')},
};

// Adds up all chunks, since a buffer can spread its memory over several of them.
size_t TotalBufferSize(const AL_TBuffer* buffer)
{
    size_t size = 0;
    for (int chunk = 0; chunk < AL_Buffer_GetChunkCount(buffer); ++chunk)
    {
        size += AL_Buffer_GetSizeChunk(buffer, chunk);
    }
    return size;
}

// Room from the plane's first byte to the end of the buffer's memory; 0 for a plane the buffer
// does not have.
size_t PlaneRoom(const AL_TBuffer* buffer, AL_EPlaneId plane)
{
    // The room runs to the end of the memory, not to the next plane. With 3110400 bytes and chroma
    // at offset 2073600, chroma has 1036800 bytes of room and luma, at offset 0, all 3110400.
    const uint8_t* address = AL_PixMapBuffer_GetPlaneAddress(buffer, plane);
    const uint8_t* data = AL_Buffer_GetData(buffer);
    // An address before the start has to be caught here: the negative difference would turn into a
    // huge offset in the cast below.
    if (address == nullptr || data == nullptr || address < data)
    {
        return 0;
    }
    const size_t offset = static_cast<size_t>(address - data);
    const size_t size = AL_Buffer_GetSize(buffer);
    return offset < size ? size - offset : 0;
}

// The description of a decoded frame: size, scan type, semi-planar format with the flag given;
// null, with the line the codec unit prints, when the frame has none of those formats.
template <class Info>
std::shared_ptr<Info> DescribeFrame(const t_InfoDecode& decode, bool hardware)
{
    // The luma bit depth alone chooses the format; the chroma depth is not looked at.
    const PictureInfo_t::PixelFormat_t format =
        ConvertToPicturePixelFormat(decode.eChromaMode, decode.uBitDepthY, hardware);
    if (format.format == PictureInfo_t::PIXEL_FORMAT_NONE)
    {
        Print("Unsupported pixel format\n");
        return nullptr;
    }
    auto info = std::make_shared<Info>();
    info->width = static_cast<uint64_t>(decode.tDim.iWidth);
    info->height = static_cast<uint64_t>(decode.tDim.iHeight);
    // Every picture structure other than a whole frame counts as interlaced.
    info->scanType = decode.ePicStruct != AL_PS_FRM ? PictureInfo_t::SCAN_TYPE_INTERLACED
                                                    : PictureInfo_t::SCAN_TYPE_PROGRESSIVE;
    info->pixelFormat = format;
    return info;
}
}  // namespace

bool CheckVcuCodecProfile(VideoCodecInfo_t::Profile_e profile, bool isAvc)
{
    const int32_t code = ConvertVideoProfileToVcuProfile(profile);
    // The test has to come before the cast: -1 as an unsigned number is 4294967295, which would
    // pass below as an HEVC profile.
    if (code < 0)
    {
        return false;
    }
    // One comparison serves both codecs: High with code 100 is true when isAvc is set and false
    // when it is not.
    return (static_cast<uint32_t>(code) < AL_PROFILE_HEVC) == isAvc;
}

int32_t ConvertVideoProfileToVcuProfile(VideoCodecInfo_t::Profile_e profile)
{
    for (const ProfileRow_t& row : PROFILE_TABLE)
    {
        if (row.profile == profile)
        {
            return row.vcuProfile;
        }
    }
    // No code in the table is negative, so -1 is unmistakably a profile without a row.
    return -1;
}

bool CheckVcuCodecLevel(VideoCodecInfo_t::Level_e level, bool isAvc)
{
    const LevelRow_t* row = FindLevel(level);
    // A level without a row is refused for both codecs.
    return row != nullptr && (isAvc ? row->avc : row->hevc);
}

uint8_t ConvertVideoLevelToVcuLevel(VideoCodecInfo_t::Level_e level)
{
    const LevelRow_t* row = FindLevel(level);
    // Level 1b and a level without a row both give 0, so 0 does not tell which of the two it was.
    return row != nullptr ? row->vcuLevel : 0;
}

uint8_t ConvertVideoTierToVcuTier(VideoCodecInfo_t::Tier_e tier)
{
    // Any tier other than the high one, an unknown value included, gives 0.
    return tier == VideoCodecInfo_t::TIER_HIGH ? 1 : 0;
}

AL_ESequenceMode ConvertVideoScanTypeToVcuSequenceMode(PictureInfo_t::ScanType_e scanType)
{
    switch (scanType)
    {
        case PictureInfo_t::SCAN_TYPE_PROGRESSIVE:
        // The two fields of a segmented frame show the same moment, so the picture is coded like a
        // progressive one.
        case PictureInfo_t::SCAN_TYPE_PROGRESSIVE_SEGMENTED:
            return AL_SM_PROGRESSIVE;
        case PictureInfo_t::SCAN_TYPE_INTERLACED:
            return AL_SM_INTERLACED;
        default:
            return AL_SM_UNKNOWN;
    }
}

e_ChromaMode ConvertVideoChromaToVcuChroma(PictureInfo_t::ChromaFormat_e chroma)
{
    switch (chroma)
    {
        case PictureInfo_t::CHROMA_FORMAT_420:
            return AL_CHROMA_4_2_0;
        case PictureInfo_t::CHROMA_FORMAT_422:
            return AL_CHROMA_4_2_2;
        case PictureInfo_t::CHROMA_FORMAT_444:
            return AL_CHROMA_4_4_4;
        default:
            // A chroma format without a case is not reported: it ends up as 4:0:0, luma without
            // colour.
            return AL_CHROMA_4_0_0;
    }
}

uint32_t ConvertVideoFormatToVcuPicFormat(PictureInfo_t::PixelFormat_e format)
{
    // The signed copy lets one range check catch negative formats before they can index the table.
    // Format 2 gives AL_420_10BITS, 13 the last entry AL_422_10BITS, and 14 falls back to
    // AL_400_8BITS.
    const int32_t code = static_cast<int32_t>(format);
    if (code < 0 || code >= static_cast<int32_t>(std::size(PIC_FORMAT_TABLE)))
    {
        // Formats below 0 are not in the codec unit's list either: 4:0:0 like those above 13.
        return AL_400_8BITS;
    }
    return PIC_FORMAT_TABLE[code];
}

XVidC_ColorFormat ConvertPixelFormatToXilinxColorFormat(PictureInfo_t::PixelFormat_e format)
{
    // Takes the bare format without the packed flag, so both layouts of a format give the same
    // code. Planar formats such as I420 end in the default.
    switch (format)
    {
        case PictureInfo_t::PIXEL_FORMAT_NV12:
            return XVIDC_CSF_MEM_Y_UV8_420;
        case PictureInfo_t::PIXEL_FORMAT_P010:
            return XVIDC_CSF_MEM_Y_UV10_420;
        case PictureInfo_t::PIXEL_FORMAT_NV16:
            return XVIDC_CSF_MEM_Y_UV8;
        case PictureInfo_t::PIXEL_FORMAT_P210:
            return XVIDC_CSF_MEM_Y_UV10;
        default:
            return XVIDC_CSF_UNKNOWN;
    }
}

uint32_t CaculateMaxQp(e_SliceType sliceType, bool highQuality, bool autoBitrate, uint32_t bitrate)
{
    // Above this rate the high-quality mode keeps P and B pictures from wasting bits.
    constexpr uint32_t HIGH_RATE = 25000000;
    if (sliceType == AL_SLICE_I)
    {
        return highQuality ? 51 : 40;
    }
    // The conditional binds last, so 35 needs the high-quality mode together with one of the two
    // rate conditions. At 30000000 bit/s the limit is 35, at exactly 25000000 it is 51 unless the
    // bitrate is automatic. 51 is the top of the QP scale for 8-bit H.264 and H.265 and so sets no
    // real bound there.
    return highQuality && (autoBitrate || bitrate > HIGH_RATE) ? 35 : 51;
}

TFourCC GetVideoFormatFourCC(const PictureInfo_t::PixelFormat_t& format)
{
    for (const FourCCRow_t& row : FOURCC_TABLE)
    {
        if (row.format == format.format)
        {
            // A planar format with the packed flag gives 0, the same as a format without a row: 0
            // means that no FourCC exists.
            return format.packed ? row.packed : row.memory;
        }
    }
    return 0;
}

PictureInfo_t::PixelFormat_t ConvertToPicturePixelFormat(e_ChromaMode mode, uint8_t bitDepth, bool hardware)
{
    PictureInfo_t::PixelFormat_t format;
    // Set ahead of the checks, so a result without a usable format carries the flag too.
    format.packed = hardware;
    if (bitDepth != 8 && bitDepth != 10)
    {
        Print("Unsupported bit depth %d\n", static_cast<int>(bitDepth));
        return format;
    }
    const bool tenBit = bitDepth == 10;
    if (mode == AL_CHROMA_4_2_0)
    {
        format.format = tenBit ? PictureInfo_t::PIXEL_FORMAT_P010 : PictureInfo_t::PIXEL_FORMAT_NV12;
    }
    else if (mode == AL_CHROMA_4_2_2)
    {
        format.format = tenBit ? PictureInfo_t::PIXEL_FORMAT_P210 : PictureInfo_t::PIXEL_FORMAT_NV16;
    }
    // A chroma mode other than the two above comes through without a printed line and with the
    // format as it was initialised; DescribeFrame checks for that.
    return format;
}

AL_t_HDRSEIs ConvertHdr10MetaToXilinxHdr10Meta(const Hdr10Meta_t& meta)
{
    AL_t_HDRSEIs seis;
    // The flag says whether the values behind it were filled in, so a reader has to test it before
    // touching them. The same goes for the light levels below.
    seis.bHasMDCV = meta.masteringDisplayValid;
    if (meta.masteringDisplayValid)
    {
        for (size_t i = 0; i < meta.displayPrimaries.size(); ++i)
        {
            // The primaries keep their index; neither direction of the conversion reorders them.
            seis.tMDCV.tDisplayPrimaries[i] = {meta.displayPrimaries[i].x, meta.displayPrimaries[i].y};
        }
        seis.tMDCV.tWhitePoint = {meta.whitePoint.x, meta.whitePoint.y};
        seis.tMDCV.uMaxDisplayMasteringLuminance = meta.maxDisplayMasteringLuminance;
        seis.tMDCV.uMinDisplayMasteringLuminance = meta.minDisplayMasteringLuminance;
    }
    seis.bHasCLL = meta.contentLightLevelValid;
    if (meta.contentLightLevelValid)
    {
        seis.tCLL.uMaxContentLightLevel = meta.maxContentLightLevel;
        seis.tCLL.uMaxPicAverageLightLevel = meta.maxPicAverageLightLevel;
    }
    // The source has nothing that is copied into these three messages, so they are switched off
    // explicitly and not left to whatever the structure starts with.
    seis.bHasATC = false;
    seis.bHasST2094_10 = false;
    seis.bHasST2094_40 = false;
    return seis;
}

// The mirror of the function above. Messages other than mastering display and content light level
// are dropped, so a trip there and back keeps just those two.
Hdr10Meta_t ConvertXilinxHdr10MetaToHdr10Meta(const AL_t_HDRSEIs& seis)
{
    Hdr10Meta_t meta;
    meta.masteringDisplayValid = seis.bHasMDCV;
    if (seis.bHasMDCV)
    {
        for (size_t i = 0; i < meta.displayPrimaries.size(); ++i)
        {
            meta.displayPrimaries[i] = {seis.tMDCV.tDisplayPrimaries[i].x, seis.tMDCV.tDisplayPrimaries[i].y};
        }
        meta.whitePoint = {seis.tMDCV.tWhitePoint.x, seis.tMDCV.tWhitePoint.y};
        meta.maxDisplayMasteringLuminance = seis.tMDCV.uMaxDisplayMasteringLuminance;
        meta.minDisplayMasteringLuminance = seis.tMDCV.uMinDisplayMasteringLuminance;
    }
    meta.contentLightLevelValid = seis.bHasCLL;
    if (seis.bHasCLL)
    {
        meta.maxContentLightLevel = seis.tCLL.uMaxContentLightLevel;
        meta.maxPicAverageLightLevel = seis.tCLL.uMaxPicAverageLightLevel;
    }
    return meta;
}

std::shared_ptr<VcuPictureInfo_t> GetVcuPicInfoFromHwPicture(const Cmf::Picture& picture)
{
    const std::shared_ptr<PictureInfo_t>& info = picture.GetInfo();
    if (info == nullptr)
    {
        return nullptr;
    }
    // A software picture is turned away here with a printed line. A packed picture whose
    // description is of another type gets past this test and yields null from the cast below,
    // without a line.
    if (!info->pixelFormat.packed)
    {
        Print("Not Vcu HW frame\n");
        return nullptr;
    }
    return std::dynamic_pointer_cast<VcuPictureInfo_t>(info);
}

std::shared_ptr<AL_TBuffer> GetVcuFrameFromHwPicture(const Cmf::Picture& picture)
{
    const std::shared_ptr<VcuPictureInfo_t> info = GetVcuPicInfoFromHwPicture(picture);
    // The returned pointer shares ownership of the buffer, so the buffer outlives the picture for
    // as long as the caller holds it.
    return info != nullptr ? info->vcuBuffer : nullptr;
}

// Every check comes before the first write, so a result of false leaves the buffer as it was. The
// pixels are copied as they are: a picture with FourCC P010 is refused for an XV15 buffer, not
// converted.
bool GetVcuFrameFromSwPicture(const Cmf::Picture& picture, std::shared_ptr<AL_TBuffer> dst)
{
    const std::shared_ptr<PictureInfo_t>& info = picture.GetInfo();
    if (info == nullptr || dst == nullptr)
    {
        Print("Error: no picture or no buffer to copy it into\n");
        return false;
    }
    AL_TBuffer* buffer = dst.get();
    const TFourCC pictureFourCC = GetVideoFormatFourCC(info->pixelFormat);
    const TFourCC bufferFourCC = AL_PixMapBuffer_GetFourCC(buffer);
    if (pictureFourCC != bufferFourCC)
    {
        Print("Error: the picture fourcc %08x is not the expected %08x\n", pictureFourCC, bufferFourCC);
        return false;
    }
    const size_t dstSize = TotalBufferSize(buffer);
    size_t srcSize = 0;
    for (size_t channel = 0; channel < Cmf::Picture::MAX_CHANNELS; ++channel)
    {
        srcSize += picture.GetChannelSize(channel);
    }
    // A first, coarse check on the totals; the one per plane follows once the channels have been
    // matched to planes.
    if (srcSize > dstSize)
    {
        Print("Error: dst buffer size %lu is less than the src buffer size %lu\n",
              static_cast<unsigned long>(dstSize), static_cast<unsigned long>(srcSize));
        return false;
    }

    // Channel -> plane, by where the FourCC keeps its chroma.
    struct Copy_t
    {
        size_t channel;
        AL_EPlaneId plane;
    };
    // Luma is copied in every case, so the count starts at 1; entries from count upwards are
    // unused.
    Copy_t copies[3] = {{0, AL_PLANE_Y}};
    size_t count = 1;
    switch (AL_GetChromaOrder(bufferFourCC))
    {
        case AL_C_ORDER_SEMIPLANAR:
            // Semi-planar chroma is one interleaved block, so channel 1 carries both components
            // and channel 2 is not copied.
            copies[count++] = {1, AL_PLANE_UV};
            break;
        case AL_C_ORDER_U_V:
        case AL_C_ORDER_V_U:
            // The planes are addressed by name, so the same pairing serves both orders; the order
            // in memory is already contained in the plane addresses.
            copies[count++] = {1, AL_PLANE_Cb};
            copies[count++] = {2, AL_PLANE_Cr};
            break;
        case AL_C_ORDER_NO_CHROMA:
            break;
    }
    // The totals may agree while one channel is larger than its plane: each block must end
    // inside the buffer before anything is written.
    for (size_t i = 0; i < count; ++i)
    {
        // An empty channel passes even when the buffer lacks its plane, since 0 bytes fit into a
        // room of 0.
        const size_t size = picture.GetChannelSize(copies[i].channel);
        const size_t room = PlaneRoom(buffer, copies[i].plane);
        if (size > room)
        {
            Print("Error: channel %lu of %lu bytes does not fit in plane %d (%lu bytes to the end)\n",
                  static_cast<unsigned long>(copies[i].channel), static_cast<unsigned long>(size),
                  static_cast<int>(copies[i].plane), static_cast<unsigned long>(room));
            return false;
        }
    }

    // The dimensions change after the last check, so a refused picture does not leave its size on
    // the buffer.
    AL_PixMapBuffer_SetDimension(buffer,
                                 {static_cast<int32_t>(info->width), static_cast<int32_t>(info->height)});
    for (size_t i = 0; i < count; ++i)
    {
        const size_t size = picture.GetChannelSize(copies[i].channel);
        // Keeps memcpy away from the null address of a missing plane, which an empty channel can
        // bring this far.
        if (size != 0)
        {
            // Each channel goes over as one block. Its rows are not rearranged and keep the pitch
            // they had in the picture.
            std::memcpy(AL_PixMapBuffer_GetPlaneAddress(buffer, copies[i].plane),
                        picture.GetChannel(copies[i].channel).GetData(), size);
        }
    }
    return true;
}

Cmf::Picture ConvertVcuFrameToHwPicture(AL_TBuffer* frame, t_InfoDecode* info)
{
    if (frame == nullptr || info == nullptr)
    {
        return {};
    }
    std::shared_ptr<VcuPictureInfo_t> description = DescribeFrame<VcuPictureInfo_t>(*info, true);
    if (description == nullptr)
    {
        return {};
    }
    // The picture needs a reference of its own, because the deleter on the next line gives one
    // back. Without this call it would release the caller's. From here on each early return drops
    // the reference by itself.
    AL_Buffer_Ref(frame);
    std::shared_ptr<AL_TBuffer> reference(frame, AL_Buffer_Unref);
    if (AL_Buffer_GetMetaData(frame, AL_META_TYPE_PIXMAP) == nullptr)
    {
        Print("Request VCU encoder buffer failed: pixmap meta not found");
        return {};
    }
    // Ties the buffer's life to the description: the reference is given back when the last holder
    // of the description lets go.
    description->vcuBuffer = std::move(reference);
    const AL_PADDR luma =
        AL_Allocator_GetPhysicalAddr(AL_Buffer_GetAllocator(frame), AL_Buffer_GetHandleChunk(frame, 0));
    // Chroma is found by adding its offset to the address of chunk 0, which requires both planes
    // to lie in that chunk. Luma at 0x10000000 with an offset of 0x1FE000 puts chroma at
    // 0x101FE000. The third entry stays 0 because the formats are semi-planar.
    description->planeAddress = {
        static_cast<uint32_t>(luma),
        static_cast<uint32_t>(luma + AL_PixMapBuffer_GetPlaneOffset(frame, AL_PLANE_UV)), 0};
    description->planePitch = {static_cast<uint32_t>(AL_PixMapBuffer_GetPlanePitch(frame, AL_PLANE_Y)),
                               static_cast<uint32_t>(AL_PixMapBuffer_GetPlanePitch(frame, AL_PLANE_UV)), 0};
    Cmf::Pcr pts;
    // The time stamp is optional: a frame without this metadata gets a default Pcr and is still
    // converted.
    if (const auto* meta =
            static_cast<const AL_TPtsMetaData*>(AL_Buffer_GetMetaData(frame, AL_META_TYPE_PTS)))
    {
        pts = Cmf::Pcr(meta->uPts90k, 0);
    }
    return Cmf::Picture(std::move(description), pts, true);
}

Cmf::Picture ConvertVcuFrameToSwPicture(AL_TBuffer* frame, t_InfoDecode* info)
{
    if (frame == nullptr || info == nullptr)
    {
        return {};
    }
    // The plain description with the packed flag off is what makes GetVcuPicInfoFromHwPicture
    // reject this picture later. No reference is taken on the frame here, unlike in
    // ConvertVcuFrameToHwPicture, so keeping the frame alive remains the caller's task.
    std::shared_ptr<PictureInfo_t> description = DescribeFrame<PictureInfo_t>(*info, false);
    if (description == nullptr)
    {
        return {};
    }
    const uint32_t height = static_cast<uint32_t>(info->tDim.iHeight);
    const uint32_t lumaPitch = static_cast<uint32_t>(AL_PixMapBuffer_GetPlanePitch(frame, AL_PLANE_Y));
    const uint32_t chromaPitch = static_cast<uint32_t>(AL_PixMapBuffer_GetPlanePitch(frame, AL_PLANE_UV));
    // 4:2:0 has one chroma line for two luma lines, 540 for a height of 1080; otherwise chroma has
    // the full height.
    const uint32_t chromaLines = info->eChromaMode == AL_CHROMA_4_2_0 ? height / 2 : height;
    // The sizes count the pitch, not the visible width, so the padding at the end of each line is
    // included: 2048 x 1080 gives 2211840 bytes of luma and, for 4:2:0, 1105920 of chroma.
    const std::array<Cmf::Picture::Channel_t, Cmf::Picture::MAX_CHANNELS> channels = {
        Cmf::Picture::Channel_t::View(AL_PixMapBuffer_GetPlaneAddress(frame, AL_PLANE_Y),
                                      static_cast<size_t>(lumaPitch) * height),
        Cmf::Picture::Channel_t::View(AL_PixMapBuffer_GetPlaneAddress(frame, AL_PLANE_UV),
                                      static_cast<size_t>(chromaPitch) * chromaLines),
        Cmf::Picture::Channel_t(),
    };
    return Cmf::Picture(std::move(description), Cmf::Pcr(), channels, {lumaPitch, chromaPitch, 0});
}

Cmf::Picture ConvertHwPictureToSwPicture(const Cmf::Picture& picture)
{
    const std::shared_ptr<VcuPictureInfo_t> info = GetVcuPicInfoFromHwPicture(picture);
    if (info == nullptr || info->vcuBuffer == nullptr)
    {
        return {};
    }
    // Rounds up to whole bytes: 8 bits give 1 and 10 bits give (10 + 7) / 8 = 2.
    const uint32_t bytesPerSample = (Cmf::GetPictureBitDepth(info->pixelFormat) + 7) / 8;
    const uint32_t width = static_cast<uint32_t>(info->width);
    const uint32_t height = static_cast<uint32_t>(info->height);
    const uint32_t lumaLine = width * bytesPerSample;
    // The same length as luma, since half as many chroma positions hold two samples each. For a
    // width of 1920 at 10 bits that is 960 x 2 x 2 = 3840 bytes, equal to 1920 x 2.
    const uint32_t chromaLine = width * bytesPerSample;
    const uint32_t chromaLines =
        Cmf::GetPictureChroma(info->pixelFormat) == PictureInfo_t::CHROMA_FORMAT_420 ? height / 2 : height;
    // With a pitch shorter than a line, the copies below would run into the next row and, on the
    // last row, past the plane.
    if (lumaLine > info->planePitch[0] || chromaLine > info->planePitch[1])
    {
        return {};
    }
    // The raw pointer is good until the function returns, because info holds the owning one.
    AL_TBuffer* buffer = info->vcuBuffer.get();
    const uint8_t* lumaPlane = AL_PixMapBuffer_GetPlaneAddress(buffer, AL_PLANE_Y);
    const uint8_t* chromaPlane = AL_PixMapBuffer_GetPlaneAddress(buffer, AL_PLANE_UV);
    if (lumaPlane == nullptr || chromaPlane == nullptr)
    {
        return {};
    }
    // Sized without padding, so the new pitch equals the line length that is passed to the picture
    // at the end.
    Cmf::Picture::Channel_t luma(static_cast<size_t>(lumaLine) * height);
    Cmf::Picture::Channel_t chroma(static_cast<size_t>(chromaLine) * chromaLines);
    Print("plane0: %dx%d=%lu, %d\n", static_cast<int>(lumaLine), static_cast<int>(height),
          static_cast<unsigned long>(luma.GetLength()), static_cast<int>(info->planePitch[0]));
    Print("plane1: %dx%d=%lu, %d\n", static_cast<int>(chromaLine), static_cast<int>(chromaLines),
          static_cast<unsigned long>(chroma.GetLength()), static_cast<int>(info->planePitch[1]));
    // Copied row by row because the two sides advance differently: with lines of 1920 bytes and a
    // pitch of 2048, row 1 is read at 2048 and written at 1920.
    for (uint32_t line = 0; line < height; ++line)
    {
        std::memcpy(luma.GetData() + static_cast<size_t>(line) * lumaLine,
                    lumaPlane + static_cast<size_t>(line) * info->planePitch[0], lumaLine);
    }
    for (uint32_t line = 0; line < chromaLines; ++line)
    {
        std::memcpy(chroma.GetData() + static_cast<size_t>(line) * chromaLine,
                    chromaPlane + static_cast<size_t>(line) * info->planePitch[1], chromaLine);
    }
    auto description = std::make_shared<PictureInfo_t>();
    description->width = info->width;
    description->height = info->height;
    // Keeps the format but clears the packed flag, which marks the copy as a software picture.
    description->pixelFormat = {info->pixelFormat.format, false};
    description->scanType = info->scanType;
    return Cmf::Picture(std::move(description), Cmf::Pcr(), {luma, chroma, Cmf::Picture::Channel_t()},
                        {lumaLine, chromaLine, 0});
}

// The number as the system prints it: a line "CmaFree: 204800 kB" gives 204800. An unreadable
// file, a missing line and a malformed number all give 0, so 0 can mean unknown as well as nothing
// free.
uint32_t GetCmaFreeSizeFromSystem()
{
    std::string text;
    if (!XP::CFs::ReadFile(MEMINFO_PATH, text))
    {
        return 0;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.find(CMA_FREE_KEY) == std::string::npos)
        {
            continue;
        }
        std::istringstream words(line);
        std::string key;
        std::string number;
        std::string unit;
        // All three words must be present, but the unit is not evaluated. The first line with the
        // key settles the result; no later line is tried.
        if (!(words >> key >> number >> unit))
        {
            return 0;
        }
        uint32_t value = 0;
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        // The whole word has to be digits and fit in 32 bits: "12x" stops before the end and
        // 4294967296 is out of range, and both give 0.
        return error == std::errc() && end == number.data() + number.size() ? value : 0;
    }
    return 0;
}
