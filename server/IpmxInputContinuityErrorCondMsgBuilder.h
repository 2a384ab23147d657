#pragma once

#include "csf/CCsfFunctor.h"

// Alarm message of an IPMX input stream's RTP continuity condition. The stream row's instance
// .g.P.T.1 names the codec (group 2 is the codec unit's) and the media of the stream (type 2
// audio, 3 data).
class IpmxInputContinuityErrorCondMsgBuilder : public CSF::CCsfFunctor
{
public:
    ~IpmxInputContinuityErrorCondMsgBuilder() override = default;
    CSF::CRet Execute(const CSF::CParam& args, CSF::CDataEngine& engine) override;
};
