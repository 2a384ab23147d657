/*
 * Gathers stateless helpers over constant lookup tables, built once at program load. One group
 * keeps the stored unit mode and the FPGA image link in step: SetUnitMode repoints the link and
 * GetUnitMode accepts the stored mode only when the link agrees. Others translate video, audio and
 * network enumerations, match product and board identifiers, or look up adapter rows and the
 * active input through the data engine. Lookups that find nothing mostly answer with a fallback
 * value instead of an error, so callers must know each fallback.
 */
#include "server/CommonInterface.h"

#include <log4cpp/Category.hh>

#include "csf/CServerDataEngine.h"
#include "xp/CCommandRunner.h"
#include "xp/CDirectory.h"
#include "xp/CFs.h"
#include "xp/CThread.h"
#include "xp/Str.h"

// The trailing slash is needed: paths are made by plain concatenation with a file name.
const std::string CommonInterface::BOOT_DIR = "/rfs/active/boot/";
const std::string CommonInterface::SOFT_LINK_NAME = "system.bit";
const std::string CommonInterface::QOS_SCRIPT = "/etc/init.d/vcu_qos";

namespace
{

// Display types named and numbered by CTA-861: 640x480, 720x480, 720x576, the 720p, 1080p,
// 2560x1080, 2160p and 4096x2160 runs.
std::map<DisplayType_e, std::string> MakeNameMap()
{
    // These sizes lack the full set of eight rates, so they are listed singly; the loop below adds
    // the complete runs.
    std::map<DisplayType_e, std::string> names = {
        {static_cast<DisplayType_e>(2), "640x480P_5994"},
        {static_cast<DisplayType_e>(3), "640x480P_6000"},
        {static_cast<DisplayType_e>(8), "720x480P_5994"},
        {static_cast<DisplayType_e>(9), "720x480P_6000"},
        {static_cast<DisplayType_e>(11), "720x576P_5000"},
        {static_cast<DisplayType_e>(47), "2560x1080P_5994"},
        {static_cast<DisplayType_e>(48), "2560x1080P_6000"},
    };
    // The order matters: a rate's position is its offset from the first type of a run. Type 41 is
    // 35 + 6, so it becomes "1920x1080P_" plus "5994".
    const char* rates[] = {"2398", "2400", "2500", "2997", "3000", "5000", "5994", "6000"};
    const std::pair<int, const char*> runs[] = {
        {16, "1280x720P_"}, {35, "1920x1080P_"}, {53, "3840x2160P_"}, {61, "4096x2160P_"}};
    for (const auto& [first, size] : runs)
    {
        for (int i = 0; i < 8; ++i)
        {
            names[static_cast<DisplayType_e>(first + i)] = std::string(size) + rates[i];
        }
    }
    return names;
}

// Maps the same display types as the name table to CTA-861 video codes. The standard gives a rate
// and its 1000/1001 variant one code, so types 41 and 42 both give 16 and a code cannot be turned
// back into a single type.
std::map<DisplayType_e, uint8_t> MakeVicMap()
{
    const std::pair<int, int> rows[] = {
        {2, 1},   {3, 1},   {8, 3},    {9, 3},    {11, 18},  {16, 60},  {17, 60},  {18, 61},
        {19, 62}, {20, 62}, {21, 19},  {22, 4},   {23, 4},   {35, 32},  {36, 32},  {37, 33},
        {38, 34}, {39, 34}, {40, 31},  {41, 16},  {42, 16},  {47, 90},  {48, 90},  {53, 93},
        {54, 93}, {55, 94}, {56, 95},  {57, 95},  {58, 96},  {59, 97},  {60, 97},  {61, 98},
        {62, 98}, {63, 99}, {64, 100}, {65, 100}, {66, 101}, {67, 102}, {68, 102},
    };
    std::map<DisplayType_e, uint8_t> vics;
    for (const auto& [type, vic] : rows)
    {
        vics[static_cast<DisplayType_e>(type)] = static_cast<uint8_t>(vic);
    }
    return vics;
}

}  // namespace

// The product, board and model strings used below are inline variables from the header, so they
// are initialized before these tables. Initializers of globals in other source files must not read
// the tables, as the order between files is not fixed.
const std::map<DisplayType_e, std::string> CommonInterface::m_DisplayTypeNameMap = MakeNameMap();
const std::map<DisplayType_e, uint8_t> CommonInterface::m_DisplayTypeVicMap = MakeVicMap();

