// The output frame model on the shipped board: the picture by the registers the drivers leave, the
// overlay from the DDR buffer clipped to the frame, and the PPM the control op writes.
#include "sim/models/SimOutputFrame.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "codecunit/TenBitPacking.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimJpegXsCore.h"
#include "sim/models/SimLt9611uxc.h"
#include "sim/tests/SimBoardFixture.h"
#include "testing/ChildProcess.h"
#include "testing/PicturePsnr.h"

namespace
{
constexpr uint64_t REG_MIPI_CONTROL = 0x90198;
constexpr uint64_t REG_TPG_MODE = 0x9A00C;
constexpr uint64_t REG_MAIN = 0x9A014;
constexpr uint64_t REG_OSD_ENABLE = 0x9A150;
constexpr uint64_t REG_OSD_X = 0x9A160;
constexpr uint64_t REG_OSD_Y = 0x9A164;
constexpr uint64_t REG_OSD_WIDTH = 0x9A168;
constexpr uint64_t REG_OSD_HEIGHT = 0x9A16C;
constexpr uint64_t REG_OSD_STRIDE = 0x9A17C;
constexpr uint64_t OSD_DDR = 0x878C00000ULL;

class SimOutputFrameTest : public SimBoardFixture
{
protected:
    void SetUp() override
    {
        SimBoardFixture::SetUp();
        ASSERT_TRUE(StartShippedBoard());
        m_frame = m_board->ModelAs<SimOutputFrame>("outputframe");
        ASSERT_NE(m_frame, nullptr);
    }
    // The active size the output chip was given (bank 0xD0 from 0x0D: vtotal, vact, htotal, hact).
    void SetTiming(unsigned width, unsigned height)
    {
        auto* chip = m_board->ModelAs<SimLt9611uxc>("lt9611uxc");
        ASSERT_NE(chip, nullptr);
        chip->SetRegisters(0xD00D, {0, 0, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height), 0,
                                    0, static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width)});
    }
    SimRegisterSpace& Fpga() { return m_board->Fpga(); }
    const uint8_t* Pixel(const SimOutputFrame::Frame_t& f, uint32_t x, uint32_t y)
    {
        return &f.rgb[(size_t{y} * f.width + x) * 3];
    }
    std::vector<uint8_t> Rgb(const SimOutputFrame::Frame_t& f, uint32_t x, uint32_t y)
    {
        return {Pixel(f, x, y), Pixel(f, x, y) + 3};
    }

    SimOutputFrame* m_frame = nullptr;
};

TEST_F(SimOutputFrameTest, BackgroundFollowsSelectorPatternAndBlanking)
{
    SetTiming(700, 10);
    struct Case_t
    {
        uint32_t main, tpg, mipi;
        const char* background;
        std::vector<uint8_t> left, right;  // first and last column
    } cases[] = {
        {2, 0, 0, "bars", {191, 191, 191}, {0, 0, 191}},
        {2, 2, 0, "flat", {0, 0, 128}, {0, 0, 128}},
        {2, 2, 4, "flat", {0, 0, 128}, {0, 0, 128}},  // the receiver's black frame keeps the pattern
        {3, 0, 0, "grey", {128, 128, 128}, {128, 128, 128}},
        {0, 0, 2, "black", {0, 0, 0}, {0, 0, 0}},  // blanked
        {2, 0, 6, "black", {0, 0, 0}, {0, 0, 0}},
    };
    Fpga().Poke(REG_OSD_ENABLE, 0);
    for (const Case_t& c : cases)
    {
        Fpga().Poke(REG_MAIN, c.main);
        Fpga().Poke(REG_TPG_MODE, c.tpg);
        Fpga().Poke(REG_MIPI_CONTROL, c.mipi);
        SimOutputFrame::Frame_t f;
        std::string why;
        ASSERT_TRUE(m_frame->Draw(f, why)) << why;
        EXPECT_EQ(f.width, 700U);
        EXPECT_EQ(f.height, 10U);
        EXPECT_EQ(f.background, c.background);
        EXPECT_FALSE(f.overlay);
        EXPECT_EQ(Rgb(f, 0, 0), c.left) << c.background;
        EXPECT_EQ(Rgb(f, 699, 9), c.right) << c.background;
    }
    // Seven bars of 100 columns each.
    Fpga().Poke(REG_MAIN, 2);
    Fpga().Poke(REG_TPG_MODE, 0);
    Fpga().Poke(REG_MIPI_CONTROL, 0);
    SimOutputFrame::Frame_t f;
    std::string why;
    ASSERT_TRUE(m_frame->Draw(f, why));
    EXPECT_EQ(Rgb(f, 99, 5), (std::vector<uint8_t>{191, 191, 191}));
    EXPECT_EQ(Rgb(f, 100, 5), (std::vector<uint8_t>{191, 191, 0}));
}

