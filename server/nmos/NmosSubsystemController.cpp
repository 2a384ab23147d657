/*
 * Publishes this unit as an NMOS node: it copies variables of the data model into the library's
 * device, sender, receiver and IS-11 records, and writes the library's reports (IS-05 activations,
 * peers found) back into the data model. Most work from either side is queued as an NmosEvent_t
 * and carried out one at a time by the event thread, which is why the sender and receiver maps
 * have no lock of their own. Start() waits for carrier, builds the records, publishes them and
 * then runs that thread; a re-registration withdraws the node, rebuilds it with the same functions
 * and starts it again. State that other threads reach too is guarded by separate mutexes for the
 * device, the peers, the general configuration, the queue and the timers.
 */
#include "nmos/NmosSubsystemController.h"

#include <curl/curl.h>
#include <log4cpp/Category.hh>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <limits>
#include <optional>
#include <regex>

#include "cmf/Sdp.h"
#include "codec/AvcHevcEncoder.h"
#include "csf/CEngineAttach.h"
#include "csfserver/CCsfClient.h"
#include "csfserver/CCsfServer.h"
#include "drivers/IpFpgaHal.h"
#include "formats/MediaTypes.h"
#include "nmos/NmosConstraintSets.h"
#include "nmos/NmosPeers.h"
#include "nmos/ResolverConfig.h"
#include "server/CommonInterface.h"
#include "server/DiscoverFeatures.h"
#include "transport/IpmxMulticastValidator.h"
#include "transport/SdpInputController.h"
#include "xp/CFile.h"
#include "xp/CFs.h"
#include "xp/CHostPolicy.h"
#include "xp/CIpAddress.h"

namespace
{

// Fifteen characters, the longest thread name Linux keeps.
const char* const EVENT_THREAD_NAME = "NMOS-EVENT-PROC";
const std::string PRINT_LOG_PATH = "/var/log/server/nmos.log";
constexpr uint64_t PRINT_LOG_LIMIT = 10485760;
const std::string BASE_EDID_PATH = "/srv/edid/upload/";
const std::string SYS_CLASS_NET = "/sys/class/net/";
// Wait between two looks at the carrier while the node has not been started yet.
constexpr uint32_t START_RETRY_MS = 1000;
// A further request within this time replaces the pending one, so a burst of setting changes takes
// the node down once and not once per setting.
constexpr uint32_t REREGISTER_DEBOUNCE_MS = 800;
constexpr uint32_t REREGISTER_RETRY_MS = 1000;

// The tag name of the group hint on senders and receivers.
const std::string NMOS_GROUP_HINT_TAG = "urn:x-nmos:tag:grouphint/v1.0";
// The FPGA receive filter that lets multicast DNS reach the node, on each connector.
const std::string MDNS_MULTICAST_ADDRESS = "224.0.0.251";
constexpr unsigned short MDNS_PORT = 5353;
// Temporary SDP files and downloaded profiles.
const std::string UPLOAD_DIR_PATH = "/mnt/upload/";
// The address the node writes into a stream row that has none; never handed to the library.
const std::string PLACEHOLDER_IP_ADDRESS = "255.255.255.254";
// The IS-11 input and output states.
const std::string SIGNAL_PRESENT = "signal_present";
const std::string NO_SIGNAL = "no_signal";
constexpr unsigned MDNS_FILTER_ENTRY = 6;
constexpr unsigned MDNS_FILTER_CHANNEL = 6;

// The request a peer receiver sends when its decoder restarted.
const std::string RESTART_GOP_MESSAGE = "ReStartVcuGop";

// The rows of the stream tags' variables: IP groups 1 and 2, path 1, video, audio and data.
const char* const STREAM_TAG_ROWS[] = {".1.1.1.1", ".1.1.2.1", ".1.1.3.1",
                                       ".2.1.1.1", ".2.1.2.1", ".2.1.3.1"};

// The variables of other tables the node watches, by instance, in the order subscribed.
const std::pair<const char*, std::vector<const char*>> WATCHED_VARIABLES[] = {
    {".0",
     {"nmosStartup", "nmosNic", "nmosPort", "nmosRegistrationMode", "nmosManualAddress", "nmosManualPort",
      "nmosUnicastDns", "nmosUnicastDomain", "nmosMulticastDns", "nmosName", "networksettingsHostnameNew",
      "networksettingsApplyNew"}},
    {".%",
     {"profilelistName", "usbipserverServerIpAddress", "usbipserverEnable", "serialConnectIpAddress",
      "serialConnectState"}},
    {".1",
     {"ptpState", "st2110outputaudioPacketInterval", "st2110outputaudioMeasuredSampleRate", "ptpDomain",
      "hdmiinputVideoColorimetry"}},
    {".0",
     {"hdrStatus", "inputselectionAudioSampleRate", "inputselectionAudioChannelNumber", "nmosGroupName",
      "nmosTagUpdateEnable", "networksettingsPrimaryNameserver", "networksettingsSecondaryNameserver"}},
    {".1",
     {"hdmiinputHotPlugStatus", "hdmiinputConnectionStatus", "hdmioutputHotPlugStatus",
      "hdmioutputConnectionStatus", "edidLastAppliedEdid"}},
};

// The node's writes to other subsystems' tables go as this management client's.
const char* const DATA_CLIENT_USER = "csf.webservice";
// Four minutes at most for one write. The event thread waits for the answer and carries out no
// other event meanwhile.
constexpr int DATA_CLIENT_TIMEOUT_MS = 240000;

// The peer mirror's lists; the unit's own "NmosDevice" row is ".0".
const char* const PEER_DEVICE_LIST = "NmosDevice";
const char* const PEER_STREAM_LIST = "NmosDeviceStream";
const CSF::COid PEER_LIST_INSTANCE(".0");

// The serial bridge's custom commands, mirrored into the device's tags.
const char* const SERIAL_COMMAND_LIST = "SerialCustomerCmd";
const CSF::COid SERIAL_COMMAND_LIST_INSTANCE(".1");

// Remote profiles: one try of 10 s per alternative; the upload row "Profile" takes the file.
const char* const PROFILE_UPLOAD_ROW = "Profile";
// wget's own limits (-t 1 -T 10) end a stalled transfer; this bounds a trickling one.
constexpr unsigned PROFILE_DOWNLOAD_LIMIT_MS = 60000;
// Values the node writes to uploadFileStatus: this one before a fetch starts, the next one when
// the fetch is refused or has failed.
const char* const PROFILE_DOWNLOAD_STARTED = "0";
const char* const PROFILE_DOWNLOAD_FAILED = "3";

// The tag vocabulary, one row per tag in key order: group, key, name, whether a variable feeds
// it, and the feeding variable on a receiver and on a transmitter.
using C = NmosSubsystemController;
constexpr C::TagType_e DEVICE = C::TAG_TYPE_DEVICE;
constexpr C::TagType_e STREAM = C::TAG_TYPE_STREAM;
constexpr C::TagType_e VIDEO = C::TAG_TYPE_VIDEO;
constexpr C::TagType_e AUDIO = C::TAG_TYPE_AUDIO;
// A FED row gets an entry in m_TagsRegisterMap and an UNFED one does not. FED with an empty
// variable name is still possible: the tag is then filled by code, and no subscription is made for
// it.
constexpr bool FED = true;
constexpr bool UNFED = false;

// One tag of the vocabulary. An UNFED row has nullptr for both variables, so code that turns them
// into strings has to look at fed first, as the m_TagsRegisterMap initialiser does.
struct TagRow_t
{
    C::TagType_e type;
    C::TagsKey_e key;
    const char* name;
    bool fed;
    // The variable on a receiver, and below it the one on a transmitter. An empty text means that
    // this unit mode has no variable for the tag.
    const char* receiver;
    const char* transmitter;
};

// One variable may feed several tags: nmosNic, for example, stands in two device rows. The lookup
// by variable therefore has to allow more than one result, and SubscribeTagVariables and
// ApplyVarsEvent treat it so.
constexpr TagRow_t TAG_ROWS[] = {
    {DEVICE, C::TAG_DEVICE_UNIT_MODEL, "deviceUnitModel", FED, "unitModel", "unitModel"},
    {DEVICE, C::TAG_DEVICE_TYPE, "deviceType", UNFED, nullptr, nullptr},
    {DEVICE, C::TAG_DEVICE_NMOS_NAME, "deviceNmosName", FED, "nmosName", "nmosName"},
    {DEVICE, C::TAG_DEVICE_NMOS_INTERFACE, "deviceNmosInterface", FED, "nmosNic", "nmosNic"},
    {DEVICE, C::TAG_DEVICE_NMOS_IP_ADDRESS, "deviceNmosIpAddress", FED, "", ""},
    {DEVICE, C::TAG_DEVICE_UID_CTL, "deviceUidCtl", FED, "unitUidLed", "unitUidLed"},
    {DEVICE, C::TAG_DEVICE_ECONOMY_MODE, "deviceEconomyMode", FED, "unitEconomyMode", "unitEconomyMode"},
    {DEVICE, C::TAG_DEVICE_OUTPUT_CTL, "deviceOutputCtl", FED, "outputState", "outputState"},
    {DEVICE, C::TAG_DEVICE_TEST_MODE_CTL, "deviceTestModeCtl", FED, "testmodedecodeEnable",
     "testmodeencodeEnable"},
    {DEVICE, C::TAG_DEVICE_DNS_SERVER, "deviceDnsServer", FED, "networksettingsPrimaryNameserver",
     "networksettingsPrimaryNameserver"},
    {DEVICE, C::TAG_DEVICE_TRAFFIC_FLOW_MODE, "deviceTrafficFlowMode", FED, "", ""},
    {DEVICE, C::TAG_DEVICE_CONTROL_NIC, "deviceControlNic", FED, "nmosNic", "nmosNic"},
    {DEVICE, C::TAG_DEVICE_DANTE_NAME, "deviceDanteName", FED, "dantedevicePrefix", "dantedevicePrefix"},
    {DEVICE, C::TAG_DEVICE_DANTE_NIC, "deviceDanteNic", FED, "dantedeviceNic", "dantedeviceNic"},
    {DEVICE, C::TAG_DEVICE_USB_NIC, "deviceUsbNic", FED, "usbipserverNic", "usbipclientNic"},
    {DEVICE, C::TAG_DEVICE_SERIAL_NIC, "deviceSerialNic", FED, "", ""},
    {DEVICE, C::TAG_DEVICE_VERSION, "deviceVersion", UNFED, nullptr, nullptr},
    {DEVICE, C::TAG_DEVICE_NETWORK_COUNT, "deviceNetworkCount", UNFED, nullptr, nullptr},
    {DEVICE, C::TAG_DEVICE_USB_IP_CONNECTION_STATUS, "deviceUsbIpConnectionStatus", FED,
     "usbipserverConnectStatus", "usbipclientConnectStatus"},
    {DEVICE, C::TAG_DEVICE_USBDEVICE_PRODUCT_COUNT, "deviceUsbdeviceProductCount", UNFED, nullptr, nullptr},
    {DEVICE, C::TAG_DEVICE_USBDEVICE_PRODUCT, "deviceUsbdeviceProduct", UNFED, nullptr, nullptr},
    {DEVICE, C::TAG_DEVICE_USB_SUBSCRIPTION_ID, "deviceUsbSubscriptionId", FED, "nmosUsbConnectId", ""},
    {DEVICE, C::TAG_DEVICE_SERIAL_IP_CONNECTION_STATUS, "deviceSerialIpConnectionStatus", FED,
     "serialConnectClientStatus", "serialConnectServerStatus"},
    {DEVICE, C::TAG_DEVICE_SERIAL_SUBSCRIPTION_ID, "deviceSerialSubscriptionId", FED, "nmosSerialConnectId",
     ""},
    {DEVICE, C::TAG_DEVICE_REMOTE_UPGRADE_FILE_STATUS, "deviceRemoteUpgradeFileStatus", FED,
     "updateFileStatus", "updateFileStatus"},
    {DEVICE, C::TAG_DEVICE_REMOTE_UPGRADE_STAGE, "deviceRemoteUpgradeStage", FED, "updateStage",
     "updateStage"},
    {DEVICE, C::TAG_DEVICE_REMOTE_UPGRADE_PROGRESS, "deviceRemoteUpgradeProgress", FED, "updateProgress",
     "updateProgress"},
    {DEVICE, C::TAG_DEVICE_REMOTE_PROFILE_FILE_STATUS, "deviceRemoteProfileFileStatus", FED,
     "uploadFileStatus", "uploadFileStatus"},
    {DEVICE, C::TAG_DEVICE_REMOTE_PROFILE_APPLY_STATE, "deviceRemoteProfileApplyState", FED,
     "profileApplyProfileState", "profileApplyProfileState"},
    {DEVICE, C::TAG_DEVICE_REMOTE_PROFILE_REBOOT, "deviceRemoteProfileReboot", FED,
     "profileApplyProfileReboot", "profileApplyProfileReboot"},
    {DEVICE, C::TAG_DEVICE_PREVIEW_STATUS, "devicePreviewStatus", FED, "videopreviewStatus",
     "videopreviewStatus"},
    {DEVICE, C::TAG_DEVICE_IGMP_VERSION, "deviceIgmpVersion", FED, "igmpVersion", ""},
    {DEVICE, C::TAG_DEVICE_CONNECT_TRIGGER, "deviceConnectTrigger", FED, "nmosLastConnectId", ""},
    {DEVICE, C::TAG_DEVICE_SUPPORT_KVM, "deviceSupportKvm", UNFED, nullptr, nullptr},
    {DEVICE, C::TAG_DEVICE_SUPPORT_RS232, "deviceSupportRs232", UNFED, nullptr, nullptr},
    {DEVICE, C::TAG_NETWORK_INTERFACE_NAME, "networkInterfaceName", FED, "networkadapterAlias",
     "networkadapterAlias"},
    {DEVICE, C::TAG_NETWORK_INTERFACE_MODE, "networkInterfaceMode", FED, "networkadapterMode",
     "networkadapterMode"},
    {DEVICE, C::TAG_NETWORK_INTERFACE_IP_ADDRESS, "networkInterfaceIpAddress", FED, "networkadapterIpAddress",
     "networkadapterIpAddress"},
    {DEVICE, C::TAG_NETWORK_INTERFACE_SUBNET_MASK, "networkInterfaceSubnetMask", FED,
     "networkadapterSubnetMask", "networkadapterSubnetMask"},
    {DEVICE, C::TAG_NETWORK_INTERFACE_GATEWAY, "networkInterfaceGateway", FED, "networkadapterGateway",
     "networkadapterGateway"},
    {DEVICE, C::TAG_NETWORK_INTERFACE_LINK_SPEED, "networkInterfaceLinkSpeed", FED,
     "networkconnectLinkSpeedStatus", "networkconnectLinkSpeedStatus"},
    {DEVICE, C::TAG_NETWORK_INTERFACE_RX_BITRATE, "networkInterfaceRxBitrate", FED,
     "networkconnectTotalRxBitrate", "networkconnectTotalRxBitrate"},
    {DEVICE, C::TAG_NETWORK_INTERFACE_TX_BITRATE, "networkInterfaceTxBitrate", FED,
     "networkconnectTotalTxBitrate", "networkconnectTotalTxBitrate"},
    {DEVICE, C::TAG_NETWORK_INTERFACE_INST, "networkInterfaceInst", UNFED, nullptr, nullptr},
    {DEVICE, C::TAG_HDMI_OUTPUT_STATE, "hdmiOutputState", FED, "hdmioutputEnable", "hdmioutputEnable"},
    {DEVICE, C::TAG_HDMI_CEC_STANDARD_COMMAND, "hdmiCecStandardCommand", FED, "hdmioutputCecStandardCommand",
     "hdmioutputCecStandardCommand"},
    {DEVICE, C::TAG_HDMI_CEC_CUSTOM_COMMAND, "hdmiCecCustomCommand", FED, "hdmioutputCecCustomCommand",
     "hdmioutputCecCustomCommand"},
    {DEVICE, C::TAG_HDMI_EDID_MODE, "hdmiEdidMode", FED, "", ""},
    {DEVICE, C::TAG_HDMI_HDR, "hdmiHdr", FED, "hdrStatus", "hdrStatus"},
    {DEVICE, C::TAG_HDMI_HDR_PASS_THROUGH, "hdmiHdrPassThrough", FED, "", ""},
    {DEVICE, C::TAG_HDMI_OUTPUT_SWITCHING, "hdmiOutputSwitching", FED, "outputVideoMode", "outputVideoMode"},
    {DEVICE, C::TAG_HDMI_OUTPUT_TIMEOUT, "hdmiOutputTimeout", FED, "outputVideoModeTimeout", ""},
    {DEVICE, C::TAG_HDMI5V_OUTPUT_CLOSE_TIMEOUT, "hdmi5vOutputCloseTimeout", FED, "outputHdmi5vCloseTimeout",
     "outputHdmi5vCloseTimeout"},
    {DEVICE, C::TAG_HDMI_INPUT_AUDIO_TYPE, "hdmiInputAudioType", FED, "", "hdmiinputAudioSourceType"},
    {DEVICE, C::TAG_HDMI_INPUT_AUDIO_BIT_DEPTH, "hdmiInputAudioBitDepth", FED, "", "hdmiinputAudioBitDepth"},
    {DEVICE, C::TAG_HDMI_INPUT_AUDIO_SAMPLE_RATE, "hdmiInputAudioSampleRate", FED, "",
     "hdmiinputAudioChannelSamples"},
    {DEVICE, C::TAG_HDMI_INPUT_AUDIO_CHANNEL_NUMBER, "hdmiInputAudioChannelNumber", FED, "",
     "hdmiinputAudioChannelNumber"},
    {DEVICE, C::TAG_HDMI_VOLUME, "hdmiVolume", FED, "hdmioutputAudioVolumeControl",
     "hdmioutputAudioVolumeControl"},
    {DEVICE, C::TAG_HDMI_AUDIO_MUTE, "hdmiAudioMute", FED, "hdmioutputAudioOutputMuteEnable",
     "hdmioutputAudioOutputMuteEnable"},
    {DEVICE, C::TAG_HDMI_INPUT_CONNECTION_STATUS, "hdmiInputConnectionStatus", FED,
     "hdmiinputConnectionStatus", "hdmiinputConnectionStatus"},
    {DEVICE, C::TAG_HDBT_PSE_ENABLE, "hdbtPseEnable", FED, "hdbtPseEnable", "hdbtPseEnable"},
    {DEVICE, C::TAG_HDBT_PSE_MODE_SELECT, "hdbtPseModeSelect", FED, "hdbtPseModeSelect", "hdbtPseModeSelect"},
    {DEVICE, C::TAG_HDBT_CONNECT_LINK_SPEED_STATUS, "hdbtConnectLinkSpeedStatus", FED,
     "hdbtConnectLinkSpeedStatus", "hdbtConnectLinkSpeedStatus"},
    {DEVICE, C::TAG_HDBT_CONNECT_LINK_STATUS, "hdbtConnectLinkStatus", FED, "hdbtConnectLinkStatus",
     "hdbtConnectLinkStatus"},
    {DEVICE, C::TAG_RS232_STATE, "rs232State", FED, "", ""},
    {DEVICE, C::TAG_RS232_SPEED, "rs232Speed", FED, "serialSpeed", "serialSpeed"},
    {DEVICE, C::TAG_RS232_DATA_BITS, "rs232DataBits", FED, "serialDataBits", "serialDataBits"},
    {DEVICE, C::TAG_RS232_STOP_BITS, "rs232StopBits", FED, "serialStopBits", "serialStopBits"},
    {DEVICE, C::TAG_RS232_FLOW_CTL, "rs232FlowCtl", FED, "serialFlowControl", "serialFlowControl"},
    {DEVICE, C::TAG_RS232_PARITY, "rs232Parity", FED, "serialParity", "serialParity"},
    {DEVICE, C::TAG_RS232_HEX_MODE, "rs232HexMode", FED, "serialCmdHexMode", "serialCmdHexMode"},
    {DEVICE, C::TAG_RS232_CUSTOMER_CMD_NAME, "rs232CustomerCmdName", FED, "serialcustomercmdName",
     "serialcustomercmdName"},
    {DEVICE, C::TAG_RS232_CUSTOMER_RAW_CMD, "rs232CustomerRawCmd", FED, "serialcustomercmdRawCmd",
     "serialcustomercmdRawCmd"},
    {DEVICE, C::TAG_RS232_CUSTOMER_HEX_MODE, "rs232CustomerHexMode", FED, "serialcustomercmdHexMode",
     "serialcustomercmdHexMode"},
    {DEVICE, C::TAG_RS232_CUSTOMER_INST, "rs232CustomerInst", UNFED, nullptr, nullptr},
    {DEVICE, C::TAG_RS232_CUSTOMER_CMD_COUNT, "rs232CustomerCmdCount", UNFED, nullptr, nullptr},
    {DEVICE, C::TAG_RS232_READ_DATA_TIMEOUT, "rs232ReadDataTimeout", FED, "serialReadDataTimeout",
     "serialReadDataTimeout"},
    {DEVICE, C::TAG_RS232_CLIENT_PORT, "rs232ClientPort", FED, "serialClientPort", "serialClientPort"},
    {DEVICE, C::TAG_VIDEO_WALL_MATRIX_SIZE, "videoWallMatrixSize", FED, "videowallMatrix", ""},
    {DEVICE, C::TAG_VIDEO_WALL_PANEL_ID, "videoWallPanelId", FED, "videowallPanelId", ""},
    {DEVICE, C::TAG_VIDEO_WALL_PANEL_RESOLUTION, "videoWallPanelResolution", FED, "videowallPanelResolution",
     ""},
    {DEVICE, C::TAG_VIDEO_WALL_PANEL_FRAMERATE, "videoWallPanelFramerate", FED, "videowallPanelFrameRate",
     ""},
    {DEVICE, C::TAG_VIDEO_WALL_PANEL_ROTATION, "videoWallPanelRotation", FED, "videowallPanelRotation", ""},
    {DEVICE, C::TAG_VIDEO_WALL_LEFT_PIXELS, "videoWallLeftPixels", FED, "videowallLeftPixels", ""},
    {DEVICE, C::TAG_VIDEO_WALL_RIGHT_PIXELS, "videoWallRightPixels", FED, "videowallRightPixels", ""},
    {DEVICE, C::TAG_VIDEO_WALL_TOP_PIXELS, "videoWallTopPixels", FED, "videowallTopPixels", ""},
    {DEVICE, C::TAG_VIDEO_WALL_BOTTOM_PIXELS, "videoWallBottomPixels", FED, "videowallBottomPixels", ""},
    {DEVICE, C::TAG_VIDEOWALL_MODE, "videowallMode", FED, "videowallMode", ""},
    {DEVICE, C::TAG_ANALOG_AUDIO_DIRECTION, "analogAudioDirection", FED, "analogaudioDirection",
     "analogaudioDirection"},
    {DEVICE, C::TAG_ANALOG_AUDIO_STATE, "analogAudioState", FED, "analogaudioOutputEnable",
     "analogaudioOutputEnable"},
    {DEVICE, C::TAG_ANALOG_AUDIO_SOURCE_SELECTION, "analogAudioSourceSelection", FED,
     "analogaudioInputAudioSource", "analogaudioInputAudioSource"},
    {DEVICE, C::TAG_ANALOG_AUDIO_VOLUME, "analogAudioVolume", FED, "analogaudioOutputVolumeControl",
     "analogaudioOutputVolumeControl"},
    {DEVICE, C::TAG_ANALOG_AUDIO_MUTE, "analogAudioMute", FED, "analogaudioOutputMuteEnable",
     "analogaudioOutputMuteEnable"},
    {DEVICE, C::TAG_DANTE_AUDIO_OUTPUT_STATE, "danteAudioOutputState", FED, "danteaudiooutputEnable",
     "danteaudiooutputEnable"},
    {DEVICE, C::TAG_DANTE_AUDIO_SOURCE_SELECT, "danteAudioSourceSelect", FED, "danteaudiooutputAudioSource",
     "danteaudiooutputAudioSource"},
    {DEVICE, C::TAG_DANTE_INPUT_SAMPLE_RATE, "danteInputSampleRate", FED, "danteaudioinputSampleRate",
     "danteaudioinputSampleRate"},
    {DEVICE, C::TAG_DANTE_INPUT_CHANNELS, "danteInputChannels", FED, "danteaudioinputChannels",
     "danteaudioinputChannels"},
    {DEVICE, C::TAG_DANTE_AUDIO_STREAM_VOLUME, "danteAudioStreamVolume", FED, "danteaudiooutputVolumeControl",
     "danteaudiooutputVolumeControl"},
    {DEVICE, C::TAG_DANTE_AUDIO_MUTE, "danteAudioMute", FED, "danteaudiooutputMuteEnable",
     "danteaudiooutputMuteEnable"},
    {DEVICE, C::TAG_DAISY_CHAIN_ENABLE, "daisyChainEnable", FED, "networkdaisychainEnable",
     "networkdaisychainEnable"},
    {DEVICE, C::TAG_DAISY_CHAIN_BASE_CONNECTOR, "daisyChainBaseConnector", FED,
     "networkdaisychainSetBaseConnector", "networkdaisychainSetBaseConnector"},
    {DEVICE, C::TAG_DAISY_CHAIN_BRIDGED_CONNECTOR, "daisyChainBridgedConnector", FED,
     "networkdaisychainSetBridgedConnector", "networkdaisychainSetBridgedConnector"},
    {DEVICE, C::TAG_DAISY_CHAIN_TRAFFIC_FORWARD_MODE, "daisyChainTrafficForwardMode", FED,
     "networkdaisychainTrafficForwardMode", "networkdaisychainTrafficForwardMode"},
    {STREAM, C::TAG_STREAM_TYPE, "streamType", UNFED, nullptr, nullptr},
    {STREAM, C::TAG_STREAM_INTERFACE, "streamInterface", FED, "ipmxinputConnector", "ipmxoutputConnector"},
    {STREAM, C::TAG_STREAM_DST_IP_ADDRESS, "streamDstIpAddress", FED, "ipmxinputIpAddress",
     "ipmxoutputDestinationIpAddress"},
    {STREAM, C::TAG_STREAM_DST_PORT, "streamDstPort", FED, "ipmxinputPort", "ipmxoutputDestinationPort"},
    {STREAM, C::TAG_STREAM_STATE, "streamState", FED, "ipmxinputState", "ipmxoutputState"},
    {STREAM, C::TAG_STREAM_LINK_STATUS, "streamLinkStatus", FED, "ipmxinputConnectionStatus",
     "ipmxoutputConnectionStatus"},
    {STREAM, C::TAG_STREAM_MODE, "streamMode", FED, "ipmxinputStreamMode", "ipmxoutputStreamMode"},
    {STREAM, C::TAG_STREAM_INST, "streamInst", UNFED, nullptr, nullptr},
    {STREAM, C::TAG_STREAM_MULTICAST_ADDRESS_ASSIGN_MODE, "streamMulticastAddressAssignMode", FED, "",
     "ipmxoutputDestinationIpAddressMode"},
    {VIDEO, C::TAG_VIDEO_INPUT_SELECTION, "videoInputSelection", FED, "inputselectionPrimary",
     "inputselectionPrimary"},
    {VIDEO, C::TAG_VIDEO_STREAM_OUTPUT_STATE, "videoStreamOutputState", FED, "", ""},
    {VIDEO, C::TAG_VIDEO_CODEC_STATE, "videoCodecState", FED, "videodecodeState", "videoencodeState"},
    {VIDEO, C::TAG_VIDEO_STREAM_CODEC, "videoStreamCodec", FED, "videodecodeCodec", "videoencodeCodec"},
    {VIDEO, C::TAG_VIDEO_STREAM_COLOR_MODE, "videoStreamColorMode", FED, "videodecodeColorMode",
     "videoencodeColorMode"},
    {VIDEO, C::TAG_VIDEO_STREAM_CHROMA_FORMAT, "videoStreamChromaFormat", FED, "videodecodeChromaFormat",
     "videoencodeChromaFormat"},
    {VIDEO, C::TAG_VIDEO_STREAM_COLOR_DEPTH, "videoStreamColorDepth", FED, "videodecodeColorDepth",
     "videoencodeColorDepth"},
    {VIDEO, C::TAG_VIDEO_STREAM_INPUT_CHROMA_FORMAT_STATUS, "videoStreamInputChromaFormatStatus", FED,
     "videodecodeNativeChromaFormat", "hdmiinputVideoChromaFormat"},
    {VIDEO, C::TAG_VIDEO_STREAM_INPUT_COLOR_DEPTH_STATUS, "videoStreamInputColorDepthStatus", FED,
     "videodecodeNativeColorDepth", "hdmiinputVideoBitDepth"},
    {VIDEO, C::TAG_VIDEO_STREAM_CHROMA_FORMAT_STATUS, "videoStreamChromaFormatStatus", FED,
     "videodecodeOutputChromaFormat", "videoencodeOutputChromaFormat"},
    {VIDEO, C::TAG_VIDEO_STREAM_COLOR_DEPTH_STATUS, "videoStreamColorDepthStatus", FED,
     "videodecodeOutputColorDepth", "videoencodeOutputColorDepth"},
    {VIDEO, C::TAG_VIDEO_STREAM_BIT_RATE_MODE, "videoStreamBitRateMode", FED, "", "videoencodeBitrateMode"},
    {VIDEO, C::TAG_VIDEO_STREAM_PROFILE_MODE, "videoStreamProfileMode", FED, "", "videoencodeProfileMode"},
    {VIDEO, C::TAG_VIDEO_STREAM_BPP, "videoStreamBpp", FED, "", "videoencodeTicoBpp"},
    {VIDEO, C::TAG_VIDEO_STREAM_RESOLUTION, "videoStreamResolution", FED, "videodecodeNativeFormat",
     "videoencodeInputFormat"},
    {VIDEO, C::TAG_VIDEO_STREAM_OUTPUT_FORMAT_MODE, "videoStreamOutputFormatMode", FED,
     "videodecodeFormatMode", "videoencodeFormatMode"},
    {VIDEO, C::TAG_VIDEO_STREAM_OUTPUT_MANUAL_RESOLUTION, "videoStreamOutputManualResolution", FED,
     "videodecodeManualResolution", "videoencodeManualResolution"},
    {VIDEO, C::TAG_VIDEO_STREAM_OUTPUT_MANUAL_FRAME_RATE, "videoStreamOutputManualFrameRate", FED,
     "videodecodeManualFrameRate", "videoencodeManualFrameRate"},
    {VIDEO, C::TAG_VIDEO_STREAM_SWITCHING_MODE, "videoStreamSwitchingMode", FED,
     "inputselectionSeamlessSwitchingState", "inputselectionSeamlessSwitchingState"},
    {VIDEO, C::TAG_VIDEO_STREAM_SWITCHING_DISPLAY, "videoStreamSwitchingDisplay", FED,
     "inputselectionSwitchingDisplay", "inputselectionSwitchingDisplay"},
    {VIDEO, C::TAG_VIDEO_STREAM_BITRATE, "videoStreamBitrate", FED, "", "videoencodeBitrate"},
    {VIDEO, C::TAG_VIDEO_STREAM_ASPECT_RATIO_MODE, "videoStreamAspectRatioMode", FED,
     "videodecodeAspectRatioMode", "videoencodeAspectRatioMode"},
    {VIDEO, C::TAG_VIDEO_IP_INPUT_STREAM_TYPE, "videoIpInputStreamType", FED, "inputselectionIpGroup", ""},
    {VIDEO, C::TAG_VIDEO_DECODE_MODE, "videoDecodeMode", FED, "vcudecodeMode", ""},
    {VIDEO, C::TAG_VIDEO_DECODE_SRC_QUEUE_CACHING_MS, "videoDecodeSrcQueueCachingMs", FED,
     "vcudecodeSrcQueueCachingMs", ""},
    {VIDEO, C::TAG_VIDEO_ENCODE_MODE, "videoEncodeMode", FED, "", "vcuencodeEncodeMode"},
    {AUDIO, C::TAG_AUDIO_INPUT_SELECTION, "audioInputSelection", FED, "inputselectionAudioSource",
     "inputselectionAudioSource"},
    {AUDIO, C::TAG_AUDIO_STREAM_TYPE, "audioStreamType", FED, "st2110inputaudioMode", ""},
    {AUDIO, C::TAG_AUDIO_STREAM_BIT_DEPTH, "audioStreamBitDepth", FED, "st2110inputaudioBitDepth", ""},
    {AUDIO, C::TAG_AUDIO_STREAM_SAMPLE_RATE, "audioStreamSampleRate", FED, "st2110inputaudioSampleRate",
     "inputselectionAudioSampleRate"},
    {AUDIO, C::TAG_AUDIO_STREAM_CHANNEL_NUMBER, "audioStreamChannelNumber", FED,
     "st2110inputaudioChannelNumber", "inputselectionAudioChannelNumber"},
    {AUDIO, C::TAG_AUDIO_STREAM_VOLUME, "audioStreamVolume", FED, "", "st2110outputaudioVolumeControl"},
    {AUDIO, C::TAG_AUDIO_STREAM_MUTE, "audioStreamMute", FED, "", "st2110outputaudioMuteEnable"},
    {AUDIO, C::TAG_AUDIO_CODEC_STATE, "audioCodecState", FED, "", "audioencodeState"},
    {AUDIO, C::TAG_AUDIO_CODEC_MODE, "audioCodecMode", FED, "", "audioencodeMode"},
    {AUDIO, C::TAG_AUDIO_MANUAL_CODEC_TYPE, "audioManualCodecType", FED, "", "audioencodeCodec"},
    {AUDIO, C::TAG_AUDIO_MANUAL_CODEC_PROFILE, "audioManualCodecProfile", FED, "", "audioencodeCodecProfile"},
    {AUDIO, C::TAG_AUDIO_MANUAL_CODEC_BITRATE, "audioManualCodecBitrate", FED, "", "audioencodeBitrate"},
    {AUDIO, C::TAG_AUDIO_CODEC_STATUS, "audioCodecStatus", FED, "audiodecodeStatus", "audioencodeStatus"},
    {AUDIO, C::TAG_AUDIO_INPUT_SOURCE_TYPE, "audioInputSourceType", FED, "audiodecodeNativeSourceType",
     "audioencodeInputSourceType"},
    {AUDIO, C::TAG_AUDIO_INPUT_CODEC_TYPE, "audioInputCodecType", FED, "audiodecodeNativeCodecType", ""},
    {AUDIO, C::TAG_AUDIO_INPUT_CODEC_PROFILE, "audioInputCodecProfile", FED, "audiodecodeNativeProfile", ""},
    {AUDIO, C::TAG_AUDIO_OUTPUT_CODEC_TYPE, "audioOutputCodecType", FED, "", "audioencodeOutputCodecType"},
    {AUDIO, C::TAG_AUDIO_OUTPUT_CODEC_PROFILE, "audioOutputCodecProfile", FED, "",
     "audioencodeOutputProfile"},
    {AUDIO, C::TAG_AUDIO_IP_INPUT_STREAM_TYPE, "audioIpInputStreamType", FED, "inputselectionAudioIpGroup",
     ""},
};

static_assert(std::size(TAG_ROWS) == C::TAGS_KEY_COUNT, "one row per tag key");

// Runs at compile time. Together with the row count checked above, finding key i in row i for
// every i proves that no key is missing, doubled or out of place.
constexpr bool RowsInKeyOrder()
{
    for (size_t i = 0; i < std::size(TAG_ROWS); ++i)
    {
        if (static_cast<size_t>(TAG_ROWS[i].key) != i)
        {
            return false;
        }
    }
    return true;
}
// Adding a key in the header without its row at the same position here stops the build.
static_assert(RowsInKeyOrder(), "the rows follow the keys");

// The senders' tags fed by a variable: where the variable is read and which sender its
// changes go to.
enum TagInstance_e
{
    AT_GROUP = 0,  // the sender's group instance ".g"
    AT_UNIT = 1,   // ".0"
    AT_FIRST = 2,  // ".1"
    FIXED = 3,     // no variable: the fixed text "1"
};
enum TagTarget_e
{
    FOR_SENDER = 0,         // the sender itself
    FOR_UNIT_WIDE = 1,      // .1.T with IP group 1, else .2.T
    FOR_AUDIO_ENCODER = 2,  // .2.2
    FOR_NONE = 3,
};
// Example: {TAG_VIDEO_STREAM_CODEC, AT_GROUP, FOR_SENDER} on row .2.1.1.1 reads videoencodeCodec
// at ".2" for the first value and registers "videoencodeCodec.2", so that later changes reach
// sender .2.1.
struct SenderTag_t
{
    C::TagsKey_e key;
    TagInstance_e instance;
    TagTarget_e target;
};

// A FOR_UNIT_WIDE tag gets its first value on the video sender of each group, but later changes go
// to one sender. Both groups register the same variable with the same target, so the order of the
// rows makes no difference.
const SenderTag_t VIDEO_SENDER_TAGS[] = {
    {C::TAG_VIDEO_STREAM_OUTPUT_STATE, FIXED, FOR_NONE},
    {C::TAG_VIDEO_INPUT_SELECTION, AT_UNIT, FOR_UNIT_WIDE},
    {C::TAG_VIDEO_CODEC_STATE, AT_GROUP, FOR_SENDER},
    {C::TAG_VIDEO_STREAM_CODEC, AT_GROUP, FOR_SENDER},
    {C::TAG_VIDEO_STREAM_COLOR_MODE, AT_GROUP, FOR_SENDER},
    {C::TAG_VIDEO_STREAM_CHROMA_FORMAT, AT_GROUP, FOR_SENDER},
    {C::TAG_VIDEO_STREAM_COLOR_DEPTH, AT_GROUP, FOR_SENDER},
    {C::TAG_VIDEO_STREAM_INPUT_CHROMA_FORMAT_STATUS, AT_FIRST, FOR_UNIT_WIDE},
    {C::TAG_VIDEO_STREAM_INPUT_COLOR_DEPTH_STATUS, AT_FIRST, FOR_UNIT_WIDE},
    {C::TAG_VIDEO_STREAM_CHROMA_FORMAT_STATUS, AT_GROUP, FOR_SENDER},
    {C::TAG_VIDEO_STREAM_COLOR_DEPTH_STATUS, AT_GROUP, FOR_SENDER},
    {C::TAG_VIDEO_STREAM_BIT_RATE_MODE, AT_GROUP, FOR_SENDER},
    {C::TAG_VIDEO_STREAM_PROFILE_MODE, AT_GROUP, FOR_SENDER},
    {C::TAG_VIDEO_STREAM_BPP, AT_GROUP, FOR_SENDER},
    {C::TAG_VIDEO_STREAM_RESOLUTION, AT_GROUP, FOR_SENDER},
    {C::TAG_VIDEO_STREAM_OUTPUT_FORMAT_MODE, AT_GROUP, FOR_SENDER},
    {C::TAG_VIDEO_STREAM_OUTPUT_MANUAL_RESOLUTION, AT_GROUP, FOR_SENDER},
    {C::TAG_VIDEO_STREAM_OUTPUT_MANUAL_FRAME_RATE, AT_GROUP, FOR_SENDER},
    {C::TAG_VIDEO_STREAM_BITRATE, AT_GROUP, FOR_SENDER},
    {C::TAG_VIDEO_STREAM_ASPECT_RATIO_MODE, AT_GROUP, FOR_SENDER},
    {C::TAG_VIDEO_ENCODE_MODE, AT_FIRST, FOR_UNIT_WIDE},
};

// The encoder's tags are filled on each audio sender when the records are built; afterwards their
// changes go to sender .2.2 alone.
const SenderTag_t AUDIO_SENDER_TAGS[] = {
    {C::TAG_AUDIO_INPUT_SELECTION, AT_UNIT, FOR_UNIT_WIDE},
    {C::TAG_AUDIO_STREAM_SAMPLE_RATE, AT_UNIT, FOR_UNIT_WIDE},
    {C::TAG_AUDIO_STREAM_CHANNEL_NUMBER, AT_UNIT, FOR_UNIT_WIDE},
    {C::TAG_AUDIO_STREAM_VOLUME, AT_FIRST, FOR_UNIT_WIDE},
    {C::TAG_AUDIO_STREAM_MUTE, AT_FIRST, FOR_UNIT_WIDE},
    {C::TAG_AUDIO_CODEC_STATE, AT_FIRST, FOR_AUDIO_ENCODER},
    {C::TAG_AUDIO_CODEC_MODE, AT_FIRST, FOR_AUDIO_ENCODER},
    {C::TAG_AUDIO_CODEC_STATUS, AT_FIRST, FOR_AUDIO_ENCODER},
    {C::TAG_AUDIO_MANUAL_CODEC_TYPE, AT_FIRST, FOR_AUDIO_ENCODER},
    {C::TAG_AUDIO_MANUAL_CODEC_PROFILE, AT_FIRST, FOR_AUDIO_ENCODER},
    {C::TAG_AUDIO_MANUAL_CODEC_BITRATE, AT_FIRST, FOR_AUDIO_ENCODER},
    {C::TAG_AUDIO_INPUT_SOURCE_TYPE, AT_FIRST, FOR_AUDIO_ENCODER},
    {C::TAG_AUDIO_OUTPUT_CODEC_TYPE, AT_FIRST, FOR_AUDIO_ENCODER},
    {C::TAG_AUDIO_OUTPUT_CODEC_PROFILE, AT_FIRST, FOR_AUDIO_ENCODER},
};

// The stream tags of every sender, each fed by its row's own variable (none for the two the
// builder fills itself).
const C::TagsKey_e STREAM_SENDER_TAGS[] = {
    C::TAG_STREAM_INTERFACE,
    C::TAG_STREAM_DST_IP_ADDRESS,
    C::TAG_STREAM_DST_PORT,
    C::TAG_STREAM_STATE,
    C::TAG_STREAM_LINK_STATUS,
    C::TAG_STREAM_MODE,
    C::TAG_STREAM_MULTICAST_ADDRESS_ASSIGN_MODE,
};

// Subscribed for each row of the output table. The state goes to HandleEnabled and the other three
// go to HandleConnectionInfo.
const char* const IPMX_OUTPUT_ROW_VARIABLES[] = {"ipmxoutputState", "ipmxoutputDestinationIpAddress",
                                                 "ipmxoutputConnector", "ipmxoutputDestinationPort"};
// Subscribed for each encoder row; HandleSenderVideoInfo turns their changes into fields of the
// video sender of that group.
const char* const VIDEO_ENCODE_OUTPUT_VARIABLES[] = {
    "videoencodeOutputChromaFormat", "videoencodeOutputFormat",       "videoencodeOutputTimingStandard",
    "videoencodeOutputColorDepth",   "videoencodeOutputProfile",      "videoencodeOutputLevel",
    "videoencodeOutputSublevel",     "videoencodeOutputMeasuredClock"};

// Payload types and leg ports by type and path digit; the video of the H.264/H.265 group is
// the encoder's (SenderVideoStream).
constexpr uint8_t VIDEO_PAYLOAD_TYPE = 112;
constexpr uint8_t AUDIO_PAYLOAD_TYPE = 97;
constexpr uint8_t DATA_PAYLOAD_TYPE = 98;
// The IP groups of the two video encoders, and the H.264/H.265 encoder's expert row.
constexpr uint32_t JPEG_XS_GROUP = 1;
// The group digit also selects the encoder's row: the variables of group 2 are read at ".2", while
// the expert row named below has its own instance.
constexpr uint32_t AVC_HEVC_GROUP = 2;
const char* const VCU_ENCODE_ROW = ".1";
// Written into a leg's pathPort. A value other than 0 also marks a leg that a stream row has
// filled, which HandleSenderVideoCodec relies on.
constexpr uint16_t PRIMARY_PATH_PORT = 8000;
constexpr uint16_t SECONDARY_PATH_PORT = 8001;

// The receivers' stream-row variables that change a receiver's transport, in the order subscribed.
const char* const IPMX_INPUT_ROW_VARIABLES[] = {"ipmxinputState", "ipmxinputIpAddress", "ipmxinputConnector",
                                                "ipmxinputPort"};
// The receivers' video tags, each read at the instance given and fed to the video status receiver.
const std::pair<C::TagsKey_e, const char*> VIDEO_RECEIVER_TAGS[] = {
    {C::TAG_VIDEO_INPUT_SELECTION, ".0"},
    {C::TAG_VIDEO_CODEC_STATE, ".1"},
    {C::TAG_VIDEO_STREAM_CODEC, ".1"},
    {C::TAG_VIDEO_STREAM_COLOR_MODE, ".1"},
    {C::TAG_VIDEO_STREAM_CHROMA_FORMAT, ".1"},
    {C::TAG_VIDEO_STREAM_COLOR_DEPTH, ".1"},
    {C::TAG_VIDEO_STREAM_INPUT_CHROMA_FORMAT_STATUS, ".1"},
    {C::TAG_VIDEO_STREAM_INPUT_COLOR_DEPTH_STATUS, ".1"},
    {C::TAG_VIDEO_STREAM_CHROMA_FORMAT_STATUS, ".1"},
    {C::TAG_VIDEO_STREAM_COLOR_DEPTH_STATUS, ".1"},
    {C::TAG_VIDEO_STREAM_RESOLUTION, ".1"},
    {C::TAG_VIDEO_STREAM_OUTPUT_FORMAT_MODE, ".1"},
    {C::TAG_VIDEO_STREAM_OUTPUT_MANUAL_RESOLUTION, ".1"},
    {C::TAG_VIDEO_STREAM_OUTPUT_MANUAL_FRAME_RATE, ".1"},
    {C::TAG_VIDEO_STREAM_SWITCHING_MODE, ".0"},
    {C::TAG_VIDEO_STREAM_SWITCHING_DISPLAY, ".0"},
    {C::TAG_VIDEO_STREAM_ASPECT_RATIO_MODE, ".1"},
    {C::TAG_VIDEO_IP_INPUT_STREAM_TYPE, ".0"},
    {C::TAG_VIDEO_DECODE_MODE, ".1"},
    {C::TAG_VIDEO_DECODE_SRC_QUEUE_CACHING_MS, ".1"},
};
// The receivers' audio tags in publishing order; the decoder's (true) feed the group-2 audio
// receiver alone, the others every audio receiver.
struct AudioReceiverTag_t
{
    C::TagsKey_e key;
    const char* instance;
    bool decoder;
};
// A tag marked true has one receiver in the index however many audio rows exist; the others
// collect one receiver per audio row.
const AudioReceiverTag_t AUDIO_RECEIVER_TAGS[] = {
    {C::TAG_AUDIO_INPUT_SELECTION, ".0", false},    {C::TAG_AUDIO_IP_INPUT_STREAM_TYPE, ".0", false},
    {C::TAG_AUDIO_STREAM_TYPE, ".1", false},        {C::TAG_AUDIO_STREAM_BIT_DEPTH, ".1", false},
    {C::TAG_AUDIO_STREAM_SAMPLE_RATE, ".1", false}, {C::TAG_AUDIO_STREAM_CHANNEL_NUMBER, ".1", false},
    {C::TAG_AUDIO_CODEC_STATUS, ".1", true},        {C::TAG_AUDIO_INPUT_CODEC_TYPE, ".1", true},
    {C::TAG_AUDIO_INPUT_CODEC_PROFILE, ".1", true}, {C::TAG_AUDIO_INPUT_SOURCE_TYPE, ".1", true},
};
// The receiver of the group-2 stream rows' audio, whose decoder feeds the decoder tags.
const char* const AUDIO_DECODER_RECEIVER = ".2.2";

// The IS-11 records' fixed texts, and the EDID library's folders by EDID group (digit 1 of an
// "EdidInfoList" row instance).
const std::string OUTPUT_EDID_PROPERTY = "edid_file_path";
const std::string OUTPUT_EDID_FOLDER = "/var/config/edid/copy/";
// GetEdidFilePath uses the group as an index here and falls back to the first folder when the
// group is beyond the table.
const char* const EDID_GROUP_FOLDERS[] = {"/srv/edid/default/", "/srv/edid/pre-defined/", "/srv/edid/copy/",
                                          "/srv/edid/upload/"};

// The list tables of one device build, read in one snapshot.
const std::vector<std::string> DEVICE_TABLES = {
    "NetworkAdapter", "NetworkConnectStatus", "HdmiInput", "HdmiOutput", "VideoWall", "Output", "UsbDevice",
    "Serial",         "SerialCustomerCmd"};
// Where a device tag's value comes from at a build; the variable is the tag's for the unit mode.
enum DeviceTagFrom_e
{
    DEV_UNIT = 0,             // the variable at ".0"
    DEV_FIRST = 1,            // the variable at ".1"
    DEV_HDMI_OUTPUT_ROW = 2,  // the first "HdmiOutput" row
    DEV_HDMI_INPUT_ROW = 3,   // the first "HdmiInput" row
    DEV_OUTPUT_ROW = 4,       // the first "Output" row
    DEV_SERIAL_ROW = 5,       // the first "Serial" row
    DEV_ONE = 6,              // the constant "1"
    DEV_VERSION = 7,          // updateCurrentVersion at ".0"
    DEV_PROFILE_UPLOAD = 8,   // the variable of the upload row "Profile"
};
// Which unit modes' devices carry a tag.
enum DeviceTagModes_e
{
    DEV_BOTH = 0,
    DEV_RX = 1,
    DEV_TX = 2,
};
// One device tag with its source. Without a third value the tag is published in both unit modes.
struct DeviceTagSource_t
{
    C::TagsKey_e key;
    DeviceTagFrom_e from;
    DeviceTagModes_e modes = DEV_BOTH;
};
// Tags that need more than one read are not listed here: type, interface, address, USB products,
// video wall, adapters and serial commands are set by DeviceConfig itself. The order of the rows
// has no effect, since the tags are stored by name.
const DeviceTagSource_t DEVICE_TAG_SOURCES[] = {
    {C::TAG_DEVICE_UNIT_MODEL, DEV_UNIT},
    {C::TAG_DEVICE_NMOS_NAME, DEV_UNIT},
    {C::TAG_DEVICE_UID_CTL, DEV_UNIT},
    {C::TAG_DEVICE_ECONOMY_MODE, DEV_UNIT},
    {C::TAG_DEVICE_OUTPUT_CTL, DEV_UNIT},
    {C::TAG_DEVICE_DNS_SERVER, DEV_UNIT},
    {C::TAG_DEVICE_CONTROL_NIC, DEV_UNIT},
    {C::TAG_DEVICE_REMOTE_UPGRADE_FILE_STATUS, DEV_UNIT},
    {C::TAG_DEVICE_REMOTE_UPGRADE_STAGE, DEV_UNIT},
    {C::TAG_DEVICE_REMOTE_UPGRADE_PROGRESS, DEV_UNIT},
    {C::TAG_DEVICE_REMOTE_PROFILE_APPLY_STATE, DEV_UNIT},
    {C::TAG_DEVICE_REMOTE_PROFILE_REBOOT, DEV_UNIT},
    {C::TAG_HDMI_HDR, DEV_UNIT},
    {C::TAG_DEVICE_VERSION, DEV_VERSION},
    {C::TAG_DEVICE_REMOTE_PROFILE_FILE_STATUS, DEV_PROFILE_UPLOAD},
    {C::TAG_DEVICE_DANTE_NAME, DEV_FIRST},
    {C::TAG_DEVICE_DANTE_NIC, DEV_FIRST},
    {C::TAG_DEVICE_TEST_MODE_CTL, DEV_FIRST},
    {C::TAG_DEVICE_USB_NIC, DEV_FIRST},
    {C::TAG_DEVICE_USB_IP_CONNECTION_STATUS, DEV_FIRST},
    {C::TAG_DEVICE_SERIAL_IP_CONNECTION_STATUS, DEV_FIRST},
    {C::TAG_DEVICE_PREVIEW_STATUS, DEV_FIRST},
    {C::TAG_ANALOG_AUDIO_DIRECTION, DEV_FIRST},
    {C::TAG_ANALOG_AUDIO_STATE, DEV_FIRST},
    {C::TAG_ANALOG_AUDIO_SOURCE_SELECTION, DEV_FIRST},
    {C::TAG_ANALOG_AUDIO_VOLUME, DEV_FIRST},
    {C::TAG_ANALOG_AUDIO_MUTE, DEV_FIRST},
    {C::TAG_DANTE_AUDIO_OUTPUT_STATE, DEV_FIRST},
    {C::TAG_DANTE_AUDIO_SOURCE_SELECT, DEV_FIRST},
    {C::TAG_DANTE_INPUT_SAMPLE_RATE, DEV_FIRST},
    {C::TAG_DANTE_INPUT_CHANNELS, DEV_FIRST},
    {C::TAG_DANTE_AUDIO_STREAM_VOLUME, DEV_FIRST},
    {C::TAG_DANTE_AUDIO_MUTE, DEV_FIRST},
    {C::TAG_DAISY_CHAIN_ENABLE, DEV_FIRST},
    {C::TAG_DAISY_CHAIN_BASE_CONNECTOR, DEV_FIRST},
    {C::TAG_DAISY_CHAIN_BRIDGED_CONNECTOR, DEV_FIRST},
    {C::TAG_DAISY_CHAIN_TRAFFIC_FORWARD_MODE, DEV_FIRST},
    {C::TAG_DEVICE_CONNECT_TRIGGER, DEV_UNIT, DEV_RX},
    {C::TAG_DEVICE_USB_SUBSCRIPTION_ID, DEV_UNIT, DEV_RX},
    {C::TAG_DEVICE_SERIAL_SUBSCRIPTION_ID, DEV_UNIT, DEV_RX},
    {C::TAG_DEVICE_IGMP_VERSION, DEV_FIRST, DEV_RX},
    {C::TAG_DEVICE_TRAFFIC_FLOW_MODE, DEV_ONE},
    {C::TAG_DEVICE_SUPPORT_KVM, DEV_ONE},
    {C::TAG_DEVICE_SUPPORT_RS232, DEV_ONE},
    {C::TAG_HDMI_EDID_MODE, DEV_ONE},
    {C::TAG_RS232_STATE, DEV_ONE},
    {C::TAG_HDMI_OUTPUT_STATE, DEV_HDMI_OUTPUT_ROW},
    {C::TAG_HDMI_CEC_STANDARD_COMMAND, DEV_HDMI_OUTPUT_ROW},
    {C::TAG_HDMI_CEC_CUSTOM_COMMAND, DEV_HDMI_OUTPUT_ROW},
    {C::TAG_HDMI_VOLUME, DEV_HDMI_OUTPUT_ROW},
    {C::TAG_HDMI_AUDIO_MUTE, DEV_HDMI_OUTPUT_ROW},
    {C::TAG_HDMI_INPUT_CONNECTION_STATUS, DEV_HDMI_INPUT_ROW},
    {C::TAG_HDMI_INPUT_AUDIO_TYPE, DEV_HDMI_INPUT_ROW, DEV_TX},
    {C::TAG_HDMI_INPUT_AUDIO_BIT_DEPTH, DEV_HDMI_INPUT_ROW, DEV_TX},
    {C::TAG_HDMI_INPUT_AUDIO_SAMPLE_RATE, DEV_HDMI_INPUT_ROW, DEV_TX},
    {C::TAG_HDMI_INPUT_AUDIO_CHANNEL_NUMBER, DEV_HDMI_INPUT_ROW, DEV_TX},
    {C::TAG_HDMI_OUTPUT_SWITCHING, DEV_OUTPUT_ROW},
    {C::TAG_HDMI5V_OUTPUT_CLOSE_TIMEOUT, DEV_OUTPUT_ROW},
    {C::TAG_HDMI_OUTPUT_TIMEOUT, DEV_OUTPUT_ROW, DEV_RX},
    {C::TAG_RS232_SPEED, DEV_SERIAL_ROW},
    {C::TAG_RS232_DATA_BITS, DEV_SERIAL_ROW},
    {C::TAG_RS232_STOP_BITS, DEV_SERIAL_ROW},
    {C::TAG_RS232_FLOW_CTL, DEV_SERIAL_ROW},
    {C::TAG_RS232_PARITY, DEV_SERIAL_ROW},
    {C::TAG_RS232_HEX_MODE, DEV_SERIAL_ROW},
    {C::TAG_RS232_READ_DATA_TIMEOUT, DEV_SERIAL_ROW},
    {C::TAG_RS232_CLIENT_PORT, DEV_SERIAL_ROW},
};
// The video-wall tags, from the first "VideoWall" row in either unit mode (only receivers have one).
const std::pair<C::TagsKey_e, const char*> VIDEO_WALL_TAGS[] = {
    {C::TAG_VIDEO_WALL_MATRIX_SIZE, "videowallMatrix"},
    {C::TAG_VIDEO_WALL_PANEL_ID, "videowallPanelId"},
    {C::TAG_VIDEO_WALL_PANEL_RESOLUTION, "videowallPanelResolution"},
    {C::TAG_VIDEO_WALL_PANEL_FRAMERATE, "videowallPanelFrameRate"},
    {C::TAG_VIDEO_WALL_PANEL_ROTATION, "videowallPanelRotation"},
    {C::TAG_VIDEO_WALL_LEFT_PIXELS, "videowallLeftPixels"},
    {C::TAG_VIDEO_WALL_RIGHT_PIXELS, "videowallRightPixels"},
    {C::TAG_VIDEO_WALL_TOP_PIXELS, "videowallTopPixels"},
    {C::TAG_VIDEO_WALL_BOTTOM_PIXELS, "videowallBottomPixels"},
    {C::TAG_VIDEOWALL_MODE, "videowallMode"},
};
// The eight per-adapter tags remembered per adapter, in order; true: from the adapter's
// "NetworkConnectStatus" row, else from its "NetworkAdapter" row.
const std::pair<C::TagsKey_e, bool> ADAPTER_TAGS[] = {
    {C::TAG_NETWORK_INTERFACE_NAME, false},       {C::TAG_NETWORK_INTERFACE_MODE, false},
    {C::TAG_NETWORK_INTERFACE_IP_ADDRESS, false}, {C::TAG_NETWORK_INTERFACE_SUBNET_MASK, false},
    {C::TAG_NETWORK_INTERFACE_GATEWAY, false},    {C::TAG_NETWORK_INTERFACE_LINK_SPEED, true},
    {C::TAG_NETWORK_INTERFACE_RX_BITRATE, true},  {C::TAG_NETWORK_INTERFACE_TX_BITRATE, true},
};
// Only every fifth bit-rate change of all adapters together reaches the device.
constexpr int32_t BITRATE_TAG_STRIDE = 5;
// Published as the deviceType tag. A unit mode other than receiver is published as the transmitter
// text.
const char* const UNIT_MODE_TEXT_RX = "RX";
const char* const UNIT_MODE_TEXT_TX = "TX";

// The group hint of a sender or receiver of an IP group and stream type (1 to 3).
std::string GroupHint(const std::string& groupName, uint32_t group, uint32_t type)
{
    // GroupHint("IP IN", 2, 2) gives "IP IN 2:Audio". The type indexes the table directly, so 0 or
    // 4 would read outside it; callers pass a constant or have checked the type before.
    static const char* const HINTS[] = {":Video", ":Audio", ":Anc"};
    return groupName + " " + std::to_string(group) + HINTS[type - 1];
}

// An audio sender's packet time from st2110outputaudioPacketInterval (1: 125 us), and its channel
// count from inputselectionAudioChannelNumber (0 is taken as 1).
uint32_t PacketTimeUs(uint32_t interval)
{
    // Any other value, 0 for a missing variable included, gives 1000 us, which is 1 ms.
    return interval == 1 ? 125 : 1000;
}

uint8_t ChannelCount(uint32_t channels)
{
    // A channel count of 0 would describe an audio stream without audio, hence the 1.
    return static_cast<uint8_t>(channels == 0 ? 1 : channels);
}

// A value text as the data model reads it: a leading number, "true" / "false" as 1 / 0, else 0.
uint32_t Number(const std::string& value)
{
    return CSF::CParam(value).ToUInt32(0);
}

// The sender or receiver key .g.T of a stream row .g.P.T.1.
std::string StreamKey(const CSF::COid& row)
{
    // Row .2.1.1.1 and row .2.2.1.1 both give ".2.1": the path digit is left out, so the two legs
    // of a redundant pair lead to the same record.
    return "." + std::to_string(row[0]) + "." + std::to_string(row[2]);
}

// change(record) on the record under key; false when there is none.
template <class Records, class Change>
bool ChangeRecord(Records& records, const std::string& key, Change&& change)
{
    // find() and not operator[], so a change for an unknown key does not create an empty record.
    // The callback may also take a const record, which makes this a plain lookup for the code that
    // pushes.
    const auto found = records.find(key);
    if (found == records.end())
    {
        return false;
    }
    change(found->second);
    return true;
}

}  // namespace

