#pragma once
// The unit's test-mode switch: the group "TestModeEncode" on a transmitter, "TestModeDecode" on
// a receiver, at the controller's instance (".1"); no group in an invalid unit mode. The video
// controllers watch the switch; this controller only owns the table.
//
// Built by the composition root before every other media controller and destroyed after
// them. Construction and destruction run on the main thread; the engine calls the handler
// on its own thread, which finds nothing to do.

#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "formats/UnitTypes.h"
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

class TestModeController : public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    // Reads the unit mode once, as every media controller does.
    TestModeController(const CSF::COid& instance, CSF::CCsfServer& server, XP::CSchedule& schedule,
                       IpmxFpgaHal& ipmxFpga);
    ~TestModeController() override;

private:
    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    CSF::COid m_Instance;
    UnitMode_e m_UnitMode;
};
