/*
 * Runs the parser of a UVC gadget function against a folder tree that imitates configfs under a
 * temporary root. The fixture redirects the XP root there, and its helpers write attribute files,
 * frame folders and header links below one function folder. The tests build a tree step by step,
 * parse it by function name, check the result and hand a parsed config back to the matching free
 * function.
 */
#include "uvcgadget/UvcGadgetConfig.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <filesystem>
#include <fstream>

#include "testing/TempFolder.h"
#include "xp/CRootDir.h"

namespace
{
namespace fs = std::filesystem;

class UvcGadgetConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The parser is given only a function name, so the root has to point at the temporary
        // folder before any parse.
        ASSERT_TRUE(XP::CRootDir::Set(m_root.Path()));
        m_function = m_root.Path() + "/sys/kernel/config/usb_gadget/g1/functions/uvc.046d_0825_1";
    }
    // The root is set through a static call and would otherwise carry over into later tests of the
    // same process.
    void TearDown() override { ASSERT_TRUE(XP::CRootDir::Set("/")); }

    // Creates the missing parent folders, so writing one attribute is enough to bring a format or
    // frame folder into being. The unnamed stream closes at the end of its statement, so the text
    // is in the file before a parse reads it.
    void Write(const std::string& path, const std::string& text)
    {
        fs::create_directories(fs::path(m_function + "/" + path).parent_path());
        std::ofstream(m_function + "/" + path) << text;
    }
    void Frame(const std::string& format, const std::string& name, int w, int h, const std::string& intervals)
    {
        Write(format + "/" + name + "/wWidth", std::to_string(w) + "\n");
        Write(format + "/" + name + "/wHeight", std::to_string(h) + "\n");
        Write(format + "/" + name + "/dwFrameInterval", intervals);
    }
    void Link(const std::string& format, const std::string& name)
    {
        fs::create_directories(m_function + "/streaming/header/h");
        fs::create_directory_symlink(m_function + "/" + format, m_function + "/streaming/header/h/" + name);
    }

    TempFolder m_root;
    std::string m_function;
};

TEST_F(UvcGadgetConfigTest, ReadsLinkedFormatsFramesAndInterfaces)
{
    Write("control/bInterfaceNumber", "2\n");
    Write("streaming/bInterfaceNumber", "3\n");
    // The explicit length of 16 keeps the zero bytes inside the GUID; a plain C string would end
    // after YUY2.
    Write("streaming/uncompressed/u/guidFormat", std::string("YUY2\0\0\x10\0\x80\0\0\xaa\0\x38\x9b\x71", 16));
    Frame("streaming/uncompressed/u", "1", 640, 480, "333333\n666666\n");
    Frame("streaming/uncompressed/u", "2", 1280, 720, "666666\n");
    Write("streaming/mjpeg/m/bFormatIndex", "0\n");
    Frame("streaming/mjpeg/m", "1", 1920, 1080, "333333\n");
    Frame("streaming/mjpeg/x", "1", 320, 240, "333333\n");  // never linked: not offered
    Link("streaming/uncompressed/u", "u");
    Link("streaming/mjpeg/m", "m");

    UvcGadget::uvc_function_config* config = UvcGadget::configfs_parse_uvc_function("uvc.046d_0825_1");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->control_interface, 2u);
    EXPECT_EQ(config->streaming_interface, 3u);
    ASSERT_EQ(config->formats.size(), 2u);
    EXPECT_EQ(config->formats[0].index, 1u);
    EXPECT_EQ(config->formats[0].fcc, uint32_t(V4L2_PIX_FMT_YUYV));
    ASSERT_EQ(config->formats[0].frames.size(), 2u);
    EXPECT_EQ(config->formats[0].frames[0].intervals, (std::vector<unsigned>{333333, 666666}));
    EXPECT_EQ(config->formats[0].frames[1].index, 2u);
    EXPECT_EQ(config->formats[0].frames[1].width, 1280u);
    // The expected index is 2 although bFormatIndex was written as 0, so the parsed formats count
    // from 1 in list order.
    EXPECT_EQ(config->formats[1].index, 2u);
    EXPECT_EQ(config->formats[1].fcc, uint32_t(V4L2_PIX_FMT_MJPEG));
    EXPECT_EQ(config->formats[1].frames[0].height, 1080u);
    UvcGadget::configfs_free_uvc_function(config);
}

TEST_F(UvcGadgetConfigTest, MissingFunctionOrInterfacesGiveNothing)
{
    // Nothing has been written yet, so the function folder itself does not exist.
    EXPECT_EQ(UvcGadget::configfs_parse_uvc_function("uvc.046d_0825_1"), nullptr);
    Frame("streaming/mjpeg/m", "1", 1920, 1080, "333333\n");
    EXPECT_EQ(UvcGadget::configfs_parse_uvc_function("uvc.046d_0825_1"), nullptr) << "no interface numbers";
    Write("control/bInterfaceNumber", "0\n");
    Write("streaming/bInterfaceNumber", "1\n");
    EXPECT_EQ(UvcGadget::configfs_parse_uvc_function("hid.046d_0825_1"), nullptr);
    // Both interface numbers exist now, so the parse succeeds, but the mjpeg format written above
    // has no link and is left out.
    UvcGadget::uvc_function_config* config = UvcGadget::configfs_parse_uvc_function("uvc.046d_0825_1");
    ASSERT_NE(config, nullptr);
    EXPECT_TRUE(config->formats.empty()) << "nothing linked into a header";
    UvcGadget::configfs_free_uvc_function(config);
}

}  // namespace
