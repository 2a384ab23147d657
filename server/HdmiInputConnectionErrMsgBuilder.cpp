#include "HdmiInputConnectionErrMsgBuilder.h"

#include "AlarmMessage.h"
#include "CCsfFunctorCreator.h"

namespace
{
const CSF::CCsfFunctorCreator<HdmiInputConnectionErrMsgBuilder> s_Creator(
    "quorvale.logmsg.hdmiinputConnectionErrCond");
}

CSF::CRet HdmiInputConnectionErrMsgBuilder::Execute(const CSF::CParam& args, CSF::CDataEngine& /*engine*/)
{
    return AlarmMessage::Build(AlarmMessage::NewValue(args), "HDMI Input Connection OK",
                               "HDMI Input Connection Error");
}
