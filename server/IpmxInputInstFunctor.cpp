/*
 * Answers with the fixed text "Ipmx Input", ignoring both arguments; the creator object ties the
 * class to "quorvale.ipmxinput".
 */
#include "server/IpmxInputInstFunctor.h"

#include "csf/CCsfFunctorCreator.h"

namespace
{
const CSF::CCsfFunctorCreator<IpmxInputInstFunctor> s_IpmxInputInstFunctorCreator("quorvale.ipmxinput");
}

CSF::CRet IpmxInputInstFunctor::Execute(const CSF::CParam& /*args*/, CSF::CDataEngine& /*engine*/)
{
    CSF::CRet result(true);
    result.Val(CSF::CParam("Ipmx Input"));
    return result;
}
