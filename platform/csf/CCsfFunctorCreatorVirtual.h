#pragma once

#include <string>

namespace CSF
{

class CCsfFunctor;

// Registry entry of a functor: registers itself under its name on construction (the first registration
// of a name wins) and removes its entry on destruction when the entry is still its own.
class CCsfFunctorCreatorVirtual
{
public:
    explicit CCsfFunctorCreatorVirtual(const std::string& name);
    virtual ~CCsfFunctorCreatorVirtual();
    CCsfFunctorCreatorVirtual(const CCsfFunctorCreatorVirtual&) = delete;
    CCsfFunctorCreatorVirtual& operator=(const CCsfFunctorCreatorVirtual&) = delete;

    // A new functor owned by the caller.
    virtual CCsfFunctor* Create() const = 0;
    const std::string& Name() const { return m_Name; }

private:
    std::string m_Name;
};

}  // namespace CSF
