// The data-model server in process: client access rules, refusals, secrets, rows, watches
// and the framework services, through the same request path the socket uses.
#include <gtest/gtest.h>

#include <log4cpp/Category.hh>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "csf/CConcreteValidatorCreator.h"
#include "csf/CDBImage.h"
#include "csf/CValidator.h"
#include "csf/IManagedEventSink.h"
#include "csfclient/CCsfConnection.h"
#include "csfserver/CCsfClient.h"
#include "csfserver/CCsfServer.h"
#include "csfserver/CDateTime.h"
#include "csfserver/CDebugLogConfig.h"
#include "csfserver/CNetworkInterface.h"
#include "csfserver/CNetworkSettings.h"
#include "csfserver/CSecurity.h"
#include "csfserver/CServerOpts.h"
#include "csfserver/CUtility.h"
#include "csfserver/CVersions.h"
#include "hw/HardwareSeam.h"
#include "testing/Eventually.h"
#include "testing/TempFolder.h"
#include "testing/TestBoardRoot.h"
#include "testing/TestPaths.h"
#include "xp/CHostPolicy.h"
#include "xp/CRootDir.h"
#include "xp/CSchedule.h"

using namespace CSF;
namespace fs = std::filesystem;

namespace
{

// The smallest schema that shows each access rule once. default.2 gives instance .2 of demoMode
// the default 2 while other instances get 1, only demoMode and demoName are persisted, and
// clientrows is what separates Widget from Fixed.
const char* TEST_SCHEMA = R"(
table Demo group
var demoMode type=enum range=1..2 default="1" default.2="2" persist
var demoName type=string default="" persist
var demoAdmin type=string admin
var demoSecret type=string access=wo
var demoStatus type=uint access=ro
var demoEven type=uint validator=demo.even

table Widget list clientrows
var widgetRowStatus type=uint
var widgetName type=string

table Fixed list
var fixedName type=string
)";

// Adds a refusal that neither type nor range can give: 3 is a valid uint, but 3 % 2 is 1, so the
// write fails, while 4 passes.
class CEvenValidator : public CValidator
{
public:
    CRet ValidateOp(COpS& op, CTxnS&, const CParam&, const CDataEngine&) const override
    {
        if (op.Value().ToUInt32(1) % 2 == 0)
            return CRet(true);
        return CRet::Failure("demoEven must be even");
    }
};
// The name must match validator=demo.even in TEST_SCHEMA. As a namespace-scope object it registers
// during static initialisation, before a fixture loads the schema.
const CConcreteValidatorCreator<CEvenValidator> s_Even("demo.even");

// Stands in as owner of the Demo, Widget and Fixed tables. Each operation becomes one line of
// text, such as "demoMode.0=2 by operator", so a test can compare order, value and writer in a
// single vector.
class CRecordingHandler : public ICsfHandler
{
public:
    void ExecuteOp(COpS& op, CTxnS& txn, CServerDataEngine&) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Ops.push_back(op.Label() + op.Instance().ToString() + "=" + op.Value().ToString() + " by " +
                        txn.User());
        op.MarkExecuted(true);
    }
    std::vector<std::string> Ops()
    {
        // Returns a copy made under the lock, since the server may run ExecuteOp on another thread
        // while a test looks at the list.
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Ops;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Ops;
};

// Builds the identity that a socket connection would otherwise supply, so access rules can be
// tried for accounts and groups that need not exist on the machine.
CsfPeer Peer(uid_t uid, const std::string& user, std::vector<gid_t> groups = {})
{
    // Counts on across calls, so two peers never share a session number: the first gets 1001, the
    // next 1002.
    static uint64_t session = 1000;
    CsfPeer peer;
    peer.session = ++session;
    peer.uid = uid;
    // The primary group follows the uid, which gives root group 0. A test that wants another
    // primary group sets it afterwards.
    peer.gid = uid;
    peer.user = user;
    peer.groups = std::move(groups);
    return peer;
}

// An empty principal means the peer writes as itself; the owner then sees the peer's user name as
// the writer. A filled one asks to act for that account.
CsfRequest SetRequest(std::vector<CsfVar> writes, const std::string& principal = "")
{
    CsfRequest request;
    request.op = CsfOp_e::Set;
    request.writes = std::move(writes);
    request.principal = principal;
    return request;
}

// Each name carries its instance after the dot, as in "demoName.0", or a % pattern that may match
// several variables or instances.
CsfRequest GetRequest(std::vector<std::string> names)
{
    CsfRequest request;
    request.op = CsfOp_e::Get;
    request.names = std::move(names);
    return request;
}

