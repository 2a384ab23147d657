// The HDR10 record compares every member, flags included, and also members whose flag is false.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "formats/Hdr10Meta.h"

namespace
{

// Checks equality and inequality of the HDR10 record. The first test starts from a default record
// and applies one small change at a time, so a member left out of the comparison shows up under
// its own name. The second fills in a whole mastering display record and reorders two primaries.
// The tests share no state, and each compares through both operators.
TEST(Hdr10Meta, EveryMemberTakesPartInTheComparison)
{
    EXPECT_TRUE(Hdr10Meta_t{} == Hdr10Meta_t{});
    EXPECT_FALSE(Hdr10Meta_t{} != Hdr10Meta_t{});

    // One change per member; the flags stay false so nothing is "valid".
    const std::pair<std::string, std::function<void(Hdr10Meta_t&)>> changes[] = {
        {"masteringDisplayValid", [](Hdr10Meta_t& m) { m.masteringDisplayValid = true; }},
        {"primary 0 x", [](Hdr10Meta_t& m) { m.displayPrimaries[0].x = 1; }},
        {"primary 0 y", [](Hdr10Meta_t& m) { m.displayPrimaries[0].y = 1; }},
        {"primary 1 x", [](Hdr10Meta_t& m) { m.displayPrimaries[1].x = 1; }},
        {"primary 1 y", [](Hdr10Meta_t& m) { m.displayPrimaries[1].y = 1; }},
        {"primary 2 x", [](Hdr10Meta_t& m) { m.displayPrimaries[2].x = 1; }},
        {"primary 2 y", [](Hdr10Meta_t& m) { m.displayPrimaries[2].y = 1; }},
        {"white x", [](Hdr10Meta_t& m) { m.whitePoint.x = 0xFFFF; }},
        {"white y", [](Hdr10Meta_t& m) { m.whitePoint.y = 0xFFFF; }},
        {"min luminance", [](Hdr10Meta_t& m) { m.minDisplayMasteringLuminance = 0x10000; }},
        {"max luminance", [](Hdr10Meta_t& m) { m.maxDisplayMasteringLuminance = 10000000; }},
        {"contentLightLevelValid", [](Hdr10Meta_t& m) { m.contentLightLevelValid = true; }},
        {"MaxCLL", [](Hdr10Meta_t& m) { m.maxContentLightLevel = 1000; }},
        {"MaxFALL", [](Hdr10Meta_t& m) { m.maxPicAverageLightLevel = 400; }},
    };
    for (const auto& [name, change] : changes)
    {
        // Starts from defaults for each entry, so changes never add up. The value an entry sets
        // must differ from the member's default, or the inequality checks below fail.
        Hdr10Meta_t changed;
        change(changed);
        EXPECT_FALSE(changed == Hdr10Meta_t{}) << name;
        EXPECT_TRUE(changed != Hdr10Meta_t{}) << name;
        EXPECT_TRUE(Hdr10Meta_t{} != changed) << name;
        Hdr10Meta_t same;
        // A second record given the same change must compare equal, even while its valid flags are
        // false.
        change(same);
        EXPECT_TRUE(changed == same) << name;
    }
}

TEST(Hdr10Meta, PrimariesCompareInOrder)
{
    Hdr10Meta_t a;
    a.masteringDisplayValid = true;
    a.displayPrimaries = {{{13250, 34500}, {7500, 3000}, {34000, 16000}}};
    a.whitePoint = {15635, 16450};
    a.maxDisplayMasteringLuminance = 10000000;
    a.minDisplayMasteringLuminance = 50;
    Hdr10Meta_t b = a;
    EXPECT_TRUE(a == b);
    // Both records still hold the same three points after the swap, so only a comparison by index
    // tells them apart.
    std::swap(b.displayPrimaries[1], b.displayPrimaries[2]);
    EXPECT_TRUE(a != b);
}

}  // namespace