// Built once from TAG_ROWS during static initialisation, by a lambda that is called on the spot,
// so the map can be const.
const NmosSubsystemController::TagsKeyMap_t NmosSubsystemController::m_TagsKeyMap = []
{
    TagsKeyMap_t map;
    for (const TagRow_t& row : TAG_ROWS)
    {
        map[row.type].emplace(row.key, row.name);
    }
    return map;
}();

const NmosSubsystemController::TagsRegisterMap_t NmosSubsystemController::m_TagsRegisterMap = []
{
    TagsRegisterMap_t map;
    for (const TagRow_t& row : TAG_ROWS)
    {
        // Rows without a feeding variable hold nullptr, and making a std::string from that is
        // undefined, so they are left out here. TagVariable then answers with an empty text for
        // them.
        if (row.fed)
        {
            map[row.type][row.key] = {{UNIT_MODE_RECEIVER, row.receiver},
                                      {UNIT_MODE_TRANSMITTER, row.transmitter}};
        }
    }
    return map;
}();

// Gives the published name of a tag, or an empty text for an unknown pair of group and key. The
// static NONE is there because a reference is returned and has to outlive the call.
const std::string& NmosSubsystemController::TagName(TagType_e type, TagsKey_e key)
{
    static const std::string NONE;
    const auto group = m_TagsKeyMap.find(type);
    if (group == m_TagsKeyMap.end())
    {
        return NONE;
    }
    const auto tag = group->second.find(key);
    return tag == group->second.end() ? NONE : tag->second;
}

// Empty in four cases: unknown group, tag without a variable, unit mode without an entry, and an
// entry whose name is empty. Callers take them alike, as "no variable feeds this tag here".
const std::string& NmosSubsystemController::TagVariable(TagType_e type, TagsKey_e key, UnitMode_e mode)
{
    static const std::string NONE;
    const auto group = m_TagsRegisterMap.find(type);
    if (group == m_TagsRegisterMap.end())
    {
        return NONE;
    }
    const auto tag = group->second.find(key);
    if (tag == group->second.end())
    {
        return NONE;
    }
    const auto variable = tag->second.find(mode);
    return variable == tag->second.end() ? NONE : variable->second;
}

// Prepares everything but publishes nothing: it creates the tables, reads the settings, subscribes
// and connects the library's callbacks. The event thread is only constructed here, so what is
// queued before Start() waits until the records exist. The two callbacks given to m_ProfileFetch
// cover the end of a download: one passes the file on, the other writes the failed status.
NmosSubsystemController::NmosSubsystemController(CSF::CCsfServer& server, XP::CSchedule& schedule,
                                                 IpFpgaHal& ipFpga)
    : CSF::IManagedEventSink(),
      m_DataEngine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_IpFpgaHal(ipFpga),
      m_EventThread(XP::MakeFunctor(&NmosSubsystemController::HandleNmosEvent, this), EVENT_THREAD_NAME,
                    XP::CThread::GetPriority(), XP::CThread::GetPolicy()),
      m_Logger(log4cpp::Category::getInstance("qvl.nmos.controller")),
      m_ProfileFetch(
          {.caller = "DownloadRemoteProfile",
           .threadName = "QVL-NmosProfileGet",
           .tries = "1",
           .timeoutS = "10",
           .folder = UPLOAD_DIR_PATH,
           .timeLimitMs = PROFILE_DOWNLOAD_LIMIT_MS,
           .ignoreExtraAlternatives = true},
          m_Logger, [this](const RemoteFetch::Won_t& won) { RemoteProfileDownloaded(won); },
          [this] { WriteProfileUpload("uploadFileStatus", PROFILE_DOWNLOAD_FAILED); })
{
    m_Logger.debug("NmosSubsystemController begin");
    // Decides whether changes of unit-wide variables go to the sender or receiver of group 1 or to
    // that of group 2.
    m_IpmxSupported = DiscoverFeatures::Instance().IsFeatureSupported(DiscoverFeatures::FEATURE_IPMX);
    // A refusal is logged by the engine; the node then runs without the port check or without
    // the transaction ends.
    static_cast<void>(m_DataEngine.RegOpDependencyValidator(&m_Validator));
    static_cast<void>(server.RegCsfEventHandler(this));
    // The node's group and lists come first, because InitConfig reads its settings from the data
    // model and writes missing defaults back.
    CreateDataGroup();
    m_TagUpdateEnabled = ReadUInt("nmosTagUpdateEnable", ".0") == 1;
    InitConfig(0);
    m_Nmos.EnableLibNmosPrintFunc(PRINT_LOG_PATH, PRINT_LOG_LIMIT);
    // The transmit rows refuse these destinations (the IpmxOutput validator): IS-05 refuses them
    // too, so it never reports an activation the unit would not make.
    m_Nmos.SetSenderDestinationCheck([](const std::string& address)
                                     { return !IpmxMulticastValidator::IsForbidden(XP::CIpAddress(address)); });
    // The subscriptions come after InitConfig, so the configuration and the interface order are
    // settled before a report can be queued.
    SubscribeLibraryReports();
    m_Nmos.SubscribePrivateCtl(XP::MakeFunctor(&NmosSubsystemController::HandlePrivateCtl, this));
    m_Nmos.SubscribeIs11Constraints(
        XP::MakeFunctor(&NmosSubsystemController::HandleIs11ConstraintsUpdate, this));
}

