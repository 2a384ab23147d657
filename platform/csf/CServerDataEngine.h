#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "csf/CDataEngine.h"
#include "csf/COp.h"
#include "csf/CSchema.h"
#include "csf/IAlarmPolicy.h"

namespace CSF
{

class ICsfHandler;

// The data-model engine: tables, values, client transactions, status writes, subscriptions, row
// handlers, validators, the alarm-policy hook and the SQLite store. It is built from named parts:
// CEngineStore (values, owners, rows, the SQLite file), CEngineSubscriptions (sinks and the calls
// under way), CDeliveryQueue (the engine thread), CTxnChecker (the checks of a client transaction).
//
// Life cycle: construct, Open (schema folders, database path), use, destroy. The engine owns one
// delivery thread ("QVL-CsfEngine") that runs, in order: client transactions (validation, row records,
// storage, then ExecuteOp per written variable, the subscriber events of the written values, then
// HandleCsfEvent(TransactionDone) to every registered handler) and the events of status writes. No engine lock is held while a
// handler, sink, validator, functor or the alarm policy runs, so they may call back into the engine.
//
// Notification rules: a client write notifies subscribers even when the value is unchanged; a status
// write (UpdateVar) only when the value changes, unless the schema marks the variable "notify=always".
//
// Reads and writes: values are read from memory under a lock that writers hold only while memory
// changes; the SQLite file is written outside it, so a read never waits for the file, for a write
// under way, or for another process that holds the database.
//
// Alarms: the engine keeps no alarm convention of its own. The IAlarmPolicy the system registers
// says which variables are alarm conditions; when a status write changes the value of one, the
// engine thread hands the change to the policy right after the condition's subscribers. Writes the
// policy makes there are delivered in the order made, so a policy that writes an alarm's message
// before its state lets a watcher of the state find the message in place.
//
// Errors: every operation returns a CRet. A table, row or status-write call the engine refuses
// (a name or instance the schema does not know, a thread not attached, a store that cannot write)
// is logged here once, naming the variable or table; a caller that cannot act on the failure may
// drop the result, saying so beside the call. A refused client transaction is logged at info
// level and its Message() is for the client.
class CServerDataEngine : public CDataEngine
{
public:
    struct Options_t
    {
        std::vector<std::string> schemaDirs;  // every "*.schema" file of these folders
        std::string dbPath;                   // SQLite file of the persisted variables; empty: memory only
    };

    CServerDataEngine();
    ~CServerDataEngine() override;
    CServerDataEngine(const CServerDataEngine&) = delete;
    CServerDataEngine& operator=(const CServerDataEngine&) = delete;

    // Loads the schema, opens (or recovers) the database, loads the persisted values and starts the
    // engine thread. False with a message (a schema error names file and line); the engine stays unusable.
    [[nodiscard]] bool Open(const Options_t& options, std::string& error);
    const CSchema& Schema() const;

    // Tables. The handler owns the table instance: it gets ExecuteOp for client writes and answers
    // volatile reads. A null handler makes a table that just stores client writes.
    CRet CreateGroup(const std::string& name, const COid& instance, ICsfHandler* handler,
                     const CParam& p1 = CParam(), const CParam& p2 = CParam(), const CParam& p3 = CParam());
    // The second handler also gets ExecuteRowCreate/ExecuteRowDestroy of the list.
    CRet CreateList(const std::string& name, const COid& listInstance, ICsfHandler* handler,
                    ICsfHandler* secondHandler = nullptr, const CParam& p1 = CParam(),
                    const CParam& p2 = CParam());
    // values: {variable: value}. Inserting an existing row updates its values. Values are status writes.
    CRet InsertRow(const std::string& list, const COid& listInstance, const COid& rowInstance,
                   const CParam& values = CParam(), const CParam& p2 = CParam(), const CParam& p3 = CParam());
    CRet RemoveRow(const std::string& list, const COid& listInstance, const COid& rowInstance,
                   bool flag = false);
    CRet RemoveAllRows(const std::string& list, const COid& listInstance);
    // Client writes to this row (inserted before) need administrator rights, whatever the schema
    // says of the list's variables: for an owner's row in a shared list, such as an upload of
    // credentials in "Upload". Removing the row drops the mark.
    CRet RequireAdmin(const std::string& list, const COid& rowInstance);
    // Row handlers of client row requests on a list instance: the record handler (one; a later one
    // replaces it) decides and inserts or removes the row itself; the create and destroy handlers (any
    // number, each once, told in registration order instead of the list's handler) are told
    // afterwards. Without a record handler the engine records a client row request itself when the
    // schema allows client rows.
    CRet RegRecordRowHandler(const std::string& list, const COid& listInstance, ICsfHandler* handler);
    CRet RegRowCreateHandler(const std::string& list, const COid& listInstance, ICsfHandler* handler);
    CRet RegRowDestroyHandler(const std::string& list, const COid& listInstance, ICsfHandler* handler);

