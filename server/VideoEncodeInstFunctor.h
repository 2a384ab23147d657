#pragma once

#include "csf/CCsfFunctor.h"

// Display name of the component whose table is "VideoEncode" in alarm reports.
class VideoEncodeInstFunctor : public CSF::CCsfFunctor
{
public:
    ~VideoEncodeInstFunctor() override = default;
    CSF::CRet Execute(const CSF::CParam& args, CSF::CDataEngine& engine) override;
};
