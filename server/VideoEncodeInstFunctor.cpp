/*
 * Ties the name "quorvale.videoencode" to a functor that answers with the fixed text "Video
 * Encode", whatever the arguments.
 */
#include "server/VideoEncodeInstFunctor.h"

#include "csf/CCsfFunctorCreator.h"

namespace
{
const CSF::CCsfFunctorCreator<VideoEncodeInstFunctor> s_VideoEncodeInstFunctorCreator("quorvale.videoencode");
}

CSF::CRet VideoEncodeInstFunctor::Execute(const CSF::CParam& /*args*/, CSF::CDataEngine& /*engine*/)
{
    CSF::CRet result(true);
    result.Val(CSF::CParam("Video Encode"));
    return result;
}
