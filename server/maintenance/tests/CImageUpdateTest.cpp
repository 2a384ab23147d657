// The firmware update handler in process, on a fresh simulated board (which trusts the build's
// test CA): the power operations, the package check with its file handling, the update thread
// and the published status.
#include "maintenance/CImageUpdate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "maintenance/QuorvaleUpdate.h"
#include "maintenance/tests/ImageUpdateTestOps.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/TestBoardRoot.h"
#include "testing/TestUpdatePackage.h"
#include "testing/system/ServerTestEngine.h"
#include "testing/system/SimBoardRoot.h"
#include "update/UpdateFiles.h"
#include "xp/CFs.h"
#include "xp/CSemaphore.h"

namespace
{

namespace fs = std::filesystem;

// A program started in the background records its call a moment after the op returns.
bool WaitForCalls(const TestBoardRoot& board, const std::string& expected)
{
    return EventuallyFromProcess([&] { return board.StubCalls() == expected; });
}

// An installation that counts its passes and, when asked, holds each until released.
class CountingUpdate : public CImageUpdate
{
public:
    explicit CountingUpdate(CSF::CServerDataEngine& engine) : CImageUpdate(engine, VERSION_FILE) {}
    ~CountingUpdate() override { StopWork(); }

    CompletionCode_e UpdateUnit() override
    {
        ++m_Passes;
        m_Started.Post();
        // Ends early only when the thread is cancelled.
        if (m_Hold)
        {
            static_cast<void>(m_Release.Wait());
        }
        return COMPLETION_INSTALLED;
    }

    using CImageUpdate::GetUpdateFileName;
    using CImageUpdate::IsUpdateRunning;
    using CImageUpdate::RequestRebootAfterUpdate;
    void SetStage(UpdateStages_e stage) { m_Stage = stage; }

    std::atomic<int> m_Passes{0};
    std::atomic<bool> m_Hold{false};
    XP::CSemaphore m_Started;
    XP::CSemaphore m_Release;
};

class CImageUpdateCheckTest : public ::testing::Test
{
protected:
    // A package for the board's unit (QV-RLT-4) and main board (3851), signed.
    static void Fill(TestUpdatePackage& package, const std::string& productId = "QV-RLT-4")
    {
        package.Set("version", TestUpdatePackage::Version("1.1.0", productId, "quorvale_b"));
        package.Set("quorvale_b.tgz", "inner");
        ASSERT_TRUE(package.Sign());
    }

    // A signed package of one member.
    static std::function<void(TestUpdatePackage&)> SignedWith(const std::string& name,
                                                              const std::string& content)
    {
        return [name, content](TestUpdatePackage& p)
        {
            p.Set(name, content);
            ASSERT_TRUE(p.Sign());
        };
    }

    // Names a stored file in the upload row and asks for its check; the file status.
    std::string Check(CImageUpdate& update, const std::string& uploadPath, const std::string& fileName)
    {
        m_Engine.Set("uploadFilePath", UPLOAD_ROW.ToString(), uploadPath);
        m_Engine.Set("uploadFileName", UPLOAD_ROW.ToString(), fileName);
        m_Engine.Set("updateFileStatus", ".0", "0");
        EXPECT_TRUE(Execute(update, *m_Engine, "updateCheckFile", "ignored"));
        EXPECT_EQ(Get(*m_Engine, "uploadFileStatus", UPLOAD_ROW), Get(*m_Engine, "updateFileStatus"));
        return Get(*m_Engine, "updateFileStatus");
    }

