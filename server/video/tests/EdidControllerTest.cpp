// The EDID library in process on the simulated board under the manual clock: start-up listing
// and restore, apply and delete from rows, failed programming, uploads, ApplyEdid, the display
// copy and downloads from a loopback HTTP server through the board's wget.
#include "video/EdidController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "csf/CServerDataEngine.h"
#include "csf/IManagedEventSink.h"
#include "sim/SimBoard.h"
#include "sim/models/SimLt8668sx.h"
#include "sim/models/SimLt9611uxc.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/TempFolder.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"
#include "video/tests/EdidBuilder.h"
#include "xp/CDirectory.h"
#include "xp/CFs.h"

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr uint32_t EDID_FLASH = 0x070000;
const std::string INSTANCE = ".1";
const std::string UPLOAD_ROW = CSF::COid::Str2Oid("Edid", false);

std::string Row(unsigned group, const std::string& name)
{
    return INSTANCE + "." + std::to_string(group) + CSF::COid::Str2Oid(name, false);
}

Bytes ReadHost(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteHost(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Counts the notices of one variable, repeated values included.
class NoticeCounter : public CSF::IManagedEventSink
{
public:
    void HandleEvent(const std::string&, const CSF::COid&, const std::string&, const std::string& newVal,
                     const CSF::CParam&) override
    {
        if (newVal == "1")
        {
            ++count;
        }
    }
    std::atomic<unsigned> count{0};
};

class EdidControllerTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        if (m_Bench)
        {
            static_cast<void>(m_Bench->Engine().UnsubscribeVar("edidUpdateFlag", &m_Updates, INSTANCE));
        }
        m_Edid.reset();
        if (m_Chip)
        {
            m_Chip->Flash().SetProgramsIgnored(false);
            m_Chip->Flash().SetStuckBits(EDID_FLASH + 10, 0);
        }
        m_Bench.reset();
    }

    // The bench in the unit mode; `before` runs once the board root exists, before the library
    // starts.
    void Build(UnitMode_e mode, const std::function<void()>& before = {})
    {
        m_Bench = std::make_unique<ControllerTestBench>(ControllerTestBench::Options{mode, ""});
        m_Chip = m_Bench->Board().ModelAs<SimLt8668sx>("lt8668sx");
        m_Display = m_Bench->Board().ModelAs<SimLt9611uxc>("lt9611uxc");
        ASSERT_TRUE(m_Chip && m_Display);
        m_Chip->Flash().Load(EDID_FLASH, Bytes(256, 0xFF));
        if (before)
        {
            before();
        }
        static_cast<void>(BenchDrivers());
        m_Bench->StartClock();
        ASSERT_TRUE(m_Bench->Engine().SubscribeVar("edidUpdateFlag", &m_Updates, INSTANCE).Success());
        Start();
    }
    void Start()
    {
        BoardDrivers& drivers = BenchDrivers();
        m_Edid = std::make_unique<EdidController>(CSF::COid(INSTANCE), m_Bench->Server(), m_Bench->Schedule(),
                                                  drivers.Lt8668sx(), drivers.Lt9611uxc());
        ASSERT_TRUE(m_Bench->Settle());
    }

    std::string Host(const std::string& unitPath) const { return m_Bench->Root() + unitPath; }
    Bytes Flash() const { return m_Chip->Flash().Read(EDID_FLASH, 256); }
    std::string Get(const std::string& name, const std::string& instance = INSTANCE)
    {
        return m_Bench->Get(name, instance);
    }
    void Operation(const std::string& name, const std::string& value)
    {
        ASSERT_TRUE(m_Bench->ClientSet({{name, INSTANCE, value}}).Success()) << name;
        ASSERT_TRUE(m_Bench->Settle());
    }
    // A client upload: the file in "/mnt/upload/", its name, then uploadProcessFile = 1.
    void Upload(const std::string& fileName, const Bytes& bytes)
    {
        WriteHost(Host("/mnt/upload/" + fileName), bytes);
        m_Bench->Set("uploadFilePath", UPLOAD_ROW, "/mnt/upload/" + fileName);
        ASSERT_TRUE(m_Bench
                        ->ClientSet({{"uploadFileName", UPLOAD_ROW, fileName},
                                     {"uploadProcessFile", UPLOAD_ROW, "1"}})
                        .Success());
        ASSERT_TRUE(m_Bench->Settle());
    }
    Bytes BoardFile(const std::string& unitPath) const { return ReadHost(Host(unitPath)); }
    // ApplyEdid as another thread calls it, here the schedule's: chip programming waits on the
    // manual clock, which only moves while the bench settles.
    bool ApplyFromPath(const std::string& path)
    {
        bool applied = false;
        m_Bench->Schedule().AddEvent(XP::CSchedule::Functor_t([&] { applied = m_Edid->ApplyEdid(path); }), 0);
        EXPECT_TRUE(m_Bench->Settle());
        return applied;
    }

    std::unique_ptr<ControllerTestBench> m_Bench;
    SimLt8668sx* m_Chip = nullptr;
    SimLt9611uxc* m_Display = nullptr;
    NoticeCounter m_Updates;
    std::unique_ptr<EdidController> m_Edid;
};

