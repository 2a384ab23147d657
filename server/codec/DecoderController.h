#pragma once
// The receiver's decode controller. In unit mode 1 it builds the compressed-audio decoder
// service at its instance when the build has compressed audio; in other unit modes it stays
// inert. It relays the H.264/H.265 decoder's HDR10 metadata and GOP-restart requests to their
// subscribers and takes the receive stream's stream-changed notice.
//
// Threads: construction, destruction and the subscriptions on the main thread;
// ReceiveStreamStopped on the thread of the receive stream's notice.

#include <memory>

#include "csf/COid.h"
#include "formats/Hdr10Meta.h"
#include "formats/UnitTypes.h"
#include "xp/CFunctor.h"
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
class AudioDecoderService;
class IpmxFpgaHal;

class DecoderController : private XP::CUncopyable
{
public:
    DecoderController(const CSF::COid& instance, CSF::CCsfServer& server, XP::CSchedule& schedule,
                      IpmxFpgaHal& ipmxFpga);
    ~DecoderController();

    // Handed to (taken from) the H.264/H.265 decoder; without that decoder the functor goes
    // nowhere (one debug line).
    void SubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& functor);
    void UnsubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& functor);
    // The decoder's request for a new GOP from the peer transmitter.
    void SubscribeSendPrivateCtl(const XP::CFunctor<void()>& functor);
    void UnsubscribeSendPrivateCtl(const XP::CFunctor<void()>& functor);

    // The selected IP input's stream changed or stopped; without the H.264/H.265 decoder
    // nothing happens.
    void ReceiveStreamStopped();

private:
    log4cpp::Category& m_Log;
    UnitMode_e m_UnitMode;
    std::unique_ptr<AudioDecoderService> m_AudioDecoder;
};
