#pragma once
// The system's firmware update handler over the installed version file: one installation
// publishes stage 0 and completion code 0, runs PerformUpdate (CImageUpdate) and publishes its
// result and stage 3. Runs on the update thread only.

#include "maintenance/CImageUpdate.h"

class QuorvaleUpdate : public CImageUpdate
{
public:
    explicit QuorvaleUpdate(CSF::CServerDataEngine& engine);
    // Stops the handler's work (CImageUpdate::StopWork) before this part goes.
    ~QuorvaleUpdate() override;

    CompletionCode_e UpdateUnit() override;

private:
    log4cpp::Category& m_Log;
};