const std::string DEFAULT_ROW = Row(0, "default");
const std::string FHD = "fhd-1920x1080p60";
const std::string FHD_ROW = Row(1, FHD);

TEST_F(EdidControllerTest, StartListsTheFoldersAndProgramsTheDefault)
{
    Build(UNIT_MODE_TRANSMITTER);
    EXPECT_EQ(Get("edidHandleEventState"), "3");
    EXPECT_EQ(Get("edidLastAppliedEdid"), DEFAULT_ROW);
    EXPECT_EQ(Flash(), BoardFile("/srv/edid/default/default.bin"));
    EXPECT_EQ(m_Updates.count, 1u);

    struct Expected
    {
        std::string row, name, video, maker, code, product, audio, hdr;
    };
    const std::vector<Expected> rows = {
        {DEFAULT_ROW, "default", "1920x1080p 60Hz", "ABC", "1234", "ABC MONITOR", "AC3 6ch", "HDR"},
        {FHD_ROW, FHD, "1920x1080p 60Hz", "ABC", "4002", "FHD STEREO", "LPCM 2ch", "Non-HDR"},
        {Row(1, "uhd-3840x2160p60-hdr"), "uhd-3840x2160p60-hdr", "3840x2160p 60Hz", "ABC", "4001", "UHD HDR",
         "AC3 6ch", "HDR"},
        {Row(1, "hd-1280x720p60"), "hd-1280x720p60", "1280x720p 60Hz", "ABC", "4003", "HD PANEL", "--",
         "Non-HDR"},
    };
    for (const Expected& e : rows)
    {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(Get("edidinfolistFileName", e.row), e.name);
        EXPECT_EQ(Get("edidinfolistVideoFormat", e.row), e.video);
        EXPECT_EQ(Get("edidinfolistManufacturerName", e.row), e.maker);
        EXPECT_EQ(Get("edidinfolistProductCode", e.row), e.code);
        EXPECT_EQ(Get("edidinfolistProductName", e.row), e.product);
        EXPECT_EQ(Get("edidinfolistAudioInfo", e.row), e.audio);
        EXPECT_EQ(Get("edidinfolistHdrSupport", e.row), e.hdr);
    }
}

