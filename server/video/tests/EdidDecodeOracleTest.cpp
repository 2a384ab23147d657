// The EDID checks and summary against edid-decode: for every generated image our verdict
// matches edid-decode's header, extension-count and checksum findings, and for every image
// we accept our summary matches what it prints. Fails, not skips, when edid-decode is missing.
#include "video/EdidController.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "testing/ChildProcess.h"
#include "testing/TempFolder.h"
#include "testing/TestPaths.h"
#include "video/tests/EdidBuilder.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// The exit status and joined output of one edid-decode run. An exitStatus of -1 stands for a run
// that never took place, which the test checks before it trusts the text.
struct Decoded_t
{
    int exitStatus = -1;
    std::string text;
};

// Writes the image to the same edid.bin on each call, so a later call replaces the earlier file
// and only the returned text outlives it.
Decoded_t Decode(const TempFolder& folder, const Bytes& image)
{
    const std::string path = folder.Path() + "/edid.bin";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. A named stream could still hold the bytes in its buffer when the tool opens the path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
    ChildProcess tool;
    Decoded_t decoded;
    decoded.exitStatus = tool.Run({"edid-decode", "--check", path});
    // Joined so that a search finds a message whichever of the two streams it was printed to.
    decoded.text = tool.Stdout() + tool.Stderr();
    return decoded;
}

