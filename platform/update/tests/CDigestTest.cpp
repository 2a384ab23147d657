// Digests against the host's sha256sum and md5sum, the tools that write package manifests and
// checksum lists.
#include "update/CDigest.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/ChildProcess.h"
#include "testing/TempFolder.h"

namespace
{

// The digest the tool prints for the file.
std::string Oracle(const std::string& tool, const std::string& path)
{
    // The tools print the digest, then a space and the name, so the digest is the text before the
    // first space. A failed run is recorded without stopping here; the caller's length check then
    // ends the test.
    ChildProcess child;
    EXPECT_EQ(child.Run({tool, path}), 0) << tool << ": " << child.Error() << child.Stderr();
    return child.Stdout().substr(0, child.Stdout().find(' '));
}

TEST(CDigestTest, MatchesTheToolsWholeAndInPieces)
{
    TempFolder folder("qvl-digest");
    std::string large(1000003, '\0');
    for (size_t i = 0; i < large.size(); ++i)
    {
        // The shifted term changes every 128 bytes, so the content does not just repeat with the
        // product's period of 256.
        large[i] = static_cast<char>((i * 131) ^ (i >> 7));
    }
    // The explicit length 3 keeps the leading NUL, at which a plain literal would end.
    const std::string inputs[] = {"", "abc", std::string("\0\xff\n", 3), large};
    const struct
    {
        CDigest::Algorithm_e algorithm;
        const char* tool;
        size_t hexLength;
    } algorithms[] = {{CDigest::SHA256, "sha256sum", 64}, {CDigest::MD5, "md5sum", 32}};
    for (const auto& a : algorithms)
    {
        for (const std::string& input : inputs)
        {
            const std::string path = folder.Path() + "/input";
            // The temporary stream closes at the end of this statement, so the tool reads a
            // complete file.
            std::ofstream(path, std::ios::binary | std::ios::trunc) << input;
            const std::string expected = Oracle(a.tool, path);
            ASSERT_EQ(expected.size(), a.hexLength) << a.tool;

            std::string whole;
            ASSERT_TRUE(CDigest::Of(a.algorithm, input, whole));
            EXPECT_EQ(whole, expected) << a.tool << ", " << input.size() << " bytes";

            CDigest pieces(a.algorithm);
            // The large input gives 243 pieces of 4099 bytes and a last one of 3946; the empty
            // input reaches Final without an Update.
            for (size_t at = 0; at < input.size(); at += 4099)
            {
                ASSERT_TRUE(pieces.Update(input.data() + at, std::min<size_t>(4099, input.size() - at)));
            }
            std::string joined;
            ASSERT_TRUE(pieces.Final(joined));
            EXPECT_EQ(joined, expected) << a.tool << ", " << input.size() << " bytes in pieces";
        }
    }
}

TEST(CDigestTest, AFinishedDigestTakesNothingMore)
{
    CDigest digest(CDigest::SHA256);
    std::string hex;
    ASSERT_TRUE(digest.Final(hex));
    EXPECT_FALSE(digest.Update("x", 1));
    EXPECT_FALSE(digest.Final(hex));
    // A failed Final must not leave the earlier digest in the caller's string.
    EXPECT_TRUE(hex.empty());
}

}  // namespace
