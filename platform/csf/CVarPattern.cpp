/*
 * Splits a pattern at its first dot; the instance part keeps the dot, so "alarmState.%" gives
 * "alarmState" and ".%".
 */
#include "csf/CVarPattern.h"

namespace CSF
{

CVarPattern::CVarPattern(const std::string& pattern)
{
    size_t dot = pattern.find('.');
    m_Name = pattern.substr(0, dot);
    if (dot != std::string::npos)
    {
        m_Instance = pattern.substr(dot);
    }
    // "alarm%" becomes the prefix "alarm"; a lone "%" leaves an empty prefix, which matches every
    // name.
    if (!m_Name.empty() && m_Name.back() == '%')
    {
        m_Name.pop_back();
        m_Prefix = true;
    }
}

bool CVarPattern::MatchesName(const std::string& name) const
{
    return m_Prefix ? name.compare(0, m_Name.size(), m_Name) == 0 : name == m_Name;
}

bool CVarPattern::MatchesInstance(const COid& instance) const
{
    return m_Instance.empty() || instance.Matches(m_Instance);
}

}  // namespace CSF
