#pragma once

#include <memory>
#include <string>

#include "csf/CValidator.h"
#include "csf/CValidatorFactory.h"

namespace CSF
{

// Static registration of a validator class under a name, at program load:
//   static CSF::CConcreteValidatorCreator<MyValidator> s_Creator("quorvale.myCheck");
// A later registration under a present name replaces the earlier one; at exit a creator removes its
// name only while the entry is still its own.
template <class T>
class CConcreteValidatorCreator : public CValidatorFactory::CRegistration
{
public:
    explicit CConcreteValidatorCreator(const std::string& name)
        : CValidatorFactory::CRegistration(
              name, []() -> std::unique_ptr<CValidator> { return std::make_unique<T>(); })
    {
    }
};

}  // namespace CSF
