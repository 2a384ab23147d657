/*
 * Joins a store, a delivery queue, handler sets, subscriptions and a transaction checker into the
 * data engine and forwards the public calls to them. Status writes change the store on the calling
 * thread and queue their events; client transactions are checked, stored, answered and delivered
 * on the queue's thread. Calls guarded by Usable need a successful Open and an attached thread.
 * Handlers are called with a test that they are still registered, and ForgetHandler waits for a
 * call already under way.
 */
#include "csf/CServerDataEngine.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>

#include "csf/CCheckedTxn.h"
#include "csf/CDeliveryQueue.h"
#include "csf/CEngineStore.h"
#include "csf/CEngineSubscriptions.h"
#include "csf/CHandlerSet.h"
#include "csf/CTxnChecker.h"
#include "csf/GuardedCall.h"
#include "csf/ICsfHandler.h"

namespace CSF
{

namespace
{

// The log category of this class.
log4cpp::Category& ServerDataEngineLog()
{
    // The category is looked up once, on first use, and the language makes that first use
    // thread-safe.
    static log4cpp::Category& category = log4cpp::Category::getInstance("qvl.csf.CServerDataEngine");
    return category;
}

}  // namespace

// The parts of the engine and what joins them: the events of status writes, the delivery of
// accepted transactions and the alarm-policy hook. Members are built in declaration order; the
// destructor stops the queue before any of them goes.
struct CServerDataEngine::CImpl
{
    // The store is built from the schema, and the checker from the schema, the store, the
    // subscriptions and the validators, so these must stay declared before the members that take
    // them.
    explicit CImpl(CServerDataEngine& self)
        : engine(self), store(schema), checker(self, schema, store, subscriptions, validators)
    {
    }

    CServerDataEngine& engine;
    CSchema schema;  // loaded by Open, read-only afterwards
    // Atomic because any thread may test it while Open sets it; a thread that sees it true also
    // sees the schema that was loaded before.
    std::atomic<bool> open{false};
    CEngineStore store;
    CHandlerSet eventHandlers;  // HandleCsfEvent and AddSysEvent
    CHandlerSet validators;     // ValidateOpDependency
    CDeliveryQueue queue;
    CEngineSubscriptions subscriptions;
    CTxnChecker checker;  // engine thread only

    std::mutex policyMutex;
    std::shared_ptr<IAlarmPolicy> policy;  // guarded by policyMutex

    // Gate of the public calls: logs the refusal under the caller's name. The callers turn false
    // into a failed CRet and leave the store untouched.
    bool Usable(const char* function) const
    {
        if (!open)
        {
            ServerDataEngineLog().error("%s(): the data engine is not open", function);
            return false;
        }
        if (!CDataEngine::IsThreadAttached())
        {
            ServerDataEngineLog().error(
                "%s(): refused, the calling thread is not attached to the data engine", function);
            return false;
        }
        return true;
    }

    // Called by the store under its lock, so the event is queued in the order the values were stored.
    void QueueChange(const std::string& name, const COid& instance, std::string oldVal,
                     const std::string& newVal, const CParam& param, bool changed)
    {
        // Refused only while the engine is destroyed: nobody is left to hear the event.
        static_cast<void>(queue.Post(
            [this, name, instance, oldVal = std::move(oldVal), newVal, param, changed]
            {
                // The job holds its own copies of the names, values and parameter, so the writer's
                // may be gone by now. Subscribers also hear of a queued write that left the value
                // as it was; the alarm policy hears only of changes.
                subscriptions.Notify(name, instance, oldVal, newVal, param);
                if (changed)
                {
                    TellPolicy(name, instance, oldVal, newVal);
                }
            }));
    }

