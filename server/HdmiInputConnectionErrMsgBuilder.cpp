/*
 * Words the HDMI input connection alarm: AlarmMessage::Build receives the new value with the good
 * text first and the error text second, an order that must be kept.
 */
#include "server/HdmiInputConnectionErrMsgBuilder.h"

#include "csf/CCsfFunctorCreator.h"
#include "server/AlarmMessage.h"

namespace
{
const CSF::CCsfFunctorCreator<HdmiInputConnectionErrMsgBuilder> s_HdmiInputConnectionErrMsgBuilderCreator(
    "quorvale.logmsg.hdmiinputConnectionErrCond");
}

CSF::CRet HdmiInputConnectionErrMsgBuilder::Execute(const CSF::CParam& args, CSF::CDataEngine& /*engine*/)
{
    return AlarmMessage::Build(AlarmMessage::NewValue(args), "HDMI Input Connection OK",
                               "HDMI Input Connection Error");
}
