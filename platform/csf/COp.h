#pragma once

#include <string>

#include "csf/COid.h"
#include "csf/CParam.h"

namespace CSF
{

// One write: variable name (label), instance and value (a text parameter for client writes).
class COp
{
public:
    COp() = default;
    COp(const std::string& label, const COid& instance, const CParam& value)
        : m_Label(label), m_Instance(instance), m_Value(value)
    {
    }

    const std::string& Label() const { return m_Label; }
    const COid& Instance() const { return m_Instance; }
    const CParam& Value() const { return m_Value; }
    void Value(const CParam& value) { m_Value = value; }

private:
    std::string m_Label;
    COid m_Instance;
    CParam m_Value;
};

}  // namespace CSF
