#pragma once
// The NMOS node of the unit. It owns the library node (Nmos::NmosConfigurator), every record it
// hands that node (the node configuration, the device, the senders, receivers and IS-11
// resources), the group "Nmos" with the lists "NmosDevice" and "NmosDeviceStream", and the
// event queue with its thread "NMOS-EVENT-PROC". The server root builds it, links its two
// delegates and three notices, calls Start once and destroys it last.
//
// Life: the constructor reads the node configuration from the data model, programs the FPGA's
// mDNS addresses and receive filter, hands the configuration to the library and subscribes the
// library's four reports. Start waits (a retry every 1000 ms on the main schedule) until the
// NMOS interface (nmosNic) has carrier, then builds the records, publishes them when
// nmosStartup is 1 and runs the event thread. ReRegister asks for a full re-registration
// (stop, remove, rebuild, add, start), run on the event thread 800 ms after the last request
// while the interface has carrier, re-checked every 1000 ms while it has none.
//
// Never: a producer (library report, data-model notice, timer, another controller's notice)
// waits for NMOS work; it copies its data into an event and returns. Nothing queued runs before
// Start has found carrier. A failed library call or data-model write changes nothing here.
//
// The data model reaches it through the group's operations (ExecuteOp), the ends of client
// transactions (HandleCsfEvent), the watched variables (HandleEvent), the serial bridge's
// custom-command rows and the port validator (NmosValidator); registration settings changed in
// one transaction re-register once, at its end. A remote profile is fetched by RemoteFetch, handed
// to the upload row "Profile" and applied once the processing took it.
//
// Threads: construction, the first Start and destruction on the server's start-up thread; the
// retries and the debounce timer on the main schedule; the data model's calls on the engine's
// thread; a profile download's end on its own thread; queued events on "NMOS-EVENT-PROC"; the
// library's reports on the library's thread; notices of other controllers on their threads.
// Locks, taken only in this order: m_DeviceMutex, then m_ConfigMutex or m_EventMutex;
// m_PeerMutex and m_ScheduleMutex alone. None is held while the library delivers a report to
// this object.
//
// Peers: the library's peer reports are mirrored on the event thread into "NmosDevice" (one row
// per peer unit) and "NmosDeviceStream" (one row per peer video stream), with the peer maps the
// connections to peer streams read. Only reports whose peer keys and stream ids are in the
// library's dotted form are mirrored: anything else could make an odd row instance.
// A trip to keep clear of: the mirror holds m_PeerMutex (re-entrant) across its data-model
// client writes (CCsfClient::SendOp), and such a write waits until the engine thread has stored
// it. That is safe only while no data-model handler of this node (they run on the engine thread)
// takes m_PeerMutex, and no client write is made with m_DeviceMutex held (the row handlers take
// it); keep both so. The destructor cancels the pending retries and timer and waits for one under way,
// so the main schedule may still run while the controller goes.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "csf/COid.h"
#include "csf/CParam.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "formats/IpmxCommon.h"
#include "formats/UnitTypes.h"
#include "nmos/NmosBroadcaster.h"
#include "nmos/NmosConfigurator.h"
#include "nmos/NmosRecords.h"
#include "nmos/NmosValidator.h"
#include "server/RemoteFetch.h"
#include "xp/CDelegate.h"
#include "xp/CMutex.h"
#include "xp/CSchedule.h"
#include "xp/CThread.h"
#include "xp/CUncopyable.h"

namespace CSF
{
class CCsfServer;
class CServerDataEngine;
}  // namespace CSF
namespace log4cpp
{
class Category;
}
class IpFpgaHal;

