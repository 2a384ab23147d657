// The simulated board's stub programs and paths, used the way the daemon uses them.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sim/SimRunPolicy.h"
#include "sim/models/SimSoundCards.h"
#include "sim/tests/SimBoardFixture.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/TempFolder.h"
#include "xp/CCommandRunner.h"
#include "xp/CEnvBlock.h"
#include "xp/CFs.h"

namespace XP
{
namespace Test
{

// The shipped board's tree under the policy the daemon runs on it with.
class SimBoardStubTest : public SimBoardFixture
{
protected:
    void SetUp() override
    {
        SimBoardFixture::SetUp();
        ASSERT_TRUE(TestBoardRoot::CopySimulatedBoard(m_root));
        ASSERT_TRUE(XP::CRootDir::Set(m_root));
        m_Root = XP::CRootDir::Get();
        XP::CHostPolicy::Install(SimRunPolicy().host);
    }

    std::string Host(const std::string& unitPath) const { return m_Root + unitPath; }
    std::string Calls() const
    {
        std::ifstream in(Host("/var/log/stub-calls.log"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string m_Root;  // m_root with links resolved
};

// A test's serial line is a link from the board's port to a pseudo-terminal, which exists only
// in the host's devpts: the link leads out of the root there, and nowhere else.
TEST_F(SimBoardStubTest, ASerialPortLinkLeadsIntoTheHostsPseudoTerminals)
{
    std::filesystem::create_symlink("/dev/pts/7", Host("/dev/ttyUL2"));
    const struct
    {
        const char* unitPath;
        std::string hostPath;
    } cases[] = {
        {"/dev/ttyUL2", "/dev/pts/7"},
        {"/dev/pts/3", "/dev/pts/3"},
        {"/dev/ptsx", Host("/dev/ptsx")},
        {"/dev/shm", Host("/dev/shm")},
    };
    for (const auto& c : cases)
    {
        std::string host;
        EXPECT_TRUE(CRootDir::Resolve(c.unitPath, host)) << c.unitPath;
        EXPECT_EQ(host, c.hostPath) << c.unitPath;
    }
}

TEST_F(SimBoardStubTest, EveryStubRecordsItsCall)
{
    struct Case
    {
        std::vector<std::string> argv;
        const char* line;
    };
    const Case cases[] = {
        {{"/usr/sbin/reboot.sh"}, "/usr/sbin/reboot.sh"},
        {{"/usr/sbin/default"}, "/usr/sbin/default"},
        {{"rtcwake", "--seconds=30"}, "/usr/sbin/rtcwake --seconds=30"},
        {{"modprobe", "-r", "usbip-host"}, "/sbin/modprobe -r usbip-host"},
        {{"wpa_supplicant", "-i", "eth0", "-D", "wired"}, "/sbin/wpa_supplicant -i eth0 -D wired"},
        {{"systemctl", "poweroff"}, "/bin/systemctl poweroff"},
        {{"mount", "/dev/mmcblk0p2", "/media/bootconf/"}, "/bin/mount /dev/mmcblk0p2 /media/bootconf/"},
        {{"umount", "/media/bootconf/"}, "/bin/umount /media/bootconf/"},
        {{"sync"}, "/bin/sync"},
        {{"pkill", "-9", "wpa_supplicant"}, "/usr/bin/pkill -9 wpa_supplicant"},
        {{"/etc/init.d/vcu_qos", "2"}, "/etc/init.d/vcu_qos 2"},
        {{"/etc/init.d/dante", "stop"}, "/etc/init.d/dante stop"},
        {{"/etc/init.d/ssh", "restart"}, "/etc/init.d/ssh restart"},
    };
    std::string expected;
    for (const Case& c : cases)
    {
        const auto r = CCommandRunner::Run(c.argv);
        EXPECT_TRUE(r.ok) << c.line;
        expected += std::string(c.line) + "\n";
    }
    EXPECT_EQ(Calls(), expected);
}

// wget records its call like every stub, then fetches for real with the output file placed in
// the board root, so tests reach a loopback server. A call that would write outside the root,
// or anywhere but its -O file, is recorded and refused before anything is fetched.
TEST_F(SimBoardStubTest, WgetFetchesOnlyIntoTheRoot)
{
    const TempFolder served("qvl-wget");
    std::ofstream(served.Path() + "/x y.json") << "{}";
    const LoopbackHttpServer http(served.Path());
    const std::string url = http.Url("x y.json");
    const auto fetched = CCommandRunner::Run({"wget", "-q", "-O", "/tmp/p.json", "--", url});
    EXPECT_TRUE(fetched.ok) << url;
    std::ifstream in(Host("/tmp/p.json"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "{}");
    std::string expected = "/usr/bin/wget -q -O /tmp/p.json -- " + url + "\n";

    const std::string escape = "/../../../../tmp/qvl-wget-escape.json";
    const std::vector<std::string> refused[] = {
        {"wget", "-O", escape, "--", url},
        {"wget", "-O", "p.json", "--", url},
        {"wget", "--", url},
        {"wget", "-O", "/tmp/a.json", "-o/tmp/log", "--", url},
    };
    for (const auto& argv : refused)
    {
        const auto r = CCommandRunner::Run(argv);
        EXPECT_EQ(r.exitStatus, 2) << argv[2];
        std::string line = "/usr/bin/wget";
        for (size_t i = 1; i < argv.size(); ++i)
        {
            line += " " + argv[i];
        }
        expected += line + "\n";
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::weakly_canonical(Host(escape))));
    EXPECT_FALSE(std::filesystem::exists(Host("/tmp/a.json")));
    EXPECT_EQ(Calls(), expected);
}

// tar records its call like every stub, then unpacks for real with the archive and the folder
// placed in the board root, so a firmware package installs on the shipped board. A call that
// names a host path, or an option that could reach one, is recorded and refused before tar runs.
TEST_F(SimBoardStubTest, TarUnpacksOnlyInsideTheRoot)
{
    const TempFolder source("qvl-tar");
    std::ofstream(source.Path() + "/member") << "inside";
    ASSERT_EQ(std::system(("tar -cf " + Host("/mnt/upload/fw.tar") + " -C " + source.Path() + " member").c_str()),
              0);
    ASSERT_TRUE(CFs::MkDir("/tmp/unpacked"));
    const auto unpacked = CCommandRunner::Run({"tar", "-xf", "/mnt/upload/fw.tar", "-C", "/tmp/unpacked"});
    EXPECT_TRUE(unpacked.ok);
    std::string text;
    EXPECT_TRUE(CFs::ReadFile("/tmp/unpacked/member", text));
    EXPECT_EQ(text, "inside");
    std::string expected = "/bin/tar -xf /mnt/upload/fw.tar -C /tmp/unpacked\n";

    // Each would read or write a host file: the archive or the folder outside the root, a
    // relative path, a program tar pipes through, a list file, no archive at all.
    const std::string escape = "/../../../../../../../../tmp/" + std::string(source.Path()).substr(5);
    const std::vector<std::string> refused[] = {
        {"tar", "-xf", escape + "/fw.tar", "-C", "/tmp/unpacked"},
        {"tar", "-xf", "/mnt/upload/fw.tar", "-C", escape},
        {"tar", "-xf", "fw.tar", "-C", "/tmp/unpacked"},
        {"tar", "-x", "--to-command=touch /tmp/qvl-tar-escape", "-f", "/mnt/upload/fw.tar"},
        {"tar", "-xfI", "/mnt/upload/fw.tar", "sh"},
        {"tar", "-x", "-T", "/etc/passwd", "-f", "/mnt/upload/fw.tar"},
        {"tar", "-x", "-C", "/tmp/unpacked"},
    };
    for (const auto& argv : refused)
    {
        const auto r = CCommandRunner::Run(argv);
        std::string line = "/bin/tar";
        for (size_t i = 1; i < argv.size(); ++i)
        {
            line += " " + argv[i];
        }
        EXPECT_EQ(r.exitStatus, 2) << line;
        expected += line + "\n";
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(source.Path()), std::filesystem::directory_iterator()),
              1)
        << "nothing unpacked into the host folder";
    EXPECT_FALSE(std::filesystem::exists("/tmp/qvl-tar-escape"));
    EXPECT_EQ(Calls(), expected);
}

TEST_F(SimBoardStubTest, AFailFileMakesOneProgramFail)
{
    ASSERT_TRUE(CFs::MkDir("/var/lib/qvl-sim/fail"));
    ASSERT_TRUE(CFs::WriteFile("/var/lib/qvl-sim/fail/modprobe", "3\n"));
    ASSERT_TRUE(CFs::WriteFile("/var/lib/qvl-sim/fail/umount", ""));
    auto r = CCommandRunner::Run({"modprobe", "usb_f_hid"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.exitStatus, 3);
    r = CCommandRunner::Run({"umount", "/media/bootconf/"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_TRUE(CCommandRunner::Run({"mount", "/dev/mmcblk0p2", "/media/bootconf/"}).ok);
    // The failed calls are recorded too.
    EXPECT_EQ(Calls(),
              "/sbin/modprobe usb_f_hid\n/bin/umount /media/bootconf/\n/bin/mount /dev/mmcblk0p2 "
              "/media/bootconf/\n");
}

TEST_F(SimBoardStubTest, StubRefusesToRunOutsideABoard)
{
    const std::string stub = Host("/sbin/modprobe");
    ASSERT_TRUE(CRootDir::Set("/"));
    const auto r = CCommandRunner::Run({stub, "x"});
    EXPECT_EQ(r.exitStatus, 127);
    EXPECT_FALSE(std::filesystem::exists(Host("/var/log/stub-calls.log")));
}

TEST_F(SimBoardStubTest, BoardDescribesAReceiver)
{
    std::string link;
    ASSERT_TRUE(CFs::ReadLink("/rfs/active/boot/system.bit", link));
    EXPECT_EQ(link, "lite_receive.bit");
    EXPECT_TRUE(CFs::FsNodeExists("/rfs/active/boot/lite_transmit.bit"));
    CEnvBlock version("/rfs/active/etc/version");
    std::string tree;
    ASSERT_TRUE(version.GetValue("quorvaleDir", tree));
    ASSERT_TRUE(CFs::ReadLink("/rfs/active", link));
    EXPECT_EQ(link, tree);
    for (const char* path : {"/etc/log4cpp/server-log4cpp.init", "/usr/share/subsystems/baseFeatures.json",
                             "/usr/share/oem/models.json", "/tmp/systemconfig.json", "/etc/zoneinfo/UTC",
                             "/etc/zoneinfo/Europe/Berlin", "/sys/class/gpio/export",
                             "/sys/class/gpio/gpio364/value", "/proc/meminfo"})
    {
        EXPECT_TRUE(CFs::FsNodeExists(path)) << path;
    }
    for (const char* path : {"/var/config/save", "/var/config/protected", "/var/log", "/run", "/var/run",
                             "/mnt/media/.coredump", "/media/bootconf", "/tmp"})
    {
        EXPECT_TRUE(CFs::IsDirectory(path)) << path;
    }
}

// What the USB extension needs of the board as run.sh lays it: the sound cards of the audio
// devices and of the gadget's audio function, a folder for their PCM files, and the transmitter
// input's USB-C cable in.
TEST_F(SimBoardStubTest, BoardCarriesSoundCardsAndAUsbcCable)
{
    m_board = std::make_unique<SimBoard>(m_root);
    ASSERT_TRUE(m_board->Start());
    const SimSoundCards* sound = m_board->ModelAs<SimSoundCards>("sound");
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(sound->MixerName(0), "USB Mixer");
    EXPECT_EQ(sound->MixerName(2), "UAC1_Gadget");
    EXPECT_TRUE(CFs::IsDirectory("/var/sound"));
    const nlohmann::json usbc =
        m_board->HandleControl({{"model", "lt8668sx"}, {"op", "i2c.read"}, {"register", 0xE095}});
    EXPECT_EQ(usbc.value("value", 0u), 1u) << usbc.dump();
}

}  // namespace Test
}  // namespace XP
