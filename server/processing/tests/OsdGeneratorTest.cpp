// The on-screen display in process, on the simulated board: the overlay's geometry and copy
// (OsdController), and the generator's picture as the FPGA would lay it over the output, read
// from the overlay registers and the DDR buffer and checked with tesseract.
#include "processing/OsdGenerator.h"

#include <gtest/gtest.h>

#include <SDL_ttf.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "csf/CParam.h"
#include "csf/CServerDataEngine.h"
#include "formats/IpmxCommon.h"
#include "processing/tests/OsdOcrText.h"
#include "sim/SimBoard.h"
#include "sim/SimRegisterHooks.h"
#include "sim/SimRegisterSpace.h"
#include "testing/ChildProcess.h"
#include "testing/LogCapture.h"
#include "testing/TempFolder.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"
#include "xp/CRootDir.h"

namespace fs = std::filesystem;

namespace
{
constexpr unsigned REG_ENABLE = 0x9A150;
constexpr unsigned REG_X = 0x9A160;
constexpr unsigned REG_Y = 0x9A164;
constexpr unsigned REG_WIDTH = 0x9A168;
constexpr unsigned REG_HEIGHT = 0x9A16C;
constexpr unsigned REG_LEVEL = 0x9A170;
constexpr unsigned REG_STRIDE = 0x9A17C;
constexpr unsigned OSD_REGS[] = {REG_ENABLE, REG_X, REG_Y, REG_WIDTH, REG_HEIGHT, REG_LEVEL, REG_STRIDE};
constexpr uint32_t OSD_UNTOUCHED = 0x5A5A5A5A;
constexpr uint8_t SENTINEL = 0xAA;

// The first display type of this size: the format model's tables come from another file's static
// initialiser, so they are looked up at run time.
uint32_t FormatOf(uint32_t width, uint32_t height)
{
    for (uint32_t type = 1; type < 1000; ++type)
    {
        const IpmxCommon::VideoInfo_t info =
            IpmxCommon::GetTranslateVideoInfo(static_cast<DisplayType_e>(type));
        if (info.width == width && info.height == height)
            return type;
    }
    ADD_FAILURE() << "no display type of " << width << "x" << height;
    return 0;
}

// What the overlay registers and buffer hold: the picture the FPGA lays over the output.
struct Overlay_t
{
    uint32_t enable, x, y, width, height, stride, level;
    std::vector<uint8_t> pixels;  // width x height, top row first
};

class OsdTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Bench = std::make_unique<ControllerTestBench>(ControllerTestBench::Options{UNIT_MODE_RECEIVER, ""});
        BenchDrivers();
        m_Bench->StartClock();
        for (unsigned reg : OSD_REGS)
            Fpga().Poke(reg, OSD_UNTOUCHED);
        std::fill_n(Buffer(), OsdController::OSD_DDR_SIZE, SENTINEL);
    }
    void TearDown() override
    {
        m_Osd.reset();
        m_Bench.reset();
    }

    SimRegisterSpace& Fpga() { return m_Bench->Board().Fpga(); }
    uint8_t* Buffer()
    {
        return m_Bench->Board().Memory(OsdController::OSD_DDR_BASE, OsdController::OSD_DDR_SIZE);
    }

    Overlay_t ReadOverlay()
    {
        Overlay_t o{
            Fpga().Peek(REG_ENABLE), Fpga().Peek(REG_X),      Fpga().Peek(REG_Y),     Fpga().Peek(REG_WIDTH),
            Fpga().Peek(REG_HEIGHT), Fpga().Peek(REG_STRIDE), Fpga().Peek(REG_LEVEL), {}};
        if (o.width <= OsdController::MAX_WIDTH && o.height <= OsdController::MAX_HEIGHT &&
            o.stride >= o.width)
        {
            for (uint32_t r = 0; r < o.height; ++r)
                o.pixels.insert(o.pixels.end(), Buffer() + size_t{r} * o.stride,
                                Buffer() + size_t{r} * o.stride + o.width);
        }
        return o;
    }

    // The overlay read by tesseract: written as a PGM (each index a grey level), doubled and
    // inverted (dark text on light) first. One OCR thread: OpenMP's spinning workers take a
    // minute on a loaded machine for what one thread does in a fraction of a second.
    std::string Ocr(const Overlay_t& o)
    {
        TempFolder folder("qvl-osd-ocr");
        const std::string pgm = folder.Path() + "/overlay.pgm";
        const std::string png = folder.Path() + "/overlay.png";
        {
            std::ofstream out(pgm, std::ios::binary);
            out << "P5\n" << o.width << " " << o.height << "\n255\n";
            out.write(reinterpret_cast<const char*>(o.pixels.data()),
                      static_cast<std::streamsize>(o.pixels.size()));
        }
        std::string text;
        EXPECT_TRUE(ChildProcess::RunTool({"convert", pgm, "-scale", "200%", "-negate", png}));
        EXPECT_TRUE(ChildProcess::RunTool(
            {"env", "OMP_THREAD_LIMIT=1", "tesseract", png, "stdout", "--psm", "6"}, &text));
        return text;
    }

    void Build()
    {
        m_Osd = std::make_unique<OsdGenerator>(m_Bench->Engine(), BenchDrivers().Lt8668sx());
        ASSERT_TRUE(m_Bench->Settle());
    }
    // The first adapter's row and its address, as the network settings publish them.
    void SetOwnAddress(const std::string& address)
    {
        m_Bench->Set("networkinterfaceRefInst", ".4.0.0.0.0", ".1");
        m_Bench->Set("networkadapterIpAddress", ".1", address);
    }
    // A peer stream row as the NMOS node inserts it.
    void SetPeer(const std::string& row, const std::string& address, const std::string& name)
    {
        CSF::CServerDataEngine& engine = m_Bench->Engine();
        static_cast<void>(engine.CreateList("NmosDeviceStream", CSF::COid(".0"), nullptr));
        CSF::CParam values;
        values.Set("nmosdevicestreamUnicastIp", CSF::CParam(address));
        values.Set("nmosdevicestreamName", CSF::CParam(name));
        ASSERT_TRUE(engine.InsertRow("NmosDeviceStream", CSF::COid(".0"), CSF::COid(row), values).Success());
    }
    void Settle() { ASSERT_TRUE(m_Bench->Settle()); }

    std::unique_ptr<ControllerTestBench> m_Bench;
    std::unique_ptr<OsdGenerator> m_Osd;
};

