#pragma once
// The transmitter's encode controller. In unit mode 2 it builds the compressed-audio encoder
// service (".1") when the build has compressed audio; in other unit modes it stays inert. It
// tells its subscribers (the NMOS node) about moved encoder status values and offers the two
// operations only the H.264/H.265 encoder has: an HDR10 metadata sink and a GOP restart.
//
// Threads: construction, destruction and the subscriptions on the main thread;
// RestartVcuStreamGop on the NMOS node's thread.

#include <cstddef>
#include <memory>
#include <string>

#include "csf/COid.h"
#include "formats/Hdr10Meta.h"
#include "formats/UnitTypes.h"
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
class AudioEncoderService;
class IpmxFpgaHal;

class EncoderController : private XP::CUncopyable
{
public:
    // A status value of the encoders: variable name, instance, value.
    using UpdateVarsFunctor_t =
        XP::CFunctor<void(const std::string&, const std::string&, const std::string&)>;

    EncoderController(const CSF::COid& instance, CSF::CCsfServer& server, XP::CSchedule& schedule,
                      IpmxFpgaHal& ipmxFpga);
    // Empties the status notice, then releases the audio encoder service.
    ~EncoderController();

    // Returns the subscriber count afterwards; an unsubscription removes the first equal
    // functor.
    size_t SubscribeUpdateVars(const UpdateVarsFunctor_t& functor);
    size_t UnsubscribeUpdateVars(const UpdateVarsFunctor_t& functor);

    // The sink of the transmitter's HDR10 metadata; two calls give equal functors, so the
    // second one unsubscribes the first.
    XP::CFunctor<void(const Hdr10Meta_t&)> GetHdr10MetaSubscriber();

    // Starts a new GOP of the H.264/H.265 encoder; without that encoder nothing happens (one
    // debug line).
    void RestartVcuStreamGop();

private:
    friend class EncoderControllerTestPeer;

    // The metadata sink when there is no H.264/H.265 encoder: it does nothing.
    void ReceiveHdr10Meta(const Hdr10Meta_t& meta);

    log4cpp::Category& m_Log;
    UnitMode_e m_UnitMode;
    std::unique_ptr<AudioEncoderService> m_AudioEncoder;
    XP::CDelegate<void(const std::string&, const std::string&, const std::string&)> m_UpdateVars;
};
