#pragma once
// The transmitter's video encode controller. In unit mode 2 it owns the group "VideoEncode" with
// one instance per coder the features allow (".1" JPEG XS, AV group 0; ".2" H.264/H.265, AV
// group 1) and the compressed-audio encoder service (feature 4). It takes the active input's
// format over into every encoder, hands the client's encode settings to the encoders, commits
// them once per transaction on the main schedule, publishes every encoder's status every
// 2000 ms and tells its subscribers (the NMOS node) when the JPEG XS output bit rate moved by
// 1 000 000 bit/s or more. In other unit modes it stays inert: no group, no encoder, no
// subscription.
//
// An input value of 0 (no valid format, for example no source) is published as the encoder's
// input but not handed to the encoders, and commits nothing.
//
// Threads: ExecuteOp, HandleCsfEvent and HandleEvent come on the engine's thread; ApplyUpdates
// and UpdateStatus run on the main schedule's thread; m_Mutex guards the encoders and their
// changed flags between them (taken before any encoder's own lock). RestartVcuStreamGop comes
// from the NMOS node's thread and takes no lock of the controller: the encoder map does not
// change after construction. The update-vars subscribers are called on the schedule's thread.
// The main schedule's thread is stopped before the controller is destroyed.
//
// Errors: nothing is reported; reads that fail count as 0, which the encoders correct.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codec/VideoCoderTypes.h"
#include "codec/VideoEncoder.h"
#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "formats/Hdr10Meta.h"
#include "formats/UnitTypes.h"
#include "xp/CDelegate.h"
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
class AudioEncoderService;
class IpmxFpgaHal;

class EncoderController : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    // A status value of the encoders: variable name, instance, value.
    using UpdateVarsFunctor_t =
        XP::CFunctor<void(const std::string&, const std::string&, const std::string&)>;

    static constexpr uint32_t STATUS_PERIOD_MS = 2000;
    // A JPEG XS output rate this far (bit/s) from the last one reported is reported again.
    static constexpr uint32_t BITRATE_REPORT_STEP = 1000000;

    // hal: the process's, handed to the JPEG XS encoder; it outlives the controller.
    EncoderController(const CSF::COid& instance, CSF::CCsfServer& server, XP::CSchedule& schedule,
                      IpmxFpgaHal& ipmxFpga);
    // Unsubscribes, cancels the status run, empties the notice, then releases the audio encoder
    // service and the encoders (each stops its hardware pipeline).
    ~EncoderController() override;

    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void HandleCsfEvent(CSF::CsfEvent_e event) override;
    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

    // Returns the subscriber count afterwards; an unsubscription removes the first equal functor.
    size_t SubscribeUpdateVars(const UpdateVarsFunctor_t& functor);
    size_t UnsubscribeUpdateVars(const UpdateVarsFunctor_t& functor);

    // The sink of the transmitter's HDR10 metadata: the H.264/H.265 encoder's, else one that does
    // nothing. Two calls give equal functors, so the second one unsubscribes the first.
    XP::CFunctor<void(const Hdr10Meta_t&)> GetHdr10MetaSubscriber();

    // Starts a new GOP of the H.264/H.265 encoder; without that encoder nothing happens.
    void RestartVcuStreamGop();

