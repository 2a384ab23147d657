#include "xp/CTarBall.h"

#include <algorithm>
#include <filesystem>

#include "xp/CCommandRunner.h"
#include "xp/CEnvBlock.h"
#include "xp/CRootDir.h"
#include "xp/tests/BoardFixture.h"

namespace XP
{
namespace Test
{

// Archives come from the system's own tar, the tool that builds firmware packages.
class CTarBallTest : public BoardFixture
{
protected:
    void SetUp() override
    {
        BoardFixture::SetUp();
        std::string tar;
        EXPECT_TRUE(CRootDir::Set("/"));
        const bool found = CCommandRunner::FindProgram("tar", tar);
        EXPECT_TRUE(CRootDir::Set(m_Root));
        if (!found)
        {
            GTEST_SKIP() << "no tar";
        }
        MakeFile("/src/version", "version=2.0.1\nproductId=QV-RLT-4\nquorvaleDir=rfs_b\n");
        // Longer than a header's 100-byte name: ustar splits it into prefix and name, gnu
        // writes a long-name record, posix a pax path record.
        MakeFile("/src/" + Inner(), std::string(3000, 'z'));
        // A link target beyond 100 bytes: gnu writes a long-link record before the member.
        MakeLink("/src/longlink", std::string(150, 't'));
    }

    static std::string Folder() { return std::string(70, 'd') + "/" + std::string(50, 'e'); }
    static std::string Inner() { return Folder() + "/inner.tar.gz"; }

    // Builds an archive of the source folder with host tar, in the given format.
    std::string Pack(const std::string& format)
    {
        const std::string out = Host("/var/tmp/fw-" + format + ".tar");
        std::filesystem::create_directories(Host("/var/tmp"));
        EXPECT_TRUE(CRootDir::Set("/"));
        const auto r =
            CCommandRunner::Run({"tar", "--format=" + format, "-cf", out, "-C", Host("/src"), "."});
        EXPECT_TRUE(CRootDir::Set(m_Root));
        EXPECT_TRUE(r.ok) << format;
        return "/var/tmp/fw-" + format + ".tar";
    }
};

TEST_F(CTarBallTest, FindsMembersInEveryFormatTarWrites)
{
    for (const char* format : {"gnu", "posix", "ustar"})
    {
        const bool ustar = std::string(format) == "ustar";
        if (ustar)
        {
            std::filesystem::remove(Host("/src/longlink"));  // ustar has no room for it
        }
        const std::string path = Pack(format);
        CTarBall tar(path);
        ASSERT_TRUE(tar.IsFileOk()) << format;
        EXPECT_TRUE(tar.HasMember("version")) << format;
        EXPECT_TRUE(tar.HasMember("./version")) << format;
        std::string data;
        ASSERT_TRUE(tar.GetMemberData("version", data)) << format;
        CEnvBlock env;
        env.Parse(data);
        std::string value;
        EXPECT_TRUE(env.GetValue("version", value));
        EXPECT_EQ(value, "2.0.1");
        EXPECT_EQ(tar.GetMemberSize(Inner()), 3000) << format;
        ASSERT_TRUE(tar.GetMemberData(Inner(), data)) << format;
        EXPECT_EQ(data, std::string(3000, 'z'));
        EXPECT_FALSE(tar.HasMember("missing"));
        EXPECT_EQ(tar.HasMember("longlink"), !ustar) << format;
        EXPECT_EQ(tar.GetMemberSize("longlink"), -1) << "a link has no data";
        for (const std::string& name : tar.GetMemberNames())
        {
            EXPECT_EQ(name.find("LongLink"), std::string::npos) << format;
        }
        EXPECT_TRUE(tar.HasMember(Folder())) << format;
        EXPECT_FALSE(tar.GetMemberData(Folder(), data)) << "a folder has no data";
        EXPECT_FALSE(tar.GetMemberData("version", data, 4)) << "size limit";
    }
}

TEST_F(CTarBallTest, ReadMemberHandsOutTheContentInPieces)
{
    MakeFile("/src/empty", "");
    CTarBall tar(Pack("gnu"));
    ASSERT_TRUE(tar.IsFileOk());
    std::string whole;
    ASSERT_TRUE(tar.GetMemberData(Inner(), whole));
    // Piece sizes that divide the member, that do not, and one larger than the member.
    for (const size_t chunk : {size_t{1000}, size_t{512}, size_t{7}, size_t{1} << 20})
    {
        std::string joined;
        size_t largest = 0;
        EXPECT_TRUE(tar.ReadMember(
            Inner(),
            [&](const char* data, size_t size)
            {
                joined.append(data, size);
                largest = std::max(largest, size);
                return true;
            },
            chunk))
            << chunk;
        EXPECT_EQ(joined, whole) << chunk;
        EXPECT_LE(largest, chunk);
    }
    size_t calls = 0;
    EXPECT_TRUE(tar.ReadMember("empty", [&](const char*, size_t) { return ++calls != 0; }));
    EXPECT_EQ(calls, 0u);
    // A sink that stops ends the read; links, folders and absent members have nothing to read.
    EXPECT_FALSE(tar.ReadMember(
        Inner(), [&](const char*, size_t) { return ++calls > 2; }, 100));
    EXPECT_EQ(calls, 1u);
    for (const std::string& name : {std::string("longlink"), Folder(), std::string("missing")})
    {
        EXPECT_FALSE(tar.ReadMember(name, [](const char*, size_t) { return true; })) << name;
    }
}

TEST_F(CTarBallTest, RejectsDamagedArchives)
{
    const std::string path = Pack("gnu");
    std::string good = Slurp(Host(path));
    ASSERT_GT(good.size(), 4096u);

    struct Case
    {
        const char* what;
        std::string content;
    };
    std::string badSum = good;
    badSum[0] ^= 0x20;  // first header's name changes, checksum no longer matches
    std::string hugeSize = good;
    // Find the version member's header and claim a size far beyond the file.
    const size_t header = good.find("version") / 512 * 512;
    hugeSize.replace(header + 124, 12, "77777777777");
    const Case cases[] = {
        {"empty file", ""},
        {"text file", std::string(2048, 'a')},
        {"truncated inside a member", good.substr(0, 512 + 100)},
        {"truncated before the end block",
         good.substr(0, good.find(std::string(1024, '\0'), 1536) / 512 * 512)},
        {"bad checksum", badSum},
        {"member past the end", hugeSize},
    };
    for (const Case& c : cases)
    {
        MakeFile("/var/tmp/bad.tar", c.content);
        CTarBall tar("/var/tmp/bad.tar");
        EXPECT_FALSE(tar.IsFileOk()) << c.what;
        EXPECT_FALSE(tar.HasMember("version")) << c.what;
    }
    CTarBall missing("/var/tmp/none.tar");
    EXPECT_FALSE(missing.IsFileOk());
}

}  // namespace Test
}  // namespace XP