    // Reached from QueueChange alone, so the policy hears of status writes and not of client
    // writes, which Deliver passes to owners and subscribers.
    void TellPolicy(const std::string& name, const COid& instance, const std::string& oldVal,
                    const std::string& newVal)
    {
        std::shared_ptr<IAlarmPolicy> current;
        {
            // The copy keeps the policy alive through both calls below even when SetAlarmPolicy
            // replaces it meanwhile. The lock is released before the calls, so a slow policy does
            // not block SetAlarmPolicy.
            std::lock_guard<std::mutex> lock(policyMutex);
            current = policy;
        }
        if (!current)
        {
            return;
        }
        // Starts false, so an IsCondition call that ends without an answer counts as no condition.
        bool condition = false;
        GuardedCall(ServerDataEngineLog(), "IsCondition", [&] { condition = current->IsCondition(name); });
        if (condition)
        {
            GuardedCall(ServerDataEngineLog(), "ConditionChanged",
                        [&] { current->ConditionChanged(engine, name, instance, oldVal, newVal); });
        }
    }

    void DeliverSysEvent(const std::string& name, const COid& instance, const CParam& param)
    {
        // A system event has no earlier value: subscribers get an empty old text, the parameter's
        // text as the new one, and the parameter itself. They are told before the event handlers.
        subscriptions.Notify(name, instance, "", param.ToString(), param);
        // The loop walks a snapshot, so handlers may come and go while it runs; the Contains test
        // skips one that was removed since the snapshot was taken.
        for (ICsfHandler* handler : eventHandlers.Snapshot())
        {
            subscriptions.Call(
                handler, "AddSysEvent", [&] { return eventHandlers.Contains(handler); },
                [&] { handler->AddSysEvent(name, instance, param); });
        }
    }

    // {variable: {instance: value}} of the matching variables, volatile ones answered by their owners.
    nlohmann::json CollectAnswered(const std::vector<std::string>& patterns)
    {
        std::vector<CEngineStore::Volatile_t> volatiles;
        nlohmann::json out = store.CollectInstances(patterns, &volatiles);
        for (const CEngineStore::Volatile_t& v : volatiles)
        {
            // Adds the entry or replaces what the store put there, so the owner's answer is the
            // one returned.
            out[v.name][v.instance.ToString()] = AskVolatile(v);
        }
        return out;
    }

    // The answer of a volatile variable's owner, asked with no lock held; what the store holds
    // when the owner was forgotten since the read found it.
    std::string AskVolatile(const CEngineStore::Volatile_t& v)
    {
        CParam answer;
        // Ownership is tested again because time has passed since the store named v.owner, and a
        // handler forgotten since then may already be destroyed. The result tells whether the
        // owner was really asked.
        const bool asked = subscriptions.Call(
            v.owner, "GetVolatileVal", [&] { return store.Owns(v.table, v.instance, v.owner); },
            [&] { answer = v.owner->GetVolatileVal(v.name, v.instance, engine); });
        if (asked)
        {
            return answer.ToString();
        }
        std::string value;
        // Null in place of the volatile list asks for the stored text alone.
        static_cast<void>(store.Read(v.name, v.instance, value, nullptr));  // the name came from the store
        return value;
    }

    // Checks and stores a client transaction, answers the caller (when one waits), then delivers it.
    CRet RunClientTxn(const std::string& user, const std::vector<COp>& ops, bool admin,
                      const TxnAnswer_t& answer)
    {
        CCheckedTxn checked;
        // The checker belongs to the engine thread, and both callers see to that: they come here
        // directly when already on it and post a job otherwise.
        CRet ret = checker.CheckAndStore(user, ops, admin, checked);
        // An accepted transaction is stored by now, so the client is answered before the handlers
        // run: it does not wait for them, and nothing they do changes its answer.
        if (answer)
        {
            answer(ret);
        }
        if (ret.Success())
        {
            Deliver(checked);
        }
        return ret;
    }

