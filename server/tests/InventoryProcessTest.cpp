// The inventory as a user of the unit sees it: quorvaled on a copy of the simulated board,
// read with qvlctl.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/TestBoardRoot.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"

namespace
{

CSF::CDaemonHarness::Options DaemonOptions(const std::string& boardDir = "")
{
    CSF::CDaemonHarness::Options options;
    options.daemonPath = QVL_DAEMON_PATH;
    options.boardDir = boardDir;
    return options;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        lines.push_back(line);
    }
    return lines;
}

// Marks features 5 and 6 of the board's feature file supported or not.
void SetAliasFeatures(const TestBoardRoot& board, bool aliasA, bool aliasB)
{
    const std::string path = "/usr/share/subsystems/baseFeatures.json";
    nlohmann::json features = nlohmann::json::parse(board.Read(path));
    for (auto& [name, feature] : features["BaseFeatures"].items())
    {
        const int number = feature["Feature_e"].get<int>();
        if (number == 5 || number == 6)
        {
            feature["SupportState"] = (number == 5 ? aliasA : aliasB) ? "Supported" : "Unsupported";
        }
    }
    board.Write(path, features.dump(2));
}

}  // namespace

TEST(InventoryProcessTest, DumpShowsBoardsModelsSerialModelAndCompliance)
{
    CSF::CDaemonHarness daemon;
    ASSERT_TRUE(daemon.Start(DaemonOptions())) << daemon.Log();
    std::string out, err;
    ASSERT_EQ(daemon.Qvlctl({"dump", "HardwareTable", "ModelTable", "Unit"}, out, err), 0) << err;
    const std::vector<std::string> lines = Lines(out);
    const char* const expected[] = {
        "HardwareTable hardwareAssembly.1=3851-100",
        "HardwareTable hardwareName.1=3851",
        "HardwareTable hardwareLocation.1=Main Board",
        "HardwareTable hardwareSerial.1=MB23500871",
        "HardwareTable hardwareRev.1=D",
        "HardwareTable hardwareName.2=3856",
        "HardwareTable hardwareLocation.2=Daughter Board",
        "HardwareTable hardwareSerial.2=DB23480154",
        "ModelTable modelId.1=QV-RLT-4",
        "ModelTable modelName.1=QV-RLT-4",
        "ModelTable modelType.1=IPMX transmitter/receiver main board, 4K60",
        "ModelTable modelName.2=QV-AIO-2",
        "Unit unitSerialNumber.0=QV4-2350117",
        "Unit unitModel.0=QV-RLT-4",
        "Unit unitComplianceStatus.0=1",
    };
    for (const char* line : expected)
    {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << out;
    }
    // The models of boards the unit does not have make no rows.
    for (const std::string& line : lines)
    {
        EXPECT_EQ(line.find(".3="), std::string::npos) << line;
    }
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
}

namespace
{

// The product the version file names and the two alias features, and the model the unit then
// publishes. One daemon per case, each its own test: ctest runs them side by side.
struct AliasCase_t
{
    const char* label;
    const char* productId;
    bool aliasA;
    bool aliasB;
    const char* model;
};

void PrintTo(const AliasCase_t& c, std::ostream* os)
{
    *os << c.label;
}

const AliasCase_t ALIAS_CASES[] = {
    {"TableAWins", "QV-RLT-4", true, true, "QV-MS-4K"},
    {"NoAlias", "QV-RLT-4", false, false, "QV-RLT-4"},
    {"TableB", "QV-RLT-2D", false, true, "PXD250-H"},
    {"PublishedAsTheBaseProductFirst", "QUORVALE-LITE", false, true, "PXQ450-J"},
    {"NoAliasForTheProduct", "QV-RLT-2", true, true, "QV-RLT-2"},
};

class InventoryAliasProcessTest : public ::testing::TestWithParam<AliasCase_t>
{
};

TEST_P(InventoryAliasProcessTest, PublishedModelFollowsTheAliasFeatures)
{
    const AliasCase_t& c = GetParam();
    TestBoardRoot board{TestBoardRoot::Tree_e::SimulatedBoard};  // the daemon gets a copy of it
    board.Write("/rfs/active/etc/version", std::string("version=1.0.0\nproductId=") + c.productId + "\n");
    SetAliasFeatures(board, c.aliasA, c.aliasB);
    CSF::CDaemonHarness daemon;
    ASSERT_TRUE(daemon.Start(DaemonOptions(board.Root()))) << daemon.Log();
    std::string out, err;
    ASSERT_EQ(daemon.Qvlctl({"get", "unitModel.0"}, out, err), 0) << err;
    EXPECT_EQ(out, std::string("unitModel.0=") + c.model + "\n");
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
}

INSTANTIATE_TEST_SUITE_P(Products, InventoryAliasProcessTest, ::testing::ValuesIn(ALIAS_CASES),
                         [](const ::testing::TestParamInfo<AliasCase_t>& info) { return info.param.label; });

}  // namespace
