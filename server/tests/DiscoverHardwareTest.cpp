/*
 * Checks the hardware inventory that DiscoverHardware publishes into the data engine from the
 * files of a simulated board. Constructing the object is what reads the files and fills the
 * tables, so each test lays its files first, then constructs it and reads the result back through
 * the engine. WriteUnit lays a complete, consistent set, which a test may then replace in part or
 * remove. Where a test goes through several sets of files it uses a new engine for each, so rows
 * from an earlier pass cannot answer for a later one.
 */
#include "server/DiscoverHardware.h"

#include <gtest/gtest.h>

#include "csf/COp.h"
#include "testing/TestBoardRoot.h"
#include "testing/system/ServerTestEngine.h"
#include "testing/system/SimBoardRoot.h"
#include "update/UpdateFiles.h"

namespace
{

using Rows = std::vector<std::string>;

// Reads with the database's own user and returns the value as text, so numbers and strings are
// compared alike.
std::string Get(CSF::CServerDataEngine& engine, const std::string& name, const std::string& instance)
{
    return engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, CSF::COid(instance)).Val().ToString();
}

// Returns the whole list of rows, so a comparison also fails on a row too many, not just on a
// missing one.
Rows RowsOf(CSF::CServerDataEngine& engine, const std::string& list)
{
    Rows rows;
    for (const CSF::COid& row : engine.GetTableInstances(list))
    {
        rows.push_back(row.ToString());
    }
    return rows;
}

// A unit with two boards whose codes can be chosen; the rest is fixed. The text is closed and
// reopened around each code, so a code goes in as it stands and must not contain quotes.
std::string SystemConfigWith(const std::string& firstBoard, const std::string& secondBoard = "4410")
{
    return R"({
  "Unit": { "ProductID": "QV-RLT-4", "UnitSerial": "QV4-000123" },
  "Boards": {
    "1": { "BoardInfo": { "Assembly": "3851-100", "BCS": "A", "Board": ")" +
           firstBoard + R"(", "PI": "01", "Rev": "C", "Run": "2", "Serial": "MB-0042" } },
    "2": { "BoardInfo": { "Assembly": "4410-020", "BCS": "B", "Board": ")" +
           secondBoard + R"(", "PI": "03", "Rev": "A", "Run": "1", "Serial": "DB-0007" } }
  }
})";
}

// The second entry gives its board id and key as numbers, not strings, and the third describes a
// board the unit does not have; both are there to be checked in the model rows.
const char* const MODELS = R"({
  "Modules": [
    { "HardwareId": "3851", "Key": "QV-RLT-4", "Model": "QV-RLT-4", "Description": "Main board" },
    { "HardwareId": 4410, "Key": 17, "Model": "QV-IO-2", "Description": "Audio daughter board" },
    { "HardwareId": "9999", "Key": "NONE", "Model": "NONE", "Description": "no such board" }
  ]
})";

