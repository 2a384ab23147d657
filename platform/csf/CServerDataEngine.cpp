#include "csf/CServerDataEngine.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <log4cpp/Category.hh>

#include "csf/CCsfFunctorFactory.h"
#include "csf/CDBImage.h"
#include "csf/CSqliteStore.h"
#include "csf/CValidatorFactory.h"
#include "csf/CVarPattern.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "xp/Str.h"

namespace CSF
{
namespace
{
log4cpp::Category& Log()
{
    static log4cpp::Category& category = log4cpp::Category::getInstance("qvl.csf.serverdataengine");
    return category;
}

// Runs a callback of outside code; nothing it throws may cross into the engine.
template <class F>
void Guarded(const char* what, F&& f)
{
    try
    {
        f();
    }
    catch (const std::exception& e)
    {
        Log().error("%s threw: %s", what, e.what());
    }
    catch (...)
    {
        Log().error("%s threw", what);
    }
}
}  // namespace

struct CServerDataEngine::CImpl
{
    // Owners of one group instance or one list instance.
    struct Owner_t
    {
        ICsfHandler* handler = nullptr;
        ICsfHandler* second = nullptr;
        ICsfHandler* recordRow = nullptr;
        ICsfHandler* rowCreate = nullptr;
        ICsfHandler* rowDestroy = nullptr;
    };
    struct Table_t
    {
        const CSchema::Table_t* def = nullptr;
        std::map<COid, Owner_t> owners;            // group instances, or list instances
        std::map<COid, std::optional<COid>> rows;  // list rows -> list instance when known
    };
    struct Var_t
    {
        const CSchema::Var_t* def = nullptr;
        Table_t* table = nullptr;
        std::map<COid, std::string> values;
    };
    struct Sub_t
    {
        std::string name;  // name or name prefix
        bool prefix = false;
        std::string pattern;
        IManagedEventSink* sink = nullptr;
        uint64_t id = 0;
    };
    struct TxnCall_t
    {
        std::string user;
        std::vector<COp> ops;
        bool admin = false;
        std::promise<CRet> result;
    };
    struct Job_t
    {
        enum Kind_e
        {
            CHANGE,
            TXN,
            SYSEVENT,
            BARRIER,
        } kind = CHANGE;
        std::string name;
        COid instance;
        std::string oldVal;
        std::string newVal;
        CParam param;
        bool changed = false;
        bool condition = false;
        std::shared_ptr<TxnCall_t> txn;
        std::shared_ptr<std::promise<void>> barrier;
    };
    // What an accepted transaction still has to deliver after it is stored.
    struct Delivery_t
    {
        CTxnS txn;
        std::vector<std::string> oldValues;  // per op, for the change events
        std::vector<int> rowAction;          // per op: 0 write, 4/5 row create, 6 row destroy
        std::vector<CRowS> rows;             // row creations, index matches createIndex
        std::vector<int> createIndex;        // per op: index into rows or -1
    };

    explicit CImpl(CServerDataEngine& self) : engine(self) {}

    CServerDataEngine& engine;
    CSchema schema;
    CSqliteStore store;
    bool persistent = false;
    std::atomic<bool> open{false};

    mutable std::shared_mutex dataMutex;
    std::unordered_map<std::string, Table_t> tables;
    std::unordered_map<std::string, Var_t> vars;

    std::mutex regMutex;
    std::vector<ICsfHandler*> eventHandlers;
    std::vector<ICsfHandler*> depValidators;

    std::mutex subsMutex;
    std::condition_variable subsCv;
    std::unordered_map<std::string, std::vector<Sub_t>> exactSubs;
    std::vector<Sub_t> prefixSubs;
    std::unordered_set<uint64_t> liveSubs;
    uint64_t nextSubId = 1;
    const void* inCall = nullptr;  // sink or handler the engine thread is calling

    std::mutex queueMutex;
    std::condition_variable queueCv;
    std::deque<Job_t> queue;
    bool stopping = false;
    std::thread thread;
    std::atomic<std::thread::id> threadId{};
    uint64_t nextTxnId = 1;

    bool Usable(const char* function) const
    {
        if (!open)
        {
            Log().error("%s(): the data engine is not open", function);
            return false;
        }
        if (!CDataEngine::IsThreadAttached())
        {
            Log().error("%s(): refused, the calling thread is not attached to the data engine", function);
            return false;
        }
        return true;
    }

    bool OnEngineThread() const { return std::this_thread::get_id() == threadId.load(); }

    // --- values ------------------------------------------------------------------------------------

    std::string EffectiveLocked(const Var_t& var, const COid& instance) const
    {
        auto it = var.values.find(instance);
        return it != var.values.end() ? it->second : var.def->defaultValue;
    }

    void NoteInstanceLocked(Table_t& table, const COid& instance)
    {
        if (table.def->kind == CSchema::KIND_GROUP)
        {
            table.owners.try_emplace(instance);
        }
        else
        {
            table.rows.try_emplace(instance);
        }
    }

    bool InstanceKnownLocked(const Table_t& table, const COid& instance) const
    {
        return table.def->kind == CSchema::KIND_GROUP ? table.owners.count(instance) != 0
                                                      : table.rows.count(instance) != 0;
    }

    std::vector<COid> InstancesLocked(const Table_t& table) const
    {
        std::vector<COid> out;
        if (table.def->kind == CSchema::KIND_GROUP)
        {
            for (const auto& [instance, owner] : table.owners)
            {
                out.push_back(instance);
            }
        }
        else
        {
            for (const auto& [instance, list] : table.rows)
            {
                out.push_back(instance);
            }
        }
        return out;
    }

    // The list instance a row belongs to: the one it was inserted under, else the longest list instance
    // it begins with, else ".0", else the only one.
    const COid* ListInstanceLocked(const Table_t& table, const COid& row) const
    {
        auto rowIt = table.rows.find(row);
        if (rowIt != table.rows.end() && rowIt->second)
        {
            return &*rowIt->second;
        }
        const COid* best = nullptr;
        for (const auto& [instance, owner] : table.owners)
        {
            if (row.StartsWith(instance) && row.Size() > instance.Size() &&
                (best == nullptr || instance.Size() > best->Size()))
            {
                best = &instance;
            }
        }
        if (best != nullptr)
        {
            return best;
        }
        auto unit = table.owners.find(COid(".0"));
        if (unit != table.owners.end())
        {
            return &unit->first;
        }
        return table.owners.size() == 1 ? &table.owners.begin()->first : nullptr;
    }

