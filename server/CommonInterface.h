#pragma once
// Product-wide constants, enumeration translations and small helpers that every subsystem
// calls. No instance and no state: the tables are built at program load and never change,
// so every operation may run on any thread. The operations that read the data model are
// called from schedule threads or threads attached to the data engine.
//
// The enumerations its operations take are the format model's (formats/UnitTypes.h,
// formats/NetworkTypes.h, formats/MediaTypes.h, formats/IpmxCommon.h), which the drivers share;
// this header brings them all, so the subsystems that call it need no other include for them.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "csf/CDataEngine.h"
#include "formats/IpmxCommon.h"
#include "formats/MediaTypes.h"
#include "formats/NetworkTypes.h"
#include "formats/UnitTypes.h"

namespace CSF
{
class CServerDataEngine;
}  // namespace CSF
namespace log4cpp
{
class Category;
}

// The data-model user of every read the program's own code makes.
inline const std::string DB_AUTH_USER = CSF::CDataEngine::DB_AUTH_USER;

// FPGA images, one per unit mode.
inline const std::string FPGA_IMAGE_RECEIVE = "lite_receive.bit";
inline const std::string FPGA_IMAGE_TRANSMIT = "lite_transmit.bit";

// Product identifiers.
inline const std::string PRODUCT_ID_LITE = "QUORVALE-LITE";
inline const std::string PRODUCT_ID_RLT_4 = "QV-RLT-4";
inline const std::string PRODUCT_ID_RLT_2 = "QV-RLT-2";
inline const std::string PRODUCT_ID_RLT_3_HDBT = "QV-RLT-3-HDBT";
inline const std::string PRODUCT_ID_RLT_2D = "QV-RLT-2D";
inline const std::string PRODUCT_ID_RLT_2E = "QV-RLT-2E";
inline const std::string PRODUCT_ID_RLT_4D = "QV-RLT-4D";
inline const std::string PRODUCT_ID_RLT_4E = "QV-RLT-4E";

// Published model names of alias table A.
inline const std::string MODEL_NAME_MS_4K = "QV-MS-4K";
inline const std::string MODEL_NAME_MS_4KD = "QV-MS-4KD";
inline const std::string MODEL_NAME_MS_4KE = "QV-MS-4KE";
inline const std::string MODEL_NAME_MSJ_4KD = "QV-MSJ-4KD";
inline const std::string MODEL_NAME_MSJ_4KE = "QV-MSJ-4KE";
inline const std::string MODEL_NAME_MS_4K_HDBT = "QV-MS-4K-HDBT";

// Published model names of alias table B.
inline const std::string MODEL_NAME_PXQ450_J = "PXQ450-J";
inline const std::string MODEL_NAME_PXE250_J = "PXE250-J";
inline const std::string MODEL_NAME_PXD250_J = "PXD250-J";
inline const std::string MODEL_NAME_PXE250_H = "PXE250-H";
inline const std::string MODEL_NAME_PXD250_H = "PXD250-H";
inline const std::string MODEL_NAME_PXQ350_EX = "PXQ350-EX";

inline const std::string MODEL_WORD_TRANSCEIVER = "TRANSCEIVER";
inline const std::string MODEL_WORD_TR = "TR";

// Hardware board codes.
inline const std::string BOARD_CODE_3851 = "3851";
inline const std::string BOARD_CODE_3862 = "3862";
inline const std::string BOARD_CODE_3873 = "3873";

class CommonInterface
{
public:
    static const std::string BOOT_DIR;
    static const std::string SOFT_LINK_NAME;
    static const std::string QOS_SCRIPT;

    static const std::map<DisplayType_e, std::string> m_DisplayTypeNameMap;
    static const std::map<DisplayType_e, uint8_t> m_DisplayTypeVicMap;
    static const std::vector<std::pair<std::string, std::string>> m_ProductIdMatchTable;
    static const std::vector<std::pair<std::string, std::string>> m_BoardIdMatchTable;
    static const std::map<std::string, std::string> m_ModelAliasMapA;
    static const std::map<std::string, std::string> m_ModelAliasMapB;
    // Models whose name is too long for the first part of a host or node name, and the short form.
    static const std::map<std::string, std::string> m_HostNameModelMap;

