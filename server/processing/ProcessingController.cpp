#include "processing/ProcessingController.h"

#include <log4cpp/Category.hh>

#include "csfserver/CCsfServer.h"
#include "drivers/FpgaMemAdapter.h"
#include "processing/VideoWall.h"
#include "server/CommonInterface.h"
#include "video/OutputController.h"

ProcessingController::ProcessingController(const CSF::COid& instance, CSF::CCsfServer& server,
                                           XP::CSchedule& schedule, MipiControlHal& /*mipi*/,
                                           IpmxFpgaHal& /*ipmxFpga*/, Lt86121exControlHal& /*outputChip*/)
    : m_Log(log4cpp::Category::getInstance("qvl.processingcontroller")), m_Scaler(FpgaMemAdapter::Instance())
{
    m_Log.debug("ProcessingController(): instance %s", instance.ToString().c_str());
    if (CommonInterface::GetUnitMode(server.GetDataEngine(), m_Log) == UNIT_MODE_RECEIVER)
    {
        m_VideoWall = std::make_unique<VideoWall>(instance, server, schedule, m_Scaler);
    }
}

ProcessingController::~ProcessingController()
{
    m_OsdControl.Clear();
    m_VideoWall.reset();
    m_Log.debug("~ProcessingController()");
}

size_t ProcessingController::SubscribeOsdControl(const XP::CFunctor<void(bool)>& functor)
{
    return m_OsdControl.Subscribe(functor);
}

size_t ProcessingController::UnsubscribeOsdControl(const XP::CFunctor<void(bool)>& functor)
{
    return m_OsdControl.Unsubscribe(functor);
}

void ProcessingController::UpdateConfigVars(std::map<std::string, unsigned> values)
{
    const std::pair<const char*, unsigned ProcessingController::*> settings[] = {
        {OutputController::CONFIG_VIDEO_MODE, &ProcessingController::m_VideoMode},
        {OutputController::CONFIG_VIDEO_MODE_TIMEOUT, &ProcessingController::m_VideoModeTimeout},
        {OutputController::CONFIG_HDMI_5V_CLOSE_TIMEOUT, &ProcessingController::m_Hdmi5vCloseTimeout},
    };
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& [key, setting] : settings)
    {
        auto it = values.find(key);
        if (it != values.end())
        {
            this->*setting = it->second;
        }
    }
    m_Log.debug("UpdateConfigVars(): video mode %u, time-out %u, 5 V close time-out %u", m_VideoMode,
                m_VideoModeTimeout, m_Hdmi5vCloseTimeout);
}