TEST(OsdPlacementTest, GeometryOnTheOutput)
{
    struct Case_t
    {
        uint32_t outW, outH, width, height;
        uint32_t stride, x, y;
    } cases[] = {
        {1920, 1080, 500, 60, 500, 120, 952},     // bottom edge at 15/16 of the height: b = 1012
        {1920, 1080, 500, 1011, 500, 120, 1},     // one row short of b
        {1920, 1080, 500, 1012, 500, 120, 1012},  // as high as b: the top edge at b
        {1920, 1080, 500, 2000, 500, 120, 1012},
        {1920, 1080, 301, 60, 304, 120, 952},  // rows of the file: rounded up to 4
        {1920, 1080, 305, 60, 308, 120, 952},
        {3840, 2160, 304, 120, 304, 240, 1905},
        {0, 0, 1, 1, 4, 0, 0},
    };
    for (const Case_t& c : cases)
    {
        const OsdController::Config_t config = OsdGenerator::Placement(c.outW, c.outH, c.width, c.height);
        EXPECT_EQ(config.level, 255);
        EXPECT_EQ(config.width, c.width);
        EXPECT_EQ(config.height, c.height);
        EXPECT_EQ(config.stride, c.stride) << c.width;
        EXPECT_EQ(config.x_pos, c.x) << c.outW;
        EXPECT_EQ(config.y_pos, c.y) << c.outH << " " << c.height;
    }
}

