#pragma once
// The RTCP media-info controller. On a receiver the composition root links the clock recovery
// to its RTCP-status notice and the SDP input controller to its RTCP-reception notice; both
// notices fire once per receive poll, in the order the subscribers subscribed. It owns no
// table.
//
// Threads: construction, destruction and the subscriptions on the main thread; the notices
// fire on the thread of the receive poll (the main schedule's).

#include <cstddef>

#include "formats/IpmxCommon.h"
#include "transport/StackDelegate.h"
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
class IpmxFpgaHal;

class RtcpController : private XP::CUncopyable
{
public:
    // Video format, timing standard and RTCP video clock of the selected video IP group.
    using StatusFunctor_t = XP::CFunctor<void(DisplayType_e, VideoTimingStandard_e, unsigned)>;
    // Audio valid, audio group index, video valid, video group index (a group index is the IP
    // group minus one).
    using RcvFunctor_t = XP::CFunctor<void(bool, unsigned, bool, unsigned)>;

    RtcpController(CSF::CCsfServer& server, XP::CSchedule& schedule, IpmxFpgaHal& ipmxFpga);
    // Empties both notices.
    ~RtcpController();

    // Each returns the subscriber count afterwards. A subscription is added at the front; an
    // unsubscription removes the most recent equal one.
    size_t SubscribeRtcpStatus(const StatusFunctor_t& functor);
    size_t UnSubscribeRtcpStatus(const StatusFunctor_t& functor);
    size_t SubscribeRtcpRcv(const RcvFunctor_t& functor);
    size_t UnSubscribeRtcpRcv(const RcvFunctor_t& functor);

private:
    friend class RtcpControllerTestPeer;

    log4cpp::Category& m_Log;
    StackDelegate<void(DisplayType_e, VideoTimingStandard_e, unsigned)> m_RtcpStatus;
    StackDelegate<void(bool, unsigned, bool, unsigned)> m_RtcpRcv;
};