// Pairs are directional, so two interchangeable products need a row each way, as QV-RLT-4 and
// QUORVALE-LITE have. A product also needs a row with itself to match itself.
const std::vector<std::pair<std::string, std::string>> CommonInterface::m_ProductIdMatchTable = {
    {PRODUCT_ID_RLT_4, PRODUCT_ID_RLT_4},   {PRODUCT_ID_RLT_4, PRODUCT_ID_LITE},
    {PRODUCT_ID_LITE, PRODUCT_ID_LITE},     {PRODUCT_ID_LITE, PRODUCT_ID_RLT_4},
    {PRODUCT_ID_RLT_2, PRODUCT_ID_RLT_2},   {PRODUCT_ID_RLT_3_HDBT, PRODUCT_ID_RLT_3_HDBT},
    {PRODUCT_ID_RLT_2D, PRODUCT_ID_RLT_2D}, {PRODUCT_ID_RLT_2E, PRODUCT_ID_RLT_2E},
    {PRODUCT_ID_RLT_4D, PRODUCT_ID_RLT_4D}, {PRODUCT_ID_RLT_4E, PRODUCT_ID_RLT_4E},
};

// One board code may fill several rows, one per product it accepts. The first row for a new code
// also ends the accept-everything treatment that unlisted codes get.
const std::vector<std::pair<std::string, std::string>> CommonInterface::m_BoardIdMatchTable = {
    {BOARD_CODE_3851, PRODUCT_ID_RLT_4},  {BOARD_CODE_3851, PRODUCT_ID_LITE},
    {BOARD_CODE_3851, PRODUCT_ID_RLT_2},  {BOARD_CODE_3862, PRODUCT_ID_RLT_3_HDBT},
    {BOARD_CODE_3873, PRODUCT_ID_RLT_2D}, {BOARD_CODE_3873, PRODUCT_ID_RLT_2E},
    {BOARD_CODE_3873, PRODUCT_ID_RLT_4D}, {BOARD_CODE_3873, PRODUCT_ID_RLT_4E},
};

// Both alias maps cover the same six products; QV-RLT-2 and QUORVALE-LITE are in neither, so a
// lookup must handle a miss.
const std::map<std::string, std::string> CommonInterface::m_ModelAliasMapA = {
    {PRODUCT_ID_RLT_4, MODEL_NAME_MS_4K},    {PRODUCT_ID_RLT_2D, MODEL_NAME_MSJ_4KD},
    {PRODUCT_ID_RLT_2E, MODEL_NAME_MSJ_4KE}, {PRODUCT_ID_RLT_4D, MODEL_NAME_MS_4KD},
    {PRODUCT_ID_RLT_4E, MODEL_NAME_MS_4KE},  {PRODUCT_ID_RLT_3_HDBT, MODEL_NAME_MS_4K_HDBT},
};

const std::map<std::string, std::string> CommonInterface::m_ModelAliasMapB = {
    {PRODUCT_ID_RLT_4, MODEL_NAME_PXQ450_J},  {PRODUCT_ID_RLT_2D, MODEL_NAME_PXD250_H},
    {PRODUCT_ID_RLT_2E, MODEL_NAME_PXE250_H}, {PRODUCT_ID_RLT_4D, MODEL_NAME_PXD250_J},
    {PRODUCT_ID_RLT_4E, MODEL_NAME_PXE250_J}, {PRODUCT_ID_RLT_3_HDBT, MODEL_NAME_PXQ350_EX},
};

const std::map<std::string, std::string> CommonInterface::m_HostNameModelMap = {
    {MODEL_WORD_TRANSCEIVER, MODEL_WORD_TR},
};

// --- Unit mode -------------------------------------------------------------------------------

std::string CommonInterface::GetSoftLinkFileName(const std::string& path)
{
    std::string target;
    if (!XP::CFs::ReadLink(path, target) || target.size() >= 1024)
    {
        return "";
    }
    return target;
}

// With the receiver mode stored, the link text must be "lite_receive.bit". A link holding the full
// path fails, because BOOT_DIR is put in front of it again.
UnitMode_e CommonInterface::GetUnitMode(CSF::CServerDataEngine& engine, log4cpp::Category& log)
{
    const uint32_t mode = engine.GetVar(DB_AUTH_USER, "unitMode", ".0").Val().ToUInt32(0);
    if (mode == UNIT_MODE_NONE || mode == UNIT_MODE_INVALID)
    {
        log.error("GetUnitMode(): invalid unit mode");
        return UNIT_MODE_NONE;
    }
    std::string expected;
    if (mode == UNIT_MODE_RECEIVER)
    {
        expected = BOOT_DIR + FPGA_IMAGE_RECEIVE;
    }
    else if (mode == UNIT_MODE_TRANSMITTER)
    {
        expected = BOOT_DIR + FPGA_IMAGE_TRANSMIT;
    }
    // Only a link whose target text is exactly the bare image name counts as that image.
    const std::string actual = BOOT_DIR + GetSoftLinkFileName(BOOT_DIR + SOFT_LINK_NAME);
    // A mode that is neither receiver nor transmitter leaves expected empty, and an unreadable
    // link leaves actual as BOOT_DIR alone. Neither can compare equal, so both end here.
    if (expected != actual)
    {
        log.error("GetUnitMode(): The unitMode is not match with system.bit");
        return UNIT_MODE_NONE;
    }
    return static_cast<UnitMode_e>(mode);
}

