#include "csf/CEngineStore.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <mutex>
#include <set>

#include "csf/CVarPattern.h"

namespace CSF
{

namespace
{

// The log category of this class.
log4cpp::Category& EngineStoreLog()
{
    static log4cpp::Category& category = log4cpp::Category::getInstance("qvl.csf.CEngineStore");
    return category;
}

}  // namespace

bool CEngineStore::Open(const std::string& dbPath, std::string& error)
{
    std::lock_guard<std::mutex> writing(m_WriteMutex);
    std::unique_lock<std::shared_mutex> lock(m_Mutex);
    for (const auto& [name, def] : m_Schema.Tables())
    {
        m_Tables[name].def = &def;
    }
    for (const auto& [name, def] : m_Schema.Vars())
    {
        Var_t& var = m_Vars[name];
        var.def = &def;
        var.table = &m_Tables.at(def.table);
    }
    if (dbPath.empty())
    {
        return true;
    }
    if (!m_File.Open(dbPath, error))
    {
        return false;
    }
    std::vector<CSqliteStore::Change_t> rows;
    if (!m_File.LoadAll(rows))
    {
        error = dbPath + ": cannot read the stored values";
        return false;
    }
    size_t loaded = 0;
    for (const CSqliteStore::Change_t& row : rows)
    {
        auto it = m_Vars.find(row.name);
        COid instance(row.instance);
        if (it == m_Vars.end() || !it->second.def->persist || !instance.IsValid())
        {
            // Kept in the file: a later schema may declare it again.
            continue;
        }
        it->second.values[instance] = row.value;
        NoteInstanceLocked(*it->second.table, instance);
        ++loaded;
    }
    m_Persistent = true;
    EngineStoreLog().info("Open(): %zu stored values loaded from %s", loaded, dbPath.c_str());
    return true;
}

// --- owners --------------------------------------------------------------------------------------------

CRet CEngineStore::CreateGroup(const std::string& name, const COid& instance, ICsfHandler* handler)
{
    std::unique_lock<std::shared_mutex> lock(m_Mutex);
    auto it = m_Tables.find(name);
    if (it == m_Tables.end() || it->second.def->kind != CSchema::KIND_GROUP || !instance.IsValid())
    {
        EngineStoreLog().error("CreateGroup(): %s%s is not a group of the schema", name.c_str(),
                               instance.ToString().c_str());
        return CRet::Failure("Unknown group " + name + ".");
    }
    Owner_t& owner = it->second.owners[instance];
    if (owner.handler != nullptr && handler != nullptr && owner.handler != handler)
    {
        EngineStoreLog().warn("CreateGroup(): %s%s changes owner", name.c_str(), instance.ToString().c_str());
    }
    if (handler != nullptr)
    {
        owner.handler = handler;
    }
    return CRet(true);
}

CRet CEngineStore::CreateList(const std::string& name, const COid& listInstance, ICsfHandler* handler,
                              ICsfHandler* second)
{
    std::unique_lock<std::shared_mutex> lock(m_Mutex);
    auto it = m_Tables.find(name);
    if (it == m_Tables.end() || it->second.def->kind != CSchema::KIND_LIST || !listInstance.IsValid())
    {
        EngineStoreLog().error("CreateList(): %s%s is not a list of the schema", name.c_str(),
                               listInstance.ToString().c_str());
        return CRet::Failure("Unknown list " + name + ".");
    }
    Owner_t& owner = it->second.owners[listInstance];
    if (handler != nullptr)
    {
        owner.handler = handler;
    }
    if (second != nullptr)
    {
        owner.second = second;
    }
    return CRet(true);
}

CRet CEngineStore::SetRecordRowHandler(const std::string& list, const COid& listInstance,
                                       ICsfHandler* handler)
{
    std::unique_lock<std::shared_mutex> lock(m_Mutex);
    Table_t* table = FindListLocked("RegRecordRowHandler", list);
    if (table == nullptr)
    {
        return CRet::Failure("Unknown list " + list + ".");
    }
    table->owners[listInstance].recordRow = handler;
    return CRet(true);
}

CRet CEngineStore::AddRowHandler(const char* function, const std::string& list, const COid& listInstance,
                                 std::vector<ICsfHandler*> Owner_t::*slot, ICsfHandler* handler)
{
    std::unique_lock<std::shared_mutex> lock(m_Mutex);
    Table_t* table = FindListLocked(function, list);
    if (table == nullptr || handler == nullptr)
    {
        return CRet::Failure("Unknown list " + list + ".");
    }
    std::vector<ICsfHandler*>& handlers = table->owners[listInstance].*slot;
    if (std::find(handlers.begin(), handlers.end(), handler) == handlers.end())
    {
        handlers.push_back(handler);
    }
    return CRet(true);
}

void CEngineStore::ForgetHandler(const ICsfHandler* handler)
{
    std::unique_lock<std::shared_mutex> lock(m_Mutex);
    for (auto& [name, table] : m_Tables)
    {
        for (auto& [instance, owner] : table.owners)
        {
            for (ICsfHandler** slot : {&owner.handler, &owner.second, &owner.recordRow})
            {
                if (*slot == handler)
                {
                    *slot = nullptr;
                }
            }
            for (std::vector<ICsfHandler*>* handlers : {&owner.rowCreate, &owner.rowDestroy})
            {
                handlers->erase(std::remove(handlers->begin(), handlers->end(), handler), handlers->end());
            }
        }
    }
}

bool CEngineStore::Owner_t::Holds(const ICsfHandler* h) const
{
    return h != nullptr && (h == handler || h == second || h == recordRow ||
                            std::find(rowCreate.begin(), rowCreate.end(), h) != rowCreate.end() ||
                            std::find(rowDestroy.begin(), rowDestroy.end(), h) != rowDestroy.end());
}

CEngineStore::Owner_t CEngineStore::OwnerOf(const std::string& table, const COid& instance) const
{
    std::shared_lock<std::shared_mutex> lock(m_Mutex);
    const Owner_t* found = OwnerLocked(m_Tables.at(table), instance);
    return found != nullptr ? *found : Owner_t();
}

bool CEngineStore::Owns(const std::string& table, const COid& instance, const ICsfHandler* handler) const
{
    std::shared_lock<std::shared_mutex> lock(m_Mutex);
    const Owner_t* found = OwnerLocked(m_Tables.at(table), instance);
    return found != nullptr && found->Holds(handler);
}

// --- rows ----------------------------------------------------------------------------------------------

CRet CEngineStore::InsertRow(const std::string& list, const COid& listInstance, const COid& row,
                             const CParam& values, const StoredHook_t& stored)
{
    // The writers' lock keeps the values read here current until they are replaced below.
    std::lock_guard<std::mutex> writing(m_WriteMutex);
    struct Write_t
    {
        Var_t* var;
        std::string value;
        std::string old;
        bool held;
    };
    std::vector<Write_t> writes;
    std::vector<CSqliteStore::Change_t> changes;
    Table_t* table = nullptr;
    {
        std::shared_lock<std::shared_mutex> lock(m_Mutex);
        auto it = m_Tables.find(list);
        if (it == m_Tables.end() || it->second.def->kind != CSchema::KIND_LIST || !row.IsValid() ||
            row.Size() == 0)
        {
            EngineStoreLog().error("InsertRow(): %s%s is not a list row of the schema", list.c_str(),
                                   row.ToString().c_str());
            return CRet::Failure("Unknown list " + list + ".");
        }
        table = &it->second;
        for (const std::string& key : values.Keys())
        {
            const auto var = m_Vars.find(key);
            if (var == m_Vars.end() || var->second.def->table != list)
            {
                EngineStoreLog().error("InsertRow(): %s is not a variable of %s", key.c_str(), list.c_str());
                return CRet::Failure("Unknown variable " + key + " in list " + list + ".");
            }
            Write_t write{&var->second, values.Get(key).ToString(), EffectiveLocked(var->second, row),
                          var->second.values.count(row) != 0};
            if (write.var->def->persist && (write.value != write.old || !write.held))
            {
                changes.push_back({key, row.ToString(), write.value, false});
            }
            writes.push_back(std::move(write));
        }
    }
    // The row and its values show at once: every persisted value in one file transaction, then
    // memory under one hold of the data lock, so no reader sees the row with some values missing.
    if (m_Persistent && !changes.empty() && !m_File.Apply(changes))
    {
        return CRet::Failure("The values of row " + row.ToString() + " could not be stored.");
    }
    std::unique_lock<std::shared_mutex> lock(m_Mutex);
    table->owners.try_emplace(listInstance);
    table->rows[row] = listInstance;
    for (Write_t& write : writes)
    {
        write.var->values[row] = write.value;
        if (!write.held)
        {
            NoteInstanceLocked(*write.var->table, row);
        }
    }
    for (Write_t& write : writes)
    {
        const bool changed = write.old != write.value;
        if (changed || write.var->def->notifyAlways)
        {
            stored(write.var->def->name, row, std::move(write.old), write.value, changed);
        }
    }
    return CRet(true);
}

CRet CEngineStore::RemoveRow(const std::string& list, const COid& row)
{
    std::lock_guard<std::mutex> writing(m_WriteMutex);
    Table_t* table = nullptr;
    std::vector<CSqliteStore::Change_t> erasures;
    {
        std::shared_lock<std::shared_mutex> lock(m_Mutex);
        table = FindListLocked("RemoveRow", list);
        if (table == nullptr)
        {
            return CRet::Failure("Unknown list " + list + ".");
        }
        if (table->rows.count(row) == 0)
        {
            return CRet::Failure("No row " + row.ToString() + " in " + list + ".");
        }
        erasures = RowErasuresLocked(*table, {row});
    }
    if (m_Persistent && !m_File.Apply(erasures))
    {
        return CRet::Failure("The row could not be removed from the store.");
    }
    std::unique_lock<std::shared_mutex> lock(m_Mutex);
    RemoveRowLocked(*table, row);
    return CRet(true);
}

CRet CEngineStore::RemoveAllRows(const std::string& list, const COid& listInstance)
{
    std::lock_guard<std::mutex> writing(m_WriteMutex);
    Table_t* table = nullptr;
    std::vector<COid> doomed;
    std::vector<CSqliteStore::Change_t> erasures;
    {
        std::shared_lock<std::shared_mutex> lock(m_Mutex);
        table = FindListLocked("RemoveAllRows", list);
        if (table == nullptr)
        {
            return CRet::Failure("Unknown list " + list + ".");
        }
        for (const auto& [row, owner] : table->rows)
        {
            const COid* belongs = ListInstanceLocked(*table, row);
            if (belongs != nullptr ? *belongs == listInstance : listInstance == COid(".0"))
            {
                doomed.push_back(row);
            }
        }
        erasures = RowErasuresLocked(*table, doomed);
    }
    if (m_Persistent && !m_File.Apply(erasures))
    {
        return CRet::Failure("The rows could not be removed from the store.");
    }
    std::unique_lock<std::shared_mutex> lock(m_Mutex);
    for (const COid& row : doomed)
    {
        RemoveRowLocked(*table, row);
    }
    return CRet(true);
}

// --- writes --------------------------------------------------------------------------------------------

CRet CEngineStore::UpdateVar(const std::string& name, const COid& instance, const std::string& value,
                             const StoredHook_t& stored)
{
    auto it = m_Vars.find(name);
    if (it == m_Vars.end())
    {
        EngineStoreLog().error("UpdateVar(): %s is not a variable of the schema", name.c_str());
        return CRet::Failure("Unknown variable " + name + ".");
    }
    Var_t& var = it->second;
    // The writers' lock keeps the value read here current until it is replaced below.
    std::lock_guard<std::mutex> writing(m_WriteMutex);
    std::string old;
    bool held = false;
    {
        std::shared_lock<std::shared_mutex> lock(m_Mutex);
        held = var.values.count(instance) != 0;
        old = EffectiveLocked(var, instance);
    }
    const bool changed = old != value;
    if (var.def->persist && (changed || !held) && m_Persistent)
    {
        if (!m_File.Apply({{name, instance.ToString(), value, false}}))
        {
            return CRet::Failure("The value of " + name + " could not be stored.");
        }
    }
    std::unique_lock<std::shared_mutex> lock(m_Mutex);
    var.values[instance] = value;
    if (!held)
    {
        NoteInstanceLocked(*var.table, instance);
    }
    if (changed || var.def->notifyAlways)
    {
        stored(name, instance, std::move(old), value, changed);
    }
    return CRet(true);
}

bool CEngineStore::Apply(CCheckedTxn& checked)
{
    using RowAction_e = CCheckedTxn::RowAction_e;
    const std::vector<COpS>& ops = checked.txn.Ops();
    std::lock_guard<std::mutex> writing(m_WriteMutex);
    std::vector<CSqliteStore::Change_t> changes;
    {
        std::shared_lock<std::shared_mutex> lock(m_Mutex);
        for (size_t i = 0; i < ops.size(); ++i)
        {
            const COpS& op = ops[i];
            const Var_t& var = m_Vars.at(op.Label());
            if (checked.steps[i].action == RowAction_e::DESTROY_ROW)
            {
                for (CSqliteStore::Change_t& change : RowErasuresLocked(*var.table, {op.Instance()}))
                {
                    changes.push_back(std::move(change));
                }
                continue;
            }
            if (var.def->persist)
            {
                changes.push_back({op.Label(), op.Instance().ToString(), op.Value().ToString(), false});
            }
        }
    }
    if (m_Persistent && !m_File.Apply(changes))
    {
        return false;
    }
    std::unique_lock<std::shared_mutex> lock(m_Mutex);
    for (size_t i = 0; i < ops.size(); ++i)
    {
        const COpS& op = ops[i];
        CCheckedTxn::Step_t& step = checked.steps[i];
        Var_t& var = m_Vars.at(op.Label());
        Table_t& table = *var.table;
        if (step.action == RowAction_e::DESTROY_ROW)
        {
            RemoveRowLocked(table, op.Instance());
            continue;
        }
        if (step.action == RowAction_e::CREATE_ROW && table.rows.count(op.Instance()) == 0)
        {
            const COid* list = ListInstanceLocked(table, op.Instance());
            table.rows[op.Instance()] = list != nullptr ? std::optional<COid>(*list) : std::nullopt;
        }
        step.oldValue = EffectiveLocked(var, op.Instance());
        var.values[op.Instance()] = op.Value().ToString();
        NoteInstanceLocked(table, op.Instance());
    }
    return true;
}

// --- reads ---------------------------------------------------------------------------------------------

bool CEngineStore::Read(const std::string& name, const COid& instance, std::string& value,
                        std::vector<Volatile_t>* volatiles) const
{
    auto it = m_Vars.find(name);
    if (it == m_Vars.end())
    {
        return false;
    }
    const Var_t& var = it->second;
    std::shared_lock<std::shared_mutex> lock(m_Mutex);
    ICsfHandler* owner = volatiles != nullptr ? VolatileOwnerLocked(var, instance) : nullptr;
    if (owner != nullptr)
    {
        volatiles->push_back({var.def->table, name, instance, owner});
    }
    else
    {
        value = EffectiveLocked(var, instance);
    }
    return true;
}

void CEngineStore::ReadTables(const std::vector<std::string>& tables, const COid& root, nlohmann::json& out,
                              std::vector<Volatile_t>* volatiles, std::vector<std::string>& unknown) const
{
    const bool all = root.Size() == 0 || root == COid(".0");
    std::shared_lock<std::shared_mutex> lock(m_Mutex);
    for (const std::string& tableName : tables)
    {
        auto it = m_Tables.find(tableName);
        if (it == m_Tables.end())
        {
            unknown.push_back(tableName);
            continue;
        }
        const Table_t& table = it->second;
        nlohmann::json& rows = out[tableName];
        rows = nlohmann::json::object();
        for (const COid& instance : InstancesLocked(table))
        {
            if (!all && !instance.StartsWith(root))
            {
                const COid* list =
                    table.def->kind == CSchema::KIND_LIST ? ListInstanceLocked(table, instance) : nullptr;
                if (list == nullptr || *list != root)
                {
                    continue;
                }
            }
            nlohmann::json& row = rows[instance.ToString()];
            row = nlohmann::json::object();
            for (const std::string& name : table.def->vars)
            {
                const Var_t& var = m_Vars.at(name);
                ICsfHandler* owner = volatiles != nullptr ? VolatileOwnerLocked(var, instance) : nullptr;
                if (owner != nullptr)
                {
                    volatiles->push_back({tableName, name, instance, owner});
                    continue;
                }
                row[name] = EffectiveLocked(var, instance);
            }
        }
    }
}

nlohmann::json CEngineStore::CollectInstances(const std::vector<std::string>& patterns,
                                              std::vector<Volatile_t>* volatiles) const
{
    nlohmann::json out = nlohmann::json::object();
    std::shared_lock<std::shared_mutex> lock(m_Mutex);
    for (const std::string& text : patterns)
    {
        CVarPattern pattern(text);
        auto visit = [&](const std::string& name, const Var_t& var)
        {
            std::set<COid> instances;
            for (const COid& instance : InstancesLocked(*var.table))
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
                ICsfHandler* owner = volatiles != nullptr ? VolatileOwnerLocked(var, instance) : nullptr;
                if (owner != nullptr)
                {
                    volatiles->push_back({var.def->table, name, instance, owner});
                    continue;
                }
                out[name][instance.ToString()] = EffectiveLocked(var, instance);
            }
        };
        if (!pattern.ExactName().empty())
        {
            auto it = m_Vars.find(pattern.ExactName());
            if (it != m_Vars.end())
            {
                visit(it->first, it->second);
            }
            continue;
        }
        for (const auto& [name, var] : m_Vars)
        {
            if (pattern.MatchesName(name))
            {
                visit(name, var);
            }
        }
    }
    return out;
}