TEST_F(EdidControllerTest, NamesThatAreNotEdidFilesAreNotListedAndStaleCopiesGo)
{
    const Bytes edid = EdidBuilder().Bytes();
    Build(UNIT_MODE_TRANSMITTER,
          [&]
          {
              WriteHost(Host("/srv/edid/upload/UPPER.BIN"), edid);
              WriteHost(Host("/srv/edid/upload/old.bin.bak"), edid);
              WriteHost(Host("/srv/edid/upload/kept.bin"), edid);
              WriteHost(Host("/srv/edid/copy/stale.bin"), edid);
              WriteHost(Host("/srv/edid/copy/Loop_through__X_.bin"), edid);
              m_Bench->Set("edidLastAppliedEdid", INSTANCE, Row(2, "Loop through (X)"));
              // The chip holds it already: nothing to program at start.
              m_Chip->Flash().Load(EDID_FLASH, edid);
          });
    EXPECT_EQ(Get("edidinfolistFileName", Row(3, "kept")), "kept");
    EXPECT_EQ(Get("edidinfolistFileName", Row(3, "UPPER")), "");
    EXPECT_EQ(Get("edidinfolistFileName", Row(3, "old.bin")), "");
    EXPECT_FALSE(XP::CFs::FsNodeExists("/srv/edid/copy/stale.bin"));
    // The applied copy stays, listed under the name it was applied with.
    EXPECT_TRUE(XP::CFs::IsPlainFile("/srv/edid/copy/Loop_through__X_.bin"));
    EXPECT_EQ(Get("edidinfolistFileName", Row(2, "Loop through (X)")), "Loop through (X)");
}

TEST_F(EdidControllerTest, ApplyAndDeleteRows)
{
    Build(UNIT_MODE_TRANSMITTER);
    const LogCapture log("qvl.edidController");
    const unsigned updates = m_Updates.count;

    Operation("edidApplyEdid", FHD_ROW);
    EXPECT_EQ(Flash(), BoardFile("/srv/edid/pre-defined/" + FHD + ".bin"));
    EXPECT_EQ(Get("edidHandleEventState"), "3");
    EXPECT_EQ(Get("edidLastAppliedEdid"), FHD_ROW);
    EXPECT_EQ(m_Updates.count, updates + 1);

    struct Case
    {
        const char* what;
        const char* operation;
        std::string row;
        const char* line;
    };
    const std::vector<Case> refused = {
        {"group 7", "edidApplyEdid", INSTANCE + ".7" + CSF::COid::Str2Oid(FHD, false), "Edid's inst invalid"},
        {"missing row", "edidApplyEdid", Row(3, "nothing"), "Edid file not exist"},
        {"delete pre-defined", "edidDeleteEdid", FHD_ROW, "HandleDeleteEdid(): Wrong edid path selected."},
        {"delete missing upload", "edidDeleteEdid", Row(3, "nothing"),
         "HandleDeleteEdid(): Wrong edid path selected."},
    };
    for (const Case& c : refused)
    {
        SCOPED_TRACE(c.what);
        m_Chip->Flash().ClearOperations();
        Operation(c.operation, c.row);
        EXPECT_EQ(Get("edidHandleEventState"), "2");
        EXPECT_TRUE(m_Chip->Flash().Operations().empty());
        EXPECT_TRUE(log.Contains(c.line));
    }
    EXPECT_EQ(Get("edidLastAppliedEdid"), FHD_ROW);
    EXPECT_TRUE(XP::CFs::IsPlainFile("/srv/edid/pre-defined/" + FHD + ".bin"));
}

TEST_F(EdidControllerTest, FailedProgrammingRestoresTheDefault)
{
    Build(UNIT_MODE_TRANSMITTER);
    // A worn cell that the chosen EDID needs set and the default does not (product code byte).
    m_Chip->Flash().SetStuckBits(EDID_FLASH + 10, 0x02);
    Operation("edidApplyEdid", FHD_ROW);
    EXPECT_EQ(Get("edidHandleEventState"), "3");
    EXPECT_EQ(Get("edidLastAppliedEdid"), DEFAULT_ROW);
    EXPECT_EQ(Flash(), BoardFile("/srv/edid/default/default.bin"));

    // Nothing can be programmed: the restore fails too and the next start tries the default.
    m_Chip->Flash().SetProgramsIgnored(true);
    Operation("edidApplyEdid", FHD_ROW);
    EXPECT_EQ(Get("edidHandleEventState"), "2");
    EXPECT_EQ(Get("edidLastAppliedEdid"), "");
}