NmosSubsystemController::~NmosSubsystemController()
{
    // No job of the main schedule starts from here on, and the one under way ends first: the
    // start and re-registration retries and the debounce timer all reach this object.
    {
        std::unique_lock<std::mutex> lock(m_ScheduleMutex);
        // Set under the lock: PostScheduled then adds nothing and RunScheduled starts nothing. The
        // wait below releases the lock, which a job still running needs in order to count itself
        // out.
        m_Stopping = true;
        m_StartRetryEvent.Cancel();
        m_ReRegisterRetryEvent.Cancel();
        m_ReRegisterEvent.Cancel();
        m_ScheduleCondition.wait(lock, [this] { return m_ScheduledRunning == 0; });
    }
    // No transaction reaches the node's tables, its validator or its row handlers from here on,
    // so nothing starts a download or queues work for a thread that is about to go.
    m_DataEngine.ForgetHandler(&m_Validator);
    // The node's row and operation handlers queue events and start downloads, so they are detached
    // before the queue and the fetch are stopped.
    m_DataEngine.ForgetHandler(this);
    // The library's reports reach the members below until they are unsubscribed, the IS-11
    // constraints too: its delegate goes before the library node does.
    UnsubscribeLibraryReports();
    m_Nmos.UnsubscribePrivateCtl(XP::MakeFunctor(&NmosSubsystemController::HandlePrivateCtl, this));
    m_Nmos.UnsubscribeIs11Constraints(
        XP::MakeFunctor(&NmosSubsystemController::HandleIs11ConstraintsUpdate, this));
    m_Nmos.DisableLibNmosPrintFunc();

    {
        std::lock_guard<std::mutex> lock(m_EventMutex);
        // The flag is set under the queue's mutex and the wake-up follows in ClearNmosEvent, so
        // the event thread cannot miss it between its check and its wait.
        m_StopEvents = true;
    }
    // Drops what is still queued and wakes the thread, whose next HandleNmosEvent sees the flag
    // and returns false.
    ClearNmosEvent();
    m_EventThread.Cancel();
    // A running wget is killed; a download's status writes end first.
    m_ProfileFetch.Stop();

    // Every subscription of this sink, whatever variable and instance: the adapter rows' and
    // those the node tables and the tag vocabulary make.
    static_cast<void>(m_DataEngine.UnsubscribeVar("%", this, ".%"));
    m_Logger.debug("~NmosSubsystemController()");
}

// Reads a variable as a number, with 0 for a text that is none. Code that compares against an
// enumeration therefore has to treat 0 as "not known".
uint32_t NmosSubsystemController::ReadUInt(const std::string& name, const CSF::COid& instance) const
{
    return m_DataEngine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToUInt32(0);
}

std::string NmosSubsystemController::ReadText(const std::string& name, const CSF::COid& instance) const
{
    return m_DataEngine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToString();
}

// ---- Translations of the format codes ----

uint32_t NmosSubsystemController::TranslateWidth(int width)
{
    // A width that is not listed comes out as 3840, so 3840 itself needs no entry: 1920 stays 1920
    // and 1366 becomes 3840.
    static constexpr int KNOWN[] = {640, 720, 800, 1024, 1280, 1440, 1600, 1680, 1920, 2304, 2560, 4096};
    return std::find(std::begin(KNOWN), std::end(KNOWN), width) != std::end(KNOWN)
               ? static_cast<uint32_t>(width)
               : 3840u;
}

uint32_t NmosSubsystemController::TranslateHeight(int height)
{
    // Same scheme as the widths: 1080 stays 1080, while 2160 and any height not listed give 2160.
    static constexpr int KNOWN[] = {480, 576, 600, 720, 768, 900, 1024, 1050, 1080, 1200, 1440, 1600, 2880};
    return std::find(std::begin(KNOWN), std::end(KNOWN), height) != std::end(KNOWN)
               ? static_cast<uint32_t>(height)
               : 2160u;
}

uint32_t NmosSubsystemController::Translate(VideoFrameRate_e rate)
{
    // 23.98, 24, 25, 29.97, 30, 50, 59.94, 60, 100 and 120 Hz in the library's order.
    const int32_t code = static_cast<int32_t>(rate);
    // Codes 1 to 10 become indexes 0 to 9, so code 3 (25 Hz) gives 2. Code 0 or one above 10 gives
    // 4, the index of 30 Hz.
    return code >= 1 && code <= 10 ? static_cast<uint32_t>(code - 1) : 4u;
}

uint32_t NmosSubsystemController::Translate(VideoChromaFormat_e chroma)
{
    // The library's index runs from 0 for 4:4:4 to 3 for RGB, nearly the reverse of the data
    // model's codes, so the value cannot be passed on by arithmetic.
    switch (static_cast<int32_t>(chroma))
    {
        case 1:  // RGB
            return 3;
        case 2:  // 4:2:0
            return 2;
        case 3:  // 4:2:2
            return 1;
        default:  // 4:4:4 and unknown
            return 0;
    }
}

uint32_t NmosSubsystemController::Translate(VideoScanType_e scan)
{
    // Goes into the interlaced field: code 1 counts as interlaced, and every other code, an
    // unknown one included, as progressive.
    return static_cast<int32_t>(scan) == 1 ? 1u : 0u;
}

uint32_t NmosSubsystemController::Translate(VideoColorDepth_e depth)
{
    // The library knows 8 and 10 bits: 12 bits are published as 10.
    const int32_t code = static_cast<int32_t>(depth);
    // Codes 2 and 3 give 10 bits; code 1 and unknown codes give 8.
    return code == 2 || code == 3 ? 10u : 8u;
}

uint32_t NmosSubsystemController::GetTranslatedColorimetry(Colorimetry_e colorimetry) const
{
    switch (static_cast<int32_t>(colorimetry))
    {
        case 2:  // BT.601
            return 0;
        case 9:  // the two BT.2020 codes
        case 10:
            return 2;
        default:  // BT.709 and unknown
            return 1;
    }
}

uint32_t NmosSubsystemController::BitrateKbps(const std::string& bitsPerSecond)
{
    // 64 bits: a 10G port's rate in bit/s does not fit 32, its kbit/s do.
    const int64_t bits = CSF::CParam(bitsPerSecond).ToInt64(0);
    // A text that is no number reads as 0 and ends here as well, so a missing rate is published as
    // 0.
    if (bits <= 0)
    {
        return 0;
    }
    // Rounds up, so a small rate does not vanish: 1 bit/s gives 1, 1000 gives 1 and 1001 gives 2.
    // The addition is unsigned, so 999 more cannot overflow a positive 64-bit value.
    const uint64_t kbps = (static_cast<uint64_t>(bits) + 999u) / 1000u;
    // A rate beyond the 32-bit range is held at the largest value and does not wrap round to a
    // small one.
    return static_cast<uint32_t>(std::min<uint64_t>(kbps, std::numeric_limits<uint32_t>::max()));
}

// ---- Start-up and re-registration ----

void NmosSubsystemController::Start()
{
    // Without carrier the whole start is put off and tried again by the schedule; this thread does
    // not wait. Nothing has been built at this point, so a later try starts from the beginning.
    if (!CheckNicStatus())
    {
        PostScheduled(m_StartRetryEvent, &NmosSubsystemController::Start, START_RETRY_MS);
        return;
    }
    // The records are built even when the node stays unpublished, so that a later change of
    // nmosStartup finds something for SwitchNode to add.
    DeviceConfig();
    if (CheckStartUpFlag())
    {
        // The resources are handed over before the library starts.
        AddDevice();
        m_Nmos.StartNmos();
        // From here on ApplyVarsEvent passes tag changes and IS-11 states to the library.
        m_NmosStarted = true;
        m_Logger.info("%s(): the interface has carrier, the node is published", __func__);
    }
    else
    {
        m_Logger.info("%s(): the interface has carrier, the node stays unpublished (nmosStartup)", __func__);
    }
    // Follows the build, so the subscriptions concern changes made after the first values were
    // read.
    SubscribeTagVariables();
    // Runs last: the events queued since construction are carried out against complete records,
    // and until here this function is the one that touches the sender and receiver maps.
    if (!m_EventThread.Run())
    {
        m_Logger.error("Start(): the event thread %s did not start", EVENT_THREAD_NAME);
    }
}

void NmosSubsystemController::SubscribeTagVariables()
{
    // The mode is read once here, so the index holds the variables of this one mode. A mode
    // without an entry in the table leads to no subscriptions.
    const auto mode = static_cast<UnitMode_e>(ReadUInt("unitMode", ".0"));
    std::vector<std::pair<std::string, std::string>> subscriptions;  // variable, instance pattern
    for (const auto& [type, keys] : m_TagsRegisterMap)
    {
        for (const auto& [key, modes] : keys)
        {
            const auto fed = modes.find(mode);
            // Skips tags that have no variable in this unit mode.
            if (fed == modes.end() || fed->second.empty())
            {
                continue;
            }
            const std::string& variable = fed->second;
            if (type == TAG_TYPE_STREAM)
            {
                for (const char* row : STREAM_TAG_ROWS)
                {
                    // Stream variables are indexed together with their row, for example
                    // "ipmxinputPort.1.1.1.1", because the same variable feeds a different record
                    // for each row. ApplyVarsEvent tries the bare name first and then this form.
                    m_VarTagMap.emplace(variable + row, std::make_pair(type, key));
                    subscriptions.emplace_back(variable, row);
                }
            }
            else
            {
                // Variables of the other groups are indexed by name alone and subscribed at any
                // instance; the update functions look at the instance themselves.
                m_VarTagMap.emplace(variable, std::make_pair(type, key));
                subscriptions.emplace_back(variable, ".%");
            }
        }
    }
    // The index is complete before the first change can arrive. A name the schema lacks is
    // still subscribed (the engine keeps it); a variable feeding two tags is subscribed once.
    for (const auto& [variable, pattern] : subscriptions)
    {
        // Subscribed in a second pass, after m_VarTagMap has all its entries.
        static_cast<void>(m_DataEngine.SubscribeVar(variable, this, pattern));
    }
}

bool NmosSubsystemController::CheckStartUpFlag()
{
    // Read afresh on each call, so a change of the setting takes effect without a copy to keep in
    // step.
    return ReadUInt("nmosStartup", ".0") == 1;
}

bool NmosSubsystemController::CheckNicStatus()
{
    // The carrier file belongs to the interface chosen by nmosNic. Every failure on the way counts
    // as "no carrier", since both callers answer that by trying again later.
    const std::string nic =
        CommonInterface::GetTranslateNetworkName(static_cast<NetworkConnector_e>(ReadUInt("nmosNic", ".0")));
    XP::CFile file;
    if (!file.Open(SYS_CLASS_NET + nic + "/carrier", XP::CFile::MODE_READ, XP::CFile::ACCESS_OPEN_EXISTING))
    {
        m_Logger.error("%s(): Unable to open %s carrier file.", __func__, nic.c_str());
        return false;
    }
    // A down interface answers the read with EINVAL.
    char text[16] = {};
    // One byte less than the buffer is read, so the zero from the initialisation still ends the
    // text for sscanf.
    const ssize_t length = file.Read(text, sizeof text - 1);
    unsigned short carrier = 0;
    if (length <= 0 || std::sscanf(text, "%hu", &carrier) != 1)
    {
        m_Logger.error("%s(): Failed to get %s carrier value.", __func__, nic.c_str());
        return false;
    }
    if (carrier == 0)
    {
        m_Logger.debug("%s(): Nic %s is down", __func__, nic.c_str());
        return false;
    }
    return true;
}

void NmosSubsystemController::ReRegister()
{
    // Start() and this function share the rule that the node is not brought up on an interface
    // without carrier. The retry timer differs from the debounce timer, so the two waits do not
    // replace each other.
    if (!CheckNicStatus())
    {
        PostScheduled(m_ReRegisterRetryEvent, &NmosSubsystemController::ReRegister, REREGISTER_RETRY_MS);
        return;
    }
    // Queues the rebuild 800 ms after the last request; the rebuild itself belongs to the event
    // thread.
    PostScheduled(m_ReRegisterEvent, &NmosSubsystemController::InsertNmosReRegisterEvent,
                  REREGISTER_DEBOUNCE_MS);
    // Holds back tag changes and IS-11 pushes until the rebuild is done. Nothing is lost by that,
    // because the rebuild reads the current values from the data model.
    m_NmosStarted = false;
}

void NmosSubsystemController::PostScheduled(XP::CSchedule::CEvent& event,
                                            void (NmosSubsystemController::*job)(), uint32_t delayMs)
{
    std::lock_guard<std::mutex> lock(m_ScheduleMutex);
    // Once the destructor has set the flag no timer may be added, as it would fire on an object
    // that is gone.
    if (m_Stopping)
    {
        return;
    }
    // A re-post replaces the pending one: a burst of requests gives one run after the last.
    event.Cancel();
    // The lambda keeps this and the member function; RunScheduled checks again at the time it
    // fires whether the object is stopping.
    event = m_Schedule.AddEvent([this, job] { RunScheduled(job); }, delayMs, false);
}

// Runs one timer job between two short locked sections. The count tells the destructor how long to
// wait, and the lock is released during the job because Start and ReRegister may call
// PostScheduled, which takes the same mutex.
void NmosSubsystemController::RunScheduled(void (NmosSubsystemController::*job)())
{
    {
        std::lock_guard<std::mutex> lock(m_ScheduleMutex);
        if (m_Stopping)
        {
            return;
        }
        ++m_ScheduledRunning;
    }
    (this->*job)();
    {
        std::lock_guard<std::mutex> lock(m_ScheduleMutex);
        --m_ScheduledRunning;
    }
    // Wakes the destructor, which waits for the count to reach 0.
    m_ScheduleCondition.notify_all();
}

void NmosSubsystemController::InsertNmosReRegisterEvent()
{
    // The schedule's thread just queues the request, so the rebuild cannot overlap with another
    // event that works on the same maps.
    NmosEvent_t event;
    event.eventKind = NMOS_EVENT_REREGISTER;
    InsertNmosEvent(event);
}

void NmosSubsystemController::ExecuteReRegister()
{
    // Rebuilds the published node on the event thread: detach, stop, withdraw with the old
    // records, read everything again, add, attach, start. The order matters in that the old
    // records must still be in place when RemoveDevice names them to the library.
    UnsubscribeLibraryReports();
    m_Nmos.StopNmos();
    {
        // Peer reports still queued describe the stopped node's peers, which the new node has yet
        // to find: mirrored now, a remembered stream among them would be connected through a
        // library that knows no peer, fail, and not be tried again when the peer is found anew.
        std::lock_guard<std::mutex> lock(m_EventMutex);
        m_Events.erase(
            std::remove_if(m_Events.begin(), m_Events.end(),
                           [](const NmosEvent_t& queued) { return queued.eventKind == NMOS_EVENT_P2P_INFO; }),
            m_Events.end());
    }
    // The IS-11 inputs and outputs stay: the rebuild adds them again, which modifies them.
    RemoveDevice();
    // The tables and maps of the peers are emptied, but the remembered connections stay. When
    // their streams are found again, MirrorStream puts them on the reconnect list.
    ForgetPeers();
    {
        XP::CMutex::CLock lock(m_PeerMutex);
        // This index holds lists that NmosReceiverConnectionConfig appends to. Without the
        // clearing each rebuild would enter the same receivers once more; the other tag indexes
        // are assigned and need none.
        m_AudioReceiverTagIndex.clear();
    }
    // Reads the device, senders or receivers from the data model again, so settings changed since
    // the last build are taken over here.
    DeviceConfig();
    if (ReadUInt("unitMode", ".0") == UNIT_MODE_RECEIVER)
    {
        NmosOutputConfig();
    }
    else
    {
        NmosInputConfig();
    }
    {
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        // HandleEvent changes just the copy in m_GeneralConfig; this is where such changes reach
        // the library. The lock is needed because HandleEvent runs on other threads.
        m_Nmos.SetGeneralConfig(m_GeneralConfig);
    }
    AddDevice();
    // Attached again before the start, so that the first reports of the restarted node are
    // received.
    SubscribeLibraryReports();
    m_Nmos.StartNmos();
    // Sends the current clock state again, since ptpState may not change for a long time after the
    // restart.
    PushPtpStatus(ReadUInt("ptpState", ".1") == LOCK_LOCKED);
    // Reopens the way for tag changes, which ReRegister had closed.
    m_NmosStarted = true;
}

// ---- The library's resources ----

void NmosSubsystemController::PushSenders(Nmos::Update_e update)
{
    // Passes the stored records on as they are, with the tags-only flag off, so adding sends
    // everything that a record holds.
    for (const auto& [key, sender] : m_VideoSenders)
    {
        m_Nmos.UpdateVideoSender(update, sender, false, false);
    }
    for (const auto& [key, sender] : m_AudioSenders)
    {
        m_Nmos.UpdateAudioSender(update, sender, false, false);
    }
    for (const auto& [key, sender] : m_AncSenders)
    {
        m_Nmos.UpdateAncSender(update, sender, false);
    }
}

void NmosSubsystemController::PushReceivers(Nmos::Update_e update)
{
    // The counterpart for receivers. On a transmitter these maps are not filled, and on a receiver
    // the sender maps are not, so AddDevice can call both without asking for the mode.
    for (const auto& [key, receiver] : m_VideoReceivers)
    {
        m_Nmos.UpdateVideoReceiver(update, receiver, false, false);
    }
    for (const auto& [key, receiver] : m_AudioReceivers)
    {
        m_Nmos.UpdateAudioReceiver(update, receiver, false, false);
    }
    for (const auto& [key, receiver] : m_AncReceivers)
    {
        m_Nmos.UpdateAncReceiver(update, receiver, false);
    }
}

void NmosSubsystemController::AddSender()
{
    PushSenders(Nmos::UPDATE_ADD);
}

void NmosSubsystemController::RemoveSender()
{
    PushSenders(Nmos::UPDATE_REMOVE);
}

void NmosSubsystemController::AddReceiver()
{
    PushReceivers(Nmos::UPDATE_ADD);
}

void NmosSubsystemController::RemoveReceiver()
{
    PushReceivers(Nmos::UPDATE_REMOVE);
}

void NmosSubsystemController::AddInput()
{
    for (const auto& [key, input] : m_Inputs)
    {
        m_Nmos.UpdateIs11Input(Nmos::UPDATE_ADD, input);
    }
}

void NmosSubsystemController::AddOutput()
{
    for (const auto& [key, output] : m_Outputs)
    {
        m_Nmos.UpdateIs11Output(Nmos::UPDATE_ADD, output);
    }
}

void NmosSubsystemController::AddDevice()
{
    {
        // The lock covers the device alone; the sender and receiver maps belong to the event
        // thread.
        XP::CMutex::CLock lock(m_DeviceMutex);
        m_Nmos.UpdateDevice(Nmos::UPDATE_ADD, m_Device, false);
    }
    // Follows the device, because the senders and receivers refer to it by deviceName.
    AddSender();
    AddReceiver();
    AddInput();
    AddOutput();
}

void NmosSubsystemController::RemoveDevice()
{
    // The reverse of AddDevice: what refers to the device goes before the device does. The IS-11
    // inputs and outputs are left alone.
    RemoveSender();
    RemoveReceiver();
    XP::CMutex::CLock lock(m_DeviceMutex);
    m_Nmos.UpdateDevice(Nmos::UPDATE_REMOVE, m_Device, false);
}

void NmosSubsystemController::UpdateResource(Nmos::Update_e update, NmosResourceType_e type, bool tagsOnly)
{
    // The device is read under its lock when the event is carried out, so the push shows the tags
    // of that moment, not those at the time of queueing. Other resource kinds are ignored.
    XP::CMutex::CLock lock(m_DeviceMutex);
    if (type == NMOS_RESOURCE_DEVICE)
    {
        m_Nmos.UpdateDevice(update, m_Device, tagsOnly);
    }
}

void NmosSubsystemController::DeviceConfig()
{
    // Builds the device with its tags and then the senders or receivers for the unit mode. The
    // list tables come from a single read, so a row cannot disappear between counting it and
    // reading it.
    const CSF::CParam tables =
        m_DataEngine.GetTables(CSF::CDataEngine::DB_AUTH_USER, DEVICE_TABLES, CSF::COid(".0")).Val();
    const bool receiver = ReadUInt("unitMode", ".0") == UNIT_MODE_RECEIVER;
    // A mode that is not receiver is handled as transmitter, here and in the branch at the end.
    const UnitMode_e mode = receiver ? UNIT_MODE_RECEIVER : UNIT_MODE_TRANSMITTER;
    const std::string nmosInterface =
        CommonInterface::GetTranslateNetworkName(static_cast<NetworkConnector_e>(ReadUInt("nmosNic", ".0")));
    std::string nmosAddress;
    std::string nodeName;
    {
        // Held just for copying the name and the address. The address stays empty when no adapter
        // carries the name of the configured interface.
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        nodeName = m_GeneralConfig.name;
        for (const Nmos::GeneralConfig_t::EthNic_t& nic : m_GeneralConfig.nics)
        {
            if (nic.name == nmosInterface)
            {
                nmosAddress = nic.ipAddress.GetIp(false);
                break;
            }
        }
    }

    // The tags are gathered first and swapped in under the device lock, so the lock is not held
    // across the data-model reads.
    Nmos::Tags_t tags;
    // Two ways to fill a tag: set() gives it one value and replaces what was there, append() adds
    // a value to a list. The key decides the name through TagName, so spelling stays in one table.
    const auto set = [&](TagsKey_e key, std::string value)
    { tags[TagName(TAG_TYPE_DEVICE, key)] = {std::move(value)}; };
    const auto append = [&](TagsKey_e key, std::string value)
    { tags[TagName(TAG_TYPE_DEVICE, key)].push_back(std::move(value)); };
    // Gives the first row of a list, or an empty value when the list has no rows, so a unit
    // without that hardware publishes the tags with what an empty value reads as.
    const auto firstRow = [&](const char* table)
    {
        const CSF::CParam rows = tables.Get(table);
        const std::vector<std::string> keys = rows.Keys();
        return keys.empty() ? CSF::CParam() : rows.Get(keys.front());
    };
    const CSF::CParam hdmiOutput = firstRow("HdmiOutput");
    const CSF::CParam hdmiInput = firstRow("HdmiInput");
    const CSF::CParam output = firstRow("Output");
    const CSF::CParam serial = firstRow("Serial");
    for (const DeviceTagSource_t& source : DEVICE_TAG_SOURCES)
    {
        // Leaves out tags that belong to the other unit mode, so a transmitter has no subscription
        // ids and a receiver no HDMI input audio tags.
        if ((source.modes == DEV_RX && !receiver) || (source.modes == DEV_TX && receiver))
        {
            continue;
        }
        // May be empty, for example for TAG_DEVICE_SUPPORT_KVM. The sources that do not need it,
        // the constant and the version, ignore it.
        const std::string& variable = TagVariable(TAG_TYPE_DEVICE, source.key, mode);
        switch (source.from)
        {
            case DEV_UNIT:
                set(source.key, ReadText(variable, ".0"));
                break;
            case DEV_FIRST:
                set(source.key, ReadText(variable, ".1"));
                break;
            case DEV_HDMI_OUTPUT_ROW:
                set(source.key, hdmiOutput.Get(variable).ToString());
                break;
            case DEV_HDMI_INPUT_ROW:
                set(source.key, hdmiInput.Get(variable).ToString());
                break;
            case DEV_OUTPUT_ROW:
                set(source.key, output.Get(variable).ToString());
                break;
            case DEV_SERIAL_ROW:
                set(source.key, serial.Get(variable).ToString());
                break;
            case DEV_ONE:
                set(source.key, "1");
                break;
            case DEV_VERSION:
                set(source.key, ReadText("updateCurrentVersion", ".0"));
                break;
            // The upload rows are named by text, so the instance is made from the row name
            // "Profile".
            case DEV_PROFILE_UPLOAD:
                set(source.key, ReadText(variable, CSF::COid::Str2Oid(PROFILE_UPLOAD_ROW, false)));
                break;
        }
    }
    set(TAG_DEVICE_TYPE, receiver ? UNIT_MODE_TEXT_RX : UNIT_MODE_TEXT_TX);
    set(TAG_DEVICE_NMOS_INTERFACE, nmosInterface);
    set(TAG_DEVICE_NMOS_IP_ADDRESS, nmosAddress);

    const CSF::CParam usbDevices = tables.Get("UsbDevice");
    // With no USB device the count is "0" and the product tag holds one empty text, so that the
    // tag is present in any case.
    const std::vector<std::string> usbRows = usbDevices.Keys();
    set(TAG_DEVICE_USBDEVICE_PRODUCT_COUNT, std::to_string(usbRows.size()));
    set(TAG_DEVICE_USBDEVICE_PRODUCT, "");
    if (!usbRows.empty())
    {
        // Removes the empty text set above; otherwise the first product would stand at position 1.
        tags[TagName(TAG_TYPE_DEVICE, TAG_DEVICE_USBDEVICE_PRODUCT)].clear();
        for (const std::string& row : usbRows)
        {
            append(TAG_DEVICE_USBDEVICE_PRODUCT, usbDevices.Get(row).Get("usbdeviceProduct").ToString());
        }
    }

    const CSF::CParam videoWall = firstRow("VideoWall");
    // The tags are left out altogether on a unit without a video wall row, unlike the HDMI and
    // serial tags.
    if (!tables.Get("VideoWall").Keys().empty())
    {
        for (const auto& [key, variable] : VIDEO_WALL_TAGS)
        {
            set(key, videoWall.Get(variable).ToString());
        }
    }

    // The adapters in interface order, each remembered for the later changes of its tags.
    const CSF::CParam adapters = tables.Get("NetworkAdapter");
    const CSF::CParam connections = tables.Get("NetworkConnectStatus");
    std::vector<AdapterRow_t> adapterRows;
    for (const std::string& row : adapters.Keys())
    {
        adapterRows.emplace_back(row, adapters.Get(row));
    }
    // Sorted before the tags are built, because the position in the tag lists is what ties an
    // adapter's values together.
    SortNetworkAdapters(adapterRows);
    std::vector<std::pair<std::string, std::map<TagsKey_e, std::string>>> tagLists;
    for (const auto& [row, values] : adapterRows)
    {
        // A copy of this adapter's eight values. UpdateDeviceTag needs it to write a whole list
        // again when one adapter changes one value.
        std::map<TagsKey_e, std::string> remembered;
        // The connection table uses the same row keys as the adapter table.
        const CSF::CParam connection = connections.Get(row);
        for (const auto& [key, fromConnection] : ADAPTER_TAGS)
        {
            const std::string& variable = TagVariable(TAG_TYPE_DEVICE, key, mode);
            std::string value = (fromConnection ? connection : values).Get(variable).ToString();
            // The value goes into the tag list first, as the next line moves it away.
            append(key, value);
            remembered.emplace(key, std::move(value));
        }
        // The parallel list of row instances: entry i here belongs to entry i of the eight adapter
        // tags.
        append(TAG_NETWORK_INTERFACE_INST, row);
        tagLists.emplace_back(row, std::move(remembered));
    }
    set(TAG_DEVICE_NETWORK_COUNT, std::to_string(adapterRows.size()));

    // The serial bridge's custom commands, in row order; the row handlers keep them in step later.
    const CSF::CParam commands = tables.Get(SERIAL_COMMAND_LIST);
    // Remembers at which position of the four parallel command lists each row stands, for the row
    // handlers and UpdateDeviceTag.
    std::map<std::string, uint64_t> commandRows;
    for (const std::string& row : commands.Keys())
    {
        const CSF::CParam values = commands.Get(row);
        append(TAG_RS232_CUSTOMER_CMD_NAME, values.Get("serialcustomercmdName").ToString());
        append(TAG_RS232_CUSTOMER_RAW_CMD, values.Get("serialcustomercmdRawCmd").ToString());
        append(TAG_RS232_CUSTOMER_HEX_MODE, values.Get("serialcustomercmdHexMode").ToString());
        append(TAG_RS232_CUSTOMER_INST, row);
        // The size is taken before the row is inserted, so the first command gets position 0.
        const uint64_t position = commandRows.size();
        commandRows[row] = position;
    }
    set(TAG_RS232_CUSTOMER_CMD_COUNT, std::to_string(commandRows.size()));

    {
        // The tags, the adapters' values and the command positions change together under one lock,
        // so no other thread sees positions that belong to an older list.
        XP::CMutex::CLock lock(m_DeviceMutex);
        // The one device this unit registers as, labelled with the node name.
        m_Device.name = PRODUCT_ID_RLT_4;
        m_Device.label = nodeName;
        m_Device.tags = std::move(tags);
        m_DeviceTagLists = std::move(tagLists);
        m_SerialCommandRows = std::move(commandRows);
    }

    if (receiver)
    {
        // IpmxInputConfig subscribes to the rows; without the table it answers false and no
        // receiver is built.
        if (IpmxInputConfig())
        {
            NmosReceiverConnectionConfig();
        }
        NmosOutputConfig();
    }
    else
    {
        if (IpmxOutputConfig())
        {
            NmosConnectionConfig();
        }
        NmosInputConfig();
    }

    // The unit's own row among the peers it mirrors.
    CSF::CParam own;
    // Enters this unit as row ".0" of the peer list. ForgetPeers removes all rows there, so each
    // build has to insert it again.
    own.Set("nmosdeviceIp", CSF::CParam(nmosAddress));
    own.Set("nmosdevicePort", CSF::CParam(ReadText("nmosPort", ".0")));
    own.Set("nmosdeviceName", CSF::CParam(nodeName));
    own.Set("nmosdeviceMode", CSF::CParam(ReadText("unitMode", ".0")));
    own.Set("nmosdeviceSupportRs232", CSF::CParam("1"));
    static_cast<void>(m_DataEngine.InsertRow("NmosDevice", CSF::COid(".0"), CSF::COid(".0"), own,
                                             CSF::CParam(), CSF::CParam()));
}

void NmosSubsystemController::UpdateDeviceTag(const std::string& /*name*/, const std::string& instance,
                                              const std::string& value, TagsKey_e key)
{
    // Held up to the push at the end, so the library gets the device with exactly this change
    // made. HandleEvent and the row handlers reach the same tags from other threads.
    XP::CMutex::CLock lock(m_DeviceMutex);
    Nmos::Tags_t& tags = m_Device.tags;
    const std::string& tagName = TagName(TAG_TYPE_DEVICE, key);
    // The comparison relies on the adapter keys standing next to each other, from the name to the
    // transmit bit rate. A key added in between is handled as an adapter tag.
    if (key >= TAG_NETWORK_INTERFACE_NAME && key <= TAG_NETWORK_INTERFACE_TX_BITRATE)
    {
        int32_t* counter = key == TAG_NETWORK_INTERFACE_RX_BITRATE   ? &m_RxBitrateTagCount
                           : key == TAG_NETWORK_INTERFACE_TX_BITRATE ? &m_TxBitrateTagCount
                                                                     : nullptr;
        if (counter != nullptr)
        {
            // The first four changes return here and the fifth goes on and restarts the count.
            // Each direction has its own counter, shared by the adapters, and the skipped values
            // are not kept.
            if (++*counter % BITRATE_TAG_STRIDE != 0)
            {
                return;
            }
            *counter = 0;
        }
        std::vector<std::string>& list = tags[tagName];
        list.clear();
        // Rebuilds the list in the remembered adapter order with the one new value. An instance
        // that is not remembered changes nothing, but the list is sent all the same.
        for (auto& [adapter, remembered] : m_DeviceTagLists)
        {
            if (adapter == instance)
            {
                remembered[key] = value;
            }
            const auto found = remembered.find(key);
            // A missing value becomes an empty text, since leaving it out would shift the values
            // of the adapters behind it.
            list.push_back(found == remembered.end() ? std::string() : found->second);
        }
        // The address of the interface the node runs on stands in a second tag as well, which has
        // no variable of its own.
        if (key == TAG_NETWORK_INTERFACE_IP_ADDRESS &&
            CommonInterface::GetTranslateNetworkName(static_cast<NetworkConnector_e>(
                ReadUInt("nmosNic", ".0"))) == ReadText("networkadapterName", CSF::COid(instance)))
        {
            tags[TagName(TAG_TYPE_DEVICE, TAG_DEVICE_NMOS_IP_ADDRESS)] = {value};
        }
    }
    else if (key == TAG_RS232_CUSTOMER_CMD_NAME || key == TAG_RS232_CUSTOMER_RAW_CMD ||
             key == TAG_RS232_CUSTOMER_HEX_MODE)
    {
        const auto row = m_SerialCommandRows.find(instance);
        const auto list = tags.find(tagName);
        // A row that is not known, or one whose position is beyond the list, is ignored. This
        // happens when a change is carried out after the row was removed.
        if (row != m_SerialCommandRows.end() && list != tags.end() && row->second < list->second.size())
        {
            list->second[row->second] = value;
        }
    }
    else
    {
        tags[tagName] = {value};
    }
    // Sent as tags only: name and label of the device are not touched here.
    m_Nmos.UpdateDevice(Nmos::UPDATE_MODIFY, m_Device, true);
}