std::vector<COid> CEngineStore::TableInstances(const std::string& table) const
{
    std::shared_lock<std::shared_mutex> lock(m_Mutex);
    auto it = m_Tables.find(table);
    return it == m_Tables.end() ? std::vector<COid>() : InstancesLocked(it->second);
}

CRet CEngineStore::RequireAdmin(const std::string& list, const COid& row)
{
    std::lock_guard<std::mutex> writing(m_WriteMutex);
    std::unique_lock<std::shared_mutex> lock(m_Mutex);
    Table_t* table = FindListLocked("RequireAdmin", list);
    if (table == nullptr)
    {
        return CRet::Failure("Unknown list " + list + ".");
    }
    if (table->rows.count(row) == 0)
    {
        EngineStoreLog().error("RequireAdmin(): %s%s is not a row", list.c_str(), row.ToString().c_str());
        return CRet::Failure("Unknown instance " + list + row.ToString() + ".");
    }
    table->adminRows.insert(row);
    return CRet(true);
}

bool CEngineStore::NeedsAdmin(const std::string& table, const COid& instance) const
{
    std::shared_lock<std::shared_mutex> lock(m_Mutex);
    auto it = m_Tables.find(table);
    return it != m_Tables.end() && it->second.adminRows.count(instance) != 0;
}