    // An accepted transaction: each owner's row or write call in write order, then the subscribers
    // of each written value, then TransactionDone to every event handler, so that a handler that
    // collects changes from both hears the end of the transaction after all of them.
    void Deliver(CCheckedTxn& checked)
    {
        using RowAction_e = CCheckedTxn::RowAction_e;
        // steps runs parallel to the operations: steps[i] says what is to be done for ops[i], and
        // both loops below rely on that.
        std::vector<COpS>& ops = checked.txn.Ops();
        for (size_t i = 0; i < ops.size(); ++i)
        {
            COpS& op = ops[i];
            CCheckedTxn::Step_t& step = checked.steps[i];
            // Used without a null test, since an accepted transaction holds only declared
            // variables. The reference points into the schema, which does not change after Open.
            const std::string& table = schema.FindVar(op.Label())->table;
            // Looked up anew for each operation, because a handler called for an earlier one may
            // have changed the owners.
            const CEngineStore::Owner_t owner = store.OwnerOf(table, op.Instance());
            // Pairs each call with the question whether the handler still owns this instance.
            // Several handlers may be told of one row, and the first may cause the next to be
            // forgotten.
            auto call = [&](ICsfHandler* handler, const char* what, auto&& f)
            {
                subscriptions.Call(
                    handler, what, [&] { return store.Owns(table, op.Instance(), handler); },
                    [&] { f(handler); });
            };
            // For a transaction that writes one variable and destroys one row, the calls are
            // ExecuteOp, ExecuteRowDestroy, a single notification for the write, and then one
            // TransactionDone for each event handler.
            switch (step.action)
            {
                case RowAction_e::DESTROY_ROW:
                    for (ICsfHandler* handler : RowOwners(owner, owner.rowDestroy))
                    {
                        call(handler, "ExecuteRowDestroy",
                             [&](ICsfHandler* h) { h->ExecuteRowDestroy(op, checked.txn, engine); });
                    }
                    break;
                case RowAction_e::CREATE_ROW:
                    // A CREATE_ROW step must carry its row, as step.row is dereferenced here; the
                    // handlers told are all given that same row.
                    for (ICsfHandler* handler : RowOwners(owner, owner.rowCreate))
                    {
                        call(handler, "ExecuteRowCreate",
                             [&](ICsfHandler* h) { h->ExecuteRowCreate(*step.row, checked.txn, engine); });
                    }
                    break;
                case RowAction_e::WRITE:
                    // A variable without an owner is stored and notified all the same; there is
                    // just nobody to carry out the write.
                    if (owner.handler != nullptr)
                    {
                        call(owner.handler, "ExecuteOp",
                             [&](ICsfHandler* h) { h->ExecuteOp(op, checked.txn, engine); });
                    }
                    break;
            }
        }
        for (size_t i = 0; i < ops.size(); ++i)
        {
            // The write that destroys a row is left out, so subscribers are not notified of it
            // here; the write that creates one is notified like any other.
            if (checked.steps[i].action != RowAction_e::DESTROY_ROW)
            {
                const COpS& op = ops[i];
                subscriptions.Notify(op.Label(), op.Instance(), checked.steps[i].oldValue,
                                     op.Value().ToString(), CParam());
            }
        }
        for (ICsfHandler* handler : eventHandlers.Snapshot())
        {
            subscriptions.Call(
                handler, "HandleCsfEvent", [&] { return eventHandlers.Contains(handler); },
                [&] { handler->HandleCsfEvent(ICsfHandler::TransactionDone); });
        }
    }