    const Owner_t* OwnerLocked(const Table_t& table, const COid& instance) const
    {
        if (table.def->kind == CSchema::KIND_GROUP)
        {
            auto it = table.owners.find(instance);
            return it == table.owners.end() ? nullptr : &it->second;
        }
        const COid* list = ListInstanceLocked(table, instance);
        if (list == nullptr)
        {
            return nullptr;
        }
        auto it = table.owners.find(*list);
        return it == table.owners.end() ? nullptr : &it->second;
    }

    // --- queue and delivery ------------------------------------------------------------------------

    // False once the engine is being destroyed: nobody would run the job.
    bool Enqueue(Job_t&& job)
    {
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            if (stopping)
            {
                return false;
            }
            queue.push_back(std::move(job));
        }
        queueCv.notify_one();
        return true;
    }

    void ThreadMain()
    {
        threadId = std::this_thread::get_id();
        pthread_setname_np(pthread_self(), "QVL-CsfEngine");
        CDataEngine::AttachThread();
        std::deque<Job_t> batch;
        while (true)
        {
            {
                std::unique_lock<std::mutex> lock(queueMutex);
                queueCv.wait(lock, [this] { return stopping || !queue.empty(); });
                if (queue.empty())
                {
                    break;
                }
                // Take everything queued at once: writers then rarely meet the engine on the lock.
                batch.swap(queue);
            }
            for (Job_t& job : batch)
            {
                Run(job);
            }
            batch.clear();
        }
        CDataEngine::DetachThread();
    }

    void Run(Job_t& job)
    {
        switch (job.kind)
        {
            case Job_t::CHANGE:
                Notify(job.name, job.instance, job.oldVal, job.newVal, job.param);
                if (job.changed && job.condition)
                {
                    Alarm(job.name, job.instance, job.newVal);
                }
                break;
            case Job_t::TXN:
                RunClientTxn(*job.txn);
                break;
            case Job_t::SYSEVENT:
            {
                Notify(job.name, job.instance, "", job.newVal, job.param);
                for (ICsfHandler* handler : EventHandlers())
                {
                    CallHandler(handler, "AddSysEvent",
                                [&] { handler->AddSysEvent(job.name, job.instance, job.param); });
                }
                break;
            }
            case Job_t::BARRIER:
                job.barrier->set_value();
                break;
        }
    }

    std::vector<ICsfHandler*> EventHandlers()
    {
        std::lock_guard<std::mutex> lock(regMutex);
        return eventHandlers;
    }

    // Calls outside code while recording whom, so that an unsubscribe or ForgetHandler on another thread
    // can wait until the call is over.
    template <class F>
    void CallTracked(const void* target, const char* what, F&& f)
    {
        {
            std::lock_guard<std::mutex> lock(subsMutex);
            inCall = target;
        }
        Guarded(what, std::forward<F>(f));
        {
            std::lock_guard<std::mutex> lock(subsMutex);
            inCall = nullptr;
        }
        subsCv.notify_all();
    }

    template <class F>
    void CallHandler(ICsfHandler* handler, const char* what, F&& f)
    {
        if (handler != nullptr)
        {
            CallTracked(handler, what, std::forward<F>(f));
        }
    }

    void WaitNotInCall(std::unique_lock<std::mutex>& lock, const void* target)
    {
        if (!OnEngineThread())
        {
            subsCv.wait(lock, [&] { return inCall != target; });
        }
    }

    void Notify(const std::string& name, const COid& instance, const std::string& oldVal,
                const std::string& newVal, const CParam& param)
    {
        std::vector<std::pair<IManagedEventSink*, uint64_t>> targets;
        {
            std::lock_guard<std::mutex> lock(subsMutex);
            auto it = exactSubs.find(name);
            if (it != exactSubs.end())
            {
                for (const Sub_t& sub : it->second)
                {
                    if (instance.Matches(sub.pattern))
                    {
                        targets.emplace_back(sub.sink, sub.id);
                    }
                }
            }
            for (const Sub_t& sub : prefixSubs)
            {
                if (name.compare(0, sub.name.size(), sub.name) == 0 && instance.Matches(sub.pattern))
                {
                    targets.emplace_back(sub.sink, sub.id);
                }
            }
        }
        for (const auto& [sink, id] : targets)
        {
            {
                std::lock_guard<std::mutex> lock(subsMutex);
                // Unsubscribed since the list was taken: the sink may be gone.
                if (liveSubs.count(id) == 0)
                {
                    continue;
                }
                inCall = sink;
            }
            Guarded("HandleEvent", [&] { sink->HandleEvent(name, instance, oldVal, newVal, param); });
            {
                std::lock_guard<std::mutex> lock(subsMutex);
                inCall = nullptr;
            }
            subsCv.notify_all();
        }
    }

    // --- alarms ------------------------------------------------------------------------------------

