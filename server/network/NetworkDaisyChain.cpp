#include "network/NetworkDaisyChain.h"

#include <log4cpp/Category.hh>

NetworkDaisyChain::NetworkDaisyChain(CSF::CCsfServer& /*server*/, IpFpgaHal& /*ipFpga*/)
    : m_Log(log4cpp::Category::getInstance("qvl.NetworkDaisyChain"))
{
    m_Log.debug("NetworkDaisyChain()");
}

NetworkDaisyChain::~NetworkDaisyChain()
{
    m_Log.debug("~NetworkDaisyChain()");
}
