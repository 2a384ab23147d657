#pragma once

#include <memory>
#include <string>

#include "csf/CCsfFunctor.h"
#include "csf/CCsfFunctorFactory.h"

namespace CSF
{

// Static registration of a functor class at program load:
//   static CSF::CCsfFunctorCreator<MyMsgBuilder> s_Creator("quorvale.logmsg.myCond");
template <class T>
class CCsfFunctorCreator : public CCsfFunctorFactory::CRegistration
{
public:
    explicit CCsfFunctorCreator(const std::string& name)
        : CCsfFunctorFactory::CRegistration(
              name, []() -> std::unique_ptr<CCsfFunctor> { return std::make_unique<T>(); })
    {
    }
};

}  // namespace CSF