// The file read back: only an 8-bit "BM" bitmap whose rows lie inside the file is taken.
TEST(OsdBitmapHeaderTest, OnlyAnEightBitBitmapWithItsRowsIsTaken)
{
    auto header = [](uint16_t magic, uint32_t offset, int32_t width, int32_t height, uint16_t bits)
    {
        std::array<uint8_t, OsdGenerator::BMP_HEADER_SIZE> h{};
        auto put = [&h](size_t at, uint32_t value, size_t bytes)
        {
            for (size_t i = 0; i < bytes; ++i)
                h[at + i] = static_cast<uint8_t>(value >> (8 * i));
        };
        put(0, magic, 2);
        put(2, 1078 + 8 * 2, 4);
        put(10, offset, 4);
        put(14, 40, 4);
        put(18, static_cast<uint32_t>(width), 4);
        put(22, static_cast<uint32_t>(height), 4);
        put(28, bits, 2);
        put(34, 16, 4);
        return h;
    };
    struct Case_t
    {
        const char* what;
        std::array<uint8_t, OsdGenerator::BMP_HEADER_SIZE> bytes;
        uint64_t fileSize;
        bool taken;
    } cases[] = {
        {"good: 5 x 2, rows of 8 bytes after the palette", header(0x4D42, 1078, 5, 2, 8), 1094, true},
        {"rows end one byte past the file", header(0x4D42, 1078, 5, 2, 8), 1093, false},
        {"shorter than its header", header(0x4D42, 1078, 5, 2, 8), 53, false},
        {"foreign: a PNG's first bytes", header(0x5089, 1078, 5, 2, 8), 1094, false},
        {"24 bits per pixel", header(0x4D42, 54, 5, 2, 24), 1094, false},
        {"zero width", header(0x4D42, 1078, 0, 2, 8), 1094, false},
        {"zero height", header(0x4D42, 1078, 5, 0, 8), 1094, false},
        {"top-down rows (negative height)", header(0x4D42, 1078, 5, -2, 8), 1094, false},
        {"rows inside the header", header(0x4D42, 10, 5, 2, 8), 1094, false},
        {"rows far past the file", header(0x4D42, 0xFFFFFFF0U, 5, 2, 8), 1094, false},
        {"huge size", header(0x4D42, 1078, 0x7FFFFFFF, 0x7FFFFFFF, 8), 1094, false},
    };
    for (const Case_t& c : cases)
    {
        uint8_t bytes[OsdGenerator::BMP_HEADER_SIZE];
        std::copy(c.bytes.begin(), c.bytes.end(), bytes);
        OsdGenerator::BmpHeader_t parsed;
        std::string why;
        EXPECT_EQ(OsdGenerator::ParseBmpHeader(bytes, c.fileSize, parsed, why), c.taken) << c.what;
        EXPECT_EQ(why.empty(), c.taken) << c.what << ": " << why;
        if (c.taken)
        {
            EXPECT_EQ(parsed.width, 5U);
            EXPECT_EQ(parsed.height, 2U);
            EXPECT_EQ(parsed.dataOffset, 1078U);
            EXPECT_EQ(parsed.fileSize, 1094U);
        }
    }
}

// The copy into the buffer: rows turned top-down, each zero-padded to the buffer stride, and
// nothing written past the largest overlay.
TEST_F(OsdTest, OverlayCopyTurnsRowsAndPadsThem)
{
    struct Case_t
    {
        uint32_t width, height;
        uint32_t regWidth, regHeight, regStride;
        std::vector<const char*> warnings;
    } cases[] = {
        {301, 3, 301, 3, 304, {}},
        {305, 3, 305, 3, 320, {}},
        {16, 1, 16, 1, 16, {}},
        {4100,
         3,
         4096,
         3,
         4096,
         {"Truncate OSD dst width 4100 to 4096", "Truncate OSD dst stride 4112 to 4096"}},
        {64, 2170, 64, 2160, 64, {"Truncate OSD dst height 2170 to 2160"}},
    };
    OsdController overlay(BenchDrivers().Lt8668sx());
    ASSERT_TRUE(overlay.IsMapped());
    EXPECT_EQ(Fpga().Peek(REG_ENABLE), 0U) << "the overlay is hidden at construction";
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        std::fill_n(Buffer(), OsdController::OSD_DDR_SIZE, SENTINEL);
        const OsdController::Config_t config = OsdGenerator::Placement(1920, 1080, c.width, c.height);
        // Source row i (bottom first) holds i + 1 in every byte up to its width, 0xEE in its padding.
        XP::CSlice<unsigned char> rows(size_t{config.stride} * c.height);
        for (uint32_t i = 0; i < c.height; ++i)
        {
            std::fill_n(rows.GetData() + size_t{i} * config.stride, config.stride, 0xEE);
            std::fill_n(rows.GetData() + size_t{i} * config.stride, c.width, static_cast<uint8_t>(i + 1));
        }
        LogCapture log("qvl.osdcontroller");
        overlay.Configure(config);
        overlay.UpdateBmpBuffer(rows);
        EXPECT_EQ(Fpga().Peek(REG_WIDTH), c.regWidth);
        EXPECT_EQ(Fpga().Peek(REG_HEIGHT), c.regHeight);
        EXPECT_EQ(Fpga().Peek(REG_STRIDE), c.regStride);
        EXPECT_EQ(Fpga().Peek(REG_LEVEL), 255U);
        EXPECT_EQ(Fpga().Peek(REG_X), config.x_pos);
        EXPECT_EQ(Fpga().Peek(REG_Y), config.y_pos);
        for (const char* warning : c.warnings)
            EXPECT_EQ(log.Count(warning), 1U) << warning;
        EXPECT_EQ(log.Count("Truncate"), c.warnings.size());

        // Destination row r is the source's row height - 1 - r of the bottom regHeight rows.
        const uint8_t* buffer = Buffer();
        for (uint32_t r = 0; r < c.regHeight; ++r)
        {
            const uint8_t value = static_cast<uint8_t>(c.regHeight - r);
            const uint8_t* row = buffer + size_t{r} * c.regStride;
            ASSERT_EQ(std::count(row, row + c.regWidth, value), static_cast<long>(c.regWidth)) << "row " << r;
            ASSERT_EQ(std::count(row + c.regWidth, row + c.regStride, 0),
                      static_cast<long>(c.regStride - c.regWidth))
                << "padding of row " << r;
        }
        const uint8_t* end = buffer + size_t{c.regHeight} * c.regStride;
        EXPECT_EQ(std::count(end, buffer + OsdController::OSD_DDR_SIZE, SENTINEL),
                  static_cast<long>(buffer + OsdController::OSD_DDR_SIZE - end))
            << "written past the overlay";
    }
}