// The overlay: each index a grey level, rows at the stride, clipped at the frame's edge.
TEST_F(SimOutputFrameTest, OverlayIsDrawnFromTheBufferAndClipped)
{
    SetTiming(64, 32);
    Fpga().Poke(REG_MAIN, 3);
    Fpga().Poke(REG_MIPI_CONTROL, 0);
    uint8_t* buffer = m_board->Memory(OSD_DDR, 0x900000);
    ASSERT_NE(buffer, nullptr);
    // 20 x 4 pixels at stride 32: row r, column c holds 10 r + c + 1.
    for (uint32_t r = 0; r < 4; ++r)
        for (uint32_t c = 0; c < 32; ++c)
            buffer[r * 32 + c] = c < 20 ? static_cast<uint8_t>(10 * r + c + 1) : 0xEE;
    Fpga().Poke(REG_OSD_X, 50);  // columns 50..69: 14 inside the frame
    Fpga().Poke(REG_OSD_Y, 30);  // rows 30..33: 2 inside
    Fpga().Poke(REG_OSD_WIDTH, 20);
    Fpga().Poke(REG_OSD_HEIGHT, 4);
    Fpga().Poke(REG_OSD_STRIDE, 32);
    Fpga().Poke(REG_OSD_ENABLE, 1);
    SimOutputFrame::Frame_t f;
    std::string why;
    ASSERT_TRUE(m_frame->Draw(f, why)) << why;
    EXPECT_TRUE(f.overlay);
    EXPECT_EQ(Rgb(f, 49, 30), (std::vector<uint8_t>{128, 128, 128}));
    EXPECT_EQ(Rgb(f, 50, 30), (std::vector<uint8_t>{1, 1, 1}));
    EXPECT_EQ(Rgb(f, 63, 31), (std::vector<uint8_t>{24, 24, 24}));
    EXPECT_EQ(Rgb(f, 50, 29), (std::vector<uint8_t>{128, 128, 128}));

    // Hidden: the background only.
    Fpga().Poke(REG_OSD_ENABLE, 0);
    ASSERT_TRUE(m_frame->Draw(f, why));
    EXPECT_FALSE(f.overlay);
    EXPECT_EQ(Rgb(f, 50, 30), (std::vector<uint8_t>{128, 128, 128}));

    // A stride that would run past the buffer stops at its end.
    Fpga().Poke(REG_OSD_X, 0);
    Fpga().Poke(REG_OSD_Y, 0);
    Fpga().Poke(REG_OSD_STRIDE, 0x800000);
    Fpga().Poke(REG_OSD_ENABLE, 1);
    ASSERT_TRUE(m_frame->Draw(f, why));
    EXPECT_EQ(Rgb(f, 0, 0), (std::vector<uint8_t>{1, 1, 1}));
    EXPECT_EQ(Rgb(f, 0, 1), (std::vector<uint8_t>{0, 0, 0})) << "row 1 of the buffer at 0x800000";
    EXPECT_EQ(Rgb(f, 0, 2), (std::vector<uint8_t>{128, 128, 128})) << "row 2 would leave the buffer";
}

