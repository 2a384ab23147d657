#pragma once

#include "csf/CValidator.h"
#include "xp/CNamedRegistry.h"

namespace CSF
{

// The validator registry: name -> factory, filled at program load by CConcreteValidatorCreator
// objects. A later registration under a present name replaces the earlier one; at exit a creator
// removes its name only while the entry is still its own. Create(name) gives a new validator, or
// null when none is registered.
using CValidatorFactory = XP::CNamedRegistryOf<CValidator, XP::RegistryRule_e::REPLACE>;

}  // namespace CSF