TEST_F(EdidControllerTest, Uploads)
{
    Build(UNIT_MODE_TRANSMITTER);
    const Bytes monitor = EdidBuilder().ProductCode(0x5678).Bytes();
    Upload("monitor.bin", monitor);
    EXPECT_EQ(Get("uploadFileStatus", UPLOAD_ROW), "1");
    EXPECT_EQ(Get("edidinfolistProductCode", Row(3, "monitor")), "5678");
    EXPECT_EQ(BoardFile("/srv/edid/upload/monitor.bin"), monitor);
    EXPECT_FALSE(XP::CFs::FsNodeExists("/mnt/upload/monitor.bin"));
    EXPECT_EQ(Get("edidLastAppliedEdid"), DEFAULT_ROW);  // an upload is not applied

    Bytes claimsExtension = EdidBuilder().BaseOnly().Bytes();
    claimsExtension[126] = 1;
    claimsExtension[127] -= 1;
    struct Case
    {
        const char* what;
        std::string file;
        Bytes bytes;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"same name", "monitor.bin", EdidBuilder().Bytes(), "8"},
        {"128 bytes claiming an extension", "bad.bin", claimsExtension, "4"},
        {"empty", "empty.bin", {}, "4"},
        {"300 bytes", "big.bin", Bytes(300, 0), "4"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Upload(c.file, c.bytes);
        EXPECT_EQ(Get("uploadFileStatus", UPLOAD_ROW), c.status);
        EXPECT_FALSE(XP::CFs::FsNodeExists("/mnt/upload/" + c.file));
    }
    EXPECT_EQ(BoardFile("/srv/edid/upload/monitor.bin"), monitor);

    // A link in the upload folder is neither followed nor deleted.
    WriteHost(Host("/srv/edid/target.bin"), monitor);
    ASSERT_TRUE(XP::CFs::SymLink("/srv/edid/target.bin", "/mnt/upload/link.bin"));
    m_Bench->Set("uploadFilePath", UPLOAD_ROW, "/mnt/upload/link.bin");
    ASSERT_TRUE(
        m_Bench
            ->ClientSet({{"uploadFileName", UPLOAD_ROW, "link.bin"}, {"uploadProcessFile", UPLOAD_ROW, "1"}})
            .Success());
    ASSERT_TRUE(m_Bench->Settle());
    EXPECT_EQ(Get("uploadFileStatus", UPLOAD_ROW), "5");
    EXPECT_TRUE(XP::CFs::FsNodeExists("/mnt/upload/link.bin"));
    EXPECT_TRUE(XP::CFs::IsPlainFile("/srv/edid/target.bin"));

    // Deleting the applied upload restores the default.
    Operation("edidApplyEdid", Row(3, "monitor"));
    EXPECT_EQ(Get("edidLastAppliedEdid"), Row(3, "monitor"));
    Operation("edidDeleteEdid", Row(3, "monitor"));
    EXPECT_FALSE(XP::CFs::FsNodeExists("/srv/edid/upload/monitor.bin"));
    EXPECT_EQ(Get("edidinfolistFileName", Row(3, "monitor")), "");
    EXPECT_EQ(Get("edidLastAppliedEdid"), DEFAULT_ROW);
    EXPECT_EQ(Get("edidHandleEventState"), "3");
}

TEST_F(EdidControllerTest, ApplyEdidFromAPath)
{
    Build(UNIT_MODE_TRANSMITTER);
    const Bytes nmos = EdidBuilder().ProductCode(0x0042).Bytes();
    WriteHost(Host("/tmp/Panel (A).bin"), nmos);
    EXPECT_TRUE(ApplyFromPath("/tmp/Panel (A).bin"));
    EXPECT_EQ(BoardFile("/srv/edid/copy/Panel__A_.bin"), nmos);
    EXPECT_EQ(Flash(), nmos);
    EXPECT_EQ(Get("edidLastAppliedEdid"), Row(2, "Panel (A)"));
    EXPECT_EQ(Get("edidinfolistProductCode", Row(2, "Panel (A)")), "0042");

    WriteHost(Host("/tmp/.hidden.bin"), nmos);
    WriteHost(Host("/tmp/bad.bin"), Bytes(129, 0));
    for (const char* path : {"", "/tmp/", "/tmp/..", "/tmp/.hidden.bin", "/tmp/missing.bin", "/tmp/bad.bin"})
    {
        SCOPED_TRACE(path);
        m_Chip->Flash().ClearOperations();
        EXPECT_FALSE(ApplyFromPath(path));
        EXPECT_TRUE(m_Chip->Flash().Operations().empty());
    }
    EXPECT_EQ(Get("edidLastAppliedEdid"), Row(2, "Panel (A)"));
}