// Runs a complete server on a temporary folder for each test: SetUp lays out the board and schema
// folders, Open starts the engine, Request sends a client request, and Close takes the server
// down. The client socket stays closed until a test calls StartListening.
class CsfServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(m_Dir + "/schema");
        fs::create_directories(m_Dir + "/board");
        // TEST_SCHEMA declares none of the Utility, Profile, Upload or DateTime variables that the
        // tests use, so the framework's own schema has to lie beside it.
        fs::copy_file(std::string(QVL_SOURCE_SCHEMA_DIR) + "/framework.schema",
                      m_Dir + "/schema/framework.schema");
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before Open() reads the folder.
        std::ofstream(m_Dir + "/schema/demo.schema") << TEST_SCHEMA;
        Open();
    }
    // The server's options set the process's board root; the next test finds the one it had.
    void TearDown() override
    {
        // The server goes first, so that it does not see the board root change under it.
        Close();
        EXPECT_TRUE(XP::CRootDir::Set(m_PreviousRoot));
    }
    // May be called again after Close() to start a new server on the same folders, with the
    // settings the earlier one left there. An ASSERT in here leaves only this function, not the
    // test that called it.
    void Open()
    {
        CServerOpts options =
            CServerOpts::FromArgs({"--root", m_Dir + "/board", "--schema-dir", m_Dir + "/schema"});
        m_Server = std::make_unique<CCsfServer>(options);
        ASSERT_TRUE(m_Server->IsReady()) << m_Server->Error();
        // The owners are registered between IsReady and StartServer, so they are in place before
        // the server starts its work.
        EXPECT_TRUE(Engine().CreateGroup("Demo", COid(".0"), &m_Demo).Success());
        EXPECT_TRUE(Engine().CreateList("Widget", COid(".0"), &m_Demo).Success());
        EXPECT_TRUE(Engine().CreateList("Fixed", COid(".0"), &m_Demo).Success());
        ASSERT_TRUE(m_Server->StartServer());
    }
    void Close()
    {
        // The engine has to drop its pointer to m_Demo while it still exists itself. The check for
        // null lets TearDown call Close() again after a test that has closed the server.
        if (m_Server)
            Engine().ForgetHandler(&m_Demo);
        m_Server.reset();
    }
    // Needs an open server: m_Server is null after Close().
    CServerDataEngine& Engine() { return m_Server->GetDataEngine(); }
    std::string Read(const std::string& name, const std::string& instance = ".0")
    {
        // Asks the engine directly instead of sending a client request, so client access rules do
        // not apply. That is how a test can look at the stored administrator password.
        return Engine().GetVar(CDataEngine::DB_AUTH_USER, name, COid(instance), true).Val().ToString();
    }
    // Waits (bounded) until every event, also those that owners post while being told, was delivered.
    [[nodiscard]] bool Quiet() { return Engine().WaitQuiet(std::chrono::seconds(30)); }
    // The upload row's status, once the upload thread has written it (bounded wait).
    ::testing::AssertionResult UploadStatusIs(const COid& row, const std::string& value)
    {
        // Compares by polling, because the status is written by another thread after the request
        // that started the processing has been answered.
        if (Eventually([&] { return Read("uploadFileStatus", row.ToString()) == value; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "uploadFileStatus is " << Read("uploadFileStatus", row.ToString());
    }
    // A request, with everything it set off delivered.
    CsfReply Request(const CsfPeer& peer, const CsfRequest& request)
    {
        // The reply alone does not mean that subscribers have run. Waiting for quiet here lets a
        // test read what the request set off in its very next line.
        CsfReply reply = m_Server->ClientRequest(peer, request);
        EXPECT_TRUE(Quiet());
        return reply;
    }

    // Initialised when the fixture is constructed, before SetUp opens a server that changes the
    // root; read any later, it would hold the test's own board folder.
    const std::string m_PreviousRoot = XP::CRootDir::Get();
    // Declared before m_Dir, which is initialised from it, and before m_Server, so that the folder
    // outlives the server.
    TempFolder m_Folder{"csfserver"};
    const std::string m_Dir = m_Folder.Path();
    CRecordingHandler m_Demo;
    std::unique_ptr<CCsfServer> m_Server;
    const CsfPeer m_Root = Peer(0, "root");
    const CsfPeer m_User = Peer(1234, "operator");
};

TEST_F(CsfServerTest, RefusedTransactionsSayWhyAndChangeNothing)
{
    struct Case
    {
        const char* what;
        std::vector<CsfVar> writes;
        const char* messagePart;
    };
    // All of these are sent as root, so a refusal comes from the data rules and not from missing
    // rights.
    const Case cases[] = {
        {"unknown variable", {{"", "demoNope", ".0", "1"}}, "demoNope"},
        {"unknown instance", {{"", "demoMode", ".7", "1"}}, "instance"},
        {"bad instance text", {{"", "demoMode", ".x", "1"}}, "instance"},
        {"bad type", {{"", "demoMode", ".0", "two"}}, "two"},
        {"out of range", {{"", "demoMode", ".0", "3"}}, "3"},
        {"read-only", {{"", "demoStatus", ".0", "1"}}, "read-only"},
        {"validator refusal", {{"", "demoEven", ".0", "3"}}, "even"},
        {"one bad write of two", {{"", "demoName", ".0", "kept?"}, {"", "demoMode", ".0", "9"}}, "9"},
    };
    for (const Case& c : cases)
    {
        CsfReply reply = Request(m_Root, SetRequest(c.writes));
        EXPECT_FALSE(reply.ok) << c.what;
        // The message has to name the offending part, so that a client can tell which write was at
        // fault.
        EXPECT_NE(reply.error.find(c.messagePart), std::string::npos) << c.what << ": " << reply.error;
    }
    // Checked after the whole loop: an empty list means that none of the cases reached the owner.
    // The last case matters most, since its demoName write is valid by itself and is dropped only
    // because demoMode 9 lies outside 1..2.
    EXPECT_TRUE(m_Demo.Ops().empty());
    EXPECT_EQ(Read("demoName"), "");
    EXPECT_EQ(Read("demoMode"), "1");
}

TEST_F(CsfServerTest, OneTransactionReachesTheOwnerInWriteOrderWithRawBytes)
{
    // The explicit length 3 keeps the NUL and the byte 0xff; without it the string would end after
    // "a".
    const std::string raw("a\0\xff", 3);
    CsfReply reply = Request(
        m_User,
        SetRequest({{"", "demoMode", ".0", "2"}, {"", "demoName", ".0", raw}, {"", "demoEven", ".0", "4"}}));
    ASSERT_TRUE(reply.ok) << reply.error;
    // The owner sees the three writes in the order of the request, each with the peer's name, as
    // no principal was given.
    EXPECT_EQ(m_Demo.Ops(),
              (std::vector<std::string>{"demoMode.0=2 by operator", "demoName.0=" + raw + " by operator",
                                        "demoEven.0=4 by operator"}));
    // One exact name and one pattern: only instance .0 of demoMode exists here, so the pattern
    // adds one value and the reply holds two, in the order asked.
    reply = Request(m_User, GetRequest({"demoName.0", "demoMode.%"}));
    ASSERT_TRUE(reply.ok) << reply.error;
    ASSERT_EQ(reply.vars.size(), 2u);
    EXPECT_EQ(reply.vars[0].value, raw);
    EXPECT_EQ(reply.vars[1].name, "demoMode");
    EXPECT_EQ(reply.vars[1].value, "2");

    // Three ways to miss: a variable the schema lacks, a group instance that was not created, and
    // a row that a list does not hold.
    for (const char* name : {"demoNope.0", "demoMode.3", "widgetName.9"})
    {
        reply = Request(m_User, GetRequest({name}));
        EXPECT_FALSE(reply.ok) << name;
        // Six characters are enough to see which name the error is about: "demoNo", "demoMo" and
        // "widget".
        EXPECT_NE(reply.error.find(std::string(name).substr(0, 6)), std::string::npos) << reply.error;
    }
}

TEST_F(CsfServerTest, AdministratorRightsAndPrincipals)
{
    const gid_t adminGroup = 4242;
    // The right depends on the group number alone, so 4242 need not exist on the machine.
    m_Server->SetAdminGroupId(adminGroup);
    struct Case
    {
        const char* what;
        CsfPeer peer;
        std::string principal;
        bool accepted;
    };
    // The first four cases vary who is asking, the last four for whom. Root may act for itself and
    // for the server's own principal, but not for some other account.
    const Case cases[] = {
        {"plain user", m_User, "", false},
        {"root", m_Root, "", true},
        {"member of the administrator group", Peer(1235, "admin", {100, adminGroup}), "", true},
        {"administrator group as primary group",
         [&]
         {
             // Peer() makes the primary group equal to the uid, here 1236, so it is replaced
             // afterwards. The supplementary list stays empty, which leaves the primary group as
             // the only source of the right.
             CsfPeer p = Peer(1236, "admin2");
             p.gid = adminGroup;
             return p;
         }(),
         "", true},
        {"user acting for the server", m_User, "csf.server", false},
        {"root acting for the server", m_Root, "csf.server", true},
        {"root acting for a plain account", m_Root, "nobody", false},
        {"root acting for root", m_Root, "root", true},
    };
    for (const Case& c : cases)
    {
        // The description doubles as the written value, so each accepted case writes something
        // different.
        CsfReply reply = Request(c.peer, SetRequest({{"", "demoAdmin", ".0", c.what}}, c.principal));
        EXPECT_EQ(reply.ok, c.accepted) << c.what << ": " << reply.error;
        if (!c.accepted)
        {
            EXPECT_FALSE(reply.error.empty()) << c.what;
        }
    }
    // A plain user may act for nobody else, even on a variable anyone may write.
    CsfReply reply = Request(m_User, SetRequest({{"", "demoName", ".0", "x"}}, "root"));
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.error.find("administrator"), std::string::npos) << reply.error;
    // Naming one's own account is not acting for another, so the write that was just refused for
    // "root" is accepted for "operator".
    EXPECT_TRUE(Request(m_User, SetRequest({{"", "demoName", ".0", "x"}}, "operator")).ok);
}

TEST_F(CsfServerTest, WriteOnlySecretsAreNeverReturned)
{
    ASSERT_TRUE(
        Request(m_Root, SetRequest({{"", "demoSecret", ".0", "hunter2"}, {"", "demoName", ".0", "n"}})).ok);
    EXPECT_EQ(m_Demo.Ops().at(0), "demoSecret.0=hunter2 by root");  // the owner gets it

    CsfReply reply = Request(m_Root, GetRequest({"demoSecret.0"}));
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.error.find("write-only"), std::string::npos);
    // Whether a pattern that covers a secret is refused or answered without it is left open here;
    // what counts is that the value appears in no reply.
    for (const char* pattern : {"demo%", "demo%.%", "demoSecret.%"})
    {
        reply = Request(m_Root, GetRequest({pattern}));
        for (const auto& var : reply.vars)
            EXPECT_NE(var.value, "hunter2") << pattern;
    }
    CsfRequest dump;
    dump.op = CsfOp_e::Tables;
    dump.names = {"Demo"};
    reply = Request(m_Root, dump);
    ASSERT_TRUE(reply.ok) << reply.error;
    // Guards against an empty dump, which would also contain no demoSecret and so prove nothing.
    bool sawName = false;
    for (const auto& var : reply.vars)
    {
        EXPECT_NE(var.name, "demoSecret");
        sawName = sawName || var.name == "demoName";
    }
    EXPECT_TRUE(sawName);
    CsfRequest watch;
    watch.op = CsfOp_e::Watch;
    watch.names = {"demoSecret.0"};
    // Naming the secret in a watch is refused outright, unlike a watch of everything, which leaves
    // it out.
    EXPECT_FALSE(Request(m_Root, watch).ok);
}