// Returns the first capture group of the first match, so a pattern needs at least one group.
// Without a match the result is empty, which differs from the "--" our summary uses for a missing
// field.
std::string Match(const std::string& text, const std::string& pattern)
{
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

// edid-decode's names of the formats it spells otherwise ("Enhanced AC-3 (DD+)").
std::string OurAudioName(std::string theirs)
{
    // The bracketed part goes first, so "Enhanced AC-3 (DD+)" becomes "Enhanced AC-3" and then
    // matches the table below as EAC3. Names without an entry, such as DTS, pass unchanged.
    const size_t bracket = theirs.find(" (");
    if (bracket != std::string::npos)
    {
        theirs.erase(bracket);
    }
    if (theirs == "Linear PCM")
    {
        return "LPCM";
    }
    if (theirs == "AC-3")
    {
        return "AC3";
    }
    if (theirs == "Enhanced AC-3")
    {
        return "EAC3";
    }
    return theirs;
}

std::vector<std::pair<std::string, Bytes>> Images()
{
    // Manufacturer bytes pack three 5-bit letters with A as 1: 0x63 0x3A is 24, 25, 26, hence XYZ.
    // The second byte of an audio block holds the format code above three bits of channels minus
    // one: 0x3D is code 7 (DTS) and 5 + 1 = 6 channels. Timings take the pixel clock in 10 kHz
    // units: 7425 over (1280 + 700) x (720 + 30) gives 50 Hz.
    std::vector<std::pair<std::string, Bytes>> images = {
        {"monitor", EdidBuilder().Bytes()},
        {"base only", EdidBuilder().BaseOnly().Bytes()},
        {"XYZ 00FF", EdidBuilder().Manufacturer(0x63, 0x3A).ProductCode(0x00FF).Bytes()},
        {"QRS BEEF 4K", EdidBuilder()
                            .Manufacturer(0x46, 0x53)
                            .ProductCode(0xBEEF)
                            .Timing(0, 59400, 3840, 560, 2160, 90, false)
                            .Bytes()},
        {"720p50", EdidBuilder().Timing(0, 7425, 1280, 700, 720, 30, false).Bytes()},
        {"1080i60", EdidBuilder().Timing(0, 7425, 1920, 280, 540, 22, true).Bytes()},
        {"name of 13", EdidBuilder().Name(2, "LONGNAMEPANEL").Bytes()},
        {"LPCM 8ch", EdidBuilder().Blocks({{0x23, 0x0F, 0x07, 0x07}, {0xE2, 0x00, 0x40}}).Bytes()},
        {"EAC3 8ch", EdidBuilder().Blocks({{0x23, 0x57, 0x07, 0x00}, {0xE2, 0x00, 0x40}}).Bytes()},
        {"DTS 6ch after video",
         EdidBuilder().Blocks({{0x42, 0x90, 0x04}, {0x23, 0x3D, 0x07, 0x1E}, {0xE2, 0x00, 0x40}}).Bytes()},
        {"no HDR", EdidBuilder().Blocks({{0x23, 0x15, 0x07, 0x07}, {0xE2, 0x00, 0x40}}).Bytes()},
    };
    const Bytes good = EdidBuilder().Bytes();
    const Bytes base = EdidBuilder().BaseOnly().Bytes();
    Bytes header = good;
    // Sealing after the change keeps the checksums right, so the header is the only finding. The
    // two count images below are sealed for the same reason.
    header[0] = 0x01;
    images.push_back({"bad header", EdidBuilder::Seal(header)});
    Bytes count2 = good;
    // 256 bytes have room for one extension after the base block, not two.
    count2[126] = 2;
    images.push_back({"count 2 of 256", EdidBuilder::Seal(count2)});
    Bytes count1 = base;
    count1[126] = 1;
    images.push_back({"count 1 of 128", EdidBuilder::Seal(count1)});
    Bytes baseSum = good;
    // Not sealed again: byte 127 is the base block's own checksum, and flipping one bit of it is
    // the fault wanted here.
    baseSum[127] ^= 0x10;
    images.push_back({"base checksum", baseSum});
    Bytes extSum = good;
    // Byte 255 closes the extension, so the base block still adds up and only the second block is
    // wrong.
    extSum[255] ^= 0x01;
    images.push_back({"extension checksum", extSum});
    return images;
}

TEST(EdidDecodeOracleTest, VerdictAndSummaryMatchEdidDecode)
{
    const TempFolder folder("qvl-edid-oracle");
    for (const auto& [what, image] : Images())
    {
        SCOPED_TRACE(what);
        const Decoded_t d = Decode(folder, image);
        // An assertion rather than an expectation: without the tool's output each later comparison
        // would fail for the wrong reason.
        ASSERT_NE(d.exitStatus, -1) << "edid-decode is missing (tools/install-deps installs it)";
        ASSERT_NE(d.exitStatus, 127) << "edid-decode is missing (tools/install-deps installs it)";
        const XP::CSlice<unsigned char> slice = EdidBuilder::Slice(image);

        // The header counts as accepted only if the tool did not exit with 255 and went on to
        // print a manufacturer.
        const bool theirHeader = d.exitStatus != 255 && d.text.find("Manufacturer:") != std::string::npos;
        EXPECT_EQ(EdidController::IsHeaderValid(slice), theirHeader) << d.text;
        const bool theirCount = d.text.find("extension block(s), but found") == std::string::npos;
        const bool theirChecksum = d.text.find("Invalid checksum") == std::string::npos;
        // The two flags above are true whenever their message is absent, so output that ends at a
        // rejected header would look like approval. They are compared only once the header is
        // accepted.
        if (!theirHeader)
        {
            continue;
        }
        EXPECT_EQ(EdidController::IsExtenstionFlagValid(slice), theirCount) << d.text;
        EXPECT_EQ(EdidController::IsCheckSumValid(slice), theirChecksum) << d.text;
        if (!EdidController::IsEdidValid(slice))
        {
            continue;
        }

        const EdidController::EdidInfo_t info = EdidController::GetInfoFromEdid(slice);
        EXPECT_EQ(info.manufacturerName, Match(d.text, R"(Manufacturer: (\S+))"));
        // Ours is hexadecimal text and theirs decimal, so both are brought to decimal: "BEEF"
        // becomes 48879 and "00FF" becomes 255.
        EXPECT_EQ(std::to_string(std::stoul(info.productCode, nullptr, 16)),
                  Match(d.text, R"(Model: (\d+))"));
        EXPECT_EQ(info.productName, Match(d.text, R"(Display Product Name: '([^']*)')"));

        // "DTD 1:  1920x1080i  60.000000 Hz": frame lines for interlaced timings, ours are fields.
        std::smatch dtd;
        // The captures point into d.text, which must stay alive while dtd is used. The assertion
        // ends the test before the conversions below could throw on empty captures.
        ASSERT_TRUE(std::regex_search(d.text, dtd, std::regex(R"(DTD 1:\s+(\d+)x(\d+)(i?)\s+([\d.]+) Hz)")));
        const bool interlaced = dtd[3] == "i";
        // A line of "1920x1080i" gives 1080 / 2 = 540, so the expected text is "1920x540i 60Hz".
        const unsigned lines = std::stoul(dtd[2]) / (interlaced ? 2 : 1);
        const std::string expected = dtd[1].str() + "x" + std::to_string(lines) + (interlaced ? "i " : "p ") +
                                     std::to_string(std::lround(std::stod(dtd[4]))) + "Hz";
        EXPECT_EQ(info.videoFormat, expected);

        std::smatch audio;
        // The pattern takes the format directly under the block's heading, so only the first
        // format listed is compared. An image without an audio block, such as the bare base block,
        // must give "--".
        const std::string theirAudio =
            std::regex_search(d.text, audio,
                              std::regex(R"(Audio Data Block:\n\s+([^:\n]+):\n\s+Max channels: (\d+))"))
                ? OurAudioName(audio[1]) + " " + audio[2].str() + "ch"
                : "--";
        EXPECT_EQ(info.audioInfo, theirAudio) << d.text;
        // Looks for the static block only, while our summary also reports HDR for a dynamic one.
        // An image carrying just the dynamic block would need a wider search here.
        const bool theirHdr = d.text.find("HDR Static Metadata Data Block") != std::string::npos;
        EXPECT_EQ(info.hdrSupport, theirHdr ? "HDR" : "Non-HDR");
    }
}

}  // namespace

namespace
{

// The simulated board's EDIDs are what a unit ships: each passes edid-decode's conformity
// check and ours.
TEST(EdidDecodeOracleTest, BoardEdidsPassTheConformityCheck)
{
    const std::string folder = std::string(QVL_SIM_BOARD_DIR) + "/srv/edid/";
    for (const char* file : {"default/default.bin", "pre-defined/uhd-3840x2160p60-hdr.bin",
                             "pre-defined/fhd-1920x1080p60.bin", "pre-defined/hd-1280x720p60.bin"})
    {
        SCOPED_TRACE(file);
        ChildProcess tool;
        EXPECT_EQ(tool.Run({"edid-decode", "--check", folder + file}), 0) << tool.Stdout();
        EXPECT_NE(tool.Stdout().find("EDID conformity: PASS"), std::string::npos);
        std::ifstream in(folder + file, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration. A file that cannot be opened leaves the image empty, and the
        // validity check below then fails.
        const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(EdidController::IsEdidValid(EdidBuilder::Slice(image)));
    }
}

}  // namespace