    // Who hears of a row's creation or removal: the list's handlers registered for it (else its
    // owner), then the list's second handler when that is another one.
    static std::vector<ICsfHandler*> RowOwners(const CEngineStore::Owner_t& owner,
                                               const std::vector<ICsfHandler*>& registered)
    {
        // Registered handlers take the place of the owner. With A registered, owner H and second
        // handler B, the result is A, B and not H. With none registered and H as both owner and
        // second handler, the result is H once.
        std::vector<ICsfHandler*> told = registered;
        if (told.empty() && owner.handler != nullptr)
        {
            told.push_back(owner.handler);
        }
        if (owner.second != nullptr && std::find(told.begin(), told.end(), owner.second) == told.end())
        {
            told.push_back(owner.second);
        }
        return told;
    }
};

// --- life cycle ----------------------------------------------------------------------------------------

CServerDataEngine::CServerDataEngine() : m_Impl(std::make_unique<CImpl>(*this)) {}

CServerDataEngine::~CServerDataEngine()
{
    // The thread delivers what is queued first: waiting clients get their answers.
    m_Impl->queue.Stop();
}

// The order matters: the store works from the loaded schema, and open is set only after both have
// succeeded, so after a failed step Usable goes on refusing calls.
bool CServerDataEngine::Open(const Options_t& options, std::string& error)
{
    CImpl& d = *m_Impl;
    // A second load would change a schema that other threads read without a lock.
    if (d.open)
    {
        error = "the data engine is already open";
        return false;
    }
    if (!d.schema.LoadDirs(options.schemaDirs, error))
    {
        ServerDataEngineLog().error("Open(): schema error: %s", error.c_str());
        return false;
    }
    if (!d.store.Open(options.dbPath, error))
    {
        return false;
    }
    d.open = true;
    d.queue.Start();
    return true;
}

const CSchema& CServerDataEngine::Schema() const
{
    return m_Impl->schema;
}

bool CServerDataEngine::IsEngineThread() const
{
    return m_Impl->queue.OnQueueThread();
}

void CServerDataEngine::WaitIdle()
{
    // Only Open starts the queue, so before that there is nothing to wait for.
    if (m_Impl->open)
    {
        m_Impl->queue.WaitIdle();
    }
}

bool CServerDataEngine::WaitQuiet(std::chrono::milliseconds timeout)
{
    return m_Impl->queue.WaitQuiet(timeout);
}

void CServerDataEngine::SetAlarmPolicy(std::unique_ptr<IAlarmPolicy> policy)
{
    // Locals are destroyed in reverse order: the mutex is released first, and only then is the old
    // policy, swapped into shared, let go. A null policy switches the hook off, as TellPolicy
    // returns on null.
    std::shared_ptr<IAlarmPolicy> shared(std::move(policy));
    std::lock_guard<std::mutex> lock(m_Impl->policyMutex);
    m_Impl->policy.swap(shared);
}

// --- tables --------------------------------------------------------------------------------------------

CRet CServerDataEngine::CreateGroup(const std::string& name, const COid& instance, ICsfHandler* handler,
                                    const CParam&, const CParam&, const CParam&)
{
    if (!m_Impl->Usable("CreateGroup"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    // Runs on the calling thread, like the other table calls: nothing is queued, and the result is
    // the store's own.
    return m_Impl->store.CreateGroup(name, instance, handler);
}

CRet CServerDataEngine::CreateList(const std::string& name, const COid& listInstance, ICsfHandler* handler,
                                   ICsfHandler* secondHandler, const CParam&, const CParam&)
{
    if (!m_Impl->Usable("CreateList"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    // The second handler hears of created and destroyed rows in addition to the first one or those
    // registered for it; RowOwners puts them together.
    return m_Impl->store.CreateList(name, listInstance, handler, secondHandler);
}

CRet CServerDataEngine::InsertRow(const std::string& list, const COid& listInstance, const COid& rowInstance,
                                  const CParam& values, const CParam&, const CParam&)
{
    if (!m_Impl->Usable("InsertRow"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    // The values go in with the row, as status writes: a reader sees the row whole or not at all.
    CImpl& d = *m_Impl;
    // One empty parameter serves the events of all the row's values. The callback may hold it by
    // reference, because QueueChange copies it into each job.
    const CParam param(CParam::TYPE_STRING);
    return d.store.InsertRow(list, listInstance, rowInstance, values,
                             [&d, &param](const std::string& stored, const COid& at, std::string oldVal,
                                          const std::string& newVal, bool changed)
                             { d.QueueChange(stored, at, std::move(oldVal), newVal, param, changed); });
}

CRet CServerDataEngine::RequireAdmin(const std::string& list, const COid& rowInstance)
{
    if (!m_Impl->Usable("RequireAdmin"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    return m_Impl->store.RequireAdmin(list, rowInstance);
}

CRet CServerDataEngine::RemoveRow(const std::string& list, const COid& /*listInstance*/,
                                  const COid& rowInstance, bool)
{
    if (!m_Impl->Usable("RemoveRow"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    // The row instance alone finds the row; the list instance and the flag play no part.
    return m_Impl->store.RemoveRow(list, rowInstance);
}

CRet CServerDataEngine::RemoveAllRows(const std::string& list, const COid& listInstance)
{
    if (!m_Impl->Usable("RemoveAllRows"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    return m_Impl->store.RemoveAllRows(list, listInstance);
}

CRet CServerDataEngine::RegRecordRowHandler(const std::string& list, const COid& listInstance,
                                            ICsfHandler* handler)
{
    if (!m_Impl->Usable("RegRecordRowHandler"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    return m_Impl->store.SetRecordRowHandler(list, listInstance, handler);
}

CRet CServerDataEngine::RegRowCreateHandler(const std::string& list, const COid& listInstance,
                                            ICsfHandler* handler)
{
    if (!m_Impl->Usable("RegRowCreateHandler"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    // The member pointer selects which handler list of the owner grows. Once rowCreate holds one
    // handler, the list's first handler is no longer told of new rows unless it is registered too.
    return m_Impl->store.AddRowHandler("RegRowCreateHandler", list, listInstance,
                                       &CEngineStore::Owner_t::rowCreate, handler);
}

CRet CServerDataEngine::RegRowDestroyHandler(const std::string& list, const COid& listInstance,
                                             ICsfHandler* handler)
{
    if (!m_Impl->Usable("RegRowDestroyHandler"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    // Kept apart from rowCreate: a list with handlers for creation alone still tells its first
    // handler of removed rows.
    return m_Impl->store.AddRowHandler("RegRowDestroyHandler", list, listInstance,
                                       &CEngineStore::Owner_t::rowDestroy, handler);
}

// --- writes --------------------------------------------------------------------------------------------

CRet CServerDataEngine::UpdateVar(const std::string& name, const COid& instance, const std::string& value,
                                  bool, const CParam& param, bool)
{
    CImpl& d = *m_Impl;
    if (!d.Usable("UpdateVar"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    // An invalid or empty instance names no place for the value, so it is refused before the store
    // is asked.
    if (!instance.IsValid() || instance.Size() == 0)
    {
        ServerDataEngineLog().error("UpdateVar(): invalid instance for %s", name.c_str());
        return CRet::Failure("Invalid instance for " + name + ".");
    }
    // The value is stored on the calling thread, while subscribers and the alarm policy hear of it
    // later from the queue. A caller must not expect them to have run when this returns.
    return d.store.UpdateVar(name, instance, value,
                             [&d, &param](const std::string& stored, const COid& at, std::string oldVal,
                                          const std::string& newVal, bool changed)
                             { d.QueueChange(stored, at, std::move(oldVal), newVal, param, changed); });
}

CRet CServerDataEngine::RaiseSysEvent(const std::string& name, const COid& instance, const CParam& param)
{
    CImpl& d = *m_Impl;
    if (!d.Usable("RaiseSysEvent"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    ServerDataEngineLog().info("RaiseSysEvent(): %s%s", name.c_str(), instance.ToString().c_str());
    // Refused only while the engine is destroyed.
    static_cast<void>(
        d.queue.Post([&d, name, instance, param] { d.DeliverSysEvent(name, instance, param); }));
    // Nothing is stored for a system event. Success means that the call was admitted, not that a
    // handler has seen the event.
    return CRet(true);
}

CRet CServerDataEngine::ExecuteClientTxn(const std::string& user, const std::vector<COp>& ops, bool admin)
{
    CImpl& d = *m_Impl;
    if (!d.Usable("ExecuteClientTxn"))
    {
        return CRet::Failure("The data engine is not available.");
    }
    // Posting and then waiting would block the engine thread on a job that only it can run. A
    // transaction sent by a handler is therefore run at once, nested in the delivery that called
    // the handler, and its own deliveries end before this returns.
    if (d.queue.OnQueueThread())
    {
        return d.RunClientTxn(user, ops, admin, nullptr);
    }
    // Shared by this frame and the job, so the promise outlives set_value even when the waiting
    // caller wakes up and returns before set_value has finished.
    auto answer = std::make_shared<std::promise<CRet>>();
    std::future<CRet> result = answer->get_future();
    // The result reaches the caller through the promise.
    if (!d.queue.Post(
            [&d, user, ops, admin, answer] {
                static_cast<void>(
                    d.RunClientTxn(user, ops, admin, [&](const CRet& ret) { answer->set_value(ret); }));
            }))
    {
        // The job will not run, so nothing would fill the promise and waiting for it would not
        // end.
        return CRet::Failure("The data engine is shutting down.");
    }
    // Returns once the transaction is stored or refused; its delivery may still be running. The
    // caller must not hold a lock that a handler needs, because the engine thread could then be
    // stuck in that handler and not reach this job.
    return result.get();
}

// Each path calls the answer once: on the calling thread for a refusal or when that is the engine
// thread already, otherwise from the job on the engine thread.
void CServerDataEngine::PostClientTxn(const std::string& user, std::vector<COp> ops, bool admin,
                                      TxnAnswer_t answer)
{
    CImpl& d = *m_Impl;
    if (!d.Usable("PostClientTxn"))
    {
        answer(CRet::Failure("The data engine is not available."));
        return;
    }
    if (d.queue.OnQueueThread())
    {
        static_cast<void>(d.RunClientTxn(user, ops, admin, answer));
        return;
    }
    // The answer is shared so that a refused post can still call it.
    auto shared = std::make_shared<TxnAnswer_t>(std::move(answer));
    // ops is moved into the job and is not to be used after a refused post, whereas shared is
    // copied, so the answer is still at hand below.
    if (!d.queue.Post([&d, user, ops = std::move(ops), admin, shared]
                      { static_cast<void>(d.RunClientTxn(user, ops, admin, *shared)); }))
    {
        (*shared)(CRet::Failure("The data engine is shutting down."));
    }
}

// --- registrations -------------------------------------------------------------------------------------

CRet CServerDataEngine::RegCsfEventHandler(ICsfHandler* handler)
{
    // Registering in a handler set skips Usable, so it does not depend on an earlier Open or on an
    // attached thread.
    return m_Impl->eventHandlers.Add(handler);
}

CRet CServerDataEngine::UnregCsfEventHandler(ICsfHandler* handler)
{
    return m_Impl->eventHandlers.Remove(handler);
}

CRet CServerDataEngine::RegOpDependencyValidator(ICsfHandler* validator)
{
    // This is the set the checker was built with. It is separate from the event handlers, so a
    // handler that wants both roles registers twice.
    return m_Impl->validators.Add(validator);
}

CRet CServerDataEngine::UnregOpDependencyValidator(ICsfHandler* validator)
{
    return m_Impl->validators.Remove(validator);
}

void CServerDataEngine::ForgetHandler(ICsfHandler* handler)
{
    // The registrations go first and the wait comes last; the other way round, a new call could
    // start between the wait and the removal. The handler must stay alive until this returns.
    CImpl& d = *m_Impl;
    // Not registered in a set is the common case: nothing to report.
    static_cast<void>(d.eventHandlers.Remove(handler));
    static_cast<void>(d.validators.Remove(handler));
    d.store.ForgetHandler(handler);
    // A call whose registration check came before the lines above is recorded: wait for it.
    d.subscriptions.WaitNotInCall(handler);
}

// --- reads ---------------------------------------------------------------------------------------------

CRet CServerDataEngine::GetVar(const std::string& /*user*/, const std::string& name, const COid& instance,
                               bool useVolatile) const
{
    // Constness does not reach through the m_Impl pointer, which is why a const read can still
    // call owners and the other parts.
    CImpl& d = *m_Impl;
    if (!d.Usable("GetVar"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    CRet ret(true);
    std::string value;
    std::vector<CEngineStore::Volatile_t> volatiles;
    if (!d.store.Read(name, instance, value, useVolatile ? &volatiles : nullptr))
    {
        // A failed read carries an empty string as its value and not a default CParam.
        ret.Fail(CParam(std::string()), 1, "Unknown variable " + name + ".");
        return ret;
    }
    // An entry in volatiles means that the owner has the answer; it is asked only after Read has
    // returned. A single instance is read, so the first entry is the one that counts. With
    // useVolatile false the list stays empty and the stored text is returned.
    ret.Val(CParam(volatiles.empty() ? value : d.AskVolatile(volatiles.front())));
    return ret;
}

CRet CServerDataEngine::GetTables(const std::string& /*user*/, const std::vector<std::string>& tableNames,
                                  const COid& root, bool useVolatile) const
{
    CImpl& d = *m_Impl;
    if (!d.Usable("GetTables"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    nlohmann::json out = nlohmann::json::object();
    std::vector<CEngineStore::Volatile_t> volatiles;
    std::vector<std::string> unknown;
    d.store.ReadTables(tableNames, root, out, useVolatile ? &volatiles : nullptr, unknown);
    for (const CEngineStore::Volatile_t& v : volatiles)
    {
        // The nesting here is table, instance, variable, whereas CollectAnswered nests variable,
        // then instance.
        out[v.table][v.instance.ToString()][v.name] = d.AskVolatile(v);
    }
    CRet ret(true);
    if (!unknown.empty())
    {
        std::string names;
        for (const std::string& table : unknown)
        {
            names += (names.empty() ? "" : ", ") + table;
        }
        ServerDataEngineLog().error("GetTables(): %s not tables of the schema", names.c_str());
        // The declared tables are answered all the same.
        ret.Fail(CParam::FromJsonValue(std::move(out)), 1,
                 std::string(unknown.size() == 1 ? "Unknown table " : "Unknown tables ") + names + ".");
        // Fail has cleared the success flag; it is set again when at least one requested table
        // exists. With three names and one unknown, 1 < 3 gives a success that still carries code
        // 1 and the message. With one name, unknown, 1 < 1 is false and the result stays failed.
        ret.Success(unknown.size() < tableNames.size());
        return ret;
    }
    ret.Val(CParam::FromJsonValue(std::move(out)));
    return ret;
}

// Reads of instances answer volatile variables as GetVar does.
CRet CServerDataEngine::FindVarsByValue(const std::string& /*user*/, const std::vector<std::string>& patterns,
                                        const std::string& value) const
{
    CImpl& d = *m_Impl;
    if (!d.Usable("FindVarsByValue"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    // The owners of matching volatile variables are all asked, since an answer must be known
    // before it can be compared; a broad pattern may call many handlers.
    nlohmann::json all = d.CollectAnswered(patterns);
    nlohmann::json out = nlohmann::json::object();
    for (const auto& variable : all.items())
    {
        for (const auto& instance : variable.value().items())
        {
            // Values are compared as text, so searching for "1" finds neither "01" nor "true".
            // get_ref throws unless the JSON value is a string, so CollectAnswered must return
            // strings only.
            if (instance.value().get_ref<const std::string&>() == value)
            {
                out[variable.key()][instance.key()] = value;
            }
        }
    }
    CRet ret(true);
    // No hit is still a success, but its value is then the default CParam and not an empty object.
    if (!out.empty())
    {
        ret.Val(CParam::FromJsonValue(std::move(out)));
    }
    return ret;
}

CRet CServerDataEngine::GetVarInstances(const std::string& /*user*/,
                                        const std::vector<std::string>& patterns) const
{
    if (!m_Impl->Usable("GetVarInstances"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    CRet ret(true);
    // Unlike in FindVarsByValue, an empty collection is passed on as the value too.
    ret.Val(CParam::FromJsonValue(m_Impl->CollectAnswered(patterns)));
    return ret;
}

std::vector<COid> CServerDataEngine::GetTableInstances(const std::string& table) const
{
    // Goes straight to the store without the Usable test that the other reads make, so no attached
    // thread is asked for here.
    return m_Impl->store.TableInstances(table);
}

// --- subscriptions -------------------------------------------------------------------------------------

CRet CServerDataEngine::SubscribeVar(const std::string& name, IManagedEventSink* sink,
                                     const std::string& pattern)
{
    // Unlike the handler sets, subscriptions are changed only on an open engine and from an
    // attached thread.
    if (!m_Impl->Usable("SubscribeVar"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    return m_Impl->subscriptions.Subscribe(name, sink, pattern);
}

CRet CServerDataEngine::UnsubscribeVar(const std::string& name, IManagedEventSink* sink,
                                       const std::string& pattern)
{
    if (!m_Impl->Usable("UnsubscribeVar"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    return m_Impl->subscriptions.Unsubscribe(name, sink, pattern);
}

}  // namespace CSF