void NmosSubsystemController::UpdateStreamTag(const std::string& name, const CSF::COid& instance,
                                              const std::string& value, TagsKey_e key)
{
    // Digit 2 of the row .g.P.T.1 is the stream type. It decides which index and which records the
    // change is looked up in.
    switch (instance[2])
    {
        case IpmxCommon::IPMX_TYPE_VIDEO:
            UpdateVideoTag(name, instance.ToString(), value, TAG_TYPE_STREAM, key);
            break;
        case IpmxCommon::IPMX_TYPE_AUDIO:
            UpdateAudioTag(name, instance.ToString(), value, TAG_TYPE_STREAM, key);
            break;
        case IpmxCommon::IPMX_TYPE_DATA:
            UpdateAncTag(name, instance.ToString(), value, TAG_TYPE_STREAM, key);
            break;
        default:
            break;
    }
}

void NmosSubsystemController::UpdateUsbSubscriptionId()
{
    UpdateSubscriptionId("usbipserverEnable", "usbipserverServerIpAddress", "nmosUsbConnectId");
}

void NmosSubsystemController::UpdateSerialSubscriptionId()
{
    UpdateSubscriptionId("serialConnectState", "serialConnectIpAddress", "nmosSerialConnectId");
}

void NmosSubsystemController::UpdateSubscriptionId(const char* enable, const char* peerAddress,
                                                   const char* written)
{
    // Writes the id of the peer a USB or serial link goes to. On a transmitter there is nothing to
    // write, as those tags belong to receivers.
    if (ReadUInt("unitMode", ".0") == UNIT_MODE_TRANSMITTER)
    {
        return;
    }
    const int32_t state =
        m_DataEngine.GetVar(CSF::CDataEngine::DB_AUTH_USER, enable, CSF::COid(".1")).Val().ToInt32(0);
    // A disabled link clears the id; a state that is neither enabled nor disabled leaves it as it
    // is.
    if (state == ENABLE_DISABLED)
    {
        static_cast<void>(m_DataEngine.UpdateVar(written, CSF::COid(".0"), ""));
        return;
    }
    if (state != ENABLE_ENABLED)
    {
        return;
    }
    const std::string address = ReadText(peerAddress, ".1");
    std::string id;
    {
        // The callers already hold this mutex, so the code depends on its owner being able to take
        // it again.
        XP::CMutex::CLock lock(m_PeerMutex);
        // The link settings name the peer by address, while the subscription id is a device id, so
        // the mirrored peers serve as the translation.
        const auto peer = std::find_if(m_PeerDevices.begin(), m_PeerDevices.end(),
                                       [&](const auto& entry) { return entry.second.ipAddress == address; });
        // A peer that lists no device has no id to give: nothing is written.
        if (peer == m_PeerDevices.end() || peer->second.deviceIds.empty())
        {
            return;
        }
        id = peer->second.deviceIds.front();
    }
    static_cast<void>(m_DataEngine.UpdateVar(written, CSF::COid(".0"), id));
}

std::string NmosSubsystemController::GetValueFromTags(const std::map<std::string, std::string>& tags,
                                                      const std::string& name, const std::string& key,
                                                      uint64_t index)
{
    // name selects the resource, whose tags are a JSON object in text form, and key selects the
    // tag. With {"streamInst": [".2.1.1.1"]} index 0 gives ".2.1.1.1" and index 1 gives an empty
    // text. A member that is no array is returned whatever the index.
    const auto found = tags.find(name);
    if (found == tags.end() || found->second.empty())
    {
        return "";
    }
    CSF::CParam object;
    // The text comes from another unit, so anything that is not an object with this member is
    // answered as "no value".
    if (!object.FromJson(found->second) || object.Type() != CSF::CParam::TYPE_OBJECT || !object.Has(key))
    {
        return "";
    }
    const CSF::CParam member = object.Get(key);
    if (member.Type() == CSF::CParam::TYPE_ARRAY)
    {
        return index < member.Size() ? member.Get(static_cast<size_t>(index)).ToString() : "";
    }
    return member.ToString();
}

// ---- Peer units ----

namespace
{

using PeerUnit_t = Nmos::NmosBroadcaster::DeviceInfo_t;
using PeerStreamInfo_t = Nmos::NmosBroadcaster::StreamInfo_t;

// The library's dotted form of an id (its UUID's four words in decimal): the only form the row
// instances are made from.
bool IsDottedId(const std::string& id)
{
    // The conversion back to a UUID answers empty for any other form, which serves as the check.
    return !Nmos::NmosPeers::UuidOfDotted(id).empty();
}

// "" when every peer key and stream id of the report is dotted, else the first that is not.
std::string FirstUndottedId(const Nmos::NmosBroadcaster::P2pStatus_t& status)
{
    // An empty id is reported as "<empty>", because an empty result already means that the whole
    // report is in order.
    for (const auto& [peerKey, unit] : status.devices)
    {
        if (!IsDottedId(peerKey))
        {
            return peerKey.empty() ? "<empty>" : peerKey;
        }
        for (const std::vector<PeerStreamInfo_t>* streams : {&unit.senders, &unit.receivers})
        {
            for (const PeerStreamInfo_t& stream : *streams)
            {
                if (!IsDottedId(stream.id))
                {
                    return stream.id.empty() ? "<empty>" : stream.id;
                }
            }
        }
    }
    return "";
}

// The peer mode rule: 1 the peer is a receiver (no senders), 2 a transmitter, 0 a count that
// makes no sense, whose streams are not mirrored.
uint32_t PeerMode(const PeerUnit_t& unit)
{
    // A unit with both kinds, say 2 senders and 3 receivers, counts as a transmitter. What is left
    // for 0 is a count below zero.
    if (unit.senderCount == 0)
    {
        return 1;
    }
    if (unit.receiverCount == 0 || (unit.receiverCount > 0 && unit.senderCount > 0))
    {
        return 2;
    }
    return 0;
}

// The channel a stream's "streamInst" tag names: the group of a four-part stream row instance.
// Only this system's two groups count; another first part decides nothing.
C::StreamChannel_e InstChannel(const PeerUnit_t& unit, const PeerStreamInfo_t& stream)
{
    const CSF::COid inst(
        C::GetValueFromTags(unit.tags, stream.id, C::TagName(STREAM, C::TAG_STREAM_INST), 0));
    // A peer without the tag gives an empty instance, which ends here as well. The caller then
    // decides by the stream's format.
    if (!inst.IsValid() || inst.Size() != 4)
    {
        return C::STREAM_CHANNEL_NONE;
    }
    return inst[0] == C::STREAM_CHANNEL_IPMX       ? C::STREAM_CHANNEL_IPMX
           : inst[0] == C::STREAM_CHANNEL_AVC_HEVC ? C::STREAM_CHANNEL_AVC_HEVC
                                                   : C::STREAM_CHANNEL_NONE;
}

std::string StreamMode(const PeerUnit_t& unit, const std::string& streamId)
{
    // A peer that does not publish the tag counts as mode 1, so the row has a definite value.
    const std::string mode =
        C::GetValueFromTags(unit.tags, streamId, C::TagName(STREAM, C::TAG_STREAM_MODE), 0);
    return mode.empty() ? "1" : mode;
}

// "1" when the device tag is exactly "1", else "2".
std::string DeviceFlag(const PeerUnit_t& unit, const std::string& deviceId, C::TagsKey_e key)
{
    return C::GetValueFromTags(unit.tags, deviceId, C::TagName(DEVICE, key), 0) == "1" ? "1" : "2";
}

// The name of a peer video stream: "-JXS" after the unit's name for JPEG XS or the IPMX group,
// "-H.26x" after the peer device's NMOS name for H.26x or that group; "" for neither.
std::string VideoStreamName(const PeerUnit_t& unit, const PeerStreamInfo_t& stream,
                            C::StreamChannel_e& channel)
{
    constexpr int32_t FORMAT_H26X = 2;
    constexpr int32_t FORMAT_JXS = 4;
    // channel goes in as the group named by the tag and comes out as the group that was decided.
    // The JPEG XS test comes first: a stream tagged for group 2 whose format is JPEG XS is still
    // counted in the IPMX group.
    if (stream.format == FORMAT_JXS || channel == C::STREAM_CHANNEL_IPMX)
    {
        channel = C::STREAM_CHANNEL_IPMX;
        return unit.name + "-JXS";
    }
    if (channel == C::STREAM_CHANNEL_AVC_HEVC || stream.format == FORMAT_H26X)
    {
        channel = C::STREAM_CHANNEL_AVC_HEVC;
        return C::GetValueFromTags(unit.tags, stream.deviceId, C::TagName(DEVICE, C::TAG_DEVICE_NMOS_NAME),
                                   0) +
               "-H.26x";
    }
    return "";
}

std::string DeviceRs232(const PeerUnit_t& unit)
{
    // A peer that lists no device is asked with an empty id, finds no tags and gives "2".
    return DeviceFlag(unit, unit.deviceIds.empty() ? std::string() : unit.deviceIds.front(),
                      C::TAG_DEVICE_SUPPORT_RS232);
}

// The number a text starts with, 0 when it starts with none.
uint32_t LeadingNumber(const std::string& text)
{
    uint32_t value = 0;
    // "2abc" gives 2, while an empty text, a leading blank or a number too large for 32 bits gives
    // 0. No exception is thrown for text that came from a peer.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() ? value : 0;
}

}  // namespace

void NmosSubsystemController::ReceiveP2pInfo(const Nmos::NmosBroadcaster::P2pStatus_t& status)
{
    // Brings the peer tables and maps in line with a complete report. One id in another form drops
    // the whole report: a partial one would make streams look gone that are still there.
    const std::string undotted = FirstUndottedId(status);
    if (!undotted.empty())
    {
        m_Logger.warn("ReceiveP2pInfo(): peer report dropped, id \"%s\" is not in the dotted form",
                      undotted.c_str());
        return;
    }
    // Held to the end of the function, including the calls below that take it again.
    XP::CMutex::CLock lock(m_PeerMutex);
    // Works by subtraction: known peers are taken out as they are handled, so what remains at the
    // end are the new units.
    std::map<std::string, PeerUnit_t> newPeers = status.devices;
    // The same for streams: MirrorStream takes out each one that is reported, and the rest are
    // removed.
    std::map<std::string, PeerStream_t> oldStreams = m_PeerStreams;
    // Collected during the pass and carried out after it, when the maps that ConnectToSingleStream
    // searches are complete.
    std::vector<std::string> reconnect;

    // The streams of the vector the peer mode chooses.
    const auto mirrorStreams =
        [&](const std::string& peerKey, const PeerUnit_t& unit, uint32_t mode, bool newUnit)
    {
        if (mode == 0)
        {
            return;
        }
        const NmosStreamType_e type = mode == 1 ? NMOS_STREAM_TYPE_RECEIVER : NMOS_STREAM_TYPE_SENDER;
        // A peer is mirrored from one side: the receivers of a receiver, or the senders of a
        // transmitter. Senders and receivers are not mixed for one peer.
        for (const PeerStreamInfo_t& stream : mode == 1 ? unit.receivers : unit.senders)
        {
            MirrorStream(peerKey, unit, stream, type, newUnit, oldStreams, reconnect);
        }
    };

    for (auto peer = m_PeerDevices.begin(); peer != m_PeerDevices.end();)
    {
        const std::string peerKey = peer->first;
        const CSF::COid row(CSF::COid::Str2Oid(peerKey, true));
        const auto reported = newPeers.find(peerKey);
        // The unit is gone: first its streams, then the unit itself, then its row.
        if (reported == newPeers.end())
        {
            m_PeerStreamGroups.erase(peerKey);
            for (auto stream = m_PeerStreams.begin(); stream != m_PeerStreams.end();)
            {
                // The next position is taken before the entry is removed, because removing it
                // makes the iterator to it invalid.
                const auto next = std::next(stream);
                if (std::get<0>(stream->second) == peerKey)
                {
                    ForgetPeerStream(stream->first, std::get<4>(stream->second));
                }
                stream = next;
            }
            peer = m_PeerDevices.erase(peer);
            static_cast<void>(m_DataEngine.RemoveRow(PEER_DEVICE_LIST, PEER_LIST_INSTANCE, row, false));
            continue;
        }
        const PeerUnit_t& unit = reported->second;
        // A known unit: its row is updated in place, not removed and inserted again, so whoever
        // watches the row sees just changed values.
        static_cast<void>(m_DataEngine.UpdateVar("nmosdeviceIp", row, unit.ipAddress));
        static_cast<void>(m_DataEngine.UpdateVar("nmosdevicePort", row, std::to_string(unit.port)));
        static_cast<void>(m_DataEngine.UpdateVar("nmosdeviceName", row, unit.name));
        static_cast<void>(m_DataEngine.UpdateVar("nmosdeviceSupportRs232", row, DeviceRs232(unit)));
        const uint32_t mode = PeerMode(unit);
        static_cast<void>(m_DataEngine.UpdateVar("nmosdeviceMode", row, std::to_string(mode)));
        mirrorStreams(peerKey, unit, mode, false);
        peer->second = unit;
        // unit refers into newPeers, so the entry may go only after its last use in the line
        // above.
        newPeers.erase(reported);
        ++peer;
    }

    // Streams no present unit reported again.
    for (const auto& [streamKey, stream] : oldStreams)
    {
        // A stream of a unit removed above is no longer in the map and is skipped here.
        const auto mirrored = m_PeerStreams.find(streamKey);
        if (mirrored != m_PeerStreams.end())
        {
            ForgetPeerStream(streamKey, std::get<4>(mirrored->second));
        }
    }

    // New units: their stream rows before their device row.
    for (const auto& [peerKey, unit] : newPeers)
    {
        // What is left in newPeers was not known before. The unit is entered in the map before its
        // streams are mirrored.
        m_PeerDevices[peerKey] = unit;
        CSF::CParam values;
        values.Set("nmosdeviceIp", CSF::CParam(unit.ipAddress));
        values.Set("nmosdevicePort", CSF::CParam(std::to_string(unit.port)));
        values.Set("nmosdeviceName", CSF::CParam(unit.name));
        values.Set("nmosdeviceSupportRs232", CSF::CParam(DeviceRs232(unit)));
        const uint32_t mode = PeerMode(unit);
        mirrorStreams(peerKey, unit, mode, true);
        values.Set("nmosdeviceMode", CSF::CParam(std::to_string(mode)));
        static_cast<void>(m_DataEngine.InsertRow(PEER_DEVICE_LIST, PEER_LIST_INSTANCE,
                                                 CSF::COid(CSF::COid::Str2Oid(peerKey, true)), values,
                                                 CSF::CParam(), CSF::CParam()));
    }

    for (const std::string& streamKey : reconnect)
    {
        // The video row is marked as connected before the request goes out, so the table shows the
        // restored connection. Audio and data streams have no row.
        if (CSF::COid(streamKey) == m_LastConnectVideoOid)
        {
            static_cast<void>(m_DataEngine.UpdateVar("nmosdevicestreamStatus", m_LastConnectVideoOid,
                                                     std::to_string(LOCK_LOCKED)));
            static_cast<void>(m_DataEngine.UpdateVar("nmosdevicestreamConnect", m_LastConnectVideoOid,
                                                     std::to_string(ENABLE_ENABLED)));
        }
        ConnectToSingleStream(streamKey, false);
    }

    // Comes after the reconnects: it passes changed addresses of the remembered streams on to this
    // unit's own input rows. The two calls after it look up peer ids by address, which may have
    // become possible with this report.
    UpdateP2pInfoToDevice();
    UpdateUsbSubscriptionId();
    UpdateSerialSubscriptionId();
}

void NmosSubsystemController::MirrorStream(const std::string& peerKey,
                                           const Nmos::NmosBroadcaster::DeviceInfo_t& unit,
                                           const Nmos::NmosBroadcaster::StreamInfo_t& stream,
                                           NmosStreamType_e type, bool newUnit,
                                           std::map<std::string, PeerStream_t>& oldStreams,
                                           std::vector<std::string>& reconnect)
{
    // Keeps the address and port of a peer sender's first leg. They count as changed when the
    // stream is new or either value differs, and UpdateP2pInfoToDevice writes changed ones alone.
    if (type == NMOS_STREAM_TYPE_SENDER && !stream.transports.empty())
    {
        const Nmos::NmosBroadcaster::TransportParam_t& leg = stream.transports.front();
        StreamP2pInfo_t info{leg.ip, std::to_string(leg.port), true};
        const auto seen = m_StreamP2pInfo.find(stream.id);
        if (seen != m_StreamP2pInfo.end() && seen->second.ipAddress == info.ipAddress &&
            seen->second.port == info.port)
        {
            info.changed = false;
        }
        m_StreamP2pInfo[stream.id] = info;
    }

    // The text form of the instance has a leading dot, which is why other functions get the stream
    // id back with substr(1).
    const std::string streamKey = CSF::COid(stream.id).ToString();
    // Reported again: not among the streams to remove, also when another peer mirrored it before.
    oldStreams.erase(streamKey);
    // A stream already mirrored for a known unit just refreshes its row, and only video has one.
    // For a new unit the stream is entered again, even when another peer had it before.
    if (!newUnit && m_PeerStreams.count(streamKey) != 0)
    {
        if (stream.mediaType == Nmos::MEDIA_TYPE_VIDEO)
        {
            UpdateVideoStreamDb(unit, stream);
        }
        return;
    }
    // The insert functions set the channel; both maps below are filled from it.
    StreamChannel_e channel = STREAM_CHANNEL_NONE;
    switch (stream.mediaType)
    {
        case Nmos::MEDIA_TYPE_VIDEO:
            InsertVideoStreamToDb(peerKey, unit, stream, type, channel, reconnect);
            break;
        case Nmos::MEDIA_TYPE_AUDIO:
            InsertAudioStream(unit, stream, channel, reconnect);
            break;
        case Nmos::MEDIA_TYPE_DATA:
            InsertAncStream(unit, stream, channel, reconnect);
            break;
        default:
            break;
    }
    // Peer, device and ".channel.media" lead to a stream id, which is how ConnectToAllStreams
    // finds the audio and data that belong to a video stream. If a device reports two streams with
    // the same channel and media, the later one stays.
    m_PeerStreamGroups[peerKey][stream.deviceId][CSF::COid(channel, stream.mediaType).ToString()] = stream.id;
    // The order of the tuple is fixed by its readers: peer key, direction, channel, device id,
    // media type.
    m_PeerStreams[streamKey] = PeerStream_t(peerKey, type, channel, stream.deviceId, stream.mediaType);
}

void NmosSubsystemController::ForgetPeerStream(const std::string& streamKey, Nmos::MediaType_e mediaType)
{
    // Audio and data streams are kept in the maps alone, so there is no row to remove for them.
    if (mediaType == Nmos::MEDIA_TYPE_VIDEO)
    {
        static_cast<void>(
            m_DataEngine.RemoveRow(PEER_STREAM_LIST, PEER_LIST_INSTANCE, CSF::COid(streamKey), false));
    }
    // This map is keyed by the plain stream id, without the leading dot.
    m_StreamP2pInfo.erase(streamKey.substr(1));
    // Comes last, because streamKey can be a reference to the key of the very entry that is erased
    // here.
    m_PeerStreams.erase(streamKey);
}

void NmosSubsystemController::InsertVideoStreamToDb(const std::string& /*peerKey*/,
                                                    const Nmos::NmosBroadcaster::DeviceInfo_t& unit,
                                                    const Nmos::NmosBroadcaster::StreamInfo_t& stream,
                                                    NmosStreamType_e type, StreamChannel_e& channel,
                                                    std::vector<std::string>& reconnect)
{
    // The peer's tag is the first hint; VideoStreamName then confirms or replaces it by the
    // format.
    channel = InstChannel(unit, stream);
    CSF::CParam values;
    // A new row starts as not connected. ReceiveP2pInfo or an activation report changes that
    // later.
    values.Set("nmosdevicestreamStatus", CSF::CParam(std::to_string(LOCK_UNLOCKED)));
    const std::string name = VideoStreamName(unit, stream, channel);
    if (name.empty())
    {
        // Neither group: no row, and the stream counts as the H.26x group's.
        channel = STREAM_CHANNEL_AVC_HEVC;
        return;
    }
    values.Set("nmosdevicestreamName", CSF::CParam(name));
    values.Set("nmosdevicestreamTransportMode", CSF::CParam(StreamMode(unit, stream.id)));
    // Without a transport leg the row is inserted without address, port and MAC.
    if (!stream.transports.empty())
    {
        const Nmos::NmosBroadcaster::TransportParam_t& leg = stream.transports.front();
        values.Set("nmosdevicestreamIp", CSF::CParam(leg.ip));
        values.Set("nmosdevicestreamPort", CSF::CParam(std::to_string(leg.port)));
        values.Set("nmosdevicestreamMacAddress", CSF::CParam(leg.macAddress));
    }
    values.Set("nmosdevicestreamType", CSF::CParam(std::to_string(type)));
    values.Set("nmosdevicestreamChannel", CSF::CParam(std::to_string(channel)));
    values.Set("nmosdevicestreamUnicastIp", CSF::CParam(unit.ipAddress));
    values.Set("nmosdevicestreamKvmSupport",
               CSF::CParam(DeviceFlag(unit, stream.deviceId, TAG_DEVICE_SUPPORT_KVM)));
    const CSF::COid row(stream.id);
    static_cast<void>(m_DataEngine.InsertRow(PEER_STREAM_LIST, PEER_LIST_INSTANCE, row, values, CSF::CParam(),
                                             CSF::CParam()));
    // This is the video stream the node was connected to before. It is noted for reconnection, and
    // the peer's address is kept for the requests to it.
    if (row == m_LastConnectVideoOid)
    {
        reconnect.push_back(m_LastConnectVideoOid.ToString());
        m_PeerIpAddress = unit.ipAddress;
    }
}

void NmosSubsystemController::UpdateVideoStreamDb(const Nmos::NmosBroadcaster::DeviceInfo_t& unit,
                                                  const Nmos::NmosBroadcaster::StreamInfo_t& stream)
{
    // Refreshes what a peer can change about a stream. Status, connect state, direction and
    // channel stay as they were, since they belong to the connection or were fixed at insertion.
    const CSF::COid row(stream.id);
    StreamChannel_e channel = InstChannel(unit, stream);
    const std::string name = VideoStreamName(unit, stream, channel);
    // A stream that now belongs to neither group keeps its old name.
    if (!name.empty())
    {
        static_cast<void>(m_DataEngine.UpdateVar("nmosdevicestreamName", row, name));
    }
    static_cast<void>(
        m_DataEngine.UpdateVar("nmosdevicestreamTransportMode", row, StreamMode(unit, stream.id)));
    if (!stream.transports.empty())
    {
        const Nmos::NmosBroadcaster::TransportParam_t& leg = stream.transports.front();
        static_cast<void>(m_DataEngine.UpdateVar("nmosdevicestreamIp", row, leg.ip));
        static_cast<void>(m_DataEngine.UpdateVar("nmosdevicestreamPort", row, std::to_string(leg.port)));
    }
    static_cast<void>(m_DataEngine.UpdateVar("nmosdevicestreamUnicastIp", row, unit.ipAddress));
    static_cast<void>(m_DataEngine.UpdateVar("nmosdevicestreamKvmSupport", row,
                                             DeviceFlag(unit, stream.deviceId, TAG_DEVICE_SUPPORT_KVM)));
}

void NmosSubsystemController::InsertAudioStream(const Nmos::NmosBroadcaster::DeviceInfo_t& unit,
                                                const Nmos::NmosBroadcaster::StreamInfo_t& stream,
                                                StreamChannel_e& channel, std::vector<std::string>& reconnect)
{
    // Audio streams get no row, so this function has two results: the reconnect entry for a
    // remembered stream and the channel.
    if (CSF::COid(stream.id) == m_LastConnectAudioOid)
    {
        reconnect.push_back(m_LastConnectAudioOid.ToString());
        m_AudioPeerIpAddress = unit.ipAddress;
    }
    channel = InstChannel(unit, stream);
    if (channel == STREAM_CHANNEL_NONE)
    {
        // PCM (L16, L20, L24, AM824) travels in the IPMX group, compressed audio with H.26x.
        channel = stream.format >= 5 && stream.format <= 8 ? STREAM_CHANNEL_IPMX : STREAM_CHANNEL_AVC_HEVC;
    }
}

void NmosSubsystemController::InsertAncStream(const Nmos::NmosBroadcaster::DeviceInfo_t& unit,
                                              const Nmos::NmosBroadcaster::StreamInfo_t& stream,
                                              StreamChannel_e& channel, std::vector<std::string>& reconnect)
{
    // Works like the audio case, but no address is kept: UpdateP2pInfoToDevice finds a data
    // stream's peer through its key.
    if (CSF::COid(stream.id) == m_LastConnectAncOid)
    {
        reconnect.push_back(m_LastConnectAncOid.ToString());
    }
    channel = InstChannel(unit, stream);
    if (channel == STREAM_CHANNEL_NONE)
    {
        // Ancillary data without a usable tag is counted in the H.26x group; its format gives no
        // hint to the group.
        channel = STREAM_CHANNEL_AVC_HEVC;
    }
}

void NmosSubsystemController::UpdateP2pInfoToDevice()
{
    // Writes the peers' addresses into this unit's own input rows, so on a transmitter there is
    // nothing to do.
    if (ReadUInt("unitMode", ".0") == UNIT_MODE_TRANSMITTER)
    {
        return;
    }
    XP::CMutex::CLock lock(m_PeerMutex);
    // A remembered connection that is mirrored: its stream id, channel and peer key.
    struct Remembered_t
    {
        std::string streamId;
        uint32_t channel = STREAM_CHANNEL_NONE;
        std::string peerKey;
    };
    // Looks a remembered connection up among the mirrored streams. One that is not mirrored comes
    // back with STREAM_CHANNEL_NONE and is skipped below.
    const auto remembered = [&](const CSF::COid& oid)
    {
        Remembered_t connection;
        const auto found = m_PeerStreams.find(oid.ToString());
        if (found != m_PeerStreams.end())
        {
            connection.streamId = found->first.substr(1);
            connection.channel = std::get<2>(found->second);
            connection.peerKey = std::get<0>(found->second);
        }
        return connection;
    };
    // In the order of the stream types, video, audio, data, so that the type minus the video type
    // is the index.
    const Remembered_t connections[] = {remembered(m_LastConnectVideoOid), remembered(m_LastConnectAudioOid),
                                        remembered(m_LastConnectAncOid)};

    CSF::CCsfClient client(DATA_CLIENT_USER, DATA_CLIENT_TIMEOUT_MS);
    // Writes only what is known and different. An empty value would erase a setting, and an equal
    // one would start a needless change through the whole system.
    const auto write = [&](const char* variable, const CSF::COid& instance, const std::string& value)
    {
        if (!value.empty() && value != ReadText(variable, instance))
        {
            static_cast<void>(
                client.SendOp(CSF::CDataEngine::DB_AUTH_USER, variable, instance.ToString(), value));
        }
    };
    for (const auto& [text, name] : m_ReceiverNames)
    {
        const CSF::COid instance(text);
        const uint32_t group = instance[0];
        const uint32_t path = instance[1];
        const uint32_t type = instance[2];
        // Peer reports are used by their first leg here, so a path-2 row gets nothing from them.
        if (path != 1 || type < IpmxCommon::IPMX_TYPE_VIDEO || type > IpmxCommon::IPMX_TYPE_DATA)
        {
            continue;
        }
        const Remembered_t& connection = connections[type - IpmxCommon::IPMX_TYPE_VIDEO];
        // Group digit and channel number are compared directly: a stream of channel 2 goes to the
        // rows .2.1.T.1 and no others.
        if (connection.channel == STREAM_CHANNEL_NONE || group != connection.channel)
        {
            continue;
        }
        const auto info = m_StreamP2pInfo.find(connection.streamId);
        if (info == m_StreamP2pInfo.end() || !info->second.changed)
        {
            continue;
        }
        // Cleared before the writes, so the same address is not written again with the next
        // report.
        info->second.changed = false;
        std::string source;
        if (type == IpmxCommon::IPMX_TYPE_VIDEO)
        {
            // Video and audio have the peer address remembered from the activation; for data it is
            // looked up through the peer key.
            source = m_PeerIpAddress;
        }
        else if (type == IpmxCommon::IPMX_TYPE_AUDIO)
        {
            source = m_AudioPeerIpAddress;
        }
        else
        {
            const auto unit = m_PeerDevices.find(connection.peerKey);
            source = unit == m_PeerDevices.end() ? std::string() : unit->second.ipAddress;
        }
        write("ipmxinputSourceIpAddress", instance, source);
        write("ipmxinputIpAddress", instance, info->second.ipAddress);
        write("ipmxinputPort", instance, info->second.port);
    }
}

std::string NmosSubsystemController::OwnResourceName(NmosStreamType_e peerType, Nmos::MediaType_e mediaType,
                                                     const std::string& channelKey) const
{
    // One lookup for six record types; an unknown key gives an empty name, which callers take as
    // "nothing to connect".
    const auto nameIn = [&](const auto& records) -> std::string
    {
        const auto found = records.find(channelKey);
        return found == records.end() ? std::string() : found->second.name;
    };
    // The opposite side is wanted: a peer sender is received by one of this unit's receivers, and
    // a peer receiver is fed by one of its senders.
    const bool receiver = peerType == NMOS_STREAM_TYPE_SENDER;
    if (peerType != NMOS_STREAM_TYPE_SENDER && peerType != NMOS_STREAM_TYPE_RECEIVER)
    {
        return "";
    }
    switch (mediaType)
    {
        case Nmos::MEDIA_TYPE_VIDEO:
            return receiver ? nameIn(m_VideoReceivers) : nameIn(m_VideoSenders);
        case Nmos::MEDIA_TYPE_AUDIO:
            return receiver ? nameIn(m_AudioReceivers) : nameIn(m_AudioSenders);
        case Nmos::MEDIA_TYPE_DATA:
            return receiver ? nameIn(m_AncReceivers) : nameIn(m_AncSenders);
        default:
            return "";
    }
}

void NmosSubsystemController::ConnectToAllStreams(const std::string& streamKey, bool flag)
{
    // Connects the video, audio and data streams that the peer's device has in the channel of the
    // given stream. A key that is not mirrored ends it without a request.
    XP::CMutex::CLock lock(m_PeerMutex);
    const auto found = m_PeerStreams.find(streamKey);
    if (found == m_PeerStreams.end())
    {
        return;
    }
    // Copied out of the map, so the values do not depend on the entry while the library is called.
    const auto [peerKey, type, channel, deviceId, mediaType] = found->second;
    m_Logger.debug("Connect peer %s, streamType %d, channel %d", peerKey.c_str(), static_cast<int>(type),
                   static_cast<int>(channel));
    const auto group = m_PeerStreamGroups.find(peerKey);
    if (group == m_PeerStreamGroups.end())
    {
        return;
    }
    const auto device = group->second.find(deviceId);
    if (device == group->second.end())
    {
        return;
    }
    for (const Nmos::MediaType_e media :
         {Nmos::MEDIA_TYPE_VIDEO, Nmos::MEDIA_TYPE_AUDIO, Nmos::MEDIA_TYPE_DATA})
    {
        // Example: channel 2 and audio give ".2.2", which is both the key of the peer's stream in
        // its group and the key of this unit's own record.
        const std::string channelKey = CSF::COid(channel, media).ToString();
        const auto stream = device->second.find(channelKey);
        const std::string own = OwnResourceName(type, media, channelKey);
        // A medium that the peer or this unit lacks is left out; the others are still connected.
        if (stream == device->second.end() || own.empty())
        {
            continue;
        }
        // Noted before the request goes out, so the activation report it causes is recognised as
        // the node's own in UpdatePeerConnection.
        ExpectOwnActivation(own, true, stream->second);
        RememberedConnection(media) = CSF::COid(stream->second);
        if (type == NMOS_STREAM_TYPE_SENDER)
        {
            // Connecting to a sender concerns this unit's receiver; the other branch asks the
            // peer's receiver to take this unit's sender.
            m_Nmos.ConnectToPeerSender(peerKey, stream->second, own, flag);
        }
        else
        {
            m_Nmos.ConnectToPeerReceiver(peerKey, stream->second, own);
        }
    }
}

