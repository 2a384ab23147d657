#pragma once

#include "csf/CCsfFunctor.h"

// Display name of the component whose table is "IpmxOutput" in alarm reports.
class IpmxOutputInstFunctor : public CSF::CCsfFunctor
{
public:
    ~IpmxOutputInstFunctor() override = default;
    CSF::CRet Execute(const CSF::CParam& args, CSF::CDataEngine& engine) override;
};