// Changes only the link and leaves the unitMode variable alone; until the two agree, GetUnitMode
// answers UNIT_MODE_NONE.
bool CommonInterface::SetUnitMode(const std::string& modeText, log4cpp::Category& log)
{
    // Text that is no number reads as 0, which the check below refuses.
    int32_t mode = 0;
    static_cast<void>(XP::Str::FromStr(modeText, mode));
    if (mode != UNIT_MODE_RECEIVER && mode != UNIT_MODE_TRANSMITTER)
    {
        log.error("SetUnitMode(): invalid unit mode");
        return false;
    }
    const std::string& image = mode == UNIT_MODE_RECEIVER ? FPGA_IMAGE_RECEIVE : FPGA_IMAGE_TRANSMIT;
    const std::string target = BOOT_DIR + image;
    const std::string linkPath = BOOT_DIR + SOFT_LINK_NAME;
    // This comes before the existence check, so a link that already has the right text succeeds
    // without touching the disk, even if the image file is absent.
    if (BOOT_DIR + GetSoftLinkFileName(linkPath) == target)
    {
        log.debug("SetUnitMode(): The current and updated unit mode are the same, skip it");
        return true;
    }
    // Checked before the link is replaced, so a missing image leaves the old link in place.
    if (!XP::CFs::FsNodeExists(target))
    {
        log.error("SetUnitMode(): The %s file is not exist.", target.c_str());
        return false;
    }
    // The new link is made under a temporary name and renamed over the old one, so the unit
    // never boots without an image link; its target stays the bare image name.
    if (!XP::CFs::SymLink(image, linkPath))
    {
        log.error("SetUnitMode(): cannot point %s at %s", linkPath.c_str(), image.c_str());
        return false;
    }
    // Flushes the new link to storage. Only a failure to start the command counts, and a false
    // from here comes after the link has already changed.
    if (!XP::CCommandRunner::Run({"sync"}).started)
    {
        log.error("SetUnitMode(): system() call sync failed.");
        return false;
    }
    XP::CThread::Sleep(500);
    return true;
}

// --- Names and translations ------------------------------------------------------------------

std::string CommonInterface::GetDisplayTypeString(DisplayType_e type)
{
    auto it = m_DisplayTypeNameMap.find(type);
    return it != m_DisplayTypeNameMap.end() ? it->second : "display_type_unknown";
}

// 0 stands for "no code" and covers both another timing standard and an unlisted type.
uint8_t CommonInterface::GetTranslateVic(DisplayType_e type, VideoTimingStandard_e standard)
{
    if (standard != VIDEO_TIMING_STANDARD_CTA861)
    {
        return 0;
    }
    auto it = m_DisplayTypeVicMap.find(type);
    return it != m_DisplayTypeVicMap.end() ? it->second : 0;
}

DisplayType_e CommonInterface::GetOutputFormat(DisplayType_e input, ModeAutoManual_e mode,
                                               DisplayType_e manual)
{
    return mode == MODE_AUTO ? input : manual;
}

// Takes no manual standard: every mode but automatic yields CTA-861, the one standard for which
// GetTranslateVic returns codes.
VideoTimingStandard_e CommonInterface::GetOutputVideoTimingStd(VideoTimingStandard_e input,
                                                               ModeAutoManual_e mode)
{
    return mode == MODE_AUTO ? input : VIDEO_TIMING_STANDARD_CTA861;
}

VideoChromaFormat_e CommonInterface::GetOutputChromaFormat(VideoChromaFormat_e input, VideoColorMode_e mode,
                                                           VideoChromaFormat_e manual)
{
    return mode == VIDEO_COLOR_MODE_AUTO ? input : manual;
}

VideoColorDepth_e CommonInterface::GetOutputColorDepth(VideoColorDepth_e input, VideoColorMode_e mode,
                                                       VideoColorDepth_e manual)
{
    return mode == VIDEO_COLOR_MODE_AUTO ? input : manual;
}

