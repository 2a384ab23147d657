#pragma once

#include <string>

#include "csf/CValidator.h"
#include "csf/CValidatorCreatorVirtual.h"

namespace CSF
{

// Static registration of a validator class under a name, at program load:
//   static CSF::CConcreteValidatorCreator<MyValidator> s_Creator("quorvale.myCheck");
// A later registration under a present name replaces the earlier one; at exit a creator removes its
// name only while the entry is still its own.
template <class T>
class CConcreteValidatorCreator : public CValidatorCreatorVirtual
{
public:
    explicit CConcreteValidatorCreator(const std::string& name) : CValidatorCreatorVirtual(name) {}
    CValidator* Create() const override { return new T(); }
};

}  // namespace CSF