void NmosSubsystemController::ConnectToSingleStream(const std::string& streamKey, bool flag)
{
    // Restores or makes one connection, without the other media of the device. ReceiveP2pInfo uses
    // it for remembered streams that were found again.
    XP::CMutex::CLock lock(m_PeerMutex);
    const auto found = m_PeerStreams.find(streamKey);
    if (found == m_PeerStreams.end())
    {
        return;
    }
    const auto [peerKey, type, channel, deviceId, mediaType] = found->second;
    const std::string streamId = streamKey.substr(1);
    m_Logger.debug("Connect peer %s, streamId %s, streamType %d, channel %d", peerKey.c_str(),
                   streamId.c_str(), static_cast<int>(type), static_cast<int>(channel));
    const std::string own = OwnResourceName(type, mediaType, CSF::COid(channel, mediaType).ToString());
    if (own.empty())
    {
        return;
    }
    if (type == NMOS_STREAM_TYPE_SENDER)
    {
        // Expectation, remembered stream and request follow in this order, as in
        // ConnectToAllStreams.
        ExpectOwnActivation(own, true, streamId);
        RememberedConnection(mediaType) = CSF::COid(streamKey);
        m_Nmos.ConnectToPeerSender(peerKey, streamId, own, flag);
        return;
    }
    const auto unit = m_PeerDevices.find(peerKey);
    // A peer receiver takes the own sender only in unicast stream mode.
    constexpr uint32_t STREAM_MODE_UNICAST = 2;
    // Any other mode ends here without a request, and the remembered connection stays as it was.
    if (unit != m_PeerDevices.end() &&
        LeadingNumber(StreamMode(unit->second, streamId)) != STREAM_MODE_UNICAST)
    {
        return;
    }
    ExpectOwnActivation(own, true, streamId);
    RememberedConnection(mediaType) = CSF::COid(streamKey);
    m_Nmos.ConnectToPeerReceiver(peerKey, streamId, own);
}

bool NmosSubsystemController::DisconnectStream(const std::string& streamKey)
{
    // Answers true when a request went to the library. DisconnectAllStreams forgets the connection
    // only in that case.
    XP::CMutex::CLock lock(m_PeerMutex);
    const auto found = m_PeerStreams.find(streamKey);
    if (found == m_PeerStreams.end())
    {
        return false;
    }
    const auto [peerKey, type, channel, deviceId, mediaType] = found->second;
    m_Logger.debug("Disconnect peer %s, streamType %d, channel %d", peerKey.c_str(), static_cast<int>(type),
                   static_cast<int>(channel));
    const std::string own = OwnResourceName(type, mediaType, CSF::COid(channel, mediaType).ToString());
    if (own.empty())
    {
        return false;
    }
    if (type == NMOS_STREAM_TYPE_SENDER)
    {
        // The awaited report has the master enable off and no connected id.
        ExpectOwnActivation(own, false, "");
        m_Nmos.DisconnectToPeerSender(own);
    }
    else if (type == NMOS_STREAM_TYPE_RECEIVER)
    {
        // The own sender's master enable stays as it is.
        ExpectOwnActivation(own, std::nullopt, "");
        m_Nmos.DisconnectToPeerReceiver(own);
    }
    else
    {
        return false;
    }
    return true;
}

void NmosSubsystemController::DisconnectAllStreams()
{
    XP::CMutex::CLock lock(m_PeerMutex);
    // A remembered stream that is not mirrored now gives false and stays remembered, so it can be
    // restored when its peer is found again.
    for (CSF::COid* remembered : {&m_LastConnectVideoOid, &m_LastConnectAudioOid, &m_LastConnectAncOid})
    {
        if (DisconnectStream(remembered->ToString()))
        {
            *remembered = CSF::COid();
        }
    }
}

CSF::COid& NmosSubsystemController::RememberedConnection(uint32_t type)
{
    // Returns a reference, so callers both read and assign through it. Every type other than video
    // and audio leads to the data connection.
    switch (type)
    {
        case IpmxCommon::IPMX_TYPE_VIDEO:
            return m_LastConnectVideoOid;
        case IpmxCommon::IPMX_TYPE_AUDIO:
            return m_LastConnectAudioOid;
        default:
            return m_LastConnectAncOid;
    }
}

void NmosSubsystemController::ExpectOwnActivation(const std::string& name, std::optional<bool> enable,
                                                  const std::string& streamId)
{
    // The list is bounded: requests that lead to no report would otherwise pile up. The oldest
    // goes first, and one entry is added at a time, so comparing for equality is enough.
    if (m_OwnActivations.size() == MAX_OWN_ACTIVATIONS)
    {
        m_OwnActivations.pop_front();
    }
    m_OwnActivations.push_back({name, enable, streamId});
}

bool NmosSubsystemController::TakeOwnActivation(const Nmos::NmosBroadcaster::ResourceStatus_t& status)
{
    const bool enabled = status.masterEnable != 0;
    // Example: after a request to connect a receiver to stream s, its report with connected id s
    // and the master enable on is the node's own. An entry without an enable value matches either
    // state.
    const auto awaited = std::find_if(m_OwnActivations.begin(), m_OwnActivations.end(),
                                      [&](const OwnActivation_t& own)
                                      {
                                          return own.name == status.name && own.connectedId == status.connectedId &&
                                                 (!own.enable || *own.enable == enabled);
                                      });
    const bool mine = awaited != m_OwnActivations.end();
    // The library carries the node's requests out in order: the older ones of the resource that
    // reported nothing came to nothing. After another controller's activation, what the node's
    // pending requests do is news again.
    const auto end = mine ? std::next(awaited) : m_OwnActivations.end();
    // Covers the entries of this resource up to and including the one that was found, or all of
    // its entries when none matched. Entries of other resources are kept in their order.
    const auto done = std::remove_if(m_OwnActivations.begin(), end,
                                     [&](const OwnActivation_t& own) { return own.name == status.name; });
    m_OwnActivations.erase(done, end);
    return mine;
}

// ---- IS-05 activations to the data model ----

namespace
{

using ResourceStatus_t = Nmos::NmosBroadcaster::ResourceStatus_t;

// The state variable that a sender's master enable switches, by its path-1 stream row.
struct EncoderState_t
{
    const char* row;
    const char* variable;
    const char* instance;
};
// A sender's state is switched at its encoder or audio output. A row that is not listed, such as
// the data senders', has no such switch; UpdateSenderEnabledStatus then acts on the destination
// address.
constexpr EncoderState_t ENCODER_STATE_TABLE[] = {
    {".1.1.1.1", "videoencodeState", ".1"},
    {".1.1.2.1", "st2110outputaudioState", ".1"},
    {".2.1.1.1", "videoencodeState", ".2"},
    {".2.1.2.1", "audioencodeState", ".1"},
};

// A receive row's source address when it takes packets from any source.
const char* const NO_SOURCE_ADDRESS = "0.0.0.0";

// The last-connection variables by stream type 1 video, 2 audio, 3 data.
const char* const LAST_CONNECT_VARIABLES[] = {"nmosLastConnectId", "nmosLastConnectAudioId",
                                              "nmosLastConnectAncId"};

// The transport files of IS-05 activations, by stream type 1 video, 2 audio.
const char* const SDP_FILE_NAMES[] = {"nmos_video_temp.sdp", "nmos_audio_temp.sdp"};
// The group number is appended to form the row name, for example "VideoSdp.ch2".
const char* const SDP_UPLOAD_ROWS[] = {"VideoSdp.ch", "AudioSdp.ch"};

// Enable_e of a master enable: any other value than 0 counts as active.
Enable_e StateOf(const ResourceStatus_t& status)
{
    return status.masterEnable != 0 ? ENABLE_ENABLED : ENABLE_DISABLED;
}

bool IsMediaType(uint32_t type)
{
    // Guards the arrays that are indexed by the type minus the video type.
    return type >= IpmxCommon::IPMX_TYPE_VIDEO && type <= IpmxCommon::IPMX_TYPE_DATA;
}

// A peer's stream row instance names the H.264/H.265 group: ".2" and three more single digits.
bool NamesAvcHevcGroup(const std::string& instance)
{
    constexpr size_t LENGTH = 8;  // ".g.P.T.1"
    // Looks at the whole form, since the text comes from a peer's tag: ".2.1.2.1" is accepted,
    // while ".1.1.2.1" has the wrong group and ".2.1.2.10" has nine characters.
    if (instance.size() != LENGTH || instance[1] != '2')
    {
        return false;
    }
    // Steps over pairs of a dot and a digit at positions 0, 2, 4 and 6.
    for (size_t i = 0; i < LENGTH; i += 2)
    {
        if (instance[i] != '.' || instance[i + 1] < '0' || instance[i + 1] > '9')
        {
            return false;
        }
    }
    return true;
}

using Legs_t = std::pair<Nmos::ConnectionConfig_t*, Nmos::ConnectionConfig_t*>;

// The primary and secondary legs of the record at key; both nullptr when there is none.
template <typename Records_t>
Legs_t LegsIn(Records_t& records, const std::string& key)
{
    // The pointers lead into the stored record, so a change through them lasts. They must not be
    // kept beyond the record's removal.
    const auto found = records.find(key);
    if (found == records.end())
    {
        return {nullptr, nullptr};
    }
    return {&found->second.primary, &found->second.secondary};
}

// Both legs follow the master enable when the first does not; nothing is pushed here.
void FlagLegs(const Legs_t& legs, bool enabled)
{
    // The two pointers are set or empty together, so testing the first is enough. The second leg
    // is not compared: it follows when the first one changes.
    if (legs.first != nullptr && legs.first->enabled != enabled)
    {
        legs.first->enabled = enabled;
        legs.second->enabled = enabled;
    }
}

}  // namespace

void NmosSubsystemController::ReceiveResourceStatus(const Nmos::NmosBroadcaster::ResourceStatus_t& status)
{
    // Carries one activation report into the data model in three steps: the on or off state with
    // the peer bookkeeping, then addresses and ports, then the transport file. A report without
    // legs or without SDP ends its step early, and the others still run.
    UpdateEnabledStatus(status);
    UpdateConnectionInfo(status);
    UpdateSdpInfo(status);
}

void NmosSubsystemController::UpdateEnabledStatus(const Nmos::NmosBroadcaster::ResourceStatus_t& status)
{
    // The maps go from row to resource name, and both rows of a redundant pair have the same name,
    // so one report can lead to two rows.
    for (const auto& [row, name] : m_SenderNames)
    {
        if (name == status.name)
        {
            UpdateSenderEnabledStatus(CSF::COid(row), status);
        }
    }
    for (const auto& [row, name] : m_ReceiverNames)
    {
        if (name == status.name)
        {
            UpdateReceiverEnabledStatus(CSF::COid(row), status);
        }
    }
}

std::pair<Nmos::ConnectionConfig_t*, Nmos::ConnectionConfig_t*> NmosSubsystemController::StreamLegs(
    const CSF::COid& row, bool receiver)
{
    // Leaves out the path: row .1.2.1.1 leads to record .1.1, whose secondary leg belongs to it.
    const std::string key = CSF::COid(row[0], row[2]).ToString();
    switch (row[2])
    {
        case IpmxCommon::IPMX_TYPE_VIDEO:
            return receiver ? LegsIn(m_VideoReceivers, key) : LegsIn(m_VideoSenders, key);
        case IpmxCommon::IPMX_TYPE_AUDIO:
            return receiver ? LegsIn(m_AudioReceivers, key) : LegsIn(m_AudioSenders, key);
        case IpmxCommon::IPMX_TYPE_DATA:
            return receiver ? LegsIn(m_AncReceivers, key) : LegsIn(m_AncSenders, key);
        default:
            return {nullptr, nullptr};
    }
}

void NmosSubsystemController::UpdatePeerConnection(const CSF::COid& row,
                                                   const Nmos::NmosBroadcaster::ResourceStatus_t& status,
                                                   bool receiver)
{
    const uint32_t type = row[2];
    XP::CMutex::CLock lock(m_PeerMutex);
    // Asked before any return, so that each report takes its entry off the list, also when it
    // leads to nothing further.
    const bool own = TakeOwnActivation(status);
    // The callers have checked the type, so the index lies between 0 and 2.
    CSF::COid& reported = m_ReportedConnectOids[type - IpmxCommon::IPMX_TYPE_VIDEO];
    CSF::COid& remembered = RememberedConnection(type);
    // The reported connection follows every activation. The remembered one follows foreign
    // activations alone, because the node's own requests have set or cleared it already, and a
    // late report must not undo a newer request.
    const auto settle = [&](const CSF::COid& connection)
    {
        reported = connection;
        if (!own)
        {
            remembered = connection;
        }
    };
    const CSF::COid unitWide(".0");
    const char* const lastConnect = LAST_CONNECT_VARIABLES[type - IpmxCommon::IPMX_TYPE_VIDEO];
    const std::string locked = std::to_string(LOCK_LOCKED);
    const std::string unlocked = std::to_string(LOCK_UNLOCKED);

    if (receiver && type == IpmxCommon::IPMX_TYPE_AUDIO)
    {
        m_AudioPeerIpAddress = "";
    }
    // The rows of the connection before this one are reset first, whatever the new state is. If
    // the same stream is connected again, the code below marks it once more.
    if (reported.Size() != 0)
    {
        if (type == IpmxCommon::IPMX_TYPE_VIDEO)
        {
            static_cast<void>(m_DataEngine.UpdateVar("nmosdevicestreamStatus", reported, unlocked));
            static_cast<void>(m_DataEngine.UpdateVar("nmosdevicestreamConnect", reported,
                                                     std::to_string(ENABLE_DISABLED)));
            m_PeerIpAddress = "";
            m_PeerPort = "";
        }
        static_cast<void>(m_DataEngine.UpdateVar(lastConnect, unitWide, ""));
    }
    // Switched off: there is no connection any more, so nothing needs to be searched.
    if (StateOf(status) != ENABLE_ENABLED)
    {
        settle(CSF::COid());
        return;
    }

    // The first mirrored peer stream of the other direction with the connected id.
    const Nmos::NmosBroadcaster::StreamInfo_t* stream = nullptr;
    const Nmos::NmosBroadcaster::DeviceInfo_t* unit = nullptr;
    std::string peerKey;
    // The pointers found here lead into m_PeerDevices and are valid because the peer lock is held
    // throughout.
    for (const auto& [key, device] : m_PeerDevices)
    {
        // A receiver of this unit is fed by a peer's sender, and a sender of this unit feeds a
        // peer's receiver.
        for (const Nmos::NmosBroadcaster::StreamInfo_t& candidate :
             receiver ? device.senders : device.receivers)
        {
            if (candidate.id == status.connectedId)
            {
                stream = &candidate;
                break;
            }
        }
        if (stream != nullptr)
        {
            unit = &device;
            peerKey = key;
            break;
        }
    }
    if (stream == nullptr)
    {
        // The connection is not with a mirrored peer: the rows stay as they were.
        if (!status.connectedId.empty())
        {
            m_Logger.info("UpdatePeerConnection(): %s is connected to %s, which is no mirrored peer stream",
                          status.name.c_str(), status.connectedId.c_str());
        }
        return;
    }

    const CSF::COid streamRow(stream->id);
    const CSF::COid deviceRow(CSF::COid::Str2Oid(peerKey, true));
    const std::string connected = streamRow.ToString();
    switch (type)
    {
        case IpmxCommon::IPMX_TYPE_VIDEO:
        {
            static_cast<void>(m_DataEngine.UpdateVar("nmosdevicestreamStatus", streamRow, locked));
            static_cast<void>(
                m_DataEngine.UpdateVar("nmosdevicestreamConnect", streamRow, std::to_string(ENABLE_ENABLED)));
            // Kept for two uses: as the source address in UpdateP2pInfoToDevice and as the target
            // of SendPrivateCtl.
            m_PeerIpAddress = ReadText("nmosdeviceIp", deviceRow);
            if (!receiver)
            {
                m_PeerPort = ReadText("nmosdevicePort", deviceRow);
            }
            static_cast<void>(m_DataEngine.UpdateVar(lastConnect, unitWide, connected));
            if (receiver)
            {
                const uint32_t channel = ReadUInt("nmosdevicestreamChannel", streamRow);
                const std::string port = ReadText("nmosdevicePort", deviceRow);
                // The unit's input selection follows the group of the connected stream, so that
                // the decoder shown is the one that receives it.
                const InputIpGroup_e group =
                    channel == STREAM_CHANNEL_AVC_HEVC ? INPUT_IP_GROUP_AVC_HEVC : INPUT_IP_GROUP_IPMX;
                CSF::CCsfClient client(DATA_CLIENT_USER, DATA_CLIENT_TIMEOUT_MS);
                static_cast<void>(client.SendOp(CSF::CDataEngine::DB_AUTH_USER, "inputselectionIpGroup", ".0",
                                                std::to_string(group)));
                // A receiver keeps the peer's port for the H.26x group; SendPrivateCtl needs it to
                // ask the sender for a new start of its stream.
                if (channel == STREAM_CHANNEL_AVC_HEVC)
                {
                    m_PeerPort = port;
                }
            }
            break;
        }
        case IpmxCommon::IPMX_TYPE_AUDIO:
            static_cast<void>(m_DataEngine.UpdateVar(lastConnect, unitWide, connected));
            if (receiver)
            {
                m_AudioPeerIpAddress = ReadText("nmosdeviceIp", deviceRow);
                // Audio streams have no row to read a channel from, so the group comes from the
                // peer's own streamInst tag. A missing tag gives the IPMX group.
                const std::string instance =
                    GetValueFromTags(unit->tags, stream->id, TagName(STREAM, TAG_STREAM_INST), 0);
                const InputIpGroup_e group =
                    NamesAvcHevcGroup(instance) ? INPUT_IP_GROUP_AVC_HEVC : INPUT_IP_GROUP_IPMX;
                CSF::CCsfClient client(DATA_CLIENT_USER, DATA_CLIENT_TIMEOUT_MS);
                static_cast<void>(client.SendOp(CSF::CDataEngine::DB_AUTH_USER, "inputselectionAudioIpGroup",
                                                ".0", std::to_string(group)));
            }
            break;
        default:
            static_cast<void>(m_DataEngine.UpdateVar(lastConnect, unitWide, connected));
            break;
    }
    // Reached with a mirrored peer stream alone; the early return for an unknown one leaves both
    // connections as they were.
    settle(streamRow);
}

void NmosSubsystemController::UpdateSenderEnabledStatus(const CSF::COid& row,
                                                        const Nmos::NmosBroadcaster::ResourceStatus_t& status)
{
    const uint32_t path = row[1];
    const uint32_t type = row[2];
    const Enable_e state = StateOf(status);
    if (IsMediaType(type))
    {
        // The state belongs to the sender as a whole, so it is handled once, at the path-1 row.
        if (path != 1)
        {
            return;
        }
        UpdatePeerConnection(row, status, false);
        // The record takes the state here without being pushed; the change of the row's own state
        // variable comes back through HandleEnabled.
        FlagLegs(StreamLegs(row, false), state == ENABLE_ENABLED);
    }

    const std::string text = row.ToString();
    CSF::CCsfClient client(DATA_CLIENT_USER, DATA_CLIENT_TIMEOUT_MS);
    for (const EncoderState_t& entry : ENCODER_STATE_TABLE)
    {
        // For example row .2.1.2.1, the audio sender of group 2, switches audioencodeState at
        // ".1".
        if (text == entry.row)
        {
            m_Logger.debug("%s label:%s inst:%s value:%d", "UpdateSenderEnabledStatus", entry.variable,
                           entry.instance, static_cast<int>(state));
            static_cast<void>(client.SendOp(CSF::CDataEngine::DB_AUTH_USER, entry.variable, entry.instance,
                                            std::to_string(state)));
            return;
        }
    }
    // Without an encoder to switch off, the row gets the placeholder as its destination.
    // ChangeStreamLeg ignores that address, so the published record keeps the last real one.
    if (state == ENABLE_DISABLED)
    {
        static_cast<void>(client.SendOp(CSF::CDataEngine::DB_AUTH_USER, "ipmxoutputDestinationIpAddress",
                                        text, PLACEHOLDER_IP_ADDRESS));
    }
}

void NmosSubsystemController::UpdateReceiverEnabledStatus(
    const CSF::COid& row, const Nmos::NmosBroadcaster::ResourceStatus_t& status)
{
    const uint32_t path = row[1];
    const uint32_t type = row[2];
    const Enable_e state = StateOf(status);
    // Path-2 rows are skipped here too; their state is a matter of the path-1 row.
    if (path != 1)
    {
        return;
    }
    if (IsMediaType(type))
    {
        UpdatePeerConnection(row, status, true);
        FlagLegs(StreamLegs(row, true), state == ENABLE_ENABLED);
    }

    const std::string text = row.ToString();
    CSF::CCsfClient client(DATA_CLIENT_USER, DATA_CLIENT_TIMEOUT_MS);
    if (state == ENABLE_ENABLED)
    {
        // A leg without a source address leaves the row's source filter as it was.
        if (!status.receiverLegs.empty() && !status.receiverLegs.front().sourceIp.empty())
        {
            static_cast<void>(client.SendOp(CSF::CDataEngine::DB_AUTH_USER, "ipmxinputSourceIpAddress", text,
                                            status.receiverLegs.front().sourceIp));
        }
        return;
    }
    // The row's "no source" is its default 0.0.0.0: its address validator refuses the empty text,
    // which would leave the old source filter in place.
    static_cast<void>(
        client.SendOp(CSF::CDataEngine::DB_AUTH_USER, "ipmxinputSourceIpAddress", text, NO_SOURCE_ADDRESS));
    // The input row gets the placeholder for "no stream". ChangeStreamLeg does not take it into
    // the record.
    static_cast<void>(
        client.SendOp(CSF::CDataEngine::DB_AUTH_USER, "ipmxinputIpAddress", text, PLACEHOLDER_IP_ADDRESS));
}

void NmosSubsystemController::UpdateConnectionInfo(const Nmos::NmosBroadcaster::ResourceStatus_t& status)
{
    for (const auto& [row, name] : m_SenderNames)
    {
        if (name != status.name)
        {
            continue;
        }
        // ApplyLeg reads the first leg without asking, so a report without legs must not get
        // there.
        if (status.senderLegs.empty())
        {
            m_Logger.warn("%s(): no sender connection info from nmos operater", "UpdateConnectionInfo");
            return;
        }
        UpdateSenderConnection(CSF::COid(row), status);
    }
    for (const auto& [row, name] : m_ReceiverNames)
    {
        if (name != status.name)
        {
            continue;
        }
        // The same check for the receivers' legs, which the library reports in a separate list.
        if (status.receiverLegs.empty())
        {
            m_Logger.warn("%s(): no receiver connection info from nmos operater", "UpdateConnectionInfo");
            return;
        }
        UpdateReceiverConnection(CSF::COid(row), status);
    }
}

namespace
{

// One leg of a stream row: leg 1 always takes the address (and is written), leg 2 only from a
// status with exactly two legs and only what differs; the port of either only when it differs.
// The placeholder and text that is no address are written for the row's owner to judge but
// never kept in the record.
template <typename Leg_t>
void ApplyLeg(CSF::CCsfClient& client, const CSF::COid& row, const std::vector<Leg_t>& legs,
              Nmos::ConnectionConfig_t* primary, Nmos::ConnectionConfig_t* secondary,
              const char* addressVariable, const char* portVariable)
{
    // Without a record there is nothing to compare with, and the row is not written either.
    if (primary == nullptr || !IsMediaType(row[2]))
    {
        return;
    }
    const bool first = row[1] == 1;
    // A path-2 row is served by the second leg. With one leg reported, or more than two, it stays
    // as it is.
    if (!first && legs.size() != 2)
    {
        return;
    }
    const Leg_t& leg = first ? legs.front() : legs[1];
    Nmos::ConnectionConfig_t& config = first ? *primary : *secondary;
    const XP::CIpAddress address(leg.destinationIp);
    const std::string instance = row.ToString();
    // The first leg's address is written even when it equals the record's, since the row may hold
    // the placeholder from an earlier switch-off while the record kept the real address.
    if (first || config.ipAddress != address)
    {
        // Keeps the placeholder and unreadable text out of the record, as the published address
        // has to be a real one.
        if (address.IsValid() && leg.destinationIp != PLACEHOLDER_IP_ADDRESS)
        {
            config.ipAddress = address;
        }
        static_cast<void>(
            client.SendOp(CSF::CDataEngine::DB_AUTH_USER, addressVariable, instance, leg.destinationIp));
    }
    // The record is compared and updated before the write, so the same port reported again causes
    // no second write.
    if (config.port != leg.destinationPort)
    {
        config.port = leg.destinationPort;
        static_cast<void>(client.SendOp(CSF::CDataEngine::DB_AUTH_USER, portVariable, instance,
                                        std::to_string(leg.destinationPort)));
    }
}

}  // namespace

void NmosSubsystemController::UpdateSenderConnection(const CSF::COid& row,
                                                     const Nmos::NmosBroadcaster::ResourceStatus_t& status)
{
    // The record is looked up once per row; without one both pointers are empty and ApplyLeg does
    // nothing.
    const auto [primary, secondary] = StreamLegs(row, false);
    CSF::CCsfClient client(DATA_CLIENT_USER, DATA_CLIENT_TIMEOUT_MS);
    ApplyLeg(client, row, status.senderLegs, primary, secondary, "ipmxoutputDestinationIpAddress",
             "ipmxoutputDestinationPort");
}

void NmosSubsystemController::UpdateReceiverConnection(const CSF::COid& row,
                                                       const Nmos::NmosBroadcaster::ResourceStatus_t& status)
{
    const auto [primary, secondary] = StreamLegs(row, true);
    CSF::CCsfClient client(DATA_CLIENT_USER, DATA_CLIENT_TIMEOUT_MS);
    ApplyLeg(client, row, status.receiverLegs, primary, secondary, "ipmxinputIpAddress", "ipmxinputPort");
}

// Passes an activation's transport file to the SDP input of the receiver it is for. Size, form and
// agreement with the legs are checked before the file is written, so a refused text leaves the
// earlier file in place.
void NmosSubsystemController::UpdateSdpInfo(const Nmos::NmosBroadcaster::ResourceStatus_t& status)
{
    // Activations without a transport file are common and not worth a log line.
    if (status.sdp.empty())
    {
        return;
    }
    // The text came over the network: the SDP input reads no larger file, and no other text.
    if (status.sdp.size() > SdpInputController::MAX_FILE_SIZE)
    {
        m_Logger.error("UpdateSdpInfo() SDP of %zu bytes for resource %s is over %zu bytes, not applied",
                       status.sdp.size(), status.name.c_str(), SdpInputController::MAX_FILE_SIZE);
        return;
    }
    Cmf::Sdp sdp;
    if (!sdp.SetMessage(status.sdp))
    {
        m_Logger.error("UpdateSdpInfo() SDP for resource %s is no SDP text, not applied",
                       status.name.c_str());
        return;
    }
    for (const auto& [text, name] : m_ReceiverNames)
    {
        const CSF::COid row(text);
        const uint32_t type = row[2];
        // Data receivers take no SDP file, so their rows are passed over.
        if (name != status.name ||
            (type != IpmxCommon::IPMX_TYPE_VIDEO && type != IpmxCommon::IPMX_TYPE_AUDIO))
        {
            continue;
        }
        const bool video = type == IpmxCommon::IPMX_TYPE_VIDEO;
        const uint32_t group = row[0];

        // Every description that has a leg must agree with it.
        const auto conflicts = [&](const auto& descriptions)
        {
            // Compares pairwise up to the shorter of the two lists: with two descriptions and one
            // leg, the second description is not judged.
            for (size_t i = 0; i < descriptions.size() && i < status.receiverLegs.size(); ++i)
            {
                const auto& description = descriptions[i];
                const Nmos::NmosBroadcaster::ReceiverConnection_t& leg = status.receiverLegs[i];
                if (description.address != leg.destinationIp ||
                    description.port != std::to_string(leg.destinationPort))
                {
                    m_Logger.warn(
                        "%s() SDP conflict detected for %s: SDP IP=%s Port=%s, Connection IP=%s Port=%u",
                        "UpdateSdpInfo", video ? "video" : "audio", description.address.c_str(),
                        description.port.c_str(), leg.destinationIp.c_str(),
                        static_cast<unsigned>(leg.destinationPort));
                    return true;
                }
            }
            return false;
        };
        if (video ? conflicts(sdp.GetVideoInfo()) : conflicts(sdp.GetAudioInfo()))
        {
            m_Logger.error(
                "%s() SDP multicast address/port conflict detected, skipping SDP application for "
                "resource %s",
                "UpdateSdpInfo", status.name.c_str());
            return;
        }

        // Index into the two tables of file and row names, 0 for video and 1 for audio.
        const size_t kind = video ? 0 : 1;
        const CSF::COid uploadRow(
            CSF::COid::Str2Oid(std::string(SDP_UPLOAD_ROWS[kind]) + std::to_string(group), false));
        const std::string path = UPLOAD_DIR_PATH + SDP_FILE_NAMES[kind];
        // Replaced in one step: the SDP input never reads half a file.
        if (!XP::CFs::WriteFile(path, status.sdp))
        {
            m_Logger.error("%s() Failed to create temporary SDP file %s", "UpdateSdpInfo", path.c_str());
            return;
        }
        // The path has to be in place before the next line asks for the file to be processed.
        static_cast<void>(m_DataEngine.UpdateVar("uploadFilePath", uploadRow, path));
        static_cast<void>(m_DataEngine.UpdateVar("uploadProcessFile", uploadRow, "1"));
        m_Logger.debug("%s() SDP uploaded via %s for resource %s (channel %u)", "UpdateSdpInfo",
                       uploadRow.ToString().c_str(), status.name.c_str(), group);
        // One upload per report: the second row of a redundant pair has the same name and would
        // hand in the same file again.
        return;
    }
}

// ---- IS-11 HDMI input and output ----

void NmosSubsystemController::NmosInputConfig()
{
    // Brings the IS-11 inputs in line with the HDMI input rows. It serves both the first build and
    // later changes of the plug state.
    const CSF::CParam rows =
        m_DataEngine.GetTables(CSF::CDataEngine::DB_AUTH_USER, {"HdmiInput"}, CSF::COid(".0"))
            .Val()
            .Get("HdmiInput");
    std::string deviceName;
    {
        // The name is copied under the lock, so the library calls below do not need it.
        XP::CMutex::CLock lock(m_DeviceMutex);
        deviceName = m_Device.name;
    }
    for (const std::string& row : rows.Keys())
    {
        const CSF::CParam values = rows.Get(row);
        Nmos::Input_t input;
        input.deviceName = deviceName;
        input.rowKey = row;
        input.name = "HDMI_Input" + row;
        input.label = "HDMI Input " + row;
        // Two states are told apart: plugged, and signal present. A hot plug counts as a signal
        // even when the connection status does not report one yet.
        input.connected = values.Get("hdmiinputHotPlugStatus").ToUInt32(0) == 1;
        input.flag3 = true;
        input.signalState = input.connected || values.Get("hdmiinputConnectionStatus").ToUInt32(0) == 1
                                ? SIGNAL_PRESENT
                                : NO_SIGNAL;
        const std::string edidPath = GetEdidFilePath(ReadText("edidLastAppliedEdid", ".1"));
        // try_emplace says whether the input is new, which decides between adding and modifying.
        // After a re-registration the entries are still there, so they are modified.
        const auto [entry, added] = m_Inputs.try_emplace(row);
        entry->second = input;
        m_Nmos.UpdateIs11Input(added ? Nmos::UPDATE_ADD : Nmos::UPDATE_MODIFY, input);
        // Given after the input itself, which the library is told of by name. With no file known
        // the effective EDID is left alone.
        if (!edidPath.empty())
        {
            m_Nmos.SetInputEffectiveEdidFile(input.name, edidPath);
        }
    }
}

void NmosSubsystemController::NmosOutputConfig()
{
    const CSF::CParam rows =
        m_DataEngine.GetTables(CSF::CDataEngine::DB_AUTH_USER, {"HdmiOutput"}, CSF::COid(".0"))
            .Val()
            .Get("HdmiOutput");
    std::string deviceName;
    {
        XP::CMutex::CLock lock(m_DeviceMutex);
        deviceName = m_Device.name;
    }
    for (const std::string& row : rows.Keys())
    {
        // Brought into the normal text form, because ApplyVarsEvent looks the output up by the
        // instance text of the changed variable.
        const std::string instance = CSF::COid(row).ToString();
        Nmos::Output_t output;
        output.deviceName = deviceName;
        output.name = "HDMI_Output" + instance;
        output.label = "HDMI Output " + instance;
        output.connected = rows.Get(row).Get("hdmioutputHotPlugStatus").ToUInt32(0) == 1;
        output.flag2 = true;
        // For an output the state is fixed; the plug state is told by connected alone.
        output.signalState = SIGNAL_PRESENT;
        output.properties = {{OUTPUT_EDID_PROPERTY, {OUTPUT_EDID_FOLDER}}};
        const auto [entry, added] = m_Outputs.try_emplace(instance);
        entry->second = output;
        m_Nmos.UpdateIs11Output(added ? Nmos::UPDATE_ADD : Nmos::UPDATE_MODIFY, output);
    }
}

