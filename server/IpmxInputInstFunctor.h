#pragma once

#include "csf/CCsfFunctor.h"

// Display name of the component whose table is "IpmxInput" in alarm reports.
class IpmxInputInstFunctor : public CSF::CCsfFunctor
{
public:
    ~IpmxInputInstFunctor() override = default;
    CSF::CRet Execute(const CSF::CParam& args, CSF::CDataEngine& engine) override;
};