    // Status write of an owner or service (any attached thread, also from inside a handler). The
    // trailing arguments keep the callers' form and change nothing.
    CRet UpdateVar(const std::string& name, const COid& instance, const std::string& value, bool flag = false,
                   const CParam& param = CParam(CParam::TYPE_STRING), bool flag2 = true);
    // A named system event: subscribers of the name get HandleEvent with the parameter as new value, and
    // registered handlers get AddSysEvent; nothing is stored.
    CRet RaiseSysEvent(const std::string& name, const COid& instance, const CParam& param = CParam());

    // The system's alarm conventions; replaces the policy set before (a call of that one under way
    // finishes with it). Without a policy no variable is an alarm condition. Any thread.
    void SetAlarmPolicy(std::unique_ptr<IAlarmPolicy> policy);

    // Handlers of transaction events (HandleCsfEvent) and dependency validators (ValidateOpDependency).
    CRet RegCsfEventHandler(ICsfHandler* handler);
    CRet UnregCsfEventHandler(ICsfHandler* handler);
    CRet RegOpDependencyValidator(ICsfHandler* validator);
    CRet UnregOpDependencyValidator(ICsfHandler* validator);
    // Drops every registration of a handler (tables keep their values) and waits for the calls into
    // it under way on other threads (engine callbacks and volatile reads). Once it returns, no call
    // reaches the handler, also none of work the engine had taken up before: every call checks the
    // registration when it begins. Called by the handler inside its own call, it does not wait for
    // that call.
    void ForgetHandler(ICsfHandler* handler);

    // Entry point of a client transaction (socket server, CCsfClient): checks every write (variable,
    // instance, client access, admin, type, range, named validator, dependency validators), stores the
    // accepted transaction in one SQLite transaction and returns once it is stored; the owners are called
    // afterwards on the engine's thread. A refused transaction stores nothing and calls no owner; the
    // failure's Message() is for the client. Called from the engine thread it runs inline; from another
    // thread it waits for the engine thread, so the caller must not hold a lock that handlers take.
    CRet ExecuteClientTxn(const std::string& user, const std::vector<COp>& ops, bool admin = false);
    // The same without waiting: answer is called once with the result, on the engine thread as soon
    // as the transaction is stored or refused (before its owners hear of it), or at once on the
    // caller's thread when the engine cannot take it. The engine thread runs one transaction after
    // the other without waiting for anyone to pick up their answers. Any attached thread.
    using TxnAnswer_t = std::function<void(const CRet&)>;
    void PostClientTxn(const std::string& user, std::vector<COp> ops, bool admin, TxnAnswer_t answer);

    // Reads and subscriptions (CDataEngine).
    CRet GetVar(const std::string& user, const std::string& name, const COid& instance,
                bool useVolatile = true) const override;
    CRet GetTables(const std::string& user, const std::vector<std::string>& tables, const COid& root,
                   bool useVolatile = false) const override;
    CRet FindVarsByValue(const std::string& user, const std::vector<std::string>& patterns,
                         const std::string& value) const override;
    CRet GetVarInstances(const std::string& user, const std::vector<std::string>& patterns) const override;
    CRet SubscribeVar(const std::string& name, IManagedEventSink* sink, const std::string& pattern) override;
    CRet UnsubscribeVar(const std::string& name, IManagedEventSink* sink,
                        const std::string& pattern) override;

    // Known instances (group instances or rows) of a table, sorted.
    std::vector<COid> GetTableInstances(const std::string& table) const;
    // Waits until every event queued before the call has been delivered (not from the engine thread).
    void WaitIdle();
    // Waits until the engine is quiet: no event queued and none being delivered, so that also the
    // events that handlers, sinks and the alarm policy post while being delivered have been
    // delivered. It does not stop other threads from writing afterwards. False when the engine did
    // not become quiet within timeout, or when called on the engine thread (it would wait for itself).
    [[nodiscard]] bool WaitQuiet(std::chrono::milliseconds timeout);
    bool IsEngineThread() const;

    struct CImpl;

private:
    std::unique_ptr<CImpl> m_Impl;
};

}  // namespace CSF
