#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "csf/CValidator.h"

namespace CSF
{

class CValidatorCreatorVirtual;

// The validator registry: name -> creator. Guard every access with Mutex().
class CValidatorFactory
{
public:
    static std::map<std::string, CValidatorCreatorVirtual*>& GetValidatorMap();
    static std::mutex& Mutex();
    // A new validator of that name, or null when none is registered.
    static std::unique_ptr<CValidator> Create(const std::string& name);
};

}  // namespace CSF
