#include "maintenance/QuorvaleUpdate.h"

#include <log4cpp/Category.hh>

QuorvaleUpdate::QuorvaleUpdate(CSF::CServerDataEngine& engine)
    : CImageUpdate(engine, VERSION_FILE), m_Log(log4cpp::Category::getInstance("QuorvaleUpdate"))
{
}

QuorvaleUpdate::~QuorvaleUpdate() = default;