class DiscoverHardwareTest : public ::testing::Test
{
protected:
    // Lays all four files anew, so a loop can break or remove some of them and start the next row
    // from a sound set. A null unit product means no unit-information file: any existing one is
    // removed, because one left from an earlier row would still be read.
    void WriteUnit(const std::string& firmwareProduct, const char* unitProduct, const std::string& firstBoard)
    {
        m_Board.Write(SystemConfig::SYSTEM_CONFIG_FILE, SystemConfigWith(firstBoard));
        m_Board.Write(DiscoverHardware::MODELS_FILE, MODELS);
        m_Board.Write(DiscoverHardware::VERSION_FILE, "version=2.1.0\nproductId=" + firmwareProduct + "\n");
        if (unitProduct == nullptr)
        {
            Remove(UNIT_INFO_FILE);
        }
        else
        {
            m_Board.Write(UNIT_INFO_FILE,
                          std::string(R"({"Unit": {"ProductID": ")") + unitProduct + R"("}})");
        }
    }

    // Removing a file that is already gone is no error, so rows need not care what the previous
    // one left.
    void Remove(const std::string& unitPath) { std::filesystem::remove(m_Board.Host(unitPath)); }

    SimBoardRoot m_Board;
    ServerTestEngine m_Engine;
};

TEST_F(DiscoverHardwareTest, PublishesBoardsModelsSerialAndCompliance)
{
    WriteUnit("QV-RLT-4", "QUORVALE-LITE", "3851");
    // The object is kept because the unit model is asked from it directly; the other results are
    // read from the engine.
    DiscoverHardware hardware(*m_Engine);

    EXPECT_EQ(Get(*m_Engine, "unitSerialNumber", ".0"), "QV4-000123");
    EXPECT_EQ(Get(*m_Engine, "unitComplianceStatus", ".0"), "1");
    EXPECT_EQ(hardware.GetUnitModel(), "QV-RLT-4");

    EXPECT_EQ(RowsOf(*m_Engine, "HardwareTable"), (Rows{".1", ".2"}));
    // The location is the one field that the configuration file does not hold; the others are
    // copied from the board's entry, with its "Board" code published as the name.
    const struct
    {
        const char* var;
        const char* main;
        const char* daughter;
    } fields[] = {
        {"hardwareAssembly", "3851-100", "4410-020"},
        {"hardwareBcs", "A", "B"},
        {"hardwareName", "3851", "4410"},
        {"hardwarePI", "01", "03"},
        {"hardwareRev", "C", "A"},
        {"hardwareRun", "2", "1"},
        {"hardwareSerial", "MB-0042", "DB-0007"},
        {"hardwareLocation", "Main Board", "Daughter Board"},
    };
    for (const auto& f : fields)
    {
        EXPECT_EQ(Get(*m_Engine, f.var, ".1"), f.main) << f.var;
        EXPECT_EQ(Get(*m_Engine, f.var, ".2"), f.daughter) << f.var;
    }

    // The description of no fitted board makes no row; a numeric board id and key still match.
    EXPECT_EQ(RowsOf(*m_Engine, "ModelTable"), (Rows{".1", ".2"}));
    EXPECT_EQ(Get(*m_Engine, "modelId", ".1"), "QV-RLT-4");
    EXPECT_EQ(Get(*m_Engine, "modelName", ".1"), "QV-RLT-4");
    EXPECT_EQ(Get(*m_Engine, "modelType", ".1"), "Main board");
    // The key was the number 17 in the file and is published as text.
    EXPECT_EQ(Get(*m_Engine, "modelId", ".2"), "17");
    EXPECT_EQ(Get(*m_Engine, "modelName", ".2"), "QV-IO-2");
    EXPECT_EQ(Get(*m_Engine, "modelType", ".2"), "Audio daughter board");
}

TEST_F(DiscoverHardwareTest, ComplianceComparesFirmwareUnitAndFirstBoard)
{
    const struct
    {
        const char* firmware;  // "" writes a version file without the key
        const char* unit;      // nullptr: no unit-information file
        const char* board;
        // 1 means everything fits, 2 that firmware and unit products do not match, and 3 that the
        // products match but the first board does not belong to them. For example QV-RLT-4
        // firmware on a QUORVALE-LITE unit passes the product check, then gets 3 with board 3873
        // and 1 with board 3851.
        const char* status;
    } cases[] = {
        {"QV-RLT-4", "QUORVALE-LITE", "3851", "1"},
        {"QV-RLT-4", "QUORVALE-LITE", "3873", "3"},  // products fit, the board does not
        {"QV-RLT-2", "QV-RLT-4", "3851", "2"},
        {"QV-RLT-4", "QUORVALE-LITE", "", "1"},  // an empty board code is in no rule
        {"QV-RLT-4E", nullptr, "3873", "1"},     // no unit file: the firmware is compared with itself
        {"QV-RLT-2", nullptr, "3873", "3"},
        {"QV-UNKNOWN", nullptr, "3851", "2"},  // an unlisted product fits nothing, not even itself
        {"", nullptr, "3851", "2"},
    };
    for (const auto& c : cases)
    {
        // Spells out a missing unit file in the failure message, since building a string from a
        // null pointer is undefined.
        const std::string name = std::string(c.firmware) + "/" + (c.unit ? c.unit : "(none)") + "/" + c.board;
        WriteUnit(c.firmware, c.unit, c.board);
        ServerTestEngine engine;
        DiscoverHardware hardware(*engine);
        EXPECT_EQ(Get(*engine, "unitComplianceStatus", ".0"), c.status) << name;
    }
}

TEST_F(DiscoverHardwareTest, UnitModelFallsBackToTheBaseProduct)
{
    const struct
    {
        const char* version;  // nullptr: no version file
        // The general name QUORVALE-LITE is reported as its base product QV-RLT-4, and so is a
        // missing file, a missing key or a key without a value. A specific product such as
        // QV-RLT-2E is reported unchanged.
        const char* model;
    } cases[] = {
        {"productId=QUORVALE-LITE\n", "QV-RLT-4"},
        {"productId=QV-RLT-2E\n", "QV-RLT-2E"},
        {"version=1\n", "QV-RLT-4"},
        {"productId=\n", "QV-RLT-4"},
        {nullptr, "QV-RLT-4"},
    };
    WriteUnit("QV-RLT-4", nullptr, "3851");
    // Built once, before the loop changes the version file: the model is read from the file at
    // each call, not remembered from construction.
    DiscoverHardware hardware(*m_Engine);
    for (const auto& c : cases)
    {
        if (c.version == nullptr)
        {
            Remove(DiscoverHardware::VERSION_FILE);
        }
        else
        {
            m_Board.Write(DiscoverHardware::VERSION_FILE, c.version);
        }
        EXPECT_EQ(hardware.GetUnitModel(), c.model) << (c.version ? c.version : "(none)");
    }
}

TEST_F(DiscoverHardwareTest, ModelRowsFollowTheBoardsTheyDescribe)
{
    WriteUnit("QV-RLT-4", nullptr, "3851");
    // Only the second board is described: its row is ".2", the first board has none.
    m_Board.Write(
        DiscoverHardware::MODELS_FILE,
        R"({"Modules": [{"HardwareId": "4410", "Key": "IO", "Model": "QV-IO-2", "Description": "io"}]})");
    {
        DiscoverHardware hardware(*m_Engine);
        // The row keeps the number of its board, so the two tables can be matched by row even when
        // a board in front has no description.
        EXPECT_EQ(RowsOf(*m_Engine, "ModelTable"), (Rows{".2"}));
        EXPECT_EQ(Get(*m_Engine, "modelName", ".2"), "QV-IO-2");
    }

    // Two descriptions of one board: the board's one row, holding the later description.
    m_Board.Write(DiscoverHardware::MODELS_FILE, R"({"Modules": [
        {"HardwareId": "3851", "Key": "A", "Model": "QV-RLT-4", "Description": "first"},
        {"HardwareId": "3851", "Key": "B", "Model": "QV-RLT-4D", "Description": "second"}]})");
    // A new engine, because the first one still holds row ".2" from the part above, and the check
    // for a single row would see it.
    ServerTestEngine engine;
    DiscoverHardware hardware(*engine);
    EXPECT_EQ(RowsOf(*engine, "ModelTable"), (Rows{".1"}));
    EXPECT_EQ(Get(*engine, "modelId", ".1"), "B");
    EXPECT_EQ(Get(*engine, "modelName", ".1"), "QV-RLT-4D");
    EXPECT_EQ(Get(*engine, "modelType", ".1"), "second");
}