std::string NmosSubsystemController::GetEdidFilePath(const std::string& instance) const
{
    if (instance.empty())
    {
        return "";
    }
    const CSF::COid row(instance);
    // The row holds the name without folder and extension. An empty name means that no such entry
    // exists, and the result stays empty.
    const std::string fileName = ReadText("edidinfolistFileName", row);
    if (fileName.empty())
    {
        return "";
    }
    // Example: instance ".1.3.5" has group 3, so the file is looked for in "/srv/edid/upload/".
    const uint32_t group = row[1];
    const char* folder =
        group < std::size(EDID_GROUP_FOLDERS) ? EDID_GROUP_FOLDERS[group] : EDID_GROUP_FOLDERS[0];
    return folder + fileName + ".bin";
}

// ---- Senders ----

bool NmosSubsystemController::IpmxOutputConfig()
{
    // Subscribes to the rows that the senders are built from and answers whether there is anything
    // to build. The values themselves are read by NmosConnectionConfig.
    const CSF::CParam tables =
        m_DataEngine.GetTables(CSF::CDataEngine::DB_AUTH_USER, {"IpmxOutput", "VideoEncode"}, ".0").Val();
    // A table the schema lacks is missing from the answer; one without rows is empty: either way
    // there is nothing to publish.
    const CSF::CParam rows = tables.Get("IpmxOutput");
    if (rows.Keys().empty())
    {
        m_Logger.error("%s no data about IpmxOutput", __func__);
        return false;
    }
    for (const std::string& row : rows.Keys())
    {
        for (const char* variable : IPMX_OUTPUT_ROW_VARIABLES)
        {
            // Subscribed for the row's own instance, not for a pattern, so a row that appears
            // later is taken in with the next build.
            static_cast<void>(m_DataEngine.SubscribeVar(variable, this, row));
        }
    }
    const CSF::CParam encoders = tables.Get("VideoEncode");
    // A unit without an encoder publishes no sender at all, also no audio or data sender.
    if (encoders.Keys().empty())
    {
        m_Logger.error("%s no data about VideoEncode", __func__);
        return false;
    }
    for (const std::string& encoder : encoders.Keys())
    {
        for (const char* variable : VIDEO_ENCODE_OUTPUT_VARIABLES)
        {
            static_cast<void>(m_DataEngine.SubscribeVar(variable, this, encoder));
        }
    }
    return true;
}

void NmosSubsystemController::NmosConnectionConfig()
{
    // Builds the sender records in two passes: first a leg for each stream row, then the record
    // that each leg belongs to.
    const CSF::CParam rows =
        m_DataEngine.GetTables(CSF::CDataEngine::DB_AUTH_USER, {"IpmxOutput"}, ".0").Val().Get("IpmxOutput");
    // The legs by row, visited in the order of their instance texts: a pair's path-1 row first.
    std::map<std::string, Nmos::ConnectionConfig_t> legs;
    for (const std::string& row : rows.Keys())
    {
        const CSF::COid instance(row);
        Nmos::ConnectionConfig_t leg;
        leg.ipAddress = XP::CIpAddress(ReadText("ipmxoutputDestinationIpAddress", instance));
        leg.port = static_cast<uint16_t>(ReadUInt("ipmxoutputDestinationPort", instance));
        const uint32_t type = instance[2];
        // The video type depends on the group: SenderVideoStream reads the encoder's codec for
        // group 2 and gives a fixed value otherwise.
        leg.payloadType = type == 1   ? SenderVideoStream(instance[0]).payloadType
                          : type == 2 ? AUDIO_PAYLOAD_TYPE
                                      : DATA_PAYLOAD_TYPE;
        leg.pathPort = instance[1] == 1 ? PRIMARY_PATH_PORT : SECONDARY_PATH_PORT;
        legs.emplace(row, leg);
    }
    std::string deviceName;
    {
        XP::CMutex::CLock lock(m_DeviceMutex);
        deviceName = m_Device.name;
    }
    const std::string groupName = ReadText("nmosGroupName", ".0");
    // The order is needed: a path-1 row stores the whole record and would wipe out a second leg
    // stored before it. As texts, ".1.1.1.1" comes before ".1.2.1.1".
    for (auto& [row, leg] : legs)
    {
        const CSF::COid instance(row);
        const uint32_t group = instance[0];
        const uint32_t path = instance[1];
        const uint32_t type = instance[2];
        // The type indexes KINDS and the group hints, so other values must not get further.
        if (type < 1 || type > 3)
        {
            continue;
        }
        const std::string groupInstance = "." + std::to_string(group);
        const std::string senderKey = groupInstance + "." + std::to_string(type);
        // The sender that gets the changes of unit-wide variables, for example ".1.1" for video on
        // a unit with the IPMX group.
        const std::string unitWideKey = (m_IpmxSupported ? ".1." : ".2.") + std::to_string(type);
        const std::string interfaceName = CommonInterface::GetTranslateNetworkName(
            static_cast<NetworkConnector_e>(ReadUInt("ipmxoutputConnector", instance)));
        leg.enabled = ReadUInt("ipmxoutputState", instance) == ENABLE_ENABLED;

        // The tags of a path-1 row, and the variables that feed them.
        Nmos::Tags_t tags;
        // Each kind has its own index from variable and instance to sender. Entries are assigned,
        // so a rebuild writes the same ones again without piling up.
        std::map<std::string, CSF::COid>& index = type == 1   ? m_VideoSenderTagIndex
                                                  : type == 2 ? m_AudioSenderTagIndex
                                                              : m_AncSenderTagIndex;
        const auto tag = [&](TagType_e tagType, TagsKey_e key, const std::string& value)
        { tags[TagName(tagType, key)] = {value}; };
        const auto feed =
            [&](TagType_e tagType, TagsKey_e key, const std::string& at, const std::string& target)
        {
            // A tag without a variable gets a value but no index entry, as no change could ever
            // name it.
            const std::string& variable = TagVariable(tagType, key, UNIT_MODE_TRANSMITTER);
            if (!variable.empty())
            {
                // The key is the variable with its instance, for example
                // "ipmxoutputState.1.1.1.1", and UpdateVideoTag and its counterparts build the
                // same text to find the sender.
                index[variable + at] = CSF::COid(target);
            }
        };
        // Tags describe the sender and are taken from its first path. A path-2 row brings just its
        // leg.
        if (path == 1)
        {
            static const char* const KINDS[] = {"video", "audio", "anc"};
            tag(TAG_TYPE_STREAM, TAG_STREAM_TYPE, KINDS[type - 1]);
            tag(TAG_TYPE_STREAM, TAG_STREAM_INST, row);
            for (TagsKey_e key : STREAM_SENDER_TAGS)
            {
                const std::string& variable = TagVariable(TAG_TYPE_STREAM, key, UNIT_MODE_TRANSMITTER);
                // Address and port are taken from the leg, so tag and transport data show the same
                // value even if the variable is changed during the build.
                const std::string value = key == TAG_STREAM_DST_IP_ADDRESS ? leg.ipAddress.GetIp()
                                          : key == TAG_STREAM_DST_PORT     ? std::to_string(leg.port)
                                                                           : ReadText(variable, instance);
                tag(TAG_TYPE_STREAM, key, value);
                feed(TAG_TYPE_STREAM, key, row, senderKey);
            }
            tags[NMOS_GROUP_HINT_TAG] = {GroupHint(groupName, group, type)};
            const auto kindTags = [&](TagType_e tagType, const auto& table)
            {
                for (const SenderTag_t& entry : table)
                {
                    // Where the variable is read. The fixed tags are handled first below, so the
                    // fallback to ".1" stands for AT_FIRST alone.
                    const std::string at = entry.instance == AT_GROUP  ? groupInstance
                                           : entry.instance == AT_UNIT ? std::string(".0")
                                                                       : std::string(".1");
                    if (entry.instance == FIXED)
                    {
                        tag(tagType, entry.key, "1");
                        continue;
                    }
                    tag(tagType, entry.key,
                        ReadText(TagVariable(tagType, entry.key, UNIT_MODE_TRANSMITTER), at));
                    // Where later changes go; this can be another sender than the one that gets
                    // the first value here.
                    const std::string target = entry.target == FOR_SENDER      ? senderKey
                                               : entry.target == FOR_UNIT_WIDE ? unitWideKey
                                                                               : std::string(".2.2");
                    if (entry.target != FOR_NONE)
                    {
                        feed(tagType, entry.key, at, target);
                    }
                }
            };
            if (type == 1)
            {
                kindTags(TAG_TYPE_VIDEO, VIDEO_SENDER_TAGS);
            }
            else if (type == 2)
            {
                kindTags(TAG_TYPE_AUDIO, AUDIO_SENDER_TAGS);
            }
        }

        // The record of the kind; path 1 stores it whole, path 2 only its second leg.
        const auto store = [&](auto& senders, auto record)
        {
            if (path == 1)
            {
                // The tags are moved, which is fine because store is called once for each row.
                record.tags = std::move(tags);
                // Assigning the whole record also clears what an earlier build left in it, the
                // second leg included.
                auto& stored = senders[senderKey] = std::move(record);
                stored.primary = leg;
                stored.primaryInterface = interfaceName;
            }
            else if (path == 2)
            {
                auto& stored = senders[senderKey];
                stored.secondary = leg;
                stored.secondaryInterface = interfaceName;
            }
        };
        std::string name;
        if (type == 1)
        {
            Nmos::VideoSender_t sender;
            sender.deviceName = deviceName;
            // The name ties the library's reports to the rows through m_SenderNames, so it has to
            // be the same on every build.
            sender.name = name = "Video_sender" + groupInstance;
            ApplyVideoFormat(sender, ReadUInt("videoencodeOutputFormat", groupInstance),
                             ReadUInt("videoencodeOutputTimingStandard", groupInstance));
            sender.sampling = Translate(
                static_cast<VideoChromaFormat_e>(ReadUInt("videoencodeOutputChromaFormat", groupInstance)));
            // Taken from the HDMI input, so it is the same for the video senders of both groups.
            sender.colorimetry = GetTranslatedColorimetry(
                static_cast<Colorimetry_e>(ReadUInt("hdmiinputVideoColorimetry", ".1")));
            sender.bitDepth = static_cast<uint8_t>(Translate(
                static_cast<VideoColorDepth_e>(ReadUInt("videoencodeOutputColorDepth", groupInstance))));
            sender.hdr = ReadUInt("hdrStatus", ".0") == 1 ? 1 : 0;
            sender.encoding = group == 1 ? 4 : group == 2 ? 2 : sender.encoding;
            // The same function gives the codec here and the payload type of the leg above, so the
            // two agree.
            sender.codec = SenderVideoStream(group).codec;
            sender.bitrateKbps = BitrateKbps(ReadText("videoencodeOutBitrateStatus", groupInstance));
            if (group == 1 || group == 2)
            {
                sender.senderFlag1 = true;
                sender.senderFlag2 = group == 1;
                sender.senderFlag3 = true;
            }
            sender.profile = ReadText("videoencodeOutputProfile", groupInstance);
            sender.level = ReadText("videoencodeOutputLevel", groupInstance);
            sender.sublevel = ReadText("videoencodeOutputSublevel", groupInstance);
            sender.measuredClock = ReadUInt("videoencodeOutputMeasuredClock", groupInstance);
            // Group 2 gets the H.264 text also when it sends H.265; any other group gets the JPEG
            // XS text.
            sender.constraintSets =
                group == 2 ? GetVideoSenderConstraintH264() : GetVideoSenderConstraintJpegxs();
            store(m_VideoSenders, std::move(sender));
        }
        else if (type == 2)
        {
            Nmos::AudioSender_t sender;
            sender.deviceName = deviceName;
            sender.name = name = "Audio_sender" + groupInstance;
            sender.audioFormat = 2;
            // The audio format comes from the input selection, which is shared by the audio
            // senders of both groups.
            sender.sampleRate = IpmxCommon::GetTranslateAudioSampleRate(
                static_cast<AudioSampleRate_e>(ReadUInt("inputselectionAudioSampleRate", ".0")));
            sender.bitDepth = 24;
            sender.channelCount = ChannelCount(ReadUInt("inputselectionAudioChannelNumber", ".0"));
            sender.packetTimeUs = PacketTimeUs(ReadUInt("st2110outputaudioPacketInterval", ".1"));
            sender.audioMode = 2;
            if (group == 1 || group == 2)
            {
                sender.senderFlag1 = true;
                sender.senderFlag2 = group == 1;
            }
            sender.measuredSampleRate = ReadUInt("st2110outputaudioMeasuredSampleRate", ".1");
            sender.constraintSets = GetAudioSenderConstraintDefault();
            store(m_AudioSenders, std::move(sender));
        }
        else
        {
            Nmos::AncSender_t sender;
            sender.deviceName = deviceName;
            sender.name = name = "Anc_sender" + groupInstance;
            sender.constraintSets = GetAncSenderConstraintDefault();
            store(m_AncSenders, std::move(sender));
        }
        // Both paths are entered with the same name, so an activation report finds both rows.
        m_SenderNames[row] = name;
    }
}

// Sends a changed record to the library, or notes it while HandleVarsEvent is collecting. One
// variable can change both a field and several tags of a record, and the library then gets a
// single update.
template <class Record>
void NmosSubsystemController::PushModify(const Record& record, bool tagsOnly, bool modeChanged)
{
    if (!m_HoldPushes)
    {
        Publish(record, tagsOnly, modeChanged);
        return;
    }
    // Records are told apart by address, which works because they stay in their maps until the
    // pushes are made.
    const auto held = std::find_if(m_PendingPushes.begin(), m_PendingPushes.end(),
                                   [&](const PendingPush_t& push) { return push.record == &record; });
    if (held != m_PendingPushes.end())
    {
        // The merged push has to cover both requests: tags only if both were, mode changed if
        // either was. A tag push (true, false) followed by (false, true) becomes one push (false,
        // true).
        held->tagsOnly = held->tagsOnly && tagsOnly;
        held->modeChanged = held->modeChanged || modeChanged;
        return;
    }
    // The function keeps a reference to the record and reads it when it is called, so it sends the
    // final state, later changes of the same event included.
    m_PendingPushes.push_back({&record, tagsOnly, modeChanged,
                               [this, &record](bool tags, bool mode) { Publish(record, tags, mode); }});
}

// The overloads choose the library call by the type of the record, which lets PushModify be one
// template.
void NmosSubsystemController::Publish(const Nmos::VideoSender_t& record, bool tagsOnly, bool modeChanged)
{
    m_Nmos.UpdateVideoSender(Nmos::UPDATE_MODIFY, record, tagsOnly, modeChanged);
}

void NmosSubsystemController::Publish(const Nmos::AudioSender_t& record, bool tagsOnly, bool modeChanged)
{
    m_Nmos.UpdateAudioSender(Nmos::UPDATE_MODIFY, record, tagsOnly, modeChanged);
}

// The library call for data streams has no argument for a changed stream mode.
void NmosSubsystemController::Publish(const Nmos::AncSender_t& record, bool tagsOnly, bool /*modeChanged*/)
{
    m_Nmos.UpdateAncSender(Nmos::UPDATE_MODIFY, record, tagsOnly);
}

void NmosSubsystemController::Publish(const Nmos::VideoReceiver_t& record, bool tagsOnly, bool modeChanged)
{
    m_Nmos.UpdateVideoReceiver(Nmos::UPDATE_MODIFY, record, tagsOnly, modeChanged);
}

void NmosSubsystemController::Publish(const Nmos::AudioReceiver_t& record, bool tagsOnly, bool modeChanged)
{
    m_Nmos.UpdateAudioReceiver(Nmos::UPDATE_MODIFY, record, tagsOnly, modeChanged);
}

void NmosSubsystemController::Publish(const Nmos::AncReceiver_t& record, bool tagsOnly, bool /*modeChanged*/)
{
    m_Nmos.UpdateAncReceiver(Nmos::UPDATE_MODIFY, record, tagsOnly);
}

void NmosSubsystemController::UpdateVideoTag(const std::string& label, const std::string& instance,
                                             const std::string& value, TagType_e type, TagsKey_e key)
{
    // The same text that the build registered: variable name followed by the instance.
    const std::string registration = label + instance;
    const std::string& name = TagName(type, key);
    const auto sender = m_VideoSenderTagIndex.find(registration);
    if (sender != m_VideoSenderTagIndex.end())
    {
        // The index may outlive a record, so the sender is looked up again and not assumed.
        const auto record = m_VideoSenders.find(sender->second.ToString());
        if (record != m_VideoSenders.end())
        {
            record->second.tags[name] = {value};
            PushModify(record->second, true, false);
            // The stream mode concerns more than a tag: a second push asks for a full update with
            // the mode marked as changed. Both are merged into one when pushes are held.
            if (label == "ipmxoutputStreamMode")
            {
                PushModify(record->second, false, true);
            }
        }
    }
    std::vector<std::string> receivers;
    const auto receiver = m_VideoReceiverTagIndex.find(registration);
    if (receiver != m_VideoReceiverTagIndex.end() && m_VideoReceivers.count(receiver->second.ToString()) != 0)
    {
        receivers.push_back(receiver->second.ToString());
        // The index names one receiver for the decoder's tags. With the IPMX group that is .1.1,
        // and the H.26x receiver .2.1 shows the same decoder, so it gets the change as well.
        if (m_IpmxSupported && type == TAG_TYPE_VIDEO && m_VideoReceivers.count(".2.1") != 0)
        {
            receivers.emplace_back(".2.1");
        }
    }
    for (const std::string& receiverKey : receivers)
    {
        // Both keys were checked with count(), so the access by key creates nothing.
        Nmos::VideoReceiver_t& record = m_VideoReceivers[receiverKey];
        if (record.name.empty())
        {
            continue;  // never published: nothing to tag
        }
        record.tags[name] = {value};
        PushModify(record, true, false);
        if (label == "ipmxinputStreamMode")
        {
            PushModify(record, false, true);
        }
    }
}

// Works like UpdateVideoTag, except that one variable may feed several audio receivers.
void NmosSubsystemController::UpdateAudioTag(const std::string& label, const std::string& instance,
                                             const std::string& value, TagType_e type, TagsKey_e key)
{
    const std::string registration = label + instance;
    const std::string& name = TagName(type, key);
    const auto sender = m_AudioSenderTagIndex.find(registration);
    if (sender != m_AudioSenderTagIndex.end())
    {
        const auto record = m_AudioSenders.find(sender->second.ToString());
        if (record != m_AudioSenders.end())
        {
            record->second.tags[name] = {value};
            PushModify(record->second, true, false);
        }
    }
    std::vector<CSF::COid> receivers;
    {
        // The list is copied under the lock, which is then released before the records are changed
        // and pushed.
        XP::CMutex::CLock lock(m_PeerMutex);
        const auto found = m_AudioReceiverTagIndex.find(registration);
        if (found != m_AudioReceiverTagIndex.end())
        {
            receivers = found->second;
        }
    }
    for (const CSF::COid& receiverKey : receivers)
    {
        const auto record = m_AudioReceivers.find(receiverKey.ToString());
        // A record without a name comes from a second leg without a first one and was not
        // published.
        if (record != m_AudioReceivers.end() && !record->second.name.empty())
        {
            record->second.tags[name] = {value};
            PushModify(record->second, true, false);
        }
    }
}

void NmosSubsystemController::UpdateAncTag(const std::string& label, const std::string& instance,
                                           const std::string& value, TagType_e type, TagsKey_e key)
{
    // Data streams have one sender and one receiver per registration and no unit-wide tags, so a
    // single lookup on each side is enough.
    const std::string registration = label + instance;
    const std::string& name = TagName(type, key);
    const auto sender = m_AncSenderTagIndex.find(registration);
    if (sender != m_AncSenderTagIndex.end())
    {
        const auto record = m_AncSenders.find(sender->second.ToString());
        if (record != m_AncSenders.end())
        {
            record->second.tags[name] = {value};
            PushModify(record->second, true, false);
        }
    }
    const auto receiver = m_AncReceiverTagIndex.find(registration);
    if (receiver != m_AncReceiverTagIndex.end())
    {
        const auto record = m_AncReceivers.find(receiver->second.ToString());
        if (record != m_AncReceivers.end() && !record->second.name.empty())
        {
            record->second.tags[name] = {value};
            PushModify(record->second, true, false);
        }
    }
}

// ---- Receivers ----

bool NmosSubsystemController::IpmxInputConfig()
{
    const CSF::CParam tables =
        m_DataEngine.GetTables(CSF::CDataEngine::DB_AUTH_USER, {"IpmxInput"}, CSF::COid(".0")).Val();
    // A declared list without rows answers empty, which builds no receiver and is not logged.
    if (!tables.Has("IpmxInput"))
    {
        m_Logger.error("%s no data about IpmxInput", __func__);
        return false;
    }
    for (const std::string& row : tables.Get("IpmxInput").Keys())
    {
        for (const char* variable : IPMX_INPUT_ROW_VARIABLES)
        {
            // These four variables change the transport; ApplyVarsEvent leads them to
            // ChangeStreamLeg.
            static_cast<void>(m_DataEngine.SubscribeVar(variable, this, row));
        }
    }
    return true;
}

void NmosSubsystemController::NmosReceiverConnectionConfig()
{
    // The receivers' counterpart of NmosConnectionConfig: first a leg for each row, then the
    // records.
    const CSF::CParam rows =
        m_DataEngine.GetTables(CSF::CDataEngine::DB_AUTH_USER, {"IpmxInput"}, CSF::COid(".0"))
            .Val()
            .Get("IpmxInput");
    // The legs by row, visited in the order of their instance texts: a pair's path-1 row first.
    std::map<std::string, Nmos::ConnectionConfig_t> legs;
    for (const std::string& row : rows.Keys())
    {
        const CSF::COid instance(row);
        Nmos::ConnectionConfig_t leg;
        const uint32_t type = instance[2];
        // A row of another type keeps the default payload type; it is skipped in the second pass
        // anyway.
        if (type >= IpmxCommon::IPMX_TYPE_VIDEO && type <= IpmxCommon::IPMX_TYPE_DATA)
        {
            leg.payloadType = type == IpmxCommon::IPMX_TYPE_VIDEO   ? VIDEO_PAYLOAD_TYPE
                              : type == IpmxCommon::IPMX_TYPE_AUDIO ? AUDIO_PAYLOAD_TYPE
                                                                    : DATA_PAYLOAD_TYPE;
        }
        if (instance[1] == 1 || instance[1] == 2)
        {
            leg.pathPort = instance[1] == 1 ? PRIMARY_PATH_PORT : SECONDARY_PATH_PORT;
        }
        leg.ipAddress = XP::CIpAddress(ReadText("ipmxinputIpAddress", instance));
        leg.port = static_cast<uint16_t>(ReadUInt("ipmxinputPort", instance));
        legs.emplace(row, leg);
    }
    std::string deviceName;
    {
        XP::CMutex::CLock lock(m_DeviceMutex);
        deviceName = m_Device.name;
    }
    const std::string groupName = ReadText("nmosGroupName", ".0");
    // The receiver that shows the decoder's state, .1.1 or .2.1 depending on the unit. The video
    // tags of every group are registered for it.
    const CSF::COid statusReceiver(m_IpmxSupported ? ".1.1" : ".2.1");
    for (auto& [row, leg] : legs)
    {
        const CSF::COid instance(row);
        const uint32_t group = instance[0];
        const uint32_t path = instance[1];
        const uint32_t type = instance[2];
        const std::string connector = ReadText("ipmxinputConnector", instance);
        const uint32_t state = ReadUInt("ipmxinputState", instance);
        const uint32_t linkStatus = ReadUInt("ipmxinputConnectionStatus", instance);
        const uint32_t streamMode = ReadUInt("ipmxinputStreamMode", instance);
        leg.enabled = state == ENABLE_ENABLED;
        // Other types would index KINDS and the group hints beyond their ends.
        if (type < IpmxCommon::IPMX_TYPE_VIDEO || type > IpmxCommon::IPMX_TYPE_DATA)
        {
            continue;
        }
        const std::string groupInstance = "." + std::to_string(group);
        const std::string receiverKey = groupInstance + "." + std::to_string(type);
        const std::string interfaceName = CommonInterface::GetTranslateNetworkName(
            static_cast<NetworkConnector_e>(CSF::CParam(connector).ToUInt32(0)));

        // The tags of a path-1 row, and the variables that feed them.
        Nmos::Tags_t tags;
        const auto tag = [&](TagType_e tagType, TagsKey_e key, const std::string& value)
        { tags[TagName(tagType, key)] = {value}; };
        const auto variable = [](TagType_e tagType, TagsKey_e key)
        { return TagVariable(tagType, key, UNIT_MODE_RECEIVER); };
        if (path == 1)
        {
            static const char* const KINDS[] = {"video", "audio", "anc"};
            // The values were read once above and serve both the record and the tags, so the two
            // cannot differ.
            const std::pair<TagsKey_e, std::string> streamTags[] = {
                {TAG_STREAM_INTERFACE, connector},
                {TAG_STREAM_DST_IP_ADDRESS, leg.ipAddress.GetIp()},
                {TAG_STREAM_DST_PORT, std::to_string(leg.port)},
                {TAG_STREAM_STATE, std::to_string(state)},
                {TAG_STREAM_LINK_STATUS, std::to_string(linkStatus)},
                {TAG_STREAM_MODE, std::to_string(streamMode)},
            };
            tag(TAG_TYPE_STREAM, TAG_STREAM_TYPE, KINDS[type - 1]);
            for (const auto& [key, value] : streamTags)
            {
                tag(TAG_TYPE_STREAM, key, value);
                const std::string registration = variable(TAG_TYPE_STREAM, key) + row;
                if (type == IpmxCommon::IPMX_TYPE_VIDEO)
                {
                    m_VideoReceiverTagIndex[registration] = CSF::COid(receiverKey);
                }
                else if (type == IpmxCommon::IPMX_TYPE_AUDIO)
                {
                    XP::CMutex::CLock lock(m_PeerMutex);
                    // A list, since a variable may belong to several audio receivers.
                    // ExecuteReRegister empties the index before a rebuild, which keeps the
                    // entries from doubling.
                    m_AudioReceiverTagIndex[registration].emplace_back(receiverKey);
                }
                else
                {
                    m_AncReceiverTagIndex[registration] = CSF::COid(receiverKey);
                }
            }
            tag(TAG_TYPE_STREAM, TAG_STREAM_INST, row);
            tags[NMOS_GROUP_HINT_TAG] = {GroupHint(groupName, group, type)};
            if (type == IpmxCommon::IPMX_TYPE_VIDEO)
            {
                for (const auto& [key, at] : VIDEO_RECEIVER_TAGS)
                {
                    const std::string& fed = variable(TAG_TYPE_VIDEO, key);
                    tag(TAG_TYPE_VIDEO, key, ReadText(fed, at));
                    // The rows of both groups write the same receiver here, so it does not matter
                    // which one comes last.
                    m_VideoReceiverTagIndex[fed + at] = statusReceiver;
                }
            }
            else if (type == IpmxCommon::IPMX_TYPE_AUDIO)
            {
                XP::CMutex::CLock lock(m_PeerMutex);
                for (const AudioReceiverTag_t& entry : AUDIO_RECEIVER_TAGS)
                {
                    const std::string& fed = variable(TAG_TYPE_AUDIO, entry.key);
                    tag(TAG_TYPE_AUDIO, entry.key, ReadText(fed, entry.instance));
                    std::vector<CSF::COid>& receivers = m_AudioReceiverTagIndex[fed + entry.instance];
                    if (entry.decoder)
                    {
                        // Assigned and not appended: the decoder belongs to group 2, and each
                        // audio row would otherwise add it again.
                        receivers = {CSF::COid(AUDIO_DECODER_RECEIVER)};
                    }
                    else
                    {
                        // One entry per audio row, so a change reaches the receivers of both
                        // groups.
                        receivers.emplace_back(receiverKey);
                    }
                }
            }
        }

        // The record of the kind; path 1 stores it whole, path 2 only its second leg. A path-2 row
        // without its path-1 row leaves a record without a name, which the library refuses.
        const auto store = [&](auto& receivers, auto record)
        {
            if (path == 1)
            {
                record.tags = std::move(tags);
                auto& stored = receivers[receiverKey] = std::move(record);
                // Set after the record is stored, because storing replaces the whole entry.
                stored.primary = leg;
                stored.primaryInterface = interfaceName;
                return stored.name;
            }
            // The path-1 row has been handled before, so this normally finds its record and adds
            // the second leg to it.
            auto& stored = receivers[receiverKey];
            if (path == 2)
            {
                stored.secondary = leg;
                stored.secondaryInterface = interfaceName;
            }
            return stored.name;
        };
        std::string name;
        if (type == IpmxCommon::IPMX_TYPE_VIDEO)
        {
            Nmos::VideoReceiver_t receiver;
            receiver.deviceName = deviceName;
            receiver.name = "Video_receiver" + groupInstance;
            // A receiver is published with fixed nominal values, not with those of the stream it
            // happens to receive; only the sampling is read from the decoder's setting.
            receiver.width = 1920;
            receiver.height = 1080;
            receiver.frameRateIndex = 3;
            receiver.sampling =
                Translate(static_cast<VideoChromaFormat_e>(ReadUInt("videodecodeChromaFormat", ".1")));
            receiver.colorimetry = 1;
            receiver.bitDepth = 8;
            receiver.interlaced = 0;
            name = store(m_VideoReceivers, std::move(receiver));
        }
        else if (type == IpmxCommon::IPMX_TYPE_AUDIO)
        {
            Nmos::AudioReceiver_t receiver;
            receiver.deviceName = deviceName;
            receiver.name = "Audio_receiver" + groupInstance;
            receiver.audioFormat = 2;
            // Fixed as well: 48 kHz, 4 channels, 24 bits and 125 us packets.
            receiver.sampleRate = 48000;
            receiver.channelCount = 4;
            receiver.bitDepth = 24;
            receiver.packetTimeUs = 125;
            name = store(m_AudioReceivers, std::move(receiver));
        }
        else
        {
            Nmos::AncReceiver_t receiver;
            receiver.deviceName = deviceName;
            receiver.name = "Anc_receiver" + groupInstance;
            name = store(m_AncReceivers, std::move(receiver));
        }
        // The name comes from the stored record, so a second-leg row gets the name of its first
        // leg's receiver, or an empty one when there is none.
        m_ReceiverNames[row] = name;
    }
}

// ---- Variable changes to the records ----

void NmosSubsystemController::HandleVarsEvent(const std::string& name, const std::string& instance,
                                              const std::string& value)
{
    // Carries out one variable change with the pushes held back, then sends what has collected.
    // ApplyVarsEvent may change a record's field and its tags one after the other, and the library
    // should see one update.
    m_HoldPushes = true;
    try
    {
        ApplyVarsEvent(name, instance, value);
    }
    catch (...)
    {
        // After an exception the noted pushes are dropped: they refer to records in a state that
        // was not finished, and they must not go out with the next change.
        m_HoldPushes = false;
        m_PendingPushes.clear();
        throw;
    }
    // Cleared before the loop, so that collecting has ended when the updates go out.
    m_HoldPushes = false;
    for (const PendingPush_t& push : m_PendingPushes)
    {
        push.publish(push.tagsOnly, push.modeChanged);
    }
    m_PendingPushes.clear();
}

