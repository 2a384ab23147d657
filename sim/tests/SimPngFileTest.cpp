// PNG files of the models' pictures: read back by ffmpeg, and made safely where the caller says.
#include "sim/SimPngFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/ChildProcess.h"
#include "testing/ReadWholeFile.h"
#include "testing/TestBoardRoot.h"

namespace
{

TEST(SimPngFileTest, APictureReadsBackAsWritten)
{
    TestBoardRoot tree(TestBoardRoot::Tree_e::Empty, "qvl-png");
    // 5 x 3: an odd width, every byte different, so a swapped channel or a line off by one shows.
    std::vector<uint8_t> rgb(5 * 3 * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = static_cast<uint8_t>(i * 5 + 1);
    const std::string png = tree.Root() + "/p.png";
    std::string error;
    ASSERT_TRUE(SimPngFile::Write(png, 5, 3, rgb, error)) << error;
    std::string back;
    ASSERT_TRUE(ChildProcess::RunTool(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
        &back));
    EXPECT_EQ(back, std::string(rgb.begin(), rgb.end()));
}

// Refusals leave nothing behind; a link planted at the name is replaced, its target untouched.
TEST(SimPngFileTest, TheFileIsMadeWhereAskedNeverThroughALink)
{
    TestBoardRoot tree(TestBoardRoot::Tree_e::Empty, "qvl-png");
    const std::string root = tree.Root();
    const std::vector<uint8_t> rgb(2 * 2 * 3, 200);
    std::ofstream(root + "/target") << "keep";
    std::filesystem::create_symlink(root + "/target", root + "/link.png");
    std::string error;
    ASSERT_TRUE(SimPngFile::Write(root + "/link.png", 2, 2, rgb, error)) << error;
    EXPECT_EQ(ReadWholeFile(root + "/target"), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(root + "/link.png"));
    EXPECT_EQ(ReadWholeFile(root + "/link.png").substr(1, 3), "PNG");

    struct Case_t
    {
        std::string path;
        uint32_t width;
        std::vector<uint8_t> rgb;
    } refused[] = {
        {"relative.png", 2, rgb},
        {root + "/", 2, rgb},
        {root + "/missing/p.png", 2, rgb},
        {root + "/empty.png", 0, rgb},
        {root + "/short.png", 3, rgb},
    };
    for (const Case_t& c : refused)
    {
        error.clear();
        EXPECT_FALSE(SimPngFile::Write(c.path, c.width, 2, c.rgb, error)) << c.path;
        EXPECT_FALSE(error.empty()) << c.path;
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(root))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"link.png", "target"}));
}

}  // namespace
