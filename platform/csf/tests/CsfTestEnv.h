#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "csf/CDataEngine.h"
#include "csf/CServerDataEngine.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "testing/TempFolder.h"

// A scratch folder with the test schema and the alarm schema, and an engine over it.
class CsfTestEnv
{
public:
    CsfTestEnv();

    std::string Dir() const { return m_Folder.Path(); }
    std::string SchemaDir() const { return Dir() + "/schema"; }
    std::string DbPath() const { return Dir() + "/settings.db"; }
    CSF::CServerDataEngine::Options_t Options() const { return {{SchemaDir()}, DbPath()}; }
    // A new engine over the folder (fails the test when it does not open).
    std::unique_ptr<CSF::CServerDataEngine> OpenEngine();

private:
    TempFolder m_Folder{"csf-test"};
};

// Records every call it receives, in order, as text.
class CRecorder : public CSF::ICsfHandler, public CSF::IManagedEventSink
{
public:
    explicit CRecorder(const std::string& name) : m_Name(name) {}

    void HandleCsfEvent(CsfEvent_e event) override;
    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void RecordRowCreate(CSF::CRowS& row, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void ExecuteRowCreate(CSF::CRowS& row, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void RecordRowDestroy(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void ExecuteRowDestroy(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    CSF::CParam GetVolatileVal(const std::string& name, const CSF::COid& instance,
                               CSF::CDataEngine& engine) override;
    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

    std::vector<std::string> Take();
    void Add(const std::string& entry);

    bool m_RecordRows = true;                        // mark row requests recorded
    CSF::CServerDataEngine* m_InsertInto = nullptr;  // RecordRowCreate inserts the row itself
    std::string m_ListInstance = ".0";

private:
    std::string m_Name;
    std::mutex m_Mutex;
    std::vector<std::string> m_Log;
};

// Fixture: an open engine, the test thread attached.
class CsfEngineTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    void Reopen();
    CSF::CRet Txn(const std::vector<CSF::COp>& ops, bool admin = false);
    std::string Get(const std::string& name, const std::string& instance);
    // Waits (bounded) until the engine is quiet: every event, also those that handlers post while
    // being delivered, has been delivered.
    [[nodiscard]] bool Quiet();

    std::unique_ptr<CsfTestEnv> m_Env;
    std::unique_ptr<CSF::CServerDataEngine> m_Engine;
};
