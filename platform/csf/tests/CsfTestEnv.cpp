/*
 * Gives engine tests a private set of files, an engine opened on them and a recorder for
 * callbacks. The fixture ties these together: it attaches the thread, builds the environment, then
 * opens the engine, and takes them down in reverse. The recorder turns each callback into one line
 * of text in a shared log guarded by a mutex, and its settings decide whether it also stores or
 * removes rows.
 */
#include "csf/tests/CsfTestEnv.h"
#include "testing/TestPaths.h"

#include <filesystem>

using namespace CSF;

CsfTestEnv::CsfTestEnv()
{
    // The folder must exist before the copies. copy_file throws if a source is missing or the
    // target already exists, so each environment needs a schema folder without these files.
    std::filesystem::create_directories(SchemaDir());
    std::filesystem::copy_file(std::string(QVL_CSF_TEST_DIR) + "/test.schema", SchemaDir() + "/test.schema");
    std::filesystem::copy_file(std::string(QVL_SCHEMA_DIR) + "/alarm.schema", SchemaDir() + "/alarm.schema");
}

std::unique_ptr<CServerDataEngine> CsfTestEnv::OpenEngine()
{
    auto engine = std::make_unique<CServerDataEngine>();
    std::string error;
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed opening is
    // recorded and the caller still receives the engine object.
    EXPECT_TRUE(engine->Open(Options(), error)) << error;
    return engine;
}

void CRecorder::Add(const std::string& entry)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Log.push_back(entry);
}

std::vector<std::string> CRecorder::Take()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<std::string> out;
    // Swapping under the lock empties the log in one step, so an entry added meanwhile lands in
    // this batch or the next, never in both.
    out.swap(m_Log);
    return out;
}

void CRecorder::HandleCsfEvent(CsfEvent_e event)
{
    Add(m_Name + " event " + std::to_string(event));
}

void CRecorder::ExecuteOp(COpS& op, CTxnS&, CServerDataEngine&)
{
    Add(m_Name + " op " + op.Label() + op.Instance().ToString() + "=" + op.Value().ToString());
    op.MarkExecuted(true);
}

void CRecorder::RecordRowCreate(CRowS& row, CTxnS&, CServerDataEngine&)
{
    Add(m_Name + " record-create " + row.Instance().ToString() + " " + row.RowData().ToJson());
    // Inserting and marking are independent: a test can have the row stored in another engine,
    // have it marked as recorded, do both, or only log it.
    if (m_InsertInto != nullptr)
    {
        EXPECT_TRUE(
            m_InsertInto->InsertRow(row.List(), m_ListInstance, row.Instance(), row.RowData()).Success());
    }
    if (m_RecordRows)
    {
        row.MarkRecorded();
    }
}

void CRecorder::ExecuteRowCreate(CRowS& row, CTxnS&, CServerDataEngine&)
{
    Add(m_Name + " create " + row.Instance().ToString());
    row.MarkExecuted();
}

void CRecorder::RecordRowDestroy(COpS& op, CTxnS&, CServerDataEngine& engine)
{
    Add(m_Name + " record-destroy " + op.Instance().ToString());
    if (m_RecordRows)
    {
        // Unlike creation, this works on the engine passed in and on the "Cmd" list only.
        EXPECT_TRUE(engine.RemoveRow("Cmd", m_ListInstance, op.Instance()).Success());
        op.MarkRecorded(true);
    }
}

void CRecorder::ExecuteRowDestroy(COpS& op, CTxnS&, CServerDataEngine&)
{
    Add(m_Name + " destroy " + op.Instance().ToString());
    op.MarkExecuted(true);
}

CParam CRecorder::GetVolatileVal(const std::string& name, const COid& instance, CDataEngine&)
{
    Add(m_Name + " volatile " + name + instance.ToString());
    // The answer is constant, so the log, not the value, shows how often it was asked for.
    return CParam(uint32_t{42});
}

void CRecorder::HandleEvent(const std::string& label, const COid& instance, const std::string& oldVal,
                            const std::string& newVal, const CParam&)
{
    Add(m_Name + " change " + label + instance.ToString() + " " + oldVal + "->" + newVal);
}

void CsfEngineTest::SetUp()
{
    CDataEngine::AttachThread();
    m_Env = std::make_unique<CsfTestEnv>();
    m_Engine = m_Env->OpenEngine();
}

void CsfEngineTest::TearDown()
{
    // The engine goes first because it works on the environment's files, and the thread detaches
    // only when both are gone.
    m_Engine.reset();
    m_Env.reset();
    CDataEngine::DetachThread();
}

void CsfEngineTest::Reopen()
{
    // Without this reset the new engine would be opened while the old one still held the same
    // file, since the assignment evaluates its right side first.
    m_Engine.reset();
    m_Engine = m_Env->OpenEngine();
}

CRet CsfEngineTest::Txn(const std::vector<COp>& ops, bool admin)
{
    return m_Engine->ExecuteClientTxn("tester", ops, admin);
}

std::string CsfEngineTest::Get(const std::string& name, const std::string& instance)
{
    return m_Engine->GetVar(CDataEngine::DB_AUTH_USER, name, COid(instance)).Val().ToString();
}

bool CsfEngineTest::Quiet()
{
    // The limit turns a hang into a false result the test can report.
    return m_Engine->WaitQuiet(std::chrono::seconds(30));
}