bool CEngineStore::InstanceKnown(const std::string& table, const COid& instance) const
{
    std::shared_lock<std::shared_mutex> lock(m_Mutex);
    return InstanceKnownLocked(m_Tables.at(table), instance);
}

// --- under the lock ------------------------------------------------------------------------------------

CEngineStore::Table_t* CEngineStore::FindListLocked(const char* function, const std::string& list)
{
    auto it = m_Tables.find(list);
    if (it == m_Tables.end() || it->second.def->kind != CSchema::KIND_LIST)
    {
        EngineStoreLog().error("%s(): %s is not a list of the schema", function, list.c_str());
        return nullptr;
    }
    return &it->second;
}

std::string CEngineStore::EffectiveLocked(const Var_t& var, const COid& instance) const
{
    auto it = var.values.find(instance);
    return it != var.values.end() ? it->second : var.def->DefaultOf(instance.ToString());
}

void CEngineStore::NoteInstanceLocked(Table_t& table, const COid& instance)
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

bool CEngineStore::InstanceKnownLocked(const Table_t& table, const COid& instance) const
{
    return table.def->kind == CSchema::KIND_GROUP ? table.owners.count(instance) != 0
                                                  : table.rows.count(instance) != 0;
}

std::vector<COid> CEngineStore::InstancesLocked(const Table_t& table) const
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