    void Alarm(const std::string& name, const COid& instance, const std::string& value)
    {
        uint32_t state = 0;
        XP::Str::FromStr(value, state);
        if (state != 1 && state != 2)
        {
            Log().debug("Alarm(): %s%s = \"%s\" is neither clear (1) nor present (2)", name.c_str(),
                        instance.ToString().c_str(), value.c_str());
            return;
        }
        COid alarmInstance = COid::Format("v", name);
        alarmInstance.Append(instance);

        CParam args(CParam::TYPE_OBJECT);
        args.Set("newVal", CParam(state));
        args.Set("label", CParam(name));
        args.Set("inst", CParam(instance.ToString()));
        std::string message;
        if (auto builder = CCsfFunctorFactory::Create("quorvale.logmsg." + name))
        {
            CRet ret;
            Guarded("message builder", [&] { ret = builder->Execute(args, engine); });
            if (ret.Success())
            {
                message = ret.Val().Get("msg").ToString();
            }
        }
        std::string component;
        const CSchema::Var_t* def = schema.FindVar(name);
        if (def != nullptr)
        {
            if (auto namer =
                    CCsfFunctorFactory::Create("quorvale." + schema.FindTable(def->table)->lowerName))
            {
                CRet ret;
                Guarded("instance-name functor", [&] { ret = namer->Execute(CParam(), engine); });
                if (ret.Success())
                {
                    component = ret.Val().ToString();
                }
            }
            if (component.empty())
            {
                component = def->table;
            }
        }
        // The message goes first so that a watcher of alarmState finds it in place.
        if (!message.empty() && schema.FindVar("syscondName") != nullptr)
        {
            engine.UpdateVar("syscondName", alarmInstance, message);
        }
        if (schema.FindVar("alarmState") != nullptr)
        {
            engine.UpdateVar("alarmState", alarmInstance, state == 2 ? "3" : "1");
        }
        else
        {
            Log().error("Alarm(): no alarmState variable in the schema; %s%s not recorded", name.c_str(),
                        instance.ToString().c_str());
        }
        if (state == 2)
        {
            Log().error("Alarm(): %s %s raised by %s: %s", component.c_str(), instance.ToString().c_str(),
                        name.c_str(), message.c_str());
        }
        else
        {
            Log().notice("Alarm(): %s %s cleared by %s: %s", component.c_str(), instance.ToString().c_str(),
                         name.c_str(), message.c_str());
        }
    }

    // --- client transactions -----------------------------------------------------------------------

    CRet Refuse(const std::string& user, const std::string& message)
    {
        Log().info("ExecuteClientTxn(): refused a transaction of %s: %s", user.c_str(), message.c_str());
        return CRet::Failure(message);
    }

    void RunClientTxn(TxnCall_t& call)
    {
        Delivery_t delivery;
        CRet ret = CheckAndStore(call.user, call.ops, call.admin, delivery);
        call.result.set_value(ret);
        if (ret.Success())
        {
            Deliver(delivery);
        }
    }

    static int RowStatusValue(const std::string& value)
    {
        uint32_t n = 0;
        XP::Str::FromStr(value, n);
        return static_cast<int>(n);
    }

    CRet CheckAndStore(const std::string& user, const std::vector<COp>& ops, bool admin, Delivery_t& out)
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
        out.txn = CTxnS(user, std::move(opsS), nextTxnId++);
        std::vector<COpS>& txOps = out.txn.Ops();
        out.rowAction.assign(txOps.size(), 0);
        out.createIndex.assign(txOps.size(), -1);

        // 1. Each write on its own: variable, access, row requests, instance, type and range.
        {
            std::shared_lock<std::shared_mutex> lock(dataMutex);
            std::set<std::pair<std::string, COid>> created;  // (table, row) created by this transaction
            for (size_t i = 0; i < txOps.size(); ++i)
            {
                const COpS& op = txOps[i];
                const CSchema::Var_t* def = schema.FindVar(op.Label());
                if (def == nullptr || def->rowStatus == false)
                {
                    continue;
                }
                int status = RowStatusValue(op.Value().ToString());
                if (status == CRowS::ROW_CREATE_AND_GO || status == CRowS::ROW_CREATE_AND_WAIT)
                {
                    created.emplace(def->table, op.Instance());
                }
            }
            for (size_t i = 0; i < txOps.size(); ++i)
            {
                const COpS& op = txOps[i];
                const std::string where = op.Label() + op.Instance().ToString();
                const CSchema::Var_t* def = schema.FindVar(op.Label());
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
                if (def->admin && !admin)
                {
                    return Refuse(user, "Variable " + op.Label() + " needs administrator rights.");
                }
                const Table_t& table = tables.at(def->table);
                std::string value = op.Value().ToString();
                std::string reason;
                if (!CSchema::CheckValue(*def, value, reason))
                {
                    return Refuse(user, "Invalid value for " + where + ": " + reason + ".");
                }
                bool known = InstanceKnownLocked(table, op.Instance());
                if (def->rowStatus)
                {
                    int status = RowStatusValue(value);
                    bool rowRequest = status == CRowS::ROW_CREATE_AND_GO ||
                                      status == CRowS::ROW_CREATE_AND_WAIT || status == CRowS::ROW_DESTROY;
                    if (rowRequest && !table.def->clientRows)
                    {
                        return Refuse(
                            user, "Rows of " + table.def->name + " cannot be created or removed by clients.");
                    }
                    if (status == CRowS::ROW_DESTROY && !known)
                    {
                        return Refuse(user, "Unknown instance " + where + ".");
                    }
                    if (rowRequest)
                    {
                        out.rowAction[i] = status;
                        continue;
                    }
                }
                if (!known && created.count({def->table, op.Instance()}) == 0)
                {
                    return Refuse(user, "Unknown instance " + where + ".");
                }
            }
        }

        // 2. Named validators, then the dependency validators over the future image. No lock is held:
        // validators read the engine.
        for (COpS& op : txOps)
        {
            const CSchema::Var_t* def = schema.FindVar(op.Label());
            if (def->validator.empty())
            {
                continue;
            }
            std::unique_ptr<CValidator> validator = CValidatorFactory::Create(def->validator);
            if (!validator)
            {
                Log().error("ExecuteClientTxn(): validator \"%s\" of %s is not registered",
                            def->validator.c_str(), op.Label().c_str());
                return Refuse(user, "Cannot validate " + op.Label() + ": validator " + def->validator +
                                        " is not available.");
            }
            CRet ret(false);
            Guarded("ValidateOp", [&] { ret = validator->ValidateOp(op, out.txn, CParam(), engine); });
            if (!ret.Success())
            {
                std::string message = ret.Message();
                if (message.empty())
                {
                    Guarded("PopulateDefaultErrorMessage",
                            [&] { message = validator->PopulateDefaultErrorMessage(op); });
                }
                return Refuse(user, message);
            }
        }
        std::vector<ICsfHandler*> validators;
        {
            std::lock_guard<std::mutex> lock(regMutex);
            validators = depValidators;
        }
        if (!validators.empty())
        {
            CDBImage image(engine, out.txn);
            for (ICsfHandler* validator : validators)
            {
                CRet ret(false);
                CallHandler(validator, "ValidateOpDependency",
                            [&]
                            {
                                ret = validator->ValidateOpDependency(image, ICsfHandler::VALIDATE_ON_COMMIT,
                                                                      ICsfHandler::REJECT_TRANSACTION);
                            });
                if (!ret.Success())
                {
                    return Refuse(user,
                                  ret.Message().empty() ? "Refused by a dependency check." : ret.Message());
                }
            }
        }

