/*
 * Words the alarm for H.26x output sharing a port with JPEG XS: AlarmMessage::Build receives the
 * new value, then the normal text, then the warning with its advice to the user.
 */
#include "server/IpmxOutputResourceContentionMsgBuilder.h"

#include "csf/CCsfFunctorCreator.h"
#include "server/AlarmMessage.h"

namespace
{
const CSF::CCsfFunctorCreator<IpmxOutputResourceContentionMsgBuilder>
    s_IpmxOutputResourceContentionMsgBuilderCreator("quorvale.logmsg.ipmxoutputResourceContentionCond");
}

CSF::CRet IpmxOutputResourceContentionMsgBuilder::Execute(const CSF::CParam& args,
                                                          CSF::CDataEngine& /*engine*/)
{
    return AlarmMessage::Build(
        AlarmMessage::NewValue(args), "H.26x stream is running normally",
        "H.26x may stutter due to share NIC with JPEG XS, please assign dedicated NIC");
}
