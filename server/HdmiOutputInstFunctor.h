#pragma once

#include "csf/CCsfFunctor.h"

// Display name of the component whose table is "HdmiOutput" in alarm reports.
class HdmiOutputInstFunctor : public CSF::CCsfFunctor
{
public:
    ~HdmiOutputInstFunctor() override = default;
    CSF::CRet Execute(const CSF::CParam& args, CSF::CDataEngine& engine) override;
};