        // 3. Row requests: the list's record handler decides; without one the engine takes the row itself.
        for (size_t i = 0; i < txOps.size(); ++i)
        {
            if (out.rowAction[i] == 0)
            {
                continue;
            }
            COpS& op = txOps[i];
            const CSchema::Var_t* def = schema.FindVar(op.Label());
            ICsfHandler* recorder = nullptr;
            {
                std::shared_lock<std::shared_mutex> lock(dataMutex);
                const Owner_t* owner = OwnerLocked(tables.at(def->table), op.Instance());
                recorder = owner != nullptr ? owner->recordRow : nullptr;
            }
            if (out.rowAction[i] == CRowS::ROW_DESTROY)
            {
                if (recorder != nullptr)
                {
                    CallHandler(recorder, "RecordRowDestroy",
                                [&] { recorder->RecordRowDestroy(op, out.txn, engine); });
                    if (!op.IsRecorded())
                    {
                        return Refuse(user, "The owner of " + def->table + " refused to remove row " +
                                                op.Instance().ToString() + ".");
                    }
                }
                continue;
            }
            CParam rowData(CParam::TYPE_OBJECT);
            for (const COpS& other : txOps)
            {
                if (other.Instance() == op.Instance() && &other != &op)
                {
                    const CSchema::Var_t* otherDef = schema.FindVar(other.Label());
                    if (otherDef != nullptr && otherDef->table == def->table)
                    {
                        rowData.Set(other.Label(), other.Value());
                    }
                }
            }
            CRowS row(def->table, op, rowData);
            if (recorder != nullptr)
            {
                CallHandler(recorder, "RecordRowCreate",
                            [&] { recorder->RecordRowCreate(row, out.txn, engine); });
                if (!row.IsRecorded())
                {
                    return Refuse(user, "The owner of " + def->table + " refused to create row " +
                                            op.Instance().ToString() + ".");
                }
            }
            out.createIndex[i] = static_cast<int>(out.rows.size());
            out.rows.push_back(row);
        }

        // 4. Store: one SQLite transaction, then memory.
        std::unique_lock<std::shared_mutex> lock(dataMutex);
        std::vector<CSqliteStore::Change_t> changes;
        for (size_t i = 0; i < txOps.size(); ++i)
        {
            const COpS& op = txOps[i];
            Var_t& var = vars.at(op.Label());
            if (out.rowAction[i] == CRowS::ROW_DESTROY)
            {
                for (const std::string& name : var.table->def->vars)
                {
                    const Var_t& rowVar = vars.at(name);
                    if (rowVar.def->persist && rowVar.values.count(op.Instance()) != 0)
                    {
                        changes.push_back({name, op.Instance().ToString(), "", true});
                    }
                }
                continue;
            }
            if (var.def->persist)
            {
                changes.push_back({op.Label(), op.Instance().ToString(), op.Value().ToString(), false});
            }
        }
        if (persistent && !store.Apply(changes))
        {
            return Refuse(user, "The settings could not be stored.");
        }
        out.oldValues.resize(txOps.size());
        for (size_t i = 0; i < txOps.size(); ++i)
        {
            const COpS& op = txOps[i];
            Var_t& var = vars.at(op.Label());
            Table_t& table = *var.table;
            if (out.rowAction[i] == CRowS::ROW_DESTROY)
            {
                RemoveRowLocked(table, op.Instance());
                continue;
            }
            if (out.rowAction[i] != 0 && table.rows.count(op.Instance()) == 0)
            {
                const COid* list = ListInstanceLocked(table, op.Instance());
                table.rows[op.Instance()] = list != nullptr ? std::optional<COid>(*list) : std::nullopt;
            }
            out.oldValues[i] = EffectiveLocked(var, op.Instance());
            var.values[op.Instance()] = op.Value().ToString();
            NoteInstanceLocked(table, op.Instance());
        }
        return CRet(true);
    }

    void RemoveRowLocked(Table_t& table, const COid& row)
    {
        table.rows.erase(row);
        for (const std::string& name : table.def->vars)
        {
            vars.at(name).values.erase(row);
        }
    }

    void Deliver(Delivery_t& d)
    {
        std::vector<COpS>& txOps = d.txn.Ops();
        for (size_t i = 0; i < txOps.size(); ++i)
        {
            COpS& op = txOps[i];
            const CSchema::Var_t* def = schema.FindVar(op.Label());
            Owner_t owner;
            {
                std::shared_lock<std::shared_mutex> lock(dataMutex);
                const Owner_t* found = OwnerLocked(tables.at(def->table), op.Instance());
                if (found != nullptr)
                {
                    owner = *found;
                }
            }
            if (d.rowAction[i] == CRowS::ROW_DESTROY)
            {
                ICsfHandler* first = owner.rowDestroy != nullptr ? owner.rowDestroy : owner.handler;
                CallHandler(first, "ExecuteRowDestroy", [&] { first->ExecuteRowDestroy(op, d.txn, engine); });
                if (owner.second != nullptr && owner.second != first)
                {
                    CallHandler(owner.second, "ExecuteRowDestroy",
                                [&] { owner.second->ExecuteRowDestroy(op, d.txn, engine); });
                }
            }
            else if (d.rowAction[i] != 0)
            {
                CRowS& row = d.rows[static_cast<size_t>(d.createIndex[i])];
                ICsfHandler* first = owner.rowCreate != nullptr ? owner.rowCreate : owner.handler;
                CallHandler(first, "ExecuteRowCreate", [&] { first->ExecuteRowCreate(row, d.txn, engine); });
                if (owner.second != nullptr && owner.second != first)
                {
                    CallHandler(owner.second, "ExecuteRowCreate",
                                [&] { owner.second->ExecuteRowCreate(row, d.txn, engine); });
                }
            }
            else
            {
                CallHandler(owner.handler, "ExecuteOp", [&] { owner.handler->ExecuteOp(op, d.txn, engine); });
            }
        }
        for (ICsfHandler* handler : EventHandlers())
        {
            CallHandler(handler, "HandleCsfEvent",
                        [&] { handler->HandleCsfEvent(ICsfHandler::TransactionDone); });
        }
        for (size_t i = 0; i < txOps.size(); ++i)
        {
            if (d.rowAction[i] == CRowS::ROW_DESTROY)
            {
                continue;
            }
            const COpS& op = txOps[i];
            Notify(op.Label(), op.Instance(), d.oldValues[i], op.Value().ToString(), CParam());
        }
    }
};

