/*
 * Answers with the fixed text "Hdmi Input", ignoring both arguments; the creator object ties the
 * class to "quorvale.hdmiinput".
 */
#include "server/HdmiInputInstFunctor.h"

#include "csf/CCsfFunctorCreator.h"

namespace
{
const CSF::CCsfFunctorCreator<HdmiInputInstFunctor> s_HdmiInputInstFunctorCreator("quorvale.hdmiinput");
}

CSF::CRet HdmiInputInstFunctor::Execute(const CSF::CParam& /*args*/, CSF::CDataEngine& /*engine*/)
{
    CSF::CRet result(true);
    result.Val(CSF::CParam("Hdmi Input"));
    return result;
}
