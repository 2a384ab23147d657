#pragma once

#include <string>

#include "csf/COpS.h"

namespace CSF
{

// A client's row creation: the row-status operation (value 4 or 5) plus the row's other values of the
// same transaction, keyed by variable name.
class CRowS
{
public:
    // Row-status values of a client row request.
    enum RowStatus_e
    {
        ROW_ACTIVE = 1,
        ROW_CREATE_AND_GO = 4,
        ROW_CREATE_AND_WAIT = 5,
        ROW_DESTROY = 6,
    };

    CRowS() = default;
    CRowS(const std::string& list, const COpS& statusOp, const CParam& rowData)
        : m_List(list), m_StatusOp(statusOp), m_RowData(rowData)
    {
    }

    const std::string& List() const { return m_List; }
    COpS& RowStatusOp() { return m_StatusOp; }
    const COpS& RowStatusOp() const { return m_StatusOp; }
    const COid& Instance() const { return m_StatusOp.Instance(); }
    const CParam& RowData() const { return m_RowData; }

    void MarkRecorded(bool recorded = true) { m_StatusOp.MarkRecorded(recorded); }
    bool IsRecorded() const { return m_StatusOp.IsRecorded(); }
    void MarkExecuted(bool executed = true) { m_StatusOp.MarkExecuted(executed); }
    bool IsExecuted() const { return m_StatusOp.IsExecuted(); }

private:
    std::string m_List;
    COpS m_StatusOp;
    CParam m_RowData{CParam::TYPE_OBJECT};
};

}  // namespace CSF
