#pragma once
// The HDR10 metadata router. It owns the group "Hdr" (".0") with the unit's HDR status, hands
// the transmitter's input metadata to its subscribers (the encoders) and takes the metadata a
// receiver's decoder finds (ReceiveHdr10Meta).
//
// Threads: construction, destruction and the subscriptions on the main thread;
// ReceiveHdr10Meta on the decoder's thread; the engine calls the handler on its own thread.

#include <cstddef>

#include "csf/ICsfHandler.h"
#include "formats/Hdr10Meta.h"
#include "xp/CDelegate.h"
#include "xp/CUncopyable.h"

namespace CSF
{
class CCsfServer;
}
namespace XP
{
class CSchedule;
}
namespace log4cpp
{
class Category;
}
class IpmxFpgaHal;
class Lt86121exControlHal;
class Lt8668sxControlHal;

class HdrController : public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    HdrController(CSF::CCsfServer& server, XP::CSchedule& schedule, Lt8668sxControlHal& receiverChip,
                  Lt86121exControlHal& outputChip, IpmxFpgaHal& ipmxFpga);
    // Empties the metadata notice.
    ~HdrController() override;

    // Returns the subscriber count afterwards; an unsubscription removes the first equal
    // functor.
    size_t SubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& functor);
    size_t UnsubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& functor);

    // Metadata found in a decoded H.264/H.265 stream.
    void ReceiveHdr10Meta(const Hdr10Meta_t& meta);

private:
    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    XP::CDelegate<void(const Hdr10Meta_t&)> m_Hdr10Meta;
};
