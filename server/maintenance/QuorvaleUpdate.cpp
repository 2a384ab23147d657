#include "maintenance/QuorvaleUpdate.h"

#include <log4cpp/Category.hh>

QuorvaleUpdate::QuorvaleUpdate(CSF::CServerDataEngine& engine)
    : CImageUpdate(engine, VERSION_FILE), m_Log(log4cpp::Category::getInstance("QuorvaleUpdate"))
{
}

QuorvaleUpdate::~QuorvaleUpdate()
{
    StopWork();
}

CImageUpdate::CompletionCode_e QuorvaleUpdate::UpdateUnit()
{
    m_Log.warn("UpdateUnit(): installing packages is not available in this build; nothing installed");
    return COMPLETION_NOT_SET;
}