// The hardware's rule: geometry is programmed with the display off, in the order the FPGA takes
// it, and shown only once the buffer is filled.
TEST_F(OsdTest, RegistersAreWrittenInOrderAroundTheCopy)
{
    Build();
    ASSERT_TRUE(m_Osd->HasFont());
    std::vector<std::pair<uint64_t, uint32_t>> writes;
    SimRegisterHooks hooks;
    hooks.Bind(Fpga());
    ASSERT_TRUE(hooks.Range(REG_ENABLE, REG_STRIDE + 4 - REG_ENABLE, nullptr,
                            [&writes](uint64_t offset, uint32_t value)
                            { writes.emplace_back(offset, value); }));
    m_Osd->EnableOsd(true);
    const std::vector<std::pair<uint64_t, uint32_t>> expected = {
        {REG_ENABLE, 0},
        {REG_WIDTH, Fpga().Peek(REG_WIDTH)},
        {REG_HEIGHT, Fpga().Peek(REG_HEIGHT)},
        {REG_STRIDE, Fpga().Peek(REG_STRIDE)},
        {REG_LEVEL, 255},
        {REG_X, Fpga().Peek(REG_X)},
        {REG_Y, Fpga().Peek(REG_Y)},
        {REG_ENABLE, 1},
    };
    EXPECT_EQ(writes, expected);

    // Twice off: each writes 0.
    for (int i = 0; i < 2; ++i)
    {
        Fpga().Poke(REG_ENABLE, 1);
        writes.clear();
        m_Osd->EnableOsd(false);
        EXPECT_EQ(writes, (std::vector<std::pair<uint64_t, uint32_t>>{{REG_ENABLE, 0}})) << i;
        EXPECT_FALSE(m_Osd->IsEnabled());
    }
}

