/*
 * Ties the name "quorvale.videodecode" to a functor that answers with the fixed text "Video
 * Decode", whatever the arguments.
 */
#include "server/VideoDecodeInstFunctor.h"

#include "csf/CCsfFunctorCreator.h"

namespace
{
const CSF::CCsfFunctorCreator<VideoDecodeInstFunctor> s_VideoDecodeInstFunctorCreator("quorvale.videodecode");
}

CSF::CRet VideoDecodeInstFunctor::Execute(const CSF::CParam& /*args*/, CSF::CDataEngine& /*engine*/)
{
    CSF::CRet result(true);
    result.Val(CSF::CParam("Video Decode"));
    return result;
}
