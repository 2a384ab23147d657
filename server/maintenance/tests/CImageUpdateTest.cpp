// The power operations on a fresh simulated board: which programs run, with which arguments
// and in which order, and which ops count as executed.
#include <gtest/gtest.h>

#include <filesystem>

#include "csf/COpS.h"
#include "csf/CTxnS.h"
#include "maintenance/QuorvaleUpdate.h"
#include "testing/Eventually.h"
#include "testing/TestBoardRoot.h"
#include "testing/system/ServerTestEngine.h"
#include "testing/system/SimBoardRoot.h"

namespace
{

// A program started in the background records its call a moment after the op returns.
bool WaitForCalls(const TestBoardRoot& board, const std::string& expected)
{
    return EventuallyFromProcess([&] { return board.StubCalls() == expected; });
}

// True when the op was marked executed.
bool Execute(CImageUpdate& update, CSF::CServerDataEngine& engine, const std::string& label,
             const std::string& value)
{
    CSF::CTxnS txn(CSF::CDataEngine::DB_AUTH_USER, {CSF::COpS(label, CSF::COid(".0"), CSF::CParam(value))});
    update.ExecuteOp(txn.Ops().front(), txn, engine);
    return txn.Ops().front().IsExecuted();
}

}  // namespace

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