// 4:2:0 is reported as 4:2:2 with the limited depth, while 4:2:2 input is reported as 12 bits
// whatever its own depth. Other formats keep their chroma and take the limited depth.
void CommonInterface::GetTranslateInputVideoChromaFormat(VideoChromaFormat_e chroma, VideoColorDepth_e depth,
                                                         VideoChromaFormat_e& outChroma,
                                                         VideoColorDepth_e& outDepth)
{
    // Relies on the enumerators rising with depth: values up to 8 bits pass unchanged and anything
    // deeper becomes 10.
    const VideoColorDepth_e limited = depth <= VIDEO_COLOR_DEPTH_8 ? depth : VIDEO_COLOR_DEPTH_10;
    switch (chroma)
    {
        case VIDEO_CHROMA_FORMAT_420:
            outChroma = VIDEO_CHROMA_FORMAT_422;
            outDepth = limited;
            break;
        case VIDEO_CHROMA_FORMAT_422:
            outChroma = VIDEO_CHROMA_FORMAT_422;
            outDepth = VIDEO_COLOR_DEPTH_12;
            break;
        default:
            outChroma = chroma;
            outDepth = limited;
            break;
    }
}

AudioChannelNumber_e CommonInterface::GetTranslateAudioChannelNumberLayout(AudioChannelLayout_e code)
{
    return IpmxCommon::GetTranslateAudioChannelNumberLayout(code);
}

AudioChannelNumber_e CommonInterface::GetTranslateAudioChannelNumber(AudioChannelLayout_e code)
{
    // Speakers of CTA-861 channel-allocation codes 1 to 31.
    static const uint8_t speakers[32] = {2, 3, 3, 4, 3, 4, 4, 5, 4, 5, 5, 6, 5, 6, 6, 7,
                                         6, 7, 7, 8, 4, 5, 5, 6, 5, 6, 6, 7, 6, 7, 7, 8};
    // Guards the table index. Codes outside 1 to 31 count as two speakers, which is also what
    // entry 0 holds.
    if (code < 1 || code > 31)
    {
        return static_cast<AudioChannelNumber_e>(2);
    }
    return static_cast<AudioChannelNumber_e>(speakers[code]);
}

// The codes chosen agree with the speaker table above: 3 has 4 speakers, 11 has 6 and 19 has 8.
// Any other count, odd ones included, falls back to code 0, plain stereo.
AudioChannelLayout_e CommonInterface::GetTranslateAudioChannelLayout(AudioChannelNumber_e count)
{
    switch (static_cast<int32_t>(count))
    {
        case 4:
            return static_cast<AudioChannelLayout_e>(3);
        case 6:
            return static_cast<AudioChannelLayout_e>(11);
        case 8:
            return static_cast<AudioChannelLayout_e>(19);
        default:
            return static_cast<AudioChannelLayout_e>(0);
    }
}

// Connector 1 and any unknown value share "eth0".
std::string CommonInterface::GetTranslateNetworkName(NetworkConnector_e connector)
{
    switch (connector)
    {
        case NETWORK_CONNECTOR_2:
            return "eth1";
        case NETWORK_CONNECTOR_3:
            return "eth2";
        default:
            return "eth0";
    }
}

// Only a whole-name match is shortened; a longer name that merely contains the word comes back
// unchanged.
std::string CommonInterface::GetHostNameModel(const std::string& model)
{
    auto shortModel = m_HostNameModelMap.find(model);
    return shortModel != m_HostNameModelMap.end() ? shortModel->second : model;
}

// Reverses GetTranslateNetworkName. An unknown or empty name also gives connector 1, so the result
// does not show that the name was valid.
NetworkConnector_e CommonInterface::GetTranslateIfaceName(const std::string& name)
{
    if (name == "eth1")
    {
        return NETWORK_CONNECTOR_2;
    }
    if (name == "eth2")
    {
        return NETWORK_CONNECTOR_3;
    }
    return NETWORK_CONNECTOR_1;
}

// Not an equality test: an identifier absent from the table does not match even itself.
bool CommonInterface::IsProductIdMatch(const std::string& a, const std::string& b)
{
    for (const auto& [first, second] : m_ProductIdMatchTable)
    {
        if (first == a && second == b)
        {
            return true;
        }
    }
    return false;
}

// Board 3862 with QV-RLT-4 is refused because the code is listed without that product, while a
// code found in no row is accepted.
bool CommonInterface::IsHardwareBoardIdMatch(const std::string& board, const std::string& product)
{
    bool listed = false;
    for (const auto& [code, id] : m_BoardIdMatchTable)
    {
        if (code == board)
        {
            listed = true;
            // A different product does not end the search, since a later row of the same board may
            // still match.
            if (id == product)
            {
                return true;
            }
        }
    }
    return !listed;
}

