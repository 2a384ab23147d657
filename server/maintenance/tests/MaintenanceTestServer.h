#pragma once
// The data-model server of the maintenance tests: the schema files of a folder (the daemon's by
// default) over a database on the test's board root. The building (test) thread is attached to
// its engine while it lives. A server that does not come up records a test failure.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "csfserver/CCsfServer.h"
#include "csfserver/CServerOpts.h"
#include "testing/TestPaths.h"

class MaintenanceTestServer
{
public:
    explicit MaintenanceTestServer(const std::string& boardRoot,
                                   const std::string& schemaDir = QVL_SCHEMA_DIR)
        : m_Options(CSF::CServerOpts::FromArgs(
              {"--root", boardRoot, "--schema-dir", schemaDir, "--database", "/var/config/save/test.db"})),
          m_Server(std::make_unique<CSF::CCsfServer>(m_Options))
    {
        EXPECT_TRUE(m_Server->IsReady()) << m_Server->Error();
    }

    CSF::CCsfServer& operator*() { return *m_Server; }
    CSF::CCsfServer* operator->() { return m_Server.get(); }
    CSF::CServerDataEngine& Engine() { return m_Server->GetDataEngine(); }

private:
    CSF::CServerOpts m_Options;
    std::unique_ptr<CSF::CCsfServer> m_Server;
};
