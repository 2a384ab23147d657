#include "video/EdidController.h"

#include <log4cpp/Category.hh>

EdidController::EdidController(const CSF::COid& instance, CSF::CCsfServer& /*server*/,
                               XP::CSchedule& /*schedule*/, Lt8668sxControlHal& /*receiverChip*/,
                               Lt9611uxcControlHal& /*transmitterChip*/)
    : m_Log(log4cpp::Category::getInstance("qvl.edidController"))
{
    m_Log.debug("EdidController(): instance %s", instance.ToString().c_str());
}

EdidController::~EdidController()
{
    m_Log.debug("~EdidController()");
}

void EdidController::ApplyEdid(const std::string& path)
{
    m_Log.debug("ApplyEdid(): %s", path.c_str());
}
