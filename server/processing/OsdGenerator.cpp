#include "processing/OsdGenerator.h"

#include <log4cpp/Category.hh>

OsdGenerator::OsdGenerator(CSF::CServerDataEngine& /*engine*/, Lt8668sxControlHal& /*receiverChip*/)
    : m_Log(log4cpp::Category::getInstance("osdgenerator"))
{
    m_Log.debug("OsdGenerator()");
}

OsdGenerator::~OsdGenerator()
{
    m_Log.debug("~OsdGenerator()");
}

void OsdGenerator::EnableOsd(bool enable)
{
    m_Enabled.store(enable);
    m_Log.debug("EnableOsd(): %d", enable ? 1 : 0);
}
