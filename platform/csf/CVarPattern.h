#pragma once

#include <string>

#include "csf/COid.h"

namespace CSF
{

// A variable pattern of the read calls: "name", "prefix%", each optionally followed by an instance
// pattern (".0", ".%", ".1.%"): "alarmState.%", "nmosPort.0".
class CVarPattern
{
public:
    explicit CVarPattern(const std::string& pattern);

    bool MatchesName(const std::string& name) const;
    bool MatchesInstance(const COid& instance) const;
    // The exact name when the pattern names one variable, else empty.
    const std::string& ExactName() const { return m_Prefix ? m_Empty : m_Name; }

private:
    std::string m_Name;
    bool m_Prefix = false;
    std::string m_Instance;  // empty: every instance
    std::string m_Empty;
};

}  // namespace CSF
