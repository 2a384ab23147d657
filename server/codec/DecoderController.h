#pragma once
// The receiver's video decode controller. It owns the group "VideoDecode" (".1"), keeps one
// video decoder per AV group (the JPEG XS decoder IpmxDecoder, the H.264/H.265 decoder
// AvcHevcDecoder, each when its feature is built in) and the compressed-audio decoder service,
// chooses the active decoder from the input selection, hands it the decode settings, publishes
// its status every STATUS_PERIOD_MS and runs a lock monitor that resets a JPEG XS decoder which
// receives an intact stream but does not decode it.
//
// In unit modes other than 1 (receiver) the object only records its arguments: no table, no
// subscription, no decoder; every handler returns at once.
//
// Timed work, all on the main schedule: the commit (ApplyUpdates, at start and
// COMMIT_DELAY_MS after each effective change), the status (UpdateStatus every
// STATUS_PERIOD_MS while the active decoder is enabled) and the monitor (MonitorProcess every
// MONITOR_PERIOD_MS while the JPEG XS decoder is enabled and monitoring is on). An effective
// change cancels all three before it posts the commit; the commit starts the other two again.
// The monitor resets the JPEG XS decoder on the MONITOR_UNLOCK_RUNS-th run in a row that finds
// the stream connected and continuous and the status 2, and gives up (one error line) after
// MONITOR_MAX_RESETS such resets in a row, until a later commit starts it again.
//
// Threads: ExecuteOp, HandleEvent and HandleCsfEvent on the engine's thread record values and
// post the commit under m_Mutex; the timed work copies them under the same mutex and drives the
// decoders without it. ReceiveStreamStopped and the subscription forwarders come from other
// controllers and touch only the decoder map, which is filled in the constructor.
//
// Construction logs and carries on (a group the engine refuses is logged by the engine). The
// destructor cancels the timed work, undoes the subscriptions and releases the decoders; it
// runs after the main schedule's thread stopped.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "codec/VideoCoderTypes.h"
#include "codec/VideoDecoder.h"
#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "formats/Hdr10Meta.h"
#include "formats/MediaTypes.h"
#include "formats/UnitTypes.h"
#include "xp/CFunctor.h"
#include "xp/CSchedule.h"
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
class AudioDecoderService;
class AvcHevcDecoder;
class IpmxFpgaHal;

class DecoderController : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    // The decoder choice: the chosen decoder's AVGroup_e plus one, 0 for none.
    enum Choice_e : uint32_t
    {
        CHOICE_NONE = 0,
        CHOICE_JPEG_XS = AV_GROUP_JPEG_XS + 1,
        CHOICE_AVC_HEVC = AV_GROUP_AVC_HEVC + 1,
    };

    static constexpr uint32_t COMMIT_DELAY_MS = 200;
    static constexpr uint32_t STATUS_PERIOD_MS = 200;
    static constexpr uint32_t MONITOR_PERIOD_MS = 1000;
    static constexpr uint32_t MONITOR_UNLOCK_RUNS = 9;
    static constexpr uint32_t MONITOR_MAX_RESETS = 6;

    // ipmxFpga is handed on to the JPEG XS decoder and must outlive the controller.
    DecoderController(const CSF::COid& instance, CSF::CCsfServer& server, XP::CSchedule& schedule,
                      IpmxFpgaHal& ipmxFpga);
    ~DecoderController() override;

    // 0 unless the input is an IP stream; then the JPEG XS decoder for IP group 1, the
    // H.264/H.265 decoder for any other group (0 included).
    static Choice_e GetInputSource(InputType_e source, InputIpGroup_e group);

    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;
    // Values are stored unchanged (unreadable text as 0); unknown labels are ignored.
    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void HandleCsfEvent(CSF::CsfEvent_e event) override;

    // Forwarded to the H.264/H.265 decoder: its subscriber count afterwards; without that
    // decoder nothing happens and the count is 0.
    size_t SubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& functor);
    size_t UnsubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& functor);
    // The decoder's request for a new GOP from the peer transmitter.
    size_t SubscribeSendPrivateCtl(const XP::CFunctor<void()>& functor);
    size_t UnsubscribeSendPrivateCtl(const XP::CFunctor<void()>& functor);

    // The selected IP input's stream changed or stopped; without the H.264/H.265 decoder
    // nothing happens.
    void ReceiveStreamStopped();

private:
    friend class DecoderControllerTestPeer;

    // What the commit pushes into the active decoder; m_Mutex.
    struct Values_t
    {
        Enable_e decodeState = ENABLE_DISABLED;
        Enable_e monitorEnable = ENABLE_DISABLED;
        Enable_e testModeEnable = ENABLE_DISABLED;
        InputType_e activeSource = INPUT_TYPE_NONE;
        InputIpGroup_e ipGroup = INPUT_IP_GROUP_NONE;
        VideoDecoder::Settings_t settings;
    };

    void BuildDecoders();
    void ApplyUpdates();
    void UpdateStatus();
    void MonitorProcess();
    // The H.264/H.265 decoder when the map holds one, else null.
    std::shared_ptr<AvcHevcDecoder> GetAvcHevcDecoder() const;
    std::shared_ptr<VideoDecoder> GetDecoder(AVGroup_e group) const;
    uint32_t ReadUInt(const std::string& name, const CSF::COid& instance) const;
    template <typename T>
    void Record(T& member, uint32_t value);
    // Cancels the three events; m_Mutex is held.
    void CancelEvents();

    log4cpp::Category& m_Log;
    CSF::CCsfServer& m_Server;
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    IpmxFpgaHal& m_IpmxFpga;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;
    const CSF::COid m_Instance;
    // Filled by the constructor, then only read.
    std::map<AVGroup_e, std::shared_ptr<VideoDecoder>> m_Decoders;
    std::shared_ptr<AudioDecoderService> m_AudioDecoder;

    std::mutex m_Mutex;  // guards the members below
    XP::CSchedule::CEvent m_StatusEvent;
    XP::CSchedule::CEvent m_MonitorEvent;
    XP::CSchedule::CEvent m_CommitEvent;
    Values_t m_Values;
    bool m_Changed = false;
    Choice_e m_Choice = CHOICE_NONE;  // the last commit's

    // Main schedule only.
    int32_t m_LastStatus = 0;
    uint32_t m_UnlockTicks = 0;
    uint32_t m_ResetCount = 0;
};
