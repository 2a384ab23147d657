#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <log4cpp/OstreamAppender.hh>

#include "drivers/DataConvertor.h"
#include "drivers/tests/DriverTestBoard.h"
#include "drivers/tests/LtTestFolder.h"
#include "testing/LogCapture.h"

namespace
{

std::vector<uint8_t> RandomImageBytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<uint8_t>(generator());
    return bytes;
}

// objcopy is the outside oracle for Intel HEX; the paths are this test's own folder.
bool Objcopy(const std::string& arguments)
{
    const std::string command = "objcopy " + arguments + " 2>&1";
    return std::system(command.c_str()) == 0;
}

class DataConvertorTest : public ::testing::Test
{
protected:
    DataConvertor m_Convertor;
    LtTestFolder m_Folder;
    LogCapture m_Log{"qvl.drivers.DataConvertor"};
};

// Every line the convertor logged since the last call, each followed by a line feed.
std::string Logged(LogCapture& log)
{
    std::string text;
    for (const std::string& line : log.Lines())
        text += line + "\n";
    log.Clear();
    return text;
}

TEST_F(DataConvertorTest, CharToByte)
{
    unsigned char out = 0x5A;
    EXPECT_TRUE(m_Convertor.CharToByte("aF", &out));
    EXPECT_EQ(out, 0xAF);
    EXPECT_TRUE(m_Convertor.CharToByte("09", &out));
    EXPECT_EQ(out, 0x09);
    out = 0x5A;
    for (const char* bad : {"7g", "g7", " 1", "1x", ":0"})
    {
        EXPECT_FALSE(m_Convertor.CharToByte(bad, &out)) << bad;
        EXPECT_EQ(out, 0x5A) << bad;
    }
    EXPECT_FALSE(m_Convertor.CharToByte(nullptr, &out));
    EXPECT_FALSE(m_Convertor.CharToByte("12", nullptr));
}

TEST_F(DataConvertorTest, TxtToBinPairsSeparatorsAndTheEndOfFileByte)
{
    const struct
    {
        const char* text;
        bool dropLast;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"12,34, 0xAB\n", false, {0x12, 0x34, 0xAB, 0x00}},
        {"12,34, 0xAB\n", true, {0x12, 0x34, 0xAB}},
        {"", false, {0x00}},
        {"", true, {}},
        // A lone digit goes together with the separator behind it.
        {"1,2,34", true, {0x34}},
        {"ZZ", true, {0x00}},
        {"0X3f\t3F\r\n0xff", true, {0x3F, 0x3F, 0xFF}},
    };
    for (const auto& c : cases)
    {
        const std::string txt = m_Folder.Write("in.txt", std::string(c.text));
        EXPECT_EQ(m_Convertor.TxtToBin(txt, m_Folder.System("out.bin"), c.dropLast),
                  static_cast<int>(c.bytes.size()))
            << c.text;
        EXPECT_EQ(m_Folder.Read("out.bin"), c.bytes) << c.text;
    }

    m_Log.Clear();
    const std::string missing = m_Folder.System("missing.txt");
    EXPECT_EQ(m_Convertor.TxtToBin(missing, m_Folder.System("out.bin"), true), -1);
    EXPECT_EQ(Logged(m_Log), "TxtToBin(): Error: Open txtfile fail! (" + missing + ")\n");
}

