#pragma once
// The FPGA's traffic forwarding between the unit's network ports. Construction and
// destruction run on the main thread.

#include "xp/CUncopyable.h"

namespace CSF
{
class CCsfServer;
}
namespace log4cpp
{
class Category;
}
class IpFpgaHal;

class NetworkDaisyChain : private XP::CUncopyable
{
public:
    NetworkDaisyChain(CSF::CCsfServer& server, IpFpgaHal& ipFpga);
    ~NetworkDaisyChain();

private:
    log4cpp::Category& m_Log;
};
