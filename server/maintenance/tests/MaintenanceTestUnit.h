#pragma once
// A unit for the tests of the status monitor and the test-mode tables, in process: an empty
// board root with the FPGA image link and the feature file of the test's unit, and a
// data-model server over the tables the two controllers own (the daemon's schema files of them)
// and the test's declarations of the input and video variables of other subsystems that they
// read, whose groups it creates (".0"; ".1" and ".2"). The server is a MaintenanceTestServer
// over those files: the test thread is attached to the engine while the unit lives, and a server
// that does not come up records a test failure.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/maintenance/tests/MaintenanceTestServer.h"
#include "testing/TempFolder.h"
#include "testing/TestBoardRoot.h"

class MaintenanceTestUnit
{
public:
    struct Options_t
    {
        std::string unitMode = "1";              // as stored in unitMode
        std::string image = "lite_receive.bit";  // what the FPGA image link names
        bool ipmx = true;                        // feature 1
        bool inputTables = true;                 // "InputSelection" declared and created
    };

    explicit MaintenanceTestUnit(const Options_t& options);
    ~MaintenanceTestUnit();
    MaintenanceTestUnit(const MaintenanceTestUnit&) = delete;
    MaintenanceTestUnit& operator=(const MaintenanceTestUnit&) = delete;

    CSF::CCsfServer& Server() { return **m_Server; }
    CSF::CServerDataEngine& Engine() { return m_Server->Engine(); }

    // A write as the variable's owner makes it.
    void Set(const std::string& name, const std::string& instance, const std::string& value);
    // A client's transaction of one write; returns once every owner and sink has been told.
    ::testing::AssertionResult ClientSet(const std::string& name, const std::string& instance,
                                         const std::string& value);
    std::string Get(const std::string& name, const std::string& instance);

private:
    TestBoardRoot m_Board;
    TempFolder m_SchemaDir;
    std::unique_ptr<MaintenanceTestServer> m_Server;
};
