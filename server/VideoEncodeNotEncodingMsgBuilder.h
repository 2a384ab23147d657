#pragma once

#include "csf/CCsfFunctor.h"

// Alarm message of an encoder's not-encoding condition. Encoder ".2" is the H.264/H.265
// encoder; every other instance is JPEG XS.
class VideoEncodeNotEncodingMsgBuilder : public CSF::CCsfFunctor
{
public:
    ~VideoEncodeNotEncodingMsgBuilder() override = default;
    CSF::CRet Execute(const CSF::CParam& args, CSF::CDataEngine& engine) override;
};
