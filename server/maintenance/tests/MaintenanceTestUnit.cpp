/*
 * Builds a throwaway unit for in-process tests and gives them ways to write and read its
 * variables. The constructor works in order: board files and feature discovery first, then a
 * schema folder, then the server over both, and last the unit mode and the groups. Writes go in
 * either as an owner's update or as a client's transaction, and only the latter waits for the
 * engine to settle. Feature discovery is a process-wide instance, so it is reset on the way in and
 * on the way out.
 */
#include "server/maintenance/tests/MaintenanceTestUnit.h"

#include <chrono>
#include <filesystem>
#include <vector>

#include "csf/COp.h"
#include "server/CommonInterface.h"
#include "server/DiscoverFeatures.h"
#include "server/tests/DiscoverFeaturesTestPeer.h"
#include "testing/TestPaths.h"

namespace
{

namespace fs = std::filesystem;

// The daemon's schema files of the server's own tables, the unit mode and the two controllers'.
const char* const DAEMON_SCHEMA_FILES[] = {"framework.schema", "unit.schema", "testmode.schema",
                                           "statusmonitor.schema"};

}  // namespace

MaintenanceTestUnit::MaintenanceTestUnit(const Options_t& options)
    : m_Board(TestBoardRoot::Tree_e::Empty, "qvl-maintenance"), m_SchemaDir("qvl-schema")
{
    // With ipmx true the file reads {"BaseFeatures": {"Ipmx": {"Feature_e": 1, "SupportState":
    // "Supported"}}}.
    m_Board.Write(DiscoverFeatures::BASE_FEATURES_FILE,
                  std::string("{\"BaseFeatures\": {\"Ipmx\": {\"Feature_e\": 1, \"SupportState\": \"") +
                      (options.ipmx ? "Supported" : "Unsupported") + "\"}}}");
    // The instance outlives a unit, so state left by an earlier test is dropped before Init() runs
    // against this board.
    DiscoverFeaturesTestPeer::Reset();
    DiscoverFeatures::Instance().Init();
    m_Board.Write(CommonInterface::BOOT_DIR + options.image, "image");
    // The target is a bare file name, so the link resolves to the image written beside it, inside
    // the board root.
    fs::create_symlink(options.image,
                       m_Board.Host(CommonInterface::BOOT_DIR + CommonInterface::SOFT_LINK_NAME));

    for (const char* file : DAEMON_SCHEMA_FILES)
    {
        fs::copy_file(fs::path(QVL_SCHEMA_DIR) / file, fs::path(m_SchemaDir.Path()) / file);
    }
    std::vector<std::string> testFiles{"media-sources.schema"};
    if (options.inputTables)
    {
        testFiles.push_back("input-selection.schema");
    }
    for (const std::string& file : testFiles)
    {
        fs::copy_file(fs::path(QVL_MAINTENANCE_TEST_DIR) / file, fs::path(m_SchemaDir.Path()) / file);
    }

    // The schema folder must be complete by now, since the server takes it at construction.
    m_Server = std::make_unique<MaintenanceTestServer>(m_Board.Root(), m_SchemaDir.Path());
    Set("unitMode", ".0", options.unitMode);

    // The groups their owners would create; a group without a handler stores what is written.
    const std::pair<const char*, const char*> groups[] = {{"HdmiInput", ".1"},
                                                          {"VideoEncode", ".1"},
                                                          {"VideoEncode", ".2"},
                                                          {"VideoDecode", ".1"},
                                                          {"VideoWall", ".1"}};
    for (const auto& [group, instance] : groups)
    {
        // EXPECT rather than ASSERT, which cannot return from a constructor; a failed group is
        // recorded and the rest are still created.
        EXPECT_TRUE(Engine().CreateGroup(group, CSF::COid(instance), nullptr).Success()) << group;
    }
    if (options.inputTables)
    {
        EXPECT_TRUE(Engine().CreateGroup("InputSelection", CSF::COid(".0"), nullptr).Success());
    }
}

MaintenanceTestUnit::~MaintenanceTestUnit()
{
    // The server goes while its database root and schema folder still exist; those members are
    // destroyed after this body.
    m_Server.reset();
    DiscoverFeaturesTestPeer::Reset();
}

void MaintenanceTestUnit::Set(const std::string& name, const std::string& instance, const std::string& value)
{
    EXPECT_TRUE(Engine().UpdateVar(name, CSF::COid(instance), value).Success())
        << name << instance << "=" << value;
}

::testing::AssertionResult MaintenanceTestUnit::ClientSet(const std::string& name,
                                                          const std::string& instance,
                                                          const std::string& value)
{
    const CSF::CRet ret = Engine().ExecuteClientTxn(
        CSF::CDataEngine::DB_AUTH_USER, {CSF::COp(name, CSF::COid(instance), CSF::CParam(value))});
    // Waits before looking at the result, so a refused write also leaves the engine quiet for the
    // next step.
    if (!Engine().WaitQuiet(std::chrono::seconds(30)))
    {
        return ::testing::AssertionFailure() << "the engine did not become quiet";
    }
    if (!ret.Success())
    {
        return ::testing::AssertionFailure()
               << name << instance << "=" << value << " refused: " << ret.Message();
    }
    return ::testing::AssertionSuccess();
}

std::string MaintenanceTestUnit::Get(const std::string& name, const std::string& instance)
{
    return Engine().GetVar(CSF::CDataEngine::DB_AUTH_USER, name, CSF::COid(instance)).Val().ToString();
}
