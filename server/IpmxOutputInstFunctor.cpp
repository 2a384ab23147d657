/*
 * Answers with the fixed text "Ipmx Output", ignoring both arguments; the creator object ties the
 * class to "quorvale.ipmxoutput".
 */
#include "server/IpmxOutputInstFunctor.h"

#include "csf/CCsfFunctorCreator.h"

namespace
{
const CSF::CCsfFunctorCreator<IpmxOutputInstFunctor> s_IpmxOutputInstFunctorCreator("quorvale.ipmxoutput");
}

CSF::CRet IpmxOutputInstFunctor::Execute(const CSF::CParam& /*args*/, CSF::CDataEngine& /*engine*/)
{
    CSF::CRet result(true);
    result.Val(CSF::CParam("Ipmx Output"));
    return result;
}