    SimBoardRoot m_Board;
    ServerTestEngine m_Engine;
};

TEST(CImageUpdateTest, PowerOpsRunThePlatformCommands)
{
    SimBoardRoot board;
    ServerTestEngine engine;
    QuorvaleUpdate update(*engine);
    std::string expected = board.StubCalls();

    struct Case
    {
        const char* label;
        const char* value;   // never read
        const char* waited;  // recorded before the op returns
        const char* background;
    };
    const Case cases[] = {
        {"updateRebootUnit", "1", "", "/usr/sbin/reboot.sh\n"},
        {"updateRebootUnit", "not a number", "", "/usr/sbin/reboot.sh\n"},
        {"updateShutdownUnit", "", "", "/bin/systemctl poweroff\n"},
        {"updateHardCycleUnit", "0", "/usr/sbin/rtcwake -m no --seconds=30\n", "/bin/systemctl poweroff\n"},
    };
    for (const Case& c : cases)
    {
        EXPECT_TRUE(Execute(update, *engine, c.label, c.value)) << c.label;
        expected += c.waited;
        EXPECT_EQ(board.StubCalls().substr(0, expected.size()), expected) << c.label;
        expected += c.background;
        EXPECT_TRUE(WaitForCalls(board, expected)) << c.label << ":\n" << board.StubCalls();
    }

    // A wake alarm that fails does not keep the unit from powering off.
    board.Write("/var/lib/qvl-sim/fail/rtcwake", "1\n");
    EXPECT_TRUE(Execute(update, *engine, "updateHardCycleUnit", "1"));
    expected += "/usr/sbin/rtcwake -m no --seconds=30\n/bin/systemctl poweroff\n";
    EXPECT_TRUE(WaitForCalls(board, expected)) << board.StubCalls();

    // A reboot script that cannot be started is logged; the op still counts as executed.
    std::filesystem::remove(board.Host("/usr/sbin/reboot.sh"));
    EXPECT_TRUE(Execute(update, *engine, "updateRebootUnit", "1"));

    // A label without a handler runs nothing and stays unmarked.
    EXPECT_FALSE(Execute(update, *engine, "updateNoSuchOp", "1"));
    EXPECT_EQ(board.StubCalls(), expected);
}

// Op values are logged, but a password in a remote path never is.
TEST(CImageUpdateTest, ARemotePathsPasswordIsNotLogged)
{
    SimBoardRoot board;
    ServerTestEngine engine;
    QuorvaleUpdate update(*engine);
    const std::pair<const char*, const char*> cases[] = {
        {"ftp://user:s3cret@host/fw/{a,b}.tar", "ftp://***@host/fw/{a,b}.tar"},
        {"http://user:s3cret@host", "http://***@host"},
        {"user:s3cret@host/fw.tar", "***@host/fw.tar"},
        {"http://host/a@b.tar", "http://host/a@b.tar"},
        {"http://host/fw.tar", "http://host/fw.tar"},
    };
    for (const auto& [path, logged] : cases)
    {
        LogCapture log("CImageUpdate");
        EXPECT_TRUE(Execute(update, *engine, "updateRemoteFtpPath", path));
        EXPECT_TRUE(log.Contains(std::string("ExecuteOp() updateRemoteFtpPath = ") + logged)) << path;
        for (const std::string& line : log.Lines())
        {
            EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        }
    }
}

TEST(CImageUpdateTest, StartUpValuesComeFromTheUnitsFiles)
{
    SimBoardRoot board;
    ServerTestEngine engine;
    struct Case
    {
        const char* what;
        const char* installedProduct;  // "productId" of the installed version file
        const char* unitInfo;          // the unit information file; null: none
        const char* unitProduct;
        const char* softwareProduct;
    };
    const Case cases[] = {
        {"both files", "QV-RLT-4", R"({"Unit": {"ProductID": "QV-RLT-2E"}})", "QV-RLT-2E", "QV-RLT-4"},
        {"the family name installed", "QUORVALE-LITE", R"({"Unit": {"ProductID": "QUORVALE-LITE"}})",
         "QUORVALE-LITE", "QV-RLT-4"},
        {"no unit information", "QUORVALE-LITE", nullptr, "QV-RLT-4", "QV-RLT-4"},
        {"unit information without a unit", "QV-RLT-2D", R"({"Board": {}})", "QV-RLT-2D", "QV-RLT-2D"},
        {"unit information that is no JSON", "QV-RLT-2D", "{", "QV-RLT-2D", "QV-RLT-2D"},
        {"a unit without a product id", "QV-RLT-2D", R"({"Unit": {}})", "", "QV-RLT-2D"},
    };
    for (const Case& c : cases)
    {
        board.Write(CImageUpdate::VERSION_FILE, std::string("version=3.2.1\nproductId=") +
                                                    c.installedProduct + "\nquorvaleDir=quorvale_a\n");
        if (c.unitInfo == nullptr)
        {
            fs::remove(board.Host(UNIT_INFO_FILE));
        }
        else
        {
            board.Write(UNIT_INFO_FILE, c.unitInfo);
        }
        QuorvaleUpdate update(*engine);
        EXPECT_EQ(update.GetProductId(), c.unitProduct) << c.what;
        EXPECT_EQ(Get(*engine, "updateProductId"), c.unitProduct) << c.what;
        EXPECT_EQ(Get(*engine, "updateSoftwareProductId"), c.softwareProduct) << c.what;
        EXPECT_EQ(Get(*engine, "updateCurrentVersion"), "3.2.1") << c.what;
        EXPECT_EQ(update.GetCurrentVersion(), "3.2.1") << c.what;
    }
}

TEST(CImageUpdateTest, ProgressPublishesEachChangeOnce)
{
    SimBoardRoot board;
    ServerTestEngine engine;
    CountingUpdate update(*engine);
    update.Progress(1, 3);
    EXPECT_EQ(Get(*engine, "updateProgress"), "33");
    update.Progress(5, 0);
    EXPECT_EQ(Get(*engine, "updateProgress"), "0");
    // The same percentage again is not published: a value written meanwhile stays.
    engine.Set("updateProgress", ".0", "99");
    update.Progress(0, 7);
    EXPECT_EQ(Get(*engine, "updateProgress"), "99");
    // done * 100 wraps in 32 bits, as the callback's contract says.
    update.Progress(42949673, 1);
    EXPECT_EQ(Get(*engine, "updateProgress"), "4");
    update.Progress(100, 100);
    EXPECT_EQ(Get(*engine, "updateProgress"), "100");

    // The stage goes out with the next progress after it changed, once.
    EXPECT_EQ(Get(*engine, "updateStage"), "0");
    update.SetStage(CUpdate::UPDATE_STAGE_INSTALL);
    update.Progress(20, 100);
    EXPECT_EQ(Get(*engine, "updateStage"), "1");
    engine.Set("updateStage", ".0", "3");
    update.Progress(40, 100);
    EXPECT_EQ(Get(*engine, "updateStage"), "3");
    EXPECT_EQ(Get(*engine, "updateProgress"), "40");
}

TEST(CImageUpdateTest, ContainingDirectory)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/var/tmp/u123", "/var/tmp/"},
        {"C:\\upload\\fw.tar", "C:\\upload\\"},
        {"a/b\\c", "a/b\\"},
        {"a\\b/c", "a\\b/"},
        {"fw.tar", ""},
        {"/", "/"},
        {"", ""},
    };
    for (const auto& [path, expected] : cases)
    {
        EXPECT_EQ(CImageUpdate::GetContainingDirectory(path), expected) << path;
    }
}

