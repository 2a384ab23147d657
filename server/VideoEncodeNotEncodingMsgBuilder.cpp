/*
 * Builds the encoder alarm message from the new value and two texts that carry the codec of the
 * instance.
 */
#include "server/VideoEncodeNotEncodingMsgBuilder.h"

#include <string>

#include "csf/CCsfFunctorCreator.h"
#include "server/AlarmMessage.h"

namespace
{
const CSF::CCsfFunctorCreator<VideoEncodeNotEncodingMsgBuilder> s_VideoEncodeNotEncodingMsgBuilderCreator(
    "quorvale.logmsg.videoencodeNotEncodingCond");
}

CSF::CRet VideoEncodeNotEncodingMsgBuilder::Execute(const CSF::CParam& args, CSF::CDataEngine& /*engine*/)
{
    // The exact text, so ".2.0" is not the H.264/H.265 encoder.
    const std::string prefix = args.Get("inst").ToString() == ".2" ? "H.26x " : "JPEG XS ";
    // Instance ".1" gives "JPEG XS Video Encoding" and "JPEG XS Video Not Encoding"; ".2" puts
    // "H.26x " in front.
    return AlarmMessage::Build(AlarmMessage::NewValue(args), prefix + "Video Encoding",
                               prefix + "Video Not Encoding");
}