TEST_F(CsfServerTest, ClientRowsFollowTheSchema)
{
    CsfRequest create;
    create.op = CsfOp_e::RowCreate;
    create.table = "Widget";
    create.instance = ".5";
    // The write leaves its instance empty; the value lands in the row that create.instance names,
    // as the read of .5 below shows.
    create.writes = {{"", "widgetName", "", "five"}};
    CsfReply reply = Request(m_User, create);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(Read("widgetName", ".5"), "five");

    CsfRequest remove;
    remove.op = CsfOp_e::RowRemove;
    remove.table = "Widget";
    remove.instance = ".5";
    ASSERT_TRUE(Request(m_User, remove).ok);
    std::vector<COid> rows = Engine().GetTableInstances("Widget");
    // Looks at the table's rows rather than at a value, since a missing value would not tell a
    // removed row from an empty one.
    EXPECT_TRUE(std::find(rows.begin(), rows.end(), COid(".5")) == rows.end());

    // The same request, user and instance as before: the only difference is that Fixed has no
    // clientrows in the schema.
    create.table = "Fixed";
    create.writes = {{"", "fixedName", "", "no"}};
    reply = Request(m_User, create);
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.error.find("cannot create"), std::string::npos) << reply.error;
    create.table = "Nope";
    EXPECT_FALSE(Request(m_User, create).ok);
}

TEST_F(CsfServerTest, InProcessClientTakesTheClientPath)
{
    CCsfClient client("csf.webservice", 240000);
    // A client inside the process may act for csf.server, which the plain user of the rights test
    // may not.
    CRet ret = client.SendOp("csf.server", "demoAdmin", ".0", "from the node");
    ASSERT_TRUE(ret.Success()) << ret.Message();
    // SendOp does not go through the fixture's Request(), so the wait for delivery has to be made
    // here.
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(m_Demo.Ops().back(), "demoAdmin.0=from the node by csf.server");
    // Being inside the process gives no way round the schema: 7 is outside 1..2 and is refused
    // with a message, as for a socket peer.
    ret = client.SendOp("csf.server", "demoMode", ".0", "7");
    EXPECT_FALSE(ret.Success());
    EXPECT_FALSE(ret.Message().empty());
    // The client object outlives the server on purpose. A send then has to report failure instead
    // of reaching for a server that is gone.
    Close();
    EXPECT_FALSE(client.SendOp("csf.server", "demoMode", ".0", "2").Success());
}

// Instance ".2" of the group has a default of its own: read while unwritten and restored.
TEST_F(CsfServerTest, UtilityResetReturnsPersistedValuesToDefaults)
{
    // Registers itself as owner of the Utility group. Being local, it is destroyed, and forgotten
    // by the engine, before TearDown closes the server.
    CUtility utility(Engine());
    ASSERT_TRUE(Engine().CreateGroup("Demo", COid(".2"), &m_Demo).Success());
    EXPECT_EQ(Read("demoMode", ".2"), "2");
    // Moves each value away from its default: demoMode.0 from 1 to 2, demoName.0 from empty to
    // "changed", and demoMode.2 from 2 to 1.
    ASSERT_TRUE(Request(m_Root, SetRequest({{"", "demoMode", ".0", "2"},
                                            {"", "demoName", ".0", "changed"},
                                            {"", "demoMode", ".2", "1"}}))
                    .ok);
    // Any value but "0" asks for the reset. The owner then goes through the persisted variables
    // and writes back those that differ from their default.
    ASSERT_TRUE(Request(m_Root, SetRequest({{"", "utilityResetSettings", ".0", "1"}})).ok);
    EXPECT_EQ(Read("demoMode"), "1");
    EXPECT_EQ(Read("demoName"), "");
    // Shows that the default is looked up for each instance: with one default for the whole
    // variable, .2 would end at 1.
    EXPECT_EQ(Read("demoMode", ".2"), "2");
    EXPECT_FALSE(
        Request(m_User, SetRequest({{"", "utilityResetSettings", ".0", "1"}})).ok);  // administrators only
}