// The drawn text, read back from the overlay by OCR, line 2 only with a peer, and a change that
// came while disabled shown by the next switch-on (not before).
TEST_F(OsdTest, TextShowsTheUnitAndThePeer)
{
    SetOwnAddress("192.168.10.5");
    m_Bench->Set("nmosName", ".0", "StudioA");
    m_Bench->Set("unitModel", ".0", "QV200R");
    m_Bench->Set("outputVideoFormat", ".0", std::to_string(FormatOf(1920, 1080)));
    m_Bench->Set("nmosLastConnectId", ".0", "");
    Build();

    LogCapture log("osdgenerator");
    m_Osd->EnableOsd(true);
    const Overlay_t one = ReadOverlay();
    EXPECT_EQ(one.enable, 1U);
    EXPECT_EQ(one.x, 120U);
    EXPECT_EQ(one.y, 1012U - one.height);
    EXPECT_TRUE(log.Contains("font_size: 25.000000")) << "1920 wide: the small font";
    const std::string ocr = Ocr(one);
    for (const char* token : {"Decoder:", "192.168.10.5", "StudioA", "QV200R"})
        EXPECT_TRUE(OcrReads(ocr, token));
    EXPECT_EQ(ocr.find("Encoder"), std::string::npos) << ocr;

    // A peer named while disabled: nothing is written until the next switch-on.
    m_Osd->EnableOsd(false);
    for (unsigned reg : OSD_REGS)
        Fpga().Poke(reg, OSD_UNTOUCHED);
    SetPeer(".1.3", "10.0.0.42", "CameraB");
    m_Bench->Set("nmosLastConnectId", ".0", ".1.3");
    Settle();
    for (unsigned reg : OSD_REGS)
        EXPECT_EQ(Fpga().Peek(reg), OSD_UNTOUCHED) << std::hex << reg;

    m_Osd->EnableOsd(true);
    const Overlay_t two = ReadOverlay();
    EXPECT_EQ(two.enable, 1U);
    EXPECT_GT(two.height, one.height * 3 / 2) << "two text bands";
    const std::string both = Ocr(two);
    for (const char* token :
         {"Decoder:", "192.168.10.5", "StudioA", "QV200R", "Encoder:", "10.0.0.42", "CameraB"})
        EXPECT_TRUE(OcrReads(both, token));
    EXPECT_LT(NormaliseOcr(both).find("Decoder"), NormaliseOcr(both).find("Encoder")) << both;

    // While enabled a watched change redraws at once.
    m_Bench->Set("nmosName", ".0", "StageLeft");
    Settle();
    EXPECT_TRUE(OcrReads(Ocr(ReadOverlay()), "StageLeft"));
}

// The font by output width, and the unset format's 3840 x 2160.
TEST_F(OsdTest, FontSizeFollowsTheOutputWidth)
{
    Build();
    struct Case_t
    {
        std::string format;
        const char* font;
        uint32_t x, bottom;
    } cases[] = {
        {"", "font_size: 50.000000", 240, 2025},  // never written: 3840 x 2160
        {std::to_string(FormatOf(1920, 1080)), "font_size: 25.000000", 120, 1012},
        {std::to_string(FormatOf(3840, 2160)), "font_size: 50.000000", 240, 2025},
        {std::to_string(FormatOf(4096, 2160)), "font_size: 50.000000", 256, 2025},
        {"999999", "font_size: 50.000000", 240, 2025},  // unknown: 3840 x 2160
        {std::to_string(FormatOf(1920, 1080)), "font_size: 25.000000", 120, 1012},
        {"0", "font_size: 50.000000", 240, 2025},  // not set: 3840 x 2160
    };
    uint32_t small = 0, big = 0;
    for (const Case_t& c : cases)
    {
        LogCapture log("osdgenerator");
        if (c.format.empty())
            m_Osd->EnableOsd(true);
        else
            m_Bench->Set("outputVideoFormat", ".0", c.format);
        Settle();
        EXPECT_TRUE(log.Contains(c.font)) << c.format;
        const Overlay_t o = ReadOverlay();
        EXPECT_EQ(o.enable, 1U);
        EXPECT_EQ(o.x, c.x) << c.format;
        EXPECT_EQ(o.y + o.height, c.bottom) << c.format;
        (std::string(c.font).find("25") != std::string::npos ? small : big) = o.height;
    }
    EXPECT_GT(big, small * 3 / 2) << "the 50-point text is about twice as high";
}

