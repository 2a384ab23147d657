/*
 * Checks the EDID validation, the summary and the file name filter against fixed expectations,
 * without an outside tool. Most cases start from an image made by EdidBuilder and change one
 * property, so a failure points at a single rule. A byte changed through WithByte leaves the
 * checksum stale, and Seal is applied afterwards where the checksum must stay right. Tables drive
 * most tests, with the case's label or input added to the failure message. Where the outcome shows
 * only in the log, a LogCapture is set up before the calls and its lines are counted after them.
 */
#include "video/EdidController.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/LogCapture.h"
#include "video/tests/EdidBuilder.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using Info = EdidController::EdidInfo_t;

// Callers often pass a temporary, so the slice is used within the same full expression and not
// stored.
XP::CSlice<unsigned char> S(const Bytes& bytes)
{
    return EdidBuilder::Slice(bytes);
}

// Takes the image by value, so the caller's copy stays intact. The index is not checked and must
// lie inside the image; the checksum is not refreshed.
Bytes WithByte(Bytes bytes, size_t at, uint8_t value)
{
    bytes[at] = value;
    return bytes;
}

TEST(EdidParserTest, ChecksOfSizeHeaderExtensionCountAndChecksums)
{
    const Bytes good = EdidBuilder().Bytes();
    const Bytes base = EdidBuilder().BaseOnly().Bytes();
    // An extension whose bytes 128-254 add up to 200 is sealed by 56.
    Bytes sum200(256, 0);
    // The base block is copied from a good image, so its header, count and checksum hold and only
    // the extension's last byte decides the two cases built on this one.
    std::copy(good.begin(), good.begin() + 128, sum200.begin());
    sum200[128] = 100;
    sum200[129] = 100;
    struct Case
    {
        const char* what;
        Bytes image;
        // The expected result of each check on its own, since one fault must not upset the others.
        bool header, extension, checksum;
    };
    // A size other than 128 or 256 fails all three checks, even for 129 bytes that begin with a
    // good header. Adding 1 to a checksum byte may wrap from 255 to 0, which is still a wrong
    // value. In the last two cases 200 + 56 = 256 leaves 0 in eight bits, while 200 + 200 = 400
    // leaves 144.
    const std::vector<Case> cases = {
        {"256 bytes, good", good, true, true, true},
        {"128 bytes, good", base, true, true, true},
        {"0 bytes", {}, false, false, false},
        {"129 bytes", Bytes(good.begin(), good.begin() + 129), false, false, false},
        {"300 bytes", Bytes(300, 0), false, false, false},
        {"header byte 7", EdidBuilder::Seal(WithByte(good, 7, 0xFF)), false, true, true},
        {"256 with count 2", EdidBuilder::Seal(WithByte(good, 126, 2)), true, false, true},
        {"128 with count 1", EdidBuilder::Seal(WithByte(base, 126, 1)), true, false, true},
        {"base checksum", WithByte(good, 127, good[127] + 1), true, true, false},
        {"extension checksum", WithByte(good, 255, good[255] + 1), true, true, false},
        {"extension sums to 200, 56", WithByte(sum200, 255, 56), true, true, true},
        {"extension sums to 200, 200", WithByte(sum200, 255, 200), true, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(EdidController::IsHeaderValid(S(c.image)), c.header);
        EXPECT_EQ(EdidController::IsExtenstionFlagValid(S(c.image)), c.extension);
        EXPECT_EQ(EdidController::IsCheckSumValid(S(c.image)), c.checksum);
        // The overall verdict must be exactly the conjunction of the three checks.
        EXPECT_EQ(EdidController::IsEdidValid(S(c.image)), c.header && c.extension && c.checksum);
    }
    EXPECT_EQ(EdidController::CalculateCheckSum(S(sum200), 128, 256), 56);
    // The last byte of the range is the checksum's own place and is not summed. Byte 10 is the low
    // half of product code 1234, so counting it would give 256 - 0x34 = 204 instead of 0.
    EXPECT_EQ(EdidController::CalculateCheckSum(S(good), 10, 11), 0);  // nothing to sum
}

// Both blocks are intact but for the base checksum, so a second logged line would mean that the
// extension was calculated as well.
TEST(EdidParserTest, ABadBaseChecksumStopsBeforeTheExtension)
{
    const LogCapture log("qvl.cmf.EdidImage");
    const Bytes good = EdidBuilder().Bytes();
    EXPECT_FALSE(EdidController::IsCheckSumValid(S(WithByte(good, 127, good[127] + 1))));
    EXPECT_EQ(log.Count("CalculateCheckSum(): Upload edid file checksum ="), 1u);
}

TEST(EdidParserTest, SummaryFields)
{
    // Fills the descriptor's 13 text bytes completely, leaving no room for a line feed to end the
    // name.
    const std::string thirteen = "ABCDEFGHIJKLM";
    struct Case
    {
        const char* what;
        Bytes image;
        // Picks the part of the summary a case is about, so one table can serve all the fields.
        std::function<std::string(const Info&)> field;
        std::string expected;
    };
    // The first timing found in descriptors 0 and 1 counts, so cases without a timing overwrite
    // both. The rate is the clock over the totals: 14850 x 10000 / 2200 / 1125 = 60. Totals of
    // zero must give "--" and not a division by zero.
    const auto video = [](const Info& i) { return i.videoFormat; };
    // (10 << 3) | 7 is format code 10 with 7 + 1 = 8 channels; 0x79 is code 15 with 2. With no
    // audio block, or an empty one (0x20 has length 0), flag 0x40 gives "LPCM 2ch" and its absence
    // gives "--".
    const auto audio = [](const Info& i) { return i.audioInfo; };
    const auto name = [](const Info& i) { return i.productName; };
    // 0xE2 and 0xE3 open extended blocks whose next byte is the code: 0x07 counts as HDR, while
    // 0x05, colorimetry, does not.
    const auto hdr = [](const Info& i) { return i.hdrSupport; };
    // Each letter is its 5-bit code plus 64, with no range check: codes 0, 0, 27 give "@@[". The
    // product code keeps its leading zeros, as in "00AF".
    const auto maker = [](const Info& i) { return i.manufacturerName + " " + i.productCode; };
    const std::vector<Case> cases = {
        {"maker and code", EdidBuilder().Bytes(), maker, "ABC 1234"},
        {"maker codes 0 and 27", EdidBuilder().Manufacturer(0x00, 0x1B).ProductCode(0x00AF).Bytes(), maker,
         "@@[ 00AF"},
        {"name cut at the line feed", EdidBuilder().Name(2, "ABC\n         ").Bytes(), name, "ABC"},
        {"name of 13 letters", EdidBuilder().Name(2, thirteen).Bytes(), name, thirteen},
        {"no name", EdidBuilder().Descriptor(2, {0, 0, 0, 0x10}).Bytes(), name, "--"},
        {"1080p60", EdidBuilder().Bytes(), video, "1920x1080p 60Hz"},
        {"1080p60 marked interlaced", EdidBuilder().Timing(0, 14850, 1920, 280, 1080, 45, true).Bytes(),
         video, "1920x1080i 60Hz"},
        {"timing after a name",
         EdidBuilder().Name(0, "X").Timing(1, 59400, 3840, 560, 2160, 90, false).Bytes(), video,
         "3840x2160p 60Hz"},
        // 65535 * 10000 / 32 / 32 = 639990 Hz, held in 8 bits: 246.
        {"rate wraps at 256", EdidBuilder().Timing(0, 65535, 16, 16, 16, 16, false).Bytes(), video,
         "16x16p 246Hz"},
        {"zero totals",
         EdidBuilder().Timing(0, 14850, 0, 0, 0, 0, false).Descriptor(1, {0, 0, 0, 0x10}).Bytes(), video,
         "--"},
        {"no timing", EdidBuilder().Descriptor(0, {0, 0, 0, 0x10}).Descriptor(1, {0, 0, 0, 0x10}).Bytes(),
         video, "--"},
        {"AC3 6ch", EdidBuilder().Bytes(), audio, "AC3 6ch"},
        {"EAC3 8ch", EdidBuilder().Blocks({{0x23, (10 << 3) | 7, 0x07, 0x00}}).Bytes(), audio, "EAC3 8ch"},
        {"code 0", EdidBuilder().Blocks({{0x23, 0x01, 0x07, 0x00}}).Bytes(), audio, "Unknown 2ch"},
        {"code 15", EdidBuilder().Blocks({{0x23, 0x79, 0x07, 0x00}}).Bytes(), audio, "Unknown 2ch"},
        {"no audio block, basic audio", EdidBuilder().Blocks({{0x42, 0x90, 0x04}}).CtaFlags(0x40).Bytes(),
         audio, "LPCM 2ch"},
        {"no audio block, none", EdidBuilder().Blocks({{0x42, 0x90, 0x04}}).CtaFlags(0x00).Bytes(), audio,
         "--"},
        {"empty audio block", EdidBuilder().Blocks({{0x20}}).CtaFlags(0x40).Bytes(), audio, "LPCM 2ch"},
        {"HDR static after audio", EdidBuilder().Bytes(), hdr, "HDR"},
        {"HDR dynamic", EdidBuilder().Blocks({{0xE2, 0x07, 0x00}}).Bytes(), hdr, "HDR"},
        {"colorimetry only",
         EdidBuilder().Blocks({{0x23, 0x15, 0x07, 0x07}, {0xE3, 0x05, 0x01, 0x00}}).Bytes(), hdr, "Non-HDR"},
        {"128 bytes: no audio", EdidBuilder().BaseOnly().Bytes(), audio, "--"},
        {"128 bytes: no HDR", EdidBuilder().BaseOnly().Bytes(), hdr, "Non-HDR"},
        // Unchecked files: the walk and the summary stay inside the image.
        {"byte 130 = 200", WithByte(EdidBuilder().Blocks({{0x5F}}).Bytes(), 130, 200), audio, "LPCM 2ch"},
        // The last byte opens an extended-tag block whose code would lie past the image.
        {"byte 130 = 255, block header at 255",
         WithByte(WithByte(EdidBuilder().Blocks({}).Bytes(), 130, 255), 255, 0xE1), hdr, "Non-HDR"},
        {"128 bytes claiming an extension", WithByte(EdidBuilder().BaseOnly().Bytes(), 126, 1), audio, "--"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.field(EdidController::GetInfoFromEdid(S(c.image))), c.expected);
    }
}

// A size that cannot be parsed must still fill each field with a placeholder, as a list of stored
// files may show it.
TEST(EdidParserTest, InvalidSizeGivesPlaceholdersAndOneErrorLine)
{
    const LogCapture log("qvl.edidController");
    for (const size_t size : {0u, 129u, 300u})
    {
        const Info info = EdidController::GetInfoFromEdid(S(Bytes(size, 0)));
        for (const std::string& field : {info.manufacturerName, info.productCode, info.videoFormat,
                                         info.audioInfo, info.productName, info.hdrSupport})
        {
            EXPECT_EQ(field, "--") << size;
        }
    }
    // The capture spans the whole loop, so 3 means one line for each of the three sizes.
    EXPECT_EQ(log.Count("GetInfoFromEdid() Edid block size invalid, cannot parse it"), 3u);
}

TEST(EdidParserTest, FileExtensionBin)
{
    // The text after the last dot must be exactly "bin" in lower case. A name may consist of the
    // extension alone, earlier dots do not matter, and "abin" fails for want of a dot.
    for (const auto& [name, expected] : std::vector<std::pair<std::string, bool>>{{"a.bin", true},
                                                                                  {".bin", true},
                                                                                  {"a.b.bin", true},
                                                                                  {"a.BIN", false},
                                                                                  {"a.bin.bak", false},
                                                                                  {"abin", false},
                                                                                  {"a.", false},
                                                                                  {"a.bi", false},
                                                                                  {"a.binx", false},
                                                                                  {"", false}})
    {
        EXPECT_EQ(EdidController::IsFileExtensionBin(name), expected) << name;
    }
}

}  // namespace
