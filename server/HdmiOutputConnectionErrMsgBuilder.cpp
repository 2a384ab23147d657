/*
 * Words the HDMI output connection alarm: AlarmMessage::Build receives the new value with the good
 * text first and the error text second, an order that must be kept.
 */
#include "server/HdmiOutputConnectionErrMsgBuilder.h"

#include "csf/CCsfFunctorCreator.h"
#include "server/AlarmMessage.h"

namespace
{
const CSF::CCsfFunctorCreator<HdmiOutputConnectionErrMsgBuilder> s_HdmiOutputConnectionErrMsgBuilderCreator(
    "quorvale.logmsg.hdmioutputConnectionErrCond");
}

CSF::CRet HdmiOutputConnectionErrMsgBuilder::Execute(const CSF::CParam& args, CSF::CDataEngine& /*engine*/)
{
    return AlarmMessage::Build(AlarmMessage::NewValue(args), "HDMI Output Connection OK",
                               "HDMI Output Connection Error");
}
