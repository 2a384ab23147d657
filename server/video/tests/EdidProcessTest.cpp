// The EDID library of quorvaled on a fresh simulated board, driven as a user drives it: qvlctl
// for the operations, uploads through the upload row, downloads from loopback HTTP servers, the
// display's EDID and hot plugs through the simulation's control socket; what the receiver chip's
// flash holds read back from the chip model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "csf/COid.h"
#include "csfclient/CCsfConnection.h"
#include "sim/SimControlClient.h"
#include "testing/Eventually.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/TempFolder.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"
#include "testing/system/VariableWatcher.h"
#include "video/tests/EdidBuilder.h"

using CSF::CDaemonHarness;

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr unsigned EDID_FLASH = 0x070000;
const std::string UPLOAD_ROW = CSF::COid::Str2Oid("Edid", false);
const std::string FHD = "fhd-1920x1080p60";
const std::string HD = "hd-1280x720p60";

std::string Row(unsigned group, const std::string& name)
{
    return ".1." + std::to_string(group) + CSF::COid::Str2Oid(name, false);
}

const std::string DEFAULT_ROW = Row(0, "default");

Bytes ReadHost(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteHost(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

using Watcher = VariableWatcher;

class EdidProcessTest : public ::testing::Test
{
protected:
    // Starts the unit; `prepare` lays files on the board first.
    void Start(bool transmitter, const std::function<void(const std::string&)>& prepare = {})
    {
        CDaemonHarness::Options options;
        options.daemonPath = QVL_DAEMON_PATH;
        options.prepareBoard = prepare;
        ASSERT_TRUE(m_Daemon.Start(options)) << m_Daemon.Log();
        if (transmitter)
        {
            ASSERT_TRUE(m_Daemon.BecomeTransmitter()) << m_Daemon.Log();
        }
        ASSERT_TRUE(m_Sim.ConnectRoot(m_Daemon.Root(), 30000));
        // A fresh unit has applied nothing, and the simulated chip comes up blank: either way
        // the default is programmed, the last state written 3.
        const Bytes defaultEdid = ReadHost(Host("/srv/edid/default/default.bin"));
        ASSERT_TRUE(EventuallyFromProcess(
            [&] { return Flash() == defaultEdid && m_Daemon.Get("edidHandleEventState.1") == "3"; }))
            << m_Daemon.Log();
        EXPECT_TRUE(m_Daemon.Reaches("edidLastAppliedEdid.1", DEFAULT_ROW));
        m_States = std::make_unique<Watcher>(m_Daemon, "edidHandleEventState");
        m_Updates = std::make_unique<Watcher>(m_Daemon, "edidUpdateFlag");
        m_Status = std::make_unique<Watcher>(m_Daemon, "uploadFileStatus");
        // A watch made just after a write may still be told of it.
        m_States->Drain();
        m_Updates->Drain();
        m_Status->Drain();
    }

    // An operation of the group "Edid" and the states the library then goes through. The
    // library writes the final state before edidLastAppliedEdid: wait for that with Reaches.
    std::vector<std::string> Operation(const std::string& label, const std::string& value, size_t states)
    {
        EXPECT_TRUE(m_Daemon.Set({label + ".1=" + value}));
        return m_States->Next(states);
    }

    // A file received by the upload service, then processed: the status the library answers.
    std::string Upload(const std::string& file, const Bytes& bytes)
    {
        WriteHost(Host("/mnt/upload/" + file), bytes);
        EXPECT_TRUE(m_Daemon.Set({"uploadFileName" + UPLOAD_ROW + "=" + file}));
        EXPECT_TRUE(m_Daemon.Set({"uploadProcessFile" + UPLOAD_ROW + "=1"}));
        const std::vector<std::string> status = m_Status->Next(1);
        return status.empty() ? "<none>" : status[0];
    }

    Bytes Flash()
    {
        nlohmann::json reply;
        EXPECT_TRUE(m_Sim.Call(
            {{"model", "lt8668sx"}, {"op", "flash.read"}, {"address", EDID_FLASH}, {"length", 256}}, &reply))
            << reply.dump();
        return reply.value("data", Bytes());
    }
    // A worn cell of the EDID's product code: the bits of mask read as 0.
    void StuckProductCodeBits(unsigned mask)
    {
        ASSERT_TRUE(m_Sim.Call(
            {{"model", "lt8668sx"}, {"op", "flash.stuck"}, {"address", EDID_FLASH + 10}, {"mask", mask}}));
    }

    // Every row of the list: row OID -> file name.
    std::map<std::string, std::string> Rows()
    {
        std::vector<CSF::CsfVar> vars;
        EXPECT_TRUE(m_Daemon.Client().Get({"edidinfolistFileName.%"}, vars)) << m_Daemon.Client().LastError();
        std::map<std::string, std::string> rows;
        for (const CSF::CsfVar& var : vars)
        {
            rows[var.instance] = var.value;
        }
        return rows;
    }
    // The rows the folders hold: every ".bin" file.
    std::map<std::string, std::string> FolderRows()
    {
        const char* const folders[] = {"default", "pre-defined", "copy", "upload"};
        std::map<std::string, std::string> rows;
        for (unsigned group = 0; group < 4; ++group)
        {
            for (const auto& entry : std::filesystem::directory_iterator(Host("/srv/edid/") + folders[group]))
            {
                if (entry.path().extension() == ".bin")
                {
                    const std::string name = entry.path().stem().string();
                    rows[Row(group, name)] = name;
                }
            }
        }
        return rows;
    }

    std::string Host(const std::string& path) const { return m_Daemon.Root() + path; }
    size_t LogCount(const std::string& text) const { return m_Daemon.LogCount(text); }
    // Serves `bytes` as "monitor.bin" from a loopback HTTP server.
    std::string ServeMonitor(const Bytes& bytes)
    {
        m_Served = std::make_unique<TempFolder>("qvl-edid-http");
        WriteHost(m_Served->Path() + "/monitor.bin", bytes);
        m_Http = std::make_unique<LoopbackHttpServer>(m_Served->Path());
        return m_Http->Url("monitor.bin");
    }

    std::unique_ptr<TempFolder> m_Served;
    std::unique_ptr<LoopbackHttpServer> m_Http;
    CDaemonHarness m_Daemon;
    SimControlClient m_Sim;
    std::unique_ptr<Watcher> m_States;
    std::unique_ptr<Watcher> m_Updates;
    std::unique_ptr<Watcher> m_Status;
};

// Listing, applying, refusals, failed programming, uploads and deleting on a transmitter.
TEST_F(EdidProcessTest, TransmitterLibrary)
{
    ASSERT_NO_FATAL_FAILURE(
        Start(true,
              [](const std::string& root)
              {
                  const std::string predefined = root + "/srv/edid/pre-defined/";
                  std::filesystem::copy_file(predefined + FHD + ".bin", predefined + "upper.BIN");
                  std::filesystem::copy_file(predefined + FHD + ".bin", predefined + "x.bin.bak");
              }));
    const std::map<std::string, std::string> rows = Rows();
    EXPECT_EQ(rows, FolderRows());
    EXPECT_EQ(rows.size(), 4u) << "default and three pre-defined; not \".BIN\" nor \".bin.bak\"";
    const std::pair<const char*, const char*> columns[] = {
        {"edidinfolistFileName", "fhd-1920x1080p60"}, {"edidinfolistVideoFormat", "1920x1080p 60Hz"},
        {"edidinfolistManufacturerName", "ABC"},      {"edidinfolistProductCode", "4002"},
        {"edidinfolistProductName", "FHD STEREO"},    {"edidinfolistAudioInfo", "LPCM 2ch"},
        {"edidinfolistHdrSupport", "Non-HDR"},
    };
    for (const auto& [column, value] : columns)
    {
        EXPECT_EQ(m_Daemon.Get(column + Row(1, FHD)), value);
    }

    // Programming that fails (the chosen EDID needs a bit the worn cell lacks): the default is
    // restored.
    StuckProductCodeBits(0x02);
    EXPECT_EQ(Operation("edidApplyEdid", Row(1, FHD), 3), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_TRUE(m_Daemon.Reaches("edidLastAppliedEdid.1", DEFAULT_ROW));
    EXPECT_EQ(Flash(), ReadHost(Host("/srv/edid/default/default.bin")));
    StuckProductCodeBits(0);
    m_Updates->Drain();

    // A pre-defined row: the chip's flash holds it, and the HDMI input hears of it.
    EXPECT_EQ(Operation("edidApplyEdid", Row(1, FHD), 2), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(Flash(), ReadHost(Host("/srv/edid/pre-defined/" + FHD + ".bin")));
    EXPECT_TRUE(m_Daemon.Reaches("edidLastAppliedEdid.1", Row(1, FHD)));
    EXPECT_EQ(m_Updates->Next(1), std::vector<std::string>{"1"});

    // Rows that do not exist, or are not uploads to delete: state 2, nothing programmed.
    for (const auto& [label, row] : std::vector<std::pair<std::string, std::string>>{
             {"edidApplyEdid", ".1.7" + CSF::COid::Str2Oid("default", false)},
             {"edidApplyEdid", Row(1, "missing")},
             {"edidDeleteEdid", Row(1, HD)}})
    {
        SCOPED_TRACE(label + " " + row);
        EXPECT_EQ(Operation(label, row, 2), (std::vector<std::string>{"1", "2"}));
    }
    EXPECT_TRUE(m_Updates->Silent(500));
    EXPECT_EQ(Flash(), ReadHost(Host("/srv/edid/pre-defined/" + FHD + ".bin")));
    EXPECT_EQ(LogCount("HandleDeleteEdid(): Wrong edid path selected."), 1u);
    EXPECT_TRUE(std::filesystem::exists(Host("/srv/edid/pre-defined/" + HD + ".bin")));

    // Uploads: accepted and listed; the same name again and a base block that claims an
    // extension are refused and their files deleted.
    const Bytes monitor = EdidBuilder().ProductCode(0x4321).Bytes();
    Bytes claimsExtension = EdidBuilder().BaseOnly().Bytes();
    claimsExtension[126] = 1;
    claimsExtension = EdidBuilder::Seal(claimsExtension);
    EXPECT_EQ(Upload("monitor.bin", monitor), "1");
    EXPECT_EQ(Upload("monitor.bin", monitor), "8");
    EXPECT_FALSE(std::filesystem::exists(Host("/mnt/upload/monitor.bin")));
    EXPECT_EQ(Upload("bad.bin", claimsExtension), "4");
    EXPECT_FALSE(std::filesystem::exists(Host("/mnt/upload/bad.bin")));
    EXPECT_EQ(m_Daemon.Get("edidinfolistProductCode" + Row(3, "monitor")), "4321");
    EXPECT_EQ(Rows(), FolderRows());

    // Deleting the applied upload restores the default.
    EXPECT_EQ(Operation("edidApplyEdid", Row(3, "monitor"), 2), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(Flash(), monitor);
    EXPECT_EQ(Operation("edidDeleteEdid", Row(3, "monitor"), 2), (std::vector<std::string>{"1", "3"}));
    ASSERT_TRUE(m_Daemon.Reaches("edidLastAppliedEdid.1", DEFAULT_ROW));
    EXPECT_EQ(m_Daemon.Get("edidHandleEventState.1"), "3");
    EXPECT_EQ(Flash(), ReadHost(Host("/srv/edid/default/default.bin")));
    EXPECT_FALSE(std::filesystem::exists(Host("/srv/edid/upload/monitor.bin")));
    EXPECT_EQ(Rows(), FolderRows());
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

// The display's EDID is copied on every hot plug, written once; a restart drops copies that are
// not applied and programs the last applied EDID again into a chip that lost it.
TEST_F(EdidProcessTest, DisplayCopyAndRestart)
{
    ASSERT_NO_FATAL_FAILURE(Start(true));
    const Bytes display = EdidBuilder().Blocks({{0xE2, 0x00, 0x40}}).CtaFlags(0x01).Bytes();
    ASSERT_TRUE(m_Sim.Call({{"model", "lt9611uxc"}, {"op", "edid"}, {"data", display}}));
    const std::string name = "Loop through (ABC-1234 1920x1080p 60Hz)";
    const std::string file = Host("/srv/edid/copy/Loop_through__ABC-1234_1920x1080p_60Hz_.bin");
    Watcher plugs(m_Daemon, "hdmioutputHpdFlag");
    std::filesystem::file_time_type written;
    for (int plug = 0; plug < 2; ++plug)
    {
        SCOPED_TRACE(plug);
        ASSERT_TRUE(m_Sim.Call({{"model", "outputhotplug"}, {"op", "hotplug.output"}}));
        ASSERT_EQ(plugs.Next(1), std::vector<std::string>{"1"});
        // The library heard the plug before this client did (it subscribed first), so the copy
        // it posted on the main schedule runs before the operation posted now.
        ASSERT_EQ(Operation("edidApplyEdid", Row(1, FHD), 2), (std::vector<std::string>{"1", "3"}));
        EXPECT_EQ(m_Daemon.Get("edidinfolistFileName" + Row(2, name)), name);
        if (plug == 0)
        {
            written = std::filesystem::last_write_time(file);
        }
    }
    EXPECT_EQ(std::filesystem::last_write_time(file), written) << "the same display: not written again";
    EXPECT_EQ(ReadHost(file), display);

    // A stale copy and the display's copy go at the restart; the applied row is programmed
    // again, as the simulated chip comes up blank.
    WriteHost(Host("/srv/edid/copy/stale.bin"), display);
    ASSERT_TRUE(m_Daemon.Restart()) << m_Daemon.Log();
    ASSERT_TRUE(m_Sim.ConnectRoot(m_Daemon.Root(), 30000));
    ASSERT_TRUE(EventuallyFromProcess(
        [&] { return Flash() == ReadHost(Host("/srv/edid/pre-defined/" + FHD + ".bin")); }));
    EXPECT_TRUE(m_Daemon.Reaches("edidLastAppliedEdid.1", Row(1, FHD)));
    EXPECT_FALSE(std::filesystem::exists(Host("/srv/edid/copy/stale.bin")));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(Rows(), FolderRows());
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

// A download from the first of two servers that answers: the other warns once; the file is
// listed and applied. The same name again applies the row already there.
TEST_F(EdidProcessTest, DownloadOnATransmitter)
{
    const Bytes monitor = EdidBuilder().ProductCode(0x7777).Bytes();
    const std::string url = ServeMonitor(monitor);
    ASSERT_NO_FATAL_FAILURE(Start(true));

    // Port 9 on loopback: nothing listens, the first alternative fails at once.
    const std::string location =
        "http://{127.0.0.1:9,127.0.0.1:" + std::to_string(m_Http->Port()) + "}/monitor.bin";
    ASSERT_TRUE(m_Daemon.Set({"edidRemoteFtpPath.1=" + location}));
    EXPECT_EQ(m_Status->Next(1), std::vector<std::string>{"1"});
    // The download's apply, whose states a later operation must not take for its own.
    EXPECT_EQ(m_States->Next(2), (std::vector<std::string>{"1", "3"}));
    ASSERT_TRUE(m_Daemon.Reaches("edidLastAppliedEdid.1", Row(3, "monitor")));
    EXPECT_EQ(Flash(), monitor);
    EXPECT_EQ(m_Daemon.Get("edidinfolistProductCode" + Row(3, "monitor")), "7777");
    EXPECT_TRUE(EventuallyFromProcess([&] { return LogCount("Get the remote ftp file failed.") == 1; }))
        << m_Daemon.Log();

    EXPECT_EQ(Operation("edidApplyEdid", DEFAULT_ROW, 2), (std::vector<std::string>{"1", "3"}));
    ASSERT_TRUE(m_Daemon.Set({"edidRemoteFtpPath.1=" + url}));
    EXPECT_EQ(m_Status->Next(1), std::vector<std::string>{"1"});
    EXPECT_EQ(m_States->Next(2), (std::vector<std::string>{"1", "3"}));
    ASSERT_TRUE(m_Daemon.Reaches("edidLastAppliedEdid.1", Row(3, "monitor")));
    EXPECT_EQ(Flash(), monitor);
    EXPECT_EQ(Rows(), FolderRows());
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

// A receiver has no row operations, but a download is applied all the same.
TEST_F(EdidProcessTest, ReceiverRefusesRowsButDownloads)
{
    const Bytes monitor = EdidBuilder().ProductCode(0x5555).Bytes();
    const std::string url = ServeMonitor(monitor);
    ASSERT_NO_FATAL_FAILURE(Start(false));
    EXPECT_TRUE(Rows().empty()) << "a receiver lists nothing";

    ASSERT_TRUE(m_Daemon.Set({"edidApplyEdid.1=" + Row(1, FHD)}));
    EXPECT_TRUE(EventuallyFromProcess(
        [&] { return LogCount("ExecuteOp() No handler registered for op: edidApplyEdid") == 1; }))
        << m_Daemon.Log();
    EXPECT_TRUE(m_States->Silent(500));

    ASSERT_TRUE(m_Daemon.Set({"edidRemoteFtpPath.1=" + url}));
    ASSERT_TRUE(m_Daemon.Reaches("edidLastAppliedEdid.1", Row(3, "monitor")));
    EXPECT_EQ(Flash(), monitor);
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

}  // namespace