TEST_F(CsfServerTest, ProfilesSnapshotAndRestoreTheConfiguration)
{
    // Sets the values that the snapshot has to hold; they are changed again further down, so that
    // applying the profile has something to restore.
    ASSERT_TRUE(
        Request(m_Root, SetRequest({{"", "demoMode", ".0", "2"}, {"", "demoName", ".0", "studio"}})).ok);
    ASSERT_TRUE(Request(m_Root, SetRequest({{"", "profileCreateProfile", ".0", "Studio A"}})).ok);
    CsfReply list = Request(m_Root, GetRequest({"profilelistName.%"}));
    ASSERT_EQ(list.vars.size(), 1u);
    EXPECT_EQ(list.vars[0].value, "Studio A");

    ASSERT_TRUE(
        Request(m_Root, SetRequest({{"", "demoMode", ".0", "1"}, {"", "demoName", ".0", "other"}})).ok);
    ASSERT_TRUE(Request(m_Root, SetRequest({{"", "profileApplyProfile", ".0", "Studio A"}})).ok);
    EXPECT_EQ(Read("demoMode"), "2");
    EXPECT_EQ(Read("demoName"), "studio");
    EXPECT_EQ(Read("profileApplyProfileState"), "2");

    // A profile's name becomes the name of its file, so names that leave the folder, contain a
    // separator or begin with a dot are refused.
    for (const char* bad : {"../etc", "a/b", ".hidden"})
        EXPECT_FALSE(Request(m_Root, SetRequest({{"", "profileCreateProfile", ".0", bad}})).ok) << bad;

    // A profile whose file cannot be deleted (here a folder stands in its place) stays listed:
    // the file would bring it back at the next start.
    const std::string file = m_Dir + "/board/var/config/profiles/Studio A.json";
    ASSERT_TRUE(fs::exists(file));
    fs::rename(file, file + ".kept");
    fs::create_directories(file + "/busy");
    // The request itself is accepted although the file stays; only the list tells that the profile
    // is still there.
    ASSERT_TRUE(Request(m_Root, SetRequest({{"", "profileDeleteProfile", ".0", "Studio A"}})).ok);
    EXPECT_EQ(Request(m_Root, GetRequest({"profilelistName.%"})).vars.size(), 1u);
    fs::remove_all(file);
    // Puts the real file back, so the second delete request finds something it can remove.
    fs::rename(file + ".kept", file);

    ASSERT_TRUE(Request(m_Root, SetRequest({{"", "profileDeleteProfile", ".0", "Studio A"}})).ok);
    EXPECT_TRUE(Request(m_Root, GetRequest({"profilelistName.%"})).vars.empty());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(CsfServerTest, UploadNamesStayInTheUploadFolder)
{
    // The row's instance is the text "Profile" turned into an OID, which lets a client address the
    // owner's row without searching for it.
    const COid row(COid::Str2Oid("Profile", false));
    // The last name holds no separator at all: ".." is refused anywhere in a name, so "x..y" fails
    // although it names a file in the same folder.
    for (const char* bad : {"../passwd", "a/b.sdp", "..", "x..y"})
    {
        CsfReply reply = Request(m_User, SetRequest({{"", "uploadFileName", row.ToString(), bad}}));
        EXPECT_FALSE(reply.ok) << bad;
    }
    EXPECT_EQ(Read("uploadFilePath", row.ToString()), "");
    ASSERT_TRUE(Request(m_User, SetRequest({{"", "uploadFileName", row.ToString(), "studio.json"}})).ok);
    // The path is the upload folder plus the name, as the unit sees it. The temporary board folder
    // is not part of it, although the file itself is placed under that folder below.
    EXPECT_EQ(Read("uploadFilePath", row.ToString()), "/mnt/upload/studio.json");
    // Only the list sets the path. A client that could write it would choose which file the owner
    // reads.
    EXPECT_FALSE(Request(m_User, SetRequest({{"", "uploadFilePath", row.ToString(), "/etc/shadow"}})).ok);

    // A profile delivered through the upload row joins the profile list.
    fs::create_directories(m_Dir + "/board/mnt/upload");
    std::ofstream(m_Dir + "/board/mnt/upload/studio.json") << R"({"values":{"demoName":{".0":"uploaded"}}})";
    ASSERT_TRUE(Request(m_User, SetRequest({{"", "uploadProcessFile", row.ToString(), "1"}})).ok);
    ASSERT_TRUE(UploadStatusIs(row, "1"));
    // The profile is named after the file without its extension: "studio.json" becomes "studio".
    EXPECT_EQ(Request(m_Root, GetRequest({"profilelistName.%"})).vars.at(0).value, "studio");
    // A processed upload is removed, which is also why the second request below finds no file.
    EXPECT_FALSE(fs::exists(m_Dir + "/board/mnt/upload/studio.json"));
    ASSERT_TRUE(Request(m_User, SetRequest({{"", "uploadProcessFile", row.ToString(), "1"}})).ok);
    EXPECT_TRUE(UploadStatusIs(row, "3"));  // the file is gone now
}

// What a client leaves in the upload folder never holds up the server: a named pipe nobody
// writes, a link, a folder and a file larger than any profile are refused (status 5) while
// other requests are answered, and nothing of them becomes a profile.
TEST_F(CsfServerTest, ProfileUploadsTakeOnlyRegularFilesAndNeverBlock)
{
    const COid row(COid::Str2Oid("Profile", false));
    const std::string folder = m_Dir + "/board/mnt/upload/";
    fs::create_directories(folder);
    // A valid profile inside the board but outside the upload folder. Were the link followed, it
    // would be accepted, so its refusal can only come from its being a link.
    std::ofstream(m_Dir + "/board/etc-profile.json") << R"({"values":{"demoName":{".0":"linked"}}})";
    const std::pair<const char*, std::function<void(const std::string&)>> cases[] = {
        {"a named pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a link",
         [&](const std::string& path) { fs::create_symlink(m_Dir + "/board/etc-profile.json", path); }},
        {"a folder", [](const std::string& path) { fs::create_directories(path); }},
        {"2 GiB",
         [](const std::string& path)
         {
             std::ofstream(path).close();
             // Two shifted left by 30 bits is 2147483648 bytes, set as the file's size without
             // writing any content.
             fs::resize_file(path, uint64_t(2) << 30);  // sparse
         }},
    };
    for (const auto& [what, make] : cases)
    {
        SCOPED_TRACE(what);
        const std::string path = folder + "up.json";
        // Clears what the previous case left. For the link this removes the link itself, not the
        // profile it points at.
        fs::remove_all(path);
        make(path);
        // Without this, the 5 left by the previous case would satisfy the wait below before the
        // new upload had been looked at.
        ASSERT_TRUE(Engine().UpdateVar("uploadFileStatus", row, "0").Success());
        // Both writes travel in one transaction, the name first, so the path is already set when
        // the owner is told to process the file.
        ASSERT_TRUE(Request(m_User, SetRequest({{"", "uploadFileName", row.ToString(), "up.json"},
                                                {"", "uploadProcessFile", row.ToString(), "1"}}))
                        .ok);
        // Another client is served meanwhile (a blocked engine would time the request out).
        EXPECT_TRUE(Request(m_Root, SetRequest({{"", "demoName", ".0", what}})).ok);
        EXPECT_TRUE(UploadStatusIs(row, "5"));
        EXPECT_TRUE(Request(m_Root, GetRequest({"profilelistName.%"})).vars.empty());
        // Asks for the status of the entry itself, so a link counts as present without being
        // followed. The pipe, the link and the folder are refused but left in place; the oversized
        // regular file is deleted.
        EXPECT_EQ(fs::symlink_status(path).type() != fs::file_type::not_found, std::string(what) != "2 GiB");
    }
    // A writer that comes late finds no reader left waiting on the pipe.
    fs::remove_all(folder + "up.json");
    ASSERT_EQ(::mkfifo((folder + "up.json").c_str(), 0600), 0);
    // No name is written this time: the path still stands from the loop above.
    ASSERT_TRUE(Request(m_User, SetRequest({{"", "uploadProcessFile", row.ToString(), "1"}})).ok);
    EXPECT_TRUE(UploadStatusIs(row, "5"));
    // A non-blocking open for writing fails on a pipe that nobody has open for reading. Success
    // would mean that the server still holds a reading end.
    const int writer = ::open((folder + "up.json").c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_LT(writer, 0);
    if (writer >= 0)
        ::close(writer);
}

TEST_F(CsfServerTest, TimeZoneNamesOnlyNameZoneFiles)
{
    CDateTime dateTime(Engine(), ~uint64_t(0));
    // The last accepted name is "Etc/GMT+5". The refused ones follow it, so the value read after
    // the loop also shows that a refusal leaves the zone as it was.
    const std::pair<const char*, bool> cases[] = {
        {"Europe/Zurich", true},
        {"UTC", true},
        {"America/Argentina/Buenos_Aires", true},
        {"Etc/GMT+5", true},
        {"../../etc/passwd", false},
        {"/etc/passwd", false},
        {"Europe/../../x", false},
        {"Europe//Zurich", false},
        {"Europe/Zurich/", false},
        {"Zone with blanks", false},
    };
    for (const auto& [zone, accepted] : cases)
        EXPECT_EQ(Request(m_User, SetRequest({{"", "datetimeTimeZone", ".0", zone}})).ok, accepted) << zone;
    EXPECT_EQ(Read("datetimeTimeZone"), "Etc/GMT+5");
    EXPECT_EQ(Read("datetimeCurrentTime").size(), 20u);  // 2026-12-14T05:56:26Z
}

TEST_F(CsfServerTest, AdministratorPasswordIsStoredHashed)
{
    CSecurity security(Engine());
    ASSERT_TRUE(Request(m_Root, SetRequest({{"", "securityAdminPassword", ".0", "s3cret"}})).ok);
    std::string stored = Read("securityAdminPassword");
    // "$6$" is the crypt prefix of a SHA-512 hash; rfind from position 0 checks only the start of
    // the text.
    EXPECT_EQ(stored.rfind("$6$", 0), 0u) << stored;
    EXPECT_EQ(stored.find("s3cret"), std::string::npos);
    EXPECT_TRUE(security.CheckAdminPassword("s3cret"));
    // SQLite may keep a recent write in the write-ahead file before it moves to the database, so
    // both are searched for the plain text.
    for (const char* file : {"csf.db", "csf.db-wal"})
    {
        std::ifstream in(m_Dir + "/board/var/config/save/" + file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find("s3cret"), std::string::npos) << file;
    }
    EXPECT_FALSE(security.CheckAdminPassword("S3cret"));
    EXPECT_FALSE(Request(m_User, SetRequest({{"", "securityAdminPassword", ".0", "mine"}})).ok);

    // A text that looks like a hash is a password like any other: no client stores a hash it chose.
    const std::string lookalike = stored;
    ASSERT_TRUE(Request(m_Root, SetRequest({{"", "securityAdminPassword", ".0", lookalike}})).ok);
    // The text was hashed once more instead of being stored as it came. Now the old password
    // fails, and the old hash text, typed as a password, is the one that matches.
    EXPECT_NE(Read("securityAdminPassword"), lookalike);
    EXPECT_FALSE(security.CheckAdminPassword("s3cret"));
    EXPECT_TRUE(security.CheckAdminPassword(lookalike));
}

TEST_F(CsfServerTest, SettingsFilesAreTheDaemonsOnly)
{
    const std::string folder = m_Dir + "/board/var/config/save";
    struct stat info
    {
    };
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask 07777 takes in the set-id and sticky bits as well, so the mode has to be exactly
    // 0700 and not merely have those permission bits.
    EXPECT_EQ(info.st_mode & 07777, 0700u) << "the folder the server made";
    ASSERT_EQ(::stat((folder + "/csf.db").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((m_Dir + "/board/var/config").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u) << "folders above it stay open";
}

// A settings folder left open (by an older image, or by hand) is closed at the next start; a
// folder that --database names elsewhere is others' too and keeps its mode.
TEST_F(CsfServerTest, AnOpenSettingsFolderIsClosedAtStart)
{
    // The fixture's server has to be gone before the folder modes are changed and another server
    // is started on the same board.
    Close();
    const std::string settings = m_Dir + "/board/var/config/save";
    const std::string shared = m_Dir + "/board/var/shared";
    fs::create_directories(shared);
    // Set with chmod, since the mode of a folder that is merely created depends on the process's
    // umask.
    ASSERT_EQ(::chmod(settings.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    // Gives 0 when the folder cannot be examined, which matches none of the modes expected below.
    const auto mode = [](const std::string& path)
    {
        struct stat info
        {
        };
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
    };
    {
        // --database takes a path as the unit sees it, so /var/shared/other.db lies in the shared
        // folder under the board. The block ends this server before Open() starts the next one.
        CServerOpts options =
            CServerOpts::FromArgs({"--root", m_Dir + "/board", "--schema-dir", m_Dir + "/schema",
                                   "--database", "/var/shared/other.db"});
        CCsfServer elsewhere(options);
        ASSERT_TRUE(elsewhere.IsReady()) << elsewhere.Error();
    }
    EXPECT_EQ(mode(shared), 0755u) << "a folder the unit does not own for itself";
    EXPECT_EQ(mode(settings), 0755u) << "not the database's folder in this run";
    Open();
    // Same folder, now home to the database again: the mode goes from 0755 to 0700.
    EXPECT_EQ(mode(settings), 0700u);
}

TEST_F(CsfServerTest, ApplyingAProfileKeepsItsOwnValues)
{
    // An owner rule of the kind the unit has: every client write of the mode, changed or not,
    // writes the mode's defaults.
    class CModeRule : public IManagedEventSink
    {
    public:
        explicit CModeRule(CServerDataEngine& engine) : m_Engine(engine)
        {
            // Subscribes to instance .0 only. The destructor takes the subscription back while the
            // engine still runs, as the rule is local to the test.
            EXPECT_TRUE(m_Engine.SubscribeVar("demoMode", this, ".0").Success());
        }
        ~CModeRule() override { static_cast<void>(m_Engine.UnsubscribeVar("demoMode", this, ".0")); }
        void HandleEvent(const std::string&, const COid&, const std::string&, const std::string&,
                         const CParam&) override
        {
            // Writes from inside the event. Request() waits for such follow-up writes too, so they
            // are finished before the next step of the test.
            EXPECT_TRUE(m_Engine.UpdateVar("demoName", ".0", "mode defaults").Success());
        }

    private:
        CServerDataEngine& m_Engine;
    } rule(Engine());
    // The rule answers this write with "mode defaults" in demoName. That is why "studio" is
    // written in a request of its own, after the rule has run.
    ASSERT_TRUE(Request(m_Root, SetRequest({{"", "demoMode", ".0", "2"}})).ok);
    ASSERT_TRUE(Request(m_Root, SetRequest({{"", "demoName", ".0", "studio"}})).ok);
    ASSERT_TRUE(Request(m_Root, SetRequest({{"", "profileCreateProfile", ".0", "Studio"}})).ok);
    ASSERT_TRUE(Request(m_Root, SetRequest({{"", "demoName", ".0", "other"}})).ok);
    // The mode is 2 both now and in the profile. Writing it again would wake the rule, which would
    // put "mode defaults" over the restored "studio".
    ASSERT_TRUE(Request(m_Root, SetRequest({{"", "profileApplyProfile", ".0", "Studio"}})).ok);
    EXPECT_EQ(Read("profileApplyProfileState"), "2");
    EXPECT_EQ(Read("demoName"), "studio") << "the unchanged mode was not written again";
    EXPECT_EQ(Read("demoMode"), "2");
}

TEST_F(CsfServerTest, VolatileValuesAreReadInDumpsPatternsAndWatchesOfEverything)
{
    CDateTime dateTime(Engine(), ~uint64_t(0));
    CsfRequest dump;
    dump.op = CsfOp_e::Tables;
    dump.names = {"DateTime"};
    CsfReply reply = Request(m_User, dump);
    ASSERT_TRUE(reply.ok) << reply.error;
    // The same check on two answers: the dump of the table and a get by pattern. Neither request
    // names the variable itself.
    for (CsfReply answer : {reply, Request(m_User, GetRequest({"datetime%"}))})
    {
        auto it = std::find_if(answer.vars.begin(), answer.vars.end(),
                               [](const CsfVar& var) { return var.name == "datetimeCurrentTime"; });
        ASSERT_NE(it, answer.vars.end());
        EXPECT_EQ(it->value.size(), 20u) << it->value;  // 2026-12-14T05:56:26Z
    }

    // The fixture starts the server without its socket; connections are possible from here on.
    ASSERT_TRUE(m_Server->StartListening());
    CCsfConnection watcher(5000);
    ASSERT_TRUE(watcher.Connect(m_Server->SocketHostPath()));
    ASSERT_TRUE(watcher.Watch({"%"})) << watcher.LastError();
    CCsfConnection writer(5000);
    ASSERT_TRUE(writer.Connect(m_Server->SocketHostPath()));
    // Written before demoName, so an event for the secret would be the first to arrive and would
    // fail the check of the name below.
    ASSERT_TRUE(writer.Set({{"", "demoSecret", ".0", "s"}}));
    ASSERT_TRUE(writer.Set({{"", "demoName", ".0", "seen"}}));
    CsfEvent event;
    ASSERT_EQ(watcher.NextEvent(event, 5000), 1) << watcher.LastError();
    EXPECT_EQ(event.name, "demoName") << "secrets stay out of a watch of everything";
    EXPECT_EQ(event.newValue, "seen");
}

// A dependency check that holds a write of demoName "hold" on the engine thread until let go.
class CHoldingValidator : public ICsfHandler
{
public:
    CRet ValidateOpDependency(CDBImage& image, ValidateCondition_e, ActionOnInvalid_e) override
    {
        // The image shows the values as they would be with the write applied, so "hold" is seen
        // here before any reader can get it. Other writes pass without waiting.
        if (image.GetVar(CDataEngine::DB_AUTH_USER, "demoName", COid(".0")).Val().ToString() != "hold")
            return CRet(true);
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Holding = true;
        m_Changed.notify_all();
        // Waiting gives up the mutex, so WaitHolding() and Open() can take it. The condition
        // covers a spurious wake-up and an Open() that came first.
        m_Changed.wait(lock, [&] { return m_Open; });
        return CRet(true);
    }
    [[nodiscard]] bool WaitHolding()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // Bounded, so a write that never reaches the validator fails the test instead of hanging
        // it.
        return m_Changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_Holding; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Stays true from then on: a later write of "hold" is no longer held.
        m_Open = true;
        m_Changed.notify_all();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Holding = false;  // guarded by m_Mutex
    bool m_Open = false;     // guarded by m_Mutex
};

// A client's write held inside the engine keeps no other client's read waiting: gets, dumps
// and watches are answered over the socket, with the values from before the write.
TEST_F(CsfServerTest, ReadsAreAnsweredWhileAnotherClientsWriteIsHeld)
{
    CHoldingValidator validator;
    ASSERT_TRUE(Engine().RegOpDependencyValidator(&validator).Success());
    ASSERT_TRUE(m_Server->StartListening());
    // The write needs a thread of its own, because Set() returns only after the validator has let
    // go.
    std::thread writer(
        [&]
        {
            CCsfConnection client(20000);
            EXPECT_TRUE(client.Connect(m_Server->SocketHostPath()) &&
                        client.Set({{"", "demoName", ".0", "hold"}}))
                << client.LastError();
        });
    // Kept in a variable and checked with EXPECT: an ASSERT would leave the test while the writer
    // is still joinable, and destroying a joinable std::thread ends the process. The reader's
    // checks up to the join use EXPECT for the same reason.
    const bool held = validator.WaitHolding();
    EXPECT_TRUE(held);
    CCsfConnection reader(5000);
    std::vector<CsfVar> vars;
    EXPECT_TRUE(reader.Connect(m_Server->SocketHostPath()) && reader.Get({"demoName.0"}, vars))
        << reader.LastError();
    // The validator has seen "hold", but the write is not complete, so the reader still gets the
    // empty default.
    EXPECT_TRUE(vars.size() == 1 && vars[0].value.empty()) << "the held write is not in place yet";
    EXPECT_TRUE(reader.Tables({"Demo"}, vars)) << reader.LastError();
    // Set up while the write is held, so the watch is in place before the change happens and its
    // event can be expected below.
    EXPECT_TRUE(reader.Watch({"demoName"})) << reader.LastError();
    // Has to come before the join, since the writer cannot finish while the validator waits.
    validator.Open();
    writer.join();
    CsfEvent event;
    ASSERT_EQ(reader.NextEvent(event, 5000), 1) << reader.LastError();
    EXPECT_EQ(event.newValue, "hold");
    // The validator is a local object, so the engine has to forget it before it goes out of scope.
    Engine().ForgetHandler(&validator);
}

TEST_F(CsfServerTest, TheSocketBelongsToTheSocketGroupElseTheAdministrators)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to give the socket to a group";
    // Two groups of this machine other than root's.
    std::vector<std::pair<std::string, gid_t>> groups;
    ::setgrent();
    // getgrent may reuse its storage with each call, so name and number are copied at once. The
    // options need the name, the check of the socket the number.
    for (group* entry = ::getgrent(); entry != nullptr && groups.size() < 2; entry = ::getgrent())
        if (entry->gr_gid != 0)
            groups.emplace_back(entry->gr_name, entry->gr_gid);
    ::endgrent();
    ASSERT_EQ(groups.size(), 2u);
    // The servers below use the same board folder, so the fixture's own must be gone first.
    Close();
    struct Case
    {
        std::vector<std::string> extra;
        gid_t group;
    };
    // Administrator group alone, both groups, socket group alone: where both are given, the socket
    // group wins.
    const Case cases[] = {
        {{"--admin-group", groups[0].first}, groups[0].second},
        {{"--admin-group", groups[0].first, "--socket-group", groups[1].first}, groups[1].second},
        {{"--socket-group", groups[1].first}, groups[1].second},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> args{"--root", m_Dir + "/board", "--schema-dir", m_Dir + "/schema"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        CServerOpts options = CServerOpts::FromArgs(args);
        CCsfServer server(options);
        ASSERT_TRUE(server.IsReady()) << server.Error();
        ASSERT_TRUE(server.StartListening());
        struct stat info
        {
        };
        ASSERT_EQ(::stat(server.SocketHostPath().c_str(), &info), 0);
        EXPECT_EQ(info.st_gid, c.group) << c.extra.back();
        // Owner and group may connect, others may not, so the group decides which accounts reach
        // the socket at all.
        EXPECT_EQ(info.st_mode & 0777, 0660u);
    }
    CServerOpts options = CServerOpts::FromArgs(
        {"--root", m_Dir + "/board", "--schema-dir", m_Dir + "/schema", "--socket-group", "no-such-group-q"});
    CCsfServer server(options);
    // A group that cannot be found keeps the server from becoming ready, and the error names it.
    EXPECT_FALSE(server.IsReady());
    EXPECT_NE(server.Error().find("no-such-group-q"), std::string::npos) << server.Error();
}

// A model board that knows only its adapters, as the simulated board answers by default.
class CAdapterBoard : public HW::IBoardModel
{
public:
    std::unique_ptr<HW::IRegisterWindow> MapWindow(const std::string&, uint64_t, size_t) override
    {
        // No register windows, buses or interrupt lines: the network settings have to manage with
        // the adapter list and the host name.
        return nullptr;
    }
    std::unique_ptr<HW::II2cBus> OpenI2cBus(const std::string&) override { return nullptr; }
    std::unique_ptr<HW::IInterruptLine> OpenInterrupt(const std::string&) override { return nullptr; }
    std::vector<HW::NetworkAdapter> NetworkAdapters() override
    {
        return {{"eth0", "02:00:00:00:00:01"}, {"eth1", "02:00:00:00:00:02"}, {"eth2", "02:00:00:00:00:03"}};
    }
    std::string HostName() override { return "quorvale"; }
};

TEST_F(CsfServerTest, NetworkSettingsOnASimulatedBoard)
{
    // On device models: the board's adapters, and the host's network is not the daemon's.
    CAdapterBoard board;
    // The seam keeps a plain pointer to a local object, which has to be taken back before the
    // board is destroyed.
    HW::CHardwareSeam::Install(&board);
    XP::CHostPolicy confined;
    confined.loopbackOnly = true;
    XP::CHostPolicy::Install(confined);
    // Undoes both installations even when an ASSERT leaves the test early. Declared after the
    // board and before the schedule and the settings, it runs after those two are destroyed and
    // while the board still exists.
    struct Restore
    {
        ~Restore()
        {
            XP::CHostPolicy::Install(XP::CHostPolicy());
            HW::CHardwareSeam::Install(nullptr);
        }
    } restore;
    XP::CSchedule schedule("test");
    CNetworkSettings network(*m_Server, schedule, "10.0.0.61", {}, {"eth2"});
    ASSERT_EQ(network.Adapters().size(), 2u);  // eth0, eth1 (eth2 hidden)
    EXPECT_EQ(Read("networkadapterName", ".1"), "eth0");
    // Instances count from 1 and the index from 0, so the second adapter, eth1, is instance .2
    // with index 1.
    EXPECT_EQ(Read("networkadapterIndex", ".2"), "1");
    EXPECT_EQ(Read("networkadapterIpAddress", ".1"), "10.0.0.61");
    EXPECT_EQ(Read("networkinterfaceRefInst", ".4.0.0.0.0"), ".1");
    EXPECT_EQ(Read("networkadapterMacAddress", ".2"), "02:00:00:00:00:02");
    EXPECT_EQ(Read("networksettingsHostname"), "quorvale");

    // Three refusals for different reasons: 300 does not fit an address byte, the second address
    // is valid but comes from a plain user, and the host name holds characters that are not
    // allowed.
    EXPECT_FALSE(Request(m_Root, SetRequest({{"", "networkadapterIpAddress", ".1", "10.0.0.300"}})).ok);
    EXPECT_FALSE(Request(m_User, SetRequest({{"", "networkadapterIpAddress", ".1", "10.0.0.62"}})).ok);
    EXPECT_FALSE(Request(m_Root, SetRequest({{"", "networksettingsHostnameNew", ".0", "bad_name!"}})).ok);
    // New address, new name and the apply flag go in one transaction, the flag last, so the values
    // are there when it is handled.
    ASSERT_TRUE(Request(m_Root, SetRequest({{"", "networkadapterIpAddress", ".1", "10.0.0.62"},
                                            {"", "networksettingsHostnameNew", ".0", "studio-tx"},
                                            {"", "networksettingsApplyNew", ".0", "1"}}))
                    .ok);
    // Applying is not done within the write but left on the schedule, which the test runs by hand:
    // exactly one event is due.
    EXPECT_EQ(schedule.RunDueEvents(), 1u);
    ASSERT_TRUE(Quiet());
    // The flag falls back to 0 once the change is applied, so writing 1 again can ask for the next
    // one.
    EXPECT_EQ(Read("networksettingsApplyNew"), "0");
    EXPECT_EQ(Read("networkinterfaceChangeIndicator", ".1"), "1");
    std::ifstream saved(m_Dir + "/board/var/config/save/NetworkSettings.0");
    std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("10.0.0.62"), std::string::npos);
    EXPECT_NE(text.find("studio-tx"), std::string::npos);
    EXPECT_TRUE(fs::exists(m_Dir + "/board/var/config/protected/NetworkSettings.0"));

    // VLAN rows: adapter instance + VLAN id, administrators only.
    CsfRequest vlan;
    vlan.op = CsfOp_e::RowCreate;
    vlan.table = "NetworkAdapterVlan";
    // Adapter instance .2 and VLAN id 10. As .2 is eth1, the row's name becomes "eth1.10".
    vlan.instance = ".2.10";
    vlan.writes = {{"", "networkadaptervlanIpAddress", "", "192.168.10.5"}};
    EXPECT_FALSE(Request(m_User, vlan).ok);
    CsfReply reply = Request(m_Root, vlan);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(Read("networkadaptervlanName", ".2.10"), "eth1.10");
    EXPECT_EQ(Read("networkadaptervlanIpAddress", ".2.10"), "192.168.10.5");
    EXPECT_EQ(Read("networkinterfaceType", ".2.10"), "2");
    EXPECT_EQ(Read("networkinterfaceRefInst", ".2.10"), ".2.10");
    // In turn: an adapter that does not exist, since eth2 is hidden; VLAN ids 4095 and 0, both
    // reserved by 802.1Q; and an instance without a VLAN id.
    for (const char* bad : {".3.10", ".1.4095", ".1.0", ".1"})
    {
        vlan.instance = bad;
        EXPECT_FALSE(Request(m_Root, vlan).ok) << bad;
    }
    vlan.op = CsfOp_e::RowRemove;
    vlan.instance = ".2.10";
    ASSERT_TRUE(Request(m_Root, vlan).ok);
    // Creating the VLAN also gave it a row in NetworkInterface, so removing it has to take that
    // row away too.
    std::vector<COid> interfaces = Engine().GetTableInstances("NetworkInterface");
    EXPECT_TRUE(std::find(interfaces.begin(), interfaces.end(), COid(".2.10")) == interfaces.end());
}

TEST_F(CsfServerTest, SocketPeersAreKnownByTheirCredentials)
{
    // A real peer without rights: a child process that becomes an unprivileged account.
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to create an unprivileged peer";
    const gid_t socketGroup = 4343;
    ASSERT_TRUE(m_Server->StartListening());
    const std::string socket = m_Server->SocketHostPath();
    // Group 4343 is the only one the child will keep, so it gets through to the socket by group
    // and not by any right of root.
    ASSERT_EQ(::chown(socket.c_str(), 0, socketGroup), 0);
    // Walks up from the socket's folder and opens each one for passing through. A path of four
    // characters, such as "/tmp", ends the loop unchanged.
    for (fs::path p = fs::path(socket).parent_path(); p.string().size() > 4; p = p.parent_path())
        ::chmod(p.c_str(), 0755);

    // The unprivileged account may not reach the build tree (a checkout under a private folder):
    // it runs a copy beside the socket, in the folders opened above.
    const fs::path probeCopy = fs::path(socket).parent_path() / "csf_peer_probe";
    fs::copy_file(QVL_CSF_PEER_PROBE, probeCopy, fs::copy_options::overwrite_existing);
    fs::permissions(probeCopy, static_cast<fs::perms>(0755));

    // Between fork and exec the child of this threaded process makes system calls only.
    std::string probe = probeCopy.string();
    // Built before the fork, so the child has no memory to allocate.
    char* const argv[] = {probe.data(), const_cast<char*>(socket.c_str()), nullptr};
    pid_t child = ::fork();
    if (child == 0)
    {
        gid_t groups[] = {socketGroup};
        // The order matters: the groups and the gid have to change while the process is still
        // root, because after setuid it no longer has the right to. 65534 is the usual number of
        // the unprivileged nobody account.
        if (::setgroups(1, groups) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        ::execv(argv[0], argv);
        ::_exit(15);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // A 10 means the child could not give up its rights, a 15 that the probe could not be started;
    // other non-zero values come from the probe.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Read("demoName"), "from nobody");
}

TEST_F(CsfServerTest, WatchersGetEveryChangeInOrderOverTheSocket)
{
    ASSERT_TRUE(m_Server->StartListening());
    CCsfConnection watcher(5000);
    ASSERT_TRUE(watcher.Connect(m_Server->SocketHostPath()));
    // Watching starts before the first write, so no change can be missed.
    ASSERT_TRUE(watcher.Watch({"demo%.%"}));
    CCsfConnection writer(5000);
    ASSERT_TRUE(writer.Connect(m_Server->SocketHostPath()));
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(
            writer.Set({{"", "demoName", ".0", "v" + std::to_string(i)}, {"", "demoSecret", ".0", "s"}}));
    ASSERT_TRUE(writer.Set({{"", "demoMode", ".0", "2"}}));
    for (int i = 0; i < 50; ++i)
    {
        CsfEvent event;
        ASSERT_EQ(watcher.NextEvent(event, 5000), 1) << watcher.LastError();
        EXPECT_EQ(event.name, "demoName");  // the secret's events never come
        // The numbers have to run from v0 to v49 without a gap, a repeat or a swap.
        EXPECT_EQ(event.newValue, "v" + std::to_string(i));
    }
    CsfEvent last;
    ASSERT_EQ(watcher.NextEvent(last, 5000), 1);
    // The mode was written last. Its event coming straight after v49 shows that nothing else was
    // queued in between.
    EXPECT_EQ(last.name, "demoMode");
    EXPECT_EQ(last.newValue, "2");
}

TEST(CsfServerOptions, BadOptionsEndWithUsageAndStatusTwo)
{
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program; the
    // last argument is matched against what the child prints to standard error.
    EXPECT_EXIT(CServerOpts::FromArgs({"--frobnicate"}), ::testing::ExitedWithCode(2), "frobnicate");
    EXPECT_EXIT(CServerOpts::FromArgs({"--root", "/no/such/folder"}), ::testing::ExitedWithCode(2), "root");
    EXPECT_EXIT(CServerOpts::FromArgs({"--help"}), ::testing::ExitedWithCode(0), "");
    CServerOpts options =
        CServerOpts::FromArgs({"--socket", "/run/x.sock", "--daemon", "--pid-file", "/run/q.pid"});
    EXPECT_EQ(options.m_SocketPath, "/run/x.sock");
    EXPECT_TRUE(options.m_Daemonize);
    EXPECT_EQ(options.m_PidFile, "/run/q.pid");
    EXPECT_FALSE(options.m_Simulated) << "models only when told so";
    // Device models never stand in for the machine's own file tree.
    EXPECT_EXIT(CServerOpts::FromArgs({"--simulated"}), ::testing::ExitedWithCode(2),
                "--simulated needs a board root");
    // "//" is the machine's own root spelled differently, so it is refused just as a missing root
    // is.
    EXPECT_EXIT(CServerOpts::FromArgs({"--simulated", "--root", "//"}), ::testing::ExitedWithCode(2),
                "--simulated needs a board root");
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/csfopts-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    EXPECT_TRUE(CServerOpts::FromArgs({"--root", pattern, "--simulated"}).m_Simulated);
    // The options above made the temporary folder the process's root, so it is set back before the
    // folder is deleted.
    ASSERT_TRUE(XP::CRootDir::Set("/"));
    fs::remove_all(pattern);
}

TEST(CsfServerLogConfig, MissingOrBrokenFilesFallBackToTheConsole)
{
    TempFolder folder("csflog");
    const std::string dir = folder.Path();
    // Names a level that does not exist and an appender of an unknown kind, so the file is there
    // but cannot be used.
    std::ofstream(dir + "/broken.init")
        << "log4cpp.rootCategory=NOSUCHLEVEL, nowhere\nlog4cpp.appender.nowhere=Bogus\n";
    std::ofstream(dir + "/good.init")
        << "log4cpp.rootCategory=INFO, A\nlog4cpp.appender.A=org.apache.log4cpp.FileAppender\n"
           "log4cpp.appender.A.fileName="
        << dir << "/out.log\nlog4cpp.appender.A.layout=org.apache.log4cpp.BasicLayout\n";
    EXPECT_FALSE(CDebugLogConfig(dir + "/missing.init").IsLoaded());
    EXPECT_FALSE(CDebugLogConfig(dir + "/broken.init").IsLoaded());
    EXPECT_TRUE(CDebugLogConfig(dir + "/good.init").IsLoaded());
    // The good configuration attached a file appender to the root category, which is shared by the
    // whole process. Removing it closes the file before the folder goes and keeps later tests from
    // logging there.
    log4cpp::Category::getRoot().removeAllAppenders();
}

// With rooted file appenders (a daemon on a board root) they write under the root, whatever names the
// configuration gives them (the process's standard streams excepted); a name that leaves the root, or a file
// appender without a name (log4cpp would pick one in the working folder), keeps the configuration out.
TEST(CsfServerLogConfig, FileAppendersWriteUnderTheBoardRoot)
{
    TestBoardRoot board(TestBoardRoot::Tree_e::Empty, "csflogroot");
    const std::string root = board.Root();
    // The process id keeps the name unique, so finding it in the machine's real /var/log later on
    // can only mean that this test wrote there.
    const std::string name = "qvl-logtest-" + std::to_string(::getpid());
    fs::create_directories(root + "/var/log");
    fs::create_directories(root + "/etc");
    // Three appenders for three cases: F with a full class name, R with a short one plus blanks
    // around the equals sign and a trailing comment, and S on a standard stream, which is not
    // moved under the root.
    std::ofstream(root + "/etc/log.init") << "log4cpp.rootCategory=INFO, F, R, S\n"
                                             "log4cpp.appender.S=FileAppender\n"
                                             "log4cpp.appender.S.fileName=/dev/stderr\n"
                                             "log4cpp.appender.S.layout=BasicLayout\n"
                                             "log4cpp.appender.F=org.apache.log4cpp.FileAppender\n"
                                             "log4cpp.appender.F.fileName=/var/log/"
                                          << name
                                          << ".log\n"
                                             "log4cpp.appender.F.layout=org.apache.log4cpp.BasicLayout\n"
                                             "log4cpp.appender.R=RollingFileAppender\n"
                                             "log4cpp.appender.R.fileName = /var/log/"
                                          << name
                                          << "-rolling.log  # a comment\n"
                                             "log4cpp.appender.R.layout=BasicLayout\n";
    std::ofstream(root + "/etc/nofile.init")
        << "log4cpp.rootCategory=INFO, N\nlog4cpp.appender.N=FileAppender\n"
           "log4cpp.appender.N.layout=BasicLayout\n";
    std::ofstream(root + "/etc/escape.init")
        << "log4cpp.rootCategory=INFO, E\nlog4cpp.appender.E=FileAppender\n"
           "log4cpp.appender.E.fileName=../../"
        << name << ".log\n";
    CDebugLogConfig::Policy_t rooted;
    rooted.rootFileAppenders = true;
    // The path of the configuration itself is taken under the board root too: /etc/nofile.init is
    // the file written there above.
    EXPECT_FALSE(CDebugLogConfig("/etc/nofile.init", rooted).IsLoaded());
    EXPECT_FALSE(CDebugLogConfig("/etc/escape.init", rooted).IsLoaded());
    // A log left readable by everyone is brought in line; a new one is made private.
    std::ofstream(root + "/var/log/" + name + ".log") << "older lines\n";
    // Sets the older log to 0644, so the check for 0640 below shows that an existing file is
    // changed and not only a new one made that way.
    ASSERT_EQ(::chmod((root + "/var/log/" + name + ".log").c_str(), 0644), 0);
    EXPECT_TRUE(CDebugLogConfig("/etc/log.init", rooted).IsLoaded());
    for (const std::string& file : {name + ".log", name + "-rolling.log"})
    {
        struct stat info
        {
        };
        ASSERT_EQ(::stat((root + "/var/log/" + file).c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_mode & 0777, 0640u) << file;
    }
    // The category has no appenders of its own and passes the line up to the root category, whose
    // INFO level lets it through to the files.
    log4cpp::Category::getInstance("csf.test.logroot").info("written inside the root");
    EXPECT_FALSE(fs::exists(root + "/dev/stderr")) << "the standard streams are the process's own";
    log4cpp::Category::getRoot().removeAllAppenders();  // closes the files
    for (const std::string& file : {name + ".log", name + "-rolling.log"})
    {
        std::ifstream in(root + "/var/log/" + file);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("written inside the root"), std::string::npos) << file;
        // Looks at the machine's own /var/log: the name from the configuration must not have been
        // used as it stands.
        EXPECT_FALSE(fs::exists("/var/log/" + file)) << file;
        // Leaves nothing behind on the machine should the check above fail.
        fs::remove("/var/log/" + file);
    }
}

TEST(CsfNetworkInterface, LinkStateAndAddressesOfThisNamespace)
{
    EXPECT_EQ(CNetworkInterface::GetInterfaceLinkStatus("lo"), 1);
    // The loopback device has no hardware address, and Linux reports it as zeros.
    EXPECT_EQ(CNetworkInterface::GetInterfaceMacAddress("lo"), "00:00:00:00:00:00");
    std::string address, mask;
    ASSERT_TRUE(CNetworkInterface::GetInterfaceAddress("lo", address, mask));
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(mask, "255.0.0.0");
    // An unknown name, one with a slash, which no Linux interface name may contain, an empty one,
    // and one beyond the 16 bytes of IFNAMSIZ. Each gets the failure value of its method: -1, an
    // empty text or false.
    for (const char* bad : {"nosuch0", "../lo", "", "a-name-longer-than-ifnamsiz"})
    {
        EXPECT_EQ(CNetworkInterface::GetInterfaceLinkStatus(bad), -1) << bad;
        EXPECT_EQ(CNetworkInterface::GetInterfaceMacAddress(bad), "") << bad;
        EXPECT_FALSE(CNetworkInterface::GetInterfaceAddress(bad, address, mask)) << bad;
    }
}

}  // namespace