    // Unit mode: 1 or 2 when unitMode and the FPGA image link agree, else 0 (one error line).
    static UnitMode_e GetUnitMode(CSF::CServerDataEngine& engine, log4cpp::Category& log);
    // Points the image link at the mode's image for the next start. False for an invalid
    // mode, a missing image or a link that could not be replaced.
    [[nodiscard]] static bool SetUnitMode(const std::string& mode, log4cpp::Category& log);
    // The link's target text; empty when it cannot be read or is 1024 bytes or longer.
    static std::string GetSoftLinkFileName(const std::string& path);

    static std::string GetDisplayTypeString(DisplayType_e type);
    static uint8_t GetTranslateVic(DisplayType_e type, VideoTimingStandard_e standard);
    static DisplayType_e GetOutputFormat(DisplayType_e input, ModeAutoManual_e mode, DisplayType_e manual);
    static VideoTimingStandard_e GetOutputVideoTimingStd(VideoTimingStandard_e input, ModeAutoManual_e mode);
    static VideoChromaFormat_e GetOutputChromaFormat(VideoChromaFormat_e input, VideoColorMode_e mode,
                                                     VideoChromaFormat_e manual);
    static VideoColorDepth_e GetOutputColorDepth(VideoColorDepth_e input, VideoColorMode_e mode,
                                                 VideoColorDepth_e manual);
    // The chroma and depth an input is reported with.
    static void GetTranslateInputVideoChromaFormat(VideoChromaFormat_e chroma, VideoColorDepth_e depth,
                                                   VideoChromaFormat_e& outChroma,
                                                   VideoColorDepth_e& outDepth);
    // The even channel count the audio path is set up for (IpmxCommon's rule).
    static AudioChannelNumber_e GetTranslateAudioChannelNumberLayout(AudioChannelLayout_e code);
    // The speaker count CTA-861 gives the allocation code.
    static AudioChannelNumber_e GetTranslateAudioChannelNumber(AudioChannelLayout_e code);
    static AudioChannelLayout_e GetTranslateAudioChannelLayout(AudioChannelNumber_e count);
    static std::string GetTranslateNetworkName(NetworkConnector_e connector);
    // The model as the first part of a host or node name ("TRANSCEIVER" gives "TR").
    static std::string GetHostNameModel(const std::string& model);
    static NetworkConnector_e GetTranslateIfaceName(const std::string& name);
    static bool IsProductIdMatch(const std::string& a, const std::string& b);
    // An unlisted board code (and an empty table) accepts every product.
    static bool IsHardwareBoardIdMatch(const std::string& board, const std::string& product);
    // Text produced by a replacement is not searched again; an empty `from` changes nothing.
    static std::string ReplaceString(const std::string& text, const std::string& from, const std::string& to);
    // Runs the memory-QoS script with the mode; true when it ended with status 0.
    [[nodiscard]] static bool SetQos(QosMode_e mode);
    // MAC of the network adapter row of the connector, with '-' between the bytes; empty when
    // no row matches.
    static std::string GetMacAddress(CSF::CServerDataEngine& engine, NetworkConnector_e connector);
    // The instance of the network-adapter row that carries the connector's streams
    // (networkadapterIndex 0, 1, 2 for connectors 1, 2, 3; 0 for any other); empty when no row
    // has that index.
    static CSF::COid GetNetworkConnectNicOid(CSF::CServerDataEngine& engine, NetworkConnector_e connector);
    static InputType_e GetActiveInputType(CSF::CServerDataEngine& engine);
    // Names in dir (without "." and ".."), those containing pattern when it is not empty.
    static std::vector<std::string> GetDirectoryName(const std::string& dir, const std::string& pattern);
};
