/*
 * Words the RTP continuity alarm of an input stream, taking codec and media from the instance in
 * the arguments.
 */
#include "server/IpmxInputContinuityErrorCondMsgBuilder.h"

#include <string>

#include "csf/CCsfFunctorCreator.h"
#include "csf/COid.h"
#include "server/AlarmMessage.h"

namespace
{
const CSF::CCsfFunctorCreator<IpmxInputContinuityErrorCondMsgBuilder>
    s_IpmxInputContinuityErrorCondMsgBuilderCreator("quorvale.logmsg.ipmxinputContinuityErrorCond");
}

CSF::CRet IpmxInputContinuityErrorCondMsgBuilder::Execute(const CSF::CParam& args,
                                                          CSF::CDataEngine& /*engine*/)
{
    const CSF::COid instance(args.Get("inst").ToString());
    std::string media = "Video ";
    // Any type other than 2 or 3 reads as video, and any group other than 2 as JPEG XS. Instance
    // ".2.1.2.1" gives "VCU Audio Input RTP Continuity Good" or "Bad".
    if (instance[2] == 2)
    {
        media = "Audio ";
    }
    else if (instance[2] == 3)
    {
        media = "Data ";
    }
    const std::string codec = instance[0] == 2 ? "VCU " : "JPEG XS ";
    return AlarmMessage::Build(AlarmMessage::NewValue(args), codec + media + "Input RTP Continuity Good",
                               codec + media + "Input RTP Continuity Bad");
}