class NmosSubsystemController : public CSF::IManagedEventSink,
                                public CSF::ICsfHandler,
                                private XP::CUncopyable
{
public:
    // How long a private-control request may take, whole.
    static constexpr long PRIVATE_CTL_TIMEOUT_S = 5;

    // The group of a tag: device tags stand on the device, the others on senders and receivers.
    enum TagType_e
    {
        TAG_TYPE_DEVICE = 0,
        TAG_TYPE_STREAM = 1,
        TAG_TYPE_VIDEO = 2,
        TAG_TYPE_AUDIO = 3,
    };

    // One key per tag of the vocabulary, the device tags first, then the stream, video and audio
    // tags, each group in the order the node publishes them.
    enum TagsKey_e
    {
        // TAG_TYPE_DEVICE
        TAG_DEVICE_UNIT_MODEL = 0,
        TAG_DEVICE_TYPE = 1,
        TAG_DEVICE_NMOS_NAME = 2,
        TAG_DEVICE_NMOS_INTERFACE = 3,
        TAG_DEVICE_NMOS_IP_ADDRESS = 4,
        TAG_DEVICE_UID_CTL = 5,
        TAG_DEVICE_ECONOMY_MODE = 6,
        TAG_DEVICE_OUTPUT_CTL = 7,
        TAG_DEVICE_TEST_MODE_CTL = 8,
        TAG_DEVICE_DNS_SERVER = 9,
        TAG_DEVICE_TRAFFIC_FLOW_MODE = 10,
        TAG_DEVICE_CONTROL_NIC = 11,
        TAG_DEVICE_DANTE_NAME = 12,
        TAG_DEVICE_DANTE_NIC = 13,
        TAG_DEVICE_USB_NIC = 14,
        TAG_DEVICE_SERIAL_NIC = 15,
        TAG_DEVICE_VERSION = 16,
        TAG_DEVICE_NETWORK_COUNT = 17,
        TAG_DEVICE_USB_IP_CONNECTION_STATUS = 18,
        TAG_DEVICE_USBDEVICE_PRODUCT_COUNT = 19,
        TAG_DEVICE_USBDEVICE_PRODUCT = 20,
        TAG_DEVICE_USB_SUBSCRIPTION_ID = 21,
        TAG_DEVICE_SERIAL_IP_CONNECTION_STATUS = 22,
        TAG_DEVICE_SERIAL_SUBSCRIPTION_ID = 23,
        TAG_DEVICE_REMOTE_UPGRADE_FILE_STATUS = 24,
        TAG_DEVICE_REMOTE_UPGRADE_STAGE = 25,
        TAG_DEVICE_REMOTE_UPGRADE_PROGRESS = 26,
        TAG_DEVICE_REMOTE_PROFILE_FILE_STATUS = 27,
        TAG_DEVICE_REMOTE_PROFILE_APPLY_STATE = 28,
        TAG_DEVICE_REMOTE_PROFILE_REBOOT = 29,
        TAG_DEVICE_PREVIEW_STATUS = 30,
        TAG_DEVICE_IGMP_VERSION = 31,
        TAG_DEVICE_CONNECT_TRIGGER = 32,
        TAG_DEVICE_SUPPORT_KVM = 33,
        TAG_DEVICE_SUPPORT_RS232 = 34,
        TAG_NETWORK_INTERFACE_NAME = 35,
        TAG_NETWORK_INTERFACE_MODE = 36,
        TAG_NETWORK_INTERFACE_IP_ADDRESS = 37,
        TAG_NETWORK_INTERFACE_SUBNET_MASK = 38,
        TAG_NETWORK_INTERFACE_GATEWAY = 39,
        TAG_NETWORK_INTERFACE_LINK_SPEED = 40,
        TAG_NETWORK_INTERFACE_RX_BITRATE = 41,
        TAG_NETWORK_INTERFACE_TX_BITRATE = 42,
        TAG_NETWORK_INTERFACE_INST = 43,
        TAG_HDMI_OUTPUT_STATE = 44,
        TAG_HDMI_CEC_STANDARD_COMMAND = 45,
        TAG_HDMI_CEC_CUSTOM_COMMAND = 46,
        TAG_HDMI_EDID_MODE = 47,
        TAG_HDMI_HDR = 48,
        TAG_HDMI_HDR_PASS_THROUGH = 49,
        TAG_HDMI_OUTPUT_SWITCHING = 50,
        TAG_HDMI_OUTPUT_TIMEOUT = 51,
        TAG_HDMI5V_OUTPUT_CLOSE_TIMEOUT = 52,
        TAG_HDMI_INPUT_AUDIO_TYPE = 53,
        TAG_HDMI_INPUT_AUDIO_BIT_DEPTH = 54,
        TAG_HDMI_INPUT_AUDIO_SAMPLE_RATE = 55,
        TAG_HDMI_INPUT_AUDIO_CHANNEL_NUMBER = 56,
        TAG_HDMI_VOLUME = 57,
        TAG_HDMI_AUDIO_MUTE = 58,
        TAG_HDMI_INPUT_CONNECTION_STATUS = 59,
        TAG_HDBT_PSE_ENABLE = 60,
        TAG_HDBT_PSE_MODE_SELECT = 61,
        TAG_HDBT_CONNECT_LINK_SPEED_STATUS = 62,
        TAG_HDBT_CONNECT_LINK_STATUS = 63,
        TAG_RS232_STATE = 64,
        TAG_RS232_SPEED = 65,
        TAG_RS232_DATA_BITS = 66,
        TAG_RS232_STOP_BITS = 67,
        TAG_RS232_FLOW_CTL = 68,
        TAG_RS232_PARITY = 69,
        TAG_RS232_HEX_MODE = 70,
        TAG_RS232_CUSTOMER_CMD_NAME = 71,
        TAG_RS232_CUSTOMER_RAW_CMD = 72,
        TAG_RS232_CUSTOMER_HEX_MODE = 73,
        TAG_RS232_CUSTOMER_INST = 74,
        TAG_RS232_CUSTOMER_CMD_COUNT = 75,
        TAG_RS232_READ_DATA_TIMEOUT = 76,
        TAG_RS232_CLIENT_PORT = 77,
        TAG_VIDEO_WALL_MATRIX_SIZE = 78,
        TAG_VIDEO_WALL_PANEL_ID = 79,
        TAG_VIDEO_WALL_PANEL_RESOLUTION = 80,
        TAG_VIDEO_WALL_PANEL_FRAMERATE = 81,
        TAG_VIDEO_WALL_PANEL_ROTATION = 82,
        TAG_VIDEO_WALL_LEFT_PIXELS = 83,
        TAG_VIDEO_WALL_RIGHT_PIXELS = 84,
        TAG_VIDEO_WALL_TOP_PIXELS = 85,
        TAG_VIDEO_WALL_BOTTOM_PIXELS = 86,
        TAG_VIDEOWALL_MODE = 87,
        TAG_ANALOG_AUDIO_DIRECTION = 88,
        TAG_ANALOG_AUDIO_STATE = 89,
        TAG_ANALOG_AUDIO_SOURCE_SELECTION = 90,
        TAG_ANALOG_AUDIO_VOLUME = 91,
        TAG_ANALOG_AUDIO_MUTE = 92,
        TAG_DANTE_AUDIO_OUTPUT_STATE = 93,
        TAG_DANTE_AUDIO_SOURCE_SELECT = 94,
        TAG_DANTE_INPUT_SAMPLE_RATE = 95,
        TAG_DANTE_INPUT_CHANNELS = 96,
        TAG_DANTE_AUDIO_STREAM_VOLUME = 97,
        TAG_DANTE_AUDIO_MUTE = 98,
        TAG_DAISY_CHAIN_ENABLE = 99,
        TAG_DAISY_CHAIN_BASE_CONNECTOR = 100,
        TAG_DAISY_CHAIN_BRIDGED_CONNECTOR = 101,
        TAG_DAISY_CHAIN_TRAFFIC_FORWARD_MODE = 102,
        // TAG_TYPE_STREAM
        TAG_STREAM_TYPE = 103,
        TAG_STREAM_INTERFACE = 104,
        TAG_STREAM_DST_IP_ADDRESS = 105,
        TAG_STREAM_DST_PORT = 106,
        TAG_STREAM_STATE = 107,
        TAG_STREAM_LINK_STATUS = 108,
        TAG_STREAM_MODE = 109,
        TAG_STREAM_INST = 110,
        TAG_STREAM_MULTICAST_ADDRESS_ASSIGN_MODE = 111,
        // TAG_TYPE_VIDEO
        TAG_VIDEO_INPUT_SELECTION = 112,
        TAG_VIDEO_STREAM_OUTPUT_STATE = 113,
        TAG_VIDEO_CODEC_STATE = 114,
        TAG_VIDEO_STREAM_CODEC = 115,
        TAG_VIDEO_STREAM_COLOR_MODE = 116,
        TAG_VIDEO_STREAM_CHROMA_FORMAT = 117,
        TAG_VIDEO_STREAM_COLOR_DEPTH = 118,
        TAG_VIDEO_STREAM_INPUT_CHROMA_FORMAT_STATUS = 119,
        TAG_VIDEO_STREAM_INPUT_COLOR_DEPTH_STATUS = 120,
        TAG_VIDEO_STREAM_CHROMA_FORMAT_STATUS = 121,
        TAG_VIDEO_STREAM_COLOR_DEPTH_STATUS = 122,
        TAG_VIDEO_STREAM_BIT_RATE_MODE = 123,
        TAG_VIDEO_STREAM_PROFILE_MODE = 124,
        TAG_VIDEO_STREAM_BPP = 125,
        TAG_VIDEO_STREAM_RESOLUTION = 126,
        TAG_VIDEO_STREAM_OUTPUT_FORMAT_MODE = 127,
        TAG_VIDEO_STREAM_OUTPUT_MANUAL_RESOLUTION = 128,
        TAG_VIDEO_STREAM_OUTPUT_MANUAL_FRAME_RATE = 129,
        TAG_VIDEO_STREAM_SWITCHING_MODE = 130,
        TAG_VIDEO_STREAM_SWITCHING_DISPLAY = 131,
        TAG_VIDEO_STREAM_BITRATE = 132,
        TAG_VIDEO_STREAM_ASPECT_RATIO_MODE = 133,
        TAG_VIDEO_IP_INPUT_STREAM_TYPE = 134,
        TAG_VIDEO_DECODE_MODE = 135,
        TAG_VIDEO_DECODE_SRC_QUEUE_CACHING_MS = 136,
        TAG_VIDEO_ENCODE_MODE = 137,
        // TAG_TYPE_AUDIO
        TAG_AUDIO_INPUT_SELECTION = 138,
        TAG_AUDIO_STREAM_TYPE = 139,
        TAG_AUDIO_STREAM_BIT_DEPTH = 140,
        TAG_AUDIO_STREAM_SAMPLE_RATE = 141,
        TAG_AUDIO_STREAM_CHANNEL_NUMBER = 142,
        TAG_AUDIO_STREAM_VOLUME = 143,
        TAG_AUDIO_STREAM_MUTE = 144,
        TAG_AUDIO_CODEC_STATE = 145,
        TAG_AUDIO_CODEC_MODE = 146,
        TAG_AUDIO_MANUAL_CODEC_TYPE = 147,
        TAG_AUDIO_MANUAL_CODEC_PROFILE = 148,
        TAG_AUDIO_MANUAL_CODEC_BITRATE = 149,
        TAG_AUDIO_CODEC_STATUS = 150,
        TAG_AUDIO_INPUT_SOURCE_TYPE = 151,
        TAG_AUDIO_INPUT_CODEC_TYPE = 152,
        TAG_AUDIO_INPUT_CODEC_PROFILE = 153,
        TAG_AUDIO_OUTPUT_CODEC_TYPE = 154,
        TAG_AUDIO_OUTPUT_CODEC_PROFILE = 155,
        TAG_AUDIO_IP_INPUT_STREAM_TYPE = 156,
        TAGS_KEY_COUNT = 157,
    };

    // The tag vocabulary, built at program load and only read afterwards: the name of every tag
    // under its group, and for the tags fed by a variable the feeding variable (a name without
    // instance) of each unit mode, "" where none feeds it in that mode.
    using TagsKeyMap_t = std::map<TagType_e, std::map<TagsKey_e, std::string>>;
    using TagsRegisterMap_t = std::map<TagType_e, std::map<TagsKey_e, std::map<UnitMode_e, std::string>>>;
    static const TagsKeyMap_t m_TagsKeyMap;
    static const TagsRegisterMap_t m_TagsRegisterMap;
    // Lookups that never insert: "" for a group, key or unit mode without an entry.
    static const std::string& TagName(TagType_e type, TagsKey_e key);
    static const std::string& TagVariable(TagType_e type, TagsKey_e key, UnitMode_e mode);

    // The program's format codes as the library's: a width or height the library does not list
    // is sent as the 4K one; a frame rate outside 1 to 10 as 30 Hz (4); RGB 3, 4:2:0 2, 4:2:2 1,
    // anything else 0; interlaced 1; 10 and 12 bits 10, anything else 8; BT.601 0, BT.2020 2,
    // anything else 1 (BT.709).
    static uint32_t TranslateWidth(int width);
    static uint32_t TranslateHeight(int height);
    static uint32_t Translate(VideoFrameRate_e rate);
    static uint32_t Translate(VideoChromaFormat_e chroma);
    static uint32_t Translate(VideoScanType_e scan);
    static uint32_t Translate(VideoColorDepth_e depth);
    uint32_t GetTranslatedColorimetry(Colorimetry_e colorimetry) const;
    // A bit rate in kbit/s, rounded up, from the text of a rate in bit/s; rates beyond 32 bits of
    // kbit/s are clamped, text that is no number gives 0.
    static uint32_t BitrateKbps(const std::string& bitsPerSecond);

    // The resource a kind-7 event concerns; only the device is acted on.
    enum NmosResourceType_e
    {
        NMOS_RESOURCE_DEVICE = 0,
        NMOS_RESOURCE_SENDER = 1,
        NMOS_RESOURCE_RECEIVER = 2,
    };

    // nmosRegistrationMode.
    enum RegistrationMode_e
    {
        REGISTRATION_MODE_NONE = 0,
        REGISTRATION_MODE_AUTO = 1,
        REGISTRATION_MODE_MANUAL = 2,
    };
    // True exactly for the mode that uses the manual registry address.
    static bool Translate(RegistrationMode_e mode) { return mode == REGISTRATION_MODE_MANUAL; }

    // Whether a peer stream is a sender or a receiver.
    enum NmosStreamType_e
    {
        NMOS_STREAM_TYPE_SENDER = 1,
        NMOS_STREAM_TYPE_RECEIVER = 2,
    };
    // The IP group a peer stream belongs to.
    enum StreamChannel_e
    {
        STREAM_CHANNEL_NONE = 0,  // not decided yet
        STREAM_CHANNEL_IPMX = 1,
        STREAM_CHANNEL_AVC_HEVC = 2,
    };

    // The first transport leg of a mirrored peer sender; changed: it differs from the one seen
    // before and no IP input row has taken it yet.
    struct StreamP2pInfo_t
    {
        std::string ipAddress;
        std::string port;
        bool changed = false;
    };

    enum NmosEventKind_e
    {
        NMOS_EVENT_CONNECT_PEER = 0,
        NMOS_EVENT_DISCONNECT_PEER = 1,
        NMOS_EVENT_REREGISTER = 2,
        NMOS_EVENT_APPLY_REMOTE_PROFILE = 3,
        NMOS_EVENT_P2P_INFO = 4,
        NMOS_EVENT_RESOURCE_STATUS = 5,
        NMOS_EVENT_VARS_CHANGED = 6,
        NMOS_EVENT_UPDATE_RESOURCE = 7,
        NMOS_EVENT_PRIVATE_CTL = 8,
    };

    // One queued piece of work; each kind uses only its own fields.
    struct NmosEvent_t
    {
        int32_t eventKind = -1;
        std::string streamRow;                                   // 0: the NmosDeviceStream row written
        std::string varLabel;                                    // 6
        CSF::COid varInstance;                                   // 6
        std::string varValue;                                    // 6
        Nmos::NmosBroadcaster::ResourceStatus_t resourceStatus;  // 5
        Nmos::NmosBroadcaster::P2pStatus_t p2pStatus;            // 4
        Nmos::Update_e updateKind = Nmos::UPDATE_MODIFY;         // 7
        NmosResourceType_e resourceType = NMOS_RESOURCE_DEVICE;  // 7
        bool tagsOnly = false;                                   // 7
        std::string peerIp;                                      // 8
        std::string peerPort;                                    // 8
        std::string message;                                     // 8
    };

    NmosSubsystemController(CSF::CCsfServer& server, XP::CSchedule& schedule, IpFpgaHal& ipFpga);
    ~NmosSubsystemController() override;

    // Once, after the links: waits for carrier, publishes, runs the event thread.
    void Start();

    // The encoder's status values (variable, instance, value): queued as a variable change.
    void ProcessVarsEvent(const std::string& label, const std::string& instance, const std::string& value);
    // Asks the peer transmitter of the last connection for a new GOP (queued).
    void SendPrivateCtl();
    // The receiver's set of local USB devices changed (the USB/IP server's thread): the device's
    // USB product tags are rebuilt from the "UsbDevice" rows and the device pushed (queued).
    void UpdateUsbIpServerStatus();

    // The full path of the EDID library entry of an "EdidInfoList" row instance, "" when the
    // argument or the row's file name is empty. The file need not exist.
    [[nodiscard]] std::string GetEdidFilePath(const std::string& instance) const;

    // One value of a peer's stored tags: tags maps an id to the text of its JSON tag object.
    // "" for a missing id, text that is no JSON object, a missing member or an index past the
    // end of an array member; a member that is no array is returned whatever the index. The text
    // comes from other units over the network and is never trusted.
    [[nodiscard]] static std::string GetValueFromTags(const std::map<std::string, std::string>& tags,
                                                      const std::string& name, const std::string& key,
                                                      uint64_t index);

    // Each returns the subscriber count afterwards; an unsubscription removes the first equal
    // functor. A peer asked for a new GOP of the encoder; an NMOS controller changed the IS-11
    // constraints (the EDID file to apply). Both fire on the library's thread.
    size_t SubscribeRestartEncoderStreamGop(const XP::CFunctor<void()>& functor);
    size_t UnsubscribeRestartEncoderStreamGop(const XP::CFunctor<void()>& functor);
    size_t SubscribeApplyEdid(const XP::CFunctor<void(const std::string&)>& functor);
    size_t UnsubscribeApplyEdid(const XP::CFunctor<void(const std::string&)>& functor);

    // A watched variable changed (engine thread): the node configuration and the remote-profile
    // flag take it, then it is queued as a variable change.
    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldValue,
                     const std::string& newValue, const CSF::CParam& param) override;
    // The end of a client transaction: one re-registration for all its registration changes
    // while the node is published and no host-name change waits.
    void HandleCsfEvent(CSF::ICsfHandler::CsfEvent_e event) override;
    // A client wrote a variable of the node's tables: remote and temporary profiles, peer
    // connections, the library's print level.
    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    // Rows of the serial bridge's custom commands, mirrored into the device's rs232Customer tags.
    void ExecuteRowCreate(CSF::CRowS& row, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void ExecuteRowDestroy(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;

private:
    friend class NmosSubsystemControllerTestPeer;

    using AdapterRow_t = std::pair<std::string, CSF::CParam>;
    // A mirrored peer stream: peer key, stream type, channel, device id, media type.
    using PeerStream_t =
        std::tuple<std::string, NmosStreamType_e, StreamChannel_e, std::string, Nmos::MediaType_e>;

    // Data-model reads as the system's user; 0 or "" when missing.
    uint32_t ReadUInt(const std::string& name, const CSF::COid& instance) const;
    std::string ReadText(const std::string& name, const CSF::COid& instance) const;

    // Start-up and re-registration.
    bool CheckStartUpFlag();
    bool CheckNicStatus();
    void ReRegister();
    void InsertNmosReRegisterEvent();
    void ExecuteReRegister();
    // Runs a job of the main schedule unless the destructor has begun; the destructor waits
    // for one under way.
    void RunScheduled(void (NmosSubsystemController::*job)());
    void PostScheduled(XP::CSchedule::CEvent& event, void (NmosSubsystemController::*job)(),
                       uint32_t delayMs);

    // The library's resources: every record of the maps, in map order, with every flag false.
    void PushSenders(Nmos::Update_e update);
    void PushReceivers(Nmos::Update_e update);
    void AddSender();
    void RemoveSender();
    void AddReceiver();
    void RemoveReceiver();
    void AddInput();
    void AddOutput();
    // The device, then every sender, receiver, input and output.
    void AddDevice();
    // Every sender and receiver, then the device.
    void RemoveDevice();
    void UpdateResource(Nmos::Update_e update, NmosResourceType_e type, bool tagsOnly);
    // The device record with its tags, the unit's own "NmosDevice" row and, by unit mode, the
    // senders or receivers and the IS-11 input or output, from one snapshot of the list tables.
    void DeviceConfig();
    // The IS-11 HDMI inputs ("HdmiInput") with their effective EDID, and the HDMI outputs
    // ("HdmiOutput"): the first build of a row adds it, later builds modify it.
    void NmosInputConfig();
    void NmosOutputConfig();
    // A device tag's variable changed: the tag takes the value (a network adapter's list entry,
    // a custom command's position, else the one value) and the device is pushed, tags only. Of
    // the bit-rate changes of all adapters only every fifth is applied. m_DeviceMutex is taken.
    void UpdateDeviceTag(const std::string& name, const std::string& instance, const std::string& value,
                         TagsKey_e key);
    // A stream tag's variable changed: routed by the stream type digit of the row instance.
    void UpdateStreamTag(const std::string& name, const CSF::COid& instance, const std::string& value,
                         TagsKey_e key);
    // The ids that tie the receiver's USB and RS-232 extensions to the peer unit they connect
    // to (nothing on a transmitter); m_PeerMutex is taken (callers may hold it already).
    void UpdateUsbSubscriptionId();
    void UpdateSerialSubscriptionId();
    void UpdateSubscriptionId(const char* enable, const char* peerAddress, const char* written);

    // The peer mirror (event thread; m_PeerMutex held throughout, taken again by nested calls).
    // A report with an id outside the library's dotted form is dropped with one log line.
    void ReceiveP2pInfo(const Nmos::NmosBroadcaster::P2pStatus_t& status);
    // One stream of a unit (peer mode 1 or 2): a new one inserted, a known one updated;
    // oldStreams loses the keys of the known streams that came again.
    void MirrorStream(const std::string& peerKey, const Nmos::NmosBroadcaster::DeviceInfo_t& unit,
                      const Nmos::NmosBroadcaster::StreamInfo_t& stream, NmosStreamType_e type, bool newUnit,
                      std::map<std::string, PeerStream_t>& oldStreams, std::vector<std::string>& reconnect);
    // The row of a stream key, its m_StreamP2pInfo entry and its m_PeerStreams entry go.
    void ForgetPeerStream(const std::string& streamKey, Nmos::MediaType_e mediaType);
    void InsertVideoStreamToDb(const std::string& peerKey, const Nmos::NmosBroadcaster::DeviceInfo_t& unit,
                               const Nmos::NmosBroadcaster::StreamInfo_t& stream, NmosStreamType_e type,
                               StreamChannel_e& channel, std::vector<std::string>& reconnect);
    void UpdateVideoStreamDb(const Nmos::NmosBroadcaster::DeviceInfo_t& unit,
                             const Nmos::NmosBroadcaster::StreamInfo_t& stream);
    void InsertAudioStream(const Nmos::NmosBroadcaster::DeviceInfo_t& unit,
                           const Nmos::NmosBroadcaster::StreamInfo_t& stream, StreamChannel_e& channel,
                           std::vector<std::string>& reconnect);
    void InsertAncStream(const Nmos::NmosBroadcaster::DeviceInfo_t& unit,
                         const Nmos::NmosBroadcaster::StreamInfo_t& stream, StreamChannel_e& channel,
                         std::vector<std::string>& reconnect);
    // On a receiver, the path-1 IP input rows of the remembered connections follow their peer
    // sender's moved first leg (client writes, m_PeerMutex held).
    void UpdateP2pInfoToDevice();
    // Connections to peer streams (event thread; no data model, no m_DeviceMutex): by the
    // NmosDeviceStream row instance (stream key) a client wrote. The library carries a request out
    // later and reports its activation like any other; so that the next request finds what this
    // one asked for, each step remembers the connection itself (a disconnection remembers none)
    // and notes the activation it awaits (ExpectOwnActivation). DisconnectStream says whether it
    // asked the library for anything.
    void ConnectToAllStreams(const std::string& streamKey, bool flag);
    void ConnectToSingleStream(const std::string& streamKey, bool flag);
    [[nodiscard]] bool DisconnectStream(const std::string& streamKey);
    void DisconnectAllStreams();
    // m_PeerMutex held: the remembered connection of a media or stream type 1 video, 2 audio,
    // 3 data (the ancillary one for any other).
    CSF::COid& RememberedConnection(uint32_t type);
    // m_PeerMutex held: the activation report awaited for a request about the own resource name:
    // its master enable (none when the request leaves it as it is) and connected peer stream id
    // ("" for a disconnection).
    void ExpectOwnActivation(const std::string& name, std::optional<bool> enable, const std::string& streamId);
    // m_PeerMutex held: true when the status reports a request of the node's own (the awaited
    // entry and the older ones of that resource are done with); false for another controller's
    // activation, after which no entry of that resource is awaited any more.
    [[nodiscard]] bool TakeOwnActivation(const Nmos::NmosBroadcaster::ResourceStatus_t& status);
    // The name of the own resource that pairs with a peer stream of the type: the own receiver
    // for a peer sender, the own sender for a peer receiver, of the media type's map under the
    // channel key; "" for none.
    std::string OwnResourceName(NmosStreamType_e peerType, Nmos::MediaType_e mediaType,
                                const std::string& channelKey) const;

    // IS-05 activations (event thread): a status the library reported for one of the node's
    // senders or receivers becomes data-model writes, in this order: the master enable of each
    // stream row of the named resource (encoder or audio output state, remembered peer
    // connection, placeholder or source addresses), the transport legs, then a receiver's
    // transport file. Writes into other subsystems' tables are client writes, the owner
    // validates them; the node's own rows and the SDP input's upload rows take status writes.
    // A status naming no stream row changes nothing.
    void ReceiveResourceStatus(const Nmos::NmosBroadcaster::ResourceStatus_t& status);
    void UpdateEnabledStatus(const Nmos::NmosBroadcaster::ResourceStatus_t& status);
    void UpdateSenderEnabledStatus(const CSF::COid& row,
                                   const Nmos::NmosBroadcaster::ResourceStatus_t& status);
    void UpdateReceiverEnabledStatus(const CSF::COid& row,
                                     const Nmos::NmosBroadcaster::ResourceStatus_t& status);
    // The connection of the row's stream type: the one the reports last connected is marked
    // disconnected, then, on an activation, the mirrored peer stream named by connectedId is
    // marked connected. Another controller's activation is also remembered; the activation of
    // the node's own request leaves the remembered connection as the request set it, since
    // later requests may have changed it meanwhile. m_PeerMutex is taken for the whole step.
    void UpdatePeerConnection(const CSF::COid& row, const Nmos::NmosBroadcaster::ResourceStatus_t& status,
                              bool receiver);
    void UpdateConnectionInfo(const Nmos::NmosBroadcaster::ResourceStatus_t& status);
    void UpdateSenderConnection(const CSF::COid& row, const Nmos::NmosBroadcaster::ResourceStatus_t& status);
    void UpdateReceiverConnection(const CSF::COid& row,
                                  const Nmos::NmosBroadcaster::ResourceStatus_t& status);
    // The transport file goes to the SDP input only when it is SDP, at most the SDP input's
    // file size, and agrees with the legs; its file name is the node's own, never the request's.
    void UpdateSdpInfo(const Nmos::NmosBroadcaster::ResourceStatus_t& status);
    // The primary and secondary legs of the sender or receiver record a stream row .g.P.T.1
    // belongs to; both nullptr when there is none.
    std::pair<Nmos::ConnectionConfig_t*, Nmos::ConnectionConfig_t*> StreamLegs(const CSF::COid& row,
                                                                               bool receiver);

    // HandleEvent's parts: a variable of the node configuration that re-registers at the end of
    // the transaction; an adapter's new address, true when the node uses that adapter.
    static bool IsRegistrationSetting(const std::string& label);
    bool AdapterAddressChanged(const CSF::COid& instance, const std::string& address);
    // The senders of a transmitter. IpmxOutputConfig subscribes the stream rows' and encoders'
    // output variables (false without either table); NmosConnectionConfig builds every sender
    // from the stream rows, with its tags and the tag indexes, and never removes one.
    bool IpmxOutputConfig();
    void NmosConnectionConfig();
    // The receivers of a receiver. IpmxInputConfig subscribes the stream rows' transport
    // variables (false without the table); NmosReceiverConnectionConfig builds every receiver
    // from the stream rows with the fixed capabilities, its tags, the tag indexes and
    // m_ReceiverNames, and never removes one.
    [[nodiscard]] bool IpmxInputConfig();
    void NmosReceiverConnectionConfig();
    // A tag-feeding variable changed: its tag in the senders, then the receivers it feeds, each
    // pushed to the library (tags only; a stream-mode change of a video stream also in full).
    void UpdateVideoTag(const std::string& label, const std::string& instance, const std::string& value,
                        TagType_e type, TagsKey_e key);
    void UpdateAudioTag(const std::string& label, const std::string& instance, const std::string& value,
                        TagType_e type, TagsKey_e key);
    void UpdateAncTag(const std::string& label, const std::string& instance, const std::string& value,
                      TagType_e type, TagsKey_e key);

    // Watched-variable changes into the records (event thread, attached to the data engine). A
    // change updates the records it feeds, switches or re-registers the node, then updates the
    // tags it feeds while the node is published and tag updates are on. A handler changes only
    // records the builders made: a row or encoder without one changes nothing. Each sender or
    // receiver the change touched is pushed once, at the end: in full when any step changed more
    // than its tags (a tags-only push would publish the same tags again, a second push costs the
    // library a second version and IS-05 sync).
    void HandleVarsEvent(const std::string& name, const std::string& instance, const std::string& value);
    void ApplyVarsEvent(const std::string& name, const std::string& instance, const std::string& value);
    // The modify push of a sender or receiver record (an element of its map, never a copy): to
    // the library at once, or, while HandleVarsEvent runs, merged with the pushes of the same
    // record before it (tags only while every one was, mode changed when any was).
    template <class Record>
    void PushModify(const Record& record, bool tagsOnly, bool modeChanged);
    void Publish(const Nmos::VideoSender_t& record, bool tagsOnly, bool modeChanged);
    void Publish(const Nmos::AudioSender_t& record, bool tagsOnly, bool modeChanged);
    void Publish(const Nmos::AncSender_t& record, bool tagsOnly, bool modeChanged);
    void Publish(const Nmos::VideoReceiver_t& record, bool tagsOnly, bool modeChanged);
    void Publish(const Nmos::AudioReceiver_t& record, bool tagsOnly, bool modeChanged);
    void Publish(const Nmos::AncReceiver_t& record, bool tagsOnly, bool modeChanged);
    // A leg field of an IpmxOutput (sender) or IpmxInput (receiver) row .g.P.T.1: the record
    // .g.T, path 1 its primary leg, any other its secondary; pushed when changed. The placeholder
    // address of a deactivated stream never reaches a record.
    enum LegField_e
    {
        LEG_INTERFACE = 0,
        LEG_PORT = 1,
        LEG_ADDRESS = 2,
        LEG_ENABLED = 3,  // paths 1 and 2 only; the record is pushed whatever the path
    };
    void HandleConnectionInfo(const std::string& name, const CSF::COid& row, const std::string& value);
    void HandleEnabled(const std::string& name, const CSF::COid& row, const std::string& value);
    void HandleReceiverConnectionInfo(const std::string& name, const CSF::COid& row,
                                      const std::string& value);
    void HandleReceiverEnabled(const std::string& name, const CSF::COid& row, const std::string& value);
    void ChangeStreamLeg(bool sender, LegField_e field, const CSF::COid& row, const std::string& value);
    // Encoder and input status into the video senders (.i.1 for an encoder at .i) and the audio
    // senders, each changed one pushed.
    void HandleSenderVideoInfo(const std::string& name, const CSF::COid& instance, const std::string& value);
    void HandleSenderAudioInfo(const std::string& name, const CSF::COid& instance, const std::string& value);
    // A group's video sender as its encoder sends: the codec and the payload type of its legs.
    // Group 2's H.264/H.265 encoder by videoencodeCodec (H.264 for 1, else H.265, as the encoder
    // corrects it) and the encode mode vcuencodeEncodeMode of its expert row (AvcHevcEncoder's
    // payload type); group 1 JPEG XS with the video rows' payload type.
    struct SenderVideoStream_t
    {
        Nmos::VideoSenderCodec_e codec;
        uint8_t payloadType;
    };
    SenderVideoStream_t SenderVideoStream(uint32_t group) const;
    // A change of codec or encode mode into the video sender it concerns, pushed when it changed.
    void HandleSenderVideoCodec(const std::string& name, const CSF::COid& instance);
    // The width, height, frame rate, scan and totals of an output format and timing standard.
    static void ApplyVideoFormat(Nmos::VideoSender_t& sender, uint32_t format, uint32_t standard);
    // One record re-pushed in full while nmosStartup is 1 or the node is started.
    void UpdateSender(IpmxCommon::IpmxType_e type, const CSF::COid& key);
    void UpdateReceiver(IpmxCommon::IpmxType_e type, const CSF::COid& key);
    // The link status of the sender under key (any kind), handed to the library ungated.
    void UpdateSenderIpmxConnectionStatus(const CSF::COid& key, const std::string& status);
    // Every record's group hint from the group name, each pushed tags only.
    void UpdateGroupHints(const std::string& groupName);
    // nmosStartup: 2 stops and empties the library node and forgets the peers, 1 adds and starts it.
    void SwitchNode(uint32_t startup);
    // The unit's PTP lock and current grandmaster to the library.
    void PushPtpStatus(bool locked);
    // The peer tables and the peer mirror emptied (m_PeerMutex taken).
    void ForgetPeers();

    // The variables feeding the tags of the unit mode: subscribed, and indexed in m_VarTagMap.
    void SubscribeTagVariables();

    // Remote and temporary profiles.
    void DownloadRemoteProfile();
    void RemoteProfileDownloaded(const RemoteFetch::Won_t& won);
    void RemoteProfileProcessed(const std::string& label, const std::string& value);
    void ApplyRemoteProfile();
    void CreateProfile(const std::string& name);
    void DeleteProfile(const std::string& name);
    void SendProfileOp(const std::string& operation, const std::string& name);
    void WriteProfileUpload(const std::string& name, const std::string& value);

    // Node configuration.
    void CreateDataGroup();
    void InitConfig(unsigned long instance);
    // A setting the node made itself (name, group name) stored back for the user to see.
    void WriteBack(const std::string& label, const CSF::COid& instance, const std::string& value);
    void HandleNicUpdate(const std::string& oldNic, const std::string& newNic);
    void HandleNicUpdateLocked(const std::string& oldNic, const std::string& newNic);  // m_ConfigMutex held
    void EnableMdnsNetworkFilter();
    // nmosUnicastDomain as the node uses it: the resolver's first search domain for "" or "auto".
    static std::string UnicastDomain(const std::string& setting);
    static bool CompareNetworkAdapters(const AdapterRow_t& a, const AdapterRow_t& b);
    void SortNetworkAdapters(std::vector<AdapterRow_t>& rows);

    // The library's reports.
    void HandlePrivateCtl(const Nmos::NmosBroadcaster::PrivateCtlStatus_t& status);
    void HandleIs11ConstraintsUpdate(const Nmos::NmosBroadcaster::Is11ConstraintsStatus_t& status);
    void SubscribeLibraryReports();
    void UnsubscribeLibraryReports();

    // The event queue.
    void InsertNmosEvent(const NmosEvent_t& event);
    void InsertReceiveP2pInfoEvent(const Nmos::NmosBroadcaster::P2pStatus_t& status);
    void InsertResourceStatusEvent(const Nmos::NmosBroadcaster::ResourceStatus_t& status);
    void InsertHandleVarsEvent(const std::string& label, const std::string& instance,
                               const std::string& value);
    void InsertUpdateResourceEvent(Nmos::Update_e update, NmosResourceType_e type, bool tagsOnly);
    void InsertPrivateCtlEvent(const std::string& ip, const std::string& port, const std::string& message);
    // The event thread's POST of message to "http://" + ip + ":" + port + "/x-nmos-ext/privateCtl"
    // (PRIVATE_CTL_TIMEOUT_S at most; the reply is not examined). Sent only to a target
    // IsPrivateCtlTarget passes; otherwise one debug line and nothing sent.
    void SendPrivateCtlHttpReq(const std::string& ip, const std::string& port, const std::string& message);
    // A dotted IPv4 unicast address as written, a port number 1..65535, and an address the host
    // policy lets this process reach (loopback only where the network is not its own).
    [[nodiscard]] static bool IsPrivateCtlTarget(const std::string& ip, const std::string& port);
    void ClearNmosEvent();
    bool HandleNmosEvent();
    void CarryOut(const NmosEvent_t& event);

    CSF::CServerDataEngine& m_DataEngine;
    std::mutex m_EventMutex;  // guards m_Events and m_StopEvents
    XP::CSchedule& m_Schedule;
    NmosValidator m_Validator;
    std::mutex m_ConfigMutex;  // guards m_GeneralConfig
    Nmos::GeneralConfig_t m_GeneralConfig;
    // The records below are changed on the start-up thread before the event thread runs and on
    // the event thread afterwards; m_DeviceMutex guards m_Device across threads.
    Nmos::Device_t m_Device;
    std::map<std::string, Nmos::VideoSender_t> m_VideoSenders;
    std::map<std::string, Nmos::AudioSender_t> m_AudioSenders;
    std::map<std::string, Nmos::AncSender_t> m_AncSenders;
    // Registration key (variable followed by instance) to the sender or receiver key it feeds.
    std::map<std::string, CSF::COid> m_VideoSenderTagIndex;
    std::map<std::string, CSF::COid> m_AudioSenderTagIndex;
    std::map<std::string, CSF::COid> m_AncSenderTagIndex;
    std::map<std::string, CSF::COid> m_VideoReceiverTagIndex;
    std::map<std::string, CSF::COid> m_AncReceiverTagIndex;
    // Stream row instance to the name of the sender or receiver it belongs to, both paths.
    std::map<std::string, std::string> m_SenderNames;
    std::map<std::string, std::string> m_ReceiverNames;
    std::map<std::string, Nmos::VideoReceiver_t> m_VideoReceivers;
    std::map<std::string, Nmos::AudioReceiver_t> m_AudioReceivers;
    std::map<std::string, std::vector<CSF::COid>> m_AudioReceiverTagIndex;  // m_PeerMutex
    std::map<std::string, Nmos::AncReceiver_t> m_AncReceivers;
    std::map<std::string, Nmos::Input_t> m_Inputs;
    std::map<std::string, Nmos::Output_t> m_Outputs;
    // The pushes HandleVarsEvent holds back until its change is applied, first push first
    // (event thread only; records are never erased while it runs).
    struct PendingPush_t
    {
        const void* record;  // the record's element in its map
        bool tagsOnly;
        bool modeChanged;
        std::function<void(bool tagsOnly, bool modeChanged)> publish;
    };
    bool m_HoldPushes = false;
    std::vector<PendingPush_t> m_PendingPushes;
    Nmos::NmosConfigurator m_Nmos;
    IpFpgaHal& m_IpFpgaHal;
    std::atomic<bool> m_ReRegisterPending{false};
    std::atomic<bool> m_HostnameChangePending{false};
    std::atomic<bool> m_NmosStarted{false};
    std::atomic<bool> m_TagUpdateEnabled{true};
    // Set by the download that came through, taken by the next change of the profile list.
    std::atomic<bool> m_RemoteProfilePending{false};
    std::string m_RemoteProfilePath;     // engine thread
    std::string m_TemporaryProfileName;  // engine thread

    std::mutex m_ScheduleMutex;  // guards the four below
    std::condition_variable m_ScheduleCondition;
    XP::CSchedule::CEvent m_ReRegisterEvent;  // the pending debounced re-registration
    XP::CSchedule::CEvent m_StartRetryEvent;
    XP::CSchedule::CEvent m_ReRegisterRetryEvent;
    bool m_Stopping = false;     // the destructor has begun: no job runs or is posted
    int m_ScheduledRunning = 0;  // jobs of the main schedule under way

    bool m_StopEvents = false;
    bool m_EventUnderWay = false;  // m_EventMutex: the event thread carries one out
    XP::CThread m_EventThread;
    std::condition_variable m_EventCondition;
    std::deque<NmosEvent_t> m_Events;
    log4cpp::Category& m_Logger;
    std::map<std::string, Nmos::NmosBroadcaster::DeviceInfo_t> m_PeerDevices;  // m_PeerMutex
    // The remembered connections (stream keys): what the node last asked the library for, or
    // another controller activated; loaded by the constructor, then event thread. m_PeerMutex
    CSF::COid m_LastConnectVideoOid;
    CSF::COid m_LastConnectAudioOid;
    CSF::COid m_LastConnectAncOid;
    // The connections the activation reports made (what nmosLastConnectId and its companions and
    // the rows' connection state show), video, audio, data: loaded with the ones above. m_PeerMutex
    CSF::COid m_ReportedConnectOids[3];
    // An activation the node's own request to the library will report.
    struct OwnActivation_t
    {
        std::string name;
        std::optional<bool> enable;
        std::string connectedId;
    };
    // Oldest first; at most MAX_OWN_ACTIVATIONS (a request the library drops never reports). m_PeerMutex
    std::deque<OwnActivation_t> m_OwnActivations;
    static constexpr size_t MAX_OWN_ACTIVATIONS = 64;
    std::string m_PeerIpAddress;       // m_PeerMutex
    std::string m_AudioPeerIpAddress;  // m_PeerMutex
    std::string m_PeerPort;            // m_PeerMutex
    // Variable (for stream tags followed by the stream row's instance) to the tags it feeds;
    // filled by Start before the event thread runs, read-only afterwards.
    std::multimap<std::string, std::pair<TagType_e, TagsKey_e>> m_VarTagMap;
    XP::CMutex m_PeerMutex{"nmos.peer"};
    XP::CMutex m_DeviceMutex{"nmos.device"};
    // Custom-command row instance to its position in the device's rs232Customer lists. m_DeviceMutex
    std::map<std::string, uint64_t> m_SerialCommandRows;
    // Per network adapter, in the device's tag order: its row instance and the last value of each
    // of its eight per-adapter tags. m_DeviceMutex
    std::vector<std::pair<std::string, std::map<TagsKey_e, std::string>>> m_DeviceTagLists;
    // Bit-rate changes of all adapters since the last one applied; never reset by a build. m_DeviceMutex
    int32_t m_RxBitrateTagCount = 0;
    int32_t m_TxBitrateTagCount = 0;
    // Peer key, device id, channel key: stream id. m_PeerMutex
    std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> m_PeerStreamGroups;
    // Stream key ("." + stream id): every mirrored peer stream, video, audio and ancillary. m_PeerMutex
    std::map<std::string, PeerStream_t> m_PeerStreams;
    // Stream id: the first leg of each mirrored peer sender. m_PeerMutex
    std::map<std::string, StreamP2pInfo_t> m_StreamP2pInfo;
    XP::CDelegate<void()> m_RestartEncoderStreamGopDelegate;
    XP::CDelegate<void(const std::string&)> m_ApplyEdidDelegate;
    bool m_IpmxSupported = false;
    // Last: its downloads reach the members above until the destructor has stopped it.
    RemoteFetch m_ProfileFetch;
};
