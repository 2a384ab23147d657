#pragma once

#include "csf/CCsfFunctor.h"

// Display name of the component whose table is "VideoDecode" in alarm reports.
class VideoDecodeInstFunctor : public CSF::CCsfFunctor
{
public:
    ~VideoDecodeInstFunctor() override = default;
    CSF::CRet Execute(const CSF::CParam& args, CSF::CDataEngine& engine) override;
};
