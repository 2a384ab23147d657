#pragma once

#include <string>

#include "csf/CCsfFunctor.h"
#include "csf/CCsfFunctorCreatorVirtual.h"

namespace CSF
{

// Static registration of a functor class at program load:
//   static CSF::CCsfFunctorCreator<MyMsgBuilder> s_Creator("quorvale.logmsg.myCond");
template <class T>
class CCsfFunctorCreator : public CCsfFunctorCreatorVirtual
{
public:
    explicit CCsfFunctorCreator(const std::string& name) : CCsfFunctorCreatorVirtual(name) {}
    CCsfFunctor* Create() const override { return new T(); }
};

}  // namespace CSF