// The H.264/H.265 receive path shows the picture the frame-buffer reader scans out: a 4 x 2
// picture of white, black, grey and blue pixel pairs in 8- and 10-bit 4:2:0 memory, shown on an
// 8 x 4 output (each pixel twice in both directions), black while the reader's output is off.
TEST_F(SimOutputFrameTest, TheIpSourceShowsTheReadersPicture)
{
    constexpr uint64_t READER = 0x97000;
    constexpr uint64_t COMPANION = READER + 0x100;
    constexpr uint64_t LUMA = 0x40000000;  // the codec unit's memory
    constexpr uint64_t CHROMA = LUMA + 0x1000;
    constexpr uint32_t STRIDE = 64;
    SetTiming(8, 4);
    Fpga().Poke(REG_MAIN, 4);
    Fpga().Poke(REG_MIPI_CONTROL, 0);
    Fpga().Poke(REG_OSD_ENABLE, 0);
    // Video-range samples: row 0 white and black, row 1 grey and blue; one chroma row.
    const uint16_t luma[2][4] = {{235, 235, 16, 16}, {126, 126, 32, 32}};
    const uint16_t chroma[4] = {128, 128, 128, 128};
    const uint16_t blueChroma[4] = {128, 128, 240, 118};
    struct Case_t
    {
        uint32_t format;
        bool tenBit;
    };
    for (const Case_t& c : {Case_t{19, false}, Case_t{23, true}})
    {
        SCOPED_TRACE(c.format);
        uint8_t* memory = m_board->Memory(LUMA, 0x2000);
        ASSERT_NE(memory, nullptr);
        const auto store = [&](uint8_t* line, const uint16_t* samples)
        {
            if (c.tenBit)
            {
                uint16_t wide[4];
                std::transform(samples, samples + 4, wide, [](uint16_t v) { return static_cast<uint16_t>(v * 4); });
                CodecUnit::PackTenBitLine(wide, 4, line);
            }
            else
            {
                std::transform(samples, samples + 4, line, [](uint16_t v) { return static_cast<uint8_t>(v); });
            }
        };
        store(memory, luma[0]);
        store(memory + STRIDE, luma[1]);
        // Row 0's chroma: neutral; the blue pair of row 1 shares it in 4:2:0, so the blue test
        // below uses a second picture.
        store(memory + 0x1000, chroma);
        Fpga().Poke(READER + 0x10, 4);
        Fpga().Poke(READER + 0x18, 2);
        Fpga().Poke(READER + 0x20, STRIDE);
        Fpga().Poke(READER + 0x28, c.format);
        Fpga().Write32(READER, 1);  // start
        Fpga().Poke(COMPANION + 0x20, static_cast<uint32_t>(LUMA));
        Fpga().Poke(COMPANION + 0x24, static_cast<uint32_t>(LUMA >> 32));
        Fpga().Poke(COMPANION + 0x28, static_cast<uint32_t>(CHROMA));
        Fpga().Poke(COMPANION + 0x2C, static_cast<uint32_t>(CHROMA >> 32));
        Fpga().Write32(COMPANION + 0x50, 0);
        Fpga().Write32(COMPANION + 0x50, 1);
        Fpga().Write32(COMPANION + 0x50, 0);

        SimOutputFrame::Frame_t f;
        std::string why;
        Fpga().Poke(COMPANION + 0x54, 0);
        ASSERT_TRUE(m_frame->Draw(f, why)) << why;
        EXPECT_EQ(f.background, "black") << "the reader's output is off";
        EXPECT_EQ(Rgb(f, 0, 0), (std::vector<uint8_t>{0, 0, 0}));

        // The reader's own picture, saved as PNG, in its size whatever the output enable says:
        // the output's pixels (each picture pixel twice in both directions) read back by ffmpeg.
        const std::string png = m_root + "/reader.png";
        nlohmann::json reply = m_board->HandleControl({{"model", "framebufreader"}, {"op", "snapshot"}, {"file", png}});
        ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
        EXPECT_EQ(reply["width"], 4);
        std::string saved;
        ASSERT_TRUE(ChildProcess::RunTool(
            {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
            &saved));
        Fpga().Poke(COMPANION + 0x54, 1);
        ASSERT_TRUE(m_frame->Draw(f, why)) << why;
        EXPECT_EQ(f.background, "decoded");
        ASSERT_EQ(saved.size(), 4U * 2 * 3);
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 4; ++x)
                EXPECT_EQ(std::vector<uint8_t>(saved.begin() + (y * 4 + x) * 3, saved.begin() + (y * 4 + x) * 3 + 3),
                          Rgb(f, 2 * x, 2 * y))
                    << x << "," << y;
        EXPECT_EQ(Rgb(f, 0, 0), (std::vector<uint8_t>{255, 255, 255}));
        EXPECT_EQ(Rgb(f, 3, 1), (std::vector<uint8_t>{255, 255, 255}));
        EXPECT_EQ(Rgb(f, 4, 0), (std::vector<uint8_t>{0, 0, 0}));
        EXPECT_EQ(Rgb(f, 1, 2), (std::vector<uint8_t>{128, 128, 128}));

        // Blue (BT.709: Y 32, Cb 240, Cr 118), within a step of rounding.
        store(memory + 0x1000, blueChroma);
        ASSERT_TRUE(m_frame->Draw(f, why)) << why;
        const std::vector<uint8_t> blue = Rgb(f, 7, 3);
        EXPECT_LE(blue[0], 2);
        EXPECT_LE(blue[1], 2);
        EXPECT_GE(blue[2], 253);

        // The overlay goes over the picture.
        uint8_t* osd = m_board->Memory(OSD_DDR, 0x900000);
        ASSERT_NE(osd, nullptr);
        osd[0] = 7;
        Fpga().Poke(REG_OSD_X, 0);
        Fpga().Poke(REG_OSD_Y, 0);
        Fpga().Poke(REG_OSD_WIDTH, 1);
        Fpga().Poke(REG_OSD_HEIGHT, 1);
        Fpga().Poke(REG_OSD_STRIDE, 1);
        Fpga().Poke(REG_OSD_ENABLE, 1);
        ASSERT_TRUE(m_frame->Draw(f, why)) << why;
        EXPECT_TRUE(f.overlay);
        EXPECT_EQ(Rgb(f, 0, 0), (std::vector<uint8_t>{7, 7, 7}));
        EXPECT_EQ(Rgb(f, 1, 0), (std::vector<uint8_t>{255, 255, 255}));
        Fpga().Poke(REG_OSD_ENABLE, 0);
    }
}