void NmosSubsystemController::ApplyVarsEvent(const std::string& name, const std::string& instance,
                                             const std::string& value)
{
    const CSF::COid row(instance);
    // The host name: the device is replaced at once; the node re-registers once, when the network
    // settings have been applied.
    if (name == "networksettingsHostnameNew")
    {
        // An empty name would leave the device without one, so it is ignored.
        if (!value.empty())
        {
            std::string deviceName;
            {
                XP::CMutex::CLock lock(m_DeviceMutex);
                // Withdrawn while it still has the old name, because that name is how the library
                // knows it.
                m_Nmos.UpdateDevice(Nmos::UPDATE_REMOVE, m_Device, false);
                {
                    // The configuration lock is taken inside the device lock; code that needs both
                    // has to keep this order.
                    std::lock_guard<std::mutex> config(m_ConfigMutex);
                    m_GeneralConfig.name = value;
                }
                m_Device.name = value;
                m_Nmos.UpdateDevice(Nmos::UPDATE_ADD, m_Device, false);
                deviceName = m_Device.name;
            }
            // Senders and receivers refer to their device by name, so the records of both
            // directions follow the new one.
            const auto rename = [&](auto& records)
            {
                for (auto& [key, record] : records)
                {
                    record.deviceName = deviceName;
                }
            };
            rename(m_VideoSenders);
            rename(m_AudioSenders);
            rename(m_AncSenders);
            rename(m_VideoReceivers);
            rename(m_AudioReceivers);
            rename(m_AncReceivers);
            // Holds back the re-registration in HandleCsfEvent until networksettingsApplyNew
            // reports 0. Otherwise the node would come up again with network settings that are
            // about to change.
            m_HostnameChangePending.store(true, std::memory_order_release);
        }
    }
    else if (name == "networksettingsApplyNew" && value == "0")
    {
        // Read and cleared in one step, so one host-name change leads to one re-registration, and
        // applying other network settings leads to none.
        if (m_HostnameChangePending.exchange(false, std::memory_order_acq_rel))
        {
            ReRegister();
        }
    }
    else if (name == "ipmxoutputDestinationIpAddress" || name == "ipmxoutputDestinationPort" ||
             name == "ipmxoutputConnector")
    {
        HandleConnectionInfo(name, row, value);
    }
    else if (name == "ipmxoutputState")
    {
        HandleEnabled(name, row, value);
    }
    else if (name == "ipmxinputIpAddress" || name == "ipmxinputPort" || name == "ipmxinputConnector")
    {
        HandleReceiverConnectionInfo(name, row, value);
    }
    else if (name == "ipmxinputState")
    {
        HandleReceiverEnabled(name, row, value);
    }
    else if (name == "nmosStartup")
    {
        SwitchNode(Number(value));
    }
    else if (name == "nmosTagUpdateEnable")
    {
        // Stops or allows tag updates; the records and their transport data are kept up to date
        // either way.
        m_TagUpdateEnabled.store(Number(value) == ENABLE_ENABLED, std::memory_order_release);
    }
    else if (name == "networksettingsPrimaryNameserver" || name == "networksettingsSecondaryNameserver")
    {
        // The name servers matter to a published node, which looks for its registry through them.
        // An unpublished one reads them when it starts.
        if (CheckStartUpFlag())
        {
            ReRegister();
        }
    }
    else if (name == "usbipserverServerIpAddress" || name == "usbipserverEnable")
    {
        // The peer lock is taken here and again inside the call.
        XP::CMutex::CLock lock(m_PeerMutex);
        UpdateUsbSubscriptionId();
    }
    else if (name == "serialConnectIpAddress" || name == "serialConnectState")
    {
        XP::CMutex::CLock lock(m_PeerMutex);
        UpdateSerialSubscriptionId();
    }
    else if (name == "ptpState")
    {
        // Any state other than locked is passed on as not locked.
        PushPtpStatus(Number(value) == LOCK_LOCKED);
    }
    else if (name == "hdmiinputHotPlugStatus" || name == "hdmiinputConnectionStatus")
    {
        // Reads the input rows again, so both HDMI variables have the same effect whichever one
        // changed.
        NmosInputConfig();
        const auto input = m_Inputs.find(instance);
        if (CheckStartUpFlag() && m_NmosStarted.load(std::memory_order_acquire) && input != m_Inputs.end())
        {
            m_Nmos.UpdateIs11Input(Nmos::UPDATE_MODIFY, input->second);
        }
    }
    else if (name == "hdmioutputHotPlugStatus" || name == "hdmioutputConnectionStatus")
    {
        NmosOutputConfig();
        const auto output = m_Outputs.find(instance);
        if (CheckStartUpFlag() && m_NmosStarted.load(std::memory_order_acquire) && output != m_Outputs.end())
        {
            m_Nmos.UpdateIs11Output(Nmos::UPDATE_MODIFY, output->second);
        }
    }
    else if (name == "ipmxoutputConnectionStatus")
    {
        // Passed through Number, so "true" is reported as "1" and a text that is no number as "0".
        UpdateSenderIpmxConnectionStatus(CSF::COid(StreamKey(row)), std::to_string(Number(value)));
    }
    else if (name == "edidLastAppliedEdid")
    {
        // A file the library entry does not name keeps the effective EDID; the inputs are pushed still.
        const std::string path = GetEdidFilePath(value);
        for (const auto& [key, input] : m_Inputs)
        {
            if (!path.empty())
            {
                m_Nmos.SetInputEffectiveEdidFile(input.name, path);
            }
            if (CheckStartUpFlag() && m_NmosStarted.load(std::memory_order_acquire))
            {
                m_Nmos.UpdateIs11Input(Nmos::UPDATE_MODIFY, input);
            }
        }
    }
    else if (name == "st2110outputaudioPacketInterval" || name == "inputselectionAudioSampleRate" ||
             name == "inputselectionAudioChannelNumber" || name == "st2110outputaudioMeasuredSampleRate")
    {
        // These four set fields of the audio sender records; whatever tags they feed are updated
        // further below.
        HandleSenderAudioInfo(name, row, value);
    }
    else if (name == "videoencodeOutputChromaFormat" || name == "videoencodeOutputFormat" ||
             name == "videoencodeOutputTimingStandard" || name == "videoencodeOutputColorDepth" ||
             name == "videoencodeOutBitrateStatus" || name == "videoencodeOutputProfile" ||
             name == "videoencodeOutputLevel" || name == "videoencodeOutputSublevel" ||
             name == "videoencodeOutputMeasuredClock" || name == "hdmiinputVideoColorimetry" ||
             name == "hdrStatus")
    {
        HandleSenderVideoInfo(name, row, value);
    }
    else if (name == "videoencodeCodec" || name == "vcuencodeEncodeMode")
    {
        // The value is not passed on, because codec and payload type depend on two variables, and
        // both are read again.
        HandleSenderVideoCodec(name, row);
    }
    else if (name == "nmosGroupName")
    {
        UpdateGroupHints(value);
    }

    // The tags the variable feeds: those of its bare name, else those of name and row instance.
    auto [first, last] = m_VarTagMap.equal_range(name);
    // No tag is registered under the bare name, so it may be a stream variable, which is
    // registered with its row: "ipmxinputPort" and ".1.1.1.1" give the key.
    if (first == last)
    {
        std::tie(first, last) = m_VarTagMap.equal_range(name + instance);
    }
    for (auto entry = first; entry != last; ++entry)
    {
        // Tags go out just while the node is published, running and allowed to update them. A
        // change that is skipped here is read again by the next build.
        if (!CheckStartUpFlag() || !m_NmosStarted.load(std::memory_order_acquire) ||
            !m_TagUpdateEnabled.load(std::memory_order_acquire))
        {
            continue;
        }
        // One variable can feed several tags, possibly of different groups, so the group is looked
        // at for each entry.
        const auto [type, key] = entry->second;
        switch (type)
        {
            case TAG_TYPE_DEVICE:
                UpdateDeviceTag(name, instance, value, key);
                break;
            case TAG_TYPE_STREAM:
                UpdateStreamTag(name, row, value, key);
                break;
            case TAG_TYPE_VIDEO:
                UpdateVideoTag(name, instance, value, TAG_TYPE_VIDEO, key);
                break;
            case TAG_TYPE_AUDIO:
                UpdateAudioTag(name, instance, value, TAG_TYPE_AUDIO, key);
                break;
        }
    }
}

void NmosSubsystemController::HandleConnectionInfo(const std::string& name, const CSF::COid& row,
                                                   const std::string& value)
{
    // The names were sorted out by ApplyVarsEvent, so the last case stands for the destination
    // address.
    const LegField_e field = name == "ipmxoutputConnector"         ? LEG_INTERFACE
                             : name == "ipmxoutputDestinationPort" ? LEG_PORT
                                                                   : LEG_ADDRESS;
    ChangeStreamLeg(true, field, row, value);
}

void NmosSubsystemController::HandleEnabled(const std::string& /*name*/, const CSF::COid& row,
                                            const std::string& value)
{
    ChangeStreamLeg(true, LEG_ENABLED, row, value);
}

void NmosSubsystemController::HandleReceiverConnectionInfo(const std::string& name, const CSF::COid& row,
                                                           const std::string& value)
{
    // As for the senders, with the receivers' variable names.
    const LegField_e field = name == "ipmxinputConnector" ? LEG_INTERFACE
                             : name == "ipmxinputPort"    ? LEG_PORT
                                                          : LEG_ADDRESS;
    ChangeStreamLeg(false, field, row, value);
}

void NmosSubsystemController::HandleReceiverEnabled(const std::string& /*name*/, const CSF::COid& row,
                                                    const std::string& value)
{
    ChangeStreamLeg(false, LEG_ENABLED, row, value);
}

// Puts one changed value into one leg of a sender or receiver and pushes the record. The field,
// the direction and the row together say what to change, which keeps the four handlers above to
// one line each.
void NmosSubsystemController::ChangeStreamLeg(bool sender, LegField_e field, const CSF::COid& row,
                                              const std::string& value)
{
    // The placeholder marks a row as having no stream. The record keeps its last real address, and
    // nothing is published.
    if (field == LEG_ADDRESS && value == PLACEHOLDER_IP_ADDRESS)
    {
        return;
    }
    const uint32_t path = row[1];
    // Works on any of the six record types, since they name their legs and interfaces alike.
    const auto change = [&](auto& record)
    {
        Nmos::ConnectionConfig_t& leg = path == 1 ? record.primary : record.secondary;
        switch (field)
        {
            case LEG_INTERFACE:
                (path == 1 ? record.primaryInterface : record.secondaryInterface) =
                    CommonInterface::GetTranslateNetworkName(static_cast<NetworkConnector_e>(Number(value)));
                break;
            case LEG_PORT:
                leg.port = static_cast<uint16_t>(Number(value));
                break;
            case LEG_ADDRESS:
                leg.ipAddress = XP::CIpAddress(value);
                break;
            case LEG_ENABLED:
                // A path other than 1 or 2 has no leg of its own, so the state is not taken over.
                if (path == 1 || path == 2)
                {
                    leg.enabled = Number(value) == ENABLE_ENABLED;
                }
                break;
        }
    };
    const auto type = static_cast<IpmxCommon::IpmxType_e>(row[2]);
    const std::string key = StreamKey(row);
    bool changed = false;
    switch (type)
    {
        case IpmxCommon::IPMX_TYPE_VIDEO:
            changed = sender ? ChangeRecord(m_VideoSenders, key, change)
                             : ChangeRecord(m_VideoReceivers, key, change);
            break;
        case IpmxCommon::IPMX_TYPE_AUDIO:
            changed = sender ? ChangeRecord(m_AudioSenders, key, change)
                             : ChangeRecord(m_AudioReceivers, key, change);
            break;
        case IpmxCommon::IPMX_TYPE_DATA:
            changed =
                sender ? ChangeRecord(m_AncSenders, key, change) : ChangeRecord(m_AncReceivers, key, change);
            break;
        default:
            break;
    }
    // A row without a record, for instance one added after the last build, changes nothing and is
    // not pushed.
    if (changed)
    {
        if (sender)
        {
            UpdateSender(type, CSF::COid(key));
        }
        else
        {
            UpdateReceiver(type, CSF::COid(key));
        }
    }
}

void NmosSubsystemController::ApplyVideoFormat(Nmos::VideoSender_t& sender, uint32_t format,
                                               uint32_t standard)
{
    // Fills size, rate, scan type and totals from one format code, for the build and for later
    // changes alike. Sizes the library does not know come out as 3840 and 2160.
    const auto display = static_cast<DisplayType_e>(format);
    const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(display);
    // The totals depend on the timing standard as well as on the format, which is why both codes
    // are needed.
    const IpmxCommon::VideoTimingInfo_t timing =
        IpmxCommon::GetVideoTimingInfo(display, static_cast<VideoTimingStandard_e>(standard));
    sender.width = TranslateWidth(static_cast<int>(info.width));
    sender.height = TranslateHeight(static_cast<int>(info.height));
    sender.frameRateIndex = Translate(static_cast<VideoFrameRate_e>(info.frameRate));
    sender.interlaced = Translate(static_cast<VideoScanType_e>(info.scanType));
    sender.totalLines = timing.vTotal;
    sender.totalPixels = timing.hTotal;
}

NmosSubsystemController::SenderVideoStream_t NmosSubsystemController::SenderVideoStream(uint32_t group) const
{
    // Groups other than 2 have a fixed codec and payload type, so no variable is read for them.
    if (group != AVC_HEVC_GROUP)
    {
        return {group == JPEG_XS_GROUP ? Nmos::VIDEO_SENDER_CODEC_JPEG_XS : Nmos::VIDEO_SENDER_CODEC_NONE,
                VIDEO_PAYLOAD_TYPE};
    }
    // The codec is read at the group's instance, but the encode mode at the encoder's expert row
    // ".1". A codec other than H.264 counts as H.265.
    const auto codec = static_cast<VideoCodec_e>(ReadUInt("videoencodeCodec", "." + std::to_string(group)));
    const uint32_t encodeMode = ReadUInt("vcuencodeEncodeMode", VCU_ENCODE_ROW);
    return {codec == VIDEO_CODEC_H264 ? Nmos::VIDEO_SENDER_CODEC_H264 : Nmos::VIDEO_SENDER_CODEC_H265,
            static_cast<uint8_t>(AvcHevcEncoder::GetRtpPayloadType(codec, encodeMode))};
}

void NmosSubsystemController::HandleSenderVideoCodec(const std::string& name, const CSF::COid& instance)
{
    // The encode mode's instance is the expert row, not a group, so the group cannot be taken from
    // it.
    const uint32_t group = name == "vcuencodeEncodeMode" ? AVC_HEVC_GROUP : instance[0];
    const std::string key = "." + std::to_string(group) + ".1";
    const SenderVideoStream_t stream = SenderVideoStream(group);
    bool changed = false;
    static_cast<void>(
        ChangeRecord(m_VideoSenders, key,
                     [&](Nmos::VideoSender_t& sender)
                     {
                         // A full copy, so that the comparison at the end shows whether codec or
                         // payload type really changed. A change of the encode mode often leaves
                         // both as they were.
                         const Nmos::VideoSender_t before = sender;
                         sender.codec = stream.codec;
                         // Only the legs a stream row filled.
                         for (Nmos::ConnectionConfig_t* leg : {&sender.primary, &sender.secondary})
                         {
                             // A leg that no stream row filled has 0 here and keeps its defaults.
                             if (leg->pathPort != 0)
                             {
                                 leg->payloadType = stream.payloadType;
                             }
                         }
                         changed = !(sender == before);
                     }));
    if (changed)
    {
        UpdateSender(IpmxCommon::IPMX_TYPE_VIDEO, CSF::COid(key));
    }
}

void NmosSubsystemController::HandleSenderVideoInfo(const std::string& name, const CSF::COid& instance,
                                                    const std::string& value)
{
    const uint32_t number = Number(value);
    // Pushes only when the sender exists, so a group without a sender is passed over quietly.
    const auto change = [&](const std::string& key, auto&& field)
    {
        if (ChangeRecord(m_VideoSenders, key, field))
        {
            UpdateSender(IpmxCommon::IPMX_TYPE_VIDEO, CSF::COid(key));
        }
    };
    // The input's colorimetry and HDR state are the same for both groups' senders.
    if (name == "hdmiinputVideoColorimetry" || name == "hdrStatus")
    {
        for (const char* key : {".1.1", ".2.1"})
        {
            change(key,
                   [&](Nmos::VideoSender_t& sender)
                   {
                       // Both variables are unit-wide, so the number means the same for either
                       // sender.
                       if (name == "hdrStatus")
                       {
                           sender.hdr = number == ENABLE_ENABLED ? 1 : 0;
                       }
                       else
                       {
                           sender.colorimetry = GetTranslatedColorimetry(static_cast<Colorimetry_e>(number));
                       }
                   });
        }
        return;
    }
    // The instance of an encoder row is its group: ".2" and ".1" give the video sender ".2.1".
    change(instance.ToString() + ".1",
           [&](Nmos::VideoSender_t& sender)
           {
               if (name == "videoencodeOutputFormat" || name == "videoencodeOutputTimingStandard")
               {
                   // Both codes are read again, because the event brings just the one that changed
                   // and the result depends on the pair.
                   ApplyVideoFormat(sender, ReadUInt("videoencodeOutputFormat", instance),
                                    ReadUInt("videoencodeOutputTimingStandard", instance));
               }
               else if (name == "videoencodeOutputColorDepth")
               {
                   sender.bitDepth = static_cast<uint8_t>(Translate(static_cast<VideoColorDepth_e>(number)));
               }
               else if (name == "videoencodeOutBitrateStatus")
               {
                   sender.bitrateKbps = BitrateKbps(value);
               }
               else if (name == "videoencodeOutputProfile")
               {
                   sender.profile = value;
               }
               else if (name == "videoencodeOutputLevel")
               {
                   sender.level = value;
               }
               else if (name == "videoencodeOutputSublevel")
               {
                   sender.sublevel = value;
               }
               else if (name == "videoencodeOutputMeasuredClock")
               {
                   sender.measuredClock = number;
               }
               else if (name == "videoencodeOutputChromaFormat")
               {
                   sender.sampling = Translate(static_cast<VideoChromaFormat_e>(number));
               }
           });
}

void NmosSubsystemController::HandleSenderAudioInfo(const std::string& name, const CSF::COid& instance,
                                                    const std::string& value)
{
    const uint32_t number = Number(value);
    // The input selection's format is that of both groups' senders; the stream's, its group's.
    const bool unitWide =
        name == "inputselectionAudioSampleRate" || name == "inputselectionAudioChannelNumber";
    // The stream variables come with a group instance: ".1" and ".2" give the audio sender ".1.2".
    const std::vector<std::string> keys = unitWide ? std::vector<std::string>{".1.2", ".2.2"}
                                                   : std::vector<std::string>{instance.ToString() + ".2"};
    for (const std::string& key : keys)
    {
        const bool changed = ChangeRecord(m_AudioSenders, key,
                                          [&](Nmos::AudioSender_t& sender)
                                          {
                                              if (name == "st2110outputaudioPacketInterval")
                                              {
                                                  sender.packetTimeUs = PacketTimeUs(number);
                                              }
                                              else if (name == "inputselectionAudioSampleRate")
                                              {
                                                  sender.sampleRate = IpmxCommon::GetTranslateAudioSampleRate(
                                                      static_cast<AudioSampleRate_e>(number));
                                              }
                                              else if (name == "inputselectionAudioChannelNumber")
                                              {
                                                  sender.channelCount = ChannelCount(number);
                                              }
                                              else
                                              {
                                                  // What is left is the measured sample rate, given in
                                                  // its own unit and not as a code.
                                                  sender.measuredSampleRate = number;
                                              }
                                          });
        if (changed)
        {
            UpdateSender(IpmxCommon::IPMX_TYPE_AUDIO, CSF::COid(key));
        }
    }
}

void NmosSubsystemController::UpdateSender(IpmxCommon::IpmxType_e type, const CSF::COid& key)
{
    // Nothing is pushed while the node is withdrawn. The record has the change already, so a later
    // AddDevice publishes it.
    if (!m_NmosStarted.load(std::memory_order_acquire) && !CheckStartUpFlag())
    {
        return;
    }
    const std::string text = key.ToString();
    switch (type)
    {
        case IpmxCommon::IPMX_TYPE_VIDEO:
            // Used as a lookup: the callback takes the record as const and the result is not
            // needed.
            ChangeRecord(m_VideoSenders, text,
                         [&](const Nmos::VideoSender_t& sender)
                         { PushModify(sender, false, false); });
            break;
        case IpmxCommon::IPMX_TYPE_AUDIO:
            ChangeRecord(m_AudioSenders, text,
                         [&](const Nmos::AudioSender_t& sender)
                         { PushModify(sender, false, false); });
            break;
        case IpmxCommon::IPMX_TYPE_DATA:
            ChangeRecord(m_AncSenders, text,
                         [&](const Nmos::AncSender_t& sender)
                         { PushModify(sender, false, false); });
            break;
        default:
            break;
    }
}

void NmosSubsystemController::UpdateReceiver(IpmxCommon::IpmxType_e type, const CSF::COid& key)
{
    // The same rule as for the senders.
    if (!m_NmosStarted.load(std::memory_order_acquire) && !CheckStartUpFlag())
    {
        return;
    }
    const std::string text = key.ToString();
    // A receiver without a name was never published (the library said so when it was offered).
    const auto named = [](const auto& receiver) { return !receiver.name.empty(); };
    switch (type)
    {
        case IpmxCommon::IPMX_TYPE_VIDEO:
            ChangeRecord(m_VideoReceivers, text,
                         [&](const Nmos::VideoReceiver_t& receiver)
                         {
                             if (named(receiver))
                             {
                                 PushModify(receiver, false, false);
                             }
                         });
            break;
        case IpmxCommon::IPMX_TYPE_AUDIO:
            ChangeRecord(m_AudioReceivers, text,
                         [&](const Nmos::AudioReceiver_t& receiver)
                         {
                             if (named(receiver))
                             {
                                 PushModify(receiver, false, false);
                             }
                         });
            break;
        case IpmxCommon::IPMX_TYPE_DATA:
            ChangeRecord(m_AncReceivers, text,
                         [&](const Nmos::AncReceiver_t& receiver)
                         {
                             if (named(receiver))
                             {
                                 PushModify(receiver, false, false);
                             }
                         });
            break;
        default:
            break;
    }
}

void NmosSubsystemController::UpdateSenderIpmxConnectionStatus(const CSF::COid& key,
                                                               const std::string& status)
{
    const std::string text = key.ToString();
    const auto report = [&](const auto& sender)
    { m_Nmos.SetSenderIpmxConnectionStatus(sender.name, status); };
    // The type digit of the key decides which map holds it, so at most one of the three finds a
    // sender, and an unknown key has no effect.
    if (!ChangeRecord(m_VideoSenders, text, report) && !ChangeRecord(m_AudioSenders, text, report))
    {
        static_cast<void>(ChangeRecord(m_AncSenders, text, report));
    }
}

void NmosSubsystemController::UpdateGroupHints(const std::string& groupName)
{
    // The push is passed in, because it has to be made with the exact type of the record.
    const auto rewrite = [&](auto& records, uint32_t type, auto push)
    {
        for (auto& [key, record] : records)
        {
            if (record.name.empty())
            {
                continue;  // never published
            }
            // The group number comes from the first digit of the record's key, for example 2 for
            // ".2.1".
            record.tags[NMOS_GROUP_HINT_TAG] = {GroupHint(groupName, CSF::COid(key)[0], type)};
            push(record);
        }
    };
    rewrite(m_VideoSenders, IpmxCommon::IPMX_TYPE_VIDEO,
            [&](const Nmos::VideoSender_t& r)
            { PushModify(r, true, false); });
    rewrite(m_VideoReceivers, IpmxCommon::IPMX_TYPE_VIDEO,
            [&](const Nmos::VideoReceiver_t& r)
            { PushModify(r, true, false); });
    rewrite(m_AudioSenders, IpmxCommon::IPMX_TYPE_AUDIO,
            [&](const Nmos::AudioSender_t& r)
            { PushModify(r, true, false); });
    rewrite(m_AudioReceivers, IpmxCommon::IPMX_TYPE_AUDIO,
            [&](const Nmos::AudioReceiver_t& r)
            { PushModify(r, true, false); });
    rewrite(m_AncSenders, IpmxCommon::IPMX_TYPE_DATA,
            [&](const Nmos::AncSender_t& r) { PushModify(r, true, false); });
    rewrite(m_AncReceivers, IpmxCommon::IPMX_TYPE_DATA,
            [&](const Nmos::AncReceiver_t& r) { PushModify(r, true, false); });
}

void NmosSubsystemController::SwitchNode(uint32_t startup)
{
    // Publishes or withdraws the node when nmosStartup changes. The records stay in memory, so
    // switching on again can offer them without a new build; a value that is neither on nor off
    // does nothing.
    if (startup == ENABLE_DISABLED)
    {
        // The library is stopped before its resources are taken away.
        m_Nmos.StopNmos();
        RemoveDevice();
        ForgetPeers();
    }
    else if (startup == ENABLE_ENABLED)
    {
        // As in Start(): the resources first, then the library.
        AddDevice();
        m_Nmos.StartNmos();
    }
}

void NmosSubsystemController::PushPtpStatus(bool locked)
{
    Nmos::NmosBroadcaster::PtpStatus_t ptp;
    ptp.locked = locked;
    // The clock's identity is read at the time of the push, because the event brings the lock
    // state alone.
    ptp.clockIdentity = ReadText("ptpCurrentClockIdentity", ".1");
    m_Nmos.SetPtpStatus(ptp);
}

void NmosSubsystemController::ForgetPeers()
{
    XP::CMutex::CLock lock(m_PeerMutex);
    // Removes the rows of the peers and of this unit itself; DeviceConfig inserts its own row
    // again. The remembered connections are kept on purpose, for the reconnect after the peers are
    // found again.
    static_cast<void>(m_DataEngine.RemoveAllRows("NmosDevice", CSF::COid(".0")));
    static_cast<void>(m_DataEngine.RemoveAllRows("NmosDeviceStream", CSF::COid(".0")));
    m_PeerDevices.clear();
    m_PeerStreamGroups.clear();
    m_PeerStreams.clear();
}

// ---- Node configuration ----

void NmosSubsystemController::CreateDataGroup()
{
    // A refused table, subscription or registration is logged by the engine; the unit runs on
    // without it (a unit without the serial bridge has no custom-command list).
    static_cast<void>(m_DataEngine.CreateGroup("Nmos", CSF::COid(".0"), this));
    // These names are subscribed whatever the unit mode. The variables that feed tags come later,
    // in SubscribeTagVariables, when the records exist.
    for (const auto& [instance, variables] : WATCHED_VARIABLES)
    {
        for (const char* variable : variables)
        {
            static_cast<void>(m_DataEngine.SubscribeVar(variable, this, instance));
        }
    }
    // The processing of a downloaded profile reports here (RemoteProfileDownloaded).
    static_cast<void>(
        m_DataEngine.SubscribeVar("uploadFileStatus", this, CSF::COid::Str2Oid(PROFILE_UPLOAD_ROW, false)));
    // The serial commands can be added and removed at run time, and ExecuteRowCreate and
    // ExecuteRowDestroy keep the device's tag lists in step with them.
    static_cast<void>(
        m_DataEngine.RegRowCreateHandler(SERIAL_COMMAND_LIST, SERIAL_COMMAND_LIST_INSTANCE, this));
    static_cast<void>(
        m_DataEngine.RegRowDestroyHandler(SERIAL_COMMAND_LIST, SERIAL_COMMAND_LIST_INSTANCE, this));
    static_cast<void>(m_DataEngine.CreateList("NmosDevice", CSF::COid(".0"), this));
    static_cast<void>(m_DataEngine.CreateList("NmosDeviceStream", CSF::COid(".0"), this));
    XP::CMutex::CLock lock(m_PeerMutex);
    // The connections from before the restart are read back, so that ReceiveP2pInfo can restore
    // them once their streams are found.
    m_LastConnectVideoOid = CSF::COid(ReadText("nmosLastConnectId", ".0"));
    m_LastConnectAudioOid = CSF::COid(ReadText("nmosLastConnectAudioId", ".0"));
    m_LastConnectAncOid = CSF::COid(ReadText("nmosLastConnectAncId", ".0"));
    // They count as reported too, so the first activation clears the old connection's rows and
    // variables.
    m_ReportedConnectOids[0] = m_LastConnectVideoOid;
    m_ReportedConnectOids[1] = m_LastConnectAudioOid;
    m_ReportedConnectOids[2] = m_LastConnectAncOid;
}

std::string NmosSubsystemController::UnicastDomain(const std::string& setting)
{
    // A domain that was set wins. "auto" and an empty text mean the same: the first search domain
    // of the resolver, or "auto" itself when there is none.
    if (!setting.empty() && setting != "auto")
    {
        return setting;
    }
    const std::string domain = Nmos::ResolverConfig::FirstSearchDomain();
    return domain.empty() ? std::string("auto") : domain;
}

void NmosSubsystemController::WriteBack(const std::string& label, const CSF::COid& instance,
                                        const std::string& value)
{
    // A write that fails costs just the stored default; the value in use is already in the
    // configuration, so a warning is enough.
    const CSF::CRet written = m_DataEngine.UpdateVar(label, instance, value);
    if (!written)
    {
        m_Logger.warn("InitConfig(): %s%s not written back: %s", label.c_str(), instance.ToString().c_str(),
                      written.Message().c_str());
    }
}

void NmosSubsystemController::InitConfig(unsigned long number)
{
    const CSF::COid instance("." + std::to_string(number));
    // Held for the whole function, which is why the interface change below uses the variant that
    // expects the lock to be held.
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    Nmos::GeneralConfig_t& config = m_GeneralConfig;
    config.autoSetting = "auto";
    config.domainNumber = static_cast<uint8_t>(ReadUInt("ptpDomain", ".1"));
    config.httpPort = static_cast<uint16_t>(ReadUInt("nmosPort", instance));
    config.multicastDns = ReadUInt("nmosMulticastDns", instance) == 1;
    config.unicastDns = ReadUInt("nmosUnicastDns", instance) == 1;
    config.unicastDomain = UnicastDomain(ReadText("nmosUnicastDomain", instance));

    std::string name = ReadText("nmosName", instance);
    // Without a name the unit makes one from its model and serial number and stores it, so it
    // stays the same and is visible to the user.
    if (name.empty())
    {
        name = CommonInterface::GetHostNameModel(ReadText("unitModel", ".0")) + "-" +
               ReadText("unitSerialNumber", ".0");
        WriteBack("nmosName", instance, name);
    }
    // The default group name says which end of the link the unit is; it becomes part of the group
    // hints.
    if (ReadText("nmosGroupName", instance).empty())
    {
        const bool receiver = ReadUInt("unitMode", ".0") == UNIT_MODE_RECEIVER;
        WriteBack("nmosGroupName", instance, receiver ? "IP IN" : "IP OUT");
    }
    config.name = name;
    config.label = name;
    config.manualRegistration =
        Translate(static_cast<RegistrationMode_e>(
            m_DataEngine.GetVar(CSF::CDataEngine::DB_AUTH_USER, "nmosRegistrationMode", instance)
                .Val()
                .ToInt32(0)))
            ? 1
            : 0;
    config.registryAddress = ReadText("nmosManualAddress", instance);
    config.registryPort = static_cast<uint16_t>(ReadUInt("nmosManualPort", instance));
    config.extraOption = false;

    const CSF::CParam adapters =
        m_DataEngine.GetTables(CSF::CDataEngine::DB_AUTH_USER, {"NetworkAdapter"}, CSF::COid(".0"))
            .Val()
            .Get("NetworkAdapter");
    unsigned position = 0;
    std::string firstName;
    for (const std::string& row : adapters.Keys())
    {
        const CSF::CParam values = adapters.Get(row);
        // Subscribed for each adapter row, since HandleEvent keeps the address and alias of each
        // interface up to date.
        static_cast<void>(m_DataEngine.SubscribeVar("networkadapterAlias", this, row));
        static_cast<void>(m_DataEngine.SubscribeVar("networkadapterIpAddress", this, row));
        Nmos::GeneralConfig_t::EthNic_t nic;
        nic.alias = values.Get("networkadapterAlias").ToString();
        nic.name = values.Get("networkadapterName").ToString();
        // Text that does not parse leaves the address 0.0.0.0 and the MAC cleared; the row
        // still counts, so the positions match the FPGA's ports.
        nic.ipAddress = XP::CIpAddress(values.Get("networkadapterIpAddress").ToString());
        static_cast<void>(nic.macAddress.Set(values.Get("networkadapterMacAddress").ToString()));
        config.nics.push_back(nic);
        if (position == 0)
        {
            firstName = nic.name;
        }
        // The position in the table is the port number for the FPGA, so it counts every row.
        static_cast<void>(m_IpFpgaHal.SetMdnsLocalIp(position, nic.ipAddress));
        static_cast<void>(m_IpFpgaHal.SetMdnsLocalMac(position, nic.macAddress));
        ++position;
    }
    EnableMdnsNetworkFilter();
    // The first adapter is the starting value; the interface that was asked for is moved to the
    // front below when it differs.
    config.nicName = firstName;
    const std::string asked = CommonInterface::GetTranslateNetworkName(
        static_cast<NetworkConnector_e>(ReadUInt("nmosNic", instance)));
    if (asked != config.nicName)
    {
        HandleNicUpdateLocked(config.nicName, asked);
    }
    config.clocks.push_back({"clk0", 1});
    config.clocks.push_back({"clk1", 0});
    m_Nmos.InitializeBaseEdidPaths(BASE_EDID_PATH);
    m_Nmos.SetGeneralConfig(config);
    m_Nmos.SetNmosLogLevel(ReadUInt("nmosLogLevel", instance));
}

