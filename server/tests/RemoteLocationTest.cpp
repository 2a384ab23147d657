#include "server/RemoteLocation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// One line per form of location: the file name the download is stored under and the URLs
// fetched, in order.
TEST(RemoteLocationTest, EachFormGivesItsNameAndAlternatives)
{
    struct Case
    {
        const char* location;
        const char* fileName;
        std::vector<std::string> urls;
    };
    const Case cases[] = {
        {"http://h/dir/a.bin", "a.bin", {"http://h/dir/a.bin"}},
        {"a.bin", "a.bin", {"a.bin"}},
        {"http://{h1,h2:8080}/a.bin", "a.bin", {"http://h1/a.bin", "http://h2:8080/a.bin"}},
        {"http://{h1,,h2,}/a.bin", "a.bin", {"http://h1/a.bin", "http://h2/a.bin"}},  // empty ones dropped
        {"http://{h1,h2/a.bin", "a.bin", {"http://h1", "http://h2/a.bin"}},           // open to the end
        {"http://{}/a.bin", "a.bin", {}},
        // No path: the host part, which may hold a password, never names the file.
        {"http://user:secret@h", "", {"http://user:secret@h"}},
        {"http://h/", "", {"http://h/"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.location);
        const RemoteLocation location(c.location);
        EXPECT_EQ(location.FileName(), c.fileName);
        EXPECT_EQ(location.Urls(), c.urls);
    }
}

TEST(RemoteLocationTest, OnlyNetworkSchemesWithSomethingAfterThemAreFetched)
{
    for (const char* url : {"http://h/a", "HTTPS://h/a", "ftp://h/a"})
    {
        EXPECT_TRUE(RemoteLocation::HasNetworkScheme(url)) << url;
    }
    for (const char* url : {"file:///etc/passwd", "http://", "-O/x http://h/a", "h/a", "", "httpx://h/a"})
    {
        EXPECT_FALSE(RemoteLocation::HasNetworkScheme(url)) << url;
    }
}

TEST(RemoteLocationTest, UserInfoIsMaskedInLogs)
{
    EXPECT_EQ(RemoteLocation::MaskUserInfo("ftp://user:secret@h/a.bin"), "ftp://***@h/a.bin");
    EXPECT_EQ(RemoteLocation::MaskUserInfo("http://user:secret@h"), "http://***@h");
    // An "@" in the path is not user information.
    EXPECT_EQ(RemoteLocation::MaskUserInfo("http://h/a@b.bin"), "http://h/a@b.bin");
    EXPECT_EQ(RemoteLocation::MaskUserInfo("http://h/a.bin"), "http://h/a.bin");
}

}  // namespace
