#pragma once

#include "csf/CCsfFunctor.h"
#include "xp/CNamedRegistry.h"

namespace CSF
{

// The functor registry: name -> factory, filled at program load by CCsfFunctorCreator objects.
// The first registration of a name wins; at exit a creator removes its name only while the
// entry is still its own. Create(name) gives a new functor, or null when none is registered.
using CCsfFunctorFactory = XP::CNamedRegistry<CCsfFunctor>;

}  // namespace CSF