// --- life cycle ----------------------------------------------------------------------------------------

CServerDataEngine::CServerDataEngine() : m_Impl(std::make_unique<CImpl>(*this)) {}

CServerDataEngine::~CServerDataEngine()
{
    {
        std::lock_guard<std::mutex> lock(m_Impl->queueMutex);
        m_Impl->stopping = true;
    }
    m_Impl->queueCv.notify_all();
    // The thread drains the queue first: waiting clients get their answers.
    if (m_Impl->thread.joinable())
    {
        m_Impl->thread.join();
    }
}

bool CServerDataEngine::Open(const Options_t& options, std::string& error)
{
    CImpl& d = *m_Impl;
    if (d.open)
    {
        error = "the data engine is already open";
        return false;
    }
    if (!d.schema.LoadDirs(options.schemaDirs, error))
    {
        Log().error("Open(): schema error: %s", error.c_str());
        return false;
    }
    for (const auto& [name, def] : d.schema.Tables())
    {
        d.tables[name].def = &def;
    }
    for (const auto& [name, def] : d.schema.Vars())
    {
        CImpl::Var_t& var = d.vars[name];
        var.def = &def;
        var.table = &d.tables.at(def.table);
    }
    if (!options.dbPath.empty())
    {
        if (!d.store.Open(options.dbPath, error))
        {
            return false;
        }
        std::vector<CSqliteStore::Change_t> rows;
        if (!d.store.LoadAll(rows))
        {
            error = options.dbPath + ": cannot read the stored values";
            return false;
        }
        size_t loaded = 0;
        for (const CSqliteStore::Change_t& row : rows)
        {
            auto it = d.vars.find(row.name);
            COid instance(row.instance);
            if (it == d.vars.end() || !it->second.def->persist || !instance.IsValid())
            {
                // Kept in the file: a later schema may declare it again.
                continue;
            }
            it->second.values[instance] = row.value;
            d.NoteInstanceLocked(*it->second.table, instance);
            ++loaded;
        }
        d.persistent = true;
        Log().info("Open(): %zu stored values loaded from %s", loaded, options.dbPath.c_str());
    }
    d.open = true;
    d.thread = std::thread([&d] { d.ThreadMain(); });
    return true;
}

const CSchema& CServerDataEngine::Schema() const
{
    return m_Impl->schema;
}

bool CServerDataEngine::IsEngineThread() const
{
    return m_Impl->OnEngineThread();
}

void CServerDataEngine::WaitIdle()
{
    if (!m_Impl->open || m_Impl->OnEngineThread())
    {
        return;
    }
    CImpl::Job_t job;
    job.kind = CImpl::Job_t::BARRIER;
    job.barrier = std::make_shared<std::promise<void>>();
    std::future<void> done = job.barrier->get_future();
    if (m_Impl->Enqueue(std::move(job)))
    {
        done.wait();
    }
}

// --- tables --------------------------------------------------------------------------------------------