// The update thread: one pass per start of 1 or 2, never two at once, and the reboot flag.
TEST(CImageUpdateTest, StartRunsOnePassAtATime)
{
    SimBoardRoot board;
    ServerTestEngine engine;
    const std::string calls = board.StubCalls();
    CountingUpdate update(*engine);
    update.m_Hold = true;

    LogCapture log("CImageUpdate");
    ASSERT_TRUE(Execute(update, *engine, "updateStart", "1"));
    ASSERT_TRUE(update.m_Started.Wait(30000));
    // A start while the pass runs starts nothing more.
    ASSERT_TRUE(Execute(update, *engine, "updateStart", "2"));
    update.m_Release.Post();
    ASSERT_TRUE(Eventually([&] { return !update.IsUpdateRunning(); }));
    EXPECT_EQ(update.m_Passes, 1);

    update.m_Hold = false;
    ASSERT_TRUE(Execute(update, *engine, "updateStart", "2"));
    ASSERT_TRUE(update.m_Started.Wait(30000));
    for (const char* value : {"0", "3", "-1", "two"})
    {
        ASSERT_TRUE(Execute(update, *engine, "updateStart", value));
    }
    EXPECT_EQ(log.Count("UpdateStart(): Unknown enum value, "), 4u);
    EXPECT_TRUE(log.Contains("UpdateStart(): Unknown enum value, 3"));
    EXPECT_TRUE(log.Contains("UpdateStart(): Unknown enum value, 0"));  // not a number
    EXPECT_FALSE(update.m_Started.Wait(0)) << "only the starts of 1 and 2 ran a pass";
    EXPECT_EQ(update.m_Passes, 2);
    ASSERT_TRUE(Eventually([&] { return !update.IsUpdateRunning(); }));
    EXPECT_EQ(board.StubCalls(), calls) << "no reboot without the flag";

    // Once asked for, every later pass ends with a reboot.
    update.RequestRebootAfterUpdate();
    std::string expected = calls;
    for (int pass = 3; pass <= 4; ++pass)
    {
        ASSERT_TRUE(Execute(update, *engine, "updateStart", "1"));
        ASSERT_TRUE(update.m_Started.Wait(30000));
        expected += "/usr/sbin/reboot.sh\n";
        EXPECT_TRUE(WaitForCalls(board, expected)) << board.StubCalls();
        ASSERT_TRUE(Eventually([&] { return !update.IsUpdateRunning(); }));
    }
    EXPECT_EQ(update.m_Passes, 4);
}

