#pragma once

#include "csf/CCsfFunctor.h"

// Display name of the component whose table is "HdmiInput" in alarm reports.
class HdmiInputInstFunctor : public CSF::CCsfFunctor
{
public:
    ~HdmiInputInstFunctor() override = default;
    CSF::CRet Execute(const CSF::CParam& args, CSF::CDataEngine& engine) override;
};
