#pragma once

#include "csf/CCsfFunctor.h"

// Alarm message of the HDMI output's connection condition.
class HdmiOutputConnectionErrMsgBuilder : public CSF::CCsfFunctor
{
public:
    ~HdmiOutputConnectionErrMsgBuilder() override = default;
    CSF::CRet Execute(const CSF::CParam& args, CSF::CDataEngine& engine) override;
};