// Destroying the handler while a pass runs ends the pass and takes the handler off the engine.
TEST(CImageUpdateTest, TeardownDuringAPass)
{
    SimBoardRoot board;
    ServerTestEngine engine;
    {
        CountingUpdate update(*engine);
        update.m_Hold = true;
        ASSERT_TRUE(Execute(update, *engine, "updateStart", "1"));
        ASSERT_TRUE(update.m_Started.Wait(30000));
    }
    // Nothing of the handler is reached any more: writes and events find no owner.
    EXPECT_TRUE(engine
                    ->ExecuteClientTxn(CSF::CDataEngine::DB_AUTH_USER,
                                       {CSF::COp("updateStart", ".0", CSF::CParam("1")),
                                        CSF::COp("uploadProcessFile", UPLOAD_ROW, CSF::CParam("1"))},
                                       true)
                    .Success());
    EXPECT_TRUE(engine->WaitQuiet(std::chrono::seconds(30)));
}

TEST(CImageUpdateTest, ValidateStateIsStoredReadBackAndSetByItsOp)
{
    SimBoardRoot board;
    ServerTestEngine engine;
    {
        CountingUpdate update(*engine);
        EXPECT_EQ(update.GetVolatileVal("updateValidateState", ".0", *engine).ToString(), "1")
            << "nothing stored: the schema's default";
    }
    ASSERT_TRUE(engine
                    ->ExecuteClientTxn(CSF::CDataEngine::DB_AUTH_USER,
                                       {CSF::COp("updateValidateState", ".0", CSF::CParam("2"))}, true)
                    .Success());
    CountingUpdate update(*engine);
    EXPECT_EQ(update.GetVolatileVal("updateValidateState", ".0", *engine).ToString(), "2");
    EXPECT_TRUE(update.GetVolatileVal("updateProgress", ".0", *engine).IsNull());
    ASSERT_TRUE(Execute(update, *engine, "updateValidateState", "7"));
    EXPECT_EQ(update.GetVolatileVal("updateValidateState", ".0", *engine).ToString(), "7");
    // A client without administrator rights may not turn the product tests off.
    EXPECT_FALSE(
        engine->ExecuteClientTxn("operator", {CSF::COp("updateValidateState", ".0", CSF::CParam("2"))}, false)
            .Success());
}

TEST_F(CImageUpdateCheckTest, UploadProcessFileChecksOnlyForOne)
{
    CountingUpdate update(*m_Engine);
    TestUpdatePackage package;
    Fill(package);
    ASSERT_TRUE(package.Write(m_Board.Host("/mnt/upload/fw.tar")));
    m_Engine.Set("uploadFilePath", UPLOAD_ROW.ToString(), "/mnt/upload/fw.tar");
    m_Engine.Set("uploadFileName", UPLOAD_ROW.ToString(), "fw.tar");
    for (const char* value : {"0", "true", "11", "01", " 1", ""})
    {
        update.HandleEvent("uploadProcessFile", UPLOAD_ROW, "", value, CSF::CParam());
        EXPECT_EQ(Get(*m_Engine, "updateFileStatus"), "0") << '"' << value << '"';
    }
    update.HandleEvent("uploadFileName", UPLOAD_ROW, "", "1", CSF::CParam());
    EXPECT_EQ(Get(*m_Engine, "updateFileStatus"), "0");

    // Through the engine, as a client asks for it.
    ASSERT_TRUE(
        m_Engine->ExecuteClientTxn("operator", {CSF::COp("uploadProcessFile", UPLOAD_ROW, CSF::CParam("1"))})
            .Success());
    ASSERT_TRUE(m_Engine->WaitQuiet(std::chrono::seconds(30)));
    EXPECT_EQ(Get(*m_Engine, "updateFileStatus"), "1");
    EXPECT_EQ(Get(*m_Engine, "uploadFileStatus", UPLOAD_ROW), "1");
}