std::string CommonInterface::ReplaceString(const std::string& text, const std::string& from,
                                           const std::string& to)
{
    std::string out = text;
    // An empty search text is found at every position, so the loop below would never end.
    if (from.empty())
    {
        return out;
    }
    size_t pos = 0;
    while ((pos = out.find(from, pos)) != std::string::npos)
    {
        out.replace(pos, from.size(), to);
        // Steps over the inserted text. Replacing ":" with "::" in "a:b" finds position 1, resumes
        // at 3 and stops with "a::b"; resuming at 1 would loop forever.
        pos += to.size();
    }
    return out;
}

// --- Platform helpers ------------------------------------------------------------------------

bool CommonInterface::SetQos(QosMode_e mode)
{
    XP::CCommandRunner::Options options;
    return XP::CCommandRunner::Run({QOS_SCRIPT, XP::Str::ToStr(static_cast<int32_t>(mode))}, options).ok;
}

std::string CommonInterface::GetMacAddress(CSF::CServerDataEngine& engine, NetworkConnector_e connector)
{
    // Both columns are read in one call and joined by instance: the row whose index fits the
    // connector supplies the key for its address.
    const CSF::CRet ret =
        engine.GetVarInstances(DB_AUTH_USER, {"networkadapterIndex", "networkadapterMacAddress"});
    const CSF::CParam indexes = ret.Val().Get("networkadapterIndex");
    const CSF::CParam macs = ret.Val().Get("networkadapterMacAddress");
    for (const std::string& instance : indexes.Keys())
    {
        // Row indexes start at 0 and connectors at 1. Widening before the addition keeps an index
        // of 4294967295 from wrapping to 0.
        if (static_cast<int64_t>(indexes.Get(instance).ToUInt32(0)) + 1 == connector)
        {
            return ReplaceString(macs.Get(instance).ToString(), ":", "-");
        }
    }
    return "";
}

CSF::COid CommonInterface::GetNetworkConnectNicOid(CSF::CServerDataEngine& engine,
                                                   NetworkConnector_e connector)
{
    // The range test comes before the subtraction, so a connector below 1 cannot wrap to a huge
    // index. Unlike GetMacAddress, which returns nothing for an unknown connector, this falls back
    // to index 0.
    const uint32_t wanted = connector >= NETWORK_CONNECTOR_1 && connector <= NETWORK_CONNECTOR_3
                                ? connector - NETWORK_CONNECTOR_1
                                : 0;
    const CSF::CParam indexes =
        engine.GetVarInstances(DB_AUTH_USER, {"networkadapterIndex"}).Val().Get("networkadapterIndex");
    for (const std::string& instance : indexes.Keys())
    {
        if (indexes.Get(instance).ToUInt32(0) == wanted)
        {
            return CSF::COid(instance);
        }
    }
    return CSF::COid();
}

// Reads in two steps: the active selection, 1 or 2, picks which variable holds the input type. Any
// other selection gives INPUT_TYPE_NONE without a second read.
InputType_e CommonInterface::GetActiveInputType(CSF::CServerDataEngine& engine)
{
    // Spelled with a capital S, as the input controller publishes it.
    const int32_t active = engine.GetVar(DB_AUTH_USER, "inputSelectionActive", ".0").Val().ToInt32(0);
    const char* name = nullptr;
    if (active == 1)
    {
        name = "inputselectionPrimary";
    }
    else if (active == 2)
    {
        name = "inputselectionSecondary";
    }
    else
    {
        return INPUT_TYPE_NONE;
    }
    return static_cast<InputType_e>(engine.GetVar(DB_AUTH_USER, name, ".0").Val().ToUInt32(0));
}

// Names come in the order the directory yields them, unsorted. A directory that cannot be opened
// gives the same empty list as one without matches.
std::vector<std::string> CommonInterface::GetDirectoryName(const std::string& dir, const std::string& pattern)
{
    std::vector<std::string> names;
    XP::CDirectory directory;
    if (!directory.Open(dir))
    {
        return names;
    }
    for (std::string name = directory.GetNextEntry(); !name.empty(); name = directory.GetNextEntry())
    {
        // Skipped before the pattern test, because a pattern such as "." would otherwise let both
        // through.
        if (name == "." || name == "..")
        {
            continue;
        }
        // The pattern is a plain, case-sensitive substring with no wildcards: ".bit" accepts
        // "system.bit" and "system.bit.old" alike.
        if (pattern.empty() || name.find(pattern) != std::string::npos)
        {
            names.push_back(name);
        }
    }
    directory.Close();
    return names;
}
