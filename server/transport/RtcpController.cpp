#include "transport/RtcpController.h"

#include <log4cpp/Category.hh>

RtcpController::RtcpController(CSF::CCsfServer& /*server*/, XP::CSchedule& /*schedule*/,
                               IpmxFpgaHal& /*ipmxFpga*/)
    : m_Log(log4cpp::Category::getInstance("qvl.rtcpController"))
{
    m_Log.debug("RtcpController()");
}

RtcpController::~RtcpController()
{
    m_RtcpStatus.Clear();
    m_RtcpRcv.Clear();
    m_Log.debug("~RtcpController()");
}

size_t RtcpController::SubscribeRtcpStatus(const StatusFunctor_t& functor)
{
    return m_RtcpStatus.Subscribe(functor);
}

size_t RtcpController::UnSubscribeRtcpStatus(const StatusFunctor_t& functor)
{
    return m_RtcpStatus.Unsubscribe(functor);
}

size_t RtcpController::SubscribeRtcpRcv(const RcvFunctor_t& functor)
{
    return m_RtcpRcv.Subscribe(functor);
}

size_t RtcpController::UnSubscribeRtcpRcv(const RcvFunctor_t& functor)
{
    return m_RtcpRcv.Unsubscribe(functor);
}