// Where the checked file goes, and what a move that fails leaves alone.
TEST_F(CImageUpdateCheckTest, TheUploadGetsItsFinalName)
{
    CountingUpdate update(*m_Engine);
    TestUpdatePackage package;
    Fill(package);

    ASSERT_TRUE(package.Write(m_Board.Host("/var/tmp/u123")));
    EXPECT_EQ(Check(update, "/var/tmp/u123", "fw.tar"), "1");
    EXPECT_EQ(update.GetUpdateFileName(), XP::CFs::NormalizeFilename("/var/tmp/fw.tar", "c"));
    EXPECT_TRUE(m_Board.Exists("/var/tmp/fw.tar"));
    EXPECT_FALSE(m_Board.Exists("/var/tmp/u123"));

    // A path without a folder: the file name alone, made portable.
    ASSERT_TRUE(package.Write(m_Board.Host("/u124")));
    EXPECT_EQ(Check(update, "u124", "fw 2.tar"), "1");
    EXPECT_EQ(update.GetUpdateFileName(), XP::CFs::NormalizeFilename("fw 2.tar", "c"));
    EXPECT_TRUE(m_Board.Exists("/fw_2.tar"));

    // An upload that cannot be moved: status 5, and the file at the destination is neither
    // checked nor deleted; the update file stays the one checked before.
    m_Board.Write("/var/tmp/fw.tar", "kept");
    LogCapture log("CImageUpdate");
    EXPECT_EQ(Check(update, "/var/tmp/gone", "fw.tar"), "5");
    EXPECT_EQ(m_Board.Read("/var/tmp/fw.tar"), "kept");
    EXPECT_TRUE(m_Board.Exists("/fw_2.tar"));
    EXPECT_EQ(update.GetUpdateFileName(), XP::CFs::NormalizeFilename("fw 2.tar", "c"));
    EXPECT_TRUE(log.Contains("CheckFile(): the upload \"/var/tmp/gone\" cannot be moved"));
    EXPECT_FALSE(log.Contains("ValidateUpdateFile"));
    EXPECT_EQ(Check(update, "", ""), "5");
    EXPECT_TRUE(m_Board.Exists("/fw_2.tar"));
}