// Empty values leave empty brackets; a UTF-8 name is rendered as UTF-8, not as Latin-1.
TEST_F(OsdTest, EmptyAndUtf8Texts)
{
    m_Bench->Set("outputVideoFormat", ".0", std::to_string(FormatOf(1920, 1080)));
    m_Bench->Set("nmosLastConnectId", ".0", "");
    m_Bench->Set("unitModel", ".0", "");
    SetOwnAddress("10.1.1.1");
    Build();
    // The same font the generator renders with, opened apart: the width a text must take.
    std::string fontPath;
    ASSERT_TRUE(XP::CRootDir::Resolve(OsdGenerator::OSD_FONT_PATH, fontPath));
    ASSERT_EQ(TTF_Init(), 0);
    TTF_Font* font = TTF_OpenFont(fontPath.c_str(), 25);
    ASSERT_NE(font, nullptr);
    auto width = [font](const std::string& text, bool utf8)
    {
        int w = 0, h = 0;
        EXPECT_EQ(utf8 ? TTF_SizeUTF8(font, text.c_str(), &w, &h) : TTF_SizeText(font, text.c_str(), &w, &h),
                  0);
        return static_cast<uint32_t>(w);
    };
    const std::string address =
        m_Bench->Get("networkadapterIpAddress", m_Bench->Get("networkinterfaceRefInst", ".4.0.0.0.0"));

    struct Case_t
    {
        std::string name;
        std::string text;
    } cases[] = {
        {"", "Decoder: [" + address + "] [] []"},
        {"B\xC3\xBChne 2", "Decoder: [" + address + "] [B\xC3\xBChne 2] []"},
    };
    m_Osd->EnableOsd(true);
    for (const Case_t& c : cases)
    {
        m_Bench->Set("nmosName", ".0", c.name);
        Settle();
        const Overlay_t o = ReadOverlay();
        EXPECT_EQ(o.enable, 1U);
        EXPECT_EQ(o.width, width(c.text, true)) << c.text;
    }
    EXPECT_NE(width(cases[1].text, true), width(cases[1].text, false)) << "the Latin-1 reading differs";
    TTF_CloseFont(font);
    TTF_Quit();
}

// Never a picture from data not got: a link at the bitmap path, or no font, leave it hidden.
TEST_F(OsdTest, BadBitmapPathOrNoFontLeavesTheOverlayHidden)
{
    const std::string bitmap = m_Bench->Root() + OsdGenerator::OSD_BMP_PATH;
    const std::string target = m_Bench->Root() + "/var/osd-target";
    {
        std::ofstream(target) << "keep";
    }
    fs::remove(bitmap);
    fs::create_symlink(target, bitmap);
    Build();
    {
        LogCapture log("osdgenerator");
        Fpga().Poke(REG_ENABLE, 1);
        m_Osd->EnableOsd(true);
        EXPECT_EQ(Fpga().Peek(REG_ENABLE), 0U);
        EXPECT_EQ(Fpga().Peek(REG_WIDTH), OSD_UNTOUCHED) << "no geometry programmed";
        EXPECT_EQ(log.Count("osd_pal8.bmp"), 1U);
        std::ifstream in(target);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep") << "the link was followed";
    }
    m_Osd.reset();
    fs::remove(bitmap);
    fs::remove(target);

    // Without the font.
    const std::string font = m_Bench->Root() + OsdGenerator::OSD_FONT_PATH;
    fs::rename(font, font + ".away");
    {
        LogCapture log("osdgenerator");
        Build();
        EXPECT_TRUE(log.Contains("Open font /rfs/active/fonts/SourceSansPro-Regular.ttf failed"));
        EXPECT_FALSE(m_Osd->HasFont());
        Fpga().Poke(REG_ENABLE, 1);
        m_Osd->EnableOsd(true);
        EXPECT_EQ(Fpga().Peek(REG_ENABLE), 0U);
        EXPECT_EQ(Fpga().Peek(REG_WIDTH), OSD_UNTOUCHED);
        EXPECT_FALSE(fs::exists(bitmap));
    }
    m_Osd.reset();
    fs::rename(font + ".away", font);
}
}  // namespace

namespace
{
// The settings name another adapter row after construction: the switch-on shows that row's
// address, and the row watched from the start is still unsubscribed when the generator goes, so
// no notice reaches it afterwards (under the sanitizers a delivery to the freed sink would show).
TEST_F(OsdTest, AdapterRowNamedLaterLeavesNoSubscriptionBehind)
{
    m_Bench->Set("outputVideoFormat", ".0", std::to_string(FormatOf(1920, 1080)));
    SetOwnAddress("10.1.1.1");
    Build();
    m_Bench->Set("networkinterfaceRefInst", ".4.0.0.0.0", ".2");
    m_Bench->Set("networkadapterIpAddress", ".2", "10.2.2.2");
    Settle();
    m_Osd->EnableOsd(true);
    EXPECT_TRUE(OcrReads(Ocr(ReadOverlay()), "10.2.2.2"));
    m_Osd.reset();
    LogCapture log("osdgenerator");
    m_Bench->Set("networkadapterIpAddress", ".1", "10.1.1.9");
    Settle();
    EXPECT_FALSE(log.Contains("HandleEvent")) << "a notice after destruction";
}
}  // namespace
