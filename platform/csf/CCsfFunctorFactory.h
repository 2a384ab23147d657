#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "csf/CCsfFunctor.h"

namespace CSF
{

class CCsfFunctorCreatorVirtual;

// The functor registry: name -> creator, made on first use. Guard every access with Mutex().
class CCsfFunctorFactory
{
public:
    static std::map<std::string, CCsfFunctorCreatorVirtual*>& GetFunctorCreatorMap();
    static std::mutex& Mutex();
    // A new functor of that name, or null when none is registered.
    static std::unique_ptr<CCsfFunctor> Create(const std::string& name);
};

}  // namespace CSF
