#pragma once
// The system's firmware update handler over the installed version file.

#include "maintenance/CImageUpdate.h"

class QuorvaleUpdate : public CImageUpdate
{
public:
    explicit QuorvaleUpdate(CSF::CServerDataEngine& engine);
    ~QuorvaleUpdate() override;

private:
    log4cpp::Category& m_Log;
};
