/*
 * Answers with the fixed text "Hdmi Output", ignoring both arguments; the creator object ties the
 * class to "quorvale.hdmioutput".
 */
#include "server/HdmiOutputInstFunctor.h"

#include "csf/CCsfFunctorCreator.h"

namespace
{
const CSF::CCsfFunctorCreator<HdmiOutputInstFunctor> s_HdmiOutputInstFunctorCreator("quorvale.hdmioutput");
}

CSF::CRet HdmiOutputInstFunctor::Execute(const CSF::CParam& /*args*/, CSF::CDataEngine& /*engine*/)
{
    CSF::CRet result(true);
    result.Val(CSF::CParam("Hdmi Output"));
    return result;
}