// Rows are numbered by the boards' places in the file, not by their sorted keys.
TEST_F(DiscoverHardwareTest, RowsFollowTheFilesOrderOfBoards)
{
    WriteUnit("QV-RLT-4", nullptr, "3851");
    // The keys stand in the order 2, 10, 1, which is neither their order as text (1, 10, 2) nor as
    // numbers (1, 2, 10), so either kind of sorting would show in the names below.
    m_Board.Write(SystemConfig::SYSTEM_CONFIG_FILE, R"({"Boards": {
        "2": {"BoardInfo": {"Board": "4410"}}, "10": {"BoardInfo": {"Board": "5000"}},
        "1": {"BoardInfo": {"Board": "3851"}}}})");
    DiscoverHardware hardware(*m_Engine);
    EXPECT_EQ(RowsOf(*m_Engine, "HardwareTable"), (Rows{".1", ".2", ".3"}));
    EXPECT_EQ(Get(*m_Engine, "hardwareName", ".1"), "4410");
    EXPECT_EQ(Get(*m_Engine, "hardwareName", ".2"), "5000");
    EXPECT_EQ(Get(*m_Engine, "hardwareName", ".3"), "3851");
    // The main board is recognised although it is in the third place, so the location does not
    // come from the row number.
    EXPECT_EQ(Get(*m_Engine, "hardwareLocation", ".3"), "Main Board");
    // Board 5000 has no description and leaves a gap at ".2"; the rows after it are not moved up.
    EXPECT_EQ(RowsOf(*m_Engine, "ModelTable"), (Rows{".1", ".3"}));
    EXPECT_EQ(Get(*m_Engine, "modelName", ".3"), "QV-RLT-4");
}

