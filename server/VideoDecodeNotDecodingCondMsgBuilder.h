#pragma once

#include "csf/CCsfFunctor.h"

// Alarm message of the decoder's not-decoding condition.
class VideoDecodeNotDecodingCondMsgBuilder : public CSF::CCsfFunctor
{
public:
    ~VideoDecodeNotDecodingCondMsgBuilder() override = default;
    CSF::CRet Execute(const CSF::CParam& args, CSF::CDataEngine& engine) override;
};