TEST_F(EdidControllerTest, DisplayCopyOnHotPlug)
{
    Build(UNIT_MODE_TRANSMITTER);
    const LogCapture log("qvl.edidController");
    // No audio and no HDR: the name holds maker, code and format only.
    m_Display->SetDisplayEdid(EdidBuilder().Blocks({{0xE2, 0x00, 0x40}}).CtaFlags(0x01).Bytes());
    const std::string name = "Loop through (ABC-1234 1920x1080p 60Hz)";
    for (int plug = 0; plug < 2; ++plug)
    {
        SCOPED_TRACE(plug);
        m_Bench->Set("hdmioutputHpdFlag", INSTANCE, "1");
        ASSERT_TRUE(m_Bench->Settle());
        EXPECT_EQ(Get("edidinfolistFileName", Row(2, name)), name);
        EXPECT_TRUE(XP::CFs::IsPlainFile("/srv/edid/copy/Loop_through__ABC-1234_1920x1080p_60Hz_.bin"));
    }
    EXPECT_EQ(log.Count("SaveEdidFile(): Save new edid file"), 1u);

    // A new display replaces the copy that is not applied.
    m_Display->SetDisplayEdid(EdidBuilder().ProductCode(0x9999).Bytes());
    m_Bench->Set("hdmioutputHpdFlag", INSTANCE, "1");
    ASSERT_TRUE(m_Bench->Settle());
    EXPECT_EQ(Get("edidinfolistFileName", Row(2, name)), "");
    EXPECT_FALSE(XP::CFs::FsNodeExists("/srv/edid/copy/Loop_through__ABC-1234_1920x1080p_60Hz_.bin"));
    EXPECT_EQ(Get("edidinfolistFileName", Row(2, "Loop through (ABC-9999 1920x1080p 60Hz AC3 6ch HDR)")),
              "Loop through (ABC-9999 1920x1080p 60Hz AC3 6ch HDR)");
    EXPECT_EQ(Get("edidLastAppliedEdid"), DEFAULT_ROW);  // never applied by the library
}

TEST_F(EdidControllerTest, RestartKeepsOrReappliesTheLastApplied)
{
    Build(UNIT_MODE_TRANSMITTER);
    Operation("edidApplyEdid", FHD_ROW);
    m_Edid.reset();

    // Same product code in the chip: nothing programmed.
    m_Chip->Flash().ClearOperations();
    Start();
    EXPECT_TRUE(m_Chip->Flash().Operations().empty());
    m_Edid.reset();

    // The chip holds another EDID: the last applied row is programmed again.
    m_Chip->Flash().Load(EDID_FLASH, BoardFile("/srv/edid/default/default.bin"));
    Start();
    EXPECT_EQ(Flash(), BoardFile("/srv/edid/pre-defined/" + FHD + ".bin"));
}

TEST_F(EdidControllerTest, ReceiverRefusesRowOperations)
{
    Build(UNIT_MODE_RECEIVER);
    const LogCapture log("qvl.edidController");
    EXPECT_EQ(Get("edidLastAppliedEdid"), DEFAULT_ROW);
    EXPECT_EQ(Get("edidinfolistFileName", FHD_ROW), "");  // not listed
    ASSERT_TRUE(m_Bench->ClientSet({{"edidApplyEdid", INSTANCE, DEFAULT_ROW}}).Success());
    ASSERT_TRUE(m_Bench->Settle());
    EXPECT_TRUE(log.Contains("ExecuteOp() No handler registered for op: edidApplyEdid"));
}

