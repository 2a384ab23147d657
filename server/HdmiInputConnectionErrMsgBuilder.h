#pragma once

#include "csf/CCsfFunctor.h"

// Alarm message of the HDMI input's connection condition.
class HdmiInputConnectionErrMsgBuilder : public CSF::CCsfFunctor
{
public:
    ~HdmiInputConnectionErrMsgBuilder() override = default;
    CSF::CRet Execute(const CSF::CParam& args, CSF::CDataEngine& engine) override;
};