TEST_F(DiscoverHardwareTest, ABoardDescribedTwiceHasOneRowWithTheLaterDescription)
{
    WriteUnit("QV-RLT-4", nullptr, "3851");
    // The key "1" appears twice in one object. The second entry replaces the first as a whole
    // instead of adding a row.
    m_Board.Write(SystemConfig::SYSTEM_CONFIG_FILE, R"({"Unit": {"UnitSerial": "S"}, "Boards": {
        "1": {"BoardInfo": {"Board": "3873", "Serial": "OLD"}},
        "1": {"BoardInfo": {"Board": "3851", "Serial": "NEW"}}}})");
    DiscoverHardware hardware(*m_Engine);
    EXPECT_EQ(RowsOf(*m_Engine, "HardwareTable"), (Rows{".1"}));
    EXPECT_EQ(Get(*m_Engine, "hardwareName", ".1"), "3851");
    EXPECT_EQ(Get(*m_Engine, "hardwareSerial", ".1"), "NEW");
    EXPECT_EQ(RowsOf(*m_Engine, "ModelTable"), (Rows{".1"}));
    // The status tells which board was used: QV-RLT-4 fits 3851 and gives 1, while the replaced
    // 3873 would have given 3.
    EXPECT_EQ(Get(*m_Engine, "unitComplianceStatus", ".0"), "1") << "the later board is the one compared";
}

TEST_F(DiscoverHardwareTest, MissingOrBrokenFilesLeaveTheirPartEmpty)
{
    const struct
    {
        const char* name;
        const char* systemConfig;  // nullptr: no file
        const char* models;        // nullptr: no file
        Rows hardwareRows;
        Rows modelRows;
        const char* serial;
        // The status is 1 in each row, also where no board could be read: without a unit file the
        // firmware is compared with itself, and a missing board code breaks no rule.
        const char* status;
    } cases[] = {
        {"no system configuration", nullptr, MODELS, {}, {}, "", "1"},
        {"broken system configuration", "{\"Boards\": {", MODELS, {}, {}, "", "1"},
        {"no models file", "", nullptr, {".1", ".2"}, {}, "QV4-000123", "1"},
        {"broken models file", "", "{\"Modules\": [", {".1", ".2"}, {}, "QV4-000123", "1"},
        {"models without Modules", "", "{\"Models\": []}", {".1", ".2"}, {}, "QV4-000123", "1"},
        {"Modules not a list",
         "",
         "{\"Modules\": {\"HardwareId\": \"3851\"}}",
         {".1", ".2"},
         {},
         "QV4-000123",
         "1"},
    };
    for (const auto& c : cases)
    {
        // Each row starts from the complete set and then spoils one part. An empty system
        // configuration in the table keeps the file written here, while a null pointer removes it.
        WriteUnit("QV-RLT-4", nullptr, "3851");
        if (c.systemConfig == nullptr)
        {
            Remove(SystemConfig::SYSTEM_CONFIG_FILE);
        }
        else if (*c.systemConfig != '\0')
        {
            m_Board.Write(SystemConfig::SYSTEM_CONFIG_FILE, c.systemConfig);
        }
        if (c.models == nullptr)
        {
            Remove(DiscoverHardware::MODELS_FILE);
        }
        else
        {
            m_Board.Write(DiscoverHardware::MODELS_FILE, c.models);
        }
        // Built after the files are in place and used for this row alone, so an empty table really
        // comes from the spoiled file and not from a missing update of older rows.
        ServerTestEngine engine;
        DiscoverHardware hardware(*engine);
        EXPECT_EQ(RowsOf(*engine, "HardwareTable"), c.hardwareRows) << c.name;
        EXPECT_EQ(RowsOf(*engine, "ModelTable"), c.modelRows) << c.name;
        EXPECT_EQ(Get(*engine, "unitSerialNumber", ".0"), c.serial) << c.name;
        EXPECT_EQ(Get(*engine, "unitComplianceStatus", ".0"), c.status) << c.name;
    }
}

TEST_F(DiscoverHardwareTest, TablesOutliveTheInventoryAndClientsCanStillWrite)
{
    WriteUnit("QV-RLT-4", nullptr, "3851");
    {
        // The inventory is destroyed at the end of this block; what follows checks the engine
        // without it.
        DiscoverHardware hardware(*m_Engine);
    }
    EXPECT_EQ(Get(*m_Engine, "hardwareName", ".1"), "3851");
    // The engine no longer calls the gone owner of "Unit" for a client write.
    EXPECT_TRUE(
        m_Engine->ExecuteClientTxn("admin", {CSF::COp("unitMode", ".0", CSF::CParam("2"))}, true).Success());
    // Lets the engine finish the work that the client write started before the value is read.
    m_Engine->WaitIdle();
    EXPECT_EQ(Get(*m_Engine, "unitMode", ".0"), "2");
}

}  // namespace
