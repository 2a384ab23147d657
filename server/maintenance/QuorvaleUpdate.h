#pragma once
// The system's firmware update handler over the installed version file. The installation
// itself is not in this build: a start installs nothing and leaves every file of the unit as it
// is.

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
