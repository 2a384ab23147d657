#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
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
// Threads: any thread. Two locks: the writers' lock serialises every change of values and rows,
// file write included; the data lock guards memory and is held exclusively only while memory
// changes, never while the file is written, so a read never waits for the file (or for another
// process that holds the database). Readers share the data lock. No outside code runs under either
// lock except the hook that UpdateVar and InsertRow call (see there). The store calls no handler: it only
// hands out the owners registered with it. The schema must outlive the store.
class CEngineStore
{
public:
    // Who owns a group instance or a list instance (the store does not own them).
    struct Owner_t
    {
        ICsfHandler* handler = nullptr;          // ExecuteOp, volatile reads, row calls without their own
        ICsfHandler* second = nullptr;           // also told of row creation and removal
        ICsfHandler* recordRow = nullptr;        // decides client row requests
        std::vector<ICsfHandler*> rowCreate;     // told of created rows instead of handler
        std::vector<ICsfHandler*> rowDestroy;    // told of removed rows instead of handler
        bool Holds(const ICsfHandler* h) const;  // h fills one of the slots
    };
    // A value a read leaves to the owner of a volatile variable.
    struct Volatile_t
    {
        std::string table;
        std::string name;
        COid instance;
        ICsfHandler* owner = nullptr;
    };
    // Called by UpdateVar and InsertRow under the store's lock when the write is to be notified (the value
    // changed, or the schema says "notify=always"): variable, instance, the value held before, the value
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
    // Sets the record handler of a list instance.
    CRet SetRecordRowHandler(const std::string& list, const COid& listInstance, ICsfHandler* handler);
    // Adds a handler to the row-creation or row-removal handlers of a list instance (once).
    CRet AddRowHandler(const char* function, const std::string& list, const COid& listInstance,
                       std::vector<ICsfHandler*> Owner_t::*slot, ICsfHandler* handler);
    // Clears every slot that holds handler.
    void ForgetHandler(const ICsfHandler* handler);
    // The owners of the group instance, or of the list instance a row belongs to (empty when none).
    Owner_t OwnerOf(const std::string& table, const COid& instance) const;
    // True when handler still fills a slot of OwnerOf(table, instance).
    bool Owns(const std::string& table, const COid& instance, const ICsfHandler* handler) const;

    // Rows. InsertRow records a row under its list instance with its values after checking that
    // every key of values is a variable of the list. The row and all its values show at once; a
    // write the file refuses changes nothing. Each value is a status write (see StoredHook_t).
    CRet InsertRow(const std::string& list, const COid& listInstance, const COid& row, const CParam& values,
                   const StoredHook_t& stored);
    CRet RemoveRow(const std::string& list, const COid& row);
    CRet RemoveAllRows(const std::string& list, const COid& listInstance);
    // Marks a known row whose client writes need administrator rights, whatever the schema says
    // of its variables: an owner's row in a list that others share (an upload of credentials in
    // "Upload"). The mark goes with the row.
    CRet RequireAdmin(const std::string& list, const COid& row);
    // Whether client writes to the instance need administrator rights by its row's mark.
    bool NeedsAdmin(const std::string& table, const COid& instance) const;

    // A status write (see StoredHook_t).
    CRet UpdateVar(const std::string& name, const COid& instance, const std::string& value,
                   const StoredHook_t& stored);
    // Stores a checked transaction: every persisted change in one SQLite transaction, then memory,
    // rows created and removed as its steps say; sets each step's oldValue. False when the file
    // refused it: then nothing changed.
    [[nodiscard]] bool Apply(CCheckedTxn& checked);

    // Reads. A volatile variable whose instance has an owner is answered by that owner: with a
    // volatiles list given, the read leaves it out of its answer and lists it there for the caller to
    // ask (with no lock held).
    // Read: the value of a variable (stored, else default); false for a name the schema does not know.
    [[nodiscard]] bool Read(const std::string& name, const COid& instance, std::string& value,
                            std::vector<Volatile_t>* volatiles) const;
    // {table: {instance: {variable: value}}} of every instance at or below root (".0" or empty: all)
    // of the tables the schema declares; the others are listed in unknown.
    void ReadTables(const std::vector<std::string>& tables, const COid& root, nlohmann::json& out,
                    std::vector<Volatile_t>* volatiles, std::vector<std::string>& unknown) const;
    // {variable: {instance: value}} of the variables matching the patterns.
    nlohmann::json CollectInstances(const std::vector<std::string>& patterns,
                                    std::vector<Volatile_t>* volatiles) const;
    // Known instances (group instances or rows) of a table, sorted.
    std::vector<COid> TableInstances(const std::string& table) const;
    bool InstanceKnown(const std::string& table, const COid& instance) const;

private:
    struct Table_t
    {
        const CSchema::Table_t* def = nullptr;
        std::map<COid, Owner_t> owners;            // group instances, or list instances
        std::map<COid, std::optional<COid>> rows;  // list rows -> list instance when known
        std::set<COid> adminRows;                  // rows marked by RequireAdmin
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
    // The owner that answers a volatile variable's instance, else null.
    ICsfHandler* VolatileOwnerLocked(const Var_t& var, const COid& instance) const;
    // The store's erasures of every persisted value of the rows.
    std::vector<CSqliteStore::Change_t> RowErasuresLocked(const Table_t& table,
                                                          const std::vector<COid>& rows) const;
    void RemoveRowLocked(Table_t& table, const COid& row);

    const CSchema& m_Schema;
    std::mutex m_WriteMutex;  // the writers' lock, taken before m_Mutex
    mutable std::shared_mutex m_Mutex;
    // Both maps are fixed at Open; their contents are guarded by m_Mutex, and every change of values
    // and rows is made under m_WriteMutex too.
    std::unordered_map<std::string, Table_t> m_Tables;
    std::unordered_map<std::string, Var_t> m_Vars;
    CSqliteStore m_File;        // guarded by m_WriteMutex
    bool m_Persistent = false;  // set at Open
};

}  // namespace CSF
