#pragma once

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "csf/CCheckedTxn.h"
#include "csf/COid.h"
#include "csf/CParam.h"
#include "csf/CRet.h"
#include "csf/CSchema.h"
#include "csf/CSqliteStore.h"

namespace CSF
{

class ICsfHandler;

// The data-model engine's values: every table and variable of the schema with its instances,
// owners and rows, and the SQLite file of the persisted variables (CSqliteStore). A value that is
// persisted reaches the file before memory: a write the file refuses changes nothing.
//
// Threads: any thread; every member takes the store's lock (readers share it). No outside code
// runs under it except the hook that UpdateVar calls (see there). The store calls no handler: it
// only hands out the owners registered with it. The schema must outlive the store.
class CEngineStore
{
public:
    // Who owns a group instance or a list instance (the store does not own them).
    struct Owner_t
    {
        ICsfHandler* handler = nullptr;     // ExecuteOp, volatile reads, row calls without their own
        ICsfHandler* second = nullptr;      // also told of row creation and removal
        ICsfHandler* recordRow = nullptr;   // decides client row requests
        ICsfHandler* rowCreate = nullptr;   // told of created rows instead of handler
        ICsfHandler* rowDestroy = nullptr;  // told of removed rows instead of handler
    };
    // A value GetTables leaves to the owner: table, variable, instance.
    using Volatile_t = std::tuple<std::string, std::string, COid>;
    // Called by UpdateVar under the store's lock when the write is to be notified (the value changed,
    // or the schema says "notify=always"): variable, instance, the value held before, the value
    // written and whether it changed. The caller queues its event there, so events leave in the
    // order the values were stored. It must not call into the engine.
    using StoredHook_t = std::function<void(const std::string& name, const COid& instance, std::string oldVal,
                                            const std::string& newVal, bool changed)>;

    explicit CEngineStore(const CSchema& schema) : m_Schema(schema) {}
    CEngineStore(const CEngineStore&) = delete;
    CEngineStore& operator=(const CEngineStore&) = delete;

    // Builds the tables of the schema and, with a dbPath, opens the file and loads its values (a
    // stored value the schema no longer persists stays in the file, unused). False with a message.
    [[nodiscard]] bool Open(const std::string& dbPath, std::string& error);

    // Owners. CreateGroup and CreateList register an instance of the table; a null handler leaves
    // the slot as it is.
    CRet CreateGroup(const std::string& name, const COid& instance, ICsfHandler* handler);
    CRet CreateList(const std::string& name, const COid& listInstance, ICsfHandler* handler,
                    ICsfHandler* second);
    // Sets one row-handler slot (recordRow, rowCreate or rowDestroy) of a list instance.
    CRet SetRowHandler(const char* function, const std::string& list, const COid& listInstance,
                       ICsfHandler* Owner_t::*slot, ICsfHandler* handler);
    // Clears every slot that holds handler.
    void ForgetHandler(const ICsfHandler* handler);
    // The owners of the group instance, or of the list instance a row belongs to (empty when none).
    Owner_t OwnerOf(const std::string& table, const COid& instance) const;

    // Rows. InsertRow records a row under its list instance after checking that every key of
    // values is a variable of the list; the caller writes the values themselves (UpdateVar).
    CRet InsertRow(const std::string& list, const COid& listInstance, const COid& row, const CParam& values);
    CRet RemoveRow(const std::string& list, const COid& row);
    CRet RemoveAllRows(const std::string& list, const COid& listInstance);

    // A status write (see StoredHook_t).
    CRet UpdateVar(const std::string& name, const COid& instance, const std::string& value,
                   const StoredHook_t& stored);
    // Stores a checked transaction: every persisted change in one SQLite transaction, then memory,
    // rows created and removed as its steps say; sets each step's oldValue. False when the file
    // refused it: then nothing changed.
    [[nodiscard]] bool Apply(CCheckedTxn& checked);

    // Reads. Read: the value of a variable (stored, else default), or the owner that answers it
    // when it is volatile and useVolatile; false for a name the schema does not know.
    [[nodiscard]] bool Read(const std::string& name, const COid& instance, bool useVolatile,
                            std::string& value, ICsfHandler*& volatileOwner) const;
    // {table: {instance: {variable: value}}} of every instance at or below root (".0" or empty: all);
    // volatile values (with useVolatile) are listed in volatiles for the caller to ask. False with
    // an unknown table.
    [[nodiscard]] bool ReadTables(const std::vector<std::string>& tables, const COid& root, bool useVolatile,
                                  nlohmann::json& out, std::vector<Volatile_t>& volatiles,
                                  std::string& unknown) const;
    // {variable: {instance: value}} of the variables matching the patterns, optionally only those
    // holding the value only.
    nlohmann::json CollectInstances(const std::vector<std::string>& patterns, const std::string* only) const;
    // Known instances (group instances or rows) of a table, sorted.
    std::vector<COid> TableInstances(const std::string& table) const;
    bool InstanceKnown(const std::string& table, const COid& instance) const;

private:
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

    Table_t* FindListLocked(const char* function, const std::string& list);
    std::string EffectiveLocked(const Var_t& var, const COid& instance) const;
    void NoteInstanceLocked(Table_t& table, const COid& instance);
    bool InstanceKnownLocked(const Table_t& table, const COid& instance) const;
    std::vector<COid> InstancesLocked(const Table_t& table) const;
    const COid* ListInstanceLocked(const Table_t& table, const COid& row) const;
    const Owner_t* OwnerLocked(const Table_t& table, const COid& instance) const;
    // The store's erasures of every persisted value of the rows.
    std::vector<CSqliteStore::Change_t> RowErasuresLocked(const Table_t& table,
                                                          const std::vector<COid>& rows) const;
    void RemoveRowLocked(Table_t& table, const COid& row);

    const CSchema& m_Schema;
    mutable std::shared_mutex m_Mutex;
    std::unordered_map<std::string, Table_t>
        m_Tables;                                   // guarded by m_Mutex (the map itself is fixed at Open)
    std::unordered_map<std::string, Var_t> m_Vars;  // guarded by m_Mutex (the map itself is fixed at Open)
    CSqliteStore m_File;                            // guarded by m_Mutex (writes)
    bool m_Persistent = false;                      // set at Open
};

}  // namespace CSF
