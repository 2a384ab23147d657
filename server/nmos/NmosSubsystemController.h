#pragma once
// The NMOS node. It owns the group "Nmos" (".0"), takes the encoders' status values, the
// decoder's GOP-restart requests for the peer transmitter and the USB device-set notices, and
// hands the requests of NMOS controllers and peer units (restart the encoder's GOP, apply an
// EDID) to its subscribers. The server root builds it, links it and starts it (Start) last.
//
// Threads: construction, destruction, the subscriptions and Start on the main thread; the
// value and request operations on their callers' threads, which they only log on; the
// notices fire on the thread of whoever fires them, the subscribers in subscription order.

#include <cstddef>
#include <string>

#include "csf/ICsfHandler.h"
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
class IpFpgaHal;

class NmosSubsystemController : public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    NmosSubsystemController(CSF::CCsfServer& server, XP::CSchedule& schedule, IpFpgaHal& ipFpga);
    ~NmosSubsystemController() override;

    void Start();

    // A status value of the encoders: variable name, instance, value.
    void ProcessVarsEvent(const std::string& name, const std::string& instance, const std::string& value);
    // Asks the peer transmitter of the last stream connection for a new GOP.
    void SendPrivateCtl();
    // The receiver's set of local USB devices changed.
    void UpdateUsbIpServerStatus();

    // Each returns the subscriber count afterwards; an unsubscription removes the first equal
    // functor. A peer asked for a new GOP of the encoder; an NMOS controller changed the EDID
    // (the file to apply).
    size_t SubscribeRestartEncoderStreamGop(const XP::CFunctor<void()>& functor);
    size_t UnsubscribeRestartEncoderStreamGop(const XP::CFunctor<void()>& functor);
    size_t SubscribeApplyEdid(const XP::CFunctor<void(const std::string&)>& functor);
    size_t UnsubscribeApplyEdid(const XP::CFunctor<void(const std::string&)>& functor);

private:
    friend class NmosSubsystemControllerTestPeer;

    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    XP::CDelegate<void()> m_RestartEncoderStreamGop;
    XP::CDelegate<void(const std::string&)> m_ApplyEdid;
};
