#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "xp/CDirectory.h"
#include "xp/CEnvBlock.h"
#include "xp/CFile.h"
#include "xp/CFs.h"
#include "xp/CMappedMem.h"
#include "xp/CRootDir.h"
#include "xp/tests/BoardFixture.h"

namespace XP
{
namespace Test
{

class FileTest : public BoardFixture
{
protected:
    static mode_t CurrentUmask()
    {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
    }
};

TEST_F(FileTest, FileOpensUnderTheRoot)
{
    {
        CFile out("/var/log/a.txt", CFile::MODE_WRITE, CFile::ACCESS_OPEN_ALWAYS);
        EXPECT_FALSE(out.IsValid());  // no folder yet
    }
    std::filesystem::create_directories(Host("/var/log"));
    {
        CFile out("/var/log/a.txt", CFile::MODE_WRITE, CFile::ACCESS_CREATE_ALWAYS);
        ASSERT_TRUE(out.IsValid());
        EXPECT_EQ(out.Write("hello", 5), 5);
        EXPECT_TRUE(out.Flush());
        EXPECT_EQ(out.GetSize(), 5);
    }
    EXPECT_EQ(Slurp(Host("/var/log/a.txt")), "hello");
    {
        CFile app("/var/log/a.txt", CFile::MODE_APPEND, CFile::ACCESS_OPEN_EXISTING);
        EXPECT_EQ(app.Write(" world", 6), 6);
    }
    CFile in;
    ASSERT_TRUE(in.Open("/var/log/a.txt", CFile::MODE_READ, CFile::ACCESS_OPEN_EXISTING));
    char buf[32] = {};
    EXPECT_EQ(in.Read(buf, sizeof(buf)), 11);
    EXPECT_STREQ(buf, "hello world");
    EXPECT_EQ(in.Read(buf, sizeof(buf)), 0);
    EXPECT_EQ(in.ReadAt(buf, 5, 6), 5);
    EXPECT_EQ(std::string(buf, 5), "world");

    EXPECT_FALSE(CFile("/missing", CFile::MODE_READ, CFile::ACCESS_OPEN_EXISTING).IsValid());
    EXPECT_FALSE(
        CFile("/missing", CFile::MODE_READ, CFile::ACCESS_OPEN_ALWAYS).IsValid());  // reading never creates
    EXPECT_FALSE(std::filesystem::exists(Host("/missing")));
    EXPECT_FALSE(CFile("/../etc/passwd", CFile::MODE_READ, CFile::ACCESS_OPEN_EXISTING).IsValid());
    CFile closed;
    EXPECT_EQ(closed.Read(buf, 1), -1);
    EXPECT_EQ(closed.Write(buf, 1), -1);
    EXPECT_EQ(closed.GetSize(), -1);
}

TEST_F(FileTest, CreateNewRefusesAnExistingNameAndNeverFollowsALink)
{
    std::filesystem::create_directories(Host("/dev/shm"));
    {
        CFile fresh("/dev/shm/new.pcm", CFile::MODE_APPEND, CFile::ACCESS_CREATE_NEW);
        ASSERT_TRUE(fresh.IsValid());
        EXPECT_EQ(fresh.Write("ab", 2), 2);
    }
    EXPECT_FALSE(CFile("/dev/shm/new.pcm", CFile::MODE_APPEND, CFile::ACCESS_CREATE_NEW).IsValid());
    EXPECT_EQ(Slurp(Host("/dev/shm/new.pcm")), "ab");

    // A link planted under the name, to a file or to nowhere: nothing is opened or created.
    std::filesystem::create_directories(Host("/etc"));
    {
        CFile target("/etc/target", CFile::MODE_WRITE, CFile::ACCESS_CREATE_ALWAYS);
        ASSERT_TRUE(target.IsValid());
    }
    std::filesystem::create_symlink("/etc/target", Host("/dev/shm/to-file.pcm"));
    std::filesystem::create_symlink("/etc/absent", Host("/dev/shm/to-nothing.pcm"));
    EXPECT_FALSE(CFile("/dev/shm/to-file.pcm", CFile::MODE_APPEND, CFile::ACCESS_CREATE_NEW).IsValid());
    EXPECT_FALSE(CFile("/dev/shm/to-nothing.pcm", CFile::MODE_APPEND, CFile::ACCESS_CREATE_NEW).IsValid());
    EXPECT_EQ(std::filesystem::file_size(Host("/etc/target")), 0u);
    EXPECT_FALSE(std::filesystem::exists(Host("/etc/absent")));
}

// A writer in a world-writable folder never follows a link planted at its path: the link and
// its target stay as they were; a plain file opens as Open would open it.
TEST_F(FileTest, OpenNoFollowRefusesASymbolicLink)
{
    std::filesystem::create_directories(Host("/dev/shm"));
    std::filesystem::create_directories(Host("/etc"));
    {
        std::ofstream(Host("/etc/shadow")) << "secret";
    }
    std::filesystem::create_symlink(Host("/etc/shadow"), Host("/dev/shm/dump"));
    CFile file;
    EXPECT_FALSE(file.OpenNoFollow("/dev/shm/dump", CFile::MODE_APPEND, CFile::ACCESS_OPEN_ALWAYS));
    EXPECT_FALSE(file.IsValid());
    EXPECT_TRUE(std::filesystem::is_symlink(Host("/dev/shm/dump")));
    EXPECT_EQ(Slurp(Host("/etc/shadow")), "secret");

    ASSERT_TRUE(file.OpenNoFollow("/dev/shm/plain", CFile::MODE_APPEND, CFile::ACCESS_OPEN_ALWAYS));
    EXPECT_EQ(file.Write("ab", 2), 2);
    ASSERT_TRUE(file.OpenNoFollow("/dev/shm/plain", CFile::MODE_APPEND, CFile::ACCESS_OPEN_ALWAYS));
    EXPECT_EQ(file.Write("c", 1), 1);
    file.Close();
    EXPECT_EQ(Slurp(Host("/dev/shm/plain")), "abc");
}

// What others put somewhere is opened for reading only when it is a regular file, and the open
// never waits: a named pipe nobody writes, a link (to a file or a device) and a folder are
// refused at once.
TEST_F(FileTest, OpenPlainFileToReadTakesOnlyARegularFileAndNeverWaits)
{
    std::filesystem::create_directories(Host("/mnt/upload/folder"));
    {
        std::ofstream(Host("/mnt/upload/plain")) << "text";
        std::ofstream(Host("/etc-secret")) << "secret";
    }
    ASSERT_EQ(::mkfifo(Host("/mnt/upload/pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink(Host("/etc-secret"), Host("/mnt/upload/link"));
    std::filesystem::create_symlink("/dev/null", Host("/mnt/upload/device"));
    for (const char* refused : {"/mnt/upload/pipe", "/mnt/upload/link", "/mnt/upload/folder",
                                "/mnt/upload/device", "/mnt/upload/missing"})
    {
        CFile file;
        EXPECT_FALSE(file.OpenPlainFileToRead(refused)) << refused;
        EXPECT_FALSE(file.IsValid()) << refused;
    }
    CFile file;
    ASSERT_TRUE(file.OpenPlainFileToRead("/mnt/upload/plain"));
    char buffer[8] = {};
    EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 4);
    EXPECT_STREQ(buffer, "text");
}

// A privileged writer in "/tmp" follows no link on the way: neither one planted at its path
// (absolute or relative) nor a folder on the way that is one, under a board root and on the real
// system alike. Each refusal leaves the target as it was; a plain path opens.
TEST_F(FileTest, OpenNoLinksRefusesEveryLinkOnTheWay)
{
    struct Case
    {
        const char* what;
        const char* path;  // below the top (the board root, or the tree on the real system)
        const char* link;
        const char* target;  // "@" stands for the top's host path
    };
    const Case cases[] = {
        {"absolute link at the path", "/tmp/record.bin", "/tmp/record.bin", "@/etc/victim"},
        {"relative link at the path", "/tmp/record.bin", "/tmp/record.bin", "../etc/victim"},
        {"absolute linked folder", "/tmp/linked/victim", "/tmp/linked", "@/etc"},
        {"relative linked folder", "/tmp/linked/victim", "/tmp/linked", "../etc"},
        {"linked folder two deep", "/tmp/linked/etc/victim", "/tmp/linked", ".."},
    };
    for (const bool realSystem : {false, true})
    {
        // Unit paths under a board root are the host paths below it; on the real system the
        // tree's host paths themselves.
        const std::string top = realSystem ? m_Root : "";
        ASSERT_TRUE(CRootDir::Set(realSystem ? "/" : m_Root));
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.what) + (realSystem ? " on the real system" : " under a board root"));
            std::filesystem::remove_all(Host("/tmp"));
            std::filesystem::create_directories(Host("/tmp"));
            MakeFile("/etc/victim", "secret");
            std::string target = c.target;
            if (target[0] == '@')
            {
                target = top + target.substr(1);
            }
            MakeLink(c.link, target);
            CFile file;
            EXPECT_FALSE(file.OpenNoLinks(top + c.path, CFile::MODE_WRITE, CFile::ACCESS_CREATE_ALWAYS));
            EXPECT_FALSE(file.IsValid());
            EXPECT_EQ(Slurp(Host("/etc/victim")), "secret");
        }
        CFile plain;
        ASSERT_TRUE(plain.OpenNoLinks(top + "/tmp/plain", CFile::MODE_WRITE, CFile::ACCESS_CREATE_ALWAYS));
        EXPECT_EQ(plain.Write("ab", 2), 2);
        ASSERT_TRUE(plain.OpenNoLinks(top + "/tmp/plain", CFile::MODE_APPEND, CFile::ACCESS_OPEN_ALWAYS));
        EXPECT_EQ(plain.Write("c", 1), 1);
        plain.Close();
        EXPECT_EQ(Slurp(Host("/tmp/plain")), "abc");
    }
}

TEST_F(FileTest, MappedMemMapsAWindowOfTheFile)
{
    std::string content(3 * 4096, '\0');
    for (size_t i = 0; i < content.size(); ++i)
    {
        content[i] = static_cast<char>(i * 7);
    }
    MakeFile("/dev/mem", content);
    CFile mem("/dev/mem", CFile::MODE_READ_WRITE, CFile::ACCESS_OPEN_EXISTING, true);
    ASSERT_TRUE(mem.IsValid());

    CMappedMem map;
    // Offset not on a page: the pointer still lands on the byte asked for.
    ASSERT_TRUE(map.MapFile(mem, 4096 + 100, 200));
    ASSERT_TRUE(map.IsValid());
    EXPECT_EQ(map.GetLength(), 200u);
    auto* p = static_cast<unsigned char*>(map.GetPointer());
    EXPECT_EQ(p[0], static_cast<unsigned char>((4096 + 100) * 7));
    p[1] = 0xAB;
    map.Unmap();
    EXPECT_FALSE(map.IsValid());
    EXPECT_EQ(static_cast<unsigned char>(Slurp(Host("/dev/mem"))[4096 + 101]), 0xAB);

    CFile missing("/dev/nothing", CFile::MODE_READ_WRITE, CFile::ACCESS_OPEN_EXISTING, true);
    CMappedMem none;
    EXPECT_FALSE(none.MapFile(missing, 0, 4096));
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(none.GetPointer(), nullptr);
    EXPECT_FALSE(none.MapFile(mem, 0, 0));
}

TEST_F(FileTest, DirectoryListsNamesThenEmpty)
{
    MakeFile("/mnt/media/.coredump/core-a-17.gz");
    MakeFile("/mnt/media/.coredump/core-b-3");
    MakeLink("/mnt/media/.coredump/link", "core-b-3");
    std::filesystem::create_directories(Host("/mnt/media/.coredump/sub"));
    MakeLink("/mnt/media/.coredump/dirlink", "/mnt");  // a folder through the root

    CDirectory dir;
    ASSERT_TRUE(dir.Open("/mnt/media/.coredump/"));
    std::set<std::string> files;
    for (std::string name = dir.GetNextFile(); !name.empty(); name = dir.GetNextFile())
    {
        files.insert(name);
    }
    EXPECT_EQ(files, (std::set<std::string>{"core-a-17.gz", "core-b-3", "link"}));
    EXPECT_EQ(dir.GetNextFile(), "");
    dir.Close();

    ASSERT_TRUE(dir.Open("/mnt/media/.coredump"));
    std::set<std::string> entries;
    std::set<std::string> folders;
    bool isDir = false;
    for (std::string name = dir.GetNextEntry(&isDir); !name.empty(); name = dir.GetNextEntry(&isDir))
    {
        entries.insert(name);
        if (isDir)
        {
            folders.insert(name);
        }
    }
    EXPECT_EQ(entries,
              (std::set<std::string>{".", "..", "core-a-17.gz", "core-b-3", "link", "sub", "dirlink"}));
    EXPECT_EQ(folders, (std::set<std::string>{".", "..", "sub", "dirlink"}));

    EXPECT_FALSE(dir.Open("/srv/lontium/"));
    EXPECT_EQ(dir.GetNextFile(), "");
    EXPECT_EQ(dir.GetNextEntry(), "");
}

TEST_F(FileTest, FsNodesLinksAndMoves)
{
    MakeFile("/rfs/active/boot/lite_receive.bit", "rx");
    MakeFile("/rfs/active/boot/lite_transmit.bit", "tx");
    const std::string link = "/rfs/active/boot/system.bit";
    EXPECT_FALSE(CFs::FsNodeExists(link));
    ASSERT_TRUE(CFs::SymLink("lite_receive.bit", link));
    std::string target;
    ASSERT_TRUE(CFs::ReadLink(link, target));
    EXPECT_EQ(target, "lite_receive.bit");
    ASSERT_TRUE(CFs::SymLink("lite_transmit.bit", link));  // replaces in one step
    ASSERT_TRUE(CFs::ReadLink(link, target));
    EXPECT_EQ(target, "lite_transmit.bit");
    std::string data;
    ASSERT_TRUE(CFs::ReadFile(link, data));
    EXPECT_EQ(data, "tx");
    EXPECT_FALSE(CFs::ReadLink("/rfs/active/boot/lite_receive.bit", target));

    // Deleting a link never deletes what it names; a missing name is no error.
    EXPECT_TRUE(CFs::DelFile(link));
    EXPECT_FALSE(CFs::FsNodeExists(link));
    EXPECT_TRUE(CFs::FsNodeExists("/rfs/active/boot/lite_transmit.bit"));
    EXPECT_TRUE(CFs::DelFile(link));
    MakeLink("/dangling", "/nowhere");
    EXPECT_TRUE(CFs::FsNodeExists("/dangling"));

    // A plain file is a regular file reached without a link at its end.
    MakeLink("/var/link-to-file", "/rfs/active/boot/lite_transmit.bit");
    EXPECT_TRUE(CFs::IsPlainFile("/rfs/active/boot/lite_transmit.bit"));
    EXPECT_FALSE(CFs::IsPlainFile("/var/link-to-file"));
    EXPECT_FALSE(CFs::IsPlainFile("/dangling"));
    EXPECT_FALSE(CFs::IsPlainFile("/rfs/active/boot"));
    EXPECT_FALSE(CFs::IsPlainFile("/rfs/active/boot/none"));
    EXPECT_FALSE(CFs::DelFile("/../tmp/x"));

    EXPECT_TRUE(CFs::MkDir("/media/bootconf/a/b", 0777));
    EXPECT_TRUE(CFs::IsDirectory("/media/bootconf/a/b"));
    EXPECT_TRUE(CFs::MkDir("/media/bootconf/a/b", 0777));
    EXPECT_FALSE(CFs::MkDir("/rfs/active/boot/lite_receive.bit", 0777));

    EXPECT_FALSE(CFs::WriteFile("/var/tmp/u123", "package"));  // no folder
    ASSERT_TRUE(CFs::MkDir("/var/tmp"));
    ASSERT_TRUE(CFs::WriteFile("/var/tmp/u123", "package"));
    ASSERT_TRUE(CFs::MoveFile("/var/tmp/u123", "/var/tmp/fw.tar"));
    EXPECT_FALSE(CFs::FsNodeExists("/var/tmp/u123"));
    ASSERT_TRUE(CFs::ReadFile("/var/tmp/fw.tar", data));
    EXPECT_EQ(data, "package");
    EXPECT_FALSE(CFs::MoveFile("/var/tmp/u123", "/var/tmp/other"));

    ASSERT_TRUE(CFs::WriteFile("/var/tmp/fw.tar", "new", 0600));
    struct stat st;
    ASSERT_EQ(stat(Host("/var/tmp/fw.tar").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Slurp(Host("/var/tmp/fw.tar")), "new");
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Host("/var/tmp")),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_FALSE(CFs::ReadFile("/var/tmp/fw.tar", data, 2));

    // A link planted at the path is replaced; the file it names keeps its content.
    ASSERT_TRUE(CFs::WriteFile("/var/tmp/victim", "keep"));
    MakeLink("/var/tmp/planted", "/var/tmp/victim");
    ASSERT_TRUE(CFs::WriteFile("/var/tmp/planted", "secret", 0600));
    EXPECT_EQ(Slurp(Host("/var/tmp/victim")), "keep");
    ASSERT_EQ(lstat(Host("/var/tmp/planted").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(Slurp(Host("/var/tmp/planted")), "secret");
}

// A folder made where a link may have been planted: made once and taken as it is afterwards;
// a link at its name (to a folder, dangling) or a file is refused and left as it was.
TEST_F(FileTest, MkDirNoFollowMakesTheFolderAndNeverFollowsALink)
{
    MakeFile("/rfs/active/boot/lite_receive.bit", "rx");
    ASSERT_TRUE(CFs::MkDirNoFollow("/rfs/active/sdp", 0755));
    struct stat st;
    ASSERT_EQ(lstat(Host("/rfs/active/sdp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~CurrentUmask());
    EXPECT_TRUE(CFs::MkDirNoFollow("/rfs/active/sdp", 0755));

    MakeLink("/rfs/active/to-boot", "boot");
    MakeLink("/rfs/active/dangling", "/var/made-through-a-link");
    for (const char* refused : {"/rfs/active/to-boot", "/rfs/active/dangling", "/rfs/active/boot/lite_receive.bit",
                                "/rfs/active/none/sdp"})
    {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(CFs::MkDirNoFollow(refused, 0755));
    }
    ASSERT_EQ(lstat(Host("/rfs/active/to-boot").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_FALSE(std::filesystem::exists(Host("/var/made-through-a-link")));
    EXPECT_EQ(Slurp(Host("/rfs/active/boot/lite_receive.bit")), "rx");
}

// Whole folders: copied with their links as links, removed without following a link, and
// private work folders made under a name of their own.
TEST_F(FileTest, FoldersCopiedRemovedAndMade)
{
    MakeFile("/rfs/a/var/config/settings.db", "settings");
    MakeFile("/rfs/a/var/config/sub/x", "x");
    ASSERT_EQ(chmod(Host("/rfs/a/var/config/sub/x").c_str(), 0600), 0);
    MakeFile("/etc/outside", "keep");
    MakeLink("/rfs/a/var/config/out", "/etc/outside");
    MakeFile("/rfs/b/var/config/settings.db", "the release's default");
    MakeFile("/rfs/b/var/config/other", "kept");

    ASSERT_TRUE(CFs::CopyTree("/rfs/a/var/config", "/rfs/b/var/config"));
    EXPECT_EQ(Slurp(Host("/rfs/b/var/config/settings.db")), "settings");
    EXPECT_EQ(Slurp(Host("/rfs/b/var/config/sub/x")), "x");
    EXPECT_EQ(Slurp(Host("/rfs/b/var/config/other")), "kept");
    struct stat st;
    ASSERT_EQ(stat(Host("/rfs/b/var/config/sub/x").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::filesystem::read_symlink(Host("/rfs/b/var/config/out")), "/etc/outside");
    // Into a folder that cannot be made, from a folder that is not there.
    MakeFile("/rfs/c/var", "a file");
    EXPECT_FALSE(CFs::CopyTree("/rfs/a/var/config", "/rfs/c/var/config"));
    EXPECT_FALSE(CFs::CopyTree("/rfs/none/var/config", "/rfs/b/var/config"));

    ASSERT_TRUE(CFs::CopyFile("/rfs/a/var/config/settings.db", "/rfs/copy"));
    EXPECT_EQ(Slurp(Host("/rfs/copy")), "settings");
    EXPECT_TRUE(CFs::FsNodeExists("/rfs/a/var/config/settings.db"));
    EXPECT_FALSE(CFs::CopyFile("/rfs/a/var/config/out", "/rfs/copy2")) << "a link is not followed";
    EXPECT_FALSE(CFs::CopyFile("/rfs/none", "/rfs/copy2"));

    // The link inside goes, what it names stays; a link at the path goes as a link.
    MakeLink("/rfs/link-to-a", "a");
    ASSERT_TRUE(CFs::DelTree("/rfs/link-to-a"));
    EXPECT_TRUE(CFs::IsDirectory("/rfs/a"));
    ASSERT_TRUE(CFs::DelTree("/rfs/a"));
    EXPECT_FALSE(CFs::FsNodeExists("/rfs/a"));
    EXPECT_EQ(Slurp(Host("/etc/outside")), "keep");
    EXPECT_TRUE(CFs::DelTree("/rfs/a")) << "gone already";

    std::string first;
    std::string second;
    ASSERT_TRUE(CFs::MakeTempDir("/rfs/.install-", first));
    ASSERT_TRUE(CFs::MakeTempDir("/rfs/.install-", second));
    EXPECT_NE(first, second);
    EXPECT_EQ(first.rfind("/rfs/.install-", 0), 0u) << first;
    EXPECT_EQ(first.size(), std::string("/rfs/.install-").size() + 6);
    ASSERT_EQ(stat(Host(first).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(CFs::MakeTempDir("/no/such/folder/x-", first));
}

TEST(FsMoveTest, MoveAcrossFileSystemsCopies)
{
    // /dev/shm is a tmpfs; a folder under /tmp usually sits on another file system. A board
    // root cannot span two, so this runs on the real root.
    ASSERT_TRUE(CRootDir::Set("/"));
    char from[] = "/dev/shm/qvl-xp-move-XXXXXX";
    char to[] = "/tmp/qvl-xp-move-XXXXXX";
    if (mkdtemp(from) == nullptr || mkdtemp(to) == nullptr)
    {
        GTEST_SKIP() << "no /dev/shm";
    }
    struct stat a;
    struct stat b;
    const bool twoFileSystems = stat(from, &a) == 0 && stat(to, &b) == 0 && a.st_dev != b.st_dev;
    const std::string source = std::string(from) + "/fw.tar";
    const std::string target = std::string(to) + "/fw.tar";
    ASSERT_TRUE(CFs::WriteFile(source, std::string(100000, 'p'), 0640));
    EXPECT_TRUE(CFs::MoveFile(source, target));
    EXPECT_FALSE(CFs::FsNodeExists(source));
    std::string data;
    EXPECT_TRUE(CFs::ReadFile(target, data));
    EXPECT_EQ(data, std::string(100000, 'p'));
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(to), std::filesystem::directory_iterator()),
              1);
    std::filesystem::remove_all(from);
    std::filesystem::remove_all(to);
    if (!twoFileSystems)
    {
        GTEST_SKIP() << "/dev/shm and /tmp share a file system here";
    }
}

TEST(FsNameTest, RemoveExtensionAndNormalizeFilename)
{
    EXPECT_EQ(CFs::RemoveExtension("monitor.bin"), "monitor");
    EXPECT_EQ(CFs::RemoveExtension("a.b.c"), "a.b");
    EXPECT_EQ(CFs::RemoveExtension("/srv/edid.d/name"), "/srv/edid.d/name");
    EXPECT_EQ(CFs::RemoveExtension(".profile"), ".profile");
    EXPECT_EQ(CFs::RemoveExtension("noext"), "noext");

    struct Case
    {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"/var/tmp/fw.tar", "/var/tmp/fw.tar"},
        {"/srv/edid/copy/My Monitor.bin", "/srv/edid/copy/My_Monitor.bin"},
        {"/var/tmp/../../etc/passwd", "/var/tmp/etc/passwd"},
        {"/var/tmp/..", "/var/tmp/_"},
        {"/var/tmp/", "/var/tmp/_"},
        {"/var/tmp/a\\..\\..\\b", "/var/tmp/a/b"},
        {"fw.tar", "fw.tar"},
        {"x;rm -rf $(y)`z`", "x_rm_-rf___y__z_"},
        {"", "_"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(CFs::NormalizeFilename(c.in, "c"), c.out) << c.in;
    }
    EXPECT_EQ(CFs::NormalizeFilename("/a/b c/../d e", ""), "/a/b c/d e");
}

TEST_F(FileTest, EnvBlockReadsKeyValueLines)
{
    MakeFile("/rfs/active/etc/version",
             "# build description\n"
             "version=1.4.2\n"
             "productId = QV-RLT-4 \r\n"
             "no equals sign here\n"
             "=orphan\n"
             "quoted=\"two words\"\n"
             "empty=\n"
             "version2=a=b");
    CEnvBlock env("/rfs/active/etc/version");
    EXPECT_TRUE(env.IsLoaded());
    std::string value;
    EXPECT_TRUE(env.GetValue("version", value));
    EXPECT_EQ(value, "1.4.2");
    EXPECT_TRUE(env.GetValue("productId", value));
    EXPECT_EQ(value, "QV-RLT-4");
    EXPECT_TRUE(env.GetValue("quoted", value));
    EXPECT_EQ(value, "two words");
    EXPECT_TRUE(env.GetValue("empty", value));
    EXPECT_EQ(value, "");
    EXPECT_TRUE(env.GetValue("version2", value));
    EXPECT_EQ(value, "a=b");
    EXPECT_FALSE(env.GetValue("no equals sign here", value));
    EXPECT_EQ(env.GetValues().size(), 5u);

    CEnvBlock missing("/rfs/active/etc/none");
    EXPECT_FALSE(missing.IsLoaded());
    value = "stale";
    EXPECT_FALSE(missing.GetValue("version", value));
    EXPECT_EQ(value, "");

    CEnvBlock memory;
    memory.Parse("quorvaleDir=rfs_b\nproductId=X\n");
    EXPECT_TRUE(memory.GetValue("quorvaleDir", value));
    EXPECT_EQ(value, "rfs_b");
}

}  // namespace Test
}  // namespace XP