// --- Downloads -----------------------------------------------------------------------------------

TEST_F(EdidControllerTest, DownloadFirstAlternativeToArriveIsListedAndApplied)
{
    const TempFolder served("qvl-edid-http");
    const Bytes monitor = EdidBuilder().ProductCode(0x7777).Bytes();
    WriteHost(served.Path() + "/monitor.bin", monitor);
    const LoopbackHttpServer http(served.Path());
    Build(UNIT_MODE_TRANSMITTER);
    const LogCapture log("qvl.edidController");

    // Port 9 on loopback: nothing listens, the first alternative fails at once. Its password
    // never reaches a log.
    const std::string location =
        "http://{user:secret@127.0.0.1:9,127.0.0.1:" + std::to_string(http.Port()) + "}/monitor.bin";
    ASSERT_TRUE(m_Bench->ClientSet({{"edidRemoteFtpPath", INSTANCE, location}}).Success());
    // The worker programs the chip on its own thread, waiting on the manual clock: move it.
    ASSERT_TRUE(Eventually(
        [this] { return m_Bench->Advance(100) && Get("edidLastAppliedEdid") == Row(3, "monitor"); },
        std::chrono::seconds(20)));
    EXPECT_EQ(Flash(), monitor);
    EXPECT_EQ(Get("edidinfolistProductCode", Row(3, "monitor")), "7777");

    // Quotes, spaces and a command substitution in the URL reach wget as one argument and are
    // fetched as they are: a shell would have replaced "$(id)" and missed the file.
    const std::string odd = "it's a \"monitor\" $(id)";
    const Bytes oddBytes = EdidBuilder().ProductCode(0x0DD0).Bytes();
    WriteHost(served.Path() + "/" + odd + ".bin", oddBytes);
    ASSERT_TRUE(m_Bench->ClientSet({{"edidRemoteFtpPath", INSTANCE, http.Url(odd + ".bin")}}).Success());
    ASSERT_TRUE(Eventually([&] { return m_Bench->Advance(100) && Get("edidLastAppliedEdid") == Row(3, odd); },
                           std::chrono::seconds(20)));
    EXPECT_EQ(Flash(), oddBytes);
    EXPECT_EQ(BoardFile("/srv/edid/upload/it_s_a__monitor____id_.bin"), oddBytes);
    m_Edid.reset();  // waits for the workers
    EXPECT_EQ(log.Count("Get the remote ftp file failed."), 1u);
    EXPECT_EQ(log.Count("secret"), 0u);
    // No temporary file is left behind.
    XP::CDirectory folder;
    ASSERT_TRUE(folder.Open("/mnt/upload"));
    for (std::string name = folder.GetNextFile(); !name.empty(); name = folder.GetNextFile())
    {
        EXPECT_EQ(name.rfind(".edid-", 0), std::string::npos) << name;
    }
}

TEST_F(EdidControllerTest, DownloadsRefusedWithoutFetching)
{
    Build(UNIT_MODE_TRANSMITTER);
    const LogCapture log("qvl.edidController");
    // A URL without a path names no file: its host part (here with a password) is not a name.
    for (const char* location : {"file:///etc/passwd", "http://127.0.0.1:9/", "http://127.0.0.1:9/..",
                                 "-O/etc/passwd http://x/monitor.bin", "http://user:secret@127.0.0.1:9"})
    {
        SCOPED_TRACE(location);
        ASSERT_TRUE(m_Bench->ClientSet({{"edidRemoteFtpPath", INSTANCE, location}}).Success());
    }
    EXPECT_TRUE(Eventually([&log] { return log.Count("not fetched") + log.Count("names no file") == 5; }));
    m_Edid.reset();
    EXPECT_EQ(log.Count("cmd: "), 0u);
    EXPECT_EQ(log.Count("secret"), 0u);
}

}  // namespace