TEST_F(SimOutputFrameTest, FrameOpWritesAPpmUnderTheRootOnly)
{
    SetTiming(16, 8);
    Fpga().Poke(REG_MAIN, 2);
    Fpga().Poke(REG_TPG_MODE, 2);
    Fpga().Poke(REG_MIPI_CONTROL, 0);
    Fpga().Poke(REG_OSD_ENABLE, 0);
    std::filesystem::create_directories(m_root + "/tmp");
    nlohmann::json reply =
        m_board->HandleControl({{"model", "outputframe"}, {"op", "frame"}, {"path", "/tmp/f.ppm"}});
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    EXPECT_EQ(reply["file"], m_root + "/tmp/f.ppm");
    EXPECT_EQ(reply["width"], 16);
    EXPECT_EQ(reply["background"], "flat");
    std::ifstream in(m_root + "/tmp/f.ppm", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const std::string head = "P6\n16 8\n255\n";
    ASSERT_EQ(bytes.size(), head.size() + 16 * 8 * 3);
    EXPECT_EQ(bytes.substr(0, head.size()), head);
    EXPECT_EQ(bytes.substr(head.size(), 3), std::string("\0\0\x80", 3));

    // Refused: no path, a path out of the root, a link at the path, and no timing.
    std::ofstream(m_root + "/tmp/target") << "keep";
    std::filesystem::create_symlink(m_root + "/tmp/target", m_root + "/tmp/link.ppm");
    for (const char* path : {"", "/../../etc/f.ppm", "/tmp/link.ppm"})
    {
        reply = m_board->HandleControl({{"model", "outputframe"}, {"op", "frame"}, {"path", path}});
        EXPECT_FALSE(reply.value("ok", true)) << path;
    }
    std::ifstream target(m_root + "/tmp/target");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "keep");
    SetTiming(0, 0);
    reply = m_board->HandleControl({{"model", "outputframe"}, {"op", "frame"}, {"path", "/tmp/f.ppm"}});
    EXPECT_FALSE(reply.value("ok", true));
    EXPECT_NE(reply.value("error", "").find("active size is 0x0"), std::string::npos) << reply.dump();
}
// The local input and the JPEG XS path show their pictures, saved as PNG by the snapshot op and
// read back with ffmpeg: a 320x180 picture on a 640x360 output. The JPEG XS decoder core is the
// one a board without the packet engine has (its stream always flowing), so that it shows while
// it runs; it shows nothing before it runs.
TEST_F(SimOutputFrameTest, TheLocalInputAndTheJpegXsPathShowTheirPictures)
{
    m_board.reset();
    {
        const std::string path = m_root + SimBoard::kDescriptionPath;
        std::ifstream in(path);
        nlohmann::json description = nlohmann::json::parse(in);
        in.close();
        for (nlohmann::json& model : description["models"])
        {
            if (model["name"] == "jpegxsdecoder")
                model["engine"] = "none";
        }
        std::ofstream(path) << description.dump(2);
    }
    m_board = std::make_unique<SimBoard>(m_root);
    ASSERT_TRUE(m_board->Start());
    m_frame = m_board->ModelAs<SimOutputFrame>("outputframe");
    ASSERT_NE(m_frame, nullptr);

    std::filesystem::create_directories(m_root + "/tmp");
    const std::string picture = m_root + "/tmp/picture.yuyv";
    ASSERT_TRUE(ChildProcess::RunTool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                       "testsrc2=size=320x180", "-frames:v", "1", "-vf",
                                       "scale=out_color_matrix=bt709:out_range=tv", "-pix_fmt", "yuyv422",
                                       "-f", "rawvideo", picture}));
    const nlohmann::json source = {{"file", "/tmp/picture.yuyv"}, {"width", 320}, {"height", 180}};
    SetTiming(640, 360);
    Fpga().Poke(REG_MIPI_CONTROL, 0);
    Fpga().Poke(REG_OSD_ENABLE, 0);

    struct Case_t
    {
        uint32_t main;
        const char* background;
        std::function<void()> prepare;  // gives the source its picture
    } cases[] = {
        {0, "input",
         [&]
         {
             nlohmann::json request = source;
             request.update({{"model", "previewcapture"}, {"op", "set_source"}});
             ASSERT_EQ(m_board->HandleControl(request).value("ok", false), true);
         }},
        {3, "jpegxs",
         [&]
         {
             nlohmann::json request = source;
             request.update({{"model", "jpegxsdecoder"}, {"op", "jpegxs.picture"}});
             ASSERT_EQ(m_board->HandleControl(request).value("ok", false), true);
             // Not running yet: the path shows no picture.
             SimOutputFrame::Frame_t f;
             std::string why;
             ASSERT_TRUE(m_frame->Draw(f, why)) << why;
             EXPECT_EQ(f.background, "grey");
             constexpr uint64_t DECODER = 0x95000;
             const uint32_t config[] = {640, 360, 1543, 1929, 0, 0, 11};
             for (uint32_t i = 0; i < 7; ++i)
                 Fpga().Write32(DECODER + 0x80 + 4 * i, config[i]);
             CoreCommand(DECODER, SimJpegXsCore::COMMAND_LOAD_CONFIG);
             CoreCommand(DECODER, SimJpegXsCore::COMMAND_START);
         }},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.background);
        Fpga().Poke(REG_MAIN, c.main);
        c.prepare();
        const std::string png = m_root + "/tmp/" + c.background + ".png";
        const nlohmann::json reply =
            m_board->HandleControl({{"model", "outputframe"}, {"op", "snapshot"}, {"file", png}});
        ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
        EXPECT_EQ(reply["background"], c.background);
        std::string log;
        const std::optional<double> db = PicturePsnr::Measure(
            png, {"-f", "rawvideo", "-pix_fmt", "yuyv422", "-s", "320x180", "-i", picture}, 640, 360, &log);
        ASSERT_TRUE(db.has_value()) << "ffmpeg (tools/install-deps installs it): " << log;
        std::cout << c.background << ": output frame against its picture, PSNR " << *db << " dB" << std::endl;
        EXPECT_GE(*db, 35.0);

        // The overlay goes over the picture.
        uint8_t* osd = m_board->Memory(OSD_DDR, 0x900000);
        ASSERT_NE(osd, nullptr);
        osd[0] = 7;
        Fpga().Poke(REG_OSD_X, 10);
        Fpga().Poke(REG_OSD_Y, 20);
        Fpga().Poke(REG_OSD_WIDTH, 1);
        Fpga().Poke(REG_OSD_HEIGHT, 1);
        Fpga().Poke(REG_OSD_STRIDE, 1);
        Fpga().Poke(REG_OSD_ENABLE, 1);
        SimOutputFrame::Frame_t f;
        std::string why;
        ASSERT_TRUE(m_frame->Draw(f, why)) << why;
        EXPECT_TRUE(f.overlay);
        EXPECT_EQ(f.background, c.background);
        EXPECT_EQ(Rgb(f, 10, 20), (std::vector<uint8_t>{7, 7, 7}));
        Fpga().Poke(REG_OSD_ENABLE, 0);
    }
}
}  // namespace
