#pragma once

#include <optional>
#include <string>
#include <vector>

#include "csf/CRowS.h"
#include "csf/CTxnS.h"

namespace CSF
{

// A client transaction that passed every check (CTxnChecker), and what each of its operations
// still has to do once stored: the plan the store applies and the engine delivers. Lives on the
// engine thread for one transaction.
struct CCheckedTxn
{
    // What an operation does to its table.
    enum class RowAction_e
    {
        WRITE,        // a value written to an existing or newly created row or group instance
        CREATE_ROW,   // a row-status write that creates the row (create-and-go or create-and-wait)
        DESTROY_ROW,  // a row-status write that removes the row and all its values
    };

    struct Step_t
    {
        RowAction_e action = RowAction_e::WRITE;
        std::optional<CRowS> row;  // CREATE_ROW: the row as its record handler saw it
        std::string oldValue;      // WRITE and CREATE_ROW: the value before, set when stored
    };

    CTxnS txn;                  // the operations, values as texts
    std::vector<Step_t> steps;  // one per operation of txn, same order
};

}  // namespace CSF