// The list instance a row belongs to: the one it was inserted under, else the longest list instance it
// begins with, else ".0", else the only one.
const COid* CEngineStore::ListInstanceLocked(const Table_t& table, const COid& row) const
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

const CEngineStore::Owner_t* CEngineStore::OwnerLocked(const Table_t& table, const COid& instance) const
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

ICsfHandler* CEngineStore::VolatileOwnerLocked(const Var_t& var, const COid& instance) const
{
    if (!var.def->isVolatile)
    {
        return nullptr;
    }
    const Owner_t* owner = OwnerLocked(*var.table, instance);
    return owner != nullptr ? owner->handler : nullptr;
}

std::vector<CSqliteStore::Change_t> CEngineStore::RowErasuresLocked(const Table_t& table,
                                                                    const std::vector<COid>& rows) const
{
    std::vector<CSqliteStore::Change_t> changes;
    for (const COid& row : rows)
    {
        for (const std::string& name : table.def->vars)
        {
            const Var_t& var = m_Vars.at(name);
            if (var.def->persist && var.values.count(row) != 0)
            {
                changes.push_back({name, row.ToString(), "", true});
            }
        }
    }
    return changes;
}

void CEngineStore::RemoveRowLocked(Table_t& table, const COid& row)
{
    table.rows.erase(row);
    table.adminRows.erase(row);
    for (const std::string& name : table.def->vars)
    {
        m_Vars.at(name).values.erase(row);
    }
}

}  // namespace CSF
