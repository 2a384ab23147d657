/*
 * Ties the name "quorvale.logmsg.videodecodeNotDecodingCond" to a functor that hands the new value
 * from its arguments and two fixed texts to AlarmMessage::Build and returns that result.
 */
#include "server/VideoDecodeNotDecodingCondMsgBuilder.h"

#include "csf/CCsfFunctorCreator.h"
#include "server/AlarmMessage.h"

namespace
{
const CSF::CCsfFunctorCreator<VideoDecodeNotDecodingCondMsgBuilder>
    s_VideoDecodeNotDecodingCondMsgBuilderCreator("quorvale.logmsg.videodecodeNotDecodingCond");
}

CSF::CRet VideoDecodeNotDecodingCondMsgBuilder::Execute(const CSF::CParam& args, CSF::CDataEngine& /*engine*/)
{
    return AlarmMessage::Build(AlarmMessage::NewValue(args), "Video Decoding", "Video Not Decoding");
}
