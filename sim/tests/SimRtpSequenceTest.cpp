// How the audio depacketiser models judge sequence numbers: in order, gaps, repeats, older
// packets, and the wrap of the 16-bit number, with what they count.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/models/SimRtpSequence.h"

namespace
{
using Step_e = SimRtpSequence::Step_e;

// Feeds lists of 16-bit sequence numbers to a fresh tracker and compares its verdict on each
// number, then its final counts and last number, with a table. Distance is judged forward modulo
// 65536, so the wrap is no special case.
struct SequenceCase_t
{
    const char* what;
    std::vector<uint16_t> numbers;
    std::vector<Step_e> steps;
    uint64_t lost;
    // Repeats count here as well as older packets.
    uint64_t late;
    // The newest number taken; a late one leaves it alone, as with 13 after 10, 12, 11, 13.
    uint16_t last;
};

TEST(SimRtpSequenceTest, JudgesAndCountsEachNumber)
{
    // A gap costs the forward distance less one: 65534 to 2 is 4 steps, so 65535, 0 and 1 are
    // lost. A late arrival does not lower that count.
    const std::vector<SequenceCase_t> cases = {
        {"in order from any start", {65000, 65001, 65002}, {Step_e::TAKEN, Step_e::TAKEN, Step_e::TAKEN}, 0, 0, 65002},
        {"through the wrap", {65534, 65535, 0, 1}, {Step_e::TAKEN, Step_e::TAKEN, Step_e::TAKEN, Step_e::TAKEN}, 0, 0, 1},
        {"a gap across the wrap", {65534, 2}, {Step_e::TAKEN, Step_e::TAKEN_AFTER_LOSS}, 3, 0, 2},
        {"a repeat", {10, 10, 11}, {Step_e::TAKEN, Step_e::LATE, Step_e::TAKEN}, 0, 1, 11},
        {"reordered: the older one is late", {10, 12, 11, 13},
         {Step_e::TAKEN, Step_e::TAKEN_AFTER_LOSS, Step_e::LATE, Step_e::TAKEN}, 1, 1, 13},
        {"the largest forward jump", {0, 0x7FFF}, {Step_e::TAKEN, Step_e::TAKEN_AFTER_LOSS}, 0x7FFE, 0, 0x7FFF},
        {"half the space back is late", {0x8000, 0}, {Step_e::TAKEN, Step_e::LATE}, 0, 1, 0x8000},
    };
    for (const SequenceCase_t& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A new tracker for each case, because its first number is taken from any start without
        // loss.
        SimRtpSequence sequence;
        std::vector<Step_e> steps;
        for (const uint16_t number : c.numbers)
        {
            steps.push_back(sequence.Take(number));
        }
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(sequence.Lost(), c.lost);
        EXPECT_EQ(sequence.Late(), c.late);
        EXPECT_EQ(sequence.Last(), c.last);
    }
}
}  // namespace
