/*
 * Ties one engine to the thread that builds the object: the constructor attaches that thread
 * before it opens the engine, and the destructor undoes both in reverse order. Tests work on the
 * engine through the two pointer operators, or read values and row instances as text with Get and
 * Rows.
 */
#pragma once
// A memory-only data engine over the daemon's schema folder, with the test thread attached.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CServerDataEngine.h"

class InventoryEngine
{
public:
    explicit InventoryEngine(const std::string& schemaDir = QVL_SCHEMA_DIR)
    {
        CSF::CDataEngine::AttachThread();
        std::string error;
        m_Engine = std::make_unique<CSF::CServerDataEngine>();
        EXPECT_TRUE(m_Engine->Open({{schemaDir}, ""}, error)) << error;
    }
    ~InventoryEngine()
    {
        // The engine must go while the thread is still attached; left to the member's own
        // destruction, it would outlive DetachThread.
        m_Engine.reset();
        CSF::CDataEngine::DetachThread();
    }
    InventoryEngine(const InventoryEngine&) = delete;
    InventoryEngine& operator=(const InventoryEngine&) = delete;

    CSF::CServerDataEngine& operator*() { return *m_Engine; }
    CSF::CServerDataEngine* operator->() { return m_Engine.get(); }

    std::string Get(const std::string& name, const std::string& instance) const
    {
        return m_Engine->GetVar(CSF::CDataEngine::DB_AUTH_USER, name, CSF::COid(instance)).Val().ToString();
    }
    std::vector<std::string> Rows(const std::string& list) const
    {
        std::vector<std::string> rows;
        for (const CSF::COid& row : m_Engine->GetTableInstances(list))
        {
            rows.push_back(row.ToString());
        }
        return rows;
    }

private:
    std::unique_ptr<CSF::CServerDataEngine> m_Engine;
};
