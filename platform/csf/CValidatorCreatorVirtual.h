#pragma once

#include <string>

namespace CSF
{

class CValidator;

// Registry entry of a validator: knows its name and makes validators.
class CValidatorCreatorVirtual
{
public:
    explicit CValidatorCreatorVirtual(const std::string& name);
    virtual ~CValidatorCreatorVirtual();
    CValidatorCreatorVirtual(const CValidatorCreatorVirtual&) = delete;
    CValidatorCreatorVirtual& operator=(const CValidatorCreatorVirtual&) = delete;

    // A new validator owned by the caller.
    virtual CValidator* Create() const = 0;
    const std::string& Name() const { return m_Name; }

private:
    std::string m_Name;
};

}  // namespace CSF