void NmosSubsystemController::HandleNicUpdate(const std::string& oldNic, const std::string& newNic)
{
    // For callers that do not hold the lock. The mutex is not recursive, hence the two variants.
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    HandleNicUpdateLocked(oldNic, newNic);
}

void NmosSubsystemController::HandleNicUpdateLocked(const std::string& oldNic, const std::string& newNic)
{
    m_Logger.debug("HandleNicUpdate %s to %s", oldNic.c_str(), newNic.c_str());
    std::vector<Nmos::GeneralConfig_t::EthNic_t>& nics = m_GeneralConfig.nics;
    auto asked = std::find_if(nics.begin(), nics.end(),
                              [&](const Nmos::GeneralConfig_t::EthNic_t& nic) { return nic.name == newNic; });
    if (asked != nics.end())
    {
        // Moves the chosen interface to the front and keeps the order of the others: {eth0, eth1,
        // eth2} with eth2 chosen becomes {eth2, eth0, eth1}.
        std::rotate(nics.begin(), asked, asked + 1);
        return;
    }
    m_Logger.debug("new nmosNic is not correct %s ,keep old value", newNic.c_str());
    // Without any interface there is no value to return to, and the variable is left as it is.
    if (nics.empty())
    {
        return;
    }
    // The variable shows the interface still in use.
    static_cast<void>(m_DataEngine.UpdateVar("nmosNic", CSF::COid(".0"),
                                             std::to_string(CommonInterface::GetTranslateIfaceName(oldNic))));
}

void NmosSubsystemController::EnableMdnsNetworkFilter()
{
    // The same filter entry is used on all three connectors, so multicast DNS gets through
    // whichever one the node is using.
    for (NetworkConnector_e connector : {NETWORK_CONNECTOR_1, NETWORK_CONNECTOR_2, NETWORK_CONNECTOR_3})
    {
        static_cast<void>(m_IpFpgaHal.SetRxDestinationIpAndPort(
            connector, ENABLE_ENABLED, MDNS_FILTER_ENTRY, MDNS_FILTER_CHANNEL, 1, 0,
            XP::CIpAddress(MDNS_MULTICAST_ADDRESS), MDNS_PORT, 1));
    }
}

bool NmosSubsystemController::CompareNetworkAdapters(const AdapterRow_t& a, const AdapterRow_t& b)
{
    static const std::regex ETH_NAME("eth(\\d+)$");
    std::smatch ma;
    std::smatch mb;
    const std::string nameA = a.second.Get("networkadapterName").ToString();
    const std::string nameB = b.second.Get("networkadapterName").ToString();
    // Answers "not less" for a name of another form. That is no valid order in a mixed list, so
    // SortNetworkAdapters makes sure beforehand that every name fits.
    if (!std::regex_match(nameA, ma, ETH_NAME) || !std::regex_match(nameB, mb, ETH_NAME))
    {
        return false;
    }
    // Digits compared as numbers (eth2 before eth10), without overflow for long ones.
    const std::string da =
        ma[1].str().substr(std::min(ma[1].str().find_first_not_of('0'), ma[1].str().size() - 1));
    const std::string db =
        mb[1].str().substr(std::min(mb[1].str().find_first_not_of('0'), mb[1].str().size() - 1));
    // Without leading zeros the shorter number is the smaller one, and numbers of equal length
    // compare like texts: "2" comes before "10", and "10" before "11".
    return da.size() != db.size() ? da.size() < db.size() : da < db;
}

void NmosSubsystemController::SortNetworkAdapters(std::vector<AdapterRow_t>& rows)
{
    static const std::regex ETH_NAME("eth(\\d+)$");
    for (const AdapterRow_t& row : rows)
    {
        const std::string name = row.second.Get("networkadapterName").ToString();
        // One name of another form leaves the whole list in table order, since the comparison
        // would not give a consistent result.
        if (!std::regex_match(name, ETH_NAME))
        {
            m_Logger.debug("Failed to get eth index %s", name.c_str());
            return;
        }
    }
    // Stable, so adapters with equal numbers keep the order of the table.
    std::stable_sort(rows.begin(), rows.end(), &NmosSubsystemController::CompareNetworkAdapters);
}

// ---- The library's reports and the delegates ----

void NmosSubsystemController::SubscribeLibraryReports()
{
    // The library calls these two from its own side, and they just queue a copy of the report; the
    // work is done by the event thread.
    m_Nmos.SubscribeInfo(XP::MakeFunctor(&NmosSubsystemController::InsertResourceStatusEvent, this));
    m_Nmos.SubscribeP2pUpdate(XP::MakeFunctor(&NmosSubsystemController::InsertReceiveP2pInfoEvent, this));
}

void NmosSubsystemController::UnsubscribeLibraryReports()
{
    // Made anew from the same object and function, which is how the library finds the subscription
    // again.
    m_Nmos.UnsubscribeInfo(XP::MakeFunctor(&NmosSubsystemController::InsertResourceStatusEvent, this));
    m_Nmos.UnsubscribeP2pUpdate(XP::MakeFunctor(&NmosSubsystemController::InsertReceiveP2pInfoEvent, this));
}

void NmosSubsystemController::HandlePrivateCtl(const Nmos::NmosBroadcaster::PrivateCtlStatus_t& status)
{
    m_Logger.debug("HandlePrivateCtl message = %s", status.message.c_str());
    // Other messages are ignored. The delegate's subscribers run in this call, not on the event
    // thread.
    if (status.message == RESTART_GOP_MESSAGE)
    {
        m_RestartEncoderStreamGopDelegate.Fire();
    }
}

void NmosSubsystemController::HandleIs11ConstraintsUpdate(
    const Nmos::NmosBroadcaster::Is11ConstraintsStatus_t& status)
{
    // Passes the file on to the subscribers; applying the EDID is their business.
    m_ApplyEdidDelegate.Fire(status.edidFile);
}

size_t NmosSubsystemController::SubscribeRestartEncoderStreamGop(const XP::CFunctor<void()>& functor)
{
    return m_RestartEncoderStreamGopDelegate.Subscribe(functor);
}

size_t NmosSubsystemController::UnsubscribeRestartEncoderStreamGop(const XP::CFunctor<void()>& functor)
{
    return m_RestartEncoderStreamGopDelegate.Unsubscribe(functor);
}

size_t NmosSubsystemController::SubscribeApplyEdid(const XP::CFunctor<void(const std::string&)>& functor)
{
    return m_ApplyEdidDelegate.Subscribe(functor);
}

size_t NmosSubsystemController::UnsubscribeApplyEdid(const XP::CFunctor<void(const std::string&)>& functor)
{
    return m_ApplyEdidDelegate.Unsubscribe(functor);
}

void NmosSubsystemController::ProcessVarsEvent(const std::string& label, const std::string& instance,
                                               const std::string& value)
{
    // An entry for changes that do not come through HandleEvent. They take the same queue, so they
    // are applied in order with the others.
    InsertHandleVarsEvent(label, instance, value);
}

void NmosSubsystemController::SendPrivateCtl()
{
    std::string ip;
    std::string port;
    {
        // Address and port are copied together under the lock, so they belong to the same peer.
        // The request itself is queued, and the caller does not wait for the network.
        XP::CMutex::CLock lock(m_PeerMutex);
        ip = m_PeerIpAddress;
        port = m_PeerPort;
    }
    InsertPrivateCtlEvent(ip, port, RESTART_GOP_MESSAGE);
}

namespace
{

// libcurl's reply body goes nowhere: the reply is not examined, and libcurl's default would
// write it to the daemon's standard output.
size_t DiscardReply(char*, size_t size, size_t count, void*)
{
    // Telling libcurl that all bytes were taken; any smaller number would end the transfer with an
    // error.
    return size * count;
}

}  // namespace

bool NmosSubsystemController::IsPrivateCtlTarget(const std::string& ip, const std::string& port)
{
    XP::CIpAddress address;
    // The text goes into a URL as it is, so it must be exactly the normal form of a unicast IPv4
    // address. An empty address, the state without a peer, is refused here.
    if (!address.Set(ip) || address.ToString() != ip || !address.IsUnicast())
    {
        return false;
    }
    // The length is tested before the conversion, so stoul gets at most five digits and cannot
    // overflow. Values from 1 to 65535 pass.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) == 0 || std::stoul(port) > 65535)
    {
        return false;
    }
    // Where the network is not the process's own (tests, the simulated unit) only loopback.
    return XP::CHostPolicy::Current()->NetworkIsOwn() || (address.GetIpInt() >> 24) == 127;
}

void NmosSubsystemController::SendPrivateCtlHttpReq(const std::string& ip, const std::string& port,
                                                    const std::string& message)
{
    // Sends one short message to a peer by HTTP. It runs on the event thread, so other events wait
    // until it ends or times out.
    if (!IsPrivateCtlTarget(ip, port))
    {
        m_Logger.debug(
            "SendPrivateCtlHttpReq(): no request to \"%s\" port \"%s\": no IPv4 peer address and "
            "port this host may reach",
            ip.substr(0, 64).c_str(), port.substr(0, 16).c_str());
        return;
    }
    // Global set-up and clean-up per request, as ever; 7.88's global init is thread-safe, and
    // only this thread makes requests.
    curl_global_init(CURL_GLOBAL_ALL);
    if (CURL* curl = curl_easy_init())
    {
        const std::string url = "http://" + ip + ":" + port + "/x-nmos-ext/privateCtl";
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl keeps just the pointer here, so message has to live until the transfer is over,
        // which it does as a parameter.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, message.c_str());
        // Bounds the whole request, so a peer that does not answer holds up the event queue for a
        // limited time.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, PRIVATE_CTL_TIMEOUT_S);
        // http only, no redirect, and no signal for the time-out on a thread of many.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardReply);
        const CURLcode result = curl_easy_perform(curl);
        if (result != CURLE_OK)
        {
            m_Logger.debug("curl_easy_perform() failed: %s", curl_easy_strerror(result));
        }
        else
        {
            m_Logger.debug("HTTP request sent successfully to %s", url.c_str());
        }
        curl_easy_cleanup(curl);
    }
    curl_global_cleanup();
}

void NmosSubsystemController::UpdateUsbIpServerStatus()
{
    // Taken before the table is read, so that two calls cannot store their results in the wrong
    // order.
    XP::CMutex::CLock lock(m_DeviceMutex);
    CSF::CParam rows;
    {
        // Attached just for this read, as the caller may be a thread the engine does not know.
        const CSF::CEngineAttach attached;
        rows = m_DataEngine.GetTables(CSF::CDataEngine::DB_AUTH_USER, {"UsbDevice"}, CSF::COid(".0"))
                   .Val()
                   .Get("UsbDevice");
    }
    const std::vector<std::string> devices = rows.Keys();
    Nmos::Tags_t& tags = m_Device.tags;
    tags[TagName(TAG_TYPE_DEVICE, TAG_DEVICE_USBDEVICE_PRODUCT_COUNT)] = {std::to_string(devices.size())};
    // Unlike a build, no devices leave the product list empty.
    std::vector<std::string>& products = tags[TagName(TAG_TYPE_DEVICE, TAG_DEVICE_USBDEVICE_PRODUCT)];
    // Cleared and filled in place, in the order of the device rows.
    products.clear();
    for (const std::string& device : devices)
    {
        products.push_back(rows.Get(device).Get("usbdeviceProduct").ToString());
    }
    // The push is left to the event thread. UpdateResource takes the device lock itself and sends
    // the tags as they are then.
    InsertUpdateResourceEvent(Nmos::UPDATE_MODIFY, NMOS_RESOURCE_DEVICE, true);
}

void NmosSubsystemController::HandleEvent(const std::string& label, const CSF::COid& instance,
                                          const std::string& oldValue, const std::string& newValue,
                                          const CSF::CParam& /*param*/)
{
    // Values as the data model converts them: decimal, "true" and "false" (any case) as 1 and 0.
    const CSF::CParam value(newValue);
    const auto number = [&](uint32_t otherwise) { return value.ToUInt32(otherwise); };
    bool reRegisterNow = false;
    if (label == "nmosNic")
    {
        const auto name = [](const std::string& text)
        {
            return CommonInterface::GetTranslateNetworkName(
                static_cast<NetworkConnector_e>(CSF::CParam(text).ToUInt32(NETWORK_CONNECTOR_1)));
        };
        // The interface order changes at once, the node later: the flag is looked at when the
        // transaction is done.
        HandleNicUpdate(name(oldValue), name(newValue));
        m_ReRegisterPending.store(true, std::memory_order_release);
    }
    else if (label == "networkadapterIpAddress")
    {
        reRegisterNow = newValue != "0.0.0.0" && AdapterAddressChanged(instance, newValue);
    }
    else if (label == "networkadapterAlias")
    {
        // Read before the lock is taken, so the lock does not cover a read of the data model.
        const std::string address = ReadText("networkadapterIpAddress", instance);
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        for (Nmos::GeneralConfig_t::EthNic_t& nic : m_GeneralConfig.nics)
        {
            // The interface is found by its old alias, since the configuration still holds that
            // one.
            if (nic.alias == oldValue)
            {
                nic.alias = newValue;
                nic.ipAddress = XP::CIpAddress(address);
                m_ReRegisterPending.store(true, std::memory_order_release);
                break;
            }
        }
    }
    else if (label == "profilelistName" || label == "uploadFileStatus")
    {
        RemoteProfileProcessed(label, newValue);
    }
    else if (IsRegistrationSetting(label))
    {
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        Nmos::GeneralConfig_t& config = m_GeneralConfig;
        // A copy for the comparison at the end of this branch.
        const Nmos::GeneralConfig_t before = config;
        if (label == "nmosPort")
        {
            // A text that is no number keeps the port in use.
            config.httpPort = static_cast<uint16_t>(number(config.httpPort));
        }
        else if (label == "nmosUnicastDomain")
        {
            // Resolved as at the start, so "auto" gives the search domain again and does not count
            // as a change.
            config.unicastDomain = UnicastDomain(newValue);
        }
        else if (label == "nmosUnicastDns")
        {
            config.unicastDns = number(0) == 1;
        }
        else if (label == "nmosMulticastDns")
        {
            config.multicastDns = number(0) == 1;
        }
        else if (label == "nmosRegistrationMode")
        {
            config.manualRegistration =
                Translate(static_cast<RegistrationMode_e>(value.ToInt32(REGISTRATION_MODE_NONE))) ? 1 : 0;
        }
        else if (label == "nmosManualAddress")
        {
            config.registryAddress = newValue;
        }
        else if (label == "nmosManualPort")
        {
            config.registryPort = static_cast<uint16_t>(number(config.registryPort));
        }
        else if (label == "nmosName")
        {
            // Label and name of the node are the same text and change together.
            config.label = newValue;
            config.name = newValue;
        }
        else if (label == "ptpDomain")
        {
            config.domainNumber = static_cast<uint8_t>(number(config.domainNumber));
        }
        // Only a setting that changes what the node publishes re-registers. The name the node
        // made and wrote back at construction comes back here outside any transaction: taken as
        // a change, it was left pending for the next transaction of anyone (the first IS-05
        // activation's own writes), which then took the Node API down and up again.
        if (!(config == before))
        {
            m_ReRegisterPending.store(true, std::memory_order_release);
        }
    }
    // Called after the branch has released the configuration lock.
    if (reRegisterNow)
    {
        ReRegister();
    }
    // Every label goes into the queue, also those handled above, because they may feed tags or
    // fields of the records as well.
    InsertHandleVarsEvent(label, instance.ToString(), newValue);
}

bool NmosSubsystemController::IsRegistrationSetting(const std::string& label)
{
    // Has to agree with the branches in HandleEvent: a name that is missing here does not get
    // there, and one without a branch changes nothing.
    static const char* const SETTINGS[] = {"nmosPort",
                                           "nmosUnicastDomain",
                                           "nmosUnicastDns",
                                           "nmosMulticastDns",
                                           "nmosRegistrationMode",
                                           "nmosManualAddress",
                                           "nmosManualPort",
                                           "nmosName",
                                           "ptpDomain"};
    return std::find(std::begin(SETTINGS), std::end(SETTINGS), label) != std::end(SETTINGS);
}

bool NmosSubsystemController::AdapterAddressChanged(const CSF::COid& instance, const std::string& address)
{
    // Name and port number are read before the lock is taken. The name finds the interface,
    // because its position in the list changes when the chosen one is moved to the front.
    const std::string name = ReadText("networkadapterName", instance);
    const uint32_t index = ReadUInt("networkadapterIndex", instance);
    {
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        std::vector<Nmos::GeneralConfig_t::EthNic_t>& nics = m_GeneralConfig.nics;
        const auto nic =
            std::find_if(nics.begin(), nics.end(),
                         [&](const Nmos::GeneralConfig_t::EthNic_t& n) { return n.name == name; });
        // An adapter that was not there at construction is unknown to the node and causes no
        // re-registration.
        if (nic == nics.end())
        {
            return false;
        }
        nic->ipAddress = XP::CIpAddress(address);
    }
    // A port the FPGA does not have is refused there and logged.
    static_cast<void>(m_IpFpgaHal.SetMdnsLocalIp(index, XP::CIpAddress(address)));
    m_Logger.debug("nic:[%s] ip:[%s]", name.c_str(), address.c_str());
    return true;
}

void NmosSubsystemController::HandleCsfEvent(CSF::ICsfHandler::CsfEvent_e event)
{
    // Waiting for the end of the transaction turns several changed settings into one
    // re-registration.
    if (event != CSF::ICsfHandler::TransactionDone)
    {
        return;
    }
    // Taken whatever follows: a request made while the node is withdrawn or a host-name change
    // waits is dropped (that change re-registers itself).
    if (m_ReRegisterPending.exchange(false, std::memory_order_acq_rel) && CheckStartUpFlag() &&
        !m_HostnameChangePending.load(std::memory_order_acquire))
    {
        ReRegister();
    }
}

void NmosSubsystemController::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/,
                                        CSF::CServerDataEngine& /*engine*/)
{
    // Carries out operations on the node's own variables within the caller's transaction. Whatever
    // takes long or needs the network is queued or handed to the fetch.
    const std::string& label = op.Label();
    const std::string value = op.Value().ToString();
    if (label == "nmosRemoteProfileFtpPath")
    {
        m_RemoteProfilePath = value;
        DownloadRemoteProfile();
    }
    else if (label == "nmosdevicestreamConnect")
    {
        // Connecting waits for peers, so it is queued. The value 1 asks for a connection, and any
        // other value ends the remembered ones.
        NmosEvent_t event;
        event.eventKind = op.Value().ToUInt32(0) == 1 ? NMOS_EVENT_CONNECT_PEER : NMOS_EVENT_DISCONNECT_PEER;
        event.streamRow = op.Instance().ToString();
        InsertNmosEvent(event);
    }
    else if (label == "nmosTemporaryProfile")
    {
        // Any other text is the name of a profile to create. "NULL" deletes the one created last;
        // the name is remembered for that, and without one there is nothing to delete.
        if (value != "NULL")
        {
            CreateProfile(value);
            m_TemporaryProfileName = value;
        }
        else if (!m_TemporaryProfileName.empty())
        {
            DeleteProfile(m_TemporaryProfileName);
            m_TemporaryProfileName.clear();
        }
    }
    else if (label == "nmosLogLevel")
    {
        m_Nmos.SetNmosLogLevel(op.Value().ToUInt32(0));
    }
}

void NmosSubsystemController::ExecuteRowCreate(CSF::CRowS& row, CSF::CTxnS& /*txn*/,
                                               CSF::CServerDataEngine& /*engine*/)
{
    const std::string instance = row.Instance().ToString();
    const CSF::CParam& data = row.RowData();
    {
        XP::CMutex::CLock lock(m_DeviceMutex);
        // A known instance is refused without being marked as executed, since adding it again
        // would shift the positions.
        if (m_SerialCommandRows.count(instance) != 0)
        {
            m_Logger.error("The inst already exist, please make sure create a non-exist instance.");
            return;
        }
        Nmos::Tags_t& tags = m_Device.tags;
        // Four lists grow together: name, command, mode and instance at the same position describe
        // one serial command.
        tags[TagName(TAG_TYPE_DEVICE, TAG_RS232_CUSTOMER_CMD_NAME)].push_back(
            data.Get("serialcustomercmdName").ToString());
        tags[TagName(TAG_TYPE_DEVICE, TAG_RS232_CUSTOMER_RAW_CMD)].push_back(
            data.Get("serialcustomercmdRawCmd").ToString());
        tags[TagName(TAG_TYPE_DEVICE, TAG_RS232_CUSTOMER_HEX_MODE)].push_back(
            data.Get("serialcustomercmdHexMode").ToString());
        std::vector<std::string>& instances = tags[TagName(TAG_TYPE_DEVICE, TAG_RS232_CUSTOMER_INST)];
        instances.push_back(instance);
        // The new entry is the last one, so its position is the size minus 1.
        m_SerialCommandRows[instance] = instances.size() - 1;
        tags[TagName(TAG_TYPE_DEVICE, TAG_RS232_CUSTOMER_CMD_COUNT)] = {
            std::to_string(m_SerialCommandRows.size())};
    }
    // Queued after the device lock is released; the push takes it again on the event thread.
    InsertUpdateResourceEvent(Nmos::UPDATE_MODIFY, NMOS_RESOURCE_DEVICE, true);
    row.MarkExecuted();
}

void NmosSubsystemController::ExecuteRowDestroy(CSF::COpS& op, CSF::CTxnS& /*txn*/,
                                                CSF::CServerDataEngine& /*engine*/)
{
    const std::string instance = op.Instance().ToString();
    {
        XP::CMutex::CLock lock(m_DeviceMutex);
        const auto row = m_SerialCommandRows.find(instance);
        // An unknown instance has no position, so no list entry may be removed for it.
        if (row == m_SerialCommandRows.end())
        {
            m_Logger.error(
                "Tried to remove a non-exist instance, please make sure it exists before remove it.");
            return;
        }
        const uint64_t position = row->second;
        for (TagsKey_e key : {TAG_RS232_CUSTOMER_CMD_NAME, TAG_RS232_CUSTOMER_RAW_CMD,
                              TAG_RS232_CUSTOMER_HEX_MODE, TAG_RS232_CUSTOMER_INST})
        {
            std::vector<std::string>& list = m_Device.tags[TagName(TAG_TYPE_DEVICE, key)];
            // A list can be shorter than the others, so the position is checked for each one.
            if (list.size() > position)
            {
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(position));
            }
        }
        m_SerialCommandRows.erase(row);
        // The entries behind the gap move up by one, and their positions have to follow: with rows
        // at 0, 1 and 2, removing the middle one leaves the last at 1.
        for (auto& [other, otherPosition] : m_SerialCommandRows)
        {
            if (otherPosition > position)
            {
                --otherPosition;
            }
        }
        m_Device.tags[TagName(TAG_TYPE_DEVICE, TAG_RS232_CUSTOMER_CMD_COUNT)] = {
            std::to_string(m_SerialCommandRows.size())};
    }
    InsertUpdateResourceEvent(Nmos::UPDATE_MODIFY, NMOS_RESOURCE_DEVICE, true);
    op.MarkExecuted(true);
}

// ---- Remote and temporary profiles ----

void NmosSubsystemController::WriteProfileUpload(const std::string& name, const std::string& value)
{
    // Refused only without the "Upload" list, which the engine logs.
    static_cast<void>(m_DataEngine.UpdateVar(name, CSF::COid::Str2Oid(PROFILE_UPLOAD_ROW, false), value));
}

void NmosSubsystemController::DownloadRemoteProfile()
{
    // The status is reset before the fetch starts, so an old failure is not taken for the new
    // result.
    WriteProfileUpload("uploadFileStatus", PROFILE_DOWNLOAD_STARTED);
    // A refused start calls neither callback, so the failure is written here. A failure later on
    // comes through the callback given in the constructor.
    if (m_ProfileFetch.Start(m_RemoteProfilePath) == RemoteFetch::START_REFUSED)
    {
        WriteProfileUpload("uploadFileStatus", PROFILE_DOWNLOAD_FAILED);
    }
}

void NmosSubsystemController::RemoteProfileDownloaded(const RemoteFetch::Won_t& won)
{
    // Set before the writes below, because the processing they start can report back at once.
    m_RemoteProfilePending.store(true);
    WriteProfileUpload("uploadFilePath", won.localPath);
    WriteProfileUpload("uploadFileName", won.fileName);
    // Comes last, as it starts the processing, which needs the path and the name.
    WriteProfileUpload("uploadProcessFile", "1");
}

void NmosSubsystemController::RemoteProfileProcessed(const std::string& label, const std::string& value)
{
    // The profile list changes, or the processing took the file (a profile of a name already
    // listed leaves the list as it was): the downloaded profile is applied once.
    const bool taken =
        label == "profilelistName" || CSF::CParam(value).ToUInt32(0) == CSF::CCsfServer::FILE_STATUS_TAKEN;
    // Two reports can announce the same profile. The exchange lets the first one queue the event
    // and the second find nothing pending; it is not touched while the file has not been taken.
    if (taken && m_RemoteProfilePending.exchange(false))
    {
        NmosEvent_t event;
        event.eventKind = NMOS_EVENT_APPLY_REMOTE_PROFILE;
        InsertNmosEvent(event);
    }
}

void NmosSubsystemController::ApplyRemoteProfile()
{
    // The profile is named after its file without the extension, so "room1.cfg" is applied as
    // "room1".
    const std::string fileName = ReadText("uploadFileName", CSF::COid::Str2Oid(PROFILE_UPLOAD_ROW, false));
    SendProfileOp("profileApplyProfile", XP::CFs::RemoveExtension(fileName));
}

void NmosSubsystemController::CreateProfile(const std::string& name)
{
    SendProfileOp("profileCreateProfile", name);
}

void NmosSubsystemController::DeleteProfile(const std::string& name)
{
    SendProfileOp("profileDeleteProfile", name);
}

void NmosSubsystemController::SendProfileOp(const std::string& operation, const std::string& name)
{
    // A refusal (a name the profile service does not take) is the client's answer there; the
    // node has nobody to tell.
    CSF::CCsfClient client(DATA_CLIENT_USER, DATA_CLIENT_TIMEOUT_MS);
    const CSF::CRet result = client.SendOp(CSF::CDataEngine::DB_AUTH_USER, operation, ".0", name);
    if (!result.Success())
    {
        m_Logger.warn("%s(%s): %s", operation.c_str(), name.c_str(), result.Message().c_str());
    }
}

// ---- The event queue ----

void NmosSubsystemController::InsertNmosEvent(const NmosEvent_t& event)
{
    // Copied before the lock: the producers contend only for the move into the queue.
    NmosEvent_t copy = event;
    {
        std::lock_guard<std::mutex> lock(m_EventMutex);
        // The copy is moved in, so the lock is held just briefly even for a large peer report.
        m_Events.push_back(std::move(copy));
    }
    m_EventCondition.notify_all();
}

void NmosSubsystemController::InsertReceiveP2pInfoEvent(const Nmos::NmosBroadcaster::P2pStatus_t& status)
{
    NmosEvent_t event;
    event.eventKind = NMOS_EVENT_P2P_INFO;
    // The whole report is copied, because it is used after the library's call has returned.
    event.p2pStatus = status;
    InsertNmosEvent(event);
}

void NmosSubsystemController::InsertResourceStatusEvent(const Nmos::NmosBroadcaster::ResourceStatus_t& status)
{
    // Like the peer reports, an activation is copied and handled later in the order it arrived.
    NmosEvent_t event;
    event.eventKind = NMOS_EVENT_RESOURCE_STATUS;
    event.resourceStatus = status;
    InsertNmosEvent(event);
}

void NmosSubsystemController::InsertHandleVarsEvent(const std::string& label, const std::string& instance,
                                                    const std::string& value)
{
    NmosEvent_t event;
    event.eventKind = NMOS_EVENT_VARS_CHANGED;
    event.varLabel = label;
    // Stored as an instance; CarryOut turns it back into text, which gives the same normal form
    // for every source.
    event.varInstance = CSF::COid(instance);
    event.varValue = value;
    InsertNmosEvent(event);
}

void NmosSubsystemController::InsertUpdateResourceEvent(Nmos::Update_e update, NmosResourceType_e type,
                                                        bool tagsOnly)
{
    // Holds no data of the resource itself, so several of these in a row send the same current
    // state.
    NmosEvent_t event;
    event.eventKind = NMOS_EVENT_UPDATE_RESOURCE;
    event.updateKind = update;
    event.resourceType = type;
    event.tagsOnly = tagsOnly;
    InsertNmosEvent(event);
}

void NmosSubsystemController::InsertPrivateCtlEvent(const std::string& ip, const std::string& port,
                                                    const std::string& message)
{
    // Address and port are fixed at this point: a peer change before the event is carried out does
    // not redirect the message.
    NmosEvent_t event;
    event.eventKind = NMOS_EVENT_PRIVATE_CTL;
    event.peerIp = ip;
    event.peerPort = port;
    event.message = message;
    InsertNmosEvent(event);
}

void NmosSubsystemController::ClearNmosEvent()
{
    // The queue is swapped out and destroyed after the lock is released, so freeing many events
    // does not hold up others.
    std::deque<NmosEvent_t> dropped;
    {
        std::lock_guard<std::mutex> lock(m_EventMutex);
        dropped.swap(m_Events);
    }
    m_EventCondition.notify_all();
}

bool NmosSubsystemController::HandleNmosEvent()
{
    // Takes one event from the front and carries it out. The lock is released meanwhile, so
    // producers and the handlers themselves can queue more.
    NmosEvent_t event;
    {
        std::unique_lock<std::mutex> lock(m_EventMutex);
        m_EventCondition.wait(lock, [this] { return m_StopEvents || !m_Events.empty(); });
        // Looked at before the queue: what is still waiting when the node stops is not carried
        // out.
        if (m_StopEvents)
        {
            return false;
        }
        event = std::move(m_Events.front());
        m_Events.pop_front();
        // Marks an event that has left the queue but is not finished; an empty queue alone does
        // not mean that the work is done.
        m_EventUnderWay = true;
    }
    CarryOut(event);
    {
        std::lock_guard<std::mutex> lock(m_EventMutex);
        m_EventUnderWay = false;
    }
    // Wakes whoever waits for the queue to be empty and idle.
    m_EventCondition.notify_all();
    return true;
}

void NmosSubsystemController::CarryOut(const NmosEvent_t& event)
{
    // The kinds whose handlers read or write the data model.
    std::optional<CSF::CEngineAttach> attached;
    // A range over the enumeration, so the order of the kinds matters: a new kind whose handler
    // uses the data model has to be placed between these two.
    if (event.eventKind >= NMOS_EVENT_REREGISTER && event.eventKind <= NMOS_EVENT_VARS_CHANGED)
    {
        // Lasts until the function returns, and so covers the whole handler.
        attached.emplace();
    }
    switch (event.eventKind)
    {
        case NMOS_EVENT_CONNECT_PEER:
            // The old connections end before the new ones are made. In the other order the
            // remembered streams would already be the new ones, and those would be disconnected.
            DisconnectAllStreams();
            ConnectToAllStreams(event.streamRow, true);
            break;
        case NMOS_EVENT_DISCONNECT_PEER:
            DisconnectAllStreams();
            break;
        case NMOS_EVENT_REREGISTER:
            m_Logger.debug("ExecuteReRegister");
            ExecuteReRegister();
            break;
        case NMOS_EVENT_APPLY_REMOTE_PROFILE:
            m_Logger.debug("ApplyRemoteProfile");
            ApplyRemoteProfile();
            break;
        case NMOS_EVENT_P2P_INFO:
            m_Logger.debug("ReceiveP2pInfo");
            ReceiveP2pInfo(event.p2pStatus);
            break;
        case NMOS_EVENT_RESOURCE_STATUS:
            m_Logger.debug("ReceiveResourceStatus");
            ReceiveResourceStatus(event.resourceStatus);
            break;
        case NMOS_EVENT_VARS_CHANGED:
            // Leads to the collected pushes in HandleVarsEvent, so one event gives at most one
            // update per record.
            HandleVarsEvent(event.varLabel, event.varInstance.ToString(), event.varValue);
            break;
        case NMOS_EVENT_UPDATE_RESOURCE:
            m_Logger.debug("Update Resource");
            // Takes the device from m_Device at this moment; the event says just what kind of
            // update to send.
            UpdateResource(event.updateKind, event.resourceType, event.tagsOnly);
            break;
        case NMOS_EVENT_PRIVATE_CTL:
            // Needs no access to the data model, as the event brings the address, the port and the
            // text.
            SendPrivateCtlHttpReq(event.peerIp, event.peerPort, event.message);
            break;
        default:
            break;
    }
}