private:
    friend class EncoderControllerTestPeer;

    template <typename T>
    void Forward(AVGroup_e group, void (VideoEncoder::*setter)(T), T value);
    // The forwarders: m_Mutex held, the group's encoder exists. Each marks the group changed.
    void SetState(AVGroup_e group, Enable_e state);
    void SetCodec(AVGroup_e group, VideoCodec_e codec);
    void SetInputChromaFormat(AVGroup_e group, VideoChromaFormat_e chroma);
    void SetInputColorDepth(AVGroup_e group, VideoColorDepth_e depth);
    void SetColorMode(AVGroup_e group, VideoColorMode_e mode);
    void SetChromaFormat(AVGroup_e group, VideoChromaFormat_e chroma);
    void SetColorDepth(AVGroup_e group, VideoColorDepth_e depth);
    void SetBitrateMode(AVGroup_e group, VideoBitrateMode_e mode);
    void SetProfileMode(AVGroup_e group, VideoProfileMode_e mode);
    void SetBitsPerPixel(AVGroup_e group, VideoBpp_e bpp);
    void SetBitrate(AVGroup_e group, int mbps);
    void SetInputFormat(AVGroup_e group, DisplayType_e format);
    void SetInputTimingStd(AVGroup_e group, VideoTimingStandard_e standard);
    void SetInputColorimetery(AVGroup_e group, Colorimetry_e colorimetry);
    void SetFormatMode(AVGroup_e group, ModeAutoManual_e mode);
    void SetManualFormat(AVGroup_e group, DisplayType_e format);

    // m_Mutex held. Publish the input value at the group's instance; a value other than 0 goes
    // to the encoder (true), 0 does not (false).
    bool UpdateInputFormat(AVGroup_e group, DisplayType_e format);
    bool UpdateInputTimingStd(AVGroup_e group, VideoTimingStandard_e standard);
    bool UpdateInputChromaFormat(AVGroup_e group, VideoChromaFormat_e chroma);
    bool UpdateInputColorDepth(AVGroup_e group, VideoColorDepth_e depth);
    bool UpdateInputColorimetry(AVGroup_e group, Colorimetry_e colorimetry);
    // m_Mutex held. Publishes the value under name and forwards a value other than 0.
    template <typename T>
    bool UpdateInput(AVGroup_e group, const char* name, T value,
                     void (EncoderController::*forward)(AVGroup_e, T));
    // m_Mutex held. The same for every encoder; true when every call was.
    template <typename T>
    bool UpdateEncoders(bool (EncoderController::*update)(AVGroup_e, T), T value);
    bool UpdateEncodersInputFormat(DisplayType_e format);
    bool UpdateEncodersInputTimingStd(VideoTimingStandard_e standard);
    bool UpdateEncodersInputChromaFormat(VideoChromaFormat_e chroma);
    bool UpdateEncodersInputColorDepth(VideoColorDepth_e depth);
    bool UpdateEncodersInputColorimetry(Colorimetry_e colorimetry);

    // One "VideoEncode" setting: its variable and the forwarder a value of it goes to (m_Mutex
    // held, the group's encoder exists). In the order the encoder's settings are replayed.
    struct Setting_t
    {
        const char* name;
        void (*forward)(EncoderController& controller, AVGroup_e group, const CSF::CParam& value);
    };
    static const std::vector<Setting_t>& Settings();

    void SetupEncoders();
    // m_Mutex held. Replays the stored settings and the input into the group's encoder.
    void SetupEncoder(AVGroup_e group);
    // The commit and the status run (main schedule).
    void ApplyUpdates();
    void UpdateStatus();
    // The JPEG XS output rate rule; calls the update-vars subscribers on a move.
    void ProcessVideoBitrate(unsigned bitrate);
    // The metadata sink when there is no H.264/H.265 encoder: it does nothing.
    void ReceiveHdr10Meta(const Hdr10Meta_t& meta);

    uint32_t ReadUInt(const std::string& name, const CSF::COid& instance) const;
    static CSF::COid InstanceOf(AVGroup_e group);

    log4cpp::Category& m_Log;
    CSF::CCsfServer& m_Server;
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    IpmxFpgaHal& m_Hal;

    std::mutex m_Mutex;  // guards m_StatusEvent and the encoders' use and changed flags
    XP::CSchedule::CEvent m_StatusEvent;
    // Filled by the constructor, unchanged afterwards.
    std::map<AVGroup_e, std::shared_ptr<VideoEncoder>> m_Encoders;
    std::map<AVGroup_e, bool> m_Changed;
    std::shared_ptr<AudioEncoderService> m_AudioEncoder;

    const CSF::COid m_Instance;
    const CSF::COid m_JpegXsInstance{".1"};
    const CSF::COid m_AvcHevcInstance{".2"};
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;
    XP::CDelegate<void(const std::string&, const std::string&, const std::string&)> m_UpdateVars;

    // The JPEG XS output rate last reported to the update-vars subscribers (process-wide).
    static std::atomic<uint32_t> s_ReportedBitrate;
};
