#pragma once

#include "csf/COp.h"

namespace CSF
{

// An operation inside a transaction, with the marks its handler sets.
class COpS : public COp
{
public:
    COpS() = default;
    explicit COpS(const COp& op) : COp(op) {}
    COpS(const std::string& label, const COid& instance, const CParam& value) : COp(label, instance, value) {}

    void MarkExecuted(bool executed) { m_Executed = executed; }
    bool IsExecuted() const { return m_Executed; }
    void MarkRecorded(bool recorded) { m_Recorded = recorded; }
    bool IsRecorded() const { return m_Recorded; }

private:
    bool m_Executed = false;
    bool m_Recorded = false;
};

}  // namespace CSF