CRet CServerDataEngine::CreateGroup(const std::string& name, const COid& instance, ICsfHandler* handler,
                                    const CParam&, const CParam&, const CParam&)
{
    CImpl& d = *m_Impl;
    if (!d.Usable("CreateGroup"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    std::unique_lock<std::shared_mutex> lock(d.dataMutex);
    auto it = d.tables.find(name);
    if (it == d.tables.end() || it->second.def->kind != CSchema::KIND_GROUP || !instance.IsValid())
    {
        Log().error("CreateGroup(): %s%s is not a group of the schema", name.c_str(),
                    instance.ToString().c_str());
        return CRet::Failure("Unknown group " + name + ".");
    }
    CImpl::Owner_t& owner = it->second.owners[instance];
    if (owner.handler != nullptr && handler != nullptr && owner.handler != handler)
    {
        Log().warn("CreateGroup(): %s%s changes owner", name.c_str(), instance.ToString().c_str());
    }
    if (handler != nullptr)
    {
        owner.handler = handler;
    }
    return CRet(true);
}

CRet CServerDataEngine::CreateList(const std::string& name, const COid& listInstance, ICsfHandler* handler,
                                   ICsfHandler* secondHandler, const CParam&, const CParam&)
{
    CImpl& d = *m_Impl;
    if (!d.Usable("CreateList"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    std::unique_lock<std::shared_mutex> lock(d.dataMutex);
    auto it = d.tables.find(name);
    if (it == d.tables.end() || it->second.def->kind != CSchema::KIND_LIST || !listInstance.IsValid())
    {
        Log().error("CreateList(): %s%s is not a list of the schema", name.c_str(),
                    listInstance.ToString().c_str());
        return CRet::Failure("Unknown list " + name + ".");
    }
    CImpl::Owner_t& owner = it->second.owners[listInstance];
    if (handler != nullptr)
    {
        owner.handler = handler;
    }
    if (secondHandler != nullptr)
    {
        owner.second = secondHandler;
    }
    return CRet(true);
}

CRet CServerDataEngine::InsertRow(const std::string& list, const COid& listInstance, const COid& rowInstance,
                                  const CParam& values, const CParam&, const CParam&)
{
    CImpl& d = *m_Impl;
    if (!d.Usable("InsertRow"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    {
        std::unique_lock<std::shared_mutex> lock(d.dataMutex);
        auto it = d.tables.find(list);
        if (it == d.tables.end() || it->second.def->kind != CSchema::KIND_LIST || !rowInstance.IsValid() ||
            rowInstance.Size() == 0)
        {
            Log().error("InsertRow(): %s%s is not a list row of the schema", list.c_str(),
                        rowInstance.ToString().c_str());
            return CRet::Failure("Unknown list " + list + ".");
        }
        for (const std::string& key : values.Keys())
        {
            const CSchema::Var_t* def = d.schema.FindVar(key);
            if (def == nullptr || def->table != list)
            {
                Log().error("InsertRow(): %s is not a variable of %s", key.c_str(), list.c_str());
                return CRet::Failure("Unknown variable " + key + " in list " + list + ".");
            }
        }
        it->second.owners.try_emplace(listInstance);
        it->second.rows[rowInstance] = listInstance;
    }
    CRet result(true);
    for (const std::string& key : values.Keys())
    {
        CRet ret = UpdateVar(key, rowInstance, values.Get(key).ToString());
        if (!ret.Success())
        {
            result = ret;
        }
    }
    return result;
}

CRet CServerDataEngine::RemoveRow(const std::string& list, const COid& /*listInstance*/,
                                  const COid& rowInstance, bool)
{
    CImpl& d = *m_Impl;
    if (!d.Usable("RemoveRow"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    std::unique_lock<std::shared_mutex> lock(d.dataMutex);
    auto it = d.tables.find(list);
    if (it == d.tables.end() || it->second.def->kind != CSchema::KIND_LIST)
    {
        Log().error("RemoveRow(): %s is not a list of the schema", list.c_str());
        return CRet::Failure("Unknown list " + list + ".");
    }
    CImpl::Table_t& table = it->second;
    if (table.rows.count(rowInstance) == 0)
    {
        return CRet::Failure("No row " + rowInstance.ToString() + " in " + list + ".");
    }
    std::vector<CSqliteStore::Change_t> changes;
    for (const std::string& name : table.def->vars)
    {
        const CImpl::Var_t& var = d.vars.at(name);
        if (var.def->persist && var.values.count(rowInstance) != 0)
        {
            changes.push_back({name, rowInstance.ToString(), "", true});
        }
    }
    if (d.persistent && !d.store.Apply(changes))
    {
        return CRet::Failure("The row could not be removed from the store.");
    }
    d.RemoveRowLocked(table, rowInstance);
    return CRet(true);
}

CRet CServerDataEngine::RemoveAllRows(const std::string& list, const COid& listInstance)
{
    CImpl& d = *m_Impl;
    if (!d.Usable("RemoveAllRows"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    std::unique_lock<std::shared_mutex> lock(d.dataMutex);
    auto it = d.tables.find(list);
    if (it == d.tables.end() || it->second.def->kind != CSchema::KIND_LIST)
    {
        Log().error("RemoveAllRows(): %s is not a list of the schema", list.c_str());
        return CRet::Failure("Unknown list " + list + ".");
    }
    CImpl::Table_t& table = it->second;
    std::vector<COid> doomed;
    for (const auto& [row, owner] : table.rows)
    {
        const COid* belongs = d.ListInstanceLocked(table, row);
        if (belongs != nullptr ? *belongs == listInstance : listInstance == COid(".0"))
        {
            doomed.push_back(row);
        }
    }
    std::vector<CSqliteStore::Change_t> changes;
    for (const COid& row : doomed)
    {
        for (const std::string& name : table.def->vars)
        {
            const CImpl::Var_t& var = d.vars.at(name);
            if (var.def->persist && var.values.count(row) != 0)
            {
                changes.push_back({name, row.ToString(), "", true});
            }
        }
    }
    if (d.persistent && !d.store.Apply(changes))
    {
        return CRet::Failure("The rows could not be removed from the store.");
    }
    for (const COid& row : doomed)
    {
        d.RemoveRowLocked(table, row);
    }
    return CRet(true);
}

namespace
{
template <class Member>
CRet RegRowHandler(CServerDataEngine::CImpl& d, const char* function, const std::string& list,
                   const COid& listInstance, ICsfHandler* handler, Member member)
{
    if (!d.Usable(function))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    std::unique_lock<std::shared_mutex> lock(d.dataMutex);
    auto it = d.tables.find(list);
    if (it == d.tables.end() || it->second.def->kind != CSchema::KIND_LIST)
    {
        Log().error("%s(): %s is not a list of the schema", function, list.c_str());
        return CRet::Failure("Unknown list " + list + ".");
    }
    it->second.owners[listInstance].*member = handler;
    return CRet(true);
}
}  // namespace

CRet CServerDataEngine::RegRecordRowHandler(const std::string& list, const COid& listInstance,
                                            ICsfHandler* handler)
{
    return RegRowHandler(*m_Impl, "RegRecordRowHandler", list, listInstance, handler,
                         &CImpl::Owner_t::recordRow);
}

CRet CServerDataEngine::RegRowCreateHandler(const std::string& list, const COid& listInstance,
                                            ICsfHandler* handler)
{
    return RegRowHandler(*m_Impl, "RegRowCreateHandler", list, listInstance, handler,
                         &CImpl::Owner_t::rowCreate);
}

CRet CServerDataEngine::RegRowDestroyHandler(const std::string& list, const COid& listInstance,
                                             ICsfHandler* handler)
{
    return RegRowHandler(*m_Impl, "RegRowDestroyHandler", list, listInstance, handler,
                         &CImpl::Owner_t::rowDestroy);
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
    if (!instance.IsValid() || instance.Size() == 0)
    {
        Log().error("UpdateVar(): invalid instance for %s", name.c_str());
        return CRet::Failure("Invalid instance for " + name + ".");
    }
    std::unique_lock<std::shared_mutex> lock(d.dataMutex);
    auto it = d.vars.find(name);
    if (it == d.vars.end())
    {
        Log().error("UpdateVar(): %s is not a variable of the schema", name.c_str());
        return CRet::Failure("Unknown variable " + name + ".");
    }
    CImpl::Var_t& var = it->second;
    auto valueIt = var.values.find(instance);
    std::string old = valueIt != var.values.end() ? valueIt->second : var.def->defaultValue;
    bool changed = old != value;
    if (var.def->persist && (changed || valueIt == var.values.end()) && d.persistent)
    {
        if (!d.store.Apply({{name, instance.ToString(), value, false}}))
        {
            return CRet::Failure("The value of " + name + " could not be stored.");
        }
    }
    if (valueIt != var.values.end())
    {
        valueIt->second = value;
    }
    else
    {
        var.values.emplace(instance, value);
        d.NoteInstanceLocked(*var.table, instance);
    }
    if (changed || var.def->notifyAlways)
    {
        CImpl::Job_t job;
        job.kind = CImpl::Job_t::CHANGE;
        job.name = name;
        job.instance = instance;
        job.oldVal = std::move(old);
        job.newVal = value;
        job.param = param;
        job.changed = changed;
        job.condition = var.def->condition;
        // Queued under the data lock so events leave in the order the values were stored.
        d.Enqueue(std::move(job));
    }
    return CRet(true);
}

CRet CServerDataEngine::RaiseSysEvent(const std::string& name, const COid& instance, const CParam& param)
{
    CImpl& d = *m_Impl;
    if (!d.Usable("RaiseSysEvent"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    Log().info("RaiseSysEvent(): %s%s", name.c_str(), instance.ToString().c_str());
    CImpl::Job_t job;
    job.kind = CImpl::Job_t::SYSEVENT;
    job.name = name;
    job.instance = instance;
    job.newVal = param.ToString();
    job.param = param;
    d.Enqueue(std::move(job));
    return CRet(true);
}

CRet CServerDataEngine::ExecuteClientTxn(const std::string& user, const std::vector<COp>& ops, bool admin)
{
    CImpl& d = *m_Impl;
    if (!d.Usable("ExecuteClientTxn"))
    {
        return CRet::Failure("The data engine is not available.");
    }
    auto call = std::make_shared<CImpl::TxnCall_t>();
    call->user = user;
    call->ops = ops;
    call->admin = admin;
    std::future<CRet> result = call->result.get_future();
    if (d.OnEngineThread())
    {
        d.RunClientTxn(*call);
        return result.get();
    }
    CImpl::Job_t job;
    job.kind = CImpl::Job_t::TXN;
    job.txn = call;
    if (!d.Enqueue(std::move(job)))
    {
        return CRet::Failure("The data engine is shutting down.");
    }
    return result.get();
}

// --- registrations -------------------------------------------------------------------------------------

namespace
{
CRet AddUnique(std::mutex& mutex, std::vector<ICsfHandler*>& list, ICsfHandler* handler)
{
    if (handler == nullptr)
    {
        return CRet::Failure("No handler.");
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (std::find(list.begin(), list.end(), handler) == list.end())
    {
        list.push_back(handler);
    }
    return CRet(true);
}

CRet RemoveFrom(std::mutex& mutex, std::vector<ICsfHandler*>& list, ICsfHandler* handler)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = std::find(list.begin(), list.end(), handler);
    if (it == list.end())
    {
        return CRet::Failure("Not registered.");
    }
    list.erase(it);
    return CRet(true);
}
}  // namespace

CRet CServerDataEngine::RegCsfEventHandler(ICsfHandler* handler)
{
    return AddUnique(m_Impl->regMutex, m_Impl->eventHandlers, handler);
}

CRet CServerDataEngine::UnregCsfEventHandler(ICsfHandler* handler)
{
    return RemoveFrom(m_Impl->regMutex, m_Impl->eventHandlers, handler);
}

CRet CServerDataEngine::RegOpDependencyValidator(ICsfHandler* validator)
{
    return AddUnique(m_Impl->regMutex, m_Impl->depValidators, validator);
}

CRet CServerDataEngine::UnregOpDependencyValidator(ICsfHandler* validator)
{
    return RemoveFrom(m_Impl->regMutex, m_Impl->depValidators, validator);
}

void CServerDataEngine::ForgetHandler(ICsfHandler* handler)
{
    CImpl& d = *m_Impl;
    RemoveFrom(d.regMutex, d.eventHandlers, handler);
    RemoveFrom(d.regMutex, d.depValidators, handler);
    {
        std::unique_lock<std::shared_mutex> lock(d.dataMutex);
        for (auto& [name, table] : d.tables)
        {
            for (auto& [instance, owner] : table.owners)
            {
                for (ICsfHandler** slot :
                     {&owner.handler, &owner.second, &owner.recordRow, &owner.rowCreate, &owner.rowDestroy})
                {
                    if (*slot == handler)
                    {
                        *slot = nullptr;
                    }
                }
            }
        }
    }
    std::unique_lock<std::mutex> lock(d.subsMutex);
    d.WaitNotInCall(lock, handler);
}

// --- reads ---------------------------------------------------------------------------------------------

CRet CServerDataEngine::GetVar(const std::string& /*user*/, const std::string& name, const COid& instance,
                               bool useVolatile) const
{
    CImpl& d = *m_Impl;
    if (!d.Usable("GetVar"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    CRet ret(true);
    ICsfHandler* volatileOwner = nullptr;
    {
        std::shared_lock<std::shared_mutex> lock(d.dataMutex);
        auto it = d.vars.find(name);
        if (it == d.vars.end())
        {
            ret.Fail(CParam(std::string()), 1, "Unknown variable " + name + ".");
            return ret;
        }
        const CImpl::Var_t& var = it->second;
        if (var.def->isVolatile && useVolatile)
        {
            const CImpl::Owner_t* owner = d.OwnerLocked(*var.table, instance);
            volatileOwner = owner != nullptr ? owner->handler : nullptr;
        }
        if (volatileOwner == nullptr)
        {
            ret.Val(CParam(d.EffectiveLocked(var, instance)));
            return ret;
        }
    }
    CParam value;
    Guarded(
        "GetVolatileVal", [&]
        { value = volatileOwner->GetVolatileVal(name, instance, const_cast<CServerDataEngine&>(*this)); });
    ret.Val(CParam(value.ToString()));
    return ret;
}

CRet CServerDataEngine::GetTables(const std::string& user, const std::vector<std::string>& tableNames,
                                  const COid& root, bool useVolatile) const
{
    CImpl& d = *m_Impl;
    if (!d.Usable("GetTables"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    nlohmann::json out = nlohmann::json::object();
    std::vector<std::tuple<std::string, std::string, COid>> volatiles;  // table, variable, instance
    bool all = root.Size() == 0 || root == COid(".0");
    {
        std::shared_lock<std::shared_mutex> lock(d.dataMutex);
        for (const std::string& tableName : tableNames)
        {
            auto it = d.tables.find(tableName);
            if (it == d.tables.end())
            {
                CRet ret;
                ret.Fail(CParam(), 1, "Unknown table " + tableName + ".");
                return ret;
            }
            const CImpl::Table_t& table = it->second;
            nlohmann::json& rows = out[tableName];
            rows = nlohmann::json::object();
            for (const COid& instance : d.InstancesLocked(table))
            {
                if (!all && !instance.StartsWith(root))
                {
                    const COid* list = table.def->kind == CSchema::KIND_LIST
                                           ? d.ListInstanceLocked(table, instance)
                                           : nullptr;
                    if (list == nullptr || *list != root)
                    {
                        continue;
                    }
                }
                nlohmann::json& row = rows[instance.ToString()];
                row = nlohmann::json::object();
                for (const std::string& name : table.def->vars)
                {
                    const CImpl::Var_t& var = d.vars.at(name);
                    if (var.def->isVolatile && useVolatile)
                    {
                        volatiles.emplace_back(tableName, name, instance);
                        continue;
                    }
                    row[name] = d.EffectiveLocked(var, instance);
                }
            }
        }
    }
    for (const auto& [tableName, name, instance] : volatiles)
    {
        CRet value = GetVar(user, name, instance, true);
        out[tableName][instance.ToString()][name] = value.Val().ToString();
    }
    CRet ret(true);
    ret.Val(CParam::FromJsonValue(std::move(out)));
    return ret;
}

namespace
{
// {variable: {instance: value}} of the matching variables, optionally only those holding a value.
nlohmann::json CollectInstances(const CServerDataEngine::CImpl& d, const std::vector<std::string>& patterns,
                                const std::string* only)
{
    nlohmann::json out = nlohmann::json::object();
    std::shared_lock<std::shared_mutex> lock(d.dataMutex);
    for (const std::string& text : patterns)
    {
        CVarPattern pattern(text);
        auto visit = [&](const std::string& name, const CServerDataEngine::CImpl::Var_t& var)
        {
            std::set<COid> instances;
            for (const COid& instance : d.InstancesLocked(*var.table))
            {
                instances.insert(instance);
            }
            for (const auto& [instance, value] : var.values)
            {
                instances.insert(instance);
            }
            for (const COid& instance : instances)
            {
                if (!pattern.MatchesInstance(instance))
                {
                    continue;
                }
                std::string value = d.EffectiveLocked(var, instance);
                if (only != nullptr && value != *only)
                {
                    continue;
                }
                out[name][instance.ToString()] = value;
            }
        };
        if (!pattern.ExactName().empty())
        {
            auto it = d.vars.find(pattern.ExactName());
            if (it != d.vars.end())
            {
                visit(it->first, it->second);
            }
            continue;
        }
        for (const auto& [name, var] : d.vars)
        {
            if (pattern.MatchesName(name))
            {
                visit(name, var);
            }
        }
    }
    return out;
}
}  // namespace

CRet CServerDataEngine::FindVarsByValue(const std::string& /*user*/, const std::vector<std::string>& patterns,
                                        const std::string& value) const
{
    if (!m_Impl->Usable("FindVarsByValue"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    nlohmann::json out = CollectInstances(*m_Impl, patterns, &value);
    CRet ret(true);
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
    ret.Val(CParam::FromJsonValue(CollectInstances(*m_Impl, patterns, nullptr)));
    return ret;
}

std::vector<COid> CServerDataEngine::GetTableInstances(const std::string& table) const
{
    std::shared_lock<std::shared_mutex> lock(m_Impl->dataMutex);
    auto it = m_Impl->tables.find(table);
    return it == m_Impl->tables.end() ? std::vector<COid>() : m_Impl->InstancesLocked(it->second);
}

// --- subscriptions -------------------------------------------------------------------------------------

CRet CServerDataEngine::SubscribeVar(const std::string& name, IManagedEventSink* sink,
                                     const std::string& pattern)
{
    CImpl& d = *m_Impl;
    if (!d.Usable("SubscribeVar"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    if (sink == nullptr || name.empty() || name == "%")
    {
        Log().error("SubscribeVar(): bad subscription \"%s\" \"%s\"", name.c_str(), pattern.c_str());
        return CRet::Failure("Bad subscription.");
    }
    CImpl::Sub_t sub;
    sub.name = name;
    sub.prefix = name.back() == '%';
    if (sub.prefix)
    {
        sub.name.pop_back();
    }
    sub.pattern = pattern.empty() ? ".%" : pattern;
    sub.sink = sink;
    std::lock_guard<std::mutex> lock(d.subsMutex);
    sub.id = d.nextSubId++;
    d.liveSubs.insert(sub.id);
    if (sub.prefix)
    {
        d.prefixSubs.push_back(sub);
    }
    else
    {
        d.exactSubs[sub.name].push_back(sub);
    }
    return CRet(true);
}

CRet CServerDataEngine::UnsubscribeVar(const std::string& name, IManagedEventSink* sink,
                                       const std::string& pattern)
{
    CImpl& d = *m_Impl;
    if (!d.Usable("UnsubscribeVar"))
    {
        return CRet::Failure("Not attached to the data engine.");
    }
    std::string key = name;
    bool prefix = !key.empty() && key.back() == '%';
    if (prefix)
    {
        key.pop_back();
    }
    std::string wanted = pattern.empty() ? ".%" : pattern;
    std::unique_lock<std::mutex> lock(d.subsMutex);
    bool removed = false;
    auto drop = [&](std::vector<CImpl::Sub_t>& list)
    {
        for (auto it = list.begin(); it != list.end();)
        {
            if (it->sink == sink && it->name == key && it->pattern == wanted)
            {
                d.liveSubs.erase(it->id);
                it = list.erase(it);
                removed = true;
            }
            else
            {
                ++it;
            }
        }
    };
    if (prefix)
    {
        drop(d.prefixSubs);
    }
    else
    {
        auto it = d.exactSubs.find(key);
        if (it != d.exactSubs.end())
        {
            drop(it->second);
            if (it->second.empty())
            {
                d.exactSubs.erase(it);
            }
        }
    }
    d.WaitNotInCall(lock, sink);
    return removed ? CRet(true) : CRet::Failure("No such subscription.");
}

}  // namespace CSF