// A table or image that did not reach its file is a failure, not a count of bytes that
// would then be flashed from a short file. A child process under a file-size limit makes
// the write fail; its console appender shows the line the convertor logged.
TEST(DataConvertorDeathTest, WriteFailuresAreFailures)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LtTestFolder folder;
    // Both convert to 4096 bytes; the limit holds half of that (and the child's captured
    // console, which is a file too).
    std::string table;
    for (int i = 0; i < 4096; ++i)
        table += "5A,";
    const std::string txt = folder.Write("in.txt", table);
    const std::string hex =
        folder.Write("in.hex", std::string(":01000000AA00\n:010FFF00BB00\n:00000001FF\n"));
    const auto convert = [&](bool text)
    {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{2048, 2048};
        setrlimit(RLIMIT_FSIZE, &limit);
        log4cpp::Category::getInstance("qvl.drivers.DataConvertor")
            .addAppender(new log4cpp::OstreamAppender("stderr", &std::cerr));
        const DataConvertor convertor;
        const std::string out = folder.System("out.bin");
        const int result = text ? convertor.TxtToBin(txt, out, true) : convertor.HexToBin(hex, out);
        // The child is a fresh run of this program (the threadsafe style), whose environment
        // laid a board of its own: that one goes, which _exit alone would leave behind. _exit:
        // nothing else of the child's static state is torn down.
        DriverTestBoard::Get().TearDown();
        _exit(result == -1 ? 0 : 1);
    };
    EXPECT_EXIT(convert(true), testing::ExitedWithCode(0), "TxtToBin\\(\\): Error: Write file fail!");
    EXPECT_EXIT(convert(false), testing::ExitedWithCode(0), "HexToBin\\(\\): Error: Write file fail!");
}

// A text converts to at most 5120 bytes, the end-of-file byte included; one more pair
// used to run past the buffer and is refused now.
TEST_F(DataConvertorTest, TxtToBinRefusesTextsBeyondItsBuffer)
{
    for (size_t size : {size_t{5119}, size_t{5120}, size_t{6000}})
    {
        const auto image = RandomImageBytes(size, static_cast<unsigned>(size));
        std::string text;
        for (size_t i = 0; i < image.size(); ++i)
        {
            char pair[8];
            snprintf(pair, sizeof pair, i % 3 == 0 ? "0x%02X, " : "%02x,", image[i]);
            text += pair;
            if (i % 16 == 15)
                text += "\n";
        }
        const std::string txt = m_Folder.Write("table.txt", text);
        const int result = m_Convertor.TxtToBin(txt, m_Folder.System("table.bin"), true);
        const std::string output = Logged(m_Log);
        if (size < DataConvertor::kTxtBufferSize)
        {
            EXPECT_EQ(result, static_cast<int>(size));
            EXPECT_EQ(m_Folder.Read("table.bin"), image);
        }
        else
        {
            EXPECT_EQ(result, -1) << size;
            EXPECT_NE(output.find("more than 5120 bytes"), std::string::npos) << output;
        }
    }
}

TEST_F(DataConvertorTest, HexToBinMatchesObjcopy)
{
    for (size_t size : {size_t{1}, size_t{33}, size_t{4103}, size_t{65536}})
    {
        const auto image = RandomImageBytes(size, static_cast<unsigned>(size));
        m_Folder.Write("image.bin", image);
        ASSERT_TRUE(
            Objcopy("-I binary -O ihex " + m_Folder.Host("image.bin") + " " + m_Folder.Host("image.hex")));
        const int result = m_Convertor.HexToBin(m_Folder.System("image.hex"), m_Folder.System("out.bin"));
        EXPECT_EQ(result, static_cast<int>(size));
        EXPECT_EQ(m_Folder.Read("out.bin"), image) << size;
    }
}

