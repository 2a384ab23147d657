#include "maintenance/QuorvaleUpdate.h"

#include <log4cpp/Category.hh>

#include "csf/CServerDataEngine.h"
#include "xp/Str.h"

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
    m_Log.debug("UpdateUnit()");
    // Only the published values: the stage field of the base keeps what Progress last set.
    PublishStatus("updateStage", CUpdate::UPDATE_STAGE_START);
    PublishStatus("updateCompletionCode", COMPLETION_NOT_SET);
    const CompletionCode_e result = PerformUpdate();
    PublishStatus("updateCompletionCode", result);
    PublishStatus("updateStage", CUpdate::UPDATE_STAGE_END);
    return result;
}

void QuorvaleUpdate::PublishStatus(const char* name, int32_t value)
{
    // A status the engine refuses is logged there.
    static_cast<void>(Engine().UpdateVar(name, ".0", XP::Str::ToStr(value)));
}
