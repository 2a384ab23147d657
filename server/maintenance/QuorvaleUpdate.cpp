/*
 * Wraps the inherited PerformUpdate in published progress values, resetting the completion code
 * before the work starts.
 */
#include "maintenance/QuorvaleUpdate.h"

#include <log4cpp/Category.hh>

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
    auto publish = [this](const char* name, int32_t value) { Publish(name, XP::Str::ToStr(value)); };
    // Only the published values: the stage field of the base keeps what Progress last set.
    publish("updateStage", CUpdate::UPDATE_STAGE_START);
    publish("updateCompletionCode", COMPLETION_NOT_SET);
    const CompletionCode_e result = PerformUpdate();
    // Published before the end stage, so a client that waits for that stage finds the result
    // already there.
    publish("updateCompletionCode", result);
    publish("updateStage", CUpdate::UPDATE_STAGE_END);
    return result;
}
