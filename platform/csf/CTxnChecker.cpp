/*
 * Turns a client's operations into a CCheckedTxn and passes it through a chain of checks in which
 * the first refusal ends the work. The steps list runs parallel to the transaction's operations:
 * CheckWrites marks row creations and removals in it, RecordRowRequests acts on the marks and adds
 * the row built for each creation, and Store hands the result to the engine store. The order
 * matters, because later steps dereference the schema entry of a label without a null check,
 * relying on CheckWrites having refused unknown variables.
 */
#include "csf/CTxnChecker.h"

#include <log4cpp/Category.hh>

#include <memory>
#include <set>
#include <utility>

#include "csf/CDBImage.h"
#include "csf/CEngineStore.h"
#include "csf/CEngineSubscriptions.h"
#include "csf/CHandlerSet.h"
#include "csf/CSchema.h"
#include "csf/CServerDataEngine.h"
#include "csf/CValidatorFactory.h"
#include "csf/GuardedCall.h"
#include "csf/ICsfHandler.h"
#include "xp/Str.h"

namespace CSF
{
namespace
{

// The log category of this class.
log4cpp::Category& TxnCheckerLog()
{
    static log4cpp::Category& category = log4cpp::Category::getInstance("qvl.csf.CTxnChecker");
    return category;
}

using RowAction_e = CCheckedTxn::RowAction_e;

// What a write of a row-status variable asks for.
RowAction_e RowActionOf(const std::string& rowStatus)
{
    // A value that is no number is 0, an action no case below names.
    uint32_t status = 0;
    static_cast<void>(XP::Str::FromStr(rowStatus, status));
    switch (status)
    {
        case CRowS::ROW_CREATE_AND_GO:
        case CRowS::ROW_CREATE_AND_WAIT:
            return RowAction_e::CREATE_ROW;
        case CRowS::ROW_DESTROY:
            return RowAction_e::DESTROY_ROW;
        // Such a write is treated like one to an ordinary variable, so its row must already exist
        // or be created in the same transaction.
        default:
            return RowAction_e::WRITE;
    }
}
}  // namespace

// The first failing step's message is what the caller gets. After a refusal, checked may be partly
// filled and must not be delivered.
CRet CTxnChecker::CheckAndStore(const std::string& user, const std::vector<COp>& ops, bool admin,
                                CCheckedTxn& checked)
{
    if (ops.empty())
    {
        return Refuse(user, "The transaction holds no operation.");
    }
    std::vector<COpS> opsS;
    opsS.reserve(ops.size());
    for (const COp& op : ops)
    {
        // Client values are texts; whatever arrives is kept as its text form.
        opsS.emplace_back(op.Label(), op.Instance(), CParam(op.Value().ToString()));
    }
    // The id is used up even if a later step refuses, so the ids of stored transactions can have
    // gaps.
    checked.txn = CTxnS(user, std::move(opsS), m_NextTxnId++);
    // Index i must mean the same operation in both lists; assign also drops steps left from an
    // earlier use of checked.
    checked.steps.assign(ops.size(), CCheckedTxn::Step_t());

    CRet ret = CheckWrites(user, admin, checked);
    if (ret.Success())
    {
        ret = RunValidators(user, checked);
    }
    if (ret.Success())
    {
        ret = RecordRowRequests(user, checked);
    }
    if (ret.Success())
    {
        ret = Store(user, checked);
    }
    return ret;
}

// Works in two passes, so the order of writes within a transaction does not matter: a value
// written at index 0 is accepted when the row's creation only follows at index 1.
CRet CTxnChecker::CheckWrites(const std::string& user, bool admin, CCheckedTxn& checked) const
{
    const std::vector<COpS>& ops = checked.txn.Ops();
    // Rows the transaction itself creates: its other writes to them are to known instances.
    std::set<std::pair<std::string, COid>> created;
    for (const COpS& op : ops)
    {
        const CSchema::Var_t* def = m_Schema.FindVar(op.Label());
        // An unknown variable is merely skipped here; the second pass refuses it.
        if (def != nullptr && def->rowStatus && RowActionOf(op.Value().ToString()) == RowAction_e::CREATE_ROW)
        {
            created.emplace(def->table, op.Instance());
        }
    }
    for (size_t i = 0; i < ops.size(); ++i)
    {
        const COpS& op = ops[i];
        const std::string where = op.Label() + op.Instance().ToString();
        const CSchema::Var_t* def = m_Schema.FindVar(op.Label());
        if (def == nullptr)
        {
            return Refuse(user, "Unknown variable " + op.Label() + ".");
        }
        if (!op.Instance().IsValid() || op.Instance().Size() == 0)
        {
            return Refuse(user, "Invalid instance for " + op.Label() + ".");
        }
        if (def->access == CSchema::ACCESS_RO)
        {
            return Refuse(user, "Variable " + op.Label() + " is read-only.");
        }
        // The need for administrator rights can come from the variable itself or from the
        // particular row it is written to.
        if ((def->admin || m_Store.NeedsAdmin(def->table, op.Instance())) && !admin)
        {
            return Refuse(user, "Variable " + op.Label() + " needs administrator rights.");
        }
        const std::string value = op.Value().ToString();
        std::string reason;
        if (!CSchema::CheckValue(*def, value, reason))
        {
            return Refuse(user, "Invalid value for " + where + ": " + reason + ".");
        }
        const bool known = m_Store.InstanceKnown(def->table, op.Instance());
        if (def->rowStatus)
        {
            const RowAction_e action = RowActionOf(value);
            if (action != RowAction_e::WRITE && !m_Schema.FindTable(def->table)->clientRows)
            {
                return Refuse(user, "Rows of " + def->table + " cannot be created or removed by clients.");
            }
            // Only rows already in the store count here; created is not consulted, so a
            // transaction cannot remove a row that it creates itself.
            if (action == RowAction_e::DESTROY_ROW && !known)
            {
                return Refuse(user, "Unknown instance " + where + ".");
            }
            if (action != RowAction_e::WRITE)
            {
                checked.steps[i].action = action;
                // Skips the instance check below, which a row about to be created could not pass
                // on its own.
                continue;
            }
        }
        // The table is part of the key: creating instance .3 in one table does not make .3 known
        // in another.
        if (!known && created.count({def->table, op.Instance()}) == 0)
        {
            return Refuse(user, "Unknown instance " + where + ".");
        }
    }
    return CRet(true);
}

CRet CTxnChecker::RunValidators(const std::string& user, CCheckedTxn& checked)
{
    for (COpS& op : checked.txn.Ops())
    {
        const CSchema::Var_t* def = m_Schema.FindVar(op.Label());
        if (def->validator.empty())
        {
            continue;
        }
        std::unique_ptr<CValidator> validator = CValidatorFactory::Create(def->validator);
        // A validator named by the schema but not registered refuses the write, so no value is
        // stored unchecked.
        if (!validator)
        {
            TxnCheckerLog().error("RunValidators(): validator \"%s\" of %s is not registered",
                                  def->validator.c_str(), op.Label().c_str());
            return Refuse(user, "Cannot validate " + op.Label() + ": validator " + def->validator +
                                    " is not available.");
        }
        // Starts as a failure: if ValidateOp throws, GuardedCall swallows the exception and ret
        // keeps this value, which refuses the transaction.
        CRet ret(false);
        GuardedCall(TxnCheckerLog(), "ValidateOp",
                    [&] { ret = validator->ValidateOp(op, checked.txn, CParam(), m_Engine); });
        if (!ret.Success())
        {
            std::string message = ret.Message();
            if (message.empty())
            {
                // The fallback text is virtual too, hence the guard; if it throws, message stays
                // empty and the refusal still stands.
                GuardedCall(TxnCheckerLog(), "PopulateDefaultErrorMessage",
                            [&] { message = validator->PopulateDefaultErrorMessage(op); });
            }
            return Refuse(user, message);
        }
    }
    // The loop walks a copy, so the set may change while validators run; Contains then asks the
    // live set about each one.
    const std::vector<ICsfHandler*> validators = m_DependencyValidators.Snapshot();
    if (validators.empty())
    {
        return CRet(true);
    }
    CDBImage image(m_Engine, checked.txn);
    for (ICsfHandler* validator : validators)
    {
        // Stays a failure until the validator's own answer replaces it; asked separates a
        // validator that refused from one that was not called.
        CRet ret(false);
        const bool asked = m_Calls.Call(
            validator, "ValidateOpDependency", [&] { return m_DependencyValidators.Contains(validator); },
            [&]
            {
                ret = validator->ValidateOpDependency(image, ICsfHandler::VALIDATE_ON_COMMIT,
                                                      ICsfHandler::REJECT_TRANSACTION);
            });
        // A validator unregistered meanwhile has no say.
        if (asked && !ret.Success())
        {
            return Refuse(user, ret.Message().empty() ? "Refused by a dependency check." : ret.Message());
        }
    }
    return CRet(true);
}

// Without a record handler the engine takes a row request itself.
CRet CTxnChecker::RecordRowRequests(const std::string& user, CCheckedTxn& checked)
{
    std::vector<COpS>& ops = checked.txn.Ops();
    for (size_t i = 0; i < ops.size(); ++i)
    {
        CCheckedTxn::Step_t& step = checked.steps[i];
        if (step.action == RowAction_e::WRITE)
        {
            continue;
        }
        COpS& op = ops[i];
        const std::string& table = m_Schema.FindVar(op.Label())->table;
        // The owner is looked up per instance, not just per table, and the same lookup key is used
        // in the Owns condition of the call.
        ICsfHandler* recorder = m_Store.OwnerOf(table, op.Instance()).recordRow;
        if (step.action == RowAction_e::DESTROY_ROW)
        {
            if (recorder != nullptr)
            {
                m_Calls.Call(
                    recorder, "RecordRowDestroy",
                    [&] { return m_Store.Owns(table, op.Instance(), recorder); },
                    [&] { recorder->RecordRowDestroy(op, checked.txn, m_Engine); });
                // Refusal is the default: a handler has to mark the operation as recorded, and the
                // empty base implementation of RecordRowDestroy does not.
                if (!op.IsRecorded())
                {
                    return Refuse(user, "The owner of " + table + " refused to remove row " +
                                            op.Instance().ToString() + ".");
                }
            }
            continue;
        }
        // The row's other values of the same transaction go with the request.
        CParam rowData(CParam::TYPE_OBJECT);
        for (const COpS& other : ops)
        {
            // The request itself is left out by address, not by label. Equal instances are not
            // enough, since two tables can both have a row .1, so the table is compared as well.
            if (other.Instance() == op.Instance() && &other != &op)
            {
                const CSchema::Var_t* otherDef = m_Schema.FindVar(other.Label());
                if (otherDef != nullptr && otherDef->table == table)
                {
                    rowData.Set(other.Label(), other.Value());
                }
            }
        }
        // Built even without a recorder, because the step carries the row onwards in either case.
        CRowS row(table, op, rowData);
        if (recorder != nullptr)
        {
            m_Calls.Call(
                recorder, "RecordRowCreate", [&] { return m_Store.Owns(table, op.Instance(), recorder); },
                [&] { recorder->RecordRowCreate(row, checked.txn, m_Engine); });
            // Checked before the move below, after which row must not be read.
            if (!row.IsRecorded())
            {
                return Refuse(user, "The owner of " + table + " refused to create row " +
                                        op.Instance().ToString() + ".");
            }
        }
        // The handler got this row by reference, so whatever it changed in it is kept in the step.
        step.row = std::move(row);
    }
    return CRet(true);
}

// Runs last because nothing after it can refuse. When Apply fails, record handlers have already
// seen their requests.
CRet CTxnChecker::Store(const std::string& user, CCheckedTxn& checked)
{
    if (!m_Store.Apply(checked))
    {
        return Refuse(user, "The settings could not be stored.");
    }
    return CRet(true);
}

// Refusals share this path so that the log and the client get the same text. The message can
// contain client input, so it is passed as an argument and not as the format string.
CRet CTxnChecker::Refuse(const std::string& user, const std::string& message) const
{
    TxnCheckerLog().info("Refuse(): refused a transaction of %s: %s", user.c_str(), message.c_str());
    return CRet::Failure(message);
}

}  // namespace CSF