// Every rejection, in the order the check meets it: its status, its log line, the file gone and
// the upload's version and product "none"; what a link named stays.
TEST_F(CImageUpdateCheckTest, RejectionsDeleteTheFile)
{
    m_Board.Write("/rfs/active/etc/secret.tar", "");
    struct Case
    {
        const char* what;
        std::function<void(TestUpdatePackage&)> build;
        const char* status;
        const char* logLine;
    };
    const Case cases[] = {
        {"a member in a folder",
         [](TestUpdatePackage& p)
         {
             p.Set("sub/evil", "x");
             Fill(p);
         },
         "5", "Package member \"sub/evil\" is not a plain file at the top level."},
        {"a link member",
         [](TestUpdatePackage& p)
         {
             Fill(p);
             p.SetLink("boot", "/rfs/active");
         },
         "5", "Package member \"boot\" is not a plain file at the top level."},
        {"a member name with a line break",
         [](TestUpdatePackage& p)
         {
             p.Set("a\nb", "x");
             Fill(p);
         },
         "5", "Package member \"a\\x0ab\" is not a plain file at the top level."},
        {"no version member", SignedWith("quorvale_b.tgz", "x"), "5", "Version file not found."},
        {"an empty version", SignedWith("version", "version=\nproductId=QV-RLT-4\n"), "5",
         "Update version not found."},
        {"a version member too large to be one",
         SignedWith("version", TestUpdatePackage::Version("1", "QV-RLT-4", "b") + std::string(70000, '#')),
         "5", "Update version not found."},
        {"no product id", SignedWith("version", "version=1.2.0\n"), "5", "Update product ID not found."},
        {"another product", [](TestUpdatePackage& p) { Fill(p, "QV-RLT-2E"); }, "4",
         "Invalid update, product IDs don't match. (QV-RLT-2E != QV-RLT-4)"},
        {"unsigned",
         [](TestUpdatePackage& p)
         {
             Fill(p);
             p.Remove("manifest.sig");
         },
         "5", "Package signature check failed."},
    };
    CountingUpdate update(*m_Engine);
    for (const Case& c : cases)
    {
        TestUpdatePackage package;
        c.build(package);
        ASSERT_TRUE(package.Write(m_Board.Host("/mnt/upload/fw.tar"))) << c.what;
        LogCapture log("CImageUpdate");
        EXPECT_EQ(Check(update, "/mnt/upload/fw.tar", "fw.tar"), c.status) << c.what;
        EXPECT_TRUE(log.Contains(std::string("ValidateUpdateFile(): ") + c.logLine)) << c.what;
        EXPECT_FALSE(m_Board.Exists("/mnt/upload/fw.tar")) << c.what;
        EXPECT_EQ(Get(*m_Engine, "updateUploadVersion"), "none") << c.what;
        EXPECT_EQ(Get(*m_Engine, "updateUploadProduct"), "none") << c.what;
        EXPECT_EQ(Get(*m_Engine, "updateShutdownRequired"), "2") << c.what;
    }

    // A link in the upload folder is not followed to the file it names.
    ASSERT_EQ(::symlink("/rfs/active/etc/secret.tar", m_Board.Host("/mnt/upload/fw.tar").c_str()), 0);
    EXPECT_EQ(Check(update, "/mnt/upload/fw.tar", "fw.tar"), "5");
    EXPECT_FALSE(m_Board.Exists("/mnt/upload/fw.tar"));
    EXPECT_TRUE(m_Board.Exists("/rfs/active/etc/secret.tar"));
}

// The product and board tests, and validate state 2 that turns them (and only them) off.
TEST_F(CImageUpdateCheckTest, ProductAndBoardTests)
{
    struct Case
    {
        const char* board;  // hardwareName of the main board
        const char* product;
        bool signedPackage;
        const char* status;
        const char* statusWithState2;
    };
    const Case cases[] = {
        {"3851", "QV-RLT-4", true, "1", "1"},
        {"3851", "QUORVALE-LITE", true, "1", "1"},
        {"3851", "QV-RLT-2E", true, "4", "1"},
        // The unit says QV-RLT-4; a main board of another family does not take its firmware.
        {"3873", "QV-RLT-4", true, "4", "1"},
        {"9999", "QV-RLT-4", true, "1", "1"},
        {"3851", "QV-RLT-4", false, "5", "5"},
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(m_Engine
                        ->InsertRow("HardwareTable", ".0", ".1",
                                    CSF::CParam::FromJsonValue(nlohmann::json{{"hardwareName", c.board}}))
                        .Success());
        // The board id is read at start-up.
        CountingUpdate update(*m_Engine);
        for (const char* state : {"1", "2"})
        {
            ASSERT_TRUE(Execute(update, *m_Engine, "updateValidateState", state));
            TestUpdatePackage package;
            package.Set("version", TestUpdatePackage::Version("1.1.0", c.product, "quorvale_b"));
            if (c.signedPackage)
            {
                ASSERT_TRUE(package.Sign());
            }
            ASSERT_TRUE(package.Write(m_Board.Host("/mnt/upload/fw.tar")));
            LogCapture log("CImageUpdate");
            const std::string expected = std::string(state) == "1" ? c.status : c.statusWithState2;
            EXPECT_EQ(Check(update, "/mnt/upload/fw.tar", "fw.tar"), expected)
                << c.board << " " << c.product << " state " << state;
            EXPECT_EQ(m_Board.Exists("/mnt/upload/fw.tar"), expected == "1") << c.board << " " << c.product;
            if (std::string(c.board) == "3873" && std::string(state) == "1")
            {
                EXPECT_TRUE(
                    log.Contains("ValidateUpdateFile(): Invalid update, hardware board id(3873) and "
                                 "product IDs(QV-RLT-4) don't match."));
            }
        }
    }
}

}  // namespace
