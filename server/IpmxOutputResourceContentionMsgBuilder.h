#pragma once

#include "csf/CCsfFunctor.h"

// Alarm message of an H.264/H.265 output stream that shares its network port with JPEG XS.
class IpmxOutputResourceContentionMsgBuilder : public CSF::CCsfFunctor
{
public:
    ~IpmxOutputResourceContentionMsgBuilder() override = default;
    CSF::CRet Execute(const CSF::CParam& args, CSF::CDataEngine& engine) override;
};