// Records at 0x0000 and 0x0100 leave a gap that both fill with 0xFF.
TEST_F(DataConvertorTest, HexToBinFillsGapsAsObjcopyDoes)
{
    m_Folder.Write("image.bin", RandomImageBytes(0x110, 7));
    ASSERT_TRUE(Objcopy("-I binary -O ihex " + m_Folder.Host("image.bin") + " " + m_Folder.Host("full.hex")));
    const std::string full = m_Folder.ReadText("full.hex");
    // Keep the first record (0x0000), the one at 0x0100 and the end record.
    std::string gapped;
    size_t at = 0;
    while (at < full.size())
    {
        const size_t next = full.find('\n', at) + 1;
        const std::string line = full.substr(at, next - at);
        if (line.compare(3, 4, "0000") == 0 || line.compare(3, 4, "0100") == 0 ||
            line.compare(7, 2, "01") == 0)
            gapped += line;
        at = next;
    }
    m_Folder.Write("gapped.hex", gapped);
    ASSERT_TRUE(Objcopy("-I ihex -O binary --gap-fill 0xff " + m_Folder.Host("gapped.hex") + " " +
                        m_Folder.Host("oracle.bin")));

    EXPECT_EQ(m_Convertor.HexToBin(m_Folder.System("gapped.hex"), m_Folder.System("out.bin")), 0x110);
    const auto out = m_Folder.Read("out.bin");
    EXPECT_EQ(out, m_Folder.Read("oracle.bin"));
    ASSERT_EQ(out.size(), 0x110u);
    EXPECT_EQ(out[0x10], 0xFF);
    EXPECT_EQ(out[0xFF], 0xFF);
}

TEST_F(DataConvertorTest, HexToBinRefusesBrokenFiles)
{
    const std::string record0 = ":10000000000102030405060708090A0B0C0D0E0F78\n";
    const std::string record1 = ":10001000101112131415161718191A1B1C1D1E1F68\n";
    const std::string end = ":00000001FF\n";
    const struct
    {
        const char* name;
        std::string text;
        int result;
        std::string message;
    } cases[] = {
        {"no end record", record0 + record1, -2, "HexToBin(): Error: unable to find \":00000001\" fail!"},
        {"truncated record", record0 + record1.substr(0, 20) + "\n" + end, -1, "Error: bad record"},
        {"record cut by the end of the text", record0 + ":1000100010111213" + end, -1, "Error: bad record"},
        {"bad digit", record0 + ":10001000101112131415161718191A1B1C1D1E1G68\n" + end, -1,
         "Error: bad record"},
        {"bad count digit", ":1Z000000000102030405060708090A0B0C0D0E0F78\n" + end, -1, "Error: bad record"},
        {"end record first", end + record0, 0, ""},
    };
    for (const auto& c : cases)
    {
        const std::string hex = m_Folder.Write("broken.hex", c.text);
        m_Log.Clear();
        EXPECT_EQ(m_Convertor.HexToBin(hex, m_Folder.System("broken.bin")), c.result) << c.name;
        const std::string output = Logged(m_Log);
        EXPECT_NE(output.find(c.message), std::string::npos) << c.name << ": " << output;
        // The binary file is made before the text is examined, and stays empty.
        EXPECT_TRUE(m_Folder.Exists("broken.bin")) << c.name;
        EXPECT_TRUE(m_Folder.Read("broken.bin").empty()) << c.name;
    }

    m_Log.Clear();
    const std::string missing = m_Folder.System("missing.hex");
    EXPECT_EQ(m_Convertor.HexToBin(missing, m_Folder.System("out.bin")), -1);
    EXPECT_EQ(Logged(m_Log), "HexToBin(): Error: Open hexfile fail! (" + missing + ")\n");
}

// A record that starts below the highest one may reach past it; the image grows to hold
// it instead of being written past its end.
TEST_F(DataConvertorTest, HexToBinHoldsRecordsReachingPastTheHighestOne)
{
    std::string text = ":2000F000";
    for (int i = 0; i < 0x20; ++i)
        text += "AB";
    text += "00\n:01010000CD00\n:00000001FF\n";
    const std::string hex = m_Folder.Write("overlap.hex", text);
    EXPECT_EQ(m_Convertor.HexToBin(hex, m_Folder.System("overlap.bin")), 0x110);
    const auto out = m_Folder.Read("overlap.bin");
    ASSERT_EQ(out.size(), 0x110u);
    EXPECT_EQ(out[0xEF], 0xFF);
    EXPECT_EQ(out[0xF0], 0xAB);
    EXPECT_EQ(out[0x100], 0xCD);
    EXPECT_EQ(out[0x10F], 0xAB);
}

}  // namespace
