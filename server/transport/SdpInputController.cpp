#include "transport/SdpInputController.h"

#include <log4cpp/Category.hh>

SdpInputController::SdpInputController(CSF::CCsfServer& /*server*/)
    : m_Log(log4cpp::Category::getInstance("qvl.sdpinputcontroller"))
{
    m_Log.debug("SdpInputController()");
}

SdpInputController::~SdpInputController()
{
    m_Log.debug("~SdpInputController()");
}

void SdpInputController::UpdateSdpSettings(bool audioValid, unsigned audioGroupIndex, bool videoValid,
                                           unsigned videoGroupIndex)
{
    m_Log.debug("UpdateSdpSettings(): audio valid %d group %u, video valid %d group %u", audioValid ? 1 : 0,
                audioGroupIndex, videoValid ? 1 : 0, videoGroupIndex);
}
