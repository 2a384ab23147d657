#pragma once
// The HDR10 metadata router and the controller of the group "Hdr" (".0"). It moves the static
// HDR metadata from where the active picture comes from to where it goes, and publishes
// hdrStatus (1 while the routed metadata is a PQ InfoFrame, 2 otherwise):
// - transmitter: from the HDMI receiver chip's Dynamic Range and Mastering InfoFrame to the
//   FPGA's HDR transmit mailbox, to the HDMI output chip while the HDMI output is enabled, and
//   to the encoders (SubscribeHdr10Meta);
// - receiver: from the FPGA's HDR receive mailbox (IPMX stream), from the H.264/H.265 decoder
//   (ReceiveHdr10Meta) or from the receiver chip (HDMI input) to the HDMI output chip.
// The output chip is switched to HDR with the InfoFrame (command 55) or back to SDR (56); a
// refused configuration is retried four times 500 ms apart, then logged once.
//
// A refresh runs every 2000 ms (the first 2000 ms after construction, forced) and at once after
// a change of the primary input, of the IP group or of the HDMI input's connection from 2 to 1.
// It writes the chips and the data model only when the metadata or its status changed; on an
// HDMI source it reads the 30 bytes only when the chip reports a change or the run is forced.
// A lost IP stream keeps its metadata for two runs and drops it on the third.
//
// Metadata values keep the units of their source: luminances and light levels are copied, not
// converted, and the mastering luminances are not put into an InfoFrame built from decoder
// metadata.
//
// Threads: refreshes, chip configurations and the subscribers' calls run on the schedule handed
// to the constructor (the main schedule). HandleEvent comes on the engine's delivery thread and
// ReceiveHdr10Meta on a decoder's thread; both only store and post. m_Mutex guards what the
// delivery thread records, m_DecoderLock the decoder metadata and its pending job. The
// schedule's thread is stopped before the controller is destroyed; a pending job is then left
// to the schedule.
//
// Errors: nothing is reported to the caller; a variable that cannot be read counts as 0.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "drivers/LtCommon.h"
#include "formats/Hdr10Meta.h"
#include "formats/MediaTypes.h"
#include "formats/UnitTypes.h"
#include "xp/CDelegate.h"
#include "xp/CMutex.h"
#include "xp/CSchedule.h"
#include "xp/CSlice.h"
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
class IpmxFpgaHal;
class Lt86121exControlHal;
class Lt8668sxControlHal;

class HdrController : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    // Words of a mailbox packet: the length word 8 and eight words of InfoFrame bytes.
    static constexpr size_t PACKET_WORDS = 9;
    // Tries of one output-chip configuration.
    static constexpr unsigned CONFIG_TRIES = 5;
    static constexpr uint32_t CONFIG_RETRY_MS = 500;
    static constexpr uint32_t REFRESH_MS = 2000;

    // The drivers outlive the controller.
    HdrController(CSF::CCsfServer& server, XP::CSchedule& schedule, Lt8668sxControlHal& receiverChip,
                  Lt86121exControlHal& outputChip, IpmxFpgaHal& ipmxFpga);
    // Cancels the refresh, unsubscribes, empties the delegate, forgets the handler.
    ~HdrController() override;

    // Returns the subscriber count afterwards; an unsubscription removes the first equal
    // functor. Subscribers are called in subscription order on the schedule's thread.
    size_t SubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& functor);
    size_t UnsubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& functor);

    // Metadata found in a decoded H.264/H.265 stream; any thread. A burst is routed once.
    void ReceiveHdr10Meta(const Hdr10Meta_t& meta);

    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

    // A PQ (SMPTE ST 2084) Dynamic Range and Mastering InfoFrame.
    static bool IsHdrInputSource(const LtCommon::HdrMetaData_t& frame);
    // All zero when hdr is false. Both records list the primaries green, blue, red; the
    // InfoFrame's maximum luminance (1 cd/m2) becomes the SEI unit (0.0001 cd/m2).
    static Hdr10Meta_t ConvertLtHdrToHdrMeta(const LtCommon::HdrMetaData_t& frame, bool hdr);
    // All zero when neither part is present; checksum, descriptor and luminances stay 0.
    static LtCommon::HdrMetaData_t ConvertHdrMetaToLtHdr(const Hdr10Meta_t& meta);
    // The mailbox packet of an InfoFrame (the checksum is not carried).
    static XP::CSlice<unsigned> BuildPacket(const LtCommon::HdrMetaData_t& frame);
    // All zero unless bits 0-8 of word 0 are 8 (and the packet is whole); the checksum is
    // recomputed.
    static void ParsePacket(const XP::CSlice<unsigned>& packet, LtCommon::HdrMetaData_t& frame);

private:
    friend class HdrControllerTestPeer;

    bool IsTransmitter() const { return m_UnitMode == UNIT_MODE_TRANSMITTER; }
    uint32_t ReadUInt(const std::string& name, const CSF::COid& instance);
    bool IsConnected(const std::string& name, const CSF::COid& instance);
    void UpdateVars();

    // Jobs.
    void UpdateHdrConfig();
    void RefreshDecoderHdrMeta(bool force);
    void Refresh2ndDecoderHdrMeta();
    void RefreshEncoderHdrMeta(bool force);
    void SetEncoderHdrOutput();
    void SetDecoderHdrOutput();
    void ConfigLt86121();
    // The HDMI receiver chip's candidate: false when it is unchanged (the routed one stays).
    bool ReadHdmiCandidate(bool force, LtCommon::HdrMetaData_t& frame, bool& hdr);
    void PublishStatus();
    XP::CSlice<unsigned> ReadPacket();
    void WritePacket(const XP::CSlice<unsigned>& packet);

    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    XP::CSchedule::CEvent m_RefreshEvent;
    Lt8668sxControlHal& m_InputChip;
    Lt86121exControlHal& m_OutputChip;
    IpmxFpgaHal& m_IpmxFpga;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;

    std::mutex m_Mutex;                        // guards the three below
    uint32_t m_ActiveInput = INPUT_TYPE_HDMI;  // InputType_e
    uint32_t m_IpGroup = 1;
    bool m_Force = false;

    // Schedule thread only.
    LtCommon::HdrMetaData_t m_Routed{};
    bool m_HdrStatus = false;
    uint8_t m_ConfigTries = 0;  // failed tries of the configuration in progress
    uint32_t m_ReceiveGap = 0;  // refresh runs since the IP row was last connected

    XP::CMutex m_DecoderLock;  // guards the two below
    Hdr10Meta_t m_DecoderMeta;
    XP::CSchedule::CEvent m_DecoderMetaEvent;
    XP::CDelegate<void(const Hdr10Meta_t&)> m_Hdr10Meta;
};
